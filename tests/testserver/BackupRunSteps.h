// What the backup tests of the reference server share: source content and the steps of a
// run between the start answer and the terminate packet.
#pragma once

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "SaveClient.h"
#include "TestSupport.h"

namespace backuptest {

inline std::string Content(int64_t Size, int Seed = 0) {
  std::string s(static_cast<size_t>(Size), '\0');
  for (int64_t i = 0; i < Size; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + i / 1000 + Seed) % 251);
  return s;
}

// Writes a source file with a given last-write time (seconds since 1970).
inline void WriteSource(const std::filesystem::path& Path, const std::string& Bytes, int64_t MTime) {
  testsupport::WriteFile(Path, Bytes);
  utimbuf t{MTime, MTime};
  ASSERT_EQ(utime(Path.c_str(), &t), 0);
}

// Counting of the source folder as the run's one set, then analysis, check and transfer.
inline void CountAndTransfer(TBackupClient& Client, const std::filesystem::path& Source) {
  TBackupSet set(Source.string() + "/", nullptr);
  int64_t size = 0;
  int32_t count = 0;
  Client.InventoryBackupSet(set, size, count);
  Client.Inventory().SortByFileName();
  Client.AnalyseCheckAndTransfer();
}

}  // namespace backuptest
