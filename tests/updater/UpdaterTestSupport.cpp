#include "UpdaterTestSupport.h"

#include <httplib.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <stdexcept>

#include "MD5.h"
#include "TestPki.h"

namespace fs = std::filesystem;

namespace updatertest {

struct TUpdateServer::TImpl {
  std::unique_ptr<httplib::SSLServer> Server;
  mutable std::mutex Lock;
  std::map<std::string, std::string> Files;
  std::map<std::string, std::string> Redirects;
  std::vector<std::string> Requests;
};

TUpdateServer::TUpdateServer(const fs::path& Folder, bool WrongName) : FImpl(std::make_unique<TImpl>()) {
  const TTestPki& pki = SharedTestPki();
  FCAFile = (Folder / "ca.pem").string();
  testsupport::WriteFile(FCAFile, pki.CA.CertPem);
  const TTestCertificate cert =
      WrongName ? IssueTestCertificate(pki.CA, "other", true, {"other.invalid"}, {}) : pki.Server;
  testsupport::WriteFile(Folder / "server.pem", cert.CertPem);
  testsupport::WriteFile(Folder / "server.key", cert.KeyPem);
  FImpl->Server = std::make_unique<httplib::SSLServer>((Folder / "server.pem").c_str(), (Folder / "server.key").c_str());
  if (!FImpl->Server->is_valid()) throw std::runtime_error("test HTTPS server: bad certificate");
  TImpl* impl = FImpl.get();
  FImpl->Server->Get(R"(/(.*))", [impl](const httplib::Request& Req, httplib::Response& Res) {
    std::lock_guard<std::mutex> guard(impl->Lock);
    const std::string name = Req.matches[1];
    impl->Requests.push_back(name);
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

void TUpdateServer::Redirect(const std::string& Name, const std::string& Location) {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  FImpl->Redirects[Name] = Location;
}

std::vector<std::string> TUpdateServer::Requests() const {
  std::lock_guard<std::mutex> guard(FImpl->Lock);
  return FImpl->Requests;
}

bool TFakeSystem::StopServiceAndWait(const std::string& Name, int, std::string& Error) {
  Calls.push_back("stop " + Name);
  if (FailStop.count(Name)) {
    Error = "1053";
    return false;
  }
  Running[Name] = false;
  return true;
}

bool TFakeSystem::StartServiceAndWait(const std::string& Name, int, std::string& Error) {
  Calls.push_back("start " + Name);
  if (FailStart.count(Name)) {
    Error = "1053";
    return false;
  }
  Running[Name] = true;
  return true;
}

bool TFakeSystem::EndProcesses(const std::string& Name, int) {
  Calls.push_back("end " + Name);
  if (ConsolesEnd) Consoles = 0;
  return ConsolesEnd;
}

std::string MakeZip(const std::vector<TZipEntry>& Entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) throw std::runtime_error("zip buffer");
  zip_source_keep(out);
  zip_t* zip = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip open");
  for (const TZipEntry& e : Entries) {
    zip_int64_t index;
    if (!e.Name.empty() && e.Name.back() == '/') {
      index = zip_dir_add(zip, e.Name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(zip, e.Body.data(), e.Body.size(), 0);
      index = zip_file_add(zip, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index >= 0) zip_set_file_compression(zip, index, ZIP_CM_STORE, 0);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(zip));
    if (e.UnixMode) zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, e.UnixMode << 16);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip close");
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

std::map<std::string, std::string> Snapshot(const fs::path& Root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(Root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), Root).string();
    if (it->is_symlink())
      files[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      files[rel] = "<dir>";
    else
      files[rel] = testsupport::ReadFile(it->path());
  }
  return files;
}

std::string Md5Hex(const std::string& Bytes) { return MD5DigestToStr(MD5OfString(Bytes)); }

}  // namespace updatertest
