/*
 * Fetches a URL over https with libcurl, into a string or into a file. GetText and Download each
 * fill a TSink and hand it to Get, which performs the request and follows redirections itself, one
 * request per hop. While a request runs, libcurl calls OnData with that same sink, which checks
 * the status, applies the size limit, stores the bytes and reports progress. A failed request
 * leaves Get as an EUpdateHttpError, and Download then removes its file.
 */
#include "UpdateHttp.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "WinError.h"

// State of one transfer, kept across its redirections. Bytes go to Text when it is set, otherwise
// to Fd, so one of the two must be filled in before Get.
struct TUpdateHttpClient::TSink {
  CURL* Curl = nullptr;
  long Status = 0;
  bool Begun = false;
  int64_t Received = 0;
  size_t MaxBytes = 0;  // 0: no limit
  std::string* Text = nullptr;
  int Fd = -1;
  std::string Error;
  const std::function<void(int64_t)>* WorkBegin = nullptr;
  const std::function<void(int64_t)>* Work = nullptr;
};

namespace {

void GlobalInit() {
  static std::once_flag once;
  // libcurl wants its global set-up done once, before other use; call_once holds to that even when
  // several threads construct clients together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlUrl {
  CURLU* H = curl_url();
  ~TCurlUrl() { curl_url_cleanup(H); }
  std::string Part(CURLUPart What) const {
    char* p = nullptr;
    // CURLU_DEFAULT_PORT supplies the scheme's port when the URL names none, so an https address
    // without a port and the same one with :443 both yield 443 and compare equal.
    if (curl_url_get(H, What, &p, CURLU_DEFAULT_PORT) != CURLUE_OK || !p) return {};
    std::string s(p);
    curl_free(p);
    return s;
  }
};

// Same scheme, host and port: a redirection may move within the update server, not away.
bool SameServer(const std::string& From, const std::string& To) {
  TCurlUrl a, b;
  if (curl_url_set(a.H, CURLUPART_URL, From.c_str(), 0) != CURLUE_OK) return false;
  if (curl_url_set(b.H, CURLUPART_URL, To.c_str(), 0) != CURLUE_OK) return false;
  return a.Part(CURLUPART_SCHEME) == b.Part(CURLUPART_SCHEME) && a.Part(CURLUPART_HOST) == b.Part(CURLUPART_HOST) &&
         a.Part(CURLUPART_PORT) == b.Part(CURLUPART_PORT);
}

size_t OnData(char* Data, size_t Size, size_t Count, void* User) {
  auto& s = *static_cast<TUpdateHttpClient::TSink*>(User);
  const size_t n = Size * Count;
  long status = 0;
  curl_easy_getinfo(s.Curl, CURLINFO_RESPONSE_CODE, &status);
  // Returning n reports the bytes as taken; a smaller value would abort the transfer before Get
  // could look at the status.
  if (status != 200) return n;  // the body of a redirection or an error page is dropped
  if (!s.Begun) {
    s.Begun = true;
    curl_off_t length = -1;
    curl_easy_getinfo(s.Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (s.WorkBegin && *s.WorkBegin) (*s.WorkBegin)(length);
  }
  // Tested before storing, so the text never exceeds the limit: with MaxBytes 64 and 60 bytes
  // received, a chunk of 4 passes and one of 5 fails.
  if (s.MaxBytes && s.Received + static_cast<int64_t>(n) > static_cast<int64_t>(s.MaxBytes)) {
    s.Error = "réponse trop longue";
    return 0;
  }
  if (s.Text) {
    s.Text->append(Data, n);
  } else {
    size_t done = 0;
    // write may take only part of a chunk: if 10000 of 16384 bytes go out, the next turn writes
    // the other 6384 from offset 10000.
    while (done < n) {
      ssize_t w = ::write(s.Fd, Data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        s.Error = std::string("écriture impossible : ") + ErrnoMessage(errno);
        return 0;
      }
      done += static_cast<size_t>(w);
    }
  }
  s.Received += static_cast<int64_t>(n);
  if (s.Work && *s.Work) (*s.Work)(s.Received);
  return n;
}

}  // namespace

TUpdateHttpClient::TUpdateHttpClient(TUpdateHttpOptions Options) : FOptions(std::move(Options)) { GlobalInit(); }

void TUpdateHttpClient::Get(const std::string& Url, TSink& Sink) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw EUpdateHttpError("Echec du téléchargement de " + Url + " : client HTTP indisponible");
  std::string url = Url;
  for (int hop = 0;; ++hop) {
    CURL* c = curl.get();
    // Clears the previous hop's options but keeps open connections for reuse, so each option has
    // to be set again below.
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {};
    Sink.Curl = c;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Left off so that each target passes SameServer before any request is sent to it.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!FOptions.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, FOptions.CAFile.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, FOptions.ConnectTimeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, FOptions.TotalTimeoutMs);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, FOptions.LowSpeedTimeS);
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &Sink);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      // When OnData stops a transfer, libcurl only knows of a write error; the sink's own message
      // gives the real cause and so comes first.
      std::string why = !Sink.Error.empty() ? Sink.Error : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
      throw EUpdateHttpError("Echec du téléchargement de " + url + " : " + why);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    Sink.Status = status;
    if (status == 200) return;
    if (status >= 300 && status < 400) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (!next) throw EUpdateHttpError("Echec du téléchargement de " + url + " : redirection sans adresse");
      // The address belongs to the curl handle, so it is copied before the next turn resets that
      // handle.
      std::string target(next);
      if (!SameServer(url, target))
        throw EUpdateHttpError("Echec du téléchargement de " + url + " : redirection vers un autre serveur refusée (" +
                               target + ")");
      // hop counts the redirections already followed: with MaxRedirects 5, hops 0 to 4 may move on
      // and a sixth redirection raises.
      if (hop >= FOptions.MaxRedirects)
        throw EUpdateHttpError("Echec du téléchargement de " + url + " : trop de redirections");
      url = target;
      continue;
    }
    throw EUpdateHttpError("Echec du téléchargement de " + url + " : erreur HTTP " + std::to_string(status));
  }
}

std::string TUpdateHttpClient::GetText(const std::string& Url, size_t MaxBytes) {
  std::string text;
  TSink sink;
  sink.Text = &text;
  sink.MaxBytes = MaxBytes;
  Get(Url, sink);
  return text;
}

void TUpdateHttpClient::Download(const std::string& Url, const std::string& Path,
                                 const std::function<void(int64_t)>& WorkBegin,
                                 const std::function<void(int64_t)>& Work) {
  // An existing regular file is emptied and reused, while O_NOFOLLOW makes the open fail if the
  // last part of Path is a symbolic link.
  int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    throw EUpdateHttpError("Impossible de créer le fichier " + Path + " : " + ErrnoMessage(errno));
  TSink sink;
  sink.Fd = fd;
  sink.WorkBegin = &WorkBegin;
  sink.Work = &Work;
  try {
    Get(Url, sink);
  } catch (...) {
    ::close(fd);
    ::unlink(Path.c_str());
    throw;
  }
  // The two results are taken separately so that the descriptor is closed even when fsync fails;
  // either failure discards the file.
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    ::unlink(Path.c_str());
    throw EUpdateHttpError("Impossible d'écrire le fichier " + Path + " : " + ErrnoMessage(errno));
  }
}
