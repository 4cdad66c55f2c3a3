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

// The folder of the running program (from /proc/self/exe), with its trailing delimiter.
std::string ProgramFolder();
// A path the settings give: an absolute path is used as it is, a relative one is taken from
// the program's folder (not from the current folder, which a service does not choose).
std::string ExpandProgramRelativePath(std::string_view Path);
