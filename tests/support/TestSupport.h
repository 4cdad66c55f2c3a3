// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh folder under the system temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return FPath; }
  std::string str() const { return FPath.string(); }
  std::filesystem::path operator/(std::string_view Name) const { return FPath / Name; }

 private:
  std::filesystem::path FPath;
};

// Bytes from a hexadecimal text; blanks are ignored ("02 00 00 00").
std::string Hex(std::string_view Text);
// Lower-case hexadecimal text of bytes, without blanks.
std::string ToHex(std::string_view Bytes);

void WriteFile(const std::filesystem::path& Path, std::string_view Bytes);
std::string ReadFile(const std::filesystem::path& Path);

// What a program run by RunCaptured said and how it ended.
struct TCapturedRun {
  int Status = -1;  // the exit status, -1 when it did not exit by itself
  std::string Out, Err;
};
// Runs Argv (the program's path first) with the caller's environment less its ULVO_ variables,
// plus Environment, in WorkingFolder (the caller's own when empty), and reads its output and
// errors to their end; a program still running after TimeLimitSeconds is killed and the test
// fails.
TCapturedRun RunCaptured(const std::vector<std::string>& Argv, const std::vector<std::string>& Environment,
                         int TimeLimitSeconds = 60, const std::string& WorkingFolder = "");

}  // namespace testsupport
