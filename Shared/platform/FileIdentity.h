// The file-system identity of the calling thread: the ids and groups the kernel checks when the
// thread opens or creates a file. A root service uses it to reach a user's files with exactly
// that user's rights. It is changed with the raw system calls, which act on the calling thread
// only (the C library's wrappers would change every thread of the process).
#pragma once

#include <sys/types.h>

#include <vector>

class TThreadFileIdentity {
 public:
  // For the life of the object the thread reaches files as Uid, Gid and Groups. Only a root
  // process switches; any other keeps its own rights (Switched() is false). Raises
  // std::runtime_error (French text) when the switch cannot be made, the thread left as it was.
  TThreadFileIdentity(uid_t Uid, gid_t Gid, const std::vector<gid_t>& Groups);
  // Aborts the process when the thread's own identity cannot be put back: carrying on with a
  // user's identity would be worse than stopping.
  ~TThreadFileIdentity();
  TThreadFileIdentity(const TThreadFileIdentity&) = delete;
  TThreadFileIdentity& operator=(const TThreadFileIdentity&) = delete;

  bool Switched() const { return FSwitched; }

 private:
  void Restore();

  bool FSwitched = false;
  uid_t FOldUid = 0;
  gid_t FOldGid = 0;
  std::vector<gid_t> FOldGroups;
};

// The groups of an account (its primary group included); the primary group alone when the
// group database cannot say.
std::vector<gid_t> AccountGroups(const char* Name, gid_t Gid);

// An account's file rights, read once, for the threads that take them on for a while.
struct TAccountRights {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;
};
// The rights of the account with these ids: its groups from the account database (the primary
// group alone when the account has no entry).
TAccountRights AccountRightsOf(uid_t Uid, gid_t Gid);

// For the life of the object the calling thread reaches files as the process itself (its
// effective ids), over an identity the thread has taken: a host that reads a user's files on
// this thread still writes its own files (its log) as itself. Nothing changes when the thread
// already has the process's ids.
class TProcessFileIdentity {
 public:
  TProcessFileIdentity();
  ~TProcessFileIdentity();
  TProcessFileIdentity(const TProcessFileIdentity&) = delete;
  TProcessFileIdentity& operator=(const TProcessFileIdentity&) = delete;

 private:
  uid_t FUid = 0;
  gid_t FGid = 0;
  bool FSwitched = false;
};
