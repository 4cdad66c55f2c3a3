/*
 * Keeps the console's state for one open user: folder paths, settings store, and the connection
 * settings with the selection in memory. SetUser opens the user and must come before the calls
 * that read or write the user's files; it sets the paths, then loads the settings. Work on those
 * files runs inside a TOpenUserRights scope, which takes on the user's account when the process
 * runs as another one. Changes to ConnectSettings stay in memory until SaveConnectSettings or
 * SaveSelection is called.
 */
#include "U_Globale.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "BackupSet.h"
#include "DailyLog.h"
#include "Paths.h"
#include "SelectionRoutines.h"
#include "SettingsKeys.h"
#include "UserFolders.h"

std::string ConsoleUserName() {
  // The real user: the one who started the console.
  const uid_t uid = ::getuid();
  std::vector<char> buffer(16384);
  // ERANGE means the record did not fit, so the buffer doubles and the call is repeated: six tries
  // go from 16384 to 524288 bytes. Any other failure, or a uid without an account, leaves the loop
  // and throws.
  for (int attempt = 0; attempt < 6; ++attempt) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // pw_name points into buffer; the returned std::string copies it before the buffer is freed.
    if (rc == 0 && found != nullptr && found->pw_name != nullptr) return found->pw_name;
    break;
  }
  throw EConsoleUserError("Le compte qui exécute la console (uid " + std::to_string(uid) + ") est introuvable.");
}

std::string ProgramVersionText() {
  std::string numbers[4] = {"0", "0", "0", "0"};
  std::string_view version = ULVO_VERSION;
  for (int i = 0; i < 4 && !version.empty(); ++i) {
    const size_t dot = version.find('.');
    numbers[i] = std::string(version.substr(0, dot));
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  return numbers[0] + "." + numbers[1] + "." + numbers[2] + "." + numbers[3];
}

namespace {

// The log folder in the per-user folder of the account the process runs as.
std::string OwnLogFolderOf(const std::string& UsersFolder) {
  const std::optional<TUserAccount> self = CurrentUserAccount();
  // Without an account record, the effective uid written as a number names the folder.
  return UserLogFolderOf(UserFolderOf(UsersFolder, self ? self->Name : std::to_string(::geteuid())));
}

}  // namespace

void FillRestoreClientSettings(TAbstractClient& Client, const _CONNECT_SVR& Settings) {
  Client.SetServerHostName(Settings.AdresseIP);
  Client.SetUsername(Settings.Login);
  Client.SetPassword(Settings.Password);
  Client.SetSupportID(Settings.SupportID);
  // A certificate password without a certificate is not passed on.
  Client.SetClientCertFile(Settings.Certificat);
  Client.SetClientCertPass(Settings.Certificat.empty() ? "" : Settings.PwdCert);
  Client.SetcKey(Settings.KeyCom);
  Client.SetProxyServer(Settings.ProxyServer);
  Client.SetProxyUser(Settings.ProxyUser);
  Client.SetProxyPass(Settings.ProxyPass);
  Client.SetProxyPort(Settings.ProxyPort);
}

// The initializers build on one another: DataRoot must be declared before the folders, and
// LogFolder before ConnectionTester. They read this->DataRoot because the parameter of the same
// name has already been moved from.
TConsoleGlobals::TConsoleGlobals(std::string DataRoot, IClock& Clock)
    : DataRoot(std::move(DataRoot)),
      LogFolder(OwnLogFolderOf(UsersFolderOf(DataFolderOf(this->DataRoot)))),
      ServiceLogFolder(LogFolderOf(DataFolderOf(this->DataRoot))),
      ExeFolder(IncludeTrailingPathDelimiter(ProgramFolder())),
      FolderSizes(Clock),
      ConnectionTester(std::make_unique<TConnectionTester>(LogFolder, Clock)) {}

std::string TConsoleGlobals::UsersFolder() const { return UsersFolderOf(DataFolderOf(DataRoot)); }

std::string TConsoleGlobals::SettingsFileName() const { return SettingsFileOf(FUserFolder); }

void TConsoleGlobals::SetUser(std::string_view Name) {
  // The name becomes one folder name below UsersFolder, so a text that would lead to another level
  // is refused. Both refusals come before the first change and leave the open user as it was.
  if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string_view::npos ||
      Name.find('\0') != std::string_view::npos)
    throw EConsoleUserError("Nom d'utilisateur refusé : \"" + std::string(Name) + "\".");
  // During a run the same user may be opened again, but not another one.
  if (IsBusy && !FUserName.empty() && Name != FUserName) throw EConsoleUserError(std::string(kUserSwitchWhileBusy));
  // Another user must not inherit the former one's settings, account or size writer. Opening the
  // same name again keeps the settings in memory, which then survive a failed load.
  if (Name != FUserName) {
    ++FUserGeneration;
    ConnectSettings = _CONNECT_SVR{};
    FAccount.reset();
    FolderSizes.SetWriter(std::nullopt);
  }
  FUserName = std::string(Name);
  FUserFolder = UserFolderOf(UsersFolder(), FUserName);
  FTempFolder = TempFolderOf(FUserFolder);
  FStore = std::make_unique<TUserSettingsStore>(FUserFolder, TSettingsReader::Console);
  FolderSizes.SetUserFolder(FUserFolder);
  // LoadSettings needs the folder and the store set above, and gives FolderSizes its writer before
  // the sizes are loaded. Its result is not used: the user stays open when the settings could not
  // be read.
  LoadSettings();
  FolderSizes.LoadFolderSizes();
}

