/*
 * Answers by trial: under the account's identity it runs stat on the path and opens the parent
 * folder, remembering only the folder's verdict.
 */
#include "AccountListing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Paths.h"

TAccountListing::TAccountListing(const TUserAccount& Account)
    : FOwnRights(::geteuid() != 0 || Account.Uid == ::geteuid()) {
  // The groups as the account's switch takes them: by its name.
  if (!FOwnRights) FRights = {Account.Uid, Account.Gid, AccountGroups(Account.Name.c_str(), Account.Gid)};
}

bool TAccountListing::MayReach(const std::string& Path) {
  if (FOwnRights || Path == "/") return true;
  std::string trimmed = Path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // "/home/a/" is trimmed to "/home/a", so the folder is "/home/"; a bare name is looked up in
  // ".".
  const std::string folder = trimmed.find('/') == std::string::npos ? std::string(".") : ExtractFilePath(trimmed);
  const auto listable = FListable.find(folder);
  if (listable != FListable.end() && !listable->second) return false;
  try {
    TThreadFileIdentity as(FRights.Uid, FRights.Gid, FRights.Groups);
    struct stat st {};
    // A failed stat says nothing about the folder, so nothing is cached here.
    if (::stat(Path.c_str(), &st) != 0) return false;
    if (listable != FListable.end()) return true;
    // Listing the folder is reading it, as the account's own picker would.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    FListable.emplace(folder, fd >= 0);
    return fd >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Each call starts with an empty cache; for many paths, keep one TAccountListing.
bool AccountMayReach(const TUserAccount& Account, const std::string& Path) {
  return TAccountListing(Account).MayReach(Path);
}
