#include "FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "Paths.h"
#include "TestSupport.h"
#include "WinError.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The code of the open failure, 0 when the open succeeds.
uint32_t OpenCode(const std::string& Name, uint16_t Mode) {
  try {
    TvlkFileStream f(Name, Mode);
    return 0;
  } catch (const EFOpenErrorCode& e) {
    return e.ErrorCode();
  }
}

TEST(FileStreamTest, CreateModeIsRefusedAndOpensNothing) {
  TempDir dir;
  const std::string name = (dir / "f").string();
  try {
    TvlkFileStream f(name, fmCreate);
    FAIL() << "opened";
  } catch (const EFileStreamError& e) {
    EXPECT_STREQ(e.what(), "Utiliser CreateNewFile");
  }
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(FileStreamTest, OpenFailuresCarryTheWindowsCodeAndTheFullPath) {
  TempDir dir;
  const std::string missing = (dir / "none.txt").string();
  try {
    TvlkFileStream f(missing, fmOpenRead | fmShareDenyWrite);
    FAIL() << "opened";
  } catch (const EFOpenErrorCode& e) {
    EXPECT_EQ(e.ErrorCode(), 2u);
    EXPECT_EQ(std::string(e.what()),
              "Impossible d'ouvrir le fichier \"" + missing + "\". Le fichier spécifié est introuvable.");
    EXPECT_EQ(FileErrorCodeOf(e), 2u);
  }

  // A relative name is shown in full.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  try {
    TvlkFileStream f("sub/../none.txt", fmOpenRead);
    ADD_FAILURE() << "opened";
  } catch (const EFOpenErrorCode& e) {
    EXPECT_NE(std::string(e.what()).find("\"" + missing + "\""), std::string::npos) << e.what();
  }
  std::filesystem::current_path(cwd);

  struct Case {
    std::string Name;
    uint16_t Mode;
    uint32_t Code;
  };
  WriteFile(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");
  const Case cases[] = {
      {(dir / "nofolder" / "f").string(), fmOpenRead, 3},     // a missing folder on the way
      {(dir / "file" / "f").string(), fmOpenRead, 3},         // a file used as a folder
      {(dir / "folder").string(), fmOpenRead, 5},             // a folder is not a file
      {(dir / std::string(300, 'n')).string(), fmOpenRead, 206},
      {(dir / "file").string(), 3, 87},                       // access part above 2
      {(dir / "file").string(), 0x50, 87},                    // sharing part above 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name.substr(dir.str().size()));
    EXPECT_EQ(OpenCode(c.Name, c.Mode), c.Code);
  }
}

TEST(FileStreamTest, AccessRefusedIsFive) {
  TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  WriteFile(dir / "locked", "x");
  ::chmod((dir / "locked").c_str(), 0);
  const std::string name = (dir / "locked").string();
  // Root reads every file: the open is tried by an unprivileged child.
  TChildProcess child(
      [&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 'u';
        return OpenCode(name, fmOpenRead) == 5 ? '5' : 'n';
      },
      0);
  EXPECT_EQ(child.Verdict(), '5');
}

TEST(FileStreamTest, ReadsSeeksAndResizes) {
  TempDir dir;
  const std::string name = (dir / "data.bin").string();
  WriteFile(name, "0123456789");
  TvlkFileStream f(name, fmOpenReadWrite | fmShareDenyWrite);
  EXPECT_EQ(f.FileName(), name);
  EXPECT_EQ(f.Size(), 10);
  char buf[16] = {};
  EXPECT_EQ(f.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(f.Seek(0, TSeekOrigin::soEnd), 10);
  EXPECT_EQ(f.Read(buf, 4), 0);  // end of file
  EXPECT_EQ(f.Seek(-3, TSeekOrigin::soCurrent), 7);
  EXPECT_EQ(f.Read(buf, 16), 3);
  EXPECT_EQ(f.Seek(-1, TSeekOrigin::soBeginning), -1);

  f.SetSize(4);
  EXPECT_EQ(f.Position(), 4);
  EXPECT_EQ(f.Size(), 4);
  f.WriteBuffer("AB");
  f.SetSize(8);  // growing fills with zeros
  EXPECT_EQ(f.Position(), 8);
  EXPECT_EQ(ReadFile(name), std::string("0123AB\0\0", 8));
}

TEST(FileStreamTest, ReadErrorIsRaisedNeverTakenForTheEnd) {
  TempDir dir;
  // A folder's descriptor reads with EISDIR: a device-like failure on a valid descriptor.
  const int fd = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  TvlkHandleStream s(fd);
  char buf[8];
  try {
    s.Read(buf, sizeof buf);
    ADD_FAILURE() << "read returned";
  } catch (const EFReadErrorCode& e) {
    EXPECT_EQ(e.ErrorCode(), 5u);
    EXPECT_EQ(FileErrorCodeOf(e), 5u);
  }
  // ReadBuffer lets the coded error through: it is a stream read error.
  EXPECT_THROW(s.ReadBuffer(buf, 1), EReadError);
  ::close(fd);  // the handle stream does not own it

  // Reading a stream opened for writing only is refused, not an empty file.
  WriteFile(dir / "w", "content");
  TvlkFileStream w((dir / "w").string(), fmOpenWrite | fmShareDenyNone);
  try {
    w.Read(buf, sizeof buf);
    ADD_FAILURE() << "read returned";
  } catch (const EFReadErrorCode& e) {
    EXPECT_EQ(e.ErrorCode(), 5u);
    EXPECT_NE(std::string(e.what()).find((dir / "w").string()), std::string::npos);
  }
}

TEST(FileStreamTest, WriteFailureCarriesItsCode) {
  TempDir dir;
  WriteFile(dir / "r", "content");
  TvlkFileStream r((dir / "r").string(), fmOpenRead | fmShareDenyNone);
  try {
    r.WriteBuffer("x");
    ADD_FAILURE() << "written";
  } catch (const EFWriteErrorCode& e) {
    EXPECT_EQ(e.ErrorCode(), 5u);
  }
  // A full device (where the system has one) gives 112.
  if (::access("/dev/full", W_OK) == 0) {
    TvlkFileStream full("/dev/full", fmOpenWrite | fmShareDenyNone);
    try {
      full.WriteBuffer("x");
      ADD_FAILURE() << "written";
    } catch (const EFWriteErrorCode& e) {
      EXPECT_EQ(e.ErrorCode(), 112u);
    }
  }
}

TEST(FileStreamTest, CreateNewFileEmptiesAndCreates) {
  TempDir dir;
  const std::string name = (dir / "out.txt").string();
  WriteFile(name, "old content");
  {
    auto f = TvlkFileStream::CreateNewFile(name, fmShareDenyWrite);
    EXPECT_EQ(f->Size(), 0);
    f->WriteBuffer("new");
    f->SetPosition(0);
    char buf[3];
    f->ReadBuffer(buf, 3);  // created read-write whatever the access part says
  }
  EXPECT_EQ(ReadFile(name), "new");

  // Non-ASCII names in UTF-8 name the file of that name.
  const std::string utf8 = (dir / "été €.txt").string();
  TvlkFileStream::CreateNewFile(utf8, fmShareDenyWrite)->WriteBuffer("x");
  EXPECT_EQ(ReadFile(std::filesystem::u8path(utf8)), "x");
  EXPECT_EQ(OpenCode(utf8, fmOpenRead | fmShareDenyWrite), 0u);

  // A name that is not UTF-8 is read in the ANSI code page (Windows-1252 here).
  const std::string ansi = dir.str() + "/caf\xE9.txt";
  TvlkFileStream::CreateNewFile(ansi, fmShareDenyWrite);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(dir.str() + "/café.txt")));

  try {
    TvlkFileStream::CreateNewFile((dir / "missing" / "f").string(), fmShareDenyWrite);
    ADD_FAILURE() << "created";
  } catch (const EFCreateErrorCode& e) {
    EXPECT_EQ(e.ErrorCode(), 3u);
    EXPECT_EQ(std::string(e.what()), "Impossible de créer le fichier \"" + (dir / "missing" / "f").string() +
                                         "\". Le chemin d'accès spécifié est introuvable.");
  }
}

