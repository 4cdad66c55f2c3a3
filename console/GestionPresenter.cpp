/*
 * Keeps the main menu's view state and turns user events and timer ticks into changes of it. The
 * handlers for look, hints and status update FState and then call Changed, which passes it to
 * OnChanged; navigation, exit and the in-console backup go out through callbacks of their own. The
 * settings file is the channel to the service: GestionSauvegardeClick writes a request there, and
 * tmrStateSaveTimer polls the same key, showing progress from the service's log during a backup
 * and otherwise the last result through UpdateSaveStatus.
 */
#include "GestionPresenter.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <vector>

#include "CodePage.h"
#include "CommonUtils.h"
#include "DailyLog.h"
#include "ParametragePresenter.h"
#include "ServiceManager.h"
#include "SettingsKeys.h"

namespace {

// A text with n separators gives n + 1 parts, empty ones included, and an empty text gives one
// empty part. The callers test the number of parts, so none may be dropped.
std::vector<std::string> SplitText(std::string_view Text, char Separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = Text.find(Separator, start);
    parts.emplace_back(Text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A log line of the code page as UTF-8; one that does not convert is shown as it came.
std::string ShownLogText(const std::string& Ansi) {
  std::string text;
  return TryAnsiToUtf8(Ansi, text) ? text : Ansi;
}

std::string_view TrimBlanks(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= ' ') Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= ' ') Text.remove_suffix(1);
  return Text;
}

// A regular file (not a link) of that account.
bool IsFileOwnedBy(const std::string& Path, uid_t Owner) {
  // lstat describes a link itself instead of its target, so a link fails the regular-file test. A
  // path that cannot be examined gives false.
  struct stat st {};
  return ::lstat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == Owner;
}

}  // namespace

std::string StampDateText(std::string_view Stamp) {
  const std::vector<std::string> p = SplitText(Stamp, ':');
  if (Stamp.empty() || p.size() < 6) return "";
  return p[0] + "/" + p[1] + "/" + p[2] + " à " + p[3] + "h" + p[4];
}

std::string ReadLastLogLine(const std::string& Path, int RetrySeconds) {
  const std::string text = LoadFileToStringWithRetry(Path, RetrySeconds);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // A "\r\n" pair is one break; taken as two, it would add an empty line after each real one. A
    // break at the very end adds no line, so "a\nb\n" gives just "a" and "b".
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  if (lines.empty()) return "";
  if (lines.back().empty() && lines.size() >= 2) return lines[lines.size() - 2];
  return lines.back();
}

double ParsePercentText(std::string_view Text) {
  std::string t;
  for (char c : Text) {
    if (c == '%') continue;
    t += c == ',' ? '.' : c;
  }
  const std::string_view s = TrimBlanks(t);
  double value = 0;
  // from_chars ignores the locale, hence the comma turned into a point above: "12,5 %" arrives
  // here as "12.5". It stops at the first character it cannot use, so end has to be compared with
  // the end of the text.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  // A half-written number ("12." or "1x") does not read; the bar stays within its range.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !(value == value)) return 0;
  if (value < 0) return 0;
  if (value > 100) return 100;
  return value;
}

bool IsServiceRunning(const TServiceManager& Manager, const std::string& Name) {
  TServiceStatus status;
  const uint32_t rc = Manager.QueryServiceStatus(Name, status);
  if (rc == svc::ERROR_SERVICE_DOES_NOT_EXIST) return false;
  if (rc != 0) return true;
  return status.CurrentState == svc::SERVICE_RUNNING || status.CurrentState == svc::SERVICE_START_PENDING;
}

TGestionPresenter::TGestionPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, IClock& Clock)
    : G(Globals), FDialogs(Dialogs), FClock(Clock) {
  // OnChanged cannot be set yet, so this first state reaches no callback; a view has to fetch it
  // with State().
  MajButtonMenu();
}

void TGestionPresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

void TGestionPresenter::MajButtonMenu() {
  // Runs first at the console's creation, once the compatibility setting is read.
  FState.ShadowEffect = !G.NoUiEffect;
  FState.TilesDimmed = !G.ConnectionOk;
  FState.WarningVisible = !G.ConnectionOk;
  Changed();
}

