// The updater's window without its toolkit: what it shows, the start-up checks, the
// self-update and the update itself. The view draws State() after every change and answers
// the dialogs; everything it does with the machine goes through IUpdaterSystem.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "UpdateHttp.h"
#include "UpdateServer.h"
#include "UpdaterSystem.h"

// Services and programs the updater deals with.
inline constexpr const char* kBackupServiceName = "SvcULVO";
inline constexpr const char* kHelperServiceName = "nvVss";
inline constexpr const char* kConsoleProgram = "ulvoMui";
inline constexpr const char* kWorkFolderName = "TmpDirUpdate";
// The updater's settings file in the installation folder: [Serveur] "Adresse" (the update
// server's https base address, required) and "CertificatCA" (a private CA file, optional).
// The backup service's update check reads the same file (UpdateServer.h).
inline constexpr const char* kUpdaterIniName = UpdateSettingsFileName.data();

// The updater's digest as the server publishes it (updaterMd5.php): 32 hexadecimal digits,
// blanks around them allowed, given back in lower case; "" when the body holds anything else.
std::string ParseDigestText(std::string_view Body);

struct TUpdaterState {
  std::string Title;
  std::string Infos;            // lblInfos
  bool InfosVisible = false;
  bool ProgressVisible = false;
  int64_t ProgressValue = 0;
  int64_t ProgressMax = 20;
  bool StartEnabled = false;    // btnStart
  bool CloseEnabled = true;     // btnClose (off while an update runs)
};

enum class TErrorButtons { Ok, Abort };

// The dialogs, the pauses and the window's end, provided by the view (or the text mode).
class IUpdaterUi {
 public:
  virtual ~IUpdaterUi() = default;
  virtual void StateChanged(const TUpdaterState& State) = 0;
  virtual void ShowMessage(const std::string& Text) = 0;                       // simple message box
  virtual bool AskYesNo(const std::string& Text) = 0;                          // information box, Yes/No
  virtual void ShowError(const std::string& Text, TErrorButtons Buttons) = 0;  // error box
  virtual void Pause(int Milliseconds) = 0;  // keeps the window alive meanwhile
  virtual void ProcessMessages() = 0;
  virtual void CloseWindow() = 0;
  virtual std::string TimeText() = 0;        // the current time in the system's format
};

struct TUpdaterOptions {
  std::string ProgramFile;      // the running updater's own file
  bool Is64Bits = true;
  // Overrides of the settings file (tests and the text mode); empty: read from the file.
  std::string ServerAddress;
  std::string CAFile;
  int ServiceTimeoutMs = 60000;
  int ConsoleTimeoutMs = 10000;
};

enum class TStartOutcome {
  Ready,           // start button enabled
  Restart,         // the updater was replaced: start the new file and end this one
  Failed,          // a message was shown; the window stays with its close button only
  Exit             // a message was shown; end with exit code 1
};

class TMainUpdater {
 public:
  TMainUpdater(IUpdaterSystem& System, IUpdaterUi& Ui, TUpdaterOptions Options);

  // Start-up: folder, rights, settings, then the self-update check.
  TStartOutcome FormCreate();
  // The update; true when it ran to "Mise à jour terminée".
  bool btnStartClick();
  void btnCloseClick();

  const TUpdaterState& State() const { return FState; }
  const std::string& PathDirApp() const { return FPathDirApp; }
  const std::string& PathDirUpdate() const { return FPathDirUpdate; }
  std::string getPackageName() const;
  std::string getMd5OfServerUpdater() const;

  // Parts of the update, public for the tests.
  bool prepareContext();
  bool stopServices();
  void downloadFile(const std::string& Path, const std::string& Address);
  bool extractPackage();
  bool restartServices();
  void deleteFolderFiles(const std::string& Folder);

  // A test seam: runs before each file is moved into the installation folder.
  std::function<void(const std::string&)> BeforeInstallFile;

 private:
  TStartOutcome UpdateUpdater();
  void Changed();
  void SetInfos(const std::string& Text);
  void StepBar();
  std::string ServerUrl(const std::string& Name) const { return FServerAddress + Name; }

  IUpdaterSystem& FSystem;
  IUpdaterUi& FUi;
  TUpdaterOptions FOptions;
  TUpdaterState FState;
  std::string FPathDirApp, FPathDirUpdate, FCheminEtNomPackage, FChemin_Distant;
  std::string FServerAddress;
  std::unique_ptr<TUpdateHttpClient> FHttp;
  bool FUpdating = false;
};
