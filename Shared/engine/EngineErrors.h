// Exceptions the engine raises to its hosts.
#pragma once

#include <stdexcept>

// EClientException, EStopProcessException and the session's failures come with the packet
// exchange.
#include "PacketExchange.h"

// A file or folder could not be created, opened, read or written.
class EInOutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
