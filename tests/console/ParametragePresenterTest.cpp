// The connection settings screen: the test with its one retry on "4040", saving tied to a test
// that passed (nothing untested saved, the settings file untouched by a failure), the silent
// back button, the certificate copy, the boxes filled from the settings, the users list, and the
// backup service's account shown and changed through svcsetup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "ConsoleTestDoubles.h"
#include "FrenchFormat.h"
#include "IniFile.h"
#include "ParametragePresenter.h"
#include "ServiceManager.h"
#include "TestAccount.h"
#include "TestSupport.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ParametragePresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForceDataFolders(DataFolderOf(Dir.str()));
    G.SetUser(ConsoleUserName());
    Clock.RealPatience = 20s;  // a scripted test answers at once
    G.ConnectionTester->Routine = [this](TBackupClient&, const _CONNECT_SVR& S) {
      std::lock_guard<std::mutex> lock(Lock);
      Tested.push_back(S);
      TConnectionTestResult r;
      r.Passed = PassingPorts.count(S.AdresseIP.substr(S.AdresseIP.find(':') + 1)) > 0;
      r.Message = r.Passed ? "" : "Refus " + std::to_string(Tested.size());
      r.SupportSize = 5368709120;
      return r;
    };
    P.Manager = &Manager;
    P.Launcher = &Launcher;
    P.ListAccounts = [] { return std::vector<std::string>{"jean", "marie"}; };
    P.ProgramFolder = (Dir / "prog").string();
    P.InstallFolder = (Dir / "install").string();
    P.OnBack = [this] { ++Backs; };
    P.OnMenuChanged = [this] { ++MenuUpdates; };
    P.OnWarning = [this] { ++Warnings; };
  }
  // Another account with a folder of its own in the data folder, which every account reaches
  // (as under /var/lib); the settings screen opened on the console's user, connected to
  // "jean"'s server. Returns the other account's place in the screen's list of users.
  int OpenWithAnotherUser(const testsupport::TestAccount& Other) {
    EXPECT_EQ(::chmod(Dir.path().c_str(), 0711), 0);
    ForceUserFolder(UsersFolderOf(DataFolderOf(Dir.str())), Other.Name());
    G.ConnectSettings.Login = "jean";
    G.ConnectionOk = true;
    P.InitParams();
    const auto& users = P.State().Users;
    const auto it = std::find(users.begin(), users.end(), Other.Name());
    EXPECT_NE(it, users.end());
    return static_cast<int>(it - users.begin());
  }

  // The boxes of a complete set of settings, then the port.
  void Fill(const std::string& Port) {
    P.FormCreate();
    P.BoxEdited(TParamBox::EHost, "srv.exemple.fr");
    P.BoxEdited(TParamBox::EditPort, Port);
    P.BoxEdited(TParamBox::Elogin, "  jean.dupont@exemple.fr ");
    P.BoxEdited(TParamBox::EPassword, "mot de passe");
    P.BoxEdited(TParamBox::EKeyCom, "cle com");
  }
  std::string SettingsFile() { return fs::exists(G.SettingsFileName()) ? testsupport::ReadFile(G.SettingsFileName()) : ""; }
  std::string Key(const char* Section, const char* Name) {
    return TIniFile(G.SettingsFileName()).ReadString(Section, Name, "(none)");
  }
  std::vector<std::string> TestedPorts() {
    std::vector<std::string> ports;
    for (const auto& s : Tested) ports.push_back(s.AdresseIP.substr(s.AdresseIP.find(':') + 1));
    return ports;
  }
  void MakeProgram(const fs::path& Path, unsigned Mode = 0755) {
    fs::create_directories(Path.parent_path());
    testsupport::WriteFile(Path, "#!/bin/sh\n");
    ::chmod(Path.c_str(), Mode);
  }

  // What the test routines write lives longer than the tester, whose given-up tests may still run.
  std::mutex Lock;
  std::vector<_CONNECT_SVR> Tested;
  std::set<std::string> PassingPorts{"443", "4040", "8443"};
  TSignal Release;
  std::vector<TBackupClient*> Clients;
  testsupport::TempDir Dir;
  TFakeClock Clock;
  TConsoleGlobals G{Dir.str(), Clock};
  TScriptedDialogs Dialogs;
  TParametragePresenter P{G, Dialogs};
  TServiceManager Manager{(Dir / "sc").string()};
  TRecordingLauncher Launcher;
  int Backs = 0, MenuUpdates = 0, Warnings = 0;
};

}  // namespace

