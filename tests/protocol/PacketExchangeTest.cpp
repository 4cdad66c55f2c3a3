// SendPacket against the reference server: message keys, session ids, status words,
// keep-alive frames, damaged replies and the stop request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "BaseClientFile.h"
#include "ExchangeFixture.h"
#include "LzoPack.h"
#include "PacketExchange.h"
#include "StreamEncoding.h"

namespace {

using namespace std::chrono;

class PacketExchangeTest : public ExchangeFixture {};

TEST_F(PacketExchangeTest, TheFirstExchangeUsesNoNextKeyAndTheSecondTheKeyOfTheFirstResponse) {
  Client.ConnectSession("");
  const auto first = Send();
  EXPECT_EQ(first->ClassName(), "TAbstractPacketResponse");
  EXPECT_EQ(Client.NextCryptKey(), first->NextCryptKey());
  const auto second = Send();

  const auto keys = Transcript().DataOf(TTranscriptKind::KeyText);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], KeyPrefix());
  EXPECT_EQ(keys[1], KeyPrefix() + first->NextCryptKey());
  EXPECT_EQ(Client.NextCryptKey(), second->NextCryptKey());

  // The first response gave the session its id; the server opened one session only.
  const auto sessions = Transcript().DataOf(TTranscriptKind::SessionOpened);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(Client.SessionID(), sessions[0]);
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Query),
            (std::vector<std::string>{"TKeepAlivePacket", "TKeepAlivePacket"}));

  // A reset session starts again without a next key; on a new connection that is a new session.
  Client.ResetSession();
  EXPECT_EQ(Client.SessionID(), kNoSessionID);
  EXPECT_TRUE(Client.NextCryptKey().empty());
  Client.ConnectSession("");
  Send();
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::KeyText).back(), KeyPrefix());
  EXPECT_NE(Client.SessionID(), sessions[0]);
}

TEST_F(PacketExchangeTest, AResponseWithAnErrorTextRaisesAndKeepsTheKey) {
  Core->AddFault(2, {TFaultKind::ErrorText, "Plus de place. %SupportIsFull%"});
  Client.ConnectSession("");
  const auto first = Send();
  try {
    Send();
    FAIL() << "no failure";
  } catch (const EServerException& e) {
    EXPECT_STREQ(e.what(),
                 "Erreur sur serveur: Plus de place. Le support de sauvegarde est plein. Veuillez augmenter sa taille.");
  }
  EXPECT_EQ(Client.NextCryptKey(), first->NextCryptKey());
  Send();  // the same key again, which the server kept too
  const auto keys = Transcript().DataOf(TTranscriptKind::KeyText);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1], keys[2]);
}

TEST_F(PacketExchangeTest, EachStatusWordRaisesItsMessage) {
  Client.ConnectSession("");
  Send();
  int query = 1;
  for (const TStatusWord& status : StatusWords()) {
    Core->AddFault(++query, {TFaultKind::StatusWord, std::string(status.Word)});
    EXPECT_EQ(FailureOf([&] { Send(); }), status.Message) << status.Word;
  }
  // The session goes on under the key it had.
  EXPECT_NO_THROW(Send());
  EXPECT_EQ(StatusWords().size(), 8u);
  EXPECT_EQ(FindStatusWord("WrongPassword")->Message, "Clé de communication ou mot de passe incorrect.");
}

TEST_F(PacketExchangeTest, AWrongPasswordIsRefusedByTheServer) {
  Client.SetPassword("other");
  Client.ConnectSession("");
  EXPECT_EQ(FailureOf([&] { Send(); }), "Clé de communication ou mot de passe incorrect.");
  EXPECT_EQ(Client.SessionID(), kNoSessionID);
}

TEST_F(PacketExchangeTest, KeepAliveFramesAreSkippedAndEachGrantsAFreshTimeOut) {
  // Forty frames 50 ms apart: the reply comes after at least 2 s, twice the time-out. The
  // frames are twenty times closer than the time-out, so that a slow machine does not leave
  // the client a whole time-out without one.
  Client.ReceiveTimeout = 1000;
  Core->AddFault(2, {TFaultKind::KeepAlives, "", 40, 50});
  Client.ConnectSession("");
  Send();
  const auto start = steady_clock::now();
  EXPECT_NO_THROW(Send());
  EXPECT_GE(steady_clock::now() - start, milliseconds(2000));
  EXPECT_TRUE(Transcript().DataOf(TTranscriptKind::ResumeConfirm).empty()) << "no reconnection";
  // The transcript's frame times show the frames' spacing, never shorter than asked.
  std::vector<steady_clock::time_point> sent;
  for (const auto& e : Transcript().Entries())
    if (e.Kind == TTranscriptKind::Sent && e.Data == "KeepAlive") sent.push_back(e.Time);
  ASSERT_EQ(sent.size(), 40u);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i] - sent[i - 1], milliseconds(50));
}

