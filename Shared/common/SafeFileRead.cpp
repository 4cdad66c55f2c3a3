#include "SafeFileRead.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

class TFd {
 public:
  explicit TFd(int Fd = -1) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  TFd& operator=(TFd&& Other) noexcept {
    if (this != &Other) {
      if (FFd >= 0) ::close(FFd);
      FFd = Other.FFd;
      Other.FFd = -1;
    }
    return *this;
  }
  int Get() const { return FFd; }

 private:
  int FFd;
};

[[noreturn]] void Refuse(const std::string& FileName, int Error) {
  std::string why;
  switch (Error) {
    case ELOOP: why = "refusée : c'est un lien symbolique."; break;
    case EINVAL: why = "refusée : ce n'est pas un fichier ordinaire."; break;
    default: why = std::string("impossible : ") + std::strerror(Error); break;
  }
  throw EFileReadRefused("Lecture du fichier \"" + FileName + "\" " + why, Error);
}

// The file-system uid the thread opens files with, when it differs from the process's own: a
// root service acting for an account.
std::optional<uid_t> ActingUid() {
  const auto fsuid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  if (fsuid == ::geteuid()) return std::nullopt;
  return fsuid;
}

}  // namespace

std::optional<std::string> ReadFileSafely(const std::string& FileName, const TSafeReadRules& Rules) {
  // Split off the last NoLinkDepth components; what lies before them is opened as usual.
  std::vector<std::string> parts;
  std::string base = FileName;
  const int depth = Rules.NoLinkDepth < 1 ? 1 : Rules.NoLinkDepth;
  while (static_cast<int>(parts.size()) < depth) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const size_t slash = base.rfind('/');
    if (slash == std::string::npos) {
      if (!base.empty()) parts.insert(parts.begin(), base);
      base = ".";
      break;
    }
    const std::string name = base.substr(slash + 1);
    if (name.empty()) break;
    parts.insert(parts.begin(), name);
    base = slash == 0 ? "/" : base.substr(0, slash);
  }
  if (parts.empty()) Refuse(FileName, EINVAL);

  TFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    Refuse(FileName, errno);
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") Refuse(FileName, EINVAL);
    TFd next(::openat(dir.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Get() < 0) {
      if (errno == ENOENT) return std::nullopt;
      // A link in place of the folder answers ELOOP.
      Refuse(FileName, errno);
    }
    dir = std::move(next);
  }
  // Non-blocking: a pipe planted under the name must not hold the reader.
  TFd fd(::openat(dir.Get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    Refuse(FileName, errno);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) Refuse(FileName, errno);
  if (!S_ISREG(st.st_mode)) Refuse(FileName, EINVAL);
  if (const std::optional<uid_t> acting = ActingUid(); acting && st.st_uid != *acting)
    throw EFileReadRefused("Lecture du fichier \"" + FileName + "\" refusée : il appartient à un autre compte (uid " +
                               std::to_string(st.st_uid) + ").",
                           EPERM);
  const auto tooLarge = [&] {
    return EFileReadRefused("Lecture du fichier \"" + FileName + "\" refusée : il dépasse " +
                                std::to_string(Rules.MaxBytes) + " octets.",
                            EFBIG);
  };
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > Rules.MaxBytes) throw tooLarge();

  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Refuse(FileName, errno);
    if (n == 0) break;
    // The file may grow while it is read: the bound holds for what is read, not only for
    // what fstat said.
    if (text.size() + static_cast<size_t>(n) > Rules.MaxBytes) throw tooLarge();
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}
