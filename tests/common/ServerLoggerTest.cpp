/*
 * Checks the server logger from its settings file to the log files, the console echo and the
 * mailed reports. TLoggerFolder gives each logger a folder of its own, and TFakeSmtpServer plays
 * the mail server on a local port chosen by the system, which MailIni writes into the settings.
 * LogMessage is expected to return once the mails are sent, so the tests read the sessions and
 * logs right after it without waiting. Expected texts with accents pass through Ansi before being
 * looked for in a log.
 */
#include "ServerLogger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "CodePage.h"
#include "TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The process id is part of each log file name, so the tests need it to find the files.
const std::string kPid = std::to_string(::getpid());

// Log files hold their text in the ANSI code page.
std::string Ansi(const std::string& Utf8) { return Utf8ToAnsi(Utf8); }

// A mail server on 127.0.0.1 that accepts a bounded number of sessions, each bounded in time,
// and keeps what every session said. Replies can be replaced per command to make it refuse.
class TFakeSmtpServer {
 public:
  // Commands holds the lines received outside a message body, Data the body lines joined with LF
  // and without the closing dot.
  struct TSession {
    std::vector<std::string> Commands;
    std::string Data;
  };

  using TReplies = std::map<std::string, std::string>;
  explicit TFakeSmtpServer(TReplies Replies = {}) : FReplies(std::move(Replies)) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one and getsockname tells which. The socket
    // already listens before the thread starts, so a client can connect as soon as the constructor
    // returns.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(FListen, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~TFakeSmtpServer() {
    // Run sees the flag between sessions, within its 50 ms poll. A session under way is finished
    // first, and the socket is closed after the join because the thread still polls it until then.
    FStop = true;
    FThread.join();
    ::close(FListen);
  }

  std::string Port() const { return std::to_string(FPort); }
  std::vector<TSession> Sessions() {
    // The caller gets a copy made under the lock, as the server thread may still be adding to the
    // list.
    std::lock_guard<std::mutex> lock(FLock);
    return FSessions;
  }

 private:
  // A replacement reply works for EHLO, HELO, MAIL and RCPT, the verbs that Serve passes through
  // here. The other replies are fixed.
  std::string Reply(const std::string& Verb, const std::string& Default) {
    auto it = FReplies.find(Verb);
    return it == FReplies.end() ? Default : it->second;
  }

  void Run() {
    // At most 8 sessions, and never longer than 20 s in all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // n rises on an accepted connection alone, so idle polls do not use up the 8 sessions.
    for (int n = 0; n < 8 && !FStop && std::chrono::steady_clock::now() < deadline;) {
      pollfd p{FListen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++n;
      Serve(fd, deadline);
      ::close(fd);
    }
  }

  void Send(int fd, const std::string& Line) { (void)!::write(fd, (Line + "\r\n").data(), Line.size() + 2); }

  // Every part of a session is recorded before the reply that lets the client go on, so the
  // record is complete by the time the client's send returns.
  void Serve(int fd, std::chrono::steady_clock::time_point Deadline) {
    // An index stays valid when the vector grows, where a reference could dangle. The entry is
    // added before the greeting, so a connection counts as a session even if the client then says
    // nothing.
    size_t index;
    {
      std::lock_guard<std::mutex> lock(FLock);
      index = FSessions.size();
      FSessions.emplace_back();
    }
    auto record = [&](auto&& Change) {
      std::lock_guard<std::mutex> lock(FLock);
      Change(FSessions[index]);
    };
    std::string buffer;
    bool inData = false;
    Send(fd, "220 fake ESMTP");
    while (std::chrono::steady_clock::now() < Deadline) {
      size_t eol;
      // One read may bring half a line or several. The rest stays in the buffer: after "MAIL
      // x\r\nRC" the first line is served and "RC" waits for more. Two seconds of silence or a
      // closed connection end the session.
      while ((eol = buffer.find("\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      const std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 2);
      // Body lines must be handled before the verbs, or a line of text starting with QUIT would
      // end the session.
      if (inData) {
        if (line == ".") {
          inData = false;
          Send(fd, "250 queued");
        } else {
          record([&](TSession& s) { s.Data += line + "\n"; });
        }
        continue;
      }
      record([&](TSession& s) { s.Commands.push_back(line); });
      // The verb ends at the first space or colon, so "RCPT TO:<x>" gives RCPT. With neither,
      // find_first_of returns npos and the whole line is the verb, as for QUIT. The comparison is
      // in upper case.
      const std::string verb = line.substr(0, line.find_first_of(" :"));
      if (verb == "EHLO") Send(fd, Reply("EHLO", "250 fake"));
      else if (verb == "HELO") Send(fd, Reply("HELO", "250 fake"));
      else if (verb == "MAIL") Send(fd, Reply("MAIL", "250 ok"));
      else if (verb == "RCPT") Send(fd, Reply("RCPT", "250 ok"));
      else if (verb == "DATA") {
        Send(fd, "354 go on");
        inData = true;
      } else if (verb == "QUIT") {
        Send(fd, "221 bye");
        return;
      } else {
        // Extensions such as AUTH or STARTTLS end up here.
        Send(fd, "502 not here");
      }
    }
  }

  std::map<std::string, std::string> FReplies;
  int FListen = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  // Started in the constructor's body, when the lock and the list declared below already exist.
  // Starting it in the initializer list would let Run use them too early.
  std::thread FThread;
  // Guards FSessions. The replies, the socket and the port are set before the thread starts and
  // not changed afterwards.
  std::mutex FLock;
  std::vector<TSession> FSessions;
};

// A logger folder with its settings file (private unless told otherwise).
struct TLoggerFolder {
  TempDir Dir;
  explicit TLoggerFolder(const std::string& Ini = "", mode_t Mode = 0600) {
    // Without text no file is written, which is how a test gets a logger with missing settings.
    if (!Ini.empty()) {
      WriteFile(Dir / "nvServer.ini", Ini);
      ::chmod((Dir / "nvServer.ini").c_str(), Mode);
    }
  }
  std::string Folder() const { return Dir.str(); }
  // A log that was not created reads as empty, so a test can compare with "" to say that nothing
  // was logged.
  std::string Log(const std::string& Name) const {
    const auto p = Dir / "logs" / Name;
    return std::filesystem::exists(p) ? ReadFile(p) : std::string();
  }
  std::string ProcessLog() const { return Log("nvServer_" + kPid + ".log"); }
  // The folder is walked in no fixed order, so the result suits searches for a text, not
  // comparisons of the whole.
  std::string AllLogs() const {
    std::string all;
    if (std::filesystem::exists(Dir / "logs"))
      for (const auto& f : std::filesystem::directory_iterator(Dir / "logs")) all += ReadFile(f.path());
    return all;
  }
};

std::string MailIni(const std::string& Port, const std::string& Levels, const std::string& List,
                    const std::string& Extra = "") {
  return "[Logger]\nSendAdminReportForLogLevels=" + Levels + "\nAdminReportEmailList=" + List +
         "\n[SMTP]\nHost=127.0.0.1\nPort=" + Port + "\nFromName=Agent\nFromEmail=agent@example.org\n" + Extra;
}

TEST(LogLevelTest, Texts) {
  EXPECT_EQ(TnvAbstractLogger::LogLevelToStr(TnvLogLevel::llDebug), "Debug");
  EXPECT_EQ(TnvAbstractLogger::LogLevelToStr(TnvLogLevel::llInformation), "Information");
  EXPECT_EQ(TnvAbstractLogger::LogLevelToStr(TnvLogLevel::llWarning), "Avertissement");
  EXPECT_EQ(TnvAbstractLogger::LogLevelToStr(TnvLogLevel::llError), "Erreur");
  EXPECT_EQ(TnvAbstractLogger::LogLevelToStr(TnvLogLevel::llCritical), "Critique");
  EXPECT_EQ(TnvAbstractLogger::LogLevelToStr(static_cast<TnvLogLevel>(9)), "");
  // The texts come in the order of the levels, not in the order given.
  EXPECT_EQ(TnvAbstractLogger::LogLevelsToStr({TnvLogLevel::llCritical, TnvLogLevel::llError}), "Erreur, Critique");
  // Each level is one bit, Debug being 1: 24 = 8 + 16 stands for Erreur and Critique. 0x3F also
  // sets a sixth bit, which has no level and adds no text.
  EXPECT_EQ(TnvAbstractLogger::LogLevelsToStr(TnvLogLevels::FromInteger(24)), "Erreur, Critique");
  EXPECT_EQ(TnvAbstractLogger::LogLevelsToStr(TnvLogLevels::FromInteger(0x3F)),
            "Debug, Information, Avertissement, Erreur, Critique");
  EXPECT_EQ(TnvAbstractLogger::LogLevelsToStr({}), "");
}

TEST(ServerLoggerTest, SettingsDefaultsWhenTheFileIsMissing) {
  TLoggerFolder f;
  TnvServerLogger log(f.Folder());
  // The default mask of 24 mails errors and critical messages, but with an empty list there is
  // nobody to mail.
  EXPECT_EQ(log.SendMailForLevels().ToInteger(), 24);
  EXPECT_EQ(log.EmailList(), "");
}

TEST(ServerLoggerTest, FileNamesAndLineFormat) {
  TLoggerFolder f;
  TnvServerLogger log(f.Folder());
  EXPECT_EQ(log.LogFileName("X"), f.Folder() + "/logs/nvServerX_" + kPid + ".log");
  EXPECT_EQ(log.ProcessLogFileName(), f.Folder() + "/logs/nvServer_" + kPid + ".log");

  log.LogWriteLn("  reconnexion en cours  ", "", true);
  log.LogWriteLn("autre fichier", "X", false);
  log.LogMessage("échec de la sauvegarde", TnvLogLevel::llError);
  log.LogWrite("sans fin de ligne");
  log.LogWrite(".");

  // LogWriteLn with the empty suffix shares the name of the other operations' file.
  const std::string main = f.ProcessLog();
  EXPECT_TRUE(std::regex_search(main, std::regex(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - reconnexion en cours\r\n)")))
      << main;
  EXPECT_TRUE(std::regex_search(main, std::regex(R"(\r\n\d\d/\d\d/\d{4} \d\d:\d\d:\d\d - Erreur:)")));
  EXPECT_THAT(main, HasSubstr(" - sans fin de ligne"));
  // The text is 17 ASCII characters, so 17 bytes in the file. Finding it at the very end shows
  // that neither a line end nor the dot followed.
  EXPECT_EQ(main.substr(main.size() - 17), "sans fin de ligne");  // no CRLF, and the "." never came
  // The time stamp takes 19 characters, 10 for the date, a blank and 8 for the time, and is
  // skipped because its value varies.
  EXPECT_EQ(f.Log("nvServerX_" + kPid + ".log").substr(19), " - autre fichier\r\n");
}

TEST(ServerLoggerTest, ConsoleLoggerEchoesAndPlainLoggerDoesNot) {
  TLoggerFolder f;
  {
    TnvServerConsoleLogger log(f.Folder());
    ::testing::internal::CaptureStdout();
    log.LogWriteLn("ligne", "", true);
    log.LogWriteLn("muette", "", false);
    log.LogWrite(".");
    log.LogWrite("x");
    log.LogMessage("message", TnvLogLevel::llInformation);
    log.WriteLn("écran");
    // The echo ends lines with LF and keeps the text in UTF-8, unlike the files. "muette" is
    // missing because its last argument is false, and the dot is echoed although the log leaves it
    // out.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ligne\n.xmessage\nécran\n");
  }
  {
    TnvServerLogger log(f.Folder());
    ::testing::internal::CaptureStdout();
    log.LogWriteLn("ligne", "", true);
    log.WriteLn("écran");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_THAT(f.ProcessLog(), Not(HasSubstr("écran")));
}

// An echo to a standard output whose reader is gone is lost; it does not end the process.
TEST(ServerLoggerTest, ClosedStandardOutputIsHarmless) {
  TLoggerFolder f;
  TnvServerConsoleLogger log(f.Folder());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Text still buffered must go to the real output now, or it would be flushed into the broken
  // pipe.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  // With the read end closed, this write fails with EPIPE and would by default raise SIGPIPE,
  // which ends a process.
  log.LogWriteLn("vers un tuyau fermé", "", true);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[1]);
  EXPECT_THAT(f.ProcessLog(), HasSubstr(Ansi("vers un tuyau fermé")));
}

TEST(ServerLoggerTest, ReadableSettingsFileIsWarnedAboutWithoutThePassword) {
  const std::string ini = "[SMTP]\nHost=h\nPassword=s3cr3t-pw\n";
  TLoggerFolder open(ini, 0644), closed(ini, 0600);
  // The warning is written while the logger is constructed: no message is logged before the files
  // are read.
  TnvServerLogger a(open.Folder()), b(closed.Folder());
  EXPECT_THAT(open.ProcessLog(), HasSubstr("Avertissement:"));
  EXPECT_THAT(open.ProcessLog(), HasSubstr("chmod 600"));
  EXPECT_THAT(open.AllLogs(), Not(HasSubstr("s3cr3t-pw")));
  EXPECT_EQ(closed.ProcessLog(), "");
}

TEST(ServerLoggerTest, ReportIsMailedToEachRecipient) {
  TFakeSmtpServer server;
  // The list mixes a "name=address" entry with a bare address and has blanks around it. The
  // second, empty [Logger] section must not hide the settings of the first.
  TLoggerFolder f(MailIni(server.Port(), "24", " Jean Dupont=jean@example.org;admin@example.org ") +
                  "[Logger]\n");
  TnvServerLogger log(f.Folder());
  log.LogMessage("Le disque est plein", TnvLogLevel::llCritical);
  const auto sessions = server.Sessions();
  // Each recipient gets a session of its own, in the order of the list.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_THAT(sessions[0].Commands, ::testing::Contains("RCPT TO:<jean@example.org>"));
  EXPECT_THAT(sessions[0].Commands, ::testing::Contains("MAIL FROM:<agent@example.org>"));
  EXPECT_THAT(sessions[0].Data, HasSubstr("Jean Dupont"));
  EXPECT_THAT(sessions[0].Data, HasSubstr("Rapport d'erreur du serveur Norvane [Critique]"));
  EXPECT_THAT(sessions[0].Data, HasSubstr("Le disque est plein"));
  EXPECT_THAT(sessions[1].Commands, ::testing::Contains("RCPT TO:<admin@example.org>"));
  // A recipient without a name has the address shown in its place, so it appears twice in the
  // header.
  EXPECT_TRUE(std::regex_search(sessions[1].Data, std::regex("To: .*admin@example.org.*<admin@example.org>")))
      << sessions[1].Data;
}

TEST(ServerLoggerTest, LevelMaskAndEmptyListDecideWhatIsMailed) {
  struct Case {
    const char* Levels;
    const char* List;
    TnvLogLevel Level;
    size_t Mails;
  };
  // The mask must contain the bit of the level: 8 is Erreur alone, so Critique (16) and
  // Avertissement (4) send nothing. 31 holds all five levels, yet an empty list sends nothing, and
  // a trailing semicolon adds no second recipient.
  const Case cases[] = {
      {"8", "a@example.org", TnvLogLevel::llError, 1},    {"8", "a@example.org", TnvLogLevel::llCritical, 0},
      {"8", "a@example.org", TnvLogLevel::llWarning, 0},  {"0", "a@example.org", TnvLogLevel::llError, 0},
      {"31", "", TnvLogLevel::llError, 0},                {"24", "a@example.org", TnvLogLevel::llCritical, 1},
      {"4", "a@example.org;", TnvLogLevel::llWarning, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Levels << " [" << c.List << "] " << static_cast<int>(c.Level));
    TFakeSmtpServer server;
    TLoggerFolder f(MailIni(server.Port(), c.Levels, c.List));
    TnvServerLogger log(f.Folder());
    log.LogMessage("m", c.Level);
    EXPECT_EQ(server.Sessions().size(), c.Mails);
  }
}

TEST(ServerLoggerTest, MailFailureIsLoggedAndTheNextRecipientTried) {
  TFakeSmtpServer server(TFakeSmtpServer::TReplies{{"RCPT", "550 unknown user"}});
  TLoggerFolder f(MailIni(server.Port(), "8", "x@example.org;y@example.org"));
  TnvServerLogger log(f.Folder());
  log.LogMessage("panne", TnvLogLevel::llError);
  // The refusal of the first recipient must not stop the second, so two sessions are opened and
  // the log holds two failure lines.
  EXPECT_EQ(server.Sessions().size(), 2u);
  const std::string logText = f.ProcessLog();
  size_t count = 0;
  for (size_t at = logText.find("Envoi d'un email / Destinataire invalide: "); at != std::string::npos;
       at = logText.find("Envoi d'un email / Destinataire invalide: ", at + 1))
    ++count;
  EXPECT_EQ(count, 2u) << logText;
}

TEST(ServerLoggerTest, PasswordNeverReachesTheLogEvenWhenTheServerQuotesIt) {
  // Both greetings are refused, so a client that falls back from EHLO to HELO meets the same
  // quoted password.
  TFakeSmtpServer server(
      TFakeSmtpServer::TReplies{{"EHLO", "554 go away hunter2-pw"}, {"HELO", "554 go away hunter2-pw"}});
  TLoggerFolder f(MailIni(server.Port(), "8", "x@example.org", "Username=bob\nPassword=hunter2-pw\n"));
  TnvServerLogger log(f.Folder());
  log.LogMessage("panne", TnvLogLevel::llError);
  const std::string all = f.AllLogs();
  EXPECT_THAT(all, HasSubstr(Ansi("Envoi d'un email / Erreur à l'authentification: ")));
  EXPECT_THAT(all, HasSubstr("********"));
  EXPECT_THAT(all, Not(HasSubstr("hunter2-pw")));
}

TEST(ServerLoggerTest, MissingSmtpSettingsAreLoggedNotRaised) {
  // There is no [SMTP] section, and no level mask either: the default of 24 includes Critique, so
  // a mail is attempted and fails on the settings.
  TLoggerFolder f("[Logger]\nAdminReportEmailList=a@example.org\n");
  TnvServerLogger log(f.Folder());
  EXPECT_NO_THROW(log.LogMessage("panne", TnvLogLevel::llCritical));
  EXPECT_THAT(f.ProcessLog(), HasSubstr(Ansi("Paramètres SMTP non définis. Envoi d'email impossible.")));
}

TEST(GlobalLoggerTest, InstalledLoggerReceivesLinesAndMailFailures) {
  TLoggerFolder global, other("[Logger]\nAdminReportEmailList=a@example.org\n");
  GlobalLogWriteLn("personne pour l'écrire");  // none installed: nothing happens
  EXPECT_EQ(GlobalLogger(), nullptr);

  // While a global logger is installed, the mail failures of another logger go to it. With none
  // installed, as in the test above, they land in the logger's own file.
  SetGlobalLogger(std::make_shared<TnvServerLogger>(global.Folder()));
  GlobalLogWriteLn("Connexion rétablie");
  TnvServerLogger log(other.Folder());
  log.LogMessage("panne", TnvLogLevel::llError);
  // Uninstalled before the folder is deleted, and so that later tests in this process start
  // without a global logger.
  SetGlobalLogger(nullptr);

  EXPECT_THAT(global.ProcessLog(), HasSubstr(Ansi(" - Connexion rétablie\r\n")));
  EXPECT_THAT(global.ProcessLog(), HasSubstr(Ansi("Paramètres SMTP non définis")));
  EXPECT_THAT(other.ProcessLog(), Not(HasSubstr(Ansi("Paramètres SMTP non définis"))));
}

}  // namespace
