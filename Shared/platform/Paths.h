// Every rule about the shape of a path lives here, with the Windows rules turned into their
// Linux equivalents: "/" is the only delimiter, names compare exactly (case-sensitive), the
// volume of a path is its mount point, a network folder is one on a network file system.
#pragma once

#include <stdexcept>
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
// The order of file names in sorted lists: byte order, consistent with SameFileName.
inline int CompareFileNames(std::string_view A, std::string_view B) {
  const int c = A.compare(B);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Whether the path starts at the root (Windows: holds a drive colon or starts with "\\").
bool IsAbsolutePath(std::string_view Path);
// The full form of a path: relative to the working folder when not absolute, with "." and
// ".." steps and doubled delimiters removed, symbolic links left as they are (lexical, like
// the Windows full-path expansion). Empty only for an empty Path.
std::string ExpandFileName(std::string_view Path);
// A path given on a command line in its full form: relative to the working folder when not
// absolute (never to the program's folder, where a callee may look for a bare name), "." and
// ".." steps removed lexically. False, with the system's reason in Error, when the working
// folder cannot be known.
bool CommandLinePath(const std::string& Path, std::string& Full, std::string& Error);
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

// ---- Mount points of sets and snapshot mapping -------------------------------------------
// The Windows "volume" of a path (its drive letter, or the server and share of a UNC path)
// is, here, the mount point that holds it; a network folder is one on a network file system.
// A snapshot of a volume is a folder that mirrors its mount point: the same path, relative
// to the mount point, lies under the snapshot root.
//
// Windows path forms are never translated: a drive letter ("C:\Data") or a UNC path
// ("\\srv\share") is not an absolute path here, "\" is an ordinary character of a file name,
// and the long-path prefixes ("\\?\", "\\?\UNC\") are not needed.

// The mount point that holds a path, with the symbolic links of its existing part resolved
// (a folder reached through a link lies on the link's target volume); empty when none is
// known (relative path, no mount table).
std::string MountPointOf(std::string_view Path);
// True when the path lies on a network file system (links resolved as above).
bool IsNetworkPath(std::string_view Path);

// True when Path is Folder or lies below it (whole names compared, "/a" does not hold "/ab").
bool PathIsUnder(std::string_view Path, std::string_view Folder);
// The absolute path with every link resolved; empty when some part of it does not exist or
// cannot be reached.
std::string RealPathOf(const std::string& Path);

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
// ---- End of mount points of sets and snapshot mapping ------------------------------------

// ---- Restore destinations -----------------------------------------------------------------
// A restore catalogue's names come from the server: they are data, not paths, and only the
// routine below turns one into a path to write.

// A catalogue name that cannot become a destination path; the message names it.
class EUnsafeRestoreName : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The comparison key of a catalogue name: the name as it lies under a restore folder, that is
// without its leading delimiters ("/home/u/x" -> "home/u/x"; the Windows form dropped the
// drive's colon or the "\\" of a network name instead). Keys compare as file names do
// (CompareFileNames), exactly.
std::string RestoreNameKey(std::string_view Name);

// The path to which a catalogue file is restored. Name is the file's full catalogue name as
// the server sent it (folder text and name, in the ANSI code page). With a RestoreFolder, the
// destination is that folder followed by the name's key ("/home/u/x" into "/restore" gives
// "/restore/home/u/x"); with an empty one, the file is restored in place and the name must be
// absolute. The result is UTF-8. Raises EUnsafeRestoreName for a name that is empty, holds a
// NUL byte, an empty, "." or ".." component or ends with a delimiter, that the code page
// cannot turn into text, or whose destination would lie outside the folder.
std::string RestoreDestinationPath(std::string_view RestoreFolder, std::string_view Name);
