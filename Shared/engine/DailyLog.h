// The daily logs every host writes (one file per log type and per local day) and the stamp
// text: day, month and year without leading zeros, then hour, minute and second on two
// digits, joined by ":" ("5:3:2024:09:07:03").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "EngineErrors.h"

// Log types in use: the service and its backups, the console and its backups, the restore
// client, and the shadow-copy messages of the engine (files named "SVC--<date>.log").
inline constexpr std::string_view LogTypeService = "SVC";
inline constexpr std::string_view LogTypeConsole = "UI";
inline constexpr std::string_view LogTypeRestore = "Restore";
inline constexpr std::string_view LogTypeVss = "SVC-";

// Appends "YYYY-MM-DD HH:MM:SS > Text" and CRLF to Folder + LogType + "-YYYY-MM-DD.log",
// local time, creating the folder with its parents when missing. Text is UTF-8 and is
// stored in the ANSI code page (what it cannot hold is replaced). The file is never opened
// through a symbolic link. Raises EInOutError.
void WriteDailyLog(std::string_view Folder, std::string_view LogType, std::string_view Text);
// The same at a given moment: one clock reading names the file and stamps the line.
void WriteDailyLog(std::string_view Folder, std::string_view LogType, std::string_view Text,
                   std::chrono::system_clock::time_point Now);
// A file that held the name of a writer's daily log without being its own, and where it went.
struct TMovedLog {
  std::string From, To;
  uid_t Owner = 0;
};
// WriteDailyLog for a writer that shares the log folder with other accounts and must keep its
// log its own (the root service, whose log the consoles trust): a file of the day's name that
// is not its own plain file (another account's, a link, a pipe) is renamed aside (its name
// followed by ".deplace-uid<owner>-<time>-<n>"), and its own file is created exclusively. Returns the
// files moved aside, for the caller to log. Raises EInOutError.
std::vector<TMovedLog> WriteOwnDailyLog(std::string_view Folder, std::string_view LogType, std::string_view Text);
// The file WriteDailyLog writes to at that moment.
std::string DailyLogFileName(std::string_view Folder, std::string_view LogType,
                             std::chrono::system_clock::time_point Now);

// A calendar time as Windows holds it (day of week and milliseconds are not in the stamp).
struct TSystemTime {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
  bool operator==(const TSystemTime&) const = default;
};

TSystemTime ToSystemTime(std::chrono::system_clock::time_point Time, bool Utc);
TSystemTime NowUtcSystemTime();    // GetSystemTime
TSystemTime NowLocalSystemTime();  // GetLocalTime

std::string SystemTimeToStamp(const TSystemTime& Time);
// Reads six ":"-separated decimal integers (optional sign) into day, month, year, hour,
// minute and second; false for an empty text, another number of parts, a part that is not
// an integer or one that a 16-bit field cannot hold. Day of week and milliseconds are kept;
// no range is tested.
bool TryStampToSystemTime(std::string_view Text, TSystemTime& Time);
// Year 1602..30826, month <= 12, day <= 31, hour <= 23, minute and second <= 59 (a month or
// day of 0 passes).
bool IsValidStampTime(const TSystemTime& Time);
// 100-ns units since 1601-01-01, or nothing for a time Windows could not convert (a month or
// day of 0, a day past the month's end...).
std::optional<int64_t> SystemTimeToFileTime(const TSystemTime& Time);
// Whole seconds from B to A (A - B), cut toward zero; nothing when either cannot be
// converted.
std::optional<int64_t> SecondsBetweenSystemTimes(const TSystemTime& A, const TSystemTime& B);
// True when the time lies 90001 seconds or more before now (UTC); a time in the future is
// not stale, one that cannot be converted is.
bool IsStampStale(const TSystemTime& Time);
bool IsStampStale(const TSystemTime& Time, const TSystemTime& NowUtc);
