// What the fuzz targets share: the property check, which names itself and aborts (libFuzzer
// and the corpus replay both report the input that caused it), and the splitting of one input
// into the parts a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <initializer_list>
#include <string_view>

#define FUZZ_CHECK(Condition)                                                                     \
  do {                                                                                            \
    if (!(Condition)) {                                                                           \
      std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #Condition); \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)

// Takes an input apart from its front: single bytes for choices, and parts that each end at a
// separator byte, so that a mutation in one part leaves the others where they were.
class TFuzzInput {
 public:
  TFuzzInput(const uint8_t* Data, size_t Size) : FRest(reinterpret_cast<const char*>(Data), Size) {}
  explicit TFuzzInput(std::string_view Bytes) : FRest(Bytes) {}

  // The next byte, 0 once the input is used up.
  uint8_t Byte() {
    if (FRest.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(FRest.front());
    FRest.remove_prefix(1);
    return b;
  }
  // Everything up to the next separator (taken too), or the rest.
  std::string_view Part(char Separator = '\xFF') {
    const size_t end = FRest.find(Separator);
    const std::string_view part = FRest.substr(0, end);
    FRest.remove_prefix(end == std::string_view::npos ? FRest.size() : end + 1);
    return part;
  }
  std::string_view Rest() {
    const std::string_view rest = FRest;
    FRest = {};
    return rest;
  }
  bool Empty() const { return FRest.empty(); }

 private:
  std::string_view FRest;
};

// The inverse of TFuzzInput::Part for the seed writer: the parts joined by the separator.
inline std::string JoinFuzzParts(std::initializer_list<std::string_view> Parts, char Separator = '\xFF') {
  std::string out;
  bool first = true;
  for (std::string_view p : Parts) {
    if (!first) out += Separator;
    out.append(p);
    first = false;
  }
  return out;
}

// The message key of the reply target and the password of the container target, shared with
// the seed writer so that its sealed seeds open.
inline std::string FuzzMessageKeyText() {
  return "5f4dcc3b5aa765d61d8327deb882cf99ckeysupport-fuzz8b1a9953c4611296a827abf8c47804d7";
}
inline std::string FuzzCertificatePassword() { return "fuzz-password"; }
