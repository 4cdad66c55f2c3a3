/*
 * Normalises path text, finds the mount that holds a path, maps paths between a volume and its
 * snapshot, and turns catalogue names into restore destinations. Most routines work on text alone,
 * so they accept paths that do not exist; the mount table, symbolic links and the working folder
 * are read from the system where needed. Mount lookups go from mountinfo text to a table, then to
 * the longest mount point that contains the expanded path. Lookups by MountPointOf and
 * IsNetworkPath first resolve the links of the part that exists. Snapshot mapping and restore
 * checks share PathIsUnder, which compares whole path components.
 */
#include "Paths.h"

#include "CodePage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

std::string ExtractFilePath(std::string_view Path) {
  const size_t pos = Path.rfind(PathDelim);
  return pos == std::string_view::npos ? std::string() : std::string(Path.substr(0, pos + 1));
}

// A path that ends with a delimiter has an empty name: "/a/b/" gives "".
std::string ExtractFileName(std::string_view Path) {
  const size_t pos = Path.rfind(PathDelim);
  return std::string(pos == std::string_view::npos ? Path : Path.substr(pos + 1));
}

std::string IncludeTrailingPathDelimiter(std::string_view Path) {
  std::string s(Path);
  // An empty path becomes "/", so a caller for whom empty means "no folder" must test for that
  // before calling.
  if (s.empty() || s.back() != PathDelim) s += PathDelim;
  return s;
}

std::string ExcludeTrailingPathDelimiter(std::string_view Path) {
  std::string s(Path);
  if (s.size() > 1 && s.back() == PathDelim) s.pop_back();
  return s;
}

bool IsAbsolutePath(std::string_view Path) { return !Path.empty() && Path.front() == PathDelim; }

std::string ExpandFileName(std::string_view Path) {
  if (Path.empty()) return {};
  std::string full;
  if (!IsAbsolutePath(Path)) {
    std::string cwd(4096, '\0');
    while (!::getcwd(cwd.data(), cwd.size())) {
      // Only a buffer that is too small is worth another try, and the doubling has a limit. On
      // failure the path comes back as given, still relative.
      if (errno != ERANGE || cwd.size() > (1u << 20)) return std::string(Path);
      cwd.resize(cwd.size() * 2);
    }
    // Going through c_str() stops at the NUL that getcwd wrote and drops the rest of the oversized
    // buffer.
    full = cwd.c_str();
    full += PathDelim;
  }
  full += Path;

  // The parts are views into full, which must stay unchanged until out has been built.
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    const size_t pos = rest.find(PathDelim);
    const std::string_view part = rest.substr(0, pos);
    rest = pos == std::string_view::npos ? std::string_view() : rest.substr(pos + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing left to remove, so "/../a" gives "/a". Elsewhere the previous
      // name goes: "/a/./b//../c/" keeps a and c and ends as "/a/c/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) {
    out += PathDelim;
    out += part;
  }
  // A name that ended with a delimiter still names a folder.
  if (out.empty() || full.back() == PathDelim) out += PathDelim;
  return out;
}

std::string ProgramFolder() {
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink neither terminates its result nor reports truncation, so a completely filled buffer
  // counts as a failure. The working folder then stands in for the program's folder.
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) return IncludeTrailingPathDelimiter(ExpandFileName("."));
  exe.resize(static_cast<size_t>(n));
  return ExtractFilePath(exe);
}

bool CommandLinePath(const std::string& Path, std::string& Full, std::string& Error) {
  std::error_code code;
  // The error_code overload reports an unknown working folder through code instead of throwing.
  // Full is left untouched in that case.
  const std::filesystem::path full = std::filesystem::absolute(Path, code);
  if (code) {
    Error = code.message();
    return false;
  }
  Full = full.lexically_normal().string();
  return true;
}

std::string ToLongPath(std::string_view Path) { return std::string(Path); }

