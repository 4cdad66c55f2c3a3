// Two block sockets joined by one loopback connection, for tests of what one end's sends give
// the other.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "BlockSocket.h"

namespace testsupport {

// Client dials a listener on 127.0.0.1 and Server is attached to the accepted end.
inline void ConnectLoopbackPair(TBlockSocket& Client, TBlockSocket& Server) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_TRUE(Client.Connect("127.0.0.1", std::to_string(ntohs(addr.sin_port)))) << Client.LastErrorDesc();
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);  // already connected: no wait
  EXPECT_GE(fd, 0);
  close(listener);
  if (fd >= 0) Server.Attach(fd);
}

}  // namespace testsupport
