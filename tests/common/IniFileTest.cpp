/*
 * Checks reading, writing and locking of ini files against real files in temporary folders.
 * TIniFile is tested as working straight on the disk: a write is there for the next read, through
 * the same object or another. TMemIniFile is tested as holding a copy taken at creation, which
 * reaches the disk with UpdateFile. Several tests compare the whole file byte by byte, since
 * untouched lines, line ends and the byte order mark must survive a rewrite. The last groups cover
 * file modes, concurrent writers and a folder lock held by someone else.
 */
#include "IniFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Both the read test and the write test depend on this text, so a changed line must also be
// changed in the expectations of each. The repeated Host key and the repeated [Logger] section are
// deliberate: they show which of two equal names wins.
const char* const kSample =
    "; settings\r\n"
    "[Logger]\r\n"
    "  SendAdminReportForLogLevels = 8  \r\n"
    "AdminReportEmailList=\"Jean=jean@example.org\"\r\n"
    "Empty=\r\n"
    "NoEquals\r\n"
    "\r\n"
    "[smtp]\r\n"
    "Host=mail.example.org\r\n"
    "host=second-is-ignored\r\n"
    "Port='587'\r\n"
    "[Logger]\r\n"
    "Extra=in-a-second-section\r\n";

TEST(IniFileTest, ReadsWithTheProfileRules) {
  TempDir dir;
  WriteFile(dir / "a.ini", kSample);
  TIniFile ini((dir / "a.ini").string());
  const struct {
    const char *Section, *Key, *Expected;
  } cases[] = {
      {"Logger", "SendAdminReportForLogLevels", "8"},     // blanks trimmed
      {"LOGGER", "sendadminreportforloglevels", "8"},     // no case
      {"Logger", "AdminReportEmailList", "Jean=jean@example.org"},  // quotes dropped
      {"Logger", "Empty", ""},                            // present but empty: not the default
      {"Logger", "NoEquals", "dflt"},                     // not a key
      {"SMTP", "Host", "mail.example.org"},               // the first key of a name wins
      {"SMTP", "Port", "587"},
      {"Logger", "Extra", "dflt"},                        // only the first section of a name
      {"Missing", "Host", "dflt"},
      {"SMTP", "; settings", "dflt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Section) + "/" + c.Key);
    EXPECT_EQ(ini.ReadString(c.Section, c.Key, "dflt"), c.Expected);
  }
  EXPECT_EQ(ini.ReadInteger("Logger", "SendAdminReportForLogLevels", 24), 8);
  // An empty value is a string for ReadString but no number, so the integer read falls back to 24,
  // as it does for the host name below.
  EXPECT_EQ(ini.ReadInteger("Logger", "Empty", 24), 24);
  EXPECT_EQ(ini.ReadInteger("SMTP", "Host", 24), 24);
  EXPECT_TRUE(ini.SectionExists("smtp"));
  EXPECT_FALSE(ini.ValueExists("smtp", "User"));

  TStringList keys;
  ini.ReadSection("logger", keys);
  // The three keys are the first section's lines with an equals sign: NoEquals is not counted, nor
  // is Extra from the second [Logger]. Empty therefore has index 2.
  ASSERT_EQ(keys.Count(), 3);
  EXPECT_EQ(keys.Strings(0), "SendAdminReportForLogLevels");
  EXPECT_EQ(keys.Strings(2), "Empty");
}

TEST(IniFileTest, MissingFileGivesDefaults) {
  TempDir dir;
  TIniFile ini((dir / "none.ini").string());
  EXPECT_EQ(ini.ReadString("A", "B", "x"), "x");
  EXPECT_EQ(ini.ReadInteger("A", "B", 25), 25);
  TMemIniFile mem((dir / "none.ini").string());
  EXPECT_EQ(mem.ReadString("A", "B", "y"), "y");
}

TEST(IniFileTest, IntegerForms) {
  // The default of -1 marks a text that was refused. A dollar sign or 0x starts a hexadecimal
  // number, so $1F is 1 * 16 + 15 = 31. 2147483648 is one above the largest int32_t and yields the
  // default instead of wrapping to a negative number.
  const std::pair<const char*, int32_t> cases[] = {
      {"24", 24}, {" -7 ", -7}, {"$1F", 31}, {"0x10", 16}, {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN}, {"2147483648", -1}, {"12a", -1}, {"", -1}, {"$", -1}, {"0xFFFFFFFF", -1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(IniStrToIntDef(text, -1), value) << text;
}

TEST(IniFileTest, WritesKeepEveryOtherLine) {
  TempDir dir;
  const std::string path = (dir / "a.ini").string();
  WriteFile(path, kSample);
  TIniFile ini(path);
  ini.WriteString("smtp", "HOST", "new.example.org");  // replaced in place, spelling kept
  ini.WriteString("SMTP", "Username", "bob");           // added at the end of the section
  ini.WriteInteger("New", "Count", 3);                  // new section at the end
  // New lines take the CRLF ends of the existing file. Username goes after Port, before the second
  // [Logger], and a blank line is put ahead of the new section.
  EXPECT_EQ(ReadFile(path),
            "; settings\r\n"
            "[Logger]\r\n"
            "  SendAdminReportForLogLevels = 8  \r\n"
            "AdminReportEmailList=\"Jean=jean@example.org\"\r\n"
            "Empty=\r\n"
            "NoEquals\r\n"
            "\r\n"
            "[smtp]\r\n"
            "Host=new.example.org\r\n"
            "host=second-is-ignored\r\n"
            "Port='587'\r\n"
            "Username=bob\r\n"
            "[Logger]\r\n"
            "Extra=in-a-second-section\r\n"
            "\r\n"
            "[New]\r\n"
            "Count=3\r\n");
  // Deleting and erasing ignore case too: the file spells these names Port and New.
  ini.DeleteKey("SMTP", "port");
  ini.EraseSection("new");
  EXPECT_EQ(ini.ReadString("SMTP", "Port", "gone"), "gone");
  EXPECT_FALSE(ini.SectionExists("New"));
}

TEST(IniFileTest, NewFileIsPrivateAndLineBreaksCannotAddKeys) {
  TempDir dir;
  const std::string path = (dir / "n.ini").string();
  TIniFile ini(path);
  ini.WriteString("S", "K", "v\r\n[Evil]\r\nX=1");
  // The CR and LF characters are dropped and the rest of the value is kept on one line, so [Evil]
  // stays part of K and opens no section. A file created here gets plain LF ends.
  EXPECT_EQ(ReadFile(path), "[S]\nK=v[Evil]X=1\n");
  EXPECT_FALSE(ini.SectionExists("Evil"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file keeps its mode through the rewrite.
  ::chmod(path.c_str(), 0640);
  ini.WriteBool("S", "B", true);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(ini.ReadBool("S", "B", false));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(IniFileTest, WriteToMissingFolderRaisesNamingTheFile) {
  TempDir dir;
  // The parent folders do not exist and the writer is expected to raise, not to create them.
  TIniFile ini((dir / "no/such/a.ini").string());
  try {
    ini.WriteString("S", "K", "v");
    FAIL() << "no error";
  } catch (const EIniFileError& e) {
    EXPECT_NE(std::string(e.what()).find("no/such/a.ini"), std::string::npos);
  }
}

// Two writers on the same file (the console and the service) never lose each other's keys.
TEST(IniFileTest, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const std::string path = (dir / "c.ini").string();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Each thread has its own object and section, so nothing in memory is shared between the
      // writers. A write that read the file before another's rewrite and saved after it would drop
      // keys, and a count below 25 would show that.
      TIniFile ini(path);
      for (int i = 0; i < 25; ++i) ini.WriteInteger("W" + std::to_string(t), "K" + std::to_string(i), i);
    });
  }
  for (auto& w : writers) w.join();
  TIniFile ini(path);
  for (int t = 0; t < 4; ++t) {
    TStringList keys;
    ini.ReadSection("W" + std::to_string(t), keys);
    EXPECT_EQ(keys.Count(), 25) << t;
  }
}

// The folder's lock may be held by another account's program (a user's folder written by
// the root service): the writer gives up after its wait instead of hanging.
TEST(IniFileTest, AWriterWaitsForTheFolderLockOnlySoLong) {
  TempDir dir;
  const std::string file = dir.str() + "/a.ini";
  TIniFile ini(file);
  ini.WriteString("S", "k", "1");
  // A flock lock belongs to the open file description, so this separate open conflicts with the
  // writer's even inside one process.
  const int fd = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // The wait is a setting for the whole process, not for this object, hence the new value set at
  // the end for the tests that follow.
  SetIniLockWait(std::chrono::milliseconds(200));
  try {
    ini.WriteString("S", "k", "2");
    // ADD_FAILURE goes on where FAIL would return, which would leave the descriptor open and the
    // short wait in force.
    ADD_FAILURE() << "written under another's lock";
  } catch (const EIniFileError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
  // Reading works while the lock is still held, and shows that the refused write changed nothing.
  EXPECT_EQ(ini.ReadString("S", "k", ""), "1");
  ::close(fd);  // released: the next write goes through
  ini.WriteString("S", "k", "3");
  SetIniLockWait(std::chrono::milliseconds(10000));
  EXPECT_EQ(ini.ReadString("S", "k", ""), "3");
}

TEST(IniFileTest, MemIniReadsOnceAndWritesBack) {
  TempDir dir;
  const std::string path = (dir / "m.ini").string();
  // The first three bytes are the UTF-8 byte order mark. It must not hide the [A] header from the
  // reader, and it must still be there after the rewrite.
  WriteFile(path, "\xEF\xBB\xBF[A]\nK=1\n");
  TMemIniFile mem(path);
  WriteFile(path, "[A]\nK=2\n");
  EXPECT_EQ(mem.ReadString("A", "K", ""), "1");  // the content of creation time
  mem.WriteString("A", "L", "x");
  EXPECT_EQ(TIniFile(path).ReadString("A", "L", "none"), "none");
  mem.UpdateFile();
  // UpdateFile writes the held content over the file without merging: K is 1 again, although the
  // disk had 2.
  EXPECT_EQ(ReadFile(path), "\xEF\xBB\xBF[A]\nK=1\nL=x\n");
  EXPECT_EQ(TIniFile(path).ReadString("a", "l", ""), "x");
}

}  // namespace