TEST_F(ParametragePresenterTest, APassingTestSavesTheBoxesReportsTheVolumeAndGoesBack) {
  Fill("443");
  P.ButtonTestsClick(TTestSender::ButtonTests);
  ASSERT_EQ(TestedPorts(), std::vector<std::string>{"443"});
  EXPECT_EQ(Tested[0].Login, "jean.dupont@exemple.fr");
  EXPECT_EQ(Tested[0].SupportID, "jeandotdupontatexempledotfr");
  EXPECT_TRUE(G.ConnectionOk);
  EXPECT_EQ(Backs, 1);
  EXPECT_EQ(MenuUpdates, 1);
  ASSERT_EQ(Dialogs.Shown().size(), 1u);
  EXPECT_EQ(Dialogs.Shown()[0].Text, "Vos paramètres de connexion sont valides.\r\nVolume maximum autorisé : " +
                                         FormatSize(5368709120) +
                                         "\r\nVous pouvez enregistrer vos données dès maintenant.");
  EXPECT_EQ(Key("CONNECT", "adresseip"), "srv.exemple.fr:443");
  EXPECT_EQ(Key("CONNECT", "login"), "jean.dupont@exemple.fr");
  EXPECT_EQ(G.ConnectSettings.TailleMaxi, 5368709120);
}

TEST_F(ParametragePresenterTest, AFailureOn443IsRetriedOn4040WhichIsSaved) {
  PassingPorts = {"4040"};
  Fill("443");
  P.ButtonTestsClick(TTestSender::ButtonTests);
  EXPECT_EQ(TestedPorts(), (std::vector<std::string>{"443", "4040"}));
  EXPECT_EQ(P.State().EditPort, "4040");
  EXPECT_EQ(Key("CONNECT", "adresseip"), "srv.exemple.fr:4040");
  ASSERT_EQ(Dialogs.Shown().size(), 1u);  // no box for the first failure
  EXPECT_EQ(Dialogs.Shown()[0].Kind, TShownDialog::TKind::Inform);
  EXPECT_EQ(Backs, 1);
}

TEST_F(ParametragePresenterTest, TwoFailuresRestoreThePortAndLeaveTheSettingsFileUntouched) {
  PassingPorts = {};
  P.FormCreate();
  const std::string before = SettingsFile();
  const _CONNECT_SVR stored = G.ConnectSettings;
  Fill("443");
  P.ButtonTestsClick(TTestSender::ButtonTests);
  EXPECT_EQ(TestedPorts(), (std::vector<std::string>{"443", "4040"}));
  EXPECT_EQ(P.State().EditPort, "443");
  EXPECT_EQ(P.State().EHost, "srv.exemple.fr");  // the edits stay in the screen
  EXPECT_FALSE(G.ConnectionOk);
  EXPECT_EQ(Backs, 0);
  ASSERT_EQ(Dialogs.Shown().size(), 1u);
  EXPECT_EQ(Dialogs.Shown()[0], (TShownDialog{TShownDialog::TKind::Error, "Erreur de connexion : \r\nRefus 2 ."}));
  EXPECT_EQ(SettingsFile(), before);
  // Nothing untested reached the console's settings, so no other screen can save it.
  EXPECT_EQ(G.ConnectSettings.AdresseIP, stored.AdresseIP);
  EXPECT_EQ(G.ConnectSettings.Password, stored.Password);
  G.SaveConnectSettings();
  EXPECT_EQ(Key("CONNECT", "adresseip"), stored.AdresseIP);

  // Failing on 4040 itself: one test only.
  Tested.clear();
  P.BoxEdited(TParamBox::EditPort, "4040");
  P.ButtonTestsClick(TTestSender::ButtonTests);
  EXPECT_EQ(TestedPorts(), std::vector<std::string>{"4040"});
}

