// The one way a process that may run as root reads a file that another account can change (a
// user's settings, selection, certificate or folder-size file): never through a symbolic link,
// never blocked by a pipe or a device, never more than a stated number of bytes, and, while
// the thread acts for an account, only a file of that account.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

// The file exists but is refused (a link, not a regular file, another account's, too large) or
// cannot be read. The message is French and names the file.
class EFileReadRefused : public std::runtime_error {
 public:
  EFileReadRefused(const std::string& Message, int Error) : std::runtime_error(Message), FError(Error) {}
  // ELOOP (a link), EINVAL (not a regular file), EPERM (another account's), EFBIG (too large),
  // or the errno of the failed call.
  int Error() const { return FError; }

 private:
  int FError;
};

struct TSafeReadRules {
  // The largest content accepted; a larger file is refused without being read.
  size_t MaxBytes = 4u << 20;
  // How many of the path's last components are opened one by one, each relative to the one
  // before and none through a link: 2 for a file of a per-user folder (the folder and the
  // file), so that the user cannot swap the folder itself for a link. The folders above them
  // are the system's, resolved as usual.
  int NoLinkDepth = 1;
};

// The file's bytes; nothing when the file (or a folder on its way) does not exist. Opened
// O_NOFOLLOW | O_NONBLOCK, then checked with fstat: a regular file, of at most MaxBytes, and
// owned by the account the thread acts for when it acts for one (a root service reading with a
// user's file-system ids). Raises EFileReadRefused otherwise.
std::optional<std::string> ReadFileSafely(const std::string& FileName, const TSafeReadRules& Rules = {});

// The per-file bounds of the files the service reads for a user.
inline constexpr size_t kSettingsFileMaxBytes = 4u << 20;   // "ulvoMui.ini" and other INI files
inline constexpr size_t kSelectionFileMaxBytes = 4u << 20;  // "directoryBackup.dir"
inline constexpr size_t kCertificateMaxBytes = 1u << 20;    // a certificate container
