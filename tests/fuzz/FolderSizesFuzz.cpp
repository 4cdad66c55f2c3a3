// The console's reading of the folder-size file "dirSize.txt" that the service writes, with
// the selection file that says which lines count. The input is the selection file, a 0xFF
// byte, then the folder-size file; both are written into a private folder and read the way
// the console reads them. A list that reads must be written again by the console itself and
// read back the same: folder, size, file count and stamp of every entry, in order.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "FolderSizes.h"
#include "FuzzSupport.h"
#include "UserFolders.h"

namespace {

namespace fs = std::filesystem;

// One private folder per process, removed at its end.
struct TPrivateFolder {
  std::string Path;
  TPrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "ulvo-fuzz-sizes-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Path = pattern + "/";
  }
  ~TPrivateFolder() {
    std::error_code ec;
    fs::remove_all(Path, ec);
  }
};

const std::string& UserFolder() {
  static const TPrivateFolder folder;
  return folder.Path;
}

void WriteFile(const std::string& Name, std::string_view Bytes) {
  std::ofstream(Name, std::ios::binary | std::ios::trunc).write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TFuzzInput in(Data, Size);
  const std::string_view selection = in.Part();
  const std::string_view sizes = in.Rest();

  TFolderSizes list;
  list.RetrySeconds = 0;  // the files are there: a read does not fail for want of time
  list.SetUserFolder(UserFolder());
  WriteFile(SelectionFileOf(UserFolder()), selection);
  WriteFile(list.FileName(), sizes);
  try {
    FUZZ_CHECK(list.LoadFolderSizes());
  } catch (const EFolderSizeError&) {
    return 0;  // a kept line whose size or count is not a number
  }
  const std::vector<TSizeDir> first = list.List();
  FUZZ_CHECK(list.SaveFolderSizes());

  TFolderSizes again;
  again.RetrySeconds = 0;
  again.SetUserFolder(UserFolder());
  FUZZ_CHECK(again.LoadFolderSizes());
  const std::vector<TSizeDir>& second = again.List();
  FUZZ_CHECK(second.size() == first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    FUZZ_CHECK(second[i].dir == first[i].dir);
    FUZZ_CHECK(second[i].size == first[i].size);
    FUZZ_CHECK(second[i].numberFile == first[i].numberFile);
    FUZZ_CHECK(second[i].timeStamp == first[i].timeStamp);
  }
  return 0;
}