void TGestionPresenter::ControlEnter(std::string_view Hint) {
  FState.Hint = Hint;
  Changed();
}

void TGestionPresenter::ControlLeave() {
  FState.Hint.clear();
  // Leaving hides the status line that LogoEnter showed, except during a backup, when the timer
  // keeps it visible.
  if (G.IniRead(SectionCalendar, KeySauvegardeAFaire, "") != "2") FState.LayoutSaveVisible = false;
  Changed();
}

void TGestionPresenter::LogoEnter() {
  FState.Hint = "Ulvo " + ProgramVersionText();
  FState.LayoutSaveVisible = true;
  Changed();
}

void TGestionPresenter::GestionDossierClick() {
  if (OnNavigate) OnNavigate(TConsoleScreen::Dossiers);
}
void TGestionPresenter::GestionSchedulerClick() {
  if (OnNavigate) OnNavigate(TConsoleScreen::Sheduler);
}
void TGestionPresenter::ButtonParametrageClick() {
  if (OnNavigate) OnNavigate(TConsoleScreen::Parametrage);
}
void TGestionPresenter::GestionRestoreClick(TConsoleScreen Screen) {
  // Dimming only changes how a tile looks, so the click has to test the connection itself.
  if (G.ConnectionOk && OnNavigate) OnNavigate(Screen);
}
void TGestionPresenter::ButtonExitClick() {
  if (OnExit) OnExit();
}

void TGestionPresenter::GestionSauvegardeClick(bool CtrlDown) {
  if (!G.ConnectionOk) return;
  if (!FDialogs.Ask(std::string(kConfirmSauvegarde))) return;
  int request = 0;
  {
    // Read after the confirmation, so a backup that began while the question was open is noticed.
    // Text that does not start with a number leaves request at 0.
    const std::string text(TrimBlanks(G.IniRead(SectionCalendar, KeySauvegardeAFaire, "0")));
    std::from_chars(text.data(), text.data() + text.size(), request);
  }
  if (request == static_cast<int>(TBackupRequest::Running)) {
    FDialogs.Error(std::string(kSauvegardeDejaEnCours));
    return;
  }
  // Without the in-console backup the request goes to the service, as without Ctrl.
  if (CtrlDown && OnStartSaveInConsole) {
    OnStartSaveInConsole();
    return;
  }
  // A request the service is not there to read would wait unseen: the user is told, and may
  // run the backup in the console instead.
  const bool running = ServiceRunning ? ServiceRunning() : IsServiceRunning(TServiceManager(), std::string(kBackupService));
  // Declining the offer is not a cancellation: the request is still written below and waits for
  // the service.
  if (!running && OnStartSaveInConsole && FDialogs.Ask(std::string(kOfferSaveInConsole))) {
    OnStartSaveInConsole();
    return;
  }
  try {
    G.IniWrite(SectionCalendar, KeySauvegardeAFaire, "3");
  } catch (const std::exception& e) {
    FDialogs.Error(e.what());
    return;
  }
  // The offer's text already says that the service is stopped, so this message is only for a
  // console that could not make the offer.
  if (!running && !OnStartSaveInConsole) FDialogs.Inform(std::string(kServiceNotRunning));
}