namespace {

// mountinfo writes blanks, tabs, new lines and backslashes in names as \ooo octal escapes.
std::string DecodeMountField(std::string_view Field) {
  std::string out;
  for (size_t i = 0; i < Field.size(); ++i) {
    // The bounds test lets a backslash near the end of the field pass through as an ordinary
    // character instead of reading beyond it.
    const auto octal = [&](size_t k) { return k < Field.size() && Field[k] >= '0' && Field[k] <= '7'; };
    if (Field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out += static_cast<char>((Field[i + 1] - '0') * 64 + (Field[i + 2] - '0') * 8 + (Field[i + 3] - '0'));
      i += 3;
    } else {
      out += Field[i];
    }
  }
  return out;
}

bool IsOneOf(std::string_view Value, std::initializer_list<std::string_view> Set) {
  return std::find(Set.begin(), Set.end(), Value) != Set.end();
}

}  // namespace

TMountTable ParseMountInfo(std::string_view Text) {
  TMountTable table;
  std::istringstream lines{std::string(Text)};
  std::string line;
  while (std::getline(lines, line)) {
    // Splitting on blanks works because blanks inside names are still escaped here; decoding must
    // therefore come after the split.
    std::istringstream fields(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(f.begin(), f.end(), "-");
    // The number of optional fields varies, so type and source are located from the dash. In "36
    // 35 98:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash has index 7, with the type at 8 and
    // the source at 9. Six fields must precede it and two must follow.
    if (f.size() < 7 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) continue;
    TMountEntry e;
    e.MountPoint = DecodeMountField(f[4]);
    if (!IsAbsolutePath(e.MountPoint)) continue;
    e.MountPoint = ExcludeTrailingPathDelimiter(e.MountPoint);
    e.FsType = DecodeMountField(*(dash + 1));
    e.Source = DecodeMountField(*(dash + 2));
    // Entries keep the order of the text, which MountOfPath relies on to let the later of two
    // mounts on the same point win.
    table.push_back(std::move(e));
  }
  return table;
}

TMountTable ReadMountTable() {
  std::ifstream f("/proc/self/mountinfo");
  // With an empty table MountPointOf returns "", and IsNetworkPath and IsLocalDrivePath return
  // false.
  if (!f) return {};
  return ParseMountInfo(std::string(std::istreambuf_iterator<char>(f), {}));
}

// The result points into Mounts, so the table must outlive it and must not be changed meanwhile.
const TMountEntry* MountOfPath(std::string_view Path, const TMountTable& Mounts) {
  if (!IsAbsolutePath(Path)) return nullptr;
  const std::string full = ExcludeTrailingPathDelimiter(ExpandFileName(Path));
  const TMountEntry* best = nullptr;
  for (const auto& m : Mounts) {
    // The character after the prefix must be a delimiter: "/home2/x" starts with "/home" but has
    // '2' at index 5, so that mount does not hold it. The root needs its own case because its
    // mount point already ends with the delimiter.
    const bool holds = m.MountPoint == "/" || full == m.MountPoint ||
                       (full.size() > m.MountPoint.size() && full.compare(0, m.MountPoint.size(), m.MountPoint) == 0 &&
                        full[m.MountPoint.size()] == PathDelim);
    // A later mount on the same or a deeper point hides the earlier one.
    if (holds && (!best || m.MountPoint.size() >= best->MountPoint.size())) best = &m;
  }
  return best;
}

bool IsNetworkFileSystem(std::string_view FsType) {
  return IsOneOf(FsType, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs", "9p", "ceph",
                          "glusterfs", "fuse.glusterfs", "afs", "ncpfs", "davfs", "fuse.davfs2"});
}

// This is not the opposite of IsNetworkFileSystem: a type such as tmpfs is in neither list, and
// both functions return false for it.
bool IsLocalDiskFileSystem(std::string_view FsType) {
  return IsOneOf(FsType, {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat", "ntfs", "ntfs3",
                          "fuseblk", "f2fs", "jfs", "reiserfs", "hfs", "hfsplus", "zfs", "bcachefs", "nilfs2",
                          "overlay"});
}

bool IsLocalDrivePath(std::string_view Path, const TMountTable& Mounts) {
  const TMountEntry* m = MountOfPath(Path, Mounts);
  return m && IsLocalDiskFileSystem(m->FsType);
}

