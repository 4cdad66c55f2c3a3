// The server-style log: per-process text files in "logs" beside the program, optionally echoed
// to standard output, with error reports mailed to administrators. One logger may be installed
// for the whole process (the console does; the service does not), and the session writes its
// reconnection messages to it when there is one.
//
// Settings come from "nvServer.ini" beside the program, read once when the logger is created:
//   [Logger] SendAdminReportForLogLevels  bit n mails the level of value n (default 24: errors
//                                         and critical errors)
//            AdminReportEmailList         "name=address;address;..." (default: none, no mail)
//            AdminReportSubject           "%LogLevel%" is replaced by the level's text
//   [SMTP]   Host, Port (25), Username, Password, FromName, FromEmail
// The file holds the mail password: it is never logged, and a warning is logged when the file
// may be read by the group or by others.
//
// Logging never raises: a line that cannot be written is lost, an echo to a missing or closed
// standard output is dropped, and a mail that cannot be sent is logged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "IniFile.h"

enum class TnvLogLevel { llDebug = 0, llInformation = 1, llWarning = 2, llError = 3, llCritical = 4 };

// A set of levels; in the settings file an integer whose bit n stands for the level of value n.
class TnvLogLevels {
 public:
  constexpr TnvLogLevels() = default;
  constexpr TnvLogLevels(std::initializer_list<TnvLogLevel> Levels) {
    for (TnvLogLevel l : Levels) Include(l);
  }
  // Bits beyond the five levels are dropped.
  static constexpr TnvLogLevels FromInteger(int32_t Bits) {
    TnvLogLevels s;
    s.FBits = static_cast<uint32_t>(Bits) & 0x1F;
    return s;
  }
  constexpr int32_t ToInteger() const { return static_cast<int32_t>(FBits); }
  constexpr bool Contains(TnvLogLevel Level) const { return (FBits >> static_cast<unsigned>(Level)) & 1; }
  constexpr void Include(TnvLogLevel Level) { FBits |= 1u << static_cast<unsigned>(Level); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr bool operator==(const TnvLogLevels&) const = default;

 private:
  uint32_t FBits = 0;
};

class TnvAbstractLogger {
 public:
  virtual ~TnvAbstractLogger() = default;
  TnvAbstractLogger() = default;
  TnvAbstractLogger(const TnvAbstractLogger&) = delete;
  TnvAbstractLogger& operator=(const TnvAbstractLogger&) = delete;

  // Str as a line in the file for the suffix FileSS (a plain name part; the system passes "").
  virtual void LogWriteLn(const std::string& Str, const std::string& FileSS, bool WriteToScr) = 0;
  // Str without a line break; "." (a progress dot) only reaches the screen.
  virtual void LogWrite(const std::string& Str) = 0;
  // "<level text>:Msg" as a line, then the administrators' report for the level.
  virtual void LogMessage(const std::string& Msg, TnvLogLevel Level) = 0;
  // The screen only.
  virtual void WriteLn(const std::string& Msg) = 0;

  // "Debug", "Information", "Avertissement", "Erreur", "Critique"; "" for any other value.
  static std::string LogLevelToStr(TnvLogLevel Level);
  // The texts of the levels in the set, in level order, joined by ", ".
  static std::string LogLevelsToStr(TnvLogLevels Levels);
};

class TnvServerLogger : public TnvAbstractLogger {
 public:
  // Settings and logs beside the running program.
  TnvServerLogger();
  // Settings ("nvServer.ini") and logs ("logs/") in Folder, in place of the program's folder.
  explicit TnvServerLogger(const std::string& Folder);

  void LogWriteLn(const std::string& Str, const std::string& FileSS, bool WriteToScr) override;
  void LogWrite(const std::string& Str) override;
  void LogMessage(const std::string& Msg, TnvLogLevel Level) override;
  void WriteLn(const std::string& Msg) override;

  const TMemIniFile& Config() const { return *FConfig; }
  TnvLogLevels SendMailForLevels() const { return FSendMailForLevels; }
  const std::string& EmailList() const { return FEmailList; }

  // "<folder>logs/nvServer<FileSS>_<pid>.log", the file of LogWriteLn.
  std::string LogFileName(const std::string& FileSS) const;
  // "<folder>logs/nvServer_<pid>.log", the file of the other operations.
  std::string ProcessLogFileName() const;

 protected:
  // Set by the console logger: the operations echo to standard output.
  bool FEchoToScreen = false;

 private:
  void Echo(const std::string& Text) const;
  void Append(const std::string& FileName, const std::string& Text, bool AddCrLf) const;
  void WarnWhenSettingsReadable() const;

  std::string FFolder;  // with its trailing delimiter
  std::unique_ptr<TMemIniFile> FConfig;
  TnvLogLevels FSendMailForLevels;
  std::string FEmailList;
};

// A server logger whose operations also write to standard output.
class TnvServerConsoleLogger : public TnvServerLogger {
 public:
  TnvServerConsoleLogger() { FEchoToScreen = true; }
  explicit TnvServerConsoleLogger(const std::string& Folder) : TnvServerLogger(Folder) { FEchoToScreen = true; }
};

// The administrators' report of one logged message: one mail per recipient of the list, sent
// at once on the calling thread (the class is never run as a thread). A recipient that cannot
// be mailed is logged (to the global logger when one is installed, else to Logger) and the
// next one is tried.
class TnvServerLoggerSendEmailThread {
 public:
  static void SendEmail(TnvServerLogger& Logger, const std::string& Msg, TnvLogLevel Level);
};

// The process's logger: none until a host installs one. Installing replaces the previous one;
// a caller that holds the old one keeps it alive until it lets go.
std::shared_ptr<TnvServerLogger> GlobalLogger();
void SetGlobalLogger(std::shared_ptr<TnvServerLogger> Logger);
// Str as a line of the global logger's file and screen, when a logger is installed.
void GlobalLogWriteLn(const std::string& Str);
