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

// ---- Mount points and snapshot mapping ---------------------------------------------------

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// mountinfo escapes blanks, tabs, line breaks and backslashes as "\ooo".
std::string UnescapeMountField(std::string_view Field) {
  std::string out;
  out.reserve(Field.size());
  for (size_t i = 0; i < Field.size(); ++i) {
    if (Field[i] == '\\' && i + 3 < Field.size() && Field[i + 1] >= '0' && Field[i + 1] <= '3' &&
        Field[i + 2] >= '0' && Field[i + 2] <= '7' && Field[i + 3] >= '0' && Field[i + 3] <= '7') {
      out += static_cast<char>((Field[i + 1] - '0') * 64 + (Field[i + 2] - '0') * 8 + (Field[i + 3] - '0'));
      i += 3;
    } else {
      out += Field[i];
    }
  }
  return out;
}

std::vector<std::string_view> SplitBlanks(std::string_view Line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < Line.size()) {
    while (i < Line.size() && Line[i] == ' ') ++i;
    const size_t start = i;
    while (i < Line.size() && Line[i] != ' ') ++i;
    if (i > start) out.push_back(Line.substr(start, i - start));
  }
  return out;
}

// The path with its existing part's symbolic links resolved; the missing tail is kept as
// written. Lexical when nothing of it can be resolved.
std::string ResolveExistingPart(std::string_view Path) {
  std::string head = NormalizePath(Path);
  std::string tail;
  while (!head.empty()) {
    char buf[PATH_MAX];
    if (realpath(head.c_str(), buf)) {
      std::string resolved(buf);
      if (!tail.empty()) resolved = IncludeTrailingPathDelimiter(resolved) + tail;
      return resolved;
    }
    if (head == "/") break;
    const std::string h = ExcludeTrailingPathDelimiter(head);
    const size_t pos = h.rfind(PathDelim);
    if (pos == std::string::npos) break;
    const std::string name = h.substr(pos + 1);
    tail = tail.empty() ? name : name + PathDelim + tail;
    head = pos == 0 ? "/" : h.substr(0, pos);
  }
  return NormalizePath(Path);
}

}  // namespace

std::vector<TMountEntry> ParseMountInfo(std::string_view Text) {
  // Fields: id, parent id, major:minor, root, mount point, options, optional fields...,
  // "-", file system type, source, super options.
  std::vector<TMountEntry> table;
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t end = Text.find('\n', pos);
    if (end == std::string_view::npos) end = Text.size();
    const std::vector<std::string_view> f = SplitBlanks(Text.substr(pos, end - pos));
    pos = end + 1;
    if (f.size() < 7) continue;
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 1 >= f.size()) continue;
    std::string mount = UnescapeMountField(f[4]);
    if (mount.empty() || mount[0] != PathDelim) continue;
    table.push_back({std::move(mount), std::string(f[sep + 1])});
  }
  return table;
}

std::vector<TMountEntry> ReadMountTable() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return ParseMountInfo(text.str());
}

bool IsNetworkFileSystemType(std::string_view Type) {
  static constexpr std::string_view kNetwork[] = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs", "afs", "ncpfs", "9p",
      "ceph", "glusterfs", "fuse.glusterfs", "davfs", "fuse.davfs2"};
  for (std::string_view t : kNetwork)
    if (Type == t) return true;
  return false;
}

std::string NormalizePath(std::string_view Path) {
  if (Path.empty()) return {};
  const bool absolute = Path.front() == PathDelim;
  const bool trailing = Path.back() == PathDelim;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= Path.size()) {
    size_t end = Path.find(PathDelim, i);
    if (end == std::string_view::npos) end = Path.size();
    const std::string_view part = Path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += PathDelim;
    out += parts[k];
  }
  if (trailing && !out.empty() && out.back() != PathDelim) out += PathDelim;
  if (out.empty()) out.push_back('.');
  return out;
}

bool PathIsUnder(std::string_view Path, std::string_view Folder) {
  const std::string folder = ExcludeTrailingPathDelimiter(Folder);
  if (folder == "/") return !Path.empty() && Path.front() == PathDelim;
  if (Path.substr(0, folder.size()) != folder) return false;
  return Path.size() == folder.size() || Path[folder.size()] == PathDelim;
}

const TMountEntry* FindMountOf(std::string_view Path, const std::vector<TMountEntry>& Table) {
  if (Path.empty() || Path.front() != PathDelim) return nullptr;
  const std::string path = NormalizePath(Path);
  const TMountEntry* best = nullptr;
  size_t bestLen = 0;
  for (const TMountEntry& e : Table) {
    const std::string mp = ExcludeTrailingPathDelimiter(e.MountPoint);
    if (!PathIsUnder(path, mp)) continue;
    if (!best || mp.size() >= bestLen) {
      best = &e;
      bestLen = mp.size();
    }
  }
  return best;
}

std::string MountPointOf(std::string_view Path) {
  if (Path.empty() || Path.front() != PathDelim) return {};
  const std::vector<TMountEntry> table = ReadMountTable();
  const TMountEntry* e = FindMountOf(ResolveExistingPart(Path), table);
  return e ? e->MountPoint : std::string();
}

bool IsNetworkPath(std::string_view Path) {
  if (Path.empty() || Path.front() != PathDelim) return false;
  const std::vector<TMountEntry> table = ReadMountTable();
  const TMountEntry* e = FindMountOf(ResolveExistingPart(Path), table);
  return e && IsNetworkFileSystemType(e->FileSystemType);
}

std::string MapToSnapshotPath(std::string_view SnapshotRoot, std::string_view MountPoint,
                              std::string_view Path) {
  if (!PathIsUnder(Path, MountPoint))
    throw std::invalid_argument("path " + std::string(Path) + " is not under " + std::string(MountPoint));
  const std::string mp = ExcludeTrailingPathDelimiter(MountPoint);
  // The relative part keeps its leading delimiter, as the drive-relative part does on Windows.
  const std::string_view rel = mp == "/" ? Path : Path.substr(mp.size());
  std::string root = ExcludeTrailingPathDelimiter(SnapshotRoot);
  if (root == "/") root.clear();
  return rel.empty() ? ExcludeTrailingPathDelimiter(SnapshotRoot) : root + std::string(rel);
}

std::string MapFromSnapshotPath(std::string_view SnapshotPath, std::string_view SnapshotRoot,
                                std::string_view MountPoint) {
  const std::string root = ExcludeTrailingPathDelimiter(SnapshotRoot);
  if (root.empty() || !PathIsUnder(SnapshotPath, root)) return std::string(SnapshotPath);
  const std::string_view rest = root == "/" ? SnapshotPath : SnapshotPath.substr(root.size());
  std::string mp = ExcludeTrailingPathDelimiter(MountPoint);
  if (rest.empty()) return mp;
  if (mp == "/") mp.clear();
  return mp + std::string(rest);
}
// ---- End of mount points and snapshot mapping --------------------------------------------
