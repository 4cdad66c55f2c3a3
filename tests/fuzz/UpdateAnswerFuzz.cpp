// The update server's answers: the published package number (versionV2.txt), read by the
// updater and the service's daily check, and the updater's published digest (updaterMd5.php),
// checked by the self-update before anything is downloaded. The first input byte picks the
// reader. A number other than the default must be exactly what the text spells (an optional
// sign, then decimal digits); a digest accepted must be 32 lower-case hexadecimal digits that
// the body holds, blanks around them aside.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "MainUpdater.h"
#include "UpdateServer.h"

namespace {

// The number a text of a sign and decimal digits spells, when it fits in an int.
bool PlainNumber(std::string_view Text, int& Value) {
  bool negative = false;
  if (!Text.empty() && (Text[0] == '+' || Text[0] == '-')) {
    negative = Text[0] == '-';
    Text.remove_prefix(1);
  }
  if (Text.empty()) return false;
  int64_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > int64_t{1} << 32) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  Value = static_cast<int>(v);
  return true;
}

void VersionText(std::string_view Body) {
  const int n = ParseVersionText(Body);
  int spelled = 0;
  if (n != DefaultPackageNumber) FUZZ_CHECK(PlainNumber(Body, spelled) && spelled == n);
  // Digits alone are always read as themselves.
  if (!Body.empty() && Body[0] != '+' && Body[0] != '-' && PlainNumber(Body, spelled))
    FUZZ_CHECK(n == spelled);
  FUZZ_CHECK(ParseVersionText(std::to_string(n)) == n);
}

void DigestText(std::string_view Body) {
  const std::string digest = ParseDigestText(Body);
  if (digest.empty()) return;
  FUZZ_CHECK(digest.size() == 32);
  for (char c : digest) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  const size_t at = Body.find_first_not_of(" \t\r\n\v\f");
  FUZZ_CHECK(at != std::string_view::npos && Body.size() >= at + 32);
  for (size_t i = 0; i < 32; ++i)
    FUZZ_CHECK(std::tolower(static_cast<unsigned char>(Body[at + i])) == static_cast<unsigned char>(digest[i]));
  FUZZ_CHECK(Body.find_first_not_of(" \t\r\n\v\f", at + 32) == std::string_view::npos);
  FUZZ_CHECK(ParseDigestText(digest) == digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput in(Data, Size);
  const uint8_t pick = in.Byte();
  const std::string_view body = in.Rest();
  if (pick & 1)
    DigestText(body);
  else
    VersionText(body);
  return 0;
}
