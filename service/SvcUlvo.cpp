#include "SvcUlvo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "BackupSet.h"
#include "CodePage.h"
#include "CommonUtils.h"
#include "DailyLog.h"
#include "DateUtils.h"
#include "Dependencies.h"
#include "FileIdentity.h"
#include "IniFile.h"
#include "Paths.h"
#include "ServiceHost.h"
#include "ServiceManager.h"
#include "SettingsKeys.h"
#include "UpdateCheck.h"
#include "UserBackupLock.h"
#include "WinError.h"

namespace {

struct tm LocalTm(std::chrono::system_clock::time_point Time) {
  const time_t t = std::chrono::system_clock::to_time_t(Time);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  return tm;
}

std::vector<std::string> Split(std::string_view Text, char Separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = Text.find(Separator, start);
    parts.emplace_back(Text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view Trim(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
  return S;
}

bool ParseDecimal(std::string_view Text, int& Value) {
  const std::string_view t = Trim(Text);
  if (t.empty()) return false;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), Value);
  return ec == std::errc() && end == t.data() + t.size();
}

std::string ComputerNameOf(const std::string& Set) {
  if (!Set.empty()) return Set;
  if (const char* name = std::getenv("COMPUTERNAME"); name && *name) return name;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// Whether a selection names anything to back up: a folder or file entry besides the keyword
// entries (exclusions, services, programs).
bool HasSource(const std::vector<std::string>& Entries) {
  for (const std::string& e : Entries)
    if (!Trim(e).empty() && !IsKeywordEntry(e)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The schedule

int DayNumberOf(std::chrono::system_clock::time_point Now) {
  const struct tm tm = LocalTm(Now);
  TDateTime day = 0;
  TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, day);
  return static_cast<int>(day);
}

int WeekdayOf(std::chrono::system_clock::time_point Now) { return LocalTm(Now).tm_wday + 1; }

bool IsDueAt(const TDueInput& Input, std::chrono::system_clock::time_point Now) {
  if (Input.Request == static_cast<int>(TBackupRequest::Now)) return true;
  if (Input.Request != static_cast<int>(TBackupRequest::DueToday)) return false;
  const std::vector<std::string> parts = Split(Input.Heure, ':');
  if (parts.size() == 2) {
    int hour = 0, minute = 0;
    if (!ParseDecimal(parts[0], hour) || !ParseDecimal(parts[1], minute) || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59)
      throw EScheduleError("Heure de sauvegarde \"" + Input.Heure + "\" invalide");
    struct tm at = LocalTm(Now);
    at.tm_hour = hour;
    at.tm_min = minute;
    at.tm_sec = 0;
    at.tm_isdst = -1;
    const time_t due = ::mktime(&at);
    if (std::chrono::system_clock::to_time_t(Now) < due) return false;
  }
  // A failed backup waits an hour before it is tried again (a request now never waits).
  TSystemTime failed;
  if (TryStampToSystemTime(Input.LastFailure, failed) && IsValidStampTime(failed)) {
    const std::optional<int64_t> seconds = SecondsBetweenSystemTimes(ToSystemTime(Now, false), failed);
    if (seconds && *seconds < kFailureBackoffSeconds) return false;
  }
  return true;
}

std::string PercentText(int64_t Done, int64_t Total) {
  const double p = static_cast<double>(Done) / static_cast<double>(Total) * 100.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%2.1f", p);
  std::string text(buf);
  for (char& c : text)
    if (c == '.') c = ',';
  return text;
}

// ---------------------------------------------------------------------------------------------
// The module

TSvcUlvo::TSvcUlvo(TSvcOptions Options)
    : FOptions(std::move(Options)),
      FDataFolder(FOptions.DataFolder.empty() ? DataFolder() : IncludeTrailingPathDelimiter(FOptions.DataFolder)),
      FUsers(FDataFolder, [this](std::string_view Line) { WriteLog(Line); }),
      FFolderSizes(FDataFolder, [this](std::string_view Line) { WriteLog(Line); }) {}

TSvcUlvo::~TSvcUlvo() {
  FFolderSizes.Stop();
  std::lock_guard<std::mutex> lock(FClientLock);
  FHostClient.reset();
}

std::chrono::system_clock::time_point TSvcUlvo::Now() const {
  return FOptions.Now ? FOptions.Now() : std::chrono::system_clock::now();
}

std::string TSvcUlvo::NowText() const {
  const struct tm tm = LocalTm(Now());
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void TSvcUlvo::Sleep(std::chrono::milliseconds Pause) const {
  if (FOptions.Sleep) return FOptions.Sleep(Pause);
  if (Pause.count() > 0) std::this_thread::sleep_for(Pause);
}

void TSvcUlvo::WriteLog(std::string_view Text) {
  std::lock_guard<std::recursive_mutex> lock(FLogLock);
  try {
    // Most of what the service logs for a user is the user's text: no line is unbounded.
    const std::string shortened = Text.size() > kMaxLogLineBytes ? ShortenForLog(Text) : std::string();
    const std::string_view Line = shortened.empty() ? Text : std::string_view(shortened);
    if (FOptions.Log) return FOptions.Log(Line);
    WriteServiceDailyLog(LogTypeService, Line);
  } catch (const std::exception&) {
    // The log is a record; a line that cannot be written never stops the service.
  }
}

void TSvcUlvo::WriteServiceDailyLog(std::string_view LogType, std::string_view Line) {
  TProcessFileIdentity own;
  // The log folder is root's alone (ForceDataFolders): no account makes a name there.
  WriteDailyLog(FUsers.LogFolder(), LogType, Line);
}

void TSvcUlvo::Banner(size_t Stars, std::string_view Text, char Mark) {
  WriteLog(std::string(Stars, Mark));
  WriteLog(Text);
  WriteLog(std::string(Stars, Mark));
}

void TSvcUlvo::AsUser(const std::function<void()>& Work) {
  if (!FAccount) throw EUserFolderError("Aucun compte pour l'utilisateur \"" + FUser + "\"");
  TActAsUser as(*FAccount);
  Work();
}

bool TSvcUlvo::TickAllowed() const {
  if (FStopRequested.load()) return false;
  return !FHost || FHost->Status() == svc::SERVICE_RUNNING;
}

void TSvcUlvo::Attach(TServiceHost& Host) {
  FHost = &Host;
  Host.Name = std::string(kSvcName);
  Host.DisplayName = std::string(kSvcDisplayName);
  Host.Description = std::string(kSvcDescription);
  Host.StartType = TServiceStartType::Auto;
  Host.Account = kLocalSystemAccount;
  Host.AcceptPause = true;
  Host.WaitHint = 5000;
  Host.OnStart = [this] { return ServiceStart(); };
  Host.OnStop = [this] { return ServiceStop(); };
  Host.OnPause = [this] { return ServicePause(); };
  Host.OnContinue = [this] { return ServiceContinue(); };
  Host.OnAfterInstall = [this](TServiceManager& Manager) {
    const auto toError = [](std::string_view Line) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(Line.size()), Line.data());
    };
    // The installer makes the data folders (and mends an older tree), so that a console may
    // start before the service.
    try {
      ForceDataFolders(FDataFolder);
      for (const std::string& line : MendDataFolders(FDataFolder)) toError(line);
      ForceLoginUserFolders(FUsers.UsersFolder());
    } catch (const std::exception& e) {
      toError(e.what());
    }
    AfterInstall(Manager, toError);
  };
  FTimerULVO = Host.AddTimer(std::chrono::milliseconds(15000), false, [this] { TimerULVOTimer(); });
}

bool TSvcUlvo::AfterInstall(TServiceManager& Manager, const TServiceLog& Log) {
  TServiceConfigChange description;
  description.Description = std::string(kSvcDescription);
  Manager.ChangeServiceConfig(std::string(kSvcName), description);
  TServiceConfigChange actions;
  actions.ResetPeriodSec = kSvcFailureResetSec;
  actions.FailureActions = std::vector<TFailureAction>(3, TFailureAction{TFailureAction::TType::Restart, kSvcRestartDelayMs});
  const uint32_t err = Manager.ChangeServiceConfig(std::string(kSvcName), actions);
  if (err != 0 && Log) Log("Erreur de configuration du service, error " + std::to_string(err));
  return err == 0;
}

// ---------------------------------------------------------------------------------------------
// Handlers

bool TSvcUlvo::ServiceStart() {
  FStopRequested = false;
  // The data folders are root's: what an older tree let other accounts leave there is moved
  // out, and every login account gets its folder, which it could not make itself.
  try {
    ForceDataFolders(FDataFolder);
    for (const std::string& line : MendDataFolders(FDataFolder)) WriteLog(line);
  } catch (const std::exception& e) {
    WriteLog(e.what());
  }
  ForceLoginUserFolders(FUsers.UsersFolder());
  try {
    LoadTlsLibrary();
  } catch (const std::exception& e) {
    WriteLog(e.what());
    return false;
  }
  const int weekday = WeekdayOf(Now());
  // The 2 of a run that was cut off is dropped. A request made while the service was stopped
  // (the console's "3", a schedule's "1") is kept: the console promised it would run.
  FUsers.EnumerateUsers(true);
  for (const std::string& user : std::vector<std::string>(FUsers.UserList)) {
    FUser = user;
    const TUserAccount* account = FUsers.AccountOf(user);
    FAccount = account ? std::optional<TUserAccount>(*account) : std::nullopt;
    try {
      AsUser([&] {
        TUserSettingsFile ini(SettingsFileOf(UserFolderOf(FUsers.UsersFolder(), user)));
        if (ini.ReadInteger(SectionCalendar, KeySauvegardeAFaire, 0) == static_cast<int>(TBackupRequest::Running))
          ini.WriteInteger(SectionCalendar, KeySauvegardeAFaire, 0);
      });
    } catch (const std::exception& e) {
      WriteLog("Calendrier de l'utilisateur " + user + " non remis à zéro : " + e.what());
    }
  }
  FUsers.EnumerateUsers(true);
  for (const std::string& user : std::vector<std::string>(FUsers.UserList)) {
    try {
      RefreshDueFlag(user, std::string(KeyJourPrefix) + std::to_string(weekday));
    } catch (const std::exception& e) {
      WriteLog("Calendrier de l'utilisateur " + user + " illisible : " + e.what());
    }
  }
  FFolderSizes.Start();
  if (FHost) FHost->SetTimerEnabled(FTimerULVO, true);
  WriteLog(std::string(kStartedLogLine));
  return true;
}

bool TSvcUlvo::ServiceStop() {
  FStopRequested = true;
  // A pass of the upkeep ends at its next step; it is joined below.
  FFolderSizes.RequestStop();
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    if (FHostClient) FHostClient->StopProcess();
  }
  // The stopped run's outcome is recorded now, before the steps that tidy up after it: the
  // service manager may end the process before the run has returned.
  std::optional<TRunningBackup> running;
  {
    std::lock_guard<std::mutex> lock(FRunLock);
    running = FRunning;
  }
  if (running) {
    try {
      TActAsUser as(running->Account);
      TUserSettingsFile ini(SettingsFileOf(running->UserFolder));
      ini.WriteValues({{SectionCalendar, KeyDerniereSauvegardeReussie, "0"},
                       {SectionCalendar, KeyDateDerniereSauvegardeEchouee, SystemTimeToStamp(ToSystemTime(Now(), false))},
                       {SectionCalendar, KeySauvegardeAFaire, "0"}});
    } catch (const std::exception& e) {
      WriteLog(std::string("Echec non enregistré : ") + e.what());
    }
  }
  Sleep(FOptions.StopPause);
  if (FHost) FHost->SetTimerEnabled(FTimerULVO, false);
  FFolderSizes.Stop();
  WriteLog("");
  Banner(38, " Arrêt du service des sauvegardes     ");
  WriteLog("");
  return true;
}

bool TSvcUlvo::ServicePause() {
  FFolderSizes.Stop();
  Banner(53, "     Mise en pause du service de sauvegarde Ulvo    ");
  return true;
}

bool TSvcUlvo::ServiceContinue() {
  FFolderSizes.Start();
  Banner(73, " Redémarrage suite à une mise en pause du services des sauvegardes Ulvo ");
  return true;
}

// ---------------------------------------------------------------------------------------------
// The tick

void TSvcUlvo::TimerULVOTimer() {
  if (!TickAllowed()) return;
  try {
    // Accounts made since the last tick get their folder.
    ForceLoginUserFolders(FUsers.UsersFolder());
    if (FUsers.EnumerateUsers(false) == 0) return;
    const std::vector<std::string> users = FUsers.UserList;
    const std::string dayKey = std::string(KeyJourPrefix) + std::to_string(WeekdayOf(Now()));
    // One user whose files cannot be read is logged and left out; the others go on.
    for (const std::string& user : users) {
      try {
        RefreshDueFlag(user, dayKey);
      } catch (const std::exception& e) {
        WriteLog("Calendrier de l'utilisateur " + user + " illisible : " + e.what());
      }
    }
    try {
      PurgeOldLogs();
    } catch (const std::exception& e) {
      WriteLog(std::string("Purge des anciens journaux impossible : ") + e.what());
    }
    for (const std::string& user : users) {
      if (!TickAllowed()) return;
      ProcessUser(user);
    }
    if (FStopRequested.load()) return;
    if (FOptions.AfterUsers) {
      FOptions.AfterUsers(users, FUsers.UsersFolder());
    } else {
      TUpdateCheckOptions options;
      options.ProgramFolder = FOptions.ProgramFolder;
      options.Log = [this](std::string_view Line) { WriteLog(Line); };
      TUpdateCheck check(options);
      TUserProcessLauncher launcher;
      check.CheckAndPrompt(users, FUsers.UsersFolder(), launcher);
    }
  } catch (const std::exception& e) {
    WriteLog(std::string("Erreur du cycle de sauvegarde : ") + e.what());
  }
}

void TSvcUlvo::RefreshDueFlag(const std::string& User, const std::string& DayKey) {
  FUser = User;
  const TUserAccount* account = FUsers.AccountOf(User);
  FAccount = account ? std::optional<TUserAccount>(*account) : std::nullopt;
  const int today = DayNumberOf(Now());
  AsUser([&] {
    TUserSettingsFile ini(SettingsFileOf(UserFolderOf(FUsers.UsersFolder(), User)));
    const TIniText text = ini.Snapshot();
    std::string value;
    const int last = text.ReadValue(SectionCalendar, KeyJourDerniereSauvegarde, value) ? IniStrToIntDef(value, today - 1) : today - 1;
    const bool present = text.ReadValue(SectionCalendar, KeySauvegardeAFaire, value);
    const int request = present ? IniStrToIntDef(value, 0) : 0;
    if (last >= today || request == static_cast<int>(TBackupRequest::Now)) return;
    const int day = text.ReadValue(SectionCalendar, DayKey, value) ? IniStrToIntDef(value, ServiceDefaultJour) : ServiceDefaultJour;
    // Written only when it changes: the console watches the file.
    if (!present || day != request) ini.WriteInteger(SectionCalendar, KeySauvegardeAFaire, day);
  });
}

bool TSvcUlvo::IsBackupDue(const std::string& User) {
  FUser = User;
  const TUserAccount* account = FUsers.AccountOf(User);
  FAccount = account ? std::optional<TUserAccount>(*account) : std::nullopt;
  TDueInput input;
  AsUser([&] {
    TUserSettingsFile ini(SettingsFileOf(UserFolderOf(FUsers.UsersFolder(), User)));
    const TIniText text = ini.Snapshot();
    std::string value;
    if (text.ReadValue(SectionCalendar, KeySauvegardeAFaire, value)) input.Request = IniStrToIntDef(value, 0);
    input.Heure = text.ReadValue(SectionCalendar, KeyHeure, value) ? value : std::string(ServiceDefaultHeure);
    if (text.ReadValue(SectionCalendar, KeyDateDerniereSauvegardeEchouee, value)) input.LastFailure = value;
  });
  return IsDueAt(input, Now());
}

void TSvcUlvo::PurgeOldLogs() {
  Sleep(FOptions.PurgePause);
  PurgeOldDailyLogs(FUsers.LogFolder(), Now(), kLogKeepDays);
}

void TSvcUlvo::ProcessUser(const std::string& User) {
  const std::string folder = UserFolderOf(FUsers.UsersFolder(), User);
  bool due = false;
  try {
    due = IsBackupDue(User);
  } catch (const std::exception& e) {
    WriteLog("Calendrier de l'utilisateur " + User + " illisible, utilisateur ignoré : " + e.what());
    return;
  }
  if (!due) return;

  bool complete = false;
  try {
    complete = FUsers.LoadUserSettings(User);
    FTraceFolder = FUsers.TraceFolder;
  } catch (const std::exception& e) {
    FTraceFolder = FUsers.TraceFolder;
    WriteLog(std::string(54, '+'));
    WriteLog("Les paramètres de l'utilisateur " + User + " n'ont pas pu être lus : " + e.what());
    WriteLog(std::string(54, '+'));
    DeleteTraceFolder();
    return;
  }
  // A selection with nothing to back up would send an empty backup, which the server would
  // take for every file deleted.
  if (!complete || !HasSource(FUsers.UserSettings.PathSauvegarde)) {
    Banner(54, "Les paramètres utilisateurs " + User +
                   " sont incomplets ou la liste des dossiers à sauvegarder est vide. Sauvegarde impossible!",
           '+');
    DeleteTraceFolder();
    return;
  }

  // The console's own backup of the same user holds this lock while it runs.
  std::optional<TUserBackupLock> busy;
  try {
    AsUser([&] { busy = TUserBackupLock::TryAcquire(folder); });
  } catch (const std::exception& e) {
    WriteLog(std::string("Sauvegarde de ") + User + " impossible : " + e.what());
    return;
  }
  if (!busy) {
    if (FBusyLogged.insert(User).second)
      WriteLog("Une sauvegarde de l'utilisateur " + User +
               " est en cours dans la console : celle du service attend qu'elle se termine.");
    return;
  }
  FBusyLogged.erase(User);

  WriteLog("les paramètres de l'utilisateur : " + User + " ont été lus avec succés");
  try {
    CreateTraceFolder();
  } catch (const std::exception& e) {
    WriteLog(std::string("Dossier de trace non créé : ") + e.what());
  }
  WriteLog(std::string(67, '*'));
  WriteLog(" Sauvegarde " + User + " lancée à -> " + NowText());
  WriteLog(" Liste des dossiers sauvegardés : ");
  WriteLog("");
  // Entries are the user's text: a few are listed, the others counted.
  const std::vector<std::string>& selection = FUsers.UserSettings.PathSauvegarde;
  const size_t listed = std::min(selection.size(), kMaxListedSelectionEntries);
  for (size_t i = 0; i < listed; ++i) WriteLog(AnsiToUtf8(selection[i]));
  if (selection.size() > listed)
    WriteLog(" ... et " + std::to_string(selection.size() - listed) + " autres entrées");
  WriteLog(FTraceFolder);
  WriteLog("");
  WriteLog(std::string(67, '*'));

  if (FStopRequested.load()) {
    // The service stops before this user's run began: nothing is recorded, the request stays.
    DeleteTraceFolder();
    return;
  }
  if (!RunUserConnectionTest()) {
    Banner(67, " Tentative de sauvegarde échouée: Server is not responding correctly -> " + NowText());
    if (!FLastTestMessage.empty()) WriteLog(" Réponse du test de connexion : " + FLastTestMessage);
    try {
      RecordFailure(folder);
    } catch (const std::exception& e) {
      WriteLog(std::string("Echec non enregistré : ") + e.what());
    }
  } else {
    try {
      RecordBackupStart(folder);
      {
        std::lock_guard<std::mutex> lock(FRunLock);
        FRunning = TRunningBackup{*FAccount, folder};
      }
      struct TRunEnd {
        TSvcUlvo& Svc;
        ~TRunEnd() {
          std::lock_guard<std::mutex> lock(Svc.FRunLock);
          Svc.FRunning.reset();
        }
      } runEnd{*this};
      const TBackupOutcome outcome = RunBackup();
      if (outcome == TBackupOutcome::Completed) {
        RecordSuccess(folder, FLastSizeUsed, FLastLeftOut);
        WriteLog("");
        Banner(67, " Fin Sauvegarde -> " + NowText());
        WriteLog("");
      } else {
        // Stopped (the service is stopping): a failed run, the used size as it was.
        WriteLog("");
        Banner(67, " Sauvegarde arrêtée à la demande du service -> " + NowText());
        WriteLog("");
        RecordFailure(folder);
      }
    } catch (const std::exception& e) {
      WriteLog("");
      WriteLog(std::string(78, '+'));
      // The connection and the certificate are checked only when they may be the cause: a
      // failure of the shadow-copy helper says what it is.
      if (dynamic_cast<const EVssHelperError*>(&e))
        WriteLog(std::string(" Erreur de sauvegarde du module VSS : ") + e.what());
      else
        WriteLog(std::string(" Erreur de sauvegarde. Vérifier les paramètres de connexion et le certificat !") + e.what());
      WriteLog(std::string(78, '+'));
      try {
        RecordFailure(folder);
      } catch (const std::exception& f) {
        WriteLog(std::string("Echec non enregistré : ") + f.what());
      }
    }
  }
  DeleteTraceFolder();
}

// ---------------------------------------------------------------------------------------------
// One run

void TSvcUlvo::CreateTraceFolder() {
  if (FTraceFolder.empty()) return;
  const struct tm tm = LocalTm(Now());
  char when[64];
  std::snprintf(when, sizeof when, "%02d/%02d/%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  AsUser([&] {
    struct stat st {};
    if (::lstat(FTraceFolder.c_str(), &st) == 0) return;  // left by an earlier run: reused as it is
    if (::mkdir(FTraceFolder.c_str(), 0700) != 0)
      throw EUserFolderError("Création de \"" + FTraceFolder + "\" impossible : " + ErrnoMessage(errno));
    const std::string file = IncludeTrailingPathDelimiter(FTraceFolder) + std::string(TraceFileName);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw EUserFolderError("Création de \"" + file + "\" impossible : " + ErrnoMessage(errno));
    const std::string line = Utf8ToAnsi(std::string("Sauvegarde du : ") + when) + "\r\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) throw EUserFolderError("Ecriture de \"" + file + "\" impossible");
  });
}

