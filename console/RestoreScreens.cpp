/*
 * Each step that puts a question to the user gives the screen a yes or no, and a no means it goes
 * no further. The session steps look at the catalogue held by G.HostRestoreClient. The folder
 * steps share G.ConnectSettings.PathRestore, kept in the ANSI code page, while the dialogs and the
 * file system get UTF-8 from RestoreFolderOf. PrepareRestoreFolder belongs before a run and
 * ShowRunEnd after it, with the run's result.
 */
#include "RestoreScreens.h"

#include <filesystem>
#include <system_error>

#include "CodePage.h"
#include "SelectionRoutines.h"
#include "SettingsKeys.h"
#include "UserFolders.h"

std::string_view LastPathComponent(std::string_view Path) {
  // For "a/b.txt" the slash is at 1, so the view starts at 2 and gives "b.txt". The result points
  // into Path's own text, which must outlive it.
  const size_t slash = Path.rfind('/');
  return slash == std::string_view::npos ? Path : Path.substr(slash + 1);
}

std::string BackupNameOf(const TRestoreBackupList& Backups, int32_t ID) {
  // Backup ids are the server's numbers: deleted backups leave gaps, so a position says nothing.
  for (int i = 0; i < Backups.Count(); ++i)
    if (Backups.GetItem(i).FID == ID) return Backups.GetItem(i).FName;
  return "";
}

TRestoreInitPacketResponse* RestoreCatalogueOf(const TConsoleGlobals& G) {
  return G.HostRestoreClient ? G.HostRestoreClient->RestoreInitPacketResponse() : nullptr;
}

bool OfferRestoreSessionReopen(const TConsoleGlobals& G, IDialogs& Dialogs, const std::function<void()>& Reopen) {
  if (RestoreCatalogueOf(G)) return true;
  if (!Dialogs.Ask(std::string(kReopenRestoreSessionQuestion))) return false;
  try {
    Reopen();
  } catch (const std::exception& e) {
    Dialogs.Error(std::string(kRestoreSessionClosed) + "\r\n" + e.what());
    return false;
  }
  // Reopen may have replaced the client, so the catalogue is looked up afresh.
  return RestoreCatalogueOf(G) != nullptr;
}

bool ChooseRestoreFolder(TConsoleGlobals& G, IDialogs& Dialogs) {
  std::vector<std::string> folders;
  if (!Dialogs.PickFolders(std::string(kChooseRestoreFolderTitle), RestoreFolderOf(G), folders) || folders.empty())
    return false;
  std::string ansi;
  // Converted before anything changes: a name the code page cannot hold leaves the old folder in
  // place.
  if (!TryUtf8ToAnsi(folders.front(), ansi)) {
    Dialogs.Error("Le nom du dossier \"" + folders.front() + "\" ne peut pas être enregistré.");
    return false;
  }
  G.ConnectSettings.PathRestore = ansi;
  try {
    G.IniWrite(SectionRestore, KeyRestorePath, ansi);
  } catch (const std::exception& e) {
    // The choice holds for this session all the same; the user is told it was not stored.
    Dialogs.Error(e.what());
  }
  return true;
}

bool PrepareRestoreFolder(TConsoleGlobals& G, IDialogs& Dialogs) {
  // A setting of blanks alone counts as empty. The default is stored before the question, so it
  // stays even when the user declines.
  if (G.ConnectSettings.PathRestore.find_first_not_of(" \t\r\n") == std::string::npos) {
    G.ConnectSettings.PathRestore = Utf8ToAnsi(DefaultRestorePath(G.CurrentUserName(), G.UserFolder()));
    G.IniWrite(SectionRestore, KeyRestorePath, G.ConnectSettings.PathRestore);
  }
  if (!Dialogs.Ask(std::string(kConfirmRestore))) return false;
  const std::string folder = RestoreFolderOf(G);
  try {
    ForceRestoreFolder(G, folder);
  } catch (const std::exception& e) {
    Dialogs.Error(e.what());
    return false;
  }
  // Tested once the folder exists; one just created is empty and brings no question.
  if (!IsFolderEmpty(folder) && !Dialogs.Ask(std::string(kRestoreFolderNotEmpty))) return false;
  return true;
}

bool ShowRunEnd(const TRestoreRunEnd& End, IDialogs& Dialogs) {
  // A stop before the transfer makes the start exchange fail: that is the stop, not a fault.
  const bool cancelled = End.Outcome == TRestoreOutcome::Cancelled || (End.Raised && End.StopRequested);
  // A raised failure ends here without offering the folder. Raised with StopRequested counts as
  // cancelled instead: no error box, only the question.
  if (End.Raised && !cancelled) {
    Dialogs.Error(End.Text);
    return false;
  }
  const bool failed = !End.Raised && End.Outcome == TRestoreOutcome::Failed;
  if (failed) Dialogs.Error(End.Text);
  return Dialogs.Ask(std::string(cancelled ? kRestoreCancelledQuestion
                                 : failed  ? kRestoreFailedQuestion
                                           : kRestoreDoneQuestion));
}
