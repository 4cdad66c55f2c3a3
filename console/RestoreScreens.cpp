#include "RestoreScreens.h"

#include <filesystem>
#include <system_error>

#include "CodePage.h"
#include "SelectionRoutines.h"
#include "SettingsKeys.h"
#include "UserFolders.h"

std::string_view LastPathComponent(std::string_view Path) {
  const size_t slash = Path.rfind('/');
  return slash == std::string_view::npos ? Path : Path.substr(slash + 1);
}

std::string SearchLowerCase(std::string_view Utf8) {
  std::string out;
  out.reserve(Utf8.size());
  size_t pos = 0;
  while (pos < Utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(Utf8[pos]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++pos;
      continue;
    }
    char32_t code = DecodeUtf8(Utf8, pos);
    if ((code >= 0xC0 && code <= 0xDE && code != 0xD7)) code += 0x20;
    else if (code == 0x152 || code == 0x160 || code == 0x17D) code += 1;  // Œ Š Ž
    else if (code == 0x178) code = 0xFF;                                   // Ÿ
    AppendUtf8(out, code);
  }
  return out;
}

std::string CatalogueText(std::string_view Ansi) { return AnsiToUtf8(Ansi); }

std::string BackupNameOf(const TRestoreBackupList& Backups, int32_t ID) {
  // Backup ids are the server's numbers: deleted backups leave gaps, so a position says nothing.
  for (int i = 0; i < Backups.Count(); ++i)
    if (Backups.GetItem(i).FID == ID) return Backups.GetItem(i).FName;
  return "";
}

bool ChooseRestoreFolder(TConsoleGlobals& G, IDialogs& Dialogs) {
  std::vector<std::string> folders;
  if (!Dialogs.PickFolders(std::string(kChooseRestoreFolderTitle), RestoreFolderOf(G), folders) || folders.empty())
    return false;
  std::string ansi;
  if (!TryUtf8ToAnsi(folders.front(), ansi)) {
    Dialogs.Error("Le nom du dossier \"" + folders.front() + "\" ne peut pas être enregistré.");
    return false;
  }
  G.ConnectSettings.PathRestore = ansi;
  G.IniWrite(SectionRestore, KeyRestorePath, ansi);
  return true;
}

bool PrepareRestoreFolder(TConsoleGlobals& G, IDialogs& Dialogs) {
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
  if (!IsFolderEmpty(folder) && !Dialogs.Ask(std::string(kRestoreFolderNotEmpty))) return false;
  return true;
}

bool ShowRunEnd(const TRestoreRunEnd& End, IDialogs& Dialogs) {
  // A stop before the transfer makes the start exchange fail: that is the stop, not a fault.
  const bool cancelled = End.Outcome == TRestoreOutcome::Cancelled || (End.Raised && End.StopRequested);
  if (End.Raised && !cancelled) {
    Dialogs.Error(End.Text);
    return false;
  }
  if (!End.Raised && End.Outcome == TRestoreOutcome::Failed) Dialogs.Error(End.Text);
  return Dialogs.Ask(std::string(cancelled ? kRestoreCancelledQuestion : kRestoreDoneQuestion));
}