void TSvcUlvo::DeleteTraceFolder() {
  if (FTraceFolder.empty()) return;
  try {
    AsUser([&] {
      std::error_code ec;
      // remove_all never follows a link: a link planted there is removed, not its target.
      std::filesystem::remove_all(FTraceFolder, ec);
      if (ec)
        throw EUserFolderError("Suppression de \"" + FTraceFolder + "\" impossible : " + ErrnoMessage(ec.value()));
    });
  } catch (const std::exception& e) {
    WriteLog(e.what());
  }
}

void TSvcUlvo::FillClient(TBackupClient& Client, bool ForTest) {
  const CONNECT_SVR& s = FUsers.UserSettings;
  Client.SetServerHostName(s.AdresseIP);
  Client.SetUsername(s.Login);
  Client.SetPassword(s.Password);
  // The test names the support from the login; the run uses the stored one.
  Client.SetSupportID(ForTest ? SupportIdOfLogin(s.Login) : s.SupportID);
  Client.SetClientCertFile(s.Certificat);
  Client.SetClientCertPass(s.PwdCert);
  Client.SetcKey(s.KeyCom);
  Client.SetdKey(s.KeyData);
  // Copied whatever UseProxy holds: a proxy server set is a proxy used.
  Client.SetProxyServer(s.ProxyServer);
  Client.SetProxyPort(s.ProxyPort);
  Client.SetProxyUser(s.ProxyUser);
  Client.SetProxyPass(s.ProxyPass);
  if (ForTest && FOptions.PrepareClient) FOptions.PrepareClient(Client);
}

