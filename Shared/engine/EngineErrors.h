// Exceptions the engine raises to its hosts.
#pragma once

#include <stdexcept>

// A client-side failure that stops a backup and is reported to the server.
class EClientException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file or folder could not be created, opened, read or written.
class EInOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
