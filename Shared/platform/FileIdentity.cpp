/*
 * Lends the calling thread another file-system uid, gid and group list, and puts the old ones back
 * when the guard object ends. TThreadFileIdentity takes on an account's rights, which
 * AccountRightsOf can collect beforehand; TProcessFileIdentity goes back to the process's own ids
 * for a while. Guards must end on the thread that made them, in reverse order.
 */
#include "FileIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "WinError.h"

namespace {

// An id of -1 is not valid, so the call changes nothing and just returns the current id.
uid_t CurrentFsUid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t CurrentFsGid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

[[noreturn]] void Refused(const char* What) {
  throw std::runtime_error(std::string(What) + " : " + ErrnoMessage(errno));
}

}  // namespace

TThreadFileIdentity::TThreadFileIdentity(uid_t Uid, gid_t Gid, const std::vector<gid_t>& Groups) {
  if (::geteuid() != 0) return;
  FOldUid = CurrentFsUid();
  FOldGid = CurrentFsGid();
  const int count = ::getgroups(0, nullptr);
  if (count < 0) Refused("Lecture des groupes impossible");
  FOldGroups.resize(static_cast<size_t>(count));
  if (count > 0 && ::getgroups(count, FOldGroups.data()) < 0) Refused("Lecture des groupes impossible");
  if (::syscall(SYS_setgroups, Groups.size(), Groups.data()) != 0) Refused("Changement d'identité impossible");
  // Set as soon as the groups have changed, so that Restore undoes a switch that stops half-way.
  FSwitched = true;
  ::setfsgid(Gid);
  ::setfsuid(Uid);
  // setfsuid and setfsgid report no failure, so the ids are read back.
  if (CurrentFsUid() != Uid || CurrentFsGid() != Gid) {
    // The destructor does not run when the constructor throws.
    Restore();
    throw std::runtime_error("Changement d'identité impossible");
  }
}

TThreadFileIdentity::~TThreadFileIdentity() { Restore(); }

void TThreadFileIdentity::Restore() {
  if (!FSwitched) return;
  FSwitched = false;
  ::setfsuid(FOldUid);
  ::setfsgid(FOldGid);
  if (CurrentFsUid() != FOldUid || ::syscall(SYS_setgroups, FOldGroups.size(), FOldGroups.data()) != 0)
    std::abort();
}

std::vector<gid_t> AccountGroups(const char* Name, gid_t Gid) {
  std::vector<gid_t> groups(16);
  int n = static_cast<int>(groups.size());
  while (::getgrouplist(Name, Gid, groups.data(), &n) < 0) {
    // getgrouplist leaves the size it needs in n: 16 slots and 20 groups give n = 20 and a second
    // try. An n that has not grown would loop for ever.
    if (n <= static_cast<int>(groups.size()) || n > 65536) return {Gid};
    groups.resize(static_cast<size_t>(n));
  }
  groups.resize(static_cast<size_t>(n));
  return groups;
}

TAccountRights AccountRightsOf(uid_t Uid, gid_t Gid) {
  TAccountRights rights{Uid, Gid, {Gid}};
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(Uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name)
    rights.Groups = AccountGroups(found->pw_name, Gid);
  return rights;
}

TProcessFileIdentity::TProcessFileIdentity() {
  FUid = CurrentFsUid();
  FGid = CurrentFsGid();
  FSwitched = FUid != ::geteuid() || FGid != ::getegid();
  if (!FSwitched) return;
  ::setfsgid(::getegid());
  ::setfsuid(::geteuid());
}

TProcessFileIdentity::~TProcessFileIdentity() {
  if (!FSwitched) return;
  ::setfsgid(FGid);
  ::setfsuid(FUid);
}