bool TSvcUlvo::RunUserConnectionTest() {
  FLastTestMessage.clear();
  if (!FAccount) return false;
  // What the worker shares with the tick. A worker given up and not back in time is left to
  // end on its own: it then holds nothing of the tick's but this, and its own client.
  struct TTest {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool Accepted = false;
    std::string Message;
    std::shared_ptr<TBackupClient> Client;
    TUserAccount Account;
  };
  auto test = std::make_shared<TTest>();
  test->Account = *FAccount;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    if (FHostClient) {
      // The client of an earlier test: a new test starts clean. A stop of the service
      // meanwhile is seen after the test (the verdict reads FStopRequested).
      FHostClient->ResetSession();
      FHostClient->ClearStopRequest();
    } else
      FHostClient = std::make_shared<TBackupClient>();
    test->Client = FHostClient;
  }
  FillClient(*test->Client, true);
  // The worker reads the user's certificate with the user's rights; the verdict is the
  // server's answer, never a text compared with the login.
  std::thread([test] {
    bool accepted = false;
    std::string message;
    try {
      TActAsUser as(test->Account);
      int64_t size = 0;
      accepted = test->Client->TestParams(message, size);
    } catch (const std::exception& e) {
      accepted = false;
      message = e.what();
    } catch (...) {
      accepted = false;
    }
    std::lock_guard<std::mutex> lock(test->Lock);
    test->Accepted = accepted;
    test->Message = std::move(message);
    test->Finished = true;
    test->Done.notify_all();
  }).detach();

  const auto finished = [&] {
    std::lock_guard<std::mutex> lock(test->Lock);
    return test->Finished;
  };
  bool givenUp = false;
  for (int polls = 1;; ++polls) {
    Sleep(FOptions.TestPollInterval);
    if (finished()) break;
    if (polls > FOptions.TestPollLimit || FStopRequested.load()) {
      givenUp = true;
      break;
    }
  }
  if (givenUp) {
    test->Client->StopProcess();
    // A stopped client ends its exchange at once; one stuck elsewhere (a file that blocks, a
    // name that does not resolve) is not waited for beyond the margin.
    std::unique_lock<std::mutex> lock(test->Lock);
    if (!test->Done.wait_for(lock, FOptions.TestEndMargin, [&] { return test->Finished; })) {
      lock.unlock();
      {
        std::lock_guard<std::mutex> slot(FClientLock);
        if (FHostClient == test->Client) FHostClient.reset();
      }
      WriteLog("Le test de connexion de " + FUser + " ne s'est pas terminé : il est abandonné.");
    }
    FLastTestMessage = "le serveur n'a pas répondu à temps";
    return false;
  }
  std::lock_guard<std::mutex> lock(test->Lock);
  FLastTestMessage = test->Accepted ? std::string() : test->Message;
  return test->Accepted && !FStopRequested.load();
}

