// The backup service module: its registration, its start, stop, pause and continue handlers,
// and the 15-second scheduler tick that decides, user by user, whether a backup is due and
// runs it to its end on the main thread.
//
// Everything the service does for a user (reading and writing the user's settings file, the
// trace folder, the backup lock, the connection test, the scan and upload) runs with that
// user's rights (TActAsUser on the thread that does it); the service's own log is written
// with the service's rights.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DailyLog.h"
#include "FolderSizeUpkeep.h"
#include "SaveClient.h"
#include "ServiceUsers.h"
#include "UserFolders.h"

class TServiceHost;
class TServiceManager;

// Registration values.
inline constexpr std::string_view kSvcName = "SvcULVO";
inline constexpr std::string_view kSvcDisplayName = "Ulvo";
inline constexpr std::string_view kSvcDescription = "Ulvo: Outil de sauvegarde automatisé par Merovan Solutions.";
// Failure actions: three restarts after 60 s each, counted over one day.
inline constexpr uint32_t kSvcFailureResetSec = 86400;
inline constexpr uint32_t kSvcRestartDelayMs = 60000;

// The trace file of the trace folder (TempFolderOf, UserFolders.h).
inline constexpr std::string_view TraceFileName = "TraceDeSauvegarde.txt";

// The last line of the start: the scheduler runs from here on (its first tick 15 s later).
inline constexpr std::string_view kStartedLogLine = " Service des sauvegardes Ulvo démarré : planificateur actif";

// The failure-back-off: a failed run waits this long before a due backup is tried again.
inline constexpr int64_t kFailureBackoffSeconds = 3600;
// The most error lines of one run the log names (the count covers them all).
inline constexpr size_t kMaxLeftOutLogLines = 1000;
// The most selection entries a run's start lists in the log (the others are counted).
inline constexpr size_t kMaxListedSelectionEntries = 100;
// Daily logs older than this many whole days are deleted.
inline constexpr int kLogKeepDays = kDailyLogKeepDays;

// The schedule of one user as the settings file holds it, and the moment to judge it at.
struct TDueInput {
  int Request = 0;            // [CALENDAR] "SauvegardeAFaire"
  std::string Heure;          // [CALENDAR] "HEURE"
  std::string LastFailure;    // [CALENDAR] "DateDerniereSauvegardeEchouee"
};

