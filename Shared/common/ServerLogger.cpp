/*
 * Writes the server's messages to log files named after the process id, echoes them to standard
 * output when asked, and mails those of chosen levels to a list of administrators. The constructor
 * loads the settings once from an INI file in the logger's folder. LogMessage echoes and appends
 * first, then SendEmail mails each address in turn. A mail failure is logged through LogWriteLn,
 * which sends no mail, so a dead mail server cannot start a loop. The process-wide logger is a
 * shared pointer under its own mutex.
 */
#include "ServerLogger.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>

#include "CommonUtils.h"
#include "Paths.h"
#include "SmtpMail.h"

namespace {

constexpr const char* kSettingsFileName = "nvServer.ini";
constexpr const char* kLogFolderName = "logs";
constexpr int32_t kDefaultMailLevels = 24;  // llError and llCritical
constexpr const char* kDefaultSubject = "Rapport d'erreur du serveur Norvane [%LogLevel%]";
constexpr const char* kPasswordMask = "********";

// Drops control characters as well as spaces. The unsigned cast keeps accented bytes, negative as
// signed char, from passing for blanks. The result points into S's storage, which must outlive it.
std::string_view TrimBlanks(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
  return S;
}

// The search resumes after the inserted text, so To may contain From: "a" to "aa" turns "aba" into
// "aabaa".
std::string ReplaceAll(std::string Text, std::string_view From, std::string_view To) {
  // An empty From matches everywhere, and the loop would never end.
  if (From.empty()) return Text;
  for (size_t at = Text.find(From); at != std::string::npos; at = Text.find(From, at + To.size()))
    Text.replace(at, From.size(), To);
  return Text;
}

// Writes to standard output without letting a closed pipe end the process: SIGPIPE is held
// back for this thread during the write and a SIGPIPE it raised is taken off the queue.
void WriteToStandardOutput(const std::string& Text) {
  // Text still in stdio's buffer goes out first, to keep the order of the output.
  std::fflush(stdout);
  sigset_t pipeSet, oldSet, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  sigpending(&pending);
  // A SIGPIPE pending before the write is not ours and must stay queued.
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  // One write may take just part of the text; done marks where the next resumes.
  size_t done = 0;
  while (done < Text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // no console, or a closed one: the echo is lost
    done += static_cast<size_t>(n);
  }

  if (!alreadyPending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      // The zero timeout makes this a poll that cannot block.
      const timespec zero{};
      sigtimedwait(&pipeSet, nullptr, &zero);
    }
  }
  // Restored last: unblocking with our SIGPIPE still queued would deliver it.
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
}

std::mutex GlobalLoggerLock;
std::shared_ptr<TnvServerLogger> TheGlobalLogger;

}  // namespace

// ---------------------------------------------------------------------------------------------
// TnvAbstractLogger

std::string TnvAbstractLogger::LogLevelToStr(TnvLogLevel Level) {
  switch (Level) {
    case TnvLogLevel::llDebug: return "Debug";
    case TnvLogLevel::llInformation: return "Information";
    case TnvLogLevel::llWarning: return "Avertissement";
    case TnvLogLevel::llError: return "Erreur";
    case TnvLogLevel::llCritical: return "Critique";
  }
  // Reached for a value outside the enumeration.
  return "";
}