void TGestionPresenter::tmrStateSaveTimer() {
  const std::string request = G.IniRead(SectionCalendar, KeySauvegardeAFaire, "");
  if (request != "2") {
    FState.SauvegardeEnabled = true;
    FState.DetailsVisible = false;
    // The last-backup line follows the settings file: the service rewrites it when a backup ends.
    std::error_code ec;
    const auto age = std::filesystem::last_write_time(G.SettingsFileName(), ec);
    // The first poll that can read the time refreshes the line, later ones only when it differs.
    // The stored time is not updated during a backup, so a file rewritten meanwhile is still
    // noticed afterwards.
    if (!ec && (!FSettingsSeen || age != FSettingsAge)) {
      FSettingsSeen = true;
      FSettingsAge = age;
      UpdateSaveStatus();
      return;
    }
    Changed();
    return;
  }
  FState.SauvegardeEnabled = false;
  FState.LayoutSaveVisible = true;
  const std::string log = DailyLogFileName(G.ServiceLogFolder, LogTypeService, FClock.WallNow());
  std::string line;
  bool exists = false;
  try {
    // Any account may write in the log folder: only the service's own file tells its progress.
    exists = IsFileOwnedBy(log, ServiceLogOwner);
    // The service writes this file while we read it: a line may be half written. Its text is
    // in the system code page; the screen's texts are UTF-8.
    if (exists) line = ShownLogText(ReadLastLogLine(log));
  } catch (const std::exception&) {
    // exists was set before the read, so a log that fails to load still shows a backup in
    // progress, only without details.
    line.clear();
  }
  if (!exists) {
    Changed();
    return;
  }
  FState.DetailSave.clear();
  FState.PercentText = "0%";
  FState.Percent = 0;
  FState.DetailsVisible = true;
  FState.LampVisible = true;
  FState.Lamp = TLampColour::Orange;
  FState.LabelSaveVisible = true;
  FState.LabelSave = kSauvegardeEnCours;
  const std::vector<std::string> parts = SplitText(line, '>');
  // Only a line of exactly three parts is progress: "x>Documents>12,5 %" shows Documents, the text
  // "12,5 %" and a bar at 12.5. Any other line hides the details but keeps the lamp and label.
  if (parts.size() == 3) {
    FState.DetailSave = parts[1];
    FState.PercentText = parts[2];
    FState.Percent = ParsePercentText(parts[2]);
  } else {
    FState.DetailsVisible = false;
  }
  Changed();
}

int LeftOutOfLastBackup(std::string_view Value, std::string_view SuccessStamp) {
  const size_t colon = Value.find(':');
  // The count belongs to one backup, so its stamp must equal that of the last success. The first
  // colon ends the count, as the stamp has colons of its own: "2:24:7:2016:20:30:00" gives 2 for
  // "24:7:2016:20:30:00". An empty stamp is refused because "2:" would match it.
  if (colon == std::string_view::npos || SuccessStamp.empty() || Value.substr(colon + 1) != SuccessStamp) return 0;
  int count = 0;
  const auto [end, ec] = std::from_chars(Value.data(), Value.data() + colon, count);
  return ec == std::errc() && end == Value.data() + colon && count > 0 ? count : 0;
}

std::string LeftOutText(int Count) {
  return ", " + std::to_string(Count) + (Count == 1 ? " fichier non sauvegardé" : " fichiers non sauvegardés");
}

void TGestionPresenter::UpdateSaveStatus() {
  const std::string result = G.IniRead(SectionCalendar, KeyDerniereSauvegardeReussie, "");
  const std::string okStamp = G.IniRead(SectionCalendar, KeyDateDerniereSauvegardeReussie, "");
  const std::string ok = StampDateText(okStamp);
  if (result == "1") {
    FState.LampVisible = FState.LabelSaveVisible = true;
    FState.Lamp = TLampColour::Chartreuse;
    FState.LabelSave = std::string(kDerniereReussie) + ok;
    // A backup that left files out is no plain success.
    if (const int leftOut = LeftOutOfLastBackup(G.IniRead(SectionCalendar, KeyFichiersNonSauvegardes, ""), okStamp)) {
      FState.Lamp = TLampColour::Orange;
      FState.LabelSave += LeftOutText(leftOut);
    }
  } else if (result == "0") {
    FState.LampVisible = FState.LabelSaveVisible = true;
    FState.Lamp = TLampColour::Red;
    FState.LabelSave = std::string(kDerniereEchouee) +
                       StampDateText(G.IniRead(SectionCalendar, KeyDateDerniereSauvegardeEchouee, "")) + "\n" +
                       std::string(kDerniereReussie) + ok;
  } else {
    // Any value other than "1" or "0", including a missing one, hides the lamp and its label.
    FState.LampVisible = FState.LabelSaveVisible = false;
  }
  Changed();
}
