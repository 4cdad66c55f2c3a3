#include "ParametragePresenter.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "CodePage.h"
#include "DailyLog.h"
#include "FrenchFormat.h"
#include "Paths.h"
#include "ServiceManager.h"
#include "UserFolders.h"

namespace {

std::string Trim(std::string_view S) {
  const size_t b = S.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const size_t e = S.find_last_not_of(" \t");
  return std::string(S.substr(b, e - b + 1));
}

size_t Utf8Chars(std::string_view Text) {
  return static_cast<size_t>(
      std::count_if(Text.begin(), Text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

ILauncher& DefaultLauncher() {
  static TSystemLauncher launcher;
  return launcher;
}

}  // namespace

std::vector<std::string> LocalUserAccounts() {
  std::vector<std::string> names;
  ::setpwent();
  while (const passwd* p = ::getpwent()) {
    // People's accounts: from the first ordinary id up, without "nobody".
    if (p->pw_uid >= 1000 && p->pw_uid != 65534) names.emplace_back(p->pw_name);
  }
  ::endpwent();
  std::sort(names.begin(), names.end());
  return names;
}

bool IsTrustedProgramFile(const std::string& Path) {
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_mode & S_IXUSR);
}

std::string FindSvcSetup(const std::string& ProgramFolder, const std::string& InstallFolder) {
  for (const std::string& folder : {ProgramFolder, InstallFolder}) {
    // A relative folder would be the working folder's: never looked in.
    if (folder.empty() || folder[0] != '/') continue;
    const std::string path = IncludeTrailingPathDelimiter(folder) + std::string(kSvcSetupProgram);
    if (IsTrustedProgramFile(path)) return path;
  }
  return {};
}

TParametragePresenter::TParametragePresenter(TConsoleGlobals& Globals, IDialogs& Dialogs)
    : G(Globals), FDialogs(Dialogs) {}

TParametragePresenter::~TParametragePresenter() {
  std::lock_guard<std::mutex> lock(FLife->Lock);
  FLife->Alive = false;
}

void TParametragePresenter::Changed() {
  if (OnChanged) OnChanged(FState);
}

void TParametragePresenter::Untested() { G.ConnectionOk = false; }

void TParametragePresenter::InitParams() {
  const _CONNECT_SVR& c = G.ConnectSettings;
  // Every box shows the open user's values, so that a user switch never leaves another
  // user's server in them. An address without ":" is a host with no port.
  const std::string address = AnsiToUtf8(c.AdresseIP);
  const size_t colon = address.find(':');
  FState.EHost = address.substr(0, colon);
  FState.EditPort = colon == std::string::npos ? std::string() : address.substr(colon + 1);
  FState.Elogin = AnsiToUtf8(c.Login);
  FState.EPassword = AnsiToUtf8(c.Password);
  FState.ECertificat = c.Certificat;
  FState.EPassCert = AnsiToUtf8(c.PwdCert);
  FState.EKeyCom = AnsiToUtf8(c.KeyCom);
  FState.EdKey = AnsiToUtf8(c.KeyData);
  FState.CheckBoxProxy = c.UseProxy;
  FState.GroupBoxProxyEnabled = c.UseProxy;
  FState.Pserver = AnsiToUtf8(c.ProxyServer);
  FState.PPort = AnsiToUtf8(c.ProxyPort);
  FState.PUser = AnsiToUtf8(c.ProxyUser);
  FState.PPassword = AnsiToUtf8(c.ProxyPass);
  FState.chkVss = c.UseVSS;
  if (G.HostBackupClient) G.HostBackupClient->SetVssBackupEnabled(FState.chkVss);
  InitSvcParams();
  initCbbUsers();
  Changed();
}

void TParametragePresenter::InitSvcParams() {
  TServiceManager machine;
  TServiceManager& manager = Manager ? *Manager : machine;
  TServiceConfig config;
  if (manager.QueryServiceConfig(ServiceName, config) == 0 && config.Account != kLocalSystemAccount) {
    std::string account = config.Account;
    const size_t p = account.find(".\\");
    if (p != std::string::npos) account.erase(p, 2);
    FState.EditUserSVC = account;
    FState.EditPasswordSVC = std::string(kServicePasswordFiller);
    FState.PasswordPlaceholder = true;
  }
  FState.LocalAccounts = ListAccounts ? ListAccounts() : std::vector<std::string>{};
}

void TParametragePresenter::initCbbUsers() {
  namespace fs = std::filesystem;
  FState.Users.clear();
  FState.UserIndex = -1;
  std::error_code ec;
  const std::string folder = UsersFolderOf(DataFolderOf(G.DataRoot));
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Folders only, and only those this account may open.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (::access(it->path().c_str(), R_OK | W_OK | X_OK) != 0) continue;
    FState.Users.push_back(it->path().filename().string());
  }
  std::sort(FState.Users.begin(), FState.Users.end());
  for (size_t i = 0; i < FState.Users.size(); ++i)
    if (FState.Users[i] == G.CurrentUserName()) FState.UserIndex = static_cast<int>(i);
}

void TParametragePresenter::RefreshLists() {
  initCbbUsers();
  FState.LocalAccounts = ListAccounts ? ListAccounts() : std::vector<std::string>{};
  Changed();
}

void TParametragePresenter::onChangedCbbUser(int Index) {
  if (Index < 0 || Index >= static_cast<int>(FState.Users.size())) return;
  const std::string name = FState.Users[static_cast<size_t>(Index)];
  if (name == G.CurrentUserName()) return;
  // A backup or restore of the console still ending records its outcome in the open user's
  // files: the user stays until it is over.
  if (G.IsBusy || G.RestoreRunning) {
    FDialogs.Warn(std::string(kUserSwitchWhileBusy));
    initCbbUsers();
    Changed();
    return;
  }
  const std::string previous = G.CurrentUserName();
  try {
    G.SetUser(name);
  } catch (const std::exception& e) {
    FDialogs.Error(e.what());
    // Back to the user that was open, so that the console never works half switched.
    try {
      if (!previous.empty()) G.SetUser(previous);
    } catch (const std::exception&) {
    }
  }
  // The last verdict was on another user's values.
  G.ConnectionOk = false;
  if (OnMenuChanged) OnMenuChanged();
  InitParams();
  if (OnUserChanged) OnUserChanged();
}

std::string* TParametragePresenter::Box(TParamBox Which) {
  switch (Which) {
    case TParamBox::EHost: return &FState.EHost;
    case TParamBox::EditPort: return &FState.EditPort;
    case TParamBox::Elogin: return &FState.Elogin;
    case TParamBox::EPassword: return &FState.EPassword;
    case TParamBox::ECertificat: return &FState.ECertificat;
    case TParamBox::EPassCert: return &FState.EPassCert;
    case TParamBox::EKeyCom: return &FState.EKeyCom;
    case TParamBox::EdKey: return &FState.EdKey;
    case TParamBox::Pserver: return &FState.Pserver;
    case TParamBox::PPort: return &FState.PPort;
    case TParamBox::PUser: return &FState.PUser;
    case TParamBox::PPassword: return &FState.PPassword;
  }
  return nullptr;
}

void TParametragePresenter::BoxEdited(TParamBox Which, const std::string& Text) {
  std::string* box = Box(Which);
  if (!box || *box == Text) return;
  *box = Text;
  Untested();
  Changed();
}

void TParametragePresenter::EHostValidate() {
  std::string host = Trim(FState.EHost);
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    FState.EditPort = host.substr(colon + 1);
    host.erase(colon);
  }
  if (host != FState.EHost) Untested();
  FState.EHost = host;
  Changed();
}

