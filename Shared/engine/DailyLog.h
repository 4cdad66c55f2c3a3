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
// local time, creating the folder with its parents when missing (0755). Text is UTF-8 and is
// stored in the ANSI code page (what it cannot hold is replaced). Only a plain file of the
// writing account's own is appended to: a link, a pipe or another account's file under that
// name is refused. Raises EInOutError.
void WriteDailyLog(std::string_view Folder, std::string_view LogType, std::string_view Text);
// The same at a given moment: one clock reading names the file and stamps the line.
void WriteDailyLog(std::string_view Folder, std::string_view LogType, std::string_view Text,
                   std::chrono::system_clock::time_point Now);
// Daily logs older than this many whole days are deleted.
inline constexpr int kDailyLogKeepDays = 90;
// Deletes every plain file "*.log" (any case) directly in Folder whose last write lies more
// than KeepDays whole days before Now; links, folders and hidden files are left alone.
void PurgeOldDailyLogs(std::string_view Folder, std::chrono::system_clock::time_point Now,
                       int KeepDays = kDailyLogKeepDays);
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
