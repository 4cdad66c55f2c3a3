// Every rule about the shape of a path lives here, with the Windows rules turned into their
// Linux equivalents: "/" is the only delimiter, names compare exactly (case-sensitive), the
// volume of a path is its mount point, a network folder is one on a network file system.
#pragma once

#include <string>
#include <string_view>

constexpr char PathDelim = '/';

// The folder part of a path, with its trailing delimiter ("/a/b/c.txt" -> "/a/b/"); empty
// when the path has no delimiter.
std::string ExtractFilePath(std::string_view Path);
// The name after the last delimiter ("/a/b/c.txt" -> "c.txt").
std::string ExtractFileName(std::string_view Path);
std::string IncludeTrailingPathDelimiter(std::string_view Path);
// Removes one trailing delimiter, but never turns the root "/" into "".
std::string ExcludeTrailingPathDelimiter(std::string_view Path);
// File names compare exactly on this system.
inline bool SameFileName(std::string_view A, std::string_view B) { return A == B; }
// The order of file names in sorted lists: byte order, consistent with SameFileName.
inline int CompareFileNames(std::string_view A, std::string_view B) {
  const int c = A.compare(B);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
