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

// ---- Mount points and snapshot mapping ---------------------------------------------------
// The Windows "volume" of a path (its drive letter, or the server and share of a UNC path)
// is, here, the mount point that holds it. A network folder is one whose mount is a network
// file system. A snapshot of a volume is a folder that mirrors the mount point: the same
// path, relative to the mount point, lies under the snapshot root.
//
// Windows path forms have no meaning on Linux and are never translated: a drive letter
// ("C:\Data") or a UNC path ("\\srv\share") is not an absolute path here, "\" is an ordinary
// character of a file name, and the long-path prefixes ("\\?\", "\\?\UNC\") are not used
// since Linux paths need none.

#include <vector>

// One line of /proc/self/mountinfo: where the file system is mounted and its type
// ("ext4", "nfs4", "fuse.sshfs"...).
struct TMountEntry {
  std::string MountPoint;
  std::string FileSystemType;
};

// The lines of a mountinfo text, in order; malformed lines are left out. Octal escapes of
// the mount point ("\040" for a blank) are decoded.
std::vector<TMountEntry> ParseMountInfo(std::string_view Text);
// The current process's mount table; empty when it cannot be read.
std::vector<TMountEntry> ReadMountTable();

// True for the file systems whose files live on another machine (nfs, cifs, sshfs...).
bool IsNetworkFileSystemType(std::string_view FileSystemType);

// The entry of the mount that holds an absolute path: the longest mount point that is the
// path or one of its parent folders, the last mounted winning among equal ones. The path is
// taken lexically ("." and ".." resolved, symbolic links not followed). Null for a relative
// path or an empty table.
const TMountEntry* FindMountOf(std::string_view Path, const std::vector<TMountEntry>& Table);
// The mount point that holds a path, with symbolic links of its existing part resolved;
// empty when none is known (relative path, no mount table).
std::string MountPointOf(std::string_view Path);
// True when the path lies on a network file system.
bool IsNetworkPath(std::string_view Path);

// "/a/./b//c/../d" -> "/a/b/d"; a trailing delimiter is kept. ".." never climbs above "/".
std::string NormalizePath(std::string_view Path);
// True when Path is Folder or lies below it (whole names compared, "/a" does not hold "/ab").
bool PathIsUnder(std::string_view Path, std::string_view Folder);

// The path of Path inside a snapshot of the volume mounted at MountPoint whose root is
// SnapshotRoot: the root followed by the path relative to the mount point
// ("/snap/1", "/home", "/home/u/Data" -> "/snap/1/u/Data"). Raises std::invalid_argument
// when the path does not lie under the mount point.
std::string MapToSnapshotPath(std::string_view SnapshotRoot, std::string_view MountPoint,
                              std::string_view Path);
// The reverse: a path found inside the snapshot, written back under the mount point. A path
// outside the snapshot root is returned unchanged.
std::string MapFromSnapshotPath(std::string_view SnapshotPath, std::string_view SnapshotRoot,
                                std::string_view MountPoint);
// ---- End of mount points and snapshot mapping --------------------------------------------