TEST_F(PacketExchangeTest, ShortAndEmptyBodiesThatAreNoAnswer) {
  Client.ConnectSession("");
  Send();
  Core->AddFault(2, {TFaultKind::EmptyBody});
  EXPECT_THROW(
      try { Send(); } catch (const ESockException& e) {
        EXPECT_STREQ(e.what(), "No response received.");
        throw;
      },
      ESockException);
  // Nine bytes that are not "KeepAlive", and a short text that is no status word.
  Core->AddFault(3, {TFaultKind::RawBody, "KeepAlivf"});
  EXPECT_THROW(Send(), EReadError);
  Core->AddFault(4, {TFaultKind::RawBody, "SupportNotFoun"});
  EXPECT_THROW(Send(), EReadError);
}

TEST_F(PacketExchangeTest, DamagedRepliesRaisePacketAltered) {
  Client.ConnectSession("");
  Send();
  const std::string key = Client.NextCryptKey();
  Core->AddFault(2, {TFaultKind::CorruptReply});
  EXPECT_EQ(FailureOf([&] { Send(); }), "Packet altered");
  // Thirty-two digest characters and too few bytes for the cipher's header.
  Core->AddFault(3, {TFaultKind::RawBody, std::string(32, 'f') + "short"});
  EXPECT_EQ(FailureOf([&] { Send(); }), "Packet altered");
  // A sound message whose plain text is shorter than a session id.
  Core->AddFault(4, {TFaultKind::PlainReply, "tiny"});
  EXPECT_EQ(FailureOf([&] { Send(); }), "Packet altered");
  EXPECT_EQ(Client.NextCryptKey(), key);
}

TEST_F(PacketExchangeTest, AReplyThatIsNoResponseIsRefused) {
  Client.ConnectSession("");
  Send();
  TMemoryStream plain;
  StreamWriteString(plain, "TKeepAlivePacket");  // a query, not a response
  StreamWriteString(plain, "");
  plain.WriteBuffer(Client.SessionID());
  Core->AddFault(2, {TFaultKind::PlainReply, plain.ToString()});
  EXPECT_EQ(FailureOf([&] { Send(); }), "TAbstractPacketResponse not received.");

  TMemoryStream unknown;
  StreamWriteString(unknown, "TNoSuchPacket");
  unknown.WriteBuffer(Client.SessionID());
  Core->AddFault(3, {TFaultKind::PlainReply, unknown.ToString()});
  EXPECT_EQ(FailureOf([&] { Send(); }), "TAbstractPacketResponse not received.");
}

TEST_F(PacketExchangeTest, TheSessionIdIsCutBeforeTheResponseIsRebuilt) {
  Client.ConnectSession("");
  Send();
  // A terminate response of a server that sends no sizes: the id follows its header at once,
  // and must not be read as the sizes.
  TTerminateBackupPacketResponse bare;
  bare.SetNextCryptKey(Client.NextCryptKey());  // the server keeps its key for a reply made by hand
  TMemoryStream header;
  bare.SaveToStream(header);
  const std::string plain = header.ToString().substr(0, static_cast<size_t>(header.Size()) - 16) + Client.SessionID();
  Core->AddFault(2, {TFaultKind::PlainReply, plain});
  TTerminateBackupPacket terminate;
  const auto reply = Client.SendPacket(terminate);
  const auto& end = dynamic_cast<const TTerminateBackupPacketResponse&>(*reply);
  EXPECT_EQ(end.SupportUsedSize(), 0);
  EXPECT_EQ(end.SupportTotalSize(), 0);

  // ExchangePacket hands over the packet's own bytes (another reply: the same one again would
  // be taken for a replay).
  bare.SetErrorMsg("autre");
  header.Clear();
  bare.SaveToStream(header);
  const std::string packet = header.ToString().substr(0, static_cast<size_t>(header.Size()) - 16);
  Core->AddFault(3, {TFaultKind::PlainReply, packet + Client.SessionID()});
  TMemoryStream query, answer;
  terminate.SaveToStream(query);
  bool reconnected = true;
  Client.ExchangePacket(query, answer, reconnected);
  EXPECT_EQ(answer.ToString(), packet);
  EXPECT_EQ(answer.Position(), 0);
  EXPECT_FALSE(reconnected);
}

