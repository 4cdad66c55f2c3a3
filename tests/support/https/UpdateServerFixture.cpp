/*
 * Runs an httplib HTTPS server on a thread of its own and answers GET requests from in-memory maps
 * that the test changes while it runs. The constructor writes the PEM files, registers the one
 * handler, binds a port and only then starts the accept thread. Handler and setters share one
 * mutex, so a change applies from the next request handled. A stall wins over a redirection, and a
 * redirection over a file. The destructor frees stalled handlers before it stops the server and
 * joins the thread.
 */
#include "UpdateServerFixture.h"

#include <httplib.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include "TestPki.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace testsupport {

struct TUpdateServer::TImpl {
  std::unique_ptr<httplib::SSLServer> Server;
  mutable std::mutex Lock;
  std::condition_variable Wake;
  bool Stalled = false, Closing = false;
  int Held = 0;
  std::map<std::string, std::string> Files;
  std::map<std::string, std::string> Redirects;
  std::vector<std::string> Requests;
};

TUpdateServer::TUpdateServer(const fs::path& Folder, bool WrongName) : FImpl(std::make_unique<TImpl>()) {
  const TTestPki& pki = SharedTestPki();
  FCAFile = (Folder / "ca.pem").string();
  WriteFile(FCAFile, pki.CA.CertPem);
  const TTestCertificate cert =
      WrongName ? IssueTestCertificate(pki.CA, "other", true, {"other.invalid"}, {}) : pki.Server;
  WriteFile(Folder / "server.pem", cert.CertPem);
  WriteFile(Folder / "server.key", cert.KeyPem);
  FImpl->Server = std::make_unique<httplib::SSLServer>((Folder / "server.pem").c_str(), (Folder / "server.key").c_str());
  if (!FImpl->Server->is_valid()) throw std::runtime_error("test HTTPS server: bad certificate");
  TImpl* impl = FImpl.get();
  // The group leaves out the leading slash, so GET /a/b.zip looks up "a/b.zip", the same form of
  // name that SetFile() takes.
  FImpl->Server->Get(R"(/(.*))", [impl](const httplib::Request& Req, httplib::Response& Res) {
    std::unique_lock<std::mutex> lock(impl->Lock);
    const std::string name = Req.matches[1];
    impl->Requests.push_back(name);
    if (impl->Stalled) {
      ++impl->Held;
      // The wait gives up the mutex, so Held(), the setters and other requests go on meanwhile.
      // Only Closing or the time limit ends it: Stall(false) does not free a request already held.
      impl->Wake.wait_for(lock, std::chrono::seconds(20), [impl] { return impl->Closing; });
      --impl->Held;
      Res.status = 503;
      return;
    }
    if (auto r = impl->Redirects.find(name); r != impl->Redirects.end()) {
      Res.set_redirect(r->second);
      return;
    }
    auto f = impl->Files.find(name);
    if (f == impl->Files.end()) {
      Res.status = 404;
      Res.set_content("absent", "text/plain");
      return;
    }
    Res.set_content(f->second, "application/octet-stream");
  });
  FPort = FImpl->Server->bind_to_any_port("127.0.0.1");
  if (FPort <= 0) throw std::runtime_error("test HTTPS server: no port");
  FThread = std::thread([impl] { impl->Server->listen_after_bind(); });
}

TUpdateServer::~TUpdateServer() {
  {
    std::lock_guard<std::mutex> guard(FImpl->Lock);
    // Set under the mutex, so a handler cannot test Closing, miss the notification and then sleep
    // its full 20 s, which would hold up the shutdown.
    FImpl->Closing = true;
  }
  FImpl->Wake.notify_all();
  // stop() is lost when it comes before the accept loop has started: wait for it (bounded).
  for (int i = 0; i < 500 && !FImpl->Server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  FImpl->Server->stop();
  FThread.join();
}

std::string TUpdateServer::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(FPort) + "/"; }

void TUpdateServer::SetFile(const std::string& Name, std::string Body) {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  FImpl->Files[Name] = std::move(Body);
}

void TUpdateServer::RemoveFile(const std::string& Name) {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  FImpl->Files.erase(Name);
}

void TUpdateServer::Redirect(const std::string& Name, const std::string& Location) {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  // Stays for the life of the server and hides a file of the same name, even one set later.
  FImpl->Redirects[Name] = Location;
}

void TUpdateServer::Stall(bool On) {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  FImpl->Stalled = On;
}

int TUpdateServer::Held() const {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  return FImpl->Held;
}

std::vector<std::string> TUpdateServer::Requests() const {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  return FImpl->Requests;
}

}  // namespace testsupport
