#include "Paths.h"

#include <filesystem>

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

std::string ProgramFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return IncludeTrailingPathDelimiter(std::filesystem::current_path(ec).string());
  return ExtractFilePath(exe.string());
}

std::string ExpandProgramRelativePath(std::string_view Path) {
  if (!Path.empty() && Path.front() == PathDelim) return std::string(Path);
  return ProgramFolder() + std::string(Path);
}