TEST_F(PacketExchangeTest, SecretsOutsideAsciiOpenTheSessionOfAServerThatKnowsTheirCodePageBytes) {
  // The server's account holds md5sum's digest of the Windows-1252 bytes of "café"
  // (printf 'caf\xe9' | md5sum) and the key's bytes "cl\xe9".
  Core->AddAccount({"jean", "961f50f6282239d09e48f812c1ca7276", "cl\xe9", "support-2"});
  Client.SetUsername("jean");
  Client.SetPassword("café");
  Client.SetcKey("clé");
  Client.SetSupportID("support-2");
  Client.ConnectSession("");
  ASSERT_NO_THROW(Send());
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::KeyText).back(), "961f50f6282239d09e48f812c1ca7276cl\xe9support-2");
}

TEST_F(PacketExchangeTest, AReplyLargerThanTheSocketAcceptsFailsAtOnceWithoutReconnecting) {
  Client.ConnectSession("");
  Send();
  Client.Sock().MaxBlockSize = 64;  // every sealed reply is larger
  EXPECT_EQ(FailureOf([&] { Send(); }), "Réponse du serveur trop volumineuse (plus de 64 octets).");
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Accepted).size(), 1u) << "no reconnection was tried";
}

TEST_F(PacketExchangeTest, AHandMadeCheckPacketWhoseNameHoldsALineBreakIsRefusedAndTheServerStays) {
  // A server that answers with the list it received, as the check's answer does.
  Core->SetHandler("TCheckPacketMinimizeClientUL", [](TRequest& Request) {
    auto response = std::make_unique<TCheckPacketMinimizeClientULResponse>();
    response->FileList().Assign(dynamic_cast<TCheckPacketMinimizeClientUL&>(Request.Query).FileList());
    return response;
  });
  Client.ConnectSession("");
  Send();
  // The client's own writer refuses such a name ("/d/a" and a line break would be its
  // folder): the bytes are made by hand from a sound packet, a line break and a "/" put in
  // place of the "XY" of its bare name.
  TCheckPacketMinimizeClientUL check;
  auto file = std::make_unique<TBaseClientFile>();
  file->SetFileName("/d/aXYb.txt");
  check.FileList().Add(std::move(file));
  TMemoryStream sound;
  check.SaveToStream(sound);
  std::string bytes = sound.ToString();
  const size_t at = bytes.find("aXYb.txt");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find("aXYb.txt", at + 1), std::string::npos);
  bytes.replace(at + 1, 2, "\n/");
  TMemoryStream query(bytes), answer;
  bool reconnected = false;
  EXPECT_EQ(FailureOf([&] { Client.ExchangePacket(query, answer, reconnected); }), "Le packet a été altéré.");
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Status), std::vector<std::string>{"PacketCorrupted"});

  // The session goes on, and so does the server.
  EXPECT_NO_THROW(Send());
  TAbstractClient other;
  other.SetUsername("user");
  other.SetPassword("secret");
  other.SetcKey("ckey");
  other.SetSupportID(kSupport);
  other.SetClientCertFile(Client.ClientCertFile());
  other.SetClientCertPass("pw");
  other.SetServerHostName("127.0.0.1:" + std::to_string(ServerPort));
  other.ConnectSession("");
  TKeepAlivePacket ping;
  EXPECT_NO_THROW(other.SendPacket(ping));
}

TEST_F(PacketExchangeTest, AQueryTheServerCannotAnswerEndsThatSessionOnly) {
  Core->SetHandler("TTerminateBackupPacket", [](TRequest&) -> std::unique_ptr<TAbstractPacketResponse> {
    throw std::runtime_error("no answer for this one");
  });
  Client.ConnectSession("");
  Send();
  TTerminateBackupPacket terminate;
  EXPECT_EQ(FailureOf([&] { Client.SendPacket(terminate); }), "\r\nLa session de sauvegarde a été fermée par le serveur.");
  const auto errors = Transcript().DataOf(TTranscriptKind::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "answer: no answer for this one");
  // A new session of the same client is served.
  Client.ResetSession();
  Client.ConnectSession("");
  EXPECT_NO_THROW(Send());
}

TEST_F(PacketExchangeTest, AChangedSessionIdIsRefusedEvenInAnOtherwiseSoundReply) {
  Client.ConnectSession("");
  Send();
  const std::string id = Client.SessionID();
  Core->AddFault(2, {TFaultKind::WrongSessionID});
  EXPECT_EQ(FailureOf([&] { Send(); }), "Le numéro de la session a changé. Erreur interne n°2383290.");
  EXPECT_EQ(Client.SessionID(), id);
}

