// The dependency runner's reading of the entries: what is skipped, the pause before every
// entry, the type without case, and the lines of what cannot be done.
#include <gtest/gtest.h>

#include "CodePage.h"
#include "Dependencies.h"
#include "ServiceManager.h"
#include "TestSupport.h"

namespace {

// Stands in for the runner's outside effects: callbacks store into lists, so pauses take no real
// time. The callbacks hold this object's address, so it must stay alive and in place while the
// runner is used.
struct Recorder {
  std::vector<uint32_t> Sleeps;
  std::vector<std::string> Reports, Errors, Logs;
  void Attach(TDependencyRunner& R) {
    R.Sleep = [this](uint32_t Ms) { Sleeps.push_back(Ms); };
    R.Progress = [this](const std::string& Set, const std::string& Info) { Reports.push_back(Set + "|" + Info); };
    R.ErrorLine = [this](const std::string& L) { Errors.push_back(L); };
    R.Log = [this](const std::string& L) { Logs.push_back(L); };
  }
};

TEST(DependencyRunnerTest, EveryEntryCostsAPauseAndOnlyKnownTypesWithAValueAct) {
  testsupport::TempDir dir;
  // Works on a state path inside a new temporary folder, so no service named "Absent" is known.
  TServiceManager services{(dir / "state").string()};
  TDependencyRunner runner;
  runner.Services = &services;
  Recorder rec;
  rec.Attach(runner);
  const std::vector<std::string> list = {"@Program", "  @Inconnu valeur  ", "@SERVICE Absent"};
  runner.RunDependencies(list, true);
  // One pause per entry, including the entry without a value and the one of unknown type.
  EXPECT_EQ(rec.Sleeps, (std::vector<uint32_t>{500, 500, 500}));
  // Only the third entry reports, despite its upper-case type. The set part before the bar is
  // empty for a service.
  EXPECT_EQ(rec.Reports, (std::vector<std::string>{"|Arrêt du service \"Absent\" en cours...",
                                                   "|Arrêt du service \"Absent\" impossible."}));
  EXPECT_EQ(rec.Errors, std::vector<std::string>{"Arrêt du service \"Absent\" impossible."});

  // Assigning a new Recorder empties the lists in place, ready for the opposite direction: false
  // starts services where true stops them.
  rec = Recorder();
  rec.Attach(runner);
  runner.RunDependencies(list, false);
  EXPECT_EQ(rec.Sleeps.size(), 3u);
  EXPECT_EQ(rec.Errors, std::vector<std::string>{"Démarrage du service \"Absent\" impossible."});
}

TEST(DependencyRunnerTest, ACommandThatCannotStartIsAnErrorLineWithItsReasonLogged) {
  testsupport::TempDir dir;
  TDependencyRunner runner;
  Recorder rec;
  rec.Attach(runner);
  const std::string command = (dir / "absent.sh").string() + " --été";
  // The entry is given in ANSI, while the reports are expected in UTF-8.
  runner.RunDependencies({Utf8ToAnsi("@RunProgram " + command)}, true);
  // The " begin" argument appears in the progress text but not in the error line.
  EXPECT_EQ(rec.Reports, std::vector<std::string>{"Exécution de la commande \"" + command + " begin\"...|"});
  EXPECT_EQ(rec.Errors, std::vector<std::string>{"Exécution de la commande \"" + command + "\" impossible."});
  ASSERT_EQ(rec.Logs.size(), 1u);
  EXPECT_NE(rec.Logs[0].find("Aucun fichier ou dossier de ce type"), std::string::npos) << rec.Logs[0];
}

}  // namespace
