// HTTPS transfers with the update server (libcurl), for the updater and the backup service's
// update check: the server's certificate and host name are always verified, only https is
// spoken, time-outs are bounded, and a redirection is followed only while it stays on the same
// host and port.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

class EUpdateHttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TUpdateHttpOptions {
  std::string CAFile;           // a private CA to trust alone; empty: the system's store
  long ConnectTimeoutMs = 20000;
  long LowSpeedTimeS = 60;      // a transfer slower than 1 byte/s for that long fails
  long TotalTimeoutMs = 3600000;
  int MaxRedirects = 5;
};

class TUpdateHttpClient {
 public:
  explicit TUpdateHttpClient(TUpdateHttpOptions Options);

  // The body of a GET of Url; more than MaxBytes fails.
  std::string GetText(const std::string& Url, size_t MaxBytes = 4096);
  // The body of a GET of Url written into a new file at Path (a symbolic link there is not
  // followed). WorkBegin receives the expected size when known (else -1), Work the bytes
  // received so far. On failure the file is removed and EUpdateHttpError raised.
  void Download(const std::string& Url, const std::string& Path,
                const std::function<void(int64_t)>& WorkBegin = {},
                const std::function<void(int64_t)>& Work = {});

  struct TSink;  // where one transfer's body goes (inside UpdateHttp.cpp only)

 private:
  void Get(const std::string& Url, TSink& Sink);
  TUpdateHttpOptions FOptions;
};
