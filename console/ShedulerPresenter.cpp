#include "ShedulerPresenter.h"

#include <ctime>
#include <functional>
#include <vector>

#include "DailyLog.h"
#include "SettingsKeys.h"

namespace {

int SecondsOfDayOfSystemClock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

std::string DayKey(int Index) { return std::string(KeyJourPrefix) + std::to_string(Index + 1); }

// "JOUR1" to "JOUR7", living as long as the program (a batch of values only views its keys).
const std::array<std::string, 7>& DayKeys() {
  static const std::array<std::string, 7> keys = [] {
    std::array<std::string, 7> k;
    for (int i = 0; i < 7; ++i) k[static_cast<size_t>(i)] = DayKey(i);
    return k;
  }();
  return keys;
}

constexpr int kSunday = 0, kSaturday = 6;

}  // namespace

bool IsScheduleTimeText(std::string_view Text) {
  if (Text.size() != 5 || Text[2] != ':') return false;
  for (size_t i : {0u, 1u, 3u, 4u})
    if (Text[i] < '0' || Text[i] > '9') return false;
  const int h = (Text[0] - '0') * 10 + (Text[1] - '0');
  const int m = (Text[3] - '0') * 10 + (Text[4] - '0');
  return h < 24 && m < 60;
}

TShedulerPresenter::TShedulerPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs)
    : SecondsOfDayNow(SecondsOfDayOfSystemClock), G(Globals), FDialogs(Dialogs) {}

void TShedulerPresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

void TShedulerPresenter::ChargerScheduler() {
  noCallBack = true;
  std::string time = G.IniRead(SectionCalendar, KeyHeure, "");
  if (time == "00:01") time = "00:00";
  // A time the editor cannot hold leaves it at its own default; nothing is written until the
  // user changes something.
  FState.TimeText = IsScheduleTimeText(time) ? time : std::string(DefaultHeure);
  std::string selection = G.IniRead(SectionCalendar, KeySelect, "");
  if (selection.empty()) selection = "3";
  FState.DaysEnabled = false;
  FState.Days.fill(true);
  if (selection == "1") {
    FState.Selection = TScheduleSelection::TousLesJours;
  } else if (selection == "2") {
    FState.Selection = TScheduleSelection::JoursOuvrables;
    FState.Days[kSunday] = FState.Days[kSaturday] = false;
  } else {
    FState.DaysEnabled = true;
    FState.Selection = TScheduleSelection::Custom;
    for (int i = 0; i < 7; ++i) FState.Days[i] = G.IniRead(SectionCalendar, DayKey(i), "") == "1";
  }
  noCallBack = false;
  Changed();
}

bool TShedulerPresenter::SaveSchedule() {
  if (noCallBack) return true;
  FLastError.clear();
  const std::string& t = FState.TimeText;
  const auto log = [&](std::string_view Start, const std::string& End) {
    try {
      WriteDailyLog(G.LogFolder, LogTypeConsole,
                    std::string(Start) + t + std::string(kScheduleLogLine2) + G.CurrentUserName() + End);
    } catch (const std::exception&) {
      // A log that cannot be written changes nothing to the schedule.
    }
  };
  try {
    // Every key in one rewrite: the service never reads half a schedule, and a failed write
    // leaves the file as it was.
    std::vector<TUserSettingsFile::TValue> values;
    const int chosen = IsScheduleTimeText(t) ? ((t[0] - '0') * 10 + (t[1] - '0')) * 3600 + ((t[3] - '0') * 10 + (t[4] - '0')) * 60 : -1;
    if (chosen > SecondsOfDayNow()) {
      // Due today, unless the console asked for a backup now or the service runs one: those
      // must not be undone by a change of schedule.
      const std::string request = G.IniRead(SectionCalendar, KeySauvegardeAFaire, "");
      if (request.empty() || request == "0" || request == "1") values.push_back({SectionCalendar, KeySauvegardeAFaire, "1"});
    }
    values.push_back({SectionCalendar, KeyHeure, t == "00:00" ? std::string("00:01") : t});
    const auto days = [&](std::string_view Select, const std::function<bool(int)>& On) {
      values.push_back({SectionCalendar, KeySelect, std::string(Select)});
      for (int i = 0; i < 7; ++i) values.push_back({SectionCalendar, DayKeys()[static_cast<size_t>(i)], On(i) ? "1" : "0"});
    };
    switch (FState.Selection) {
      case TScheduleSelection::TousLesJours: days("1", [](int) { return true; }); break;
      case TScheduleSelection::JoursOuvrables: days("2", [](int i) { return i != kSunday && i != kSaturday; }); break;
      case TScheduleSelection::Custom: days("3", [this](int i) { return FState.Days[i]; }); break;
    }
    G.IniWriteValues(values);
  } catch (const std::exception& e) {
    FLastError = e.what();
    log(kScheduleFailedLogLine1, " : " + FLastError);
    FDialogs.Error(FLastError);
    // The screen shows what the service will do: what the file holds.
    try {
      ChargerScheduler();
    } catch (const std::exception&) {
      // The box above says the change was not saved.
    }
    return false;
  }
  log(kScheduleLogLine1, "");
  return true;
}

void TShedulerPresenter::TimeChanged(const std::string& Text) {
  if (!IsScheduleTimeText(Text)) return;
  FState.TimeText = Text;
  Changed();
  SaveSchedule();
}

void TShedulerPresenter::RbTousLesJoursChange() {
  FState.Selection = TScheduleSelection::TousLesJours;
  FState.DaysEnabled = false;
  FState.Days.fill(true);
  Changed();
  SaveSchedule();
}

void TShedulerPresenter::RbJoursOuvrablesChange() {
  FState.Selection = TScheduleSelection::JoursOuvrables;
  FState.DaysEnabled = false;
  FState.Days.fill(true);
  FState.Days[kSunday] = FState.Days[kSaturday] = false;
  Changed();
  SaveSchedule();
}

void TShedulerPresenter::RbCustomChange() {
  FState.Selection = TScheduleSelection::Custom;
  FState.DaysEnabled = true;
  Changed();
  SaveSchedule();
}

void TShedulerPresenter::DayChanged(int Index, bool Checked) {
  if (Index < 0 || Index > 6) return;
  FState.Days[Index] = Checked;
  Changed();
  SaveSchedule();
}

void TShedulerPresenter::ButtonPriorClick() {
  if (OnBack) OnBack();
}
