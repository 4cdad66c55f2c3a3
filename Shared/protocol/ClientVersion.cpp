/*
 * Parses a dotted version into four numbers and joins them to the program's file name, which is
 * read from the running process's own link.
 */
#include "ClientVersion.h"

#include <array>
#include <filesystem>
#include <system_error>

std::string ClientVersionText(std::string_view ProgramFileName, std::string_view Version) {
  std::array<unsigned long, 4> numbers{};
  size_t pos = 0;
  for (unsigned long& n : numbers) {
    if (pos > Version.size()) break;
    const size_t dot = std::min(Version.find('.', pos), Version.size());
    n = 0;
    for (size_t i = pos; i < dot; ++i) {
      // Tested before each further digit, so n stays below 655360. A non-digit zeroes only its own
      // number: "1.x.6" gives 1.0.6.0.
      if (Version[i] < '0' || Version[i] > '9' || n > 65535) {
        n = 0;
        break;
      }
      n = n * 10 + static_cast<unsigned long>(Version[i] - '0');
    }
    pos = dot + 1;
  }
  std::string text(ProgramFileName);
  text += '|';
  if (numbers[0] == 0) return text + "ignore";
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(numbers[i]);
  }
  return text;
}

std::string GetClientVersion() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return ClientVersionText(error ? std::string() : exe.filename().string(), ULVO_VERSION);
}
