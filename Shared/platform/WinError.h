// Windows error codes. Callers store and compare these numbers (a file's error code travels
// to the server, retries look for a sharing violation, service callers act on 1056 or 1060),
// so every layer turns errno into them through the one table here.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace winerr {
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
constexpr uint32_t ERROR_WRITE_PROTECT = 19;
constexpr uint32_t ERROR_NOT_READY = 21;
constexpr uint32_t ERROR_GEN_FAILURE = 31;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
constexpr uint32_t ERROR_SEEK_ON_DEVICE = 132;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
constexpr uint32_t ERROR_DIRECTORY = 267;
constexpr uint32_t ERROR_BADDB = 1009;
constexpr uint32_t ERROR_IO_DEVICE = 1117;
constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;
constexpr uint32_t ERROR_TIMEOUT = 1460;
}  // namespace winerr

// The Windows code for an errno value: ENOENT 2, ENOTDIR 3, EACCES and EPERM 5, ETXTBSY 32,
// ENAMETOOLONG 206... 0 stays 0; an errno with no closer code gives ERROR_GEN_FAILURE (31).
uint32_t WinErrorFromErrno(int Errno);

// As WinErrorFromErrno for a failure on Path: Windows tells a missing file (2) from a
// missing folder on the way to it (3), where Linux says ENOENT for both.
uint32_t WinErrorFromErrnoForPath(int Errno, const std::string& Path);

// The system's message for a Windows code, in French as the system shows it
// ("Le fichier spécifié est introuvable."); a code outside the table gets a generic text
// that carries its number.
std::string SysErrorMessage(uint32_t Code);

// The system's message for an errno value, in French whatever the machine's language (the
// C library speaks English without a French locale installed): "Aucun espace disponible sur
// le périphérique" for ENOSPC. A value outside the table gets a text that carries its number.
std::string ErrnoMessage(int Errno);

// A failed system call that has no error class of its own: "Erreur système. Code : 112.
// Espace insuffisant sur le disque."
class EOSError : public std::runtime_error {
 public:
  explicit EOSError(uint32_t Code);
  uint32_t ErrorCode() const { return FErrorCode; }

 private:
  uint32_t FErrorCode;
};

// Raises EOSError for the errno value.
[[noreturn]] void RaiseOSErrorFromErrno(int Errno);
