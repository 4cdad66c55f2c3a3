/*
 * Turns the user's selection into what a run works on, and translates paths between the live tree
 * and its snapshots. Entries are loaded from or saved to a file, joined into "<"-separated texts,
 * then split again and sorted into exclusions, dependencies, errors and backup sets. The splitting
 * steps all replace their separator by CRLF and rely on SplitLines. A set checks its path when it
 * is built; its snapshot and nested roots are added afterwards, and the path mappings depend on
 * them.
 */
#include "BackupSet.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "CodePage.h"
#include "CommonUtils.h"
#include "Paths.h"
#include "vlkDirScanW.h"
#include "WinError.h"

namespace {

std::string ReplaceAll(std::string_view Text, char From, std::string_view To) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text) {
    if (c == From) out += To;
    else out += c;
  }
  return out;
}

// The runtime's Trim: every character up to the blank goes at both ends.
std::string_view Trim(std::string_view Text) {
  while (!Text.empty() && static_cast<unsigned char>(Text.front()) <= ' ') Text.remove_prefix(1);
  while (!Text.empty() && static_cast<unsigned char>(Text.back()) <= ' ') Text.remove_suffix(1);
  return Text;
}

}  // namespace

// CRLF counts as one break, but LF followed by CR as two. Empty lines in the middle are kept: "a",
// CRLF, CRLF, "b" gives "a", "" and "b".
std::vector<std::string> SplitLines(std::string_view Text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t end = pos;
    while (end < Text.size() && Text[end] != '\r' && Text[end] != '\n') ++end;
    lines.emplace_back(Text.substr(pos, end - pos));
    if (end < Text.size() && Text[end] == '\r') ++end;
    if (end < Text.size() && Text[end] == '\n') ++end;
    pos = end;
  }
  return lines;
}

std::vector<std::string> LoadSelectionFile(const std::string& FileName) {
  return SplitLines(LoadFileToString(FileName));
}

void SaveSelectionFile(const std::string& FileName, const std::vector<std::string>& Entries) {
  std::string text;
  for (const std::string& e : Entries) {
    // Checked while the text is built, before a file is made: a refused entry leaves the disk as
    // it was.
    if (e.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("Une entrée de la sélection contient un saut de ligne : \"" + e + "\"");
    text += e;
    text += "\r\n";
  }
  const auto fail = [&](int Err) {
    return EInOutError("Ecriture du fichier \"" + FileName + "\" impossible : " + ErrnoMessage(Err));
  };
  // In the same folder as the target, so that the rename stays within one file system. mkostemp
  // replaces the X's in this string, which then names the real file for rename and unlink.
  std::string temp = FileName + ".tmp-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes no bytes sets no errno; it is reported as an I/O error rather than
      // tried for ever.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!err && fsync(fd) != 0) err = errno;
  // The descriptor is closed even after an error, and the first error is the one kept.
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(temp.c_str(), FileName.c_str()) != 0) err = errno;
  if (err) {
    unlink(temp.c_str());
    throw fail(err);
  }
}

bool IsKeywordEntry(std::string_view Entry) {
  if (Entry.empty() || Entry.front() != '@') return false;
  // The first three keywords are 8 characters long, "@RunProgram" 11. Only the beginning is
  // compared, so "@Excluded" passes as well.
  const std::string_view first8 = Entry.substr(0, 8);
  return first8 == "@Exclude" || first8 == "@Program" || first8 == "@Service" ||
         Entry.substr(0, 11) == "@RunProgram";
}

// "/etc" adds "/etc<" to the source text only, "@/home" adds "/home<" to both texts, and "@Exclude
// *.tmp" goes unchanged to the source text only.
TSourceTexts BuildSourceTexts(const std::vector<std::string>& Entries) {
  TSourceTexts texts;
  for (const std::string& e : Entries) {
    if (IsKeywordEntry(e)) {
      texts.SourcePath += e + "<";
    } else if (!e.empty() && e.front() == '@') {
      texts.SourcePath += e.substr(1) + "<";
      texts.CloudPath += e.substr(1) + "<";
    } else {
      texts.SourcePath += e + "<";
    }
  }
  return texts;
}

std::vector<std::string> SplitSourceText(std::string_view SourceText) {
  // One "<" anywhere makes ";" an ordinary character, so a path holding ";" stays whole in a text
  // made by BuildSourceTexts.
  const char sep = SourceText.find('<') != std::string_view::npos ? '<' : ';';
  return SplitLines(ReplaceAll(SourceText, sep, "\r\n"));
}

bool IsSelectablePath(std::string_view Path) {
  if (Path.empty() || Path.front() != PathDelim) return false;
  return Path.find_first_of("?<\r\n") == std::string_view::npos;
}

void TBackupSet::ParseSourceItem(std::string_view Source, std::string& ADir, std::string& ADepType,
                                 std::string& ADepValue, std::vector<std::string>* AExclusions) {
  ADepType.clear();
  ADepValue.clear();
  if (AExclusions) AExclusions->clear();
  const std::vector<std::string> fields = SplitLines(ReplaceAll(Source, '?', "\r\n"));
  ADir = fields.empty() ? std::string() : AnsiToUtf8(fields[0]);
  // A type without a value is ignored: the two are set together or both stay empty.
  if (fields.size() >= 3) {
    ADepType = fields[1];
    ADepValue = fields[2];
  }
  if (fields.size() >= 4 && AExclusions) *AExclusions = SplitLines(ReplaceAll(fields[3], '>', "\r\n"));
}