void TParametragePresenter::PresetPort(const std::string& Port) {
  FState.EditPort = Port;
  Changed();
}

void TParametragePresenter::CheckBoxProxyChange(bool Checked) {
  FState.CheckBoxProxy = Checked;
  FState.GroupBoxProxyEnabled = Checked;
  if (!Checked) FState.Pserver.clear(), FState.PPort.clear(), FState.PPassword.clear(), FState.PUser.clear();
  Untested();
  Changed();
}

void TParametragePresenter::chkVssClick(bool Checked) {
  FState.chkVss = Checked;
  Untested();
  Changed();
}

void TParametragePresenter::OptionsAvanceChange(bool Checked) {
  FState.OptionsAvance = Checked;
  Changed();
}

void TParametragePresenter::ButtonDialogueCertifClick() {
  if (!PickFile) return;
  std::string chosen;
  if (!PickFile(std::string(kCertificateDialogTitle), std::string(kCertificateDialogFilter), FState.ECertificat, chosen))
    return;
  // A new certificate is untested like any other change: the back button tests it.
  if (chosen != FState.ECertificat) Untested();
  FState.ECertificat = chosen;
  Changed();
}

_CONNECT_SVR TParametragePresenter::SettingsFromBoxes() const {
  _CONNECT_SVR c = G.ConnectSettings;
  c.AdresseIP = Utf8ToAnsi(FState.EHost + ":" + FState.EditPort);
  c.Login = Utf8ToAnsi(Trim(FState.Elogin));
  c.SupportID = Utf8ToAnsi(Trim(SupportIdOfLogin(FState.Elogin)));
  c.Password = Utf8ToAnsi(FState.EPassword);
  c.Certificat = FState.ECertificat;
  c.PwdCert = Utf8ToAnsi(FState.EPassCert);
  c.KeyCom = Utf8ToAnsi(FState.EKeyCom);
  c.KeyData = Utf8ToAnsi(FState.EdKey);
  c.UseProxy = FState.CheckBoxProxy;
  c.ProxyServer = Utf8ToAnsi(FState.Pserver);
  c.ProxyPort = Utf8ToAnsi(FState.PPort);
  c.ProxyUser = Utf8ToAnsi(FState.PUser);
  c.ProxyPass = Utf8ToAnsi(FState.PPassword);
  c.UseVSS = FState.chkVss;
  return c;
}

