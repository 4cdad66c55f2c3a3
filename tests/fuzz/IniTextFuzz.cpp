// INI text read from hostile bytes (the settings files are written by hand, by the console and
// by older versions). Parts: the file's text, then a section, a key and a value to write.
// Written back, a text reads back the same values and the same lines; a value written is the
// value read, and no other value changes; the integer form reads the numbers it writes.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "FuzzSupport.h"
#include "IniFile.h"

namespace {

std::string Without(std::string_view Text, std::string_view Drop) {
  std::string out;
  for (char c : Text)
    if (Drop.find(c) == std::string_view::npos) out += c;
  return out;
}

std::string_view TrimBlanks(std::string_view S) {
  const size_t b = S.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return S.substr(b, S.find_last_not_of(" \t\r") - b + 1);
}

// Every value the text gives, by section and key as the first of each name is found.
std::map<std::pair<std::string, std::string>, std::string> AllValues(const TIniText& Ini) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  TStringList sections, keys;
  Ini.ReadSections(sections);
  for (const auto& s : sections) {
    Ini.ReadSection(s.Text, keys);
    for (const auto& k : keys) {
      std::string v;
      FUZZ_CHECK(Ini.ReadValue(s.Text, k.Text, v));
      out.emplace(std::make_pair(s.Text, k.Text), v);
    }
  }
  return out;
}

std::string Upper(std::string S) {
  for (char& c : S)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return S;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput input(Data, Size);
  const std::string_view text = input.Part('\0');
  const TIniText ini(text);
  const std::string written = ini.Text();
  const TIniText again(written);
  const auto values = AllValues(ini);
  FUZZ_CHECK(AllValues(again) == values);
  // Lines are written with the file's first line ending, so a file of mixed endings is made
  // uniform; a line that ended in several CRs and LF loses one CR at each write (CRs that no
  // value holds: they are blanks). Nothing else changes and the text never grows.
  const std::string rewritten = again.Text();
  FUZZ_CHECK(rewritten.size() <= written.size());
  FUZZ_CHECK(Without(rewritten, "\r") == Without(written, "\r"));

  // One value written where a caller would: names without line breaks, a section name
  // without "]", a key that is a key (not a comment or a header, no "=").
  const std::string section(TrimBlanks(Without(input.Part('\0'), "]\r\n")));
  const std::string key(TrimBlanks(Without(input.Part('\0'), "=\r\n")));
  const std::string value = Without(input.Part('\0'), "\r\n");
  if (!key.empty() && key[0] != ';' && key[0] != '[') {
    TIniText edited(written);
    edited.WriteValue(section, key, value);
    std::string read;
    FUZZ_CHECK(edited.ReadValue(section, key, read));
    std::string_view expected = TrimBlanks(value);
    if (expected.size() >= 2 && (expected.front() == '"' || expected.front() == '\'') &&
        expected.back() == expected.front())
      expected = expected.substr(1, expected.size() - 2);
    FUZZ_CHECK(read == expected);
    // The rest of the file reads as before.
    auto after = AllValues(edited);
    for (const auto& [name, v] : values) {
      if (Upper(name.first) == Upper(section) && Upper(name.second) == Upper(key)) continue;
      const auto it = after.find(name);
      FUZZ_CHECK(it != after.end() && it->second == v);
    }
    // And the edit survives the file's own round trip.
    const TIniText reread(edited.Text());
    std::string read2;
    FUZZ_CHECK(reread.ReadValue(section, key, read2) && read2 == read);
  }

  const int32_t number = static_cast<int32_t>(std::hash<std::string_view>{}(input.Rest()));
  FUZZ_CHECK(IniStrToIntDef(std::to_string(number), number ^ 1) == number);
  (void)IniStrToIntDef(text.substr(0, 40), 0);
  return 0;
}
