/*
 * Appends time-stamped lines to per-day log files, deletes expired ones, and turns calendar times
 * into stamp text and back. A write keeps a fixed order: the folder is made, one moment gives both
 * file name and line prefix, the file is opened and checked, the line is written and the
 * descriptor closed, so none stays open between calls. Stamps go through TSystemTime: text is
 * parsed into its fields, converted to 100-ns units and subtracted to get an age. Write failures
 * raise EInOutError, while the purge gives up silently and conversions return false or nothing.
 */
#include "DailyLog.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CodePage.h"
#include "CommonUtils.h"
#include "Paths.h"
#include "WinError.h"

namespace {

// The account this thread creates files as (its file-system user id: a service acting for a
// user on this thread creates them as that user).
uid_t OwnFileUid() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

struct tm LocalTm(std::chrono::system_clock::time_point Time) {
  const time_t t = std::chrono::system_clock::to_time_t(Time);
  struct tm tm {};
  // localtime_r fills the caller's own struct; localtime would share one static buffer between the
  // threads that log.
  localtime_r(&t, &tm);
  return tm;
}

std::string DateText(const struct tm& Tm) {
  char buf[40];
  // struct tm counts years from 1900 and months from 0: tm_year 124, tm_mon 2, tm_mday 5 gives
  // "2024-03-05".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", Tm.tm_year + 1900, Tm.tm_mon + 1, Tm.tm_mday);
  return buf;
}

std::string TwoDigits(unsigned V) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", V);
  return buf;
}

// Creates a missing log folder with its missing parents, 0755 each: a log folder is written
// by one account only (the service's by root, a console's in its own per-user folder), and
// its logs may be read by the others (the consoles read the service's progress). Folders that
// exist are left as they are. Raises EInOutError.
void ForceLogFolder(std::string_view Folder) {
  const std::string folder = ExcludeTrailingPathDelimiter(Folder);
  struct stat st {};
  if (folder.empty() || stat(folder.c_str(), &st) == 0) return;
  // Walks the path from the top, since mkdir makes one level at a time: "/var/log/app" gives
  // "/var", "/var/log", then the whole path. The search starts at 1 so that a leading slash yields
  // no empty part. A level that exists, or that another process has just made, answers EEXIST and
  // the walk goes on.
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const bool last = slash == std::string::npos;
    const std::string part = last ? folder : folder.substr(0, slash);
    if (mkdir(part.c_str(), 0755) == 0) {
      // The umask narrows what mkdir makes.
      if (chmod(part.c_str(), 0755) != 0)
        throw EInOutError("Création du dossier des journaux \"" + part + "\" impossible : " + ErrnoMessage(errno));
    } else if (errno != EEXIST) {
      throw EInOutError("Création du dossier des journaux \"" + std::string(Folder) + "\" impossible : " +
                        ErrnoMessage(errno));
    }
    if (last) return;
  }
}

}  // namespace

std::string DailyLogFileName(std::string_view Folder, std::string_view LogType,
                             std::chrono::system_clock::time_point Now) {
  // An empty folder stays empty, which leaves the name relative to the current directory.
  const std::string folder = Folder.empty() ? std::string() : IncludeTrailingPathDelimiter(Folder);
  return folder + std::string(LogType) + "-" + DateText(LocalTm(Now)) + ".log";
}

void WriteDailyLog(std::string_view Folder, std::string_view LogType, std::string_view Text) {
  WriteDailyLog(Folder, LogType, Text, std::chrono::system_clock::now());
}