bool IsLocalDrivePath(std::string_view Path) {
  // A relative path is refused before the mount table is read, with the same result that
  // MountOfPath would lead to.
  if (!IsAbsolutePath(Path)) return false;
  return IsLocalDrivePath(Path, ReadMountTable());
}

// ---- Mount points of sets and snapshot mapping -------------------------------------------

#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace {

// The path with its existing part's symbolic links resolved; the missing tail is kept as
// written.
std::string ResolveExistingPart(std::string_view Path) {
  // Names move one by one from the end of head to the front of tail until realpath accepts head.
  // With "/home/u" linked to "/data/u" and "new" missing, "/home/u/new/x" fails twice, tail
  // becomes "new/x", and the result is "/data/u/new/x".
  std::string head = ExcludeTrailingPathDelimiter(ExpandFileName(Path));
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf)) {
      std::string resolved(buf);
      if (!tail.empty()) resolved = IncludeTrailingPathDelimiter(resolved) + tail;
      return resolved;
    }
    const size_t pos = head.rfind(PathDelim);
    // This ends the loop when even the root cannot be resolved or no delimiter is left; the
    // expanded path is then returned with its links unresolved.
    if (head == "/" || pos == std::string::npos) return ExpandFileName(Path);
    tail = tail.empty() ? head.substr(pos + 1) : head.substr(pos + 1) + PathDelim + tail;
    // A delimiter at index 0 means the parent is the root, which must stay "/" rather than become
    // empty.
    head = pos == 0 ? std::string(1, PathDelim) : head.substr(0, pos);
  }
}

const TMountEntry* MountOfExistingPart(std::string_view Path, const TMountTable& Table) {
  // This test must come first, since ResolveExistingPart would expand a relative path against the
  // working folder.
  if (!IsAbsolutePath(Path)) return nullptr;
  return MountOfPath(ResolveExistingPart(Path), Table);
}

}  // namespace

std::string MountPointOf(std::string_view Path) {
  // The table is a named local because the entry found points into it; the mount point is copied
  // out before the table goes.
  const TMountTable table = ReadMountTable();
  const TMountEntry* e = MountOfExistingPart(Path, table);
  return e ? e->MountPoint : std::string();
}

bool IsNetworkPath(std::string_view Path) {
  const TMountTable table = ReadMountTable();
  const TMountEntry* e = MountOfExistingPart(Path, table);
  return e && IsNetworkFileSystem(e->FsType);
}

std::string RealPathOf(const std::string& Path) {
  char buf[PATH_MAX];
  return realpath(Path.c_str(), buf) ? std::string(buf) : std::string();
}

// The comparison is purely textual: links and ".." steps are not resolved here.
bool PathIsUnder(std::string_view Path, std::string_view Folder) {
  const std::string folder = ExcludeTrailingPathDelimiter(Folder);
  if (folder == "/") return IsAbsolutePath(Path);
  // substr shortens itself when Path is shorter than the folder, so the comparison simply fails.
  // Past this line Path is at least as long as the folder.
  if (Path.substr(0, folder.size()) != folder) return false;
  return Path.size() == folder.size() || Path[folder.size()] == PathDelim;
}

std::string MapToSnapshotPath(std::string_view SnapshotRoot, std::string_view MountPoint,
                              std::string_view Path) {
  if (!PathIsUnder(Path, MountPoint))
    throw std::invalid_argument("path " + std::string(Path) + " is not under " + std::string(MountPoint));
  const std::string mp = ExcludeTrailingPathDelimiter(MountPoint);
  // The relative part keeps its leading delimiter, as the drive-relative part does on Windows.
  const std::string_view rel = mp == "/" ? Path : Path.substr(mp.size());
  std::string root = ExcludeTrailingPathDelimiter(SnapshotRoot);
  // The mount point itself maps to the snapshot root. This comes before the root is cleared, or a
  // root of "/" would yield an empty path.
  if (rel.empty()) return root;
  // rel starts with a delimiter, so keeping "/" here would double it.
  if (root == "/") root.clear();
  return root + std::string(rel);
}

