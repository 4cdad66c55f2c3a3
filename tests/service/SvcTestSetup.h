// The account the reference server knows for the service's runs, the connection part of the
// settings file a console would have written for it, and the service's options for a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ProtocolCore.h"
#include "MD5.h"
#include "SecretScramble.h"
#include "SvcUlvo.h"

namespace svctest {

// Its login makes the support ID of the connection test ("a.b@c" -> "adotbatc").
inline constexpr const char* kLogin = "a.b@c";
inline constexpr const char* kSupport = "adotbatc";
inline constexpr const char* kDataKey = "cle-des-donnees";

// Gives the server the service's account, next to the fixture's own.
inline void AddServiceAccount(TExchangeCore& Core) {
  Core.AddAccount({kLogin, MD5DigestToStr(MD5OfString("secret")), "ckey", kSupport, "Support du service", 0});
}

// The [CONNECT] and [COMPATIBILITY] sections for a server on 127.0.0.1:Port, secrets scrambled
// as the console stores them.
inline std::string ConnectSettings(uint16_t Port, const std::string& Certificate, const std::string& Password,
                                   const std::string& SupportID) {
  return "[CONNECT]\nadresseip=127.0.0.1:" + std::to_string(Port) + "\nlogin=" + kLogin +
         "\npassword=" + ScrambleSecret(Password) + "\ncertificat=" + Certificate +
         "\npwdcert=" + ScrambleSecret("pw") + "\nKeycom=" + ScrambleSecret("ckey") +
         "\nKeyData=" + ScrambleSecret(kDataKey) + "\nSupportID=" + SupportID +
         "\n[COMPATIBILITY]\nUseVSS=0\n";
}

// The service's options for a test over the data folder DataFolder: no pauses, a connection
// test that a slow machine still passes (only a hang is given up), clients with long
// time-outs and no snapshot helper (its pipe in Dir, where none listens). The caller adds
// where the log goes and what follows the users' runs.
inline TSvcOptions TestOptions(const std::string& DataFolder, const std::filesystem::path& Dir) {
  TSvcOptions o;
  o.DataFolder = DataFolder;
  o.PurgePause = o.StopPause = std::chrono::milliseconds(0);
  o.TestPollInterval = std::chrono::milliseconds(100);
  o.TestPollLimit = 600;
  o.AfterUsers = [](const std::vector<std::string>&, const std::string&) {};
  o.PrepareClient = [Dir](TBackupClient& Client) {
    Client.SendTimeout = 60000;
    Client.ReceiveTimeout = 60000;
    Client.SetVssPipeFolder((Dir / "pas-de-pipe").string());
  };
  o.ComputerName = "POSTE";
  return o;
}

}  // namespace svctest