namespace {

// Opens today's file for appending: a plain file of this account's own (a link must not
// redirect a root-owned writer, a pipe must not hold it, a file of another account, such as a
// hard link to a system file, must not take its lines); anything else is refused.
int OpenOwnLog(const std::string& FileName) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first open has no O_CREAT, so a missing file shows as ENOENT and is made below with
    // O_EXCL. That second open succeeds only for a file it created itself, which is why its
    // descriptor is returned without the checks an existing file gets.
    int fd = open(FileName.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
      if (fd < 0 && errno == EEXIST) continue;  // made by another writer meanwhile: looked at again
      if (fd < 0) throw EInOutError("Ouverture du journal \"" + FileName + "\" impossible : " + ErrnoMessage(errno));
      return fd;
    }
    if (fd < 0) throw EInOutError("Ouverture du journal \"" + FileName + "\" impossible : " + ErrnoMessage(errno));
    struct stat st {};
    // The checks read the open descriptor, not the path, so they describe the very file that will
    // be written even if the name is replaced meanwhile. OwnFileUid passes -1, an id setfsuid
    // cannot set: the call changes nothing and returns the current one.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == OwnFileUid()) return fd;
    close(fd);
    throw EInOutError("Journal \"" + FileName + "\" refusé : ce n'est pas un fichier de ce compte.");
  }
  throw EInOutError("Ouverture du journal \"" + FileName + "\" impossible : il est remplacé sans cesse.");
}

void AppendDailyLog(std::string_view Folder, std::string_view LogType, std::string_view Text,
                    std::chrono::system_clock::time_point Now) {
  ForceLogFolder(Folder);

  const struct tm tm = LocalTm(Now);
  const std::string fileName = DailyLogFileName(Folder, LogType, Now);
  const std::string line = DateText(tm) + " " + TwoDigits(static_cast<unsigned>(tm.tm_hour)) + ":" +
                           TwoDigits(static_cast<unsigned>(tm.tm_min)) + ":" +
                           TwoDigits(static_cast<unsigned>(tm.tm_sec)) + " > " + Utf8ToAnsi(EscapeControlChars(Text)) + "\r\n";

  const int fd = OpenOwnLog(fileName);
  size_t done = 0;
  // write may take only part of the line, so the loop resumes at done. A signal before any byte
  // was written (EINTR) is retried; a result of 0 counts as failure, otherwise the loop could spin
  // forever.
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close may overwrite it.
      const int err = errno;
      close(fd);
      throw EInOutError("Ecriture dans le journal \"" + fileName + "\" impossible : " + ErrnoMessage(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result decides whether
  // the line counts as written.
  if (close(fd) != 0)
    throw EInOutError("Ecriture dans le journal \"" + fileName + "\" impossible : " + ErrnoMessage(errno));
}

}  // namespace

void WriteDailyLog(std::string_view Folder, std::string_view LogType, std::string_view Text,
                   std::chrono::system_clock::time_point Now) {
  AppendDailyLog(Folder, LogType, Text, Now);
}

void PurgeOldDailyLogs(std::string_view Folder, std::chrono::system_clock::time_point Now, int KeepDays) {
  const std::string folder = ExcludeTrailingPathDelimiter(Folder);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // On success the directory stream owns fd and closedir releases it; only on failure must fd be
  // closed here.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  const time_t now = std::chrono::system_clock::to_time_t(Now);
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // The length test must come first: with fewer than 4 characters, size() - 4 would wrap around
    // and substr would throw.
    if (name.size() < 4 || name[0] == '.') continue;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext != ".log") continue;
    struct stat st {};
    // Looking up and deleting relative to fd keeps both on the folder opened above, even if its
    // path is renamed during the loop.
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Division drops the part day: with KeepDays 90, a file aged 90 days 23 hours counts 90 and
    // stays, one aged 91 days goes. A failed deletion is ignored.
    if ((now - st.st_mtime) / 86400 > KeepDays) unlinkat(fd, name.c_str(), 0);
  }
  closedir(dir);
}

TSystemTime ToSystemTime(std::chrono::system_clock::time_point Time, bool Utc) {
  const time_t t = std::chrono::system_clock::to_time_t(Time);
  struct tm tm {};
  if (Utc) gmtime_r(&t, &tm);
  else localtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Time.time_since_epoch()).count() % 1000;
  TSystemTime st;
  st.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.wDay = static_cast<uint16_t>(tm.tm_mday);
  st.wHour = static_cast<uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<uint16_t>(tm.tm_min);
  st.wSecond = static_cast<uint16_t>(tm.tm_sec);
  st.wMilliseconds = static_cast<uint16_t>(ms < 0 ? ms + 1000 : ms);
  return st;
}