std::string TnvAbstractLogger::LogLevelsToStr(TnvLogLevels Levels) {
  std::string out;
  // Relies on the levels running without gaps from 0 to llCritical. Error and critical together
  // give "Erreur, Critique".
  for (int l = 0; l <= static_cast<int>(TnvLogLevel::llCritical); ++l) {
    const auto level = static_cast<TnvLogLevel>(l);
    if (!Levels.Contains(level)) continue;
    if (!out.empty()) out += ", ";
    out += LogLevelToStr(level);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TnvServerLogger

TnvServerLogger::TnvServerLogger() : TnvServerLogger(ProgramFolder()) {}

// FConfig needs FFolder, and the two members after it need FConfig; initialization follows the
// order of declaration in the class, so that order must be kept. Without an INI file the address
// list is empty and nothing is mailed.
TnvServerLogger::TnvServerLogger(const std::string& Folder)
    : FFolder(IncludeTrailingPathDelimiter(Folder)),
      FConfig(std::make_unique<TMemIniFile>(FFolder + kSettingsFileName)),
      FSendMailForLevels(TnvLogLevels::FromInteger(
          FConfig->ReadInteger("Logger", "SendAdminReportForLogLevels", kDefaultMailLevels))),
      FEmailList(TrimBlanks(FConfig->ReadString("Logger", "AdminReportEmailList", ""))) {
  WarnWhenSettingsReadable();
}

// With pid 412, FileSS "_x" gives "nvServer_x_412.log"; an empty FileSS gives the same name as
// ProcessLogFileName.
std::string TnvServerLogger::LogFileName(const std::string& FileSS) const {
  return FFolder + kLogFolderName + "/nvServer" + FileSS + "_" + std::to_string(::getpid()) + ".log";
}

std::string TnvServerLogger::ProcessLogFileName() const {
  return FFolder + kLogFolderName + "/nvServer_" + std::to_string(::getpid()) + ".log";
}

void TnvServerLogger::Echo(const std::string& Text) const {
  // Straight to the descriptor: nothing waits in a buffer.
  if (FEchoToScreen) WriteToStandardOutput(Text);
}

void TnvServerLogger::Append(const std::string& FileName, const std::string& Text, bool AddCrLf) const {
  std::error_code ec;
  // Repeated on each call, so a folder deleted meanwhile comes back. The error_code form does not
  // throw on a failing system call, and the append is tried regardless.
  std::filesystem::create_directories(FFolder + kLogFolderName, ec);
  AppendLogLine(FileName, Text, AddCrLf);  // never raises
}

void TnvServerLogger::LogWriteLn(const std::string& Str, const std::string& FileSS, bool WriteToScr) {
  if (WriteToScr) Echo(Str + "\n");
  Append(LogFileName(FileSS), Str, true);
}

void TnvServerLogger::LogWrite(const std::string& Str) {
  Echo(Str);
  // A lone "." is echoed but kept out of the file.
  if (Str != ".") Append(ProcessLogFileName(), Str, false);
}

void TnvServerLogger::LogMessage(const std::string& Msg, TnvLogLevel Level) {
  Echo(Msg + "\n");
  // The file gets the level as a prefix, the echo does not. Mail comes last, so the message is
  // already logged if sending is slow or fails.
  Append(ProcessLogFileName(), LogLevelToStr(Level) + ":" + Msg, true);
  if (!FEmailList.empty() && FSendMailForLevels.Contains(Level)) {
    TnvServerLoggerSendEmailThread::SendEmail(*this, Msg, Level);
  }
}

void TnvServerLogger::WriteLn(const std::string& Msg) { Echo(Msg + "\n"); }

void TnvServerLogger::WarnWhenSettingsReadable() const {
  struct stat st {};
  const std::string path = FFolder + kSettingsFileName;
  // Mode 0640 leaves the group bit and warns; 0600 leaves nothing and returns, as does a missing
  // file.
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  const std::string msg = "Le fichier \"" + path +
                          "\" contient le mot de passe SMTP et peut être lu par d'autres comptes : "
                          "limitez sa lecture à son propriétaire (chmod 600).";
  Echo(msg + "\n");
  // Going through Append rather than LogMessage keeps mail out of the constructor.
  Append(ProcessLogFileName(), LogLevelToStr(TnvLogLevel::llWarning) + ":" + msg, true);
}

// ---------------------------------------------------------------------------------------------
// Administrators' report

void TnvServerLoggerSendEmailThread::SendEmail(TnvServerLogger& Logger, const std::string& Msg, TnvLogLevel Level) {
  const TMemIniFile& cfg = Logger.Config();
  const std::string host = cfg.ReadString("SMTP", "Host", "");
  const std::string port = cfg.ReadString("SMTP", "Port", "25");
  const std::string user = cfg.ReadString("SMTP", "Username", "");
  const std::string password = cfg.ReadString("SMTP", "Password", "");
  const std::string fromName = cfg.ReadString("SMTP", "FromName", "");
  const std::string fromEmail = cfg.ReadString("SMTP", "FromEmail", "");
  // For an error the default subject ends in "[Erreur]".
  const std::string subject = ReplaceAll(cfg.ReadString("Logger", "AdminReportSubject", kDefaultSubject),
                                         "%LogLevel%", TnvAbstractLogger::LogLevelToStr(Level));

  std::string_view list = Logger.EmailList();
  while (!list.empty()) {
    const size_t semi = list.find(';');
    const std::string_view entry = TrimBlanks(list.substr(0, semi));
    // Advanced before the empty-entry test, whose continue would otherwise loop for ever. Without
    // a ";" the entry is the whole rest and the list becomes empty.
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
    // "a@x;" or ";;" leave empty entries: nobody to mail there.
    if (entry.empty()) continue;
    // "Ops=a;b" gives name "Ops" with address "a", then "b" as both name and address.
    std::string_view name = entry, address = entry;
    if (const size_t eq = entry.find('='); eq != std::string_view::npos) {
      name = TrimBlanks(entry.substr(0, eq));
      address = TrimBlanks(entry.substr(eq + 1));
    }
    // Caught per recipient, so one refused address does not stop the rest.
    try {
      SendSmtpMail(host, port, user, password, fromName, fromEmail, std::string(name), std::string(address), subject,
                   Msg, Msg, nullptr);
    } catch (const std::exception& e) {
      // The server's answer may quote what it was sent; the password never reaches the log.
      std::string text = e.what();
      if (!password.empty()) text = ReplaceAll(std::move(text), password, kPasswordMask);
      // The logger passed in serves when no global one is set.
      if (auto global = GlobalLogger()) {
        global->LogWriteLn(text, "", true);
      } else {
        Logger.LogWriteLn(text, "", true);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Global logger

std::shared_ptr<TnvServerLogger> GlobalLogger() {
  std::lock_guard<std::mutex> lock(GlobalLoggerLock);
  // The copy made under the lock keeps the logger alive for the caller even if it is replaced
  // meanwhile.
  return TheGlobalLogger;
}

void SetGlobalLogger(std::shared_ptr<TnvServerLogger> Logger) {
  // Declared outside the block so that the old logger's destructor runs unlocked; the mutex is not
  // recursive, and a destructor calling GlobalLogger under it would deadlock.
  std::shared_ptr<TnvServerLogger> old;
  {
    std::lock_guard<std::mutex> lock(GlobalLoggerLock);
    old = std::exchange(TheGlobalLogger, std::move(Logger));
  }
  // `old` goes here, outside the lock.
}

void GlobalLogWriteLn(const std::string& Str) {
  // With no global logger set the line is dropped.
  if (auto logger = GlobalLogger()) logger->LogWriteLn(Str, "", true);
}
