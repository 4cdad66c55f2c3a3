// Fixtures of the updater tests: the HTTPS update server on loopback (UpdateServerFixture.h),
// a fake of the machine (services, consoles, launches), a scripted user and zip
// packages made on the spot.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MainUpdater.h"
#include "TestSupport.h"
#include "UpdateServerFixture.h"

namespace updatertest {

using testsupport::TUpdateServer;

class TFakeSystem : public IUpdaterSystem {
 public:
  std::string Folder;       // the backup service's program folder ("" = not registered)
  bool Admin = true;
  std::map<std::string, bool> Running{{"SvcULVO", true}, {"nvVss", true}};
  std::set<std::string> FailStop, FailStart;
  int Consoles = 0;
  bool ConsolesEnd = true;
  std::vector<std::string> Calls;     // "stop X", "start X", "end ulvoMui", "launch PATH"

  std::string ServiceProgramFolder(const std::string& Name) override {
    Calls.push_back("folder " + Name);
    return Name == "SvcULVO" ? Folder : std::string();
  }
  bool IsAdministrator() override { return Admin; }
  bool StopServiceAndWait(const std::string& Name, int, std::string& Error) override;
  bool StartServiceAndWait(const std::string& Name, int, std::string& Error) override;
  bool IsServiceRunning(const std::string& Name) override { return Running[Name]; }
  int CountProcesses(const std::string& Name) override { return Name == "ulvoMui" ? Consoles : 0; }
  bool EndProcesses(const std::string& Name, int) override;
  bool LaunchAsInvokingUser(const std::string& Path) override {
    Calls.push_back("launch " + Path);
    return true;
  }
  bool AllRunning() { return Running["SvcULVO"] && Running["nvVss"]; }
};

struct TError {
  std::string Text;
  TErrorButtons Buttons;
};

class TFakeUi : public IUpdaterUi {
 public:
  std::vector<bool> Answers;          // answers to the questions, in order (then Yes)
  std::vector<std::string> Questions, Messages;
  std::vector<TError> Errors;
  std::vector<std::string> InfosSeen;
  TUpdaterState Last;
  int Closed = 0;

  void StateChanged(const TUpdaterState& State) override {
    if (InfosSeen.empty() || InfosSeen.back() != State.Infos) InfosSeen.push_back(State.Infos);
    Last = State;
  }
  void ShowMessage(const std::string& Text) override { Messages.push_back(Text); }
  bool AskYesNo(const std::string& Text) override {
    Questions.push_back(Text);
    return Questions.size() <= Answers.size() ? Answers[Questions.size() - 1] : true;
  }
  void ShowError(const std::string& Text, TErrorButtons Buttons) override { Errors.push_back({Text, Buttons}); }
  void Pause(int) override {}
  void ProcessMessages() override {}
  void CloseWindow() override { ++Closed; }
  std::string TimeText() override { return "12:34:56"; }
};

struct TZipEntry {
  std::string Name;
  std::string Body;
  unsigned UnixMode = 0;  // with the file-type bits; 0: none recorded
};
// A zip archive of the entries, stored without compression.
std::string MakeZip(const std::vector<TZipEntry>& Entries);

// Every file and folder under Root with its content ("<dir>" for folders, "-> target" for links).
std::map<std::string, std::string> Snapshot(const std::filesystem::path& Root);

std::string Md5Hex(const std::string& Bytes);

}  // namespace updatertest