std::string MapFromSnapshotPath(std::string_view SnapshotPath, std::string_view SnapshotRoot,
                                std::string_view MountPoint) {
  const std::string root = ExcludeTrailingPathDelimiter(SnapshotRoot);
  // An empty root has to be caught here, because PathIsUnder finds each absolute path to be under
  // an empty folder.
  if (root.empty() || !PathIsUnder(SnapshotPath, root)) return std::string(SnapshotPath);
  const std::string_view rest = root == "/" ? SnapshotPath : SnapshotPath.substr(root.size());
  std::string mp = ExcludeTrailingPathDelimiter(MountPoint);
  // The snapshot root itself maps back to the mount point, and "/" must be returned before the
  // next line clears it. Otherwise "/snap/1/u/Data" with root "/snap/1" leaves "/u/Data", which
  // becomes "/home/u/Data" under "/home".
  if (rest.empty()) return mp;
  if (mp == "/") mp.clear();
  return mp + std::string(rest);
}
// ---- End of mount points of sets and snapshot mapping ------------------------------------

// ---- Restore destinations -----------------------------------------------------------------

std::string RestoreNameKey(std::string_view Name) {
  const size_t start = Name.find_first_not_of(PathDelim);
  return start == std::string_view::npos ? std::string() : std::string(Name.substr(start));
}

namespace {

[[noreturn]] void RefuseRestoreName(std::string_view Name, const std::string& Why) {
  // The name is shown, never used: its bytes are made printable text first.
  std::string shown = AnsiToUtf8(Name);
  // Control characters such as line breaks become '?', keeping the message on one line. The
  // unsigned cast spares the bytes of accented UTF-8 letters, which would be negative in a signed
  // char.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  throw EUnsafeRestoreName("Nom de fichier refusé pour la restauration (" + Why + ") : \"" + shown + "\"");
}

}  // namespace

std::string RestoreDestinationPath(std::string_view RestoreFolder, std::string_view Name) {
  if (Name.empty()) RefuseRestoreName(Name, "nom vide");
  if (Name.find('\0') != std::string_view::npos) RefuseRestoreName(Name, "octet nul");
  std::string text;
  // Conversion comes before the component checks so that they examine the same text that ends up
  // in the destination.
  if (!TryAnsiToUtf8(Name, text)) RefuseRestoreName(Name, "caractères hors de la page de code");
  if (RestoreFolder.empty() && !IsAbsolutePath(text)) RefuseRestoreName(Name, "chemin relatif");

  const std::string key = RestoreNameKey(text);
  if (key.empty() || key.back() == PathDelim) RefuseRestoreName(Name, "nom de fichier vide");
  // For "home/u" the parts are [0,4) and [5,6), then start is 7 and the loop ends. In "a//b" the
  // second part is empty and the name is refused.
  for (size_t start = 0; start <= key.size();) {
    const size_t end = std::min(key.find(PathDelim, start), key.size());
    const std::string_view part = std::string_view(key).substr(start, end - start);
    if (part.empty()) RefuseRestoreName(Name, "élément de chemin vide");
    // Such steps are refused rather than resolved, so a name is never silently redirected to
    // another file.
    if (part == "." || part == "..") RefuseRestoreName(Name, "élément de chemin \"" + std::string(part) + "\"");
    start = end + 1;
  }

  const std::string folder =
      RestoreFolder.empty() ? std::string(1, PathDelim) : IncludeTrailingPathDelimiter(ExpandFileName(RestoreFolder));
  // folder ends with a delimiter and key does not begin with one, so exactly one separates them.
  // With an empty RestoreFolder, "/home/u/x" loses its leading delimiter in key and regains it
  // from "/".
  const std::string destination = folder + key;
  // No component can climb out any more; the check stays as the rule this routine keeps.
  if (!PathIsUnder(destination, folder) || ExpandFileName(destination) != destination)
    RefuseRestoreName(Name, "hors du dossier de restauration");
  return destination;
}