void TParametragePresenter::CopyCertificate(_CONNECT_SVR& Settings) {
  if (FState.ECertificat.empty() || G.UserFolder().empty()) return;
  const std::string folder = CertificateFolderOf(G.UserFolder());
  // One already in the per-user folder is used where it lies.
  if (ExtractFilePath(FState.ECertificat) == folder) return;
  const auto account = FindUserAccount(G.CurrentUserName());
  if (!account) return;
  try {
    const std::string copy = CopyCertificateToUserFolder(G.UserFolder(), *account, FState.ECertificat);
    FState.ECertificat = copy;
    Settings.Certificat = copy;
  } catch (const std::exception&) {
    // Not reported: the settings then name the file where the user chose it.
  }
}

void TParametragePresenter::ButtonTestsClick(TTestSender Sender) {
  // Each test has a copy of its own: what the boxes hold reaches the console's settings only
  // once a test with it has passed.
  _CONNECT_SVR candidate = SettingsFromBoxes();
  try {
    WriteDailyLog(G.LogFolder, LogTypeConsole, kTestStartLogLine);
  } catch (const std::exception&) {
  }
  const TConnectionTestResult result = G.ConnectionTester->RunConnectionTest(candidate, G.ActingAccount());
  if (result.Passed) {
    candidate.TailleMaxi = result.SupportSize;
    CopyCertificate(candidate);
    G.ConnectSettings = candidate;
    if (G.HostBackupClient) G.HostBackupClient->SetVssBackupEnabled(candidate.UseVSS);
    G.SaveConnectSettings();
    if (Sender == TTestSender::ButtonTests) FDialogs.Inform(Fill(kSettingsValid, FormatSize(candidate.TailleMaxi)));
    G.ConnectionOk = true;
    Changed();
    if (OnMenuChanged) OnMenuChanged();
    if (OnBack) OnBack();
    return;
  }
  // Another port only for a server that was not reached: one that answered (a login refused,
  // say) listens where it was asked, and its answer is what the user must see.
  if (FState.EditPort != kRetryPort && !result.ServerReached) {
    const std::string remembered = FState.EditPort;
    FState.EditPort = std::string(kRetryPort);
    ButtonTestsClick(Sender);
    if (!G.ConnectionOk) {
      FState.EditPort = remembered;
      Changed();
    }
    return;
  }
  G.ConnectionOk = false;
  if (OnMenuChanged) OnMenuChanged();
  if (Sender == TTestSender::ButtonTests) {
    FDialogs.Error(Fill(kConnectionError, result.Message));
  } else if (OnBack) {
    OnBack();
  }
}