TEST(FileStreamTest, CreateCustomFollowsTheDisposition) {
  TempDir dir;
  const std::string name = (dir / "c").string();
  using namespace winfile;
  const auto open = [&](uint32_t Disposition) {
    return TvlkFileStream::CreateCustom(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, Disposition,
                                        FILE_ATTRIBUTE_NORMAL);
  };
  EXPECT_THROW(open(OPEN_EXISTING), EFOpenErrorCode);
  open(CREATE_NEW)->WriteBuffer("abc");
  try {
    open(CREATE_NEW);
    ADD_FAILURE() << "created twice";
  } catch (const EFOpenErrorCode& e) {
    EXPECT_EQ(e.ErrorCode(), 80u);
  }
  EXPECT_EQ(open(OPEN_ALWAYS)->Size(), 3);
  EXPECT_EQ(open(TRUNCATE_EXISTING)->Size(), 0);
}

// Two processes, one holding the file: what the second open gets.
TEST(FileStreamTest, SharingBetweenProcesses) {
  TempDir dir;
  const std::string name = (dir / "shared.dat").string();
  WriteFile(name, "data");
  struct Case {
    uint16_t Held;
    uint16_t Opened;
    uint32_t Code;
  };
  const Case cases[] = {
      {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, 0},   // readers together
      {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyNone, 0},
      {fmOpenRead | fmShareDenyWrite, fmOpenReadWrite | fmShareDenyNone, 32},
      {fmOpenRead | fmShareDenyWrite, fmOpenWrite | fmShareDenyNone, 32},
      {fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareDenyNone, 0},
      {fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, 32},  // it writes
      {fmOpenReadWrite | fmShareDenyNone, fmOpenReadWrite | fmShareDenyNone, 0},
      {fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, 32},
      {fmOpenRead | fmShareCompat, fmOpenRead | fmShareDenyNone, 32},
      {fmOpenWrite | fmShareDenyRead, fmOpenRead | fmShareDenyNone, 32},
      {fmOpenWrite | fmShareDenyRead, fmOpenWrite | fmShareDenyNone, 0},
      {fmOpenWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, 32},  // write-only holder
      {fmOpenWrite | fmShareDenyNone, fmOpenRead | fmShareDenyNone, 0},
      // Opens whose conflicting marks are neighbours, asked about in one query.
      {fmOpenWrite | fmShareDenyRead, fmOpenRead | fmShareDenyWrite, 32},
      {fmOpenWrite | fmShareDenyRead, fmOpenReadWrite | fmShareDenyNone, 32},
      {fmOpenRead | fmShareDenyNone, fmOpenRead | fmShareExclusive, 32},
      {fmOpenWrite | fmShareDenyNone, fmOpenRead | fmShareExclusive, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << std::hex << c.Held << " opened " << c.Opened);
    std::unique_ptr<TvlkFileStream> held;
    TChildProcess child([&] {
      held = std::make_unique<TvlkFileStream>(name, c.Held);
      return 'o';
    });
    ASSERT_EQ(child.Verdict(), 'o');
    EXPECT_EQ(OpenCode(name, c.Opened), c.Code);
    // A refused open left nothing behind, and the holder's end frees the file.
    child.Release();
    child.Wait();
    EXPECT_EQ(OpenCode(name, c.Opened), 0u);
  }
  EXPECT_EQ(ReadFile(name), "data");
}

