#include "SafeFileRead.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "BeneathFolder.h"
#include "WinError.h"

namespace {

[[noreturn]] void Refuse(const std::string& FileName, int Error) {
  std::string why;
  switch (Error) {
    case ELOOP: why = "refusée : c'est un lien symbolique."; break;
    case EINVAL: why = "refusée : ce n'est pas un fichier ordinaire."; break;
    default: why = std::string("impossible : ") + ErrnoMessage(Error); break;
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
  std::string basePath = FileName;
  const int depth = Rules.NoLinkDepth < 1 ? 1 : Rules.NoLinkDepth;
  while (static_cast<int>(parts.size()) < depth) {
    while (basePath.size() > 1 && basePath.back() == '/') basePath.pop_back();
    const size_t slash = basePath.rfind('/');
    if (slash == std::string::npos) {
      if (!basePath.empty()) parts.insert(parts.begin(), basePath);
      basePath = ".";
      break;
    }
    const std::string name = basePath.substr(slash + 1);
    if (name.empty()) break;
    parts.insert(parts.begin(), name);
    basePath = slash == 0 ? "/" : basePath.substr(0, slash);
  }
  if (parts.empty()) Refuse(FileName, EINVAL);

  int baseError = 0;
  const TUniqueFd baseDir(OpenBaseFolder(basePath, false, baseError));
  if (!baseDir.Valid()) {
    if (baseError == ENOENT || baseError == ENOTDIR) return std::nullopt;
    Refuse(FileName, baseError);
  }
  // The folders between the base folder and the file, none through a link.
  std::string folders;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") Refuse(FileName, EINVAL);
    folders += (folders.empty() ? "" : "/") + parts[i];
  }
  TBeneathResult beneath;
  const TUniqueFd dir(OpenFolderBeneath(baseDir.Get(), folders, false, beneath));
  if (!dir.Valid()) {
    if (beneath.Failure == TBeneathFailure::Missing) return std::nullopt;
    Refuse(FileName, beneath.Failure == TBeneathFailure::Link ? ELOOP : beneath.Errno);
  }
  // Non-blocking: a pipe planted under the name must not hold the reader.
  const TUniqueFd fd(::openat(dir.Get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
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