TBackupSet::TBackupSet(std::string_view ASource, TBackupClientProgressEvent AOnProgress)
    : FOnProgress(std::move(AOnProgress)) {
  ParseSourceItem(ASource, FPath, FDepType, FDepValue, &FExclusions);
  // Only an absolute path names a source: a relative one would depend on the folder the
  // host happens to run in.
  const bool absolute = !FPath.empty() && FPath.front() == PathDelim;
  if (absolute && DirectoryExistsUtf8(FPath)) {
    FIsFile = false;
  } else if (absolute && FileExistsUtf8(FPath)) {
    FIsFile = true;
  } else {
    throw EClientException("Le fichier ou répertoire \"" + FPath + "\" est introuvable.");
  }
}

// The type must match exactly, case included; any other gives the empty text, which callers read
// as no dependency.
std::string TBackupSet::ConvertToDependencyV2() const {
  if (FDepType == "Service") return "@Service " + FDepValue;
  if (FDepType == "Program") return "@Program " + FDepValue;
  if (FDepType == "RunProgram") return "@RunProgram " + FDepValue;
  return {};
}

std::string TBackupSet::ConvertToExcludeV2() const {
  std::string joined;
  for (size_t i = 0; i < FExclusions.size(); ++i) {
    if (i) joined += "\r\n";
    joined += FExclusions[i];
  }
  return std::string(Trim(joined));
}

void TBackupSet::SetVssShadow(std::string SnapshotRoot, std::string MountPoint) {
  FVssShadowDrive = std::move(SnapshotRoot);
  FVssMountPoint = std::move(MountPoint);
}

std::string TBackupSet::MapToShadowPath() const {
  return MapToSnapshotPath(FVssShadowDrive, FVssMountPoint, FPath);
}

std::string TBackupSet::ScanPath() const { return FVssShadowDrive.empty() ? FPath : MapToShadowPath(); }

void TBackupSet::AddVssNested(std::string DisplayPath, std::string ScanRoot) {
  // Both are stored without a final delimiter, the form in which NestedScanFolder compares them
  // and ScanPathToDisplayPath measures them.
  FVssNested.emplace_back(ExcludeTrailingPathDelimiter(DisplayPath), ExcludeTrailingPathDelimiter(ScanRoot));
}

std::string TBackupSet::NestedScanFolder(std::string_view ScanFolder) const {
  if (FVssNested.empty()) return {};
  // The nested folders are listed by display path, so the scanned path is translated back first.
  // With "/" read at "/snap1" and "/home" at "/snap2", the folder "/snap1/home" gives "/snap2".
  // Asked about "/snap2" itself, the test on the root gives the empty text, or the scan would be
  // sent to the folder it is already reading.
  const std::string display = ExcludeTrailingPathDelimiter(ScanPathToDisplayPath(ScanFolder, *this));
  for (const auto& [path, root] : FVssNested)
    if (path == display && root != ExcludeTrailingPathDelimiter(ScanFolder)) return root;
  return {};
}

TSourceEntries ClassifySourceEntries(std::string_view SourceText, TBackupSetList& Sets,
                                     const TBackupClientProgressEvent& OnProgress) {
  TSourceEntries out;
  // Sets may already hold earlier sets; only the masks of those added by this call are collected
  // at the end.
  const size_t firstNew = static_cast<size_t>(Sets.Count());
  for (const std::string& line : SplitSourceText(SourceText)) {
    if (line.substr(0, 8) == "@Exclude") {
      // Skips the 8 characters of the keyword and one separator: "@Exclude *.tmp" gives "*.tmp", a
      // bare "@Exclude" an empty mask.
      out.Exclusions.push_back(line.size() > 9 ? line.substr(9) : std::string());
    } else if (!line.empty() && line.front() == '@') {
      out.Dependencies.push_back(line);
    } else {
      try {
        auto set = std::make_unique<TBackupSet>(line, OnProgress);
        std::string dep = set->ConvertToDependencyV2();
        if (!dep.empty()) out.Dependencies.push_back(std::move(dep));
        // Added last, since the set is moved away here; when its constructor raises, neither a set
        // nor a dependency is recorded.
        Sets.Add(std::move(set));
      } catch (const EClientException& e) {
        out.Errors.push_back(e.what());
      }
    }
  }
  for (size_t i = firstNew; i < static_cast<size_t>(Sets.Count()); ++i)
    for (const std::string& mask : Sets.GetItem(static_cast<int>(i)).Exclusions()) out.Exclusions.push_back(mask);
  return out;
}

std::string ScanPathToDisplayPath(std::string_view ScannedPath, std::string_view SnapshotRoot,
                                  std::string_view MountPoint) {
  if (SnapshotRoot.empty()) return std::string(ScannedPath);
  return MapFromSnapshotPath(ScannedPath, SnapshotRoot, MountPoint);
}

std::string ScanPathToDisplayPath(std::string_view ScannedPath, const TBackupSet& Set) {
  // The deepest scan root that holds the path tells where it came from.
  std::string_view root = Set.VssShadowDrive(), display = Set.VssMountPoint();
  // The length of the best root so far, 0 when the set's own snapshot does not hold the path. A
  // nested root must be longer to win, so a root inside another takes precedence and equal lengths
  // keep the earlier one.
  size_t best = root.empty() || !PathIsUnder(ScannedPath, root) ? 0 : ExcludeTrailingPathDelimiter(root).size();
  for (const auto& [path, scanRoot] : Set.VssNested())
    if (scanRoot.size() > best && PathIsUnder(ScannedPath, scanRoot)) {
      root = scanRoot;
      display = path;
      best = scanRoot.size();
    }
  return ScanPathToDisplayPath(ScannedPath, root, display);
}
