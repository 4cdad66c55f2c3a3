#include "AccountListing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool AccountMayReach(const TUserAccount& Account, const std::string& Path) {
  if (::geteuid() != 0 || Account.Uid == ::geteuid()) return true;
  if (Path == "/") return true;
  std::string folder = Path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
  try {
    TActAsUser as(Account);
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0) return false;
    // Listing the folder is reading it, as the account's own picker would.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
