// The local pipe's frames: what goes out comes back, and a malformed or oversized frame is
// answered with an error and its connection dropped while the server goes on serving.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LocalPipe.h"
#include "TestSupport.h"

namespace {

// Checks the pipe's framing at two levels. The codec tests encode and decode in memory, cutting
// the 8-byte header off a frame because DecodePipeBody takes only what follows it. The server
// tests run a TLocalPipeServer in a temporary folder, whose handler echoes the command or throws.
// They reach it through TLocalPipeClient, or through a raw socket when the bytes must break the
// framing.
std::string Body(const std::string& Frame) { return Frame.substr(8); }

TEST(VssPipeFrames, AMessageComesBackAsItWasSent) {
  TPipeMessage m;
  m.Id = "4294967295";
  m.Set("Command", "vssCreateSnapshot");
  m.Set("Volume", "/mnt/données=1");
  m.Set("Empty", "");
  // The explicit length keeps the leading NUL; a plain literal would end there and test an empty
  // value.
  m.Set("Binary", std::string("\0\r\n\xff", 4));
  const TPipeMessage back = DecodePipeBody(Body(EncodePipeMessage(m)));
  EXPECT_EQ(back.Id, m.Id);
  EXPECT_EQ(back.Values(), m.Values());
  EXPECT_TRUE(back.Has("Empty"));
  EXPECT_FALSE(back.Has("Error"));
  // An absent value also reads as "", so only Has tells it from "Empty" above.
  EXPECT_EQ(back.Value("Error"), "");
}

TEST(VssPipeFrames, MalformedBodiesAreRefused) {
  TPipeMessage m;
  m.Id = "1";
  m.Set("A", "b");
  const std::string good = Body(EncodePipeMessage(m));
  // A body is a 2-byte Id length, the Id, a 2-byte count, then for each value a 2-byte name
  // length, the name, a 4-byte length and the text, low byte first. Thus "\x01\x00" "1" "\xff\xff"
  // claims 65535 values. "\xff\x7f" claims a 32767-byte Id and must fail as a bad Id, not as a
  // truncated body.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "tronqué"},
      {good.substr(0, good.size() - 1), "tronqué"},
      {good + "x", "Octets en trop"},
      {std::string("\x01\x00", 2) + "1" + std::string("\xff\xff", 2), "Trop de valeurs"},
      {std::string("\xff\x7f", 2), "Identifiant"},
      // The same name twice.
      {std::string("\x01\x00", 2) + "1" + std::string("\x02\x00\x01\x00", 4) + "A" + std::string("\x00\x00\x00\x00", 4) +
           std::string("\x01\x00", 2) + "A" + std::string("\x00\x00\x00\x00", 4),
       "double"},
      // A text longer than what remains.
      {std::string("\x01\x00", 2) + "1" + std::string("\x01\x00\x01\x00", 4) + "A" + std::string("\xff\xff\xff\x7f", 4),
       "tronqué"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(testsupport::ToHex(body));
    try {
      DecodePipeBody(body);
      ADD_FAILURE() << "accepted";
    } catch (const EPipeError& e) {
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
    }
  }
  TPipeMessage big;
  // The value alone fills kPipeMaxFrame, so its name and length fields push the message over the
  // limit.
  big.Set("V", std::string(kPipeMaxFrame, 'a'));
  EXPECT_THROW(EncodePipeMessage(big), EPipeError);
}

class VssPipeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = std::make_unique<TLocalPipeServer>(
        (Dir / "pipe").string(), "p", TPipeAccess{},
        [](const TPipeConnection&, const TPipeMessage& Rq, TPipeMessage& Rp) {
          // The exception's text must reach the client as the reply's "Error".
          if (Rq.Value("Command") == "fail") throw std::runtime_error("échec demandé");
          Rp.Set("Echo", Rq.Value("Command"));
        });
    Server->Start();
  }
  // Sends raw bytes on a new connection; returns the reply frame's message, and whether the
  // server closed the connection afterwards.
  TPipeMessage SendRaw(const std::string& Bytes, bool& Closed) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, Server->Path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // MSG_NOSIGNAL turns a send to an already closed peer into a failed expectation instead of a
    // SIGPIPE that kills the test run.
    EXPECT_EQ(::send(fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
    std::string in;
    char buf[4096];
    // If the server keeps the connection open, recv fails after 5 seconds with another errno and
    // Closed ends up false.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    // Unread bytes left behind make the close a reset.
    Closed = n == 0 || (n < 0 && errno == ECONNRESET);
    ::close(fd);
    return in.size() >= 8 ? DecodePipeBody(in.substr(8)) : TPipeMessage();
  }
  // Declared before Server so that it is destroyed after it: the folder outlives the pipe inside
  // it.
  testsupport::TempDir Dir;
  std::unique_ptr<TLocalPipeServer> Server;
};

TEST_F(VssPipeServer, RequestsAreAnsweredInOrderAndAFailureBecomesAnError) {
  TLocalPipeClient c((Dir / "pipe").string(), "p");
  ASSERT_TRUE(c.Connect(2000)) << c.LastError();
  // One connection carries all three, so the answer to "b" shows that a throwing handler doesn't
  // end it.
  for (const std::string cmd : {"a", "fail", "b"}) {
    TPipeMessage rq, reply;
    rq.Id = TickCountText();
    rq.Set("Command", cmd);
    ASSERT_TRUE(c.Request(rq, reply, 5000)) << c.LastError();
    EXPECT_FALSE(reply.Id.empty());
    if (cmd == "fail") {
      EXPECT_EQ(reply.Value("Error"), "échec demandé");
    } else {
      EXPECT_EQ(reply.Value("Echo"), cmd);
      EXPECT_FALSE(reply.Has("Error"));
    }
  }
}

TEST_F(VssPipeServer, ABadFrameIsAnsweredWithAnErrorAndItsConnectionDropped) {
  bool closed = false;
  // The first 8 bytes, "HTTP/1.0", stand where the header belongs; the other 10 may stay unread.
  EXPECT_EQ(SendRaw("HTTP/1.0 GET /\r\n\r\n", closed).Value("Error"), "En-tête de message du canal invalide.");
  EXPECT_TRUE(closed);
  // The marker is right but the length reads 2147483647 and no body follows, so the refusal must
  // come from the header alone.
  EXPECT_EQ(SendRaw(std::string("ULPM\xff\xff\xff\x7f", 8), closed).Value("Error"), "Message du canal trop long.");
  EXPECT_TRUE(closed);
  // The server goes on.
  TLocalPipeClient c((Dir / "pipe").string(), "p");
  ASSERT_TRUE(c.Connect(2000));
  TPipeMessage rq, reply;
  rq.Set("Command", "x");
  ASSERT_TRUE(c.Request(rq, reply, 5000));
  EXPECT_EQ(reply.Value("Echo"), "x");
}

TEST_F(VssPipeServer, AFolderOthersMayWriteIsRefused) {
  const auto open = Dir / "open";
  std::filesystem::create_directories(open);
  // Set explicitly because the umask would trim the mode given at creation.
  std::filesystem::permissions(open, std::filesystem::perms::all);
  TLocalPipeServer s(open.string(), "p", TPipeAccess{}, [](const TPipeConnection&, const TPipeMessage&, TPipeMessage&) {});
  EXPECT_THROW(s.Start(), EPipeError);
  // A client finds no pipe there and gives up after its time limit.
  TLocalPipeClient c(open.string(), "p");
  EXPECT_FALSE(c.Connect(100));
}

}  // namespace