TSystemTime NowUtcSystemTime() { return ToSystemTime(std::chrono::system_clock::now(), true); }
TSystemTime NowLocalSystemTime() { return ToSystemTime(std::chrono::system_clock::now(), false); }

std::string SystemTimeToStamp(const TSystemTime& Time) {
  return std::to_string(Time.wDay) + ":" + std::to_string(Time.wMonth) + ":" + std::to_string(Time.wYear) + ":" +
         TwoDigits(Time.wHour) + ":" + TwoDigits(Time.wMinute) + ":" + TwoDigits(Time.wSecond);
}

bool TryStampToSystemTime(std::string_view Text, TSystemTime& Time) {
  if (Text.empty()) return false;
  std::string_view parts[6];
  size_t count = 0, pos = 0;
  for (;;) {
    const size_t colon = Text.find(':', pos);
    // Tested before storing, so a seventh part never lands past the end of parts.
    if (count == 6) return false;
    parts[count++] = Text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (count != 6) return false;
  uint16_t* fields[6] = {&Time.wDay, &Time.wMonth, &Time.wYear, &Time.wHour, &Time.wMinute, &Time.wSecond};
  for (size_t i = 0; i < 6; ++i) {
    std::string_view p = parts[i];
    // from_chars accepts "-" but not "+", hence one "+" is removed by hand. "+5" reads as 5; "++5"
    // and the empty part left by a trailing ":" are refused.
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty() || p.front() == '+') return false;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // A value the field cannot hold is refused rather than wrapped into another date.
    if (ec != std::errc() || end != p.data() + p.size() || v < 0 || v > 0xFFFF) return false;
    *fields[i] = static_cast<uint16_t>(v);
  }
  return true;
}

bool IsValidStampTime(const TSystemTime& T) {
  // Looser than SystemTimeToFileTime: 31 February passes here but has no conversion there.
  return T.wYear >= 1602 && T.wYear <= 30826 && T.wMonth <= 12 && T.wDay <= 31 && T.wHour <= 23 &&
         T.wMinute <= 59 && T.wSecond <= 59;
}

std::optional<int64_t> SystemTimeToFileTime(const TSystemTime& T) {
  using namespace std::chrono;
  const year_month_day date{year{T.wYear}, month{T.wMonth}, day{T.wDay}};
  // The year is tested on the raw field, because chrono's year holds no more than 32767 while
  // wYear reaches 65535. The upper bound also keeps the result within int64_t.
  if (T.wYear < 1601 || T.wYear > 30827 || !date.ok() || T.wHour > 23 || T.wMinute > 59 || T.wSecond > 59 ||
      T.wMilliseconds > 999)
    return std::nullopt;
  const auto sinceOrigin = sys_days(date) - sys_days(year{1601} / January / 1) + hours(T.wHour) +
                           minutes(T.wMinute) + seconds(T.wSecond) + milliseconds(T.wMilliseconds);
  // One millisecond is 10000 units of 100 ns: 1601-01-02 00:00 is 86400000 ms, hence 864000000000.
  return duration_cast<milliseconds>(sinceOrigin).count() * 10000;
}

std::optional<int64_t> SecondsBetweenSystemTimes(const TSystemTime& A, const TSystemTime& B) {
  const auto a = SystemTimeToFileTime(A);
  const auto b = SystemTimeToFileTime(B);
  if (!a || !b) return std::nullopt;
  // One second is 10000000 units; a difference of -15000000 gives -1, not -2.
  return (*a - *b) / 10000000;  // integer division cuts toward zero
}

bool IsStampStale(const TSystemTime& Time) { return IsStampStale(Time, NowUtcSystemTime()); }

bool IsStampStale(const TSystemTime& Time, const TSystemTime& NowUtc) {
  // Now comes first so that a past time gives a positive age. The limit of 90000 seconds is 25
  // hours: an age of exactly 25 hours is not stale, one second more is.
  const auto seconds = SecondsBetweenSystemTimes(NowUtc, Time);
  return !seconds || *seconds > 90000;
}