// A server that answered listens on the port asked: its refusal is not tried again on "4040"
// (whose failure to connect would hide it), and a refused login or password is said as such.
// Only a server that was not reached gets the second try.
TEST_F(ParametragePresenterTest, OnlyAServerThatWasNotReachedIsTriedOn4040) {
  const struct {
    const char* Name;
    bool Reached;
    std::string FirstMessage;
    std::vector<std::string> Ports;
    std::string Shown;  // the error box
  } cases[] = {
      {"login refused", true, std::string(kCredentialsRefused), {"443"},
       "Erreur de connexion : \r\n" + std::string(kCredentialsRefused) + " ."},
      {"support refused", true, "Support non trouvé.", {"443"}, "Erreur de connexion : \r\nSupport non trouvé. ."},
      {"not reached", false, "Impossible de joindre le serveur.", {"443", "4040"},
       "Erreur de connexion : \r\nImpossible de joindre le serveur. (4040) ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Tested.clear();
    G.ConnectionTester->Routine = [this, &c](TBackupClient&, const _CONNECT_SVR& S) {
      std::lock_guard<std::mutex> lock(Lock);
      Tested.push_back(S);
      TConnectionTestResult r;
      const bool retry = S.AdresseIP.ends_with(":4040");
      r.ServerReached = !retry && c.Reached;
      r.Message = retry ? "Impossible de joindre le serveur. (4040)" : c.FirstMessage;
      return r;
    };
    TScriptedDialogs dialogs;
    TParametragePresenter p{G, dialogs};
    p.FormCreate();
    p.BoxEdited(TParamBox::EHost, "srv.exemple.fr");
    p.BoxEdited(TParamBox::EditPort, "443");
    p.BoxEdited(TParamBox::Elogin, "jean");
    p.ButtonTestsClick(TTestSender::ButtonTests);
    EXPECT_EQ(TestedPorts(), c.Ports);
    EXPECT_EQ(p.State().EditPort, "443");
    EXPECT_EQ(dialogs.Shown(), (std::vector<TShownDialog>{{TShownDialog::TKind::Error, c.Shown}}));
  }
}

TEST_F(ParametragePresenterTest, TheBackButtonTestsSilentlyOnlyWhenUntestedAndAlwaysGoesBack) {
  PassingPorts = {};
  Fill("443");
  P.ButtonPriorClick();
  EXPECT_EQ(Tested.size(), 2u);
  EXPECT_TRUE(Dialogs.Shown().empty());
  EXPECT_EQ(Backs, 1);
  EXPECT_EQ(P.State().EditPort, "443");

  PassingPorts = {"443"};
  P.ButtonPriorClick();
  EXPECT_TRUE(Dialogs.Shown().empty());
  EXPECT_TRUE(G.ConnectionOk);
  EXPECT_EQ(Backs, 2);
  EXPECT_EQ(Key("CONNECT", "adresseip"), "srv.exemple.fr:443");

  // Tested: back without a test.
  Tested.clear();
  P.ButtonPriorClick();
  EXPECT_TRUE(Tested.empty());
  EXPECT_EQ(Backs, 3);
  // Every change makes the values untested again: the back button then tests them.
  const struct {
    const char* Name;
    std::function<void()> Change;
  } changes[] = {
      {"box", [&] { P.BoxEdited(TParamBox::EKeyCom, "autre"); }},
      {"proxy", [&] { P.CheckBoxProxyChange(true); }},
      {"vss", [&] { P.chkVssClick(false); }},
      {"certificate", [&] {
         P.PickFile = [](const std::string&, const std::string&, const std::string&, std::string& C) {
           C = "/tmp/autre.nvc";
           return true;
         };
         P.ButtonDialogueCertifClick();
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.Name);
    G.ConnectionOk = true;
    c.Change();
    EXPECT_FALSE(G.ConnectionOk);
  }
}

TEST_F(ParametragePresenterTest, TheCertificateIsCopiedIntoTheUserFolderOnlyAfterAPassingTest) {
  const std::string target = CertificateFolderOf(G.UserFolder()) + "user.nvc";
  const fs::path chosen = Dir / "ailleurs" / "user.nvc";
  fs::create_directories(chosen.parent_path());
  testsupport::WriteFile(chosen, "nouveau");
  struct TCase {
    const char* Name;
    std::string Chosen;
    bool Passes;
    std::string Shown;     // the box afterwards
    std::string Content;   // the per-user copy afterwards ("": none)
  };
  const TCase cases[] = {
      {"a failed test copies nothing", chosen.string(), false, chosen.string(), ""},
      {"copied, replacing an older copy", chosen.string(), true, target, "nouveau"},
      {"already in the folder: used where it lies", target, true, target, "nouveau"},
      {"a copy that fails keeps the choice", (Dir / "absent.nvc").string(), true, (Dir / "absent.nvc").string(),
       "nouveau"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Name == std::string("copied, replacing an older copy")) {
      fs::create_directories(fs::path(target).parent_path());
      testsupport::WriteFile(target, "ancien");
    }
    PassingPorts = c.Passes ? std::set<std::string>{"443"} : std::set<std::string>{};
    Fill("443");
    P.BoxEdited(TParamBox::ECertificat, c.Chosen);
    P.ButtonPriorClick();
    EXPECT_EQ(P.State().ECertificat, c.Shown);
    if (c.Passes) {
      EXPECT_EQ(G.ConnectSettings.Certificat, c.Shown);
    }
    EXPECT_EQ(fs::exists(target) ? testsupport::ReadFile(target) : "", c.Content);
    if (fs::exists(target)) {
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(ParametragePresenterTest, TheBoxesShowTheStoredAddressAndSplitAHostTypedWithItsPort) {
  const struct {
    const char* Stored;
    const char* Host;
    const char* Port;
  } cases[] = {{"srv:4040", "srv", "4040"}, {"srv", "srv", ""}, {"srv:", "srv", ""}, {"", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Stored);
    G.ConnectSettings.AdresseIP = c.Stored;
    P.InitParams();
    EXPECT_EQ(P.State().EHost, c.Host);
    EXPECT_EQ(P.State().EditPort, c.Port);
  }
  P.BoxEdited(TParamBox::EHost, "  hote.exemple.fr:8443 ");
  P.EHostValidate();
  EXPECT_EQ(P.State().EHost, "hote.exemple.fr");
  EXPECT_EQ(P.State().EditPort, "8443");
  // Unticking the proxy empties its boxes.
  P.CheckBoxProxyChange(true);
  P.BoxEdited(TParamBox::Pserver, "proxy");
  P.BoxEdited(TParamBox::PPassword, "secret");
  P.CheckBoxProxyChange(false);
  EXPECT_FALSE(P.State().GroupBoxProxyEnabled);
  EXPECT_EQ(P.State().Pserver + P.State().PPassword, "");
}

TEST_F(ParametragePresenterTest, TheUsersListShowsOnlyFoldersThisAccountMayOpen) {
  const fs::path users = UsersFolderOf(DataFolderOf(Dir.str()));
  testsupport::WriteFile(users / "un-fichier", "x");
  fs::create_directory(users / "ferme");
  ::chown((users / "ferme").c_str(), 65534, 65534);
  fs::permissions(users / "ferme", fs::perms::owner_all);
  P.InitParams();
  const bool root = ::geteuid() == 0;
  std::vector<std::string> want{ConsoleUserName()};
  if (root) want.push_back("ferme");  // root may open every folder
  std::sort(want.begin(), want.end());
  EXPECT_EQ(P.State().Users, want);
  ASSERT_GE(P.State().UserIndex, 0);
  EXPECT_EQ(P.State().Users[static_cast<size_t>(P.State().UserIndex)], ConsoleUserName());
}

// Accounts and their folders are made while the console runs: the lists learn them each time
// the screen or a list is opened, without a restart, and keep the open user chosen.
TEST_F(ParametragePresenterTest, TheListsLearnNewAccountsWithoutARestart) {
  std::vector<std::string> accounts{"jean"};
  P.ListAccounts = [&accounts] { return accounts; };
  P.FormCreate();
  EXPECT_EQ(P.State().LocalAccounts, std::vector<std::string>{"jean"});
  const std::vector<std::string> before = P.State().Users;
  fs::create_directory(fs::path(UsersFolderOf(DataFolderOf(Dir.str()))) / "zoe-nouvelle");
  accounts.push_back("zoe");
  P.ServiceUserEdited("marie");  // what the user typed stays
  P.RefreshLists();
  EXPECT_EQ(P.State().LocalAccounts, (std::vector<std::string>{"jean", "zoe"}));
  EXPECT_EQ(P.State().Users.size(), before.size() + 1);
  EXPECT_NE(std::find(P.State().Users.begin(), P.State().Users.end(), "zoe-nouvelle"), P.State().Users.end());
  ASSERT_GE(P.State().UserIndex, 0);
  EXPECT_EQ(P.State().Users[static_cast<size_t>(P.State().UserIndex)], ConsoleUserName());
  EXPECT_EQ(P.State().EditUserSVC, "marie");
}

TEST_F(ParametragePresenterTest, SwitchingToAUserWithoutAnAddressShowsThatUsersEmptyBoxes) {
  testsupport::TestAccount other("p");
  if (!other.User()) GTEST_SKIP() << other.SkipReason();
  G.ConnectSettings.AdresseIP = "srv.exemple.fr:443";
  const int theirs = OpenWithAnotherUser(other);
  ASSERT_FALSE(HasFailure());
  P.onChangedCbbUser(theirs);
  EXPECT_EQ(G.CurrentUserName(), other.Name());
  EXPECT_EQ(P.State().Users[static_cast<size_t>(P.State().UserIndex)], other.Name());
  // The settings file the switch made is theirs: their console and the service can read it.
  struct stat st {};
  ASSERT_EQ(::stat(G.SettingsFileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other.User()->Uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing of the previous user's server is left to be saved into this user's file.
  EXPECT_EQ(P.State().EHost, "");
  EXPECT_EQ(P.State().EditPort, "");
  EXPECT_EQ(P.State().Elogin, "");
  EXPECT_FALSE(G.ConnectionOk);
  EXPECT_EQ(MenuUpdates, 1);
}

// While a backup or restore of the console is still ending (IsBusy), the open user stays: the
// run records its outcome in that user's settings, never in another's. The list shows the open
// user again and a box says why; once the run is over the switch works.
TEST_F(ParametragePresenterTest, NoUserSwitchWhileARunOfTheConsoleIsEnding) {
  testsupport::TestAccount other("b");
  if (!other.User()) GTEST_SKIP() << other.SkipReason();
  const int theirs = OpenWithAnotherUser(other);
  ASSERT_FALSE(HasFailure());
  const int mine = P.State().UserIndex;
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "backup");
    (restore ? G.RestoreRunning : G.IsBusy) = true;
    int shown = 0;
    P.OnChanged = [&](const TParametrageState& S) {
      ++shown;
      EXPECT_EQ(S.UserIndex, mine);
    };
    P.onChangedCbbUser(theirs);
    P.OnChanged = nullptr;
    EXPECT_GT(shown, 0) << "the list is drawn again on the open user";
    EXPECT_EQ(G.CurrentUserName(), ConsoleUserName());
    EXPECT_EQ(G.ConnectSettings.Login, "jean");
    EXPECT_TRUE(G.ConnectionOk);
    EXPECT_EQ(MenuUpdates, 0);
    ASSERT_FALSE(Dialogs.Shown().empty());
    EXPECT_EQ(Dialogs.Shown().back(), (TShownDialog{TShownDialog::TKind::Warn, std::string(kUserSwitchWhileBusy)}));
    G.IsBusy = G.RestoreRunning = false;
  }
  P.onChangedCbbUser(theirs);
  EXPECT_EQ(G.CurrentUserName(), other.Name());
}

TEST_F(ParametragePresenterTest, TheServiceAccountIsShownAndChangedThroughSvcSetup) {
  // The built-in account: both boxes stay empty.
  TServiceConfig c;
  c.Name = "SvcULVO";
  c.Command = {(Dir / "install" / "ulvoSvc").string()};
  ASSERT_EQ(Manager.CreateService(c), 0u);
  P.InitParams();
  EXPECT_EQ(P.State().EditUserSVC, "");
  EXPECT_EQ(P.State().EditPasswordSVC, "");
  EXPECT_EQ(P.State().LocalAccounts, (std::vector<std::string>{"jean", "marie"}));

  // A local account: its name alone and the masked filler, which is never sent.
  TServiceConfigChange change;
  change.Account = ".\\daemon";
  ASSERT_EQ(Manager.ChangeServiceConfig("SvcULVO", change), 0u);
  P.InitParams();
  EXPECT_EQ(P.State().EditUserSVC, "daemon");
  EXPECT_EQ(P.State().EditPasswordSVC, "00000000");
  EXPECT_TRUE(P.State().PasswordPlaceholder);
  MakeProgram(Dir / "prog" / "svcsetup");
  P.ButtonValidSVCClick();
  EXPECT_EQ(Warnings, 1);
  EXPECT_EQ(P.State().EditPasswordSVC, "");
  EXPECT_TRUE(Launcher.ElevatedRuns().empty());
  P.ButtonValidSVCClick();  // still empty
  EXPECT_EQ(Warnings, 2);

  if (::geteuid() != 0) GTEST_SKIP() << "svcsetup is taken only when owned by root";
  struct TCase {
    const char* User;
    const char* Password;
    const char* Account;  // passed to svcsetup ("": nothing run)
    bool Error;
  };
  const TCase cases[] = {
      {"jean", "mot de passe avec blancs", ".\\jean", false},
      {"DOMAINE\\jean", "x", "DOMAINE\\jean", false},
      {"jean", nullptr, "", true},  // 256 characters: refused, never cut
      {"jean", "deux\nlignes", "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.User);
    const std::string password = k.Password ? k.Password : std::string(256, 'p');
    const size_t runs = Launcher.ElevatedRuns().size(), boxes = Dialogs.Shown().size();
    P.ServiceUserEdited(k.User);
    P.EditPasswordSVCEnter();
    P.ServicePasswordEdited(password);
    P.ButtonValidSVCClick();
    EXPECT_EQ(Dialogs.Shown().size(), boxes + (k.Error ? 1 : 0));
    if (!*k.Account) {
      EXPECT_EQ(Launcher.ElevatedRuns().size(), runs);
      continue;
    }
    ASSERT_EQ(Launcher.ElevatedRuns().size(), runs + 1);
    const auto run = Launcher.ElevatedRuns().back();
    EXPECT_EQ(run.Program, (Dir / "prog" / "svcsetup").string());
    // The password only on the program's input, whole.
    EXPECT_EQ(run.Arguments, (std::vector<std::string>{k.Account, "-"}));
    EXPECT_EQ(run.Input, password + "\n");
  }
}

// What the service account change ends with: svcsetup tells its own outcome in its window; a
// run that could not happen (no elevator, rights refused, no svcsetup) is said here.
TEST_F(ParametragePresenterTest, AServiceChangeThatCouldNotRunIsSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "svcsetup is taken only when owned by root";
  MakeProgram(Dir / "prog" / "svcsetup");
  const struct {
    const char* Name;
    TElevatedResult Result;
    int ExitCode;
    bool Said;
  } cases[] = {
      {"no elevator", {TElevationStatus::NoElevator, -1, std::string(kElevatorMissing)}, -1, true},
      {"refused", {TElevationStatus::Refused, -1, std::string(kElevationRefused)}, -1, true},
      {"not started", {TElevationStatus::NotStarted, -1, "Le programme ne peut pas être lancé : x"}, -1, true},
      {"dismissed", {TElevationStatus::Dismissed, -1, {}}, -1, false},
      {"svcsetup failed", {TElevationStatus::Ran, 1069, {}}, 1069, false},
      {"svcsetup succeeded", {TElevationStatus::Ran, 0, {}}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Launcher.ElevatedResult = c.Result;
    const size_t boxes = Dialogs.Shown().size(), runs = Launcher.ElevatedRuns().size();
    P.ServiceUserEdited("jean");
    P.ServicePasswordEdited("secret");
    P.ButtonValidSVCClick();
    EXPECT_EQ(Launcher.ElevatedRuns().size(), runs + 1);
    EXPECT_EQ(P.LastSetupExitCode(), c.ExitCode);
    ASSERT_EQ(Dialogs.Shown().size(), boxes + (c.Said ? 1 : 0));
    if (c.Said) {
      EXPECT_EQ(Dialogs.Shown().back(), (TShownDialog{TShownDialog::TKind::Error, c.Result.Reason}));
    }
    EXPECT_FALSE(P.State().SetupRunning);
  }
  // No svcsetup where it may be taken from: said, nothing run.
  fs::remove(Dir / "prog" / "svcsetup");
  const size_t runs = Launcher.ElevatedRuns().size();
  P.ButtonValidSVCClick();
  EXPECT_EQ(Launcher.ElevatedRuns().size(), runs);
  EXPECT_EQ(Dialogs.Shown().back(), (TShownDialog{TShownDialog::TKind::Error, std::string(kSvcSetupMissing)}));
}

// svcsetup's window may stay open for long: the click returns at once (the console's window
// keeps answering), and the second click of a double click runs no second svcsetup, which would
// stop and reconfigure the service again; the next click after its end does.
TEST_F(ParametragePresenterTest, OneSvcSetupAtATimeAndTheClickDoesNotWaitForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "svcsetup is taken only when owned by root";
  MakeProgram(Dir / "prog" / "svcsetup");
  TManualDispatcher dispatcher;
  TSignal windowOpen;  // released when the user closes svcsetup's window
  Launcher.Hold = &windowOpen;
  P.Dispatcher = &dispatcher;
  P.ServiceUserEdited("jean");
  P.ServicePasswordEdited("secret");
  const auto runs = [this] { return Launcher.ElevatedRuns().size(); };
  // Bounded waits: for a run to be recorded, for the end to come back to the main thread.
  const auto waitForRuns = [&](size_t Count, int Tries) {
    for (int i = 0; i < Tries && runs() < Count; ++i) std::this_thread::sleep_for(10ms);
  };
  const auto waitForEnd = [&] {
    for (int i = 0; i < 3000 && P.State().SetupRunning; ++i) {
      dispatcher.RunPending();
      std::this_thread::sleep_for(10ms);
    }
  };

  P.ButtonValidSVCClick();
  EXPECT_TRUE(P.State().SetupRunning) << "the click waited for svcsetup";
  waitForRuns(1, 3000);
  ASSERT_EQ(runs(), 1u);
  P.ButtonValidSVCClick();
  waitForRuns(2, 100);  // a second run would have been recorded by now
  EXPECT_EQ(runs(), 1u);
  EXPECT_TRUE(P.State().SetupRunning);

  windowOpen.Set();
  waitForEnd();
  EXPECT_FALSE(P.State().SetupRunning);
  EXPECT_EQ(P.LastSetupExitCode(), 0);
  P.ButtonValidSVCClick();
  waitForEnd();
  EXPECT_EQ(runs(), 2u);
  EXPECT_TRUE(Dialogs.Shown().empty());
}

TEST_F(ParametragePresenterTest, SvcSetupIsTakenOnlyFromTrustedPlaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the program files";
  const fs::path prog = Dir / "prog" / "svcsetup", install = Dir / "install" / "svcsetup";
  MakeProgram(install);
  MakeProgram(prog, 0777);  // writable by anyone: never run elevated
  EXPECT_EQ(FindSvcSetup(prog.parent_path().string(), install.parent_path().string()), install.string());
  ::chmod(prog.c_str(), 0755);
  EXPECT_EQ(FindSvcSetup(prog.parent_path().string(), install.parent_path().string()), prog.string());
  ASSERT_EQ(::chown(prog.c_str(), 65534, 65534), 0);  // another owner
  EXPECT_EQ(FindSvcSetup(prog.parent_path().string(), ""), "");
  // The working folder is never looked in.
  MakeProgram(Dir / "svcsetup");
  const fs::path here = fs::current_path();
  fs::current_path(Dir.path());
  EXPECT_EQ(FindSvcSetup(".", ""), "");
  EXPECT_EQ(FindSvcSetup("", ""), "");
  fs::current_path(here);
}

TEST_F(ParametragePresenterTest, ATimedOutTestAndItsRetryEachHaveTheirOwnClientAndSettings) {
  G.ConnectionTester->Routine = [this](TBackupClient& Client, const _CONNECT_SVR& S) {
    {
      std::lock_guard<std::mutex> lock(Lock);
      Clients.push_back(&Client);
      Tested.push_back(S);
    }
    TConnectionTestResult r;
    r.Passed = true;
    if (S.AdresseIP.find(":443") != std::string::npos) {
      Release.WaitFor(30s);  // no answer until the test is over
      return r;
    }
    r.SupportSize = 7;
    return r;
  };
  // The first test's waits end at once; the retry's wait for its answer.
  Clock.OnWait = [this](std::chrono::milliseconds Elapsed) { Clock.RealPatience = Elapsed < 5500ms ? 0ms : 20000ms; };
  Fill("443");
  P.ButtonTestsClick(TTestSender::ButtonTests);
  EXPECT_EQ(P.State().EditPort, "4040");
  EXPECT_TRUE(G.ConnectionOk);
  EXPECT_EQ(G.ConnectSettings.TailleMaxi, 7);
  Release.Set();
  // The given-up test ends once released (bounded wait).
  for (int i = 0; i < 1000 && G.ConnectionTester->AbandonedRunning() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(G.ConnectionTester->AbandonedRunning(), 0u);
  std::lock_guard<std::mutex> lock(Lock);
  ASSERT_EQ(Clients.size(), 2u);
  EXPECT_NE(Clients[0], Clients[1]);
  // The given-up test may reach its routine after the retry: the order is not the point.
  std::vector<std::string> ports = TestedPorts();
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<std::string>{"4040", "443"}));
}

TEST(ElevatedLaunchTest, TheProgramGetsItsArgumentsAsElementsAndTheInputOnItsStandardInput) {
  TSystemLauncher launcher;
  launcher.AsRoot = true;  // no elevator: the program itself
  // The argument holds a blank and a quote: it arrives as one element, no shell reads it.
  const std::string script = "read l; [ \"$l\" = 'mot de passe avec blancs' ] && [ \"$0\" = \"a b'c\" ] && exit 7; exit 3";
  EXPECT_EQ(launcher.RunElevatedAndWait("/bin/sh", {"-c", script, "a b'c"}, "mot de passe avec blancs\n"),
            (TElevatedResult{TElevationStatus::Ran, 7, {}}));
  EXPECT_EQ(launcher.RunElevatedAndWait("/bin/sh", {"-c", "exit 45"}, ""),
            (TElevatedResult{TElevationStatus::Ran, 45, {}}));
  const std::string missing = "/nonexistent/svcsetup";
  EXPECT_EQ(launcher.RunElevatedAndWait(missing, {}, "x\n"),
            (TElevatedResult{TElevationStatus::NotStarted, -1,
                             std::string(kProgramNotStarted) + missing + " : Aucun fichier ou dossier de ce type"}));
}

// Without root the run goes through the elevator, whose own answers are told apart from the
// program's: absent (nothing can ask for the rights), the dialog dismissed, the rights refused.
// A stand-in plays the elevator: it answers as told, or becomes the program.
TEST(ElevatedLaunchTest, WhyARunWithoutRootDidNotHappenIsKnown) {
  testsupport::TempDir dir;
  const fs::path elevator = dir / "elevateur";
  const fs::path program = dir / "svcsetup";
  testsupport::WriteFile(program,
                         "#!/bin/sh\nread l; [ \"$l\" = secret ] && [ \"$1\" = '.\\jean' ] && exit 9; exit 3\n");
  ::chmod(program.c_str(), 0755);
  const struct {
    const char* Name;
    const char* Elevator;  // the stand-in's script; nullptr: no elevator at all
    TElevatedResult Result;
  } cases[] = {
      {"no elevator", nullptr, {TElevationStatus::NoElevator, -1, std::string(kElevatorMissing)}},
      {"dismissed", "exit 126", {TElevationStatus::Dismissed, -1, {}}},
      {"refused", "exit 127", {TElevationStatus::Refused, -1, std::string(kElevationRefused)}},
      {"granted", "exec \"$@\"", {TElevationStatus::Ran, 9, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(elevator);
    if (c.Elevator) {
      testsupport::WriteFile(elevator, std::string("#!/bin/sh\n") + c.Elevator + "\n");
      ::chmod(elevator.c_str(), 0755);
    }
    TSystemLauncher launcher;
    launcher.AsRoot = false;
    launcher.Elevator = elevator.string();
    EXPECT_EQ(launcher.RunElevatedAndWait(program.string(), {".\\jean", "-"}, "secret\n"), c.Result);
  }
  // The elevator is looked up in PATH when named alone: a machine without it says so.
  TSystemLauncher launcher;
  launcher.AsRoot = false;
  launcher.Elevator = "ulvo-no-such-elevator";
  EXPECT_EQ(launcher.RunElevatedAndWait(program.string(), {}, "").Status, TElevationStatus::NoElevator);
}

// svcsetup goes through pkexec, whose polkit action for it keeps DISPLAY and XAUTHORITY: its
// window reaches the user's screen with the display's authority named, never through a command
// that would let pkexec run anything (such as "env").
TEST(ElevatedLaunchTest, WithoutRootTheProgramGoesThroughPkexecWithTheUsersDisplay) {
  const std::string program = "/opt/ulvo/svcsetup";
  const std::vector<std::string> args{".\\jean", "-"};
  const std::vector<std::string> desktop{"HOME=/home/jean", "DISPLAY=:0", "PATH=/usr/bin"};
  const struct {
    const char* Name;
    std::vector<std::string> Environment;
    bool AsRoot;
    std::vector<std::string> Arguments;
    const char* Authority;  // XAUTHORITY added ("": none added)
  } cases[] = {
      {"as root", desktop, true, {program, ".\\jean", "-"}, ""},
      {"default authority", desktop, false, {"pkexec", program, ".\\jean", "-"}, "XAUTHORITY=/home/jean/.Xauthority"},
      {"named authority",
       {"HOME=/home/jean", "DISPLAY=:0", "XAUTHORITY=/run/user/1000/xauth_x"},
       false,
       {"pkexec", program, ".\\jean", "-"},
       ""},
      {"no display", {"HOME=/home/jean", "WAYLAND_DISPLAY=wayland-0"}, false, {"pkexec", program, ".\\jean", "-"}, ""},
      {"empty display", {"HOME=/home/jean", "DISPLAY="}, false, {"pkexec", program, ".\\jean", "-"}, ""},
      // A name pkexec would refuse, and the whole run with it.
      {"home pkexec refuses", {"HOME=/home/jé", "DISPLAY=:0"}, false, {"pkexec", program, ".\\jean", "-"}, ""},
      {"home with a %", {"HOME=/home/50%", "DISPLAY=:0"}, false, {"pkexec", program, ".\\jean", "-"}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const TElevatedCommand c = ElevatedCommand(program, args, k.Environment, k.AsRoot);
    EXPECT_EQ(c.Arguments, k.Arguments);
    std::vector<std::string> expected = k.Environment;
    if (*k.Authority) expected.push_back(k.Authority);
    EXPECT_EQ(c.Environment, expected);
  }
}