// The status taken when the file was opened is the file's, so a reader needs no other call.
TEST(FileStreamTest, TheOpenStatusDescribesTheFile) {
  TempDir dir;
  const std::string name = (dir / "f").string();
  WriteFile(name, "twelve bytes");
  TvlkFileStream stream(name, fmOpenRead | fmShareDenyWrite);
  const struct statx* status = stream.OpenStatus();
  ASSERT_NE(status, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(status->stx_mode));
  EXPECT_EQ(status->stx_size, 12u);
  EXPECT_EQ(static_cast<int64_t>(status->stx_atime.tv_sec), static_cast<int64_t>(st.st_atime));
}

TEST(FileStreamTest, SharingHoldsWithinAProcessAndRefusedCreateKeepsTheContent) {
  TempDir dir;
  const std::string name = (dir / "f").string();
  WriteFile(name, "keep me");
  TvlkFileStream reader(name, fmOpenRead | fmShareDenyWrite);
  try {
    TvlkFileStream::CreateNewFile(name, fmShareDenyWrite);
    ADD_FAILURE() << "created";
  } catch (const EFCreateErrorCode& e) {
    EXPECT_EQ(e.ErrorCode(), 32u);
    EXPECT_NE(std::string(e.what()).find("utilisé par un autre processus"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(name), "keep me");
}

}  // namespace
