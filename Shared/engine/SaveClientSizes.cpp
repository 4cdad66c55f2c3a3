// The folder-size file of a run: one line per counted set, the file rewritten once right
// after the count.
#include "DailyLog.h"
#include "FolderSizeFile.h"
#include "SaveClient.h"

std::string TBackupClient::FolderSizeFile() const {
  return FFolderSizeFile ? *FFolderSizeFile : EngineFolderSizeFileOf(ClientCertFile());
}

std::string TBackupClient::FolderSizeLine(const TBackupSet& Set, int64_t Size, int32_t Count) {
  return FormatFolderSizeLine(Set.Path(), Size, Count, SystemTimeToStamp(NowUtcSystemTime()));
}

void TBackupClient::WriteFolderSizeFile(const std::vector<std::string>& Lines) {
  const std::string file = FolderSizeFile();
  if (file.empty()) return;
  try {
    SaveFolderSizeFile(file, Lines, FActingUser);
  } catch (const std::exception& e) {
    // The sizes only inform the console; the backup itself must not fail for them.
    DailyLog(std::string("Le fichier des tailles des dossiers n'a pas pu être écrit : ") + e.what());
  }
}
