// ulvoHostilePeer: the hostile peer of bench/hostile_peaks.sh, which measures what a small
// message costs each real peer. As a server it answers the first query with a scripted reply;
// as a client it sends one query written by hand to the reference server.
//
//   ulvoHostilePeer serve --pki DIR CASE     prints "Listening on 127.0.0.1:PORT", serves until
//                                            SIGINT or SIGTERM
//   ulvoHostilePeer send --server HOST:PORT --cert FILE CASE
//                                            prints what the server answered
//
// The account is the bench's: user "bench", support "support-bench", secrets from
// ULVO_ACCOUNT_PASSWORD, ULVO_ACCOUNT_CKEY and ULVO_CONTAINER_PASSWORD. DIR holds the PKI that
// ulvoTestServer made there.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "AbstractClient.h"
#include "BackupPackets.h"
#include "MD5.h"
#include "ProtocolCore.h"
#include "StreamEncoding.h"
#include "TestServer.h"

namespace {

std::string Env(const char* Name) {
  const char* v = std::getenv(Name);
  return v ? v : "";
}

std::string ReadText(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 16 M bare line breaks between two folders: 16 MB of text, 66 KB once packed.
std::string SixteenMillionLines() { return "C:\\" + std::string(size_t{1} << 24, '\n') + "D:\\"; }

void Numbers(TStream& S, size_t Count) {
  const std::vector<int32_t> zeros(Count, 0);
  S.WriteBuffer(zeros.data(), static_cast<int64_t>(Count * 4));
}

// A file list of no item whose folder table holds 16 M line breaks, with their numbers or not.
void ListOfLines(TMemoryStream& S, bool WithNumbers) {
  StreamWriteInteger(S, static_cast<int32_t>(S.Position() + 8));
  StreamWriteInteger(S, 0);
  StreamWriteString(S, SixteenMillionLines());
  if (WithNumbers) Numbers(S, (size_t{1} << 24) + 1);
}

void ResponseHeader(TStream& S, const char* Class) {
  StreamWriteString(S, Class);
  StreamWriteString(S, std::string(32, 'k'));
  StreamWriteString(S, "");
}

std::string StartReply(const std::string& Name, bool Lines, bool WithNumbers) {
  TMemoryStream s;
  ResponseHeader(s, "TStartBackupPacketResponse");
  StreamWriteInteger(s, 1);
  StreamWriteString(s, Name);
  StreamWriteInteger(s, 0);
  if (Lines) {
    ListOfLines(s, WithNumbers);
  } else {
    StreamWriteInteger(s, static_cast<int32_t>(s.Position() + 8));
    StreamWriteInteger(s, 0);
    StreamWriteString(s, "");
  }
  StreamWriteInteger(s, 0);
  StreamWriteInt64(s, 0);
  return s.ToString();
}

// A catalogue of one backup whose log is Log, of Files files of no version in one folder, or of
// one file with a folder table of 16 M lines and their numbers.
std::string Catalogue(const std::string& Log, int32_t Files, bool FolderLines) {
  TMemoryStream s;
  ResponseHeader(s, "TRestoreInitPacketResponse");
  StreamWriteInteger(s, 1);
  StreamWriteInteger(s, 1);
  StreamWriteString(s, "b");
  StreamWriteDateTime(s, 46000);
  StreamWriteDateTime(s, 46000.5);
  StreamWriteString(s, "bench");
  StreamWriteInteger(s, 1);
  StreamWriteString(s, "");
  StreamWriteString(s, Log);
  StreamWriteInteger(s, Files);
  std::string record;
  {
    TMemoryStream r;
    StreamWriteString(r, "f");
    for (int32_t v : {1, 1, 0, -1, 0}) StreamWriteInteger(r, v);
    record = r.ToString();
  }
  for (int32_t i = 0; i < Files; ++i) s.WriteBuffer(record);
  if (FolderLines) {
    StreamWriteString(s, SixteenMillionLines());
    Numbers(s, (size_t{1} << 24) + 1);
  } else {
    StreamWriteString(s, "C:\\");
    StreamWriteInteger(s, 1);
  }
  StreamWriteInteger(s, 0);
  return s.ToString();
}

const std::map<std::string, std::function<std::string()>>& Replies() {
  static const std::map<std::string, std::function<std::string()>> replies = {
      {"start-lines", [] { return StartReply("s", true, false); }},
      {"start-lines-numbered", [] { return StartReply("s", true, true); }},
      {"start-name", [] { return StartReply(std::string(200u << 20, 'n'), false, false); }},
      {"catalogue-lines", [] { return Catalogue("x" + std::string(size_t{1} << 24, '\n') + "y", 0, false); }},
      {"catalogue-folders", [] { return Catalogue("", 1, true); }},
      {"catalogue-records", [] { return Catalogue("", 20000000, false); }},
  };
  return replies;
}

std::string Query(const char* Class, const std::string& ClientError, const std::function<void(TMemoryStream&)>& Rest) {
  TMemoryStream s;
  StreamWriteString(s, Class);
  StreamWriteString(s, ClientError);
  if (Rest) Rest(s);
  return s.ToString();
}

const std::map<std::string, std::function<std::string()>>& Queries() {
  static const std::map<std::string, std::function<std::string()>> queries = {
      {"start-lines",
       [] {
         return Query("TStartBackupPacket", SixteenMillionLines(), [](TMemoryStream& S) {
           StreamWriteString(S, "b");
           StreamWriteString(S, "");
           StreamWriteInteger(S, 0);
           StreamWriteInteger(S, 1);
           for (int i = 0; i < 3; ++i) StreamWriteString(S, "");
           StreamWriteByte(S, 0);
         });
       }},
      {"check-lines",
       [] {
         return Query("TCheckPacketMinimizeServerUL", SixteenMillionLines(), [](TMemoryStream& S) {
           StreamWriteInteger(S, static_cast<int32_t>(S.Position() + 8));
           StreamWriteInteger(S, 0);
           StreamWriteString(S, "");
         });
       }},
      {"check-folders",
       [] { return Query("TCheckPacketMinimizeServerUL", "", [](TMemoryStream& S) { ListOfLines(S, true); }); }},
      {"group-keepalives",
       [] {
         TKeepAlivePacket keepAlive;
         TMemoryStream one;
         keepAlive.SaveToStream(one);
         return Query("TGroupedPacket", "", [&](TMemoryStream& S) {
           StreamWriteInteger(S, 10000000);
           for (int i = 0; i < 10000000; ++i) S.WriteBuffer(one.View());
         });
       }},
  };
  return queries;
}

int Usage() {
  std::cerr << "usage: ulvoHostilePeer serve --pki DIR CASE | send --server HOST:PORT --cert FILE CASE\n"
               "replies:";
  for (const auto& [name, make] : Replies()) std::cerr << " " << name;
  std::cerr << "\nqueries:";
  for (const auto& [name, make] : Queries()) std::cerr << " " << name;
  std::cerr << "\n";
  return 2;
}

int Serve(const std::string& Pki, const std::string& Case) {
  const auto reply = Replies().find(Case);
  if (reply == Replies().end()) return Usage();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto core = std::make_shared<TExchangeCore>();
  core->AddAccount({"bench", MD5DigestToStr(MD5OfString(Env("ULVO_ACCOUNT_PASSWORD"))), Env("ULVO_ACCOUNT_CKEY"),
                    "support-bench"});
  // The reply and the session id the client then keeps.
  core->AddFault(1, {TFaultKind::PlainReply, reply->second() + std::string(kSessionIDLength, 's')});
  TServerConfig config;
  config.CACertPem = ReadText(std::filesystem::path(Pki) / "ca.pem");
  config.CertPem = ReadText(std::filesystem::path(Pki) / "server.pem");
  config.KeyPem = ReadText(std::filesystem::path(Pki) / "server.key");
  config.IoTimeout = 60000;
  TTestServer server(config, core);
  server.Transcript().SetKeepInMemory(false);
  std::cout << "Listening on 127.0.0.1:" << server.Start() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}

int Send(const std::string& Server, const std::string& Cert, const std::string& Case) {
  const auto query = Queries().find(Case);
  if (query == Queries().end()) return Usage();
  LoadTlsLibrary();
  TAbstractClient client;
  client.SetServerHostName(Server);
  client.SetUsername("bench");
  client.SetPassword(Env("ULVO_ACCOUNT_PASSWORD"));
  client.SetcKey(Env("ULVO_ACCOUNT_CKEY"));
  client.SetSupportID("support-bench");
  client.SetClientCertFile(std::filesystem::absolute(Cert).string());
  client.SetClientCertPass(Env("ULVO_CONTAINER_PASSWORD"));
  client.ReconnectAttempts = 0;
  try {
    client.ConnectSession("");
    TMemoryStream plain(query->second()), reply;
    bool reconnected = false;
    client.ExchangePacket(plain, reply, reconnected);
    std::cout << "answered: " << reply.Size() << " bytes" << std::endl;
  } catch (const std::exception& e) {
    std::cout << "refused: " << e.what() << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "serve" && args[1] == "--pki") return Serve(args[2], args[3]);
  if (args.size() == 6 && args[0] == "send" && args[1] == "--server" && args[3] == "--cert")
    return Send(args[2], args[4], args[5]);
  return Usage();
}
