// The weekly schedule screen's rules without a toolkit: one time of day and the chosen
// weekdays, loaded from [CALENDAR] of the user's settings file and written back at every change
// (the service's scheduler reads them there).
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "ConsoleSeams.h"
#include "U_Globale.h"

inline constexpr std::string_view kScheduleLogLine1 = " -> enregistrement des jours et heure(";
inline constexpr std::string_view kScheduleLogLine2 = ") de sauvegardes planifiées par : ";
inline constexpr std::string_view kScheduleFailedLogLine1 = " -> échec de l'enregistrement des jours et heure(";

enum class TScheduleSelection { TousLesJours, JoursOuvrables, Custom };

struct TShedulerState {
  std::string TimeText = "01:00";  // TimeEdit, "hh:mm"
  TScheduleSelection Selection = TScheduleSelection::TousLesJours;
  // Indexed as the keys: 0 "JOUR1" Sunday ... 6 "JOUR7" Saturday.
  std::array<bool, 7> Days{true, true, true, true, true, true, true};
  bool DaysEnabled = false;  // GroupBoxSelectionJours
};

// "hh:mm" with hours 0..23 and minutes 0..59, as the time editor holds it.
bool IsScheduleTimeText(std::string_view Text);

class TShedulerPresenter {
 public:
  TShedulerPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs);

  const TShedulerState& State() const { return FState; }
  std::function<void(const TShedulerState&)> OnChanged;
  std::function<void()> OnBack;  // back to the main menu
  // Seconds since local midnight now; the system's local time unless set.
  std::function<int()> SecondsOfDayNow;

  // Loads the screen from the settings file, writing nothing.
  void ChargerScheduler();

  // The controls' changes; each writes the schedule at once.
  void TimeChanged(const std::string& Text);
  void RbTousLesJoursChange();
  void RbJoursOuvrablesChange();
  void RbCustomChange();
  void DayChanged(int Index, bool Checked);  // Index as in TShedulerState::Days
  void ButtonPriorClick();

  // Writes the screen's state in one rewrite of the file. When the file could not be written:
  // false, the error's text in LastError, logged and shown in an error box, and the screen
  // loaded again from what the file holds (a change that looks saved must be saved).
  bool SaveSchedule();
  const std::string& LastError() const { return FLastError; }

 private:
  void Changed();

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  TShedulerState FState;
  bool noCallBack = false;
  std::string FLastError;
};