// "HEURE" is not a time of day: the user's schedule cannot be judged.
class EScheduleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The due test at Now (local time of the process's time zone): 3 is due at once; 1 is due
// once "HEURE" (hh:mm) is reached today, at once when "HEURE" does not split into two parts,
// and not before an hour has passed since the last failure; anything else is not due.
// Raises EScheduleError for an "HEURE" of two parts that make no time of day.
bool IsDueAt(const TDueInput& Input, std::chrono::system_clock::time_point Now);

// The day number of Now's local date (whole days since 30 December 1899) and its weekday,
// 1 for Sunday to 7 for Saturday.
int DayNumberOf(std::chrono::system_clock::time_point Now);
int WeekdayOf(std::chrono::system_clock::time_point Now);

// The percentage text of the progress line: "%2.1f" with "," as the decimal separator (the
// console reads "," and ".").
std::string PercentText(int64_t Done, int64_t Total);

struct TSvcOptions {
  // The data folder, ending with "/"; empty: DataFolder() ($PUBLIC or /var/lib).
  std::string DataFolder;
  // The clock of the schedule and of the stamps; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  // The service's log lines; empty: the daily log of type "SVC" in the log folder.
  TServiceLog Log;
  // The connection test's polls: PollLimit pauses of PollInterval; at the next one it is
  // given up.
  std::chrono::milliseconds TestPollInterval{500};
  int TestPollLimit = 20;
  // How long a test given up (or cut by a stop) may take to end once told to stop; a worker
  // not back by then is abandoned and reported, and the tick goes on.
  std::chrono::milliseconds TestEndMargin{2000};
  // What a pause does (the connection test's polls, the pauses below); empty: sleeps.
  std::function<void(std::chrono::milliseconds)> Sleep;
  // Pauses of the tick before the log purge and of the stop handler.
  std::chrono::milliseconds PurgePause{3000};
  std::chrono::milliseconds StopPause{2000};
  // After a stop, the run's "after" dependency steps (commands, service starts) all end
  // within this: the stop must end within the service manager's time-out.
  std::chrono::milliseconds AfterStepsOnStop{10000};
  // What runs after the last user of a tick: the update check and console prompt unless set.
  std::function<void(const std::vector<std::string>& Users, const std::string& UsersFolder)> AfterUsers;
  // Called on every client the service fills (the test's and the run's), last: tests set
  // time-outs or the shadow-copy pipe here.
  std::function<void(TBackupClient&)> PrepareClient;
  // The backup's name is this, " - " and the login; empty: $COMPUTERNAME, else the host name.
  std::string ComputerName;
  // The service program's folder (the update check's files and the console lie there); the
  // program takes it at its start, before any thread acts as a user. Empty: ProgramFolder().
  std::string ProgramFolder;
};

class TSvcUlvo {
 public:
  explicit TSvcUlvo(TSvcOptions Options = {});
  ~TSvcUlvo();
  TSvcUlvo(const TSvcUlvo&) = delete;
  TSvcUlvo& operator=(const TSvcUlvo&) = delete;

  // Registration values, handlers and timers on a service host (the program's, or a test's).
  void Attach(TServiceHost& Host);
  // After the install switch: the description and the failure actions. False (logged when
  // Log is given) when the manager refuses them.
  static bool AfterInstall(TServiceManager& Manager, const TServiceLog& Log);

  // ---- Handlers (the service thread) --------------------------------------------------------
  bool ServiceStart();
  bool ServiceStop();
  bool ServicePause();
  bool ServiceContinue();

  // ---- The scheduler tick (the main thread) -------------------------------------------------
  void TimerULVOTimer();

  // ---- Steps of the tick, for one user ------------------------------------------------------
  // Copies the day key into "SauvegardeAFaire" on a new day (not over a request 3).
  void RefreshDueFlag(const std::string& User, const std::string& DayKey);
  bool IsBackupDue(const std::string& User);
  void PurgeOldLogs();
  // The due test, the settings, the lock, the connection test and the run of one user.
  void ProcessUser(const std::string& User);

  // The steps of one run (the user's settings are in Users().UserSettings).
  void CreateTraceFolder();
  void DeleteTraceFolder();
  bool RunUserConnectionTest();
  void RecordBackupStart(const std::string& UserFolder);
  TBackupOutcome RunBackup();
  // LeftOut: the files and folders the run left out ("FichiersNonSauvegardes").
  void RecordSuccess(const std::string& UserFolder, int64_t SizeUsed, int32_t LeftOut = 0);
  void RecordFailure(const std::string& UserFolder);
  void INF_BackupProgress(int64_t TotalFilesSize, int64_t TotalFilesSizeDone, const std::string& ActiveBackupSet);

  TServiceUsers& Users() { return FUsers; }
  int64_t LastSizeUsed() const { return FLastSizeUsed; }
  bool StopRequested() const { return FStopRequested.load(); }
  // The message of the last connection test (the server's or the failure's).
  const std::string& LastTestMessage() const { return FLastTestMessage; }

  // One log line with the service's rights, whatever the calling thread acts as. Lines from
  // the folder-size upkeep's worker and from the tick never interleave.
  void WriteLog(std::string_view Line);

  // The folder-size upkeep of every user's "dirSize.txt": running while the service runs.
  TFolderSizeUpkeep& FolderSizes() { return FFolderSizes; }

 private:
  std::chrono::system_clock::time_point Now() const;
  std::string NowText() const;  // "YYYY-MM-DD HH:MM:SS"
  void Sleep(std::chrono::milliseconds Pause) const;
  void Banner(size_t Stars, std::string_view Text, char Mark = '*');
  // One line of a daily log of the service's (its own type, or the engine's shadow-copy type)
  // with the service's rights. Raises EInOutError.
  void WriteServiceDailyLog(std::string_view LogType, std::string_view Line);
  // Runs Work with the rights of the current user's account.
  void AsUser(const std::function<void()>& Work);
  void FillClient(TBackupClient& Client, bool ForTest);
  // Names in the log what a completed run left out, with the count (FLastLeftOut).
  void LogLeftOut(const TBackupClient& Client);
  void RecordValues(const std::string& UserFolder, const std::vector<std::pair<std::string_view, std::string>>& Calendar,
                    const std::vector<std::pair<std::string_view, std::string>>& Volume = {});
  bool TickAllowed() const;

  TSvcOptions FOptions;
  std::string FDataFolder;
  TServiceUsers FUsers;
  TServiceHost* FHost = nullptr;
  int FTimerULVO = -1;
  std::string FTraceFolder;
  std::optional<TUserAccount> FAccount;  // the user being processed
  std::string FUser;
  int64_t FLastSizeUsed = 0;
  int32_t FLastLeftOut = 0;  // files and folders the last completed run left out
  std::string previousPercent;
  std::string FLastTestMessage;
  std::set<std::string> FBusyLogged;  // users whose backup was found running in the console
  std::atomic<bool> FStopRequested{false};

  // The run in progress (from its start record to its end), for the stop handler to record.
  struct TRunningBackup {
    TUserAccount Account;
    std::string UserFolder;
  };
  std::mutex FRunLock;
  std::optional<TRunningBackup> FRunning;

  // The client lock: guards the host backup client slot against the stop handler.
  std::mutex FClientLock;
  // Shared with a connection-test worker, which keeps its client when it is given up.
  std::shared_ptr<TBackupClient> FHostClient;

  std::recursive_mutex FLogLock;  // a log callback may stop the service, which logs

  // Folder-size upkeep: it runs beside the scheduler on a worker thread of its own (a count of
  // a huge tree never holds up a tick); started with the service and on continue, stopped on
  // stop and pause. Last member: its worker ends before anything it logs through goes away.
  TFolderSizeUpkeep FFolderSizes;
};