void TParametragePresenter::ButtonPriorClick() {
  if (G.ConnectionOk) {
    if (OnBack) OnBack();
    return;
  }
  ButtonTestsClick(TTestSender::ButtonPrior);
}

void TParametragePresenter::ServiceUserEdited(const std::string& Text) { FState.EditUserSVC = Text; }

void TParametragePresenter::ServicePasswordEdited(const std::string& Text) {
  FState.EditPasswordSVC = Text;
  FState.PasswordPlaceholder = false;
}

void TParametragePresenter::EditPasswordSVCEnter() {
  if (!FState.PasswordPlaceholder) return;
  FState.EditPasswordSVC.clear();
  FState.PasswordPlaceholder = false;
  Changed();
}

void TParametragePresenter::ButtonValidSVCClick() {
  // One svcsetup at a time: a second would stop and reconfigure the service again.
  if (FState.SetupRunning) return;
  if (FState.EditPasswordSVC.empty() || FState.PasswordPlaceholder) {
    FState.EditPasswordSVC.clear();
    FState.PasswordPlaceholder = false;
    Changed();
    if (OnWarning) OnWarning();
    return;
  }
  const std::string& password = FState.EditPasswordSVC;
  const std::string account =
      FState.EditUserSVC.find('\\') != std::string::npos ? FState.EditUserSVC : ".\\" + FState.EditUserSVC;
  // svcsetup takes both whole or not at all: a longer one is refused here, never cut.
  if (Utf8Chars(account) > kMaxServiceTextLength || Utf8Chars(password) > kMaxServiceTextLength) {
    FDialogs.Error(std::string(kServiceTooLong));
    return;
  }
  // The password travels as one line on svcsetup's input.
  if (password.find_first_of("\r\n") != std::string::npos || password.find('\0') != std::string::npos) {
    FDialogs.Error(std::string(kServiceLineBreak));
    return;
  }
  std::string install = InstallFolder;
  if (install.empty()) {
    TServiceManager machine;
    TServiceManager& manager = Manager ? *Manager : machine;
    TServiceConfig config;
    if (manager.QueryServiceConfig(ServiceName, config) == 0 && !config.Command.empty())
      install = ExtractFilePath(config.Command[0]);
  }
  const std::string program = FindSvcSetup(ProgramFolder.empty() ? ::ProgramFolder() : ProgramFolder, install);
  if (program.empty()) {
    FDialogs.Error(std::string(kSvcSetupMissing));
    return;
  }
  std::vector<std::string> args;
  if (ServiceName != kBackupService) args = {"--service", ServiceName};
  args.push_back(account);
  args.push_back("-");  // the password: on standard input, never on the command line
  ILauncher& launcher = Launcher ? *Launcher : DefaultLauncher();
  if (!Dispatcher) {
    SetupEnded(launcher.RunElevatedAndWait(program, args, password + "\n"));
    return;
  }
  FState.SetupRunning = true;
  Changed();
  // svcsetup's window may stay open for long: it is waited for on a thread of its own, so that
  // this window keeps answering, and its end is handed back to the main thread.
  std::thread([life = FLife, dispatcher = Dispatcher, &launcher, program, args, input = password + "\n", this] {
    const TElevatedResult result = launcher.RunElevatedAndWait(program, args, input);
    std::lock_guard<std::mutex> lock(life->Lock);
    if (!life->Alive) return;
    dispatcher->Post([life, result, this] {
      if (life->Alive) SetupEnded(result);
    });
  }).detach();
}

void TParametragePresenter::SetupEnded(const TElevatedResult& Result) {
  FState.SetupRunning = false;
  FLastSetupExitCode = Result.Status == TElevationStatus::Ran ? Result.ExitCode : -1;
  Changed();
  // svcsetup tells its own outcome in its window; only a run that did not happen is said here.
  if (!Result.Reason.empty()) FDialogs.Error(Result.Reason);
}
