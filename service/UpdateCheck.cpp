#include "UpdateCheck.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include "ConnectSettings.h"
#include "Paths.h"
#include "SettingsKeys.h"
#include "UpdateServer.h"

namespace {

// Days between 30 December 1899 and 1 January 1970.
constexpr double kUnixEpochDays = 25569.0;

}  // namespace

TDateTime LocalNow() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  return kUnixEpochDays + static_cast<double>(now + local.tm_gmtoff) / 86400.0;
}

std::string DateTimeToIniText(TDateTime Value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, Value);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

TDateTime IniTextToDateTime(std::string_view Text, TDateTime Default) {
  std::string text(Text);
  for (char& c : text)
    if (c == ',') c = '.';
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (first == last || ec != std::errc() || end != last || !std::isfinite(value)) return Default;
  return value;
}

TUpdateCheck::TUpdateCheck(TUpdateCheckOptions Options) : FOptions(std::move(Options)) {
  FOptions.ProgramFolder =
      IncludeTrailingPathDelimiter(FOptions.ProgramFolder.empty() ? ProgramFolder() : FOptions.ProgramFolder);
  if (!FOptions.Now) FOptions.Now = LocalNow;
}

void TUpdateCheck::WriteLog(std::string_view Line) const {
  if (FOptions.Log) FOptions.Log(Line);
}

bool TUpdateCheck::CheckForUpdate(const std::vector<std::string>& Users, const std::string& UsersFolder,
                                  std::string_view IniName) {
  if (Users.empty()) return false;
  const TDateTime now = FOptions.Now();
  // Each user's file is reached with that user's rights, through a folder checked again here
  // (it may have changed since the enumeration).
  auto withUserFile = [&](const std::string& User, const std::function<void(TUserSettingsFile&)>& Use) {
    const TUserFolderCheck check = CheckUserFolder(UsersFolder, User);
    if (!check.Accepted())
      throw EUserFolderError("Dossier utilisateur \"" + UserFolderOf(UsersFolder, User) + "\" refusé : " +
                             check.Refusal);
    TActAsUser as(*check.Account);
    TUserSettingsFile file(UserFolderOf(UsersFolder, User) + std::string(IniName));
    Use(file);
  };

  TDateTime latest = 0;
  for (const std::string& user : Users)
    withUserFile(user, [&](TUserSettingsFile& File) {
      const TDateTime stamp = IniTextToDateTime(File.ReadString(SectionCalendar, KeyLastWarningMaj, ""), 0);
      // A stamp from the future (a clock that was set ahead, or a planted value) would hold
      // every check off until that day comes: it does not count.
      if (stamp > latest && stamp <= now) latest = stamp;
    });
  if (latest + 1.0 > now) return false;

  // Stamped before the server is asked, so a failed check is not repeated for 24 hours either.
  withUserFile(Users.front(), [&](TUserSettingsFile& File) {
    File.WriteString(SectionCalendar, KeyLastWarningMaj, DateTimeToIniText(now));
  });
  return AskServer();
}

bool TUpdateCheck::AskServer() {
  try {
    const TUpdateServerSettings server = ReadUpdateServerSettings(FOptions.ProgramFolder);
    // An installation without an update server has no settings file: nothing to look for.
    struct stat st {};
    if (::stat(server.FileName.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      WriteLog("Pas de serveur de mise à jour configuré (" + server.FileName + " absent) : recherche de mise à jour non faite.");
      return false;
    }
    const int local = ReadPackageNumber(FOptions.ProgramFolder + std::string(PackageNumberFileName));
    const int remote = FetchPublishedPackageNumber(server, FOptions.Http);
    return remote > local;
  } catch (const std::exception& e) {
    WriteLog(std::string("Recherche de mise à jour impossible : ") + e.what());
    return false;
  }
}

bool TUpdateCheck::CheckAndPrompt(const std::vector<std::string>& Users, const std::string& UsersFolder,
                                  IConsoleLauncher& Launcher, const TConsoleSessionFinder& Finder) {
  if (!CheckForUpdate(Users, UsersFolder, SettingsFileName)) return false;
  const std::string console = FOptions.ProgramFolder + std::string(ConsoleProgramName);
  WriteLog("Une nouvelle version est disponible : démarrage de " + console + " " + std::string(UpdatePromptArgument));
  // RunInConsoleSession is true whether the start succeeds or not; the caller learns which.
  bool started = false;
  struct TWatch : IConsoleLauncher {
    IConsoleLauncher& Inner;
    bool& Started;
    TWatch(IConsoleLauncher& I, bool& S) : Inner(I), Started(S) {}
    bool Launch(const TLaunchRequest& Request, std::string& Error) override {
      return Started = Inner.Launch(Request, Error);
    }
  } watch(Launcher, started);
  if (!RunInConsoleSession(console, {std::string(UpdatePromptArgument)}, watch, Finder, FOptions.Log))
    WriteLog("Programme " + console + " absent : la mise à jour n'est pas proposée.");
  return started;
}
