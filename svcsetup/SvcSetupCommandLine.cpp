/*
 * Sorts the words in one pass from left to right into options, then account and password. The
 * first bad option or --help ends the pass at once, while the number of words is checked only
 * after the loop.
 */
#include "SvcSetupCommandLine.h"

TSvcSetupCommandLine ParseSvcSetupCommandLine(const std::vector<std::string>& Arguments) {
  TSvcSetupCommandLine line;
  auto refuse = [&line](std::string Why) {
    line.Action = TSvcSetupCommandLine::TAction::Refused;
    line.Error = std::move(Why);
    return line;
  };
  std::vector<std::string> words;
  bool options = true;
  for (size_t i = 0; i < Arguments.size(); ++i) {
    const std::string& a = Arguments[i];
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--help" || a == "-h")) {
      line.Action = TSvcSetupCommandLine::TAction::Help;
      return line;
    } else if (options && a == "--service") {
      if (i + 1 >= Arguments.size() || Arguments[i + 1].empty()) return refuse("--service needs a service name");
      line.Service = Arguments[++i];
    } else if (options && a.size() > 1 && a[0] == '-') {
      // A lone "-" is too short to count as an option and is kept as a word.
      return refuse("unknown argument \"" + a + "\"");
    } else {
      // The account ends the options: the password may be any word.
      options = false;
      words.push_back(a);
    }
  }
  if (words.size() > 2) return refuse("one argument too many: \"" + words[2] + "\"");
  if (!words.empty()) line.Account = words[0];
  if (words.size() > 1) line.Password = words[1];
  return line;
}