TEST_F(PacketExchangeTest, AReplayOfThePreviousResponseIsDropped) {
  Client.ConnectSession("");
  Send();
  Core->AddFault(2, {TFaultKind::ReplayPrevious});
  const auto second = Send();
  const auto replies = Transcript().Entries();
  std::vector<std::string> nextKeys;
  for (const auto& e : replies)
    if (e.Kind == TTranscriptKind::Reply)
      nextKeys.push_back(dynamic_cast<const TAbstractPacketResponse&>(*e.Packet).NextCryptKey());
  ASSERT_EQ(nextKeys.size(), 2u);
  EXPECT_EQ(second->NextCryptKey(), nextKeys[1]);
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Replayed), std::vector<std::string>{"fault"});
}

TEST_F(PacketExchangeTest, AStopDuringAnExchangeEndsItAsTheStop) {
  // The server keeps the reply until the end: only the stop can end the exchange (the
  // time-out is far off, and would end it otherwise).
  Core->AddFault(2, {TFaultKind::Hold});
  Client.ConnectSession("");
  Send();
  std::thread stopper([&] {
    Core->WaitUntilHeld(kWaitMs);
    Client.StopProcess();
  });
  EXPECT_THROW(Send(), EStopProcessException);
  stopper.join();
  // A stop requested before an exchange ends it before anything is sent: once the server
  // has seen the connection end, every block the client sent is in the transcript.
  const size_t blocks = Transcript().DataOf(TTranscriptKind::Block).size();
  EXPECT_EQ(FailureOf([&] { Send(); }), "Arrêt de la sauvegarde demandé par l'utilisateur.");
  Core->ReleaseHeld();
  Client.Disconnect();
  ASSERT_TRUE(Transcript().WaitForCount(TTranscriptKind::Closed, 1, kWaitMs));
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Block).size(), blocks);
}

TEST_F(PacketExchangeTest, AFailureBeforeTheFirstResponseCannotBeResumed) {
  Core->AddFault(1, {TFaultKind::DropQuery});
  int pauseSteps = 0;
  Client.ReconnectPauseStep = [&](milliseconds) { ++pauseSteps; };
  Client.ConnectSession("");
  EXPECT_EQ(FailureOf([&] { Send(); }), "La reconnexion est impossible car la session n'a pas été initialisée.");
  EXPECT_EQ(pauseSteps, 0) << "no pause before giving up";
  EXPECT_EQ(Transcript().DataOf(TTranscriptKind::Accepted).size(), 1u) << "no reconnection attempt";
}

// The body of a reply whose packed frame is Frame, sealed under KeyText as a server seals it.
std::string SealFrame(std::string_view Frame, std::string_view KeyText) {
  TPreparedMessage message;
  message.Body.SetSize(static_cast<int64_t>(kSealedHeaderSize + Frame.size()));
  std::memcpy(message.Body.Memory() + kSealedHeaderSize, Frame.data(), Frame.size());
  message.Digest = MD5DigestToStr(MD5OfString(Frame));
  SealPreparedMessage(message, KeyText);
  return message.Body.ToString();
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Replies that fail only at their very end, where the response has long been read: the
// exchange fails as it did when the reply was unpacked whole before anything was read, and
// nothing of the response is adopted.
TEST_F(PacketExchangeTest, AReplyCorruptInItsLastBytesFailsAndAdoptsNothing) {
  Client.ConnectSession("");
  Send();
  const std::string id = Client.SessionID();
  // A response with a key of its own, then far more bytes than the reader's window before the
  // session id.
  TAbstractPacketResponse response;
  response.SetNextCryptKey("a key the client must not adopt");
  TMemoryStream packet;
  response.SaveToStream(packet);
  const std::string filler = std::string(600000, 'f') + "end of the reply";
  const std::string plain = packet.ToString() + filler + id;
  TMemoryStream plainStream(plain), sound;
  PackStream(plainStream, sound);
  const std::string frame = sound.ToString();

  std::string wrongCheck = frame;  // the plain check of bytes that differ in their last one
  std::string changed = plain;
  changed.back() = static_cast<char>(changed.back() ^ 1);
  wrongCheck.replace(0, 4, Le32(Checksum32(changed.data(), changed.size())));
  std::string leftOver = frame + "\x40";  // a byte after the last instruction
  leftOver.replace(4, 4, Le32(Checksum32(leftOver.data() + 8, leftOver.size() - 8)));
  TMemoryStream otherPlain(packet.ToString() + filler + std::string(32, 'b')), otherFrame;
  PackStream(otherPlain, otherFrame);

  struct Case {
    const char* What;
    std::string Frame;
    std::string Message;
  };
  const Case cases[] = {
      {"the plain check fails in the last byte", wrongCheck, kLzoCorrupted2},
      {"a byte left after the last instruction", leftOver, kLzoCorrupted},
      {"another session id", otherFrame.ToString(), "Le numéro de la session a changé. Erreur interne n°2383290."},
  };
  const std::string key = Client.NextCryptKey();
  const std::string previous = Client.PreviousPacketMd5();
  int query = 1;
  for (const Case& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.What << (whole ? ", whole" : ", status only"));
      Core->AddFault(++query, {TFaultKind::RawBody, SealFrame(c.Frame, KeyPrefix() + key)});
      TKeepAlivePacket ping;
      EXPECT_EQ(FailureOf([&] { whole ? Client.SendPacket(ping) : Client.SendPacketForStatus(ping); }), c.Message);
      EXPECT_EQ(Client.NextCryptKey(), key);
      EXPECT_EQ(Client.SessionID(), id);
      EXPECT_EQ(Client.PreviousPacketMd5(), previous);
    }
  }
  // The sound reply opens, and the session goes on.
  Core->AddFault(++query, {TFaultKind::RawBody, SealFrame(frame, KeyPrefix() + key)});
  TKeepAlivePacket ping;
  EXPECT_EQ(Client.SendPacketForStatus(ping)->NextCryptKey(), "a key the client must not adopt");
  EXPECT_NE(Client.PreviousPacketMd5(), previous);
}

