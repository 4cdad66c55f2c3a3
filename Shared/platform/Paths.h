// Every rule about the shape of a path lives here, with the Windows rules turned into their
// Linux equivalents: "/" is the only delimiter, names compare exactly (case-sensitive), the
// volume of a path is its mount point, a network folder is one on a network file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Whether the path starts at the root (Windows: holds a drive colon or starts with "\\").
bool IsAbsolutePath(std::string_view Path);
// The full form of a path: relative to the working folder when not absolute, with "." and
// ".." steps and doubled delimiters removed, symbolic links left as they are (lexical, like
// the Windows full-path expansion). Empty only for an empty Path.
std::string ExpandFileName(std::string_view Path);
// The folder of the running program (/proc/self/exe), with its trailing delimiter.
std::string ProgramFolder();

// The extended-length form of a path. Linux has no 260-character limit and no prefix that
// lifts one, so the path is returned as given; callers keep calling it where long paths
// matter.
std::string ToLongPath(std::string_view Path);

// Volumes are mount points. A mount as /proc/self/mountinfo lists it.
struct TMountEntry {
  std::string MountPoint;  // without trailing delimiter, except the root "/"
  std::string FsType;      // "ext4", "nfs4", "fuse.sshfs"...
  std::string Source;      // "/dev/sda1", "srv:/export"...
  bool operator==(const TMountEntry&) const = default;
};
using TMountTable = std::vector<TMountEntry>;

// Parses the text of a mountinfo file; malformed lines are skipped.
TMountTable ParseMountInfo(std::string_view Text);
// The mounts of this process now (empty when /proc cannot be read).
TMountTable ReadMountTable();
// The mount that holds Path (expanded first): the latest mount whose mount point is Path or
// one of its parent folders. nullptr when none does (empty table, relative path...).
const TMountEntry* MountOfPath(std::string_view Path, const TMountTable& Mounts);

// A network file system: nfs, cifs/smb, sshfs and their kin.
bool IsNetworkFileSystem(std::string_view FsType);
// A file system on a fixed or removable disk (ext4, xfs, btrfs, vfat, ntfs...); not a network,
// optical (iso9660, udf), memory (tmpfs, ramfs) or virtual one.
bool IsLocalDiskFileSystem(std::string_view FsType);

// Whether Path lies on a fixed or removable local disk, the drives that snapshots cover.
// Relative paths and paths on network, optical, memory or unknown file systems are not.
bool IsLocalDrivePath(std::string_view Path);
bool IsLocalDrivePath(std::string_view Path, const TMountTable& Mounts);
