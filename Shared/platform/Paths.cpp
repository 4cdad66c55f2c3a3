#include "Paths.h"

std::string ExtractFilePath(std::string_view Path) {
  const size_t pos = Path.rfind(PathDelim);
  return pos == std::string_view::npos ? std::string() : std::string(Path.substr(0, pos + 1));
}

std::string ExtractFileName(std::string_view Path) {
  const size_t pos = Path.rfind(PathDelim);
  return std::string(pos == std::string_view::npos ? Path : Path.substr(pos + 1));
}

std::string IncludeTrailingPathDelimiter(std::string_view Path) {
  std::string s(Path);
  if (s.empty() || s.back() != PathDelim) s += PathDelim;
  return s;
}

std::string ExcludeTrailingPathDelimiter(std::string_view Path) {
  std::string s(Path);
  if (s.size() > 1 && s.back() == PathDelim) s.pop_back();
  return s;
}
