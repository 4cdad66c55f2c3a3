// The selection as the hosts read it: the selection file's lines, the source and cloud texts
// built from them, the old-form entries ("path?type?value?mask>mask") and the sorting of a
// source text into sets, masks and dependencies. Parts: the file's text, then a path for the
// snapshot mapping. The texts built from entries split back into those entries; an old-form
// entry rebuilt from its fields reads back the same fields; a path mapped into a snapshot maps
// back to itself.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "BackupSet.h"
#include "CodePage.h"
#include "FuzzSupport.h"
#include "Paths.h"

namespace {

struct TFields {
  std::string Dir, DepType, DepValue;
  std::vector<std::string> Exclusions;
  bool operator==(const TFields&) const = default;
};

TFields Parse(std::string_view Entry) {
  TFields f;
  TBackupSet::ParseSourceItem(Entry, f.Dir, f.DepType, f.DepValue, &f.Exclusions);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput input(Data, Size);
  const std::string_view file = input.Part('\0');

  // The file as LoadSelectionFile reads it, and as SaveSelectionFile would write it again.
  const std::vector<std::string> entries = SplitLines(file);
  std::string rewritten;
  for (const std::string& e : entries) {
    FUZZ_CHECK(e.find_first_of("\r\n") == std::string::npos);
    rewritten += e + "\r\n";
  }
  FUZZ_CHECK(SplitLines(rewritten) == entries);

  // The run's texts split back into the entries, "@" taken off all but the keyword entries.
  const TSourceTexts texts = BuildSourceTexts(entries);
  bool separatorFree = true;
  std::vector<std::string> expectedSource, expectedCloud;
  for (const std::string& e : entries) {
    if (e.find('<') != std::string::npos) separatorFree = false;
    const bool cloud = !e.empty() && e.front() == '@' && !IsKeywordEntry(e);
    expectedSource.push_back(cloud ? e.substr(1) : e);
    if (cloud) expectedCloud.push_back(e.substr(1));
    if (IsSelectablePath(e)) FUZZ_CHECK(e.front() == '/' && e.find_first_of("?<") == std::string::npos);
  }
  if (separatorFree) {
    FUZZ_CHECK(SplitSourceText(texts.SourcePath) == expectedSource);
    FUZZ_CHECK(SplitSourceText(texts.CloudPath) == expectedCloud);
  }

  // Old-form entries: rebuilt from their fields, they read back the same.
  for (const std::string& e : entries) {
    const TFields f = Parse(e);
    std::string rebuilt = Utf8ToAnsi(f.Dir) + "?" + f.DepType + "?" + f.DepValue + "?";
    for (size_t i = 0; i < f.Exclusions.size(); ++i) rebuilt += (i ? ">" : "") + f.Exclusions[i];
    // A last empty mask needs a separator of its own: a break at the very end adds no line.
    if (!f.Exclusions.empty() && f.Exclusions.back().empty()) rebuilt += ">";
    if (f.Dir.find_first_of("?\r\n") == std::string::npos) FUZZ_CHECK(Parse(rebuilt) == f);
  }

  // The whole text sorted as a run does (the sets' paths are looked up on this machine).
  TBackupSetList sets;
  const TSourceEntries sorted = ClassifySourceEntries(texts.SourcePath, sets, nullptr);
  size_t made = 0;
  for (const std::string& e : SplitSourceText(texts.SourcePath))
    if (e.empty() || e.front() != '@') ++made;
  FUZZ_CHECK(static_cast<size_t>(sets.Count()) + sorted.Errors.size() == made);
  for (const auto& set : sets) {
    FUZZ_CHECK(!set->Path().empty() && set->Path().front() == '/');
    const std::string excluded = set->ConvertToExcludeV2();
    FUZZ_CHECK(excluded.empty() || (static_cast<uint8_t>(excluded.front()) > ' ' && static_cast<uint8_t>(excluded.back()) > ' '));
  }

  // A path under a mount point maps into the snapshot and back.
  const std::string mount = "/home";
  const std::string path = mount + "/" + std::string(input.Part('\0'));
  try {
    const std::string shadow = MapToSnapshotPath("/run/ulvo/snap/1", mount, path);
    FUZZ_CHECK(ScanPathToDisplayPath(shadow, "/run/ulvo/snap/1", mount) == path);
  } catch (const std::invalid_argument&) {
    // A path with ".." or the like, which does not lie under the mount point.
  }
  return 0;
}
