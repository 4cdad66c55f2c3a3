// An HTTPS update server on loopback for the tests of the updater and of the backup service's
// update check: a certificate of the test CA made at run time, files served from memory, and
// redirections and a stall on request.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Serves Files at the root of https://127.0.0.1:PORT/ with a certificate of the test CA, whose
// PEM file is CAFile(). Anything not in Files is a 404.
class TUpdateServer {
 public:
  // With WrongName, the certificate (of the same CA) names another host only.
  explicit TUpdateServer(const std::filesystem::path& Folder, bool WrongName = false);
  ~TUpdateServer();
  std::string BaseUrl() const;
  std::string Url(const std::string& Name) const { return BaseUrl() + Name; }
  const std::string& CAFile() const { return FCAFile; }
  int Port() const { return FPort; }

  void SetFile(const std::string& Name, std::string Body);
  void RemoveFile(const std::string& Name);
  void Redirect(const std::string& Name, const std::string& Location);
  // While set, every request is held without an answer until the server goes away (at most
  // 20 s), as a server that accepted the connection and then stalled.
  void Stall(bool On);
  // How many requests the stall holds now: one still held after a client returned proves the
  // client gave up by itself.
  int Held() const;
  std::vector<std::string> Requests() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  std::string FCAFile;
  int FPort = 0;
  std::thread FThread;
};

}  // namespace testsupport