std::string TConsoleGlobals::IniRead(std::string_view Section, std::string_view Key, std::string_view Default) const {
  // A named object, so that the rights last until the method returns and cover the whole read.
  TOpenUserRights rights(*this);
  return TUserSettingsFile(SettingsFileName()).ReadString(Section, Key, Default);
}

void TConsoleGlobals::IniWrite(std::string_view Section, std::string_view Key, std::string_view Value) {
  TOpenUserRights rights(*this);
  TUserSettingsFile(SettingsFileName()).WriteString(Section, Key, Value);
}

void TConsoleGlobals::IniWriteValues(const std::vector<TUserSettingsFile::TValue>& Values) {
  TOpenUserRights rights(*this);
  TUserSettingsFile(SettingsFileName()).WriteValues(Values);
}

void TConsoleGlobals::SaveSelection() {
  TOpenUserRights rights(*this);
  // Writes the selected paths alone; other changes in ConnectSettings remain unsaved.
  SaveSelectionFile(SelectionFileOf(FUserFolder), ConnectSettings.PathSauvegarde);
}

std::optional<TUserAccount> TConsoleGlobals::ActingAccount() const {
  // The effective uid is asked at each call, so a nested TOpenUserRights switches nothing where
  // the user's rights are already in force.
  if (FAccount && FAccount->Uid != ::geteuid()) return FAccount;
  return std::nullopt;
}

TOpenUserRights::TOpenUserRights(const TConsoleGlobals& G) {
  // The process's own account needs no switch (and a thread acting for someone else must not
  // get root's rights back through it).
  if (const auto a = G.ActingAccount()) FAs = std::make_unique<TActAsUser>(*a);
}

