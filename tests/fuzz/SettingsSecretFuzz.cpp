// The scrambled secrets and the per-user settings file that holds them. The first input byte
// picks what the rest is:
//   0  a stored value: unscrambling it either refuses it or gives the bytes at the clear
//      positions, within the value
//   1  a secret and the filler draws: a secret the scrambled form takes comes back from it,
//      and its stored form has the documented shape
//   2  a settings file's text, read by the console's and the service's readers: a read that
//      succeeds gives secrets that, scrambled again into a file, read back unchanged
#include <cstddef>
#include <cstdint>
#include <string>

#include "ConnectSettings.h"
#include "FuzzSupport.h"
#include "IniFile.h"
#include "SecretScramble.h"
#include "SettingsKeys.h"

namespace {

// Filler draws taken from the input (the first one used up gives the lowest value).
TRandomInRange DrawsFrom(std::string_view Draws) {
  return [Draws, at = size_t{0}](int Low, int High) mutable {
    const uint8_t b = at < Draws.size() ? static_cast<uint8_t>(Draws[at++]) : 0;
    return Low + b % (High - Low + 1);
  };
}

void StoredValue(std::string_view Stored) {
  std::string clear;
  try {
    clear = UnscrambleSecret(Stored);
  } catch (const ESecretError&) {
    FUZZ_CHECK(Stored.size() >= ScrambleMinLength);
    return;
  }
  FUZZ_CHECK(clear.size() <= Stored.size());
  // A stored value longer than the scrambled form (edited by hand) gives up to as many clear
  // bytes as its length field counts, taken from the clear positions within the value.
  if (Stored.size() >= ScrambleMinLength) {
    FUZZ_CHECK(clear.size() <= size_t{0xFF} - ScrambleLengthOffset);
    for (size_t i = 0; i < clear.size(); ++i)
      FUZZ_CHECK(clear[i] == Stored[ScrambleFirstPosition - 1 + i * ScrambleStride]);
  }
}

void RoundTrip(std::string_view Clear, std::string_view Draws) {
  std::string stored;
  try {
    stored = ScrambleSecret(Clear, DrawsFrom(Draws));
  } catch (const ESecretError&) {
    FUZZ_CHECK(Clear.size() > ScrambleMaxClearLength || Clear.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos);
    return;
  }
  if (Clear.empty()) {
    FUZZ_CHECK(stored.empty());
    return;
  }
  FUZZ_CHECK(stored.size() == ScrambledLength);
  const char last = stored.back();
  FUZZ_CHECK(last >= ScrambleFillerLow && last <= ScrambleFillerHigh && last != ' ');
  FUZZ_CHECK(UnscrambleSecret(stored) == Clear);
  // The settings file gives it back too.
  TIniText text;
  text.WriteValue(SectionConnect, KeyPassword, stored);
  FUZZ_CHECK(ReadConnectSettings(TIniText(text.Text()), TSettingsReader::Service).Password == Clear);
}

void SettingsText(std::string_view Text, std::string_view Draws) {
  for (const TSettingsReader reader : {TSettingsReader::Console, TSettingsReader::Service}) {
    _CONNECT_SVR s;
    try {
      s = ReadConnectSettings(TIniText(Text), reader, "/home/anna/Restauration");
    } catch (const ESettingsError&) {
      continue;
    }
    TIniText again;
    try {
      again.WriteValue(SectionConnect, KeyPassword, ScrambleSecret(s.Password, DrawsFrom(Draws)));
      again.WriteValue(SectionConnect, KeyPwdCert, ScrambleSecret(s.PwdCert, DrawsFrom(Draws)));
      again.WriteValue(SectionConnect, KeyKeycom, ScrambleSecret(s.KeyCom, DrawsFrom(Draws)));
      again.WriteValue(SectionConnect, KeyKeyData, ScrambleSecret(s.KeyData, DrawsFrom(Draws)));
      again.WriteValue(SectionConnect, KeyProxyPass, ScrambleSecret(s.ProxyPass, DrawsFrom(Draws)));
    } catch (const ESecretError&) {
      continue;  // a secret the file holds but the scrambled form cannot (too long, a CR)
    }
    const _CONNECT_SVR back = ReadConnectSettings(TIniText(again.Text()), reader);
    FUZZ_CHECK(back.Password == s.Password);
    FUZZ_CHECK(back.PwdCert == s.PwdCert);
    FUZZ_CHECK(back.KeyCom == s.KeyCom);
    FUZZ_CHECK(back.KeyData == s.KeyData);
    FUZZ_CHECK(back.ProxyPass == s.ProxyPass);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput in(Data, Size);
  switch (in.Byte() % 3) {
    case 0: StoredValue(in.Rest()); break;
    case 1: {
      const std::string_view clear = in.Part();
      RoundTrip(clear, in.Rest());
      break;
    }
    default: {
      const std::string_view text = in.Part('\0');
      SettingsText(text, in.Rest());
      break;
    }
  }
  return 0;
}