void TSvcUlvo::RecordValues(const std::string& UserFolder,
                            const std::vector<std::pair<std::string_view, std::string>>& Calendar,
                            const std::vector<std::pair<std::string_view, std::string>>& Volume) {
  std::vector<TUserSettingsFile::TValue> values;
  for (const auto& [key, value] : Volume) values.push_back({SectionVolume, key, value});
  for (const auto& [key, value] : Calendar) values.push_back({SectionCalendar, key, value});
  AsUser([&] {
    TUserSettingsFile ini(SettingsFileOf(UserFolder));
    ini.WriteValues(values);
  });
}

void TSvcUlvo::RecordBackupStart(const std::string& UserFolder) {
  RecordValues(UserFolder, {{KeyJourDerniereSauvegarde, std::to_string(DayNumberOf(Now()))},
                            {KeySauvegardeAFaire, std::to_string(static_cast<int>(TBackupRequest::Running))}});
}

void TSvcUlvo::RecordSuccess(const std::string& UserFolder, int64_t SizeUsed, int32_t LeftOut) {
  const std::string stamp = SystemTimeToStamp(ToSystemTime(Now(), false));
  RecordValues(UserFolder,
               {{KeyDateDerniereSauvegardeReussie, stamp},
                {KeyDerniereSauvegardeReussie, "1"},
                {KeyFichiersNonSauvegardes, std::to_string(LeftOut) + ":" + stamp},
                {KeySauvegardeAFaire, "0"}},
               {{KeyTailleUsed, std::to_string(SizeUsed)}});
}

