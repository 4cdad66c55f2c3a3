#include <gtest/gtest.h>

#include "FileStream.h"
#include "MD5.h"
#include "TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

TEST(MD5FileTest, Md5OfAFileGoesThroughTheStream) {
  TempDir dir;
  const std::string name = (dir / "f").string();
  WriteFile(name, "abc");
  {
    // Another reader is fine; a writer that denies nothing still keeps a deny-write open out.
    TvlkFileStream other(name, fmOpenRead | fmShareDenyNone);
    TMD5 md5;
    md5.AddFile(name);
    EXPECT_EQ(md5.DigestStr(), "900150983cd24fb0d6963f7d28e17f72");
  }
  TvlkFileStream writer(name, fmOpenReadWrite | fmShareDenyNone);
  TMD5 md5;
  try {
    md5.AddFile(name);
    ADD_FAILURE() << "hashed a file being written";
  } catch (const EFOpenErrorCode& e) {
    EXPECT_EQ(e.ErrorCode(), 32u);
    EXPECT_EQ(std::string(e.what()), "Impossible d'ouvrir le fichier " + name);
  }
}

}  // namespace
