// The account the reference server knows for the service's runs, and the connection part of the
// settings file a console would have written for it.
#pragma once

#include <cstdint>
#include <string>

#include "ProtocolCore.h"
#include "MD5.h"
#include "SecretScramble.h"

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

}  // namespace svctest
