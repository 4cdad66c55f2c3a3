// The full-backup restore screen's rules without a toolkit: a day on the calendar, one backup
// of that day, its date and file count, and the restore of every file it held into the
// restore folder on the restore worker, with the client's progress texts and a stop button.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ConsoleSeams.h"
#include "RestoreDates.h"
#include "RestoreScreens.h"
#include "U_Globale.h"

inline constexpr std::string_view kRestoreFullCaption = "Restauration complète";
inline constexpr std::string_view kRestoreFullLogLine = " -> La restauration globale a été demandée par : %s ";
inline constexpr std::string_view kTailleTotale = "Taille Totale : ";
inline constexpr std::string_view kTailleRestaures = "Taille restaurés : ";
inline constexpr std::string_view kProgressTitlePrefix = "TITLE:";
// The screen's background, also the colour of its calendar's highlights.
inline constexpr uint32_t kRestoreFullColour = 0xFFA85DA4u;

// One line of the day's backups (ListViewDates); Id -1 for the "no backup" line.
struct TBackupDayItem {
  std::string Text;    // name, " le " and the local start time
  std::string Detail;  // "N Jours" or "N Heures"
  int32_t Id = -1;     // "IDENTITY"
  std::string Name;    // "FNAME", UTF-8
  std::string Owner;   // "FOWNER", UTF-8
  TDateTime Date = 0;  // "DATE": the start time, UTC
};

struct TRestoreFullState {
  TCalendarDay CalendarDate;
  THighLightDays Highlights;  // the local days that hold a backup
  std::vector<TBackupDayItem> Items;          // the top line first
  int ItemsRevision = 0;                      // grows when Items is refilled
  int Selected = -1;
  bool ListEnabled = false;

  std::string LabelInfoDateSave = "?";
  std::string LabelinfoNbFiles = "?";
  bool ButtonRestoreEnabled = false;

  std::string Labeltitre, LabelLigne1, LabelLigne2, LabelLigne3, LabelLigne4;
  double Progress = 0;  // 0 to 100
  bool ButtonStopRestoreEnabled = false;

  bool ButtonPriorEnabled = true;
  bool GbPathRestoreEnabled = true;
  bool GroupBoxDatesEnabled = true;
  bool GroupBoxInfoSaveEnabled = true;
  std::string LbPath;  // the restore folder, UTF-8
  bool Running = false;
  // The session could not be opened again after a run: the list says so, and the next choice
  // of a day offers to reopen it.
  bool SessionClosed = false;
};

class TRestoreFullPresenter {
 public:
  TRestoreFullPresenter(TConsoleGlobals& Globals, IDialogs& Dialogs, ILauncher& Launcher,
                        IClock& Clock = SystemClock());

  const TRestoreFullState& State() const { return FState; }
  std::function<void(const TRestoreFullState&)> OnChanged;
  std::function<void()> OnBack;                   // back to the main menu
  std::function<void(bool)> OnKeepAlive;          // the main window's keep-alive timer on or off
  TRestoreClientMaker MakeClient;  // a client with the user's settings unless set (tests)
  // The window's pending events, handled while the restore runs on the worker (the stop
  // button's click among them).
  std::function<void()> OnProcessEvents;

  // Before the screen is shown: the restore session and its catalogue, today's backups.
  // Raises when the session cannot be opened (the client is dropped; the screen stays hidden).
  void EcranInitial();
  void CalendarDateSaveDateSelected(const TCalendarDay& Day);
  void ListViewDatesItemClick(int Index);
  void btnParcourirClick();
  // Runs the restore to its end on the worker, handling the window's events meanwhile.
  void ButtonRestoreClick();
  void ButtonStopRestoreClick();
  void ButtonPriorClick();

  // The restore's progress, as the client reports it (texts in the code page).
  void RestoreProgress(int64_t TotalFilesSize, int64_t TotalFilesSizeDone, const std::string& ActiveBackupSet,
                       const std::string& Info);

  int32_t BackUPId() const { return FBackUPId; }
  const std::string& BackupSelection() const { return FBackupSelection; }

 private:
  void FillBackupList(const TCalendarDay& Day);
  void ClearBackupInfo();
  void ShowBackupInfo(int Index);
  void ClearRunTexts();
  void RunEnded(const TRestoreRunEnd& End);
  void Changed();
  // True with a catalogue to work on; with the session closed, offers to reopen it first and,
  // once reopened, lists the chosen day again (the backup chosen before chosen again when
  // it is still there). False, the screen showing the closed session, otherwise.
  bool EnsureSession();
  void ShowSessionClosed();
  void HighlightBackups();

  TConsoleGlobals& G;
  IDialogs& FDialogs;
  ILauncher& FLauncher;
  IClock& FClock;
  TRestoreFullState FState;
  int32_t FBackUPId = -1;
  std::string FBackupSelection;
};