bool TConsoleGlobals::LoadSettings() {
  if (!FStore) return false;
  // The account must be known before the first TOpenUserRights below, which relies on it. Errors
  // up to the writing of the defaults go to the caller; only a failure in the load itself becomes
  // false.
  FAccount = ForceUserFolder(UsersFolder(), FUserName);
  FolderSizes.SetWriter(LookupActingUser(FUserName));
  const std::string restore = DefaultRestorePath(FUserName, FUserFolder);
  {
    TOpenUserRights rights(*this);
    FStore->WriteDefaultsWhenMissing(restore);
  }
  try {
    TOpenUserRights rights(*this);
    // Loaded into a local first, so that a load that throws leaves ConnectSettings as it was.
    _CONNECT_SVR loaded = FStore->Load(restore);
    ConnectSettings = std::move(loaded);
    // IsOrselServer looks at ConnectSettings.AdresseIP, so this has to follow the move.
    ConnectSettings.UseOrsel = IsOrselServer();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TConsoleGlobals::SaveConnectSettings() {
  try {
    // Written before the switch of rights, because LogFolder lies in the folder of the process's
    // own account. The line records the request: it is there even when the save then fails.
    WriteDailyLog(LogFolder, LogTypeConsole, std::string(kSaveSettingsLogLine) + FUserName);
  } catch (const std::exception&) {
    // A log that cannot be written does not keep the settings from being saved.
  }
  if (!FStore) return false;
  try {
    TOpenUserRights rights(*this);
    FStore->Save(ConnectSettings);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TConsoleGlobals::PrepareClients() {
  // The clients are made once and kept, while the restore client's settings are copied again at
  // each call. After a change to ConnectSettings this must run again for the restore client to
  // follow.
  if (!HostBackupClient) HostBackupClient = std::make_unique<TBackupClient>();
  if (!HostRestoreClient) HostRestoreClient = std::make_unique<TRestoreClient>();
  // The data key is not set here: each restore screen passes it to InitRestore.
  FillRestoreClientSettings(*HostRestoreClient, ConnectSettings);
}

bool TConsoleGlobals::RunConnectionTest(std::string& Message) {
  const TConnectionTestResult result = ConnectionTester->RunConnectionTest(ConnectSettings, ActingAccount());
  Message = result.Message;
  // Only a test that passed knows the support's size: a failed one leaves the stored size.
  if (result.Passed) ConnectSettings.TailleMaxi = result.SupportSize;
  return result.Passed;
}

bool TConsoleGlobals::IsOrselServer() const {
  // The domain may stand anywhere in the address; an address that does not contain it gives true.
  return ConnectSettings.AdresseIP.find(MakerDomain) == std::string::npos;
}

void TConsoleGlobals::DeleteTempFolder() {
  if (FTempFolder.empty()) return;
  // The user's folder is the user's to fill: root removes nothing there the user could not,
  // and leaves the folder rather than remove it with its own rights.
  try {
    TOpenUserRights rights(*this);
    std::error_code ec;
    // Errors of the removal end up in ec and are dropped, so the caller is not told when something
    // stays behind.
    std::filesystem::remove_all(FTempFolder, ec);
  } catch (const std::exception&) {
  }
}

std::string TConsoleGlobals::FindParentSelectionEntry(std::string_view Path) const {
  // The leading "::" reaches the free function, which the member of the same name hides.
  return ::FindParentSelectionEntry(ConnectSettings.PathSauvegarde, Path);
}

int TConsoleGlobals::RemoveNestedSelectionEntries(std::string_view Folder, bool Delete) {
  const int count = ::RemoveNestedSelectionEntries(ConnectSettings.PathSauvegarde, Folder, Delete);
  SaveConnectSettings();
  return count;
}

bool TConsoleGlobals::RemoveSelectionEntry(std::string_view Folder) {
  // Changes the selection in memory only and leaves saving to the caller, unlike
  // RemoveNestedSelectionEntries, which saves by itself.
  return ::RemoveSelectionEntry(ConnectSettings.PathSauvegarde, Folder);
}

std::string TConsoleGlobals::BuildCloudPathText() const { return ::BuildCloudPathText(ConnectSettings.PathSauvegarde); }

bool TConsoleGlobals::PickFolders(IDialogs& Dialogs, const std::string& Title, const std::string& InitialFolder,
                                  std::vector<std::string>& Folders) {
  // Folders never receives a partial choice: it is replaced on a yes and emptied on a cancel, so
  // its former content is lost either way.
  std::vector<std::string> chosen;
  if (Dialogs.PickFolders(Title, InitialFolder, chosen)) {
    Folders = std::move(chosen);
    return true;
  }
  Folders.clear();
  return false;
}
