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