// A large answer whose list reader goes back over its bytes (the table after the items), read
// whole, and the same read for its outcome only.
TEST_F(PacketExchangeTest, ALargeReplyIsReadWholeOrForItsStatusOnly) {
  Client.ConnectSession("");
  Send();
  constexpr int kFiles = 40000;
  const auto reply = [&](const std::string& SupportName) {
    TStartBackupPacketResponse response;
    response.SetNextCryptKey(Client.NextCryptKey());  // the server keeps its key for a reply made by hand
    response.SetSupportName(SupportName);
    response.SetTestOK(true);
    for (int i = 0; i < kFiles; ++i)
      response.FileList().AddFile("/data/d" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".txt", i);
    TMemoryStream plain;
    response.SaveToStream(plain);
    plain.WriteBuffer(Client.SessionID());
    EXPECT_GT(plain.Size(), 3 * 256 * 1024) << "several windows";
    return plain.ToString();
  };
  Core->AddFault(2, {TFaultKind::PlainReply, reply("whole")});
  const auto whole = Send();
  auto& start = dynamic_cast<TStartBackupPacketResponse&>(*whole);
  EXPECT_EQ(start.SupportName(), "whole");
  EXPECT_TRUE(start.TestOK());
  ASSERT_EQ(start.FileList().Count(), kFiles);
  const TFileDate& last = start.FileList().GetItem(kFiles - 1);
  EXPECT_EQ(last.Path().Str(), "/data/d" + std::to_string((kFiles - 1) % 97) + "/file-" + std::to_string(kFiles - 1) + ".txt");
  EXPECT_EQ(last.FileDate(), kFiles - 1);

  Core->AddFault(3, {TFaultKind::PlainReply, reply("status")});
  TKeepAlivePacket ping;
  const auto status = Client.SendPacketForStatus(ping);
  auto& unread = dynamic_cast<TStartBackupPacketResponse&>(*status);
  EXPECT_EQ(unread.NextCryptKey(), Client.NextCryptKey());
  EXPECT_TRUE(unread.SupportName().empty()) << "its own content is not read";
  EXPECT_NO_THROW(Send());
}

TEST_F(PacketExchangeTest, ASealedMessageOpensOnlyUnderItsKey) {
  TMemoryStream plain("the plain bytes of a message");
  const std::string body = SealMessage(plain, "key");
  TMemoryStream packed;
  PackStream(plain, packed);
  EXPECT_EQ(body.size(), 32 + 24 + static_cast<size_t>(packed.Size()));
  EXPECT_EQ(MessageDigest(body), MD5DigestToStr(MD5OfStream(packed)));
  TMemoryStream opened;
  OpenMessage(body, "key", opened);
  EXPECT_EQ(opened.ToString(), "the plain bytes of a message");
  EXPECT_EQ(FailureOf([&] { OpenMessage(body, "other key", opened); }), "Packet altered");
  EXPECT_EQ(FailureOf([&] { OpenMessage(body.substr(0, 31), "key", opened); }), "Packet altered");
  EXPECT_EQ(MessageKeyText("p", "c", "s", ""), "pcs");
}

}  // namespace