void TSvcUlvo::RecordFailure(const std::string& UserFolder) {
  RecordValues(UserFolder, {{KeyDerniereSauvegardeReussie, "0"},
                            {KeyDateDerniereSauvegardeEchouee, SystemTimeToStamp(ToSystemTime(Now(), false))},
                            {KeySauvegardeAFaire, "0"}});
}

TBackupOutcome TSvcUlvo::RunBackup() {
  if (!FAccount) throw EUserFolderError("Aucun compte pour l'utilisateur \"" + FUser + "\"");
  const TUserAccount account = *FAccount;
  TBackupClient* client = nullptr;
  {
    std::lock_guard<std::mutex> lock(FClientLock);
    FHostClient = std::make_shared<TBackupClient>();
    client = FHostClient.get();
  }
  struct TRelease {
    TSvcUlvo& Svc;
    ~TRelease() {
      std::lock_guard<std::mutex> lock(Svc.FClientLock);
      Svc.FHostClient.reset();
    }
  } release{*this};

  const CONNECT_SVR& s = FUsers.UserSettings;
  FillClient(*client, false);
  client->SetCheminLog(FUsers.LogFolder());
  client->SetTypeLog(std::string(LogTypeService));
  client->SetDailyLogWriter([this](std::string_view LogType, const std::string& Line) {
    if (LogType == LogTypeService) return WriteLog(Line);
    if (FOptions.Log) return FOptions.Log(std::string(LogType) + ": " + Line);
    std::lock_guard<std::recursive_mutex> lock(FLogLock);
    WriteServiceDailyLog(LogType, Line);
  });
  client->SetBackupName(ComputerNameOf(FOptions.ComputerName) + " - " + s.Login);
  client->SetOnProgress([this, client](TnvClient*, int32_t, int32_t, int64_t Size, int64_t SizeDone,
                                       const std::string& Set, const std::string&, const std::string&) {
    INF_BackupProgress(Size, SizeDone, Set);
  });
  client->SetVssBackupEnabled(s.UseVSS);
  // The dependency entries run with the user's rights, and every file is read on this thread,
  // which acts as the user for the run.
  client->SetActingUser(TActingUser{account.Uid, account.Gid});
  client->AnalysisThreads = 0;
  // A stop must end within what the service manager allows: the steps that tidy up after a
  // stopped run share a short bound.
  client->DependencyRunner().AfterStopBudgetMs = static_cast<uint32_t>(FOptions.AfterStepsOnStop.count());
  if (FOptions.PrepareClient) FOptions.PrepareClient(*client);

  const TSourceTexts texts = BuildSourceTexts(s.PathSauvegarde);
  WriteLog(AnsiToUtf8(texts.SourcePath));
  WriteLog(AnsiToUtf8(texts.CloudPath));
  previousPercent.clear();
  FLastSizeUsed = 0;
  FLastLeftOut = 0;
  if (FStopRequested.load()) return TBackupOutcome::Stopped;
  TBackupOutcome outcome;
  {
    TActAsUser as(account);
    outcome = client->StartBackup(texts.SourcePath, texts.CloudPath, 1);
  }
  if (outcome == TBackupOutcome::Completed) {
    FLastSizeUsed = client->SizeUsed();
    LogLeftOut(*client);
  }
  client->Disconnect();
  return outcome;
}

void TSvcUlvo::LogLeftOut(const TBackupClient& Client) {
  FLastLeftOut = Client.LeftOut().Total();
  // Each file left out with its reason (the run's error lines), up to a bound, then the count.
  for (const std::string& line : LeftOutLogLines(Client, FUser, kMaxLeftOutLogLines)) WriteLog(line);
}

void TSvcUlvo::INF_BackupProgress(int64_t TotalFilesSize, int64_t TotalFilesSizeDone, const std::string& ActiveBackupSet) {
  if (TotalFilesSize <= 0) return;
  try {
    const std::string percent = PercentText(TotalFilesSizeDone, TotalFilesSize);
    if (percent == previousPercent) return;
    WriteLog(AnsiToUtf8(ActiveBackupSet) + ">" + percent + " %");
    previousPercent = percent;
  } catch (const std::exception&) {
    // A progress line is never worth a backup.
  }
}
