// The updater's flow against an HTTPS update server on loopback and a fake of the machine.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <tuple>

#include "MainUpdater.h"
#include "UpdatePackage.h"
#include "UpdaterTestSupport.h"
#include "UpdaterTextUi.h"
#include <sstream>

namespace fs = std::filesystem;
using namespace updatertest;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// The same text is written as the installed updater and hashed for the published digest. The two
// match by default, so FormCreate reaches Ready without a self-update unless a test changes one of
// them.
const std::string kOldUpdater = "old updater program";

// What an update left in its work folder.
std::vector<std::string> StagedLeft(const fs::path& App) {
  std::vector<std::string> left;
  // The directory iterator throws on a missing folder, so a work folder that was never created
  // counts as an empty one. Subfolders are listed too, not just files.
  if (!fs::exists(App / "TmpDirUpdate")) return left;
  for (const auto& e : fs::recursive_directory_iterator(App / "TmpDirUpdate"))
    left.push_back(fs::relative(e.path(), App).string());
  return left;
}

// Each test gets its own small installation, an update server and fakes for the machine and the
// window. A test typically changes the package or the fakes, then runs FormCreate and
// btnStartClick and compares the folder with what it was.
class MainUpdaterTest : public ::testing::Test {
 protected:
  // The installation is built in the constructor, so it is already there when a derived fixture's
  // SetUp runs and copies it elsewhere.
  MainUpdaterTest() : Server(Temp.path()) {
    App = Temp / "app";
    fs::create_directories(App / "lib");
    WriteFile(App / "ulvoSvc", "old service");
    WriteFile(App / "lib" / "libold.so", "old library");
    WriteFile(App / "data.db", "the user's data");
    WriteFile(App / "PackageNumero.ini", "[Package]\nNumero=4\n");
    WriteFile(App / "ulvoUpdater", kOldUpdater);
    ::chmod((App / "ulvoUpdater").c_str(), 0755);
    // This is the folder that the fake machine reports for the service, with the closing slash
    // that PathDirApp is expected to have.
    System.Folder = App.string() + "/";
    Server.SetFile("updaterMd5.php", Md5Hex(kOldUpdater));
    // The package covers a replaced file, a replaced library, a library in a folder that does not
    // exist yet, and two database names that differ in case. Only some entries carry a mode:
    // 0100755 is a regular file with permissions 0755.
    Server.SetFile("package64.zip", MakeZip({{"ulvoSvc", "new service", 0100755},
                                             {"lib/", "", 0},
                                             {"lib/libold.so", "new library"},
                                             {"lib/new/libnew.so", "added library"},
                                             {"data.db", "package data"},
                                             {"other.DB", "upper-case extension"},
                                             {"PackageNumero.ini", "[Package]\nNumero=5\n"}}));
  }

  // The address and the CA file are passed directly, so no settings file is needed. App is read at
  // the time of the call, so a fixture that moves the installation gets matching options.
  TUpdaterOptions Options() const {
    TUpdaterOptions o;
    o.ProgramFile = (App / "ulvoUpdater").string();
    o.ServerAddress = Server.BaseUrl();
    o.CAFile = Server.CAFile();
    return o;
  }

  // Members are built in the order of declaration, and Server is constructed from Temp's path, so
  // Temp has to stay first. It is also destroyed last.
  testsupport::TempDir Temp;
  TUpdateServer Server;
  fs::path App;
  TFakeSystem System;
  TFakeUi Ui;
};

TEST_F(MainUpdaterTest, HappyPathReplacesTheFilesBetweenStoppedServicesAndOffersTheConsole) {
  TMainUpdater updater(System, Ui, Options());
  ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  EXPECT_TRUE(Ui.Last.StartEnabled);
  bool stoppedWhileReplacing = true;
  // The hook runs before each file is put in place. With &=, one moment at which either service is
  // running leaves the flag false for good.
  updater.BeforeInstallFile = [&](const std::string&) { stoppedWhileReplacing &= !System.Running["SvcULVO"] && !System.Running["nvVss"]; };

  ASSERT_TRUE(updater.btnStartClick());
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(Ui.Errors.empty()) << Ui.Errors.front().Text;
  EXPECT_TRUE(stoppedWhileReplacing);
  EXPECT_EQ(ReadFile(App / "ulvoSvc"), "new service");
  // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky before
  // the comparison.
  EXPECT_EQ(fs::status(App / "ulvoSvc").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(ReadFile(App / "lib" / "libold.so"), "new library");
  EXPECT_EQ(ReadFile(App / "lib" / "new" / "libnew.so"), "added library");
  EXPECT_EQ(ReadFile(App / "PackageNumero.ini"), "[Package]\nNumero=5\n");
  EXPECT_EQ(ReadFile(App / "data.db"), "the user's data");  // ".db" is never extracted...
  EXPECT_EQ(ReadFile(App / "other.DB"), "upper-case extension");  // ...with that case only
  EXPECT_TRUE(fs::exists(App / "TmpDirUpdate" / "package64.zip"));

  // The first call looks up the installation folder and the last launches the console. What lies
  // between must be exactly the two stops and then the two starts in reverse order.
  const std::vector<std::string> services(System.Calls.begin() + 1, System.Calls.end() - 1);
  EXPECT_EQ(services, (std::vector<std::string>{"stop SvcULVO", "stop nvVss", "start nvVss", "start SvcULVO"}));
  EXPECT_TRUE(System.AllRunning());
  EXPECT_EQ(Ui.Last.Title, "Mise à jour terminée");
  EXPECT_EQ(Ui.Last.ProgressValue, Ui.Last.ProgressMax);
  // No answer was queued in Ui.Answers, and the fake then says yes, which is why a launch follows.
  ASSERT_EQ(Ui.Questions.size(), 1u);
  EXPECT_EQ(Ui.Questions[0], "L'installation est terminée. Voulez-vous relancer Ulvo ?");
  EXPECT_EQ(System.Calls.back(), "launch " + App.string() + "/ulvoMui");
  EXPECT_EQ(Ui.Closed, 1);
  EXPECT_NE(std::find(Ui.InfosSeen.begin(), Ui.InfosSeen.end(), "12:34:56 Extraction du fichier lib/new/libnew.so ."),
            Ui.InfosSeen.end());
  EXPECT_NE(std::find(Ui.InfosSeen.begin(), Ui.InfosSeen.end(), " Fin d'extraction des fichiers."), Ui.InfosSeen.end());
  EXPECT_EQ(Ui.InfosSeen.back(), " Redémarrage du service SvcULVO ");
}

TEST_F(MainUpdaterTest, ThirtyTwoBitMachineTakesTheOtherPackageAndTheConsoleStartMayBeRefused) {
  // The 64-bit package from the fixture stays on the server with other content for ulvoSvc, so the
  // installed text tells which of the two was taken.
  Server.SetFile("package32.zip", MakeZip({{"ulvoSvc", "32-bit service"}}));
  TUpdaterOptions o = Options();
  o.Is64Bits = false;
  TMainUpdater updater(System, Ui, o);
  ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  // No console is running, so this answer goes to the one question asked, about starting the
  // console. Refusing it does not make the update fail, and the window still closes.
  Ui.Answers = {false};
  ASSERT_TRUE(updater.btnStartClick());
  EXPECT_EQ(ReadFile(App / "ulvoSvc"), "32-bit service");
  EXPECT_EQ(System.Calls.back(), "start SvcULVO");  // no launch
  EXPECT_EQ(Ui.Closed, 1);
}

TEST_F(MainUpdaterTest, RunningConsolesAreEndedOnlyAfterYes) {
  System.Consoles = 2;
  {
    TMainUpdater updater(System, Ui, Options());
    ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
    // The queued No goes to the question about ending the consoles, which comes before the
    // download and before the services are stopped.
    Ui.Answers = {false};
    EXPECT_FALSE(updater.btnStartClick());
    EXPECT_EQ(Ui.Questions.at(0),
              "Ulvo est en cours d'éxécution sur cette session ou celle d'un autre utilisateur, voulez vous forcer la "
              "fermeture d'ulvo ?");
    EXPECT_EQ(System.Calls, std::vector<std::string>{"folder SvcULVO"});  // nothing ended, nothing stopped
    EXPECT_TRUE(System.AllRunning());
    EXPECT_FALSE(fs::exists(App / "TmpDirUpdate" / "package64.zip"));
    EXPECT_EQ(ReadFile(App / "ulvoSvc"), "old service");
    EXPECT_FALSE(Ui.Last.StartEnabled);
    EXPECT_TRUE(Ui.Last.CloseEnabled);
    EXPECT_EQ(Ui.Closed, 0);
  }
  // Consoles that will not end stop the update before the services are touched.
  System.ConsolesEnd = false;
  // Each run gets a new TFakeUi so that its errors and questions are counted from zero, while
  // System and its call list carry over. With no answer queued, this run says yes and gets as far
  // as ending the consoles.
  TFakeUi ui2;
  TMainUpdater updater(System, ui2, Options());
  ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  EXPECT_FALSE(updater.btnStartClick());
  ASSERT_EQ(ui2.Errors.size(), 1u);
  // The attempt to end the consoles is the last call, so no stop was requested after it failed.
  EXPECT_EQ(System.Calls.back(), "end ulvoMui");
  EXPECT_TRUE(System.AllRunning());
  // And consoles that end let it run.
  System.ConsolesEnd = true;
  TFakeUi ui3;
  TMainUpdater again(System, ui3, Options());
  ASSERT_EQ(again.FormCreate(), TStartOutcome::Ready);
  EXPECT_TRUE(again.btnStartClick());
  EXPECT_EQ(ReadFile(App / "ulvoSvc"), "new service");
}

TEST_F(MainUpdaterTest, MissingPackageFailsTheUpdateAndRestartsTheServices) {
  TUpdateServer empty(Temp.path());  // a second server without any package
  // The digest must be published here too. Without it FormCreate would not reach Ready, and the
  // missing package would never be asked for.
  empty.SetFile("updaterMd5.php", Md5Hex(kOldUpdater));
  TUpdaterOptions o = Options();
  o.ServerAddress = empty.BaseUrl();
  TMainUpdater updater(System, Ui, o);
  ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  EXPECT_FALSE(updater.btnStartClick());
  ASSERT_EQ(Ui.Errors.size(), 1u);
  EXPECT_EQ(Ui.Errors[0].Buttons, TErrorButtons::Abort);
  EXPECT_NE(Ui.Errors[0].Text.find("erreur HTTP 404"), std::string::npos) << Ui.Errors[0].Text;
  EXPECT_EQ(Ui.Last.Title, "Echec de la mise à jour");
  EXPECT_TRUE(System.AllRunning());
  // The last call is the start of the service that is stopped first, so the restart ran to its end
  // after the failed download.
  EXPECT_EQ(System.Calls.back(), "start SvcULVO");
  EXPECT_EQ(ReadFile(App / "ulvoSvc"), "old service");
  // A failed download closes the window, whereas a package refused during extraction leaves it
  // open.
  EXPECT_EQ(Ui.Closed, 1);
}

// Packages refused whole: nothing installed changes and the services run again.
// The package with the uncompressed size that its headers declare for Name set to Size.
std::string WithDeclaredSize(std::string Zip, const std::string& Name, uint32_t Size) {
  // ZIP numbers are little-endian, so the lowest byte goes first: 1000 is 0x3E8 and is written as
  // E8 03 00 00.
  const auto put32 = [&](size_t At, uint32_t V) {
    for (int i = 0; i < 4; ++i) Zip[At + static_cast<size_t>(i)] = static_cast<char>((V >> (8 * i)) & 0xFF);
  };
  // Each byte passes through uint8_t first. Where char is signed, a byte of 0x80 or more would
  // otherwise turn into a huge size_t.
  const auto get16 = [&](size_t At) {
    return static_cast<size_t>(static_cast<uint8_t>(Zip[At])) | static_cast<size_t>(static_cast<uint8_t>(Zip[At + 1])) << 8;
  };
  // Local header: size at 22, name length at 26, name at 30; central: 24, 28, 46.
  for (const auto& [signature, sizeAt, lengthAt, nameAt] :
       {std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\x03\x04", 4), 22, 26, 30},
        std::tuple<std::string, size_t, size_t, size_t>{std::string("PK\x01\x02", 4), 24, 28, 46}})
    for (size_t at = Zip.find(signature); at != std::string::npos; at = Zip.find(signature, at + 4))
      if (Zip.compare(at + nameAt, get16(at + lengthAt), Name) == 0 && get16(at + lengthAt) == Name.size())
        put32(at + sizeAt, Size);
  // Both headers now declare the same size, so they do not contradict each other. The data, its
  // stored length and its CRC are as MakeZip wrote them, and the declared size is the one thing
  // that is wrong.
  return Zip;
}

TEST_F(MainUpdaterTest, BadPackagesChangeNothing) {
  std::string corrupt = MakeZip({{"ulvoSvc", "new service"}, {"lib/libold.so", "CORRUPTED-PAYLOAD"}});
  // The fourth character, R (0x52), becomes r (0x72) while the recorded CRC stays the same.
  // Finding the text in the archive relies on MakeZip storing it uncompressed.
  corrupt[corrupt.find("CORRUPTED-PAYLOAD") + 3] ^= 0x20;
  // Reason is a piece of the expected error text, so a package refused for another cause fails the
  // test. The archives that can be read start with a valid ulvoSvc, which would show up as a
  // change if files were installed before the whole package was checked. The "lib/big" entries
  // hold 11 bytes and declare 1000 or 3.
  const struct {
    const char* What;
    std::string Zip;
    const char* Reason;
  } cases[] = {
      {"CRC", corrupt, "CRC"},
      {"not a zip", "PK this is not an archive", "Archive illisible"},
      {"parent", MakeZip({{"ulvoSvc", "new"}, {"lib/../../evil", "x"}}), "\"..\""},
      {"absolute", MakeZip({{"ulvoSvc", "new"}, {"/tmp/evil", "x"}}), "nom absolu"},
      {"drive", MakeZip({{"ulvoSvc", "new"}, {"C:/evil", "x"}}), "nom absolu"},
      {"backslash", MakeZip({{"ulvoSvc", "new"}, {"..\\evil", "x"}}), "\\"},
      {"link", MakeZip({{"ulvoSvc", "new"}, {"lib/link", "/etc/passwd", 0120777}}), "lien"},
      {"device", MakeZip({{"ulvoSvc", "new"}, {"lib/fifo", "", 010644}}), "spécial"},
      {"work folder", MakeZip({{"ulvoSvc", "new"}, {"TmpDirUpdate/x", "x"}}), "réservé"},
      {"declared larger", WithDeclaredSize(MakeZip({{"ulvoSvc", "new"}, {"lib/big", "eleven byte"}}), "lib/big", 1000),
       "\"lib/big\""},
      {"declared smaller", WithDeclaredSize(MakeZip({{"ulvoSvc", "new"}, {"lib/big", "eleven byte"}}), "lib/big", 3),
       "taille déclarée"},
  };
  // One snapshot serves all the cases: none of them may change the installation, so each starts
  // from the same state.
  const auto before = Snapshot(App);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    Server.SetFile("package64.zip", c.Zip);
    TFakeUi ui;
    TMainUpdater updater(System, ui, Options());
    ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
    EXPECT_FALSE(updater.btnStartClick());
    ASSERT_EQ(ui.Errors.size(), 1u);
    // The prefix ends with a backslash and the letter n, two characters, not with a line break.
    EXPECT_EQ(ui.Errors[0].Text.rfind("Erreur lors de l'extraction des fichiers. Contactez la maintenance.\\n", 0), 0u);
    EXPECT_NE(ui.Errors[0].Text.find(c.Reason), std::string::npos) << ui.Errors[0].Text;
    EXPECT_TRUE(System.AllRunning());
    EXPECT_NE(ui.Last.Title, "Mise à jour terminée");
    EXPECT_TRUE(ui.Last.CloseEnabled);
    EXPECT_EQ(ui.Closed, 0);  // the window stays, with its close button
    auto after = Snapshot(App);
    // The work folder itself may remain, so it is taken out of the comparison. StagedLeft then
    // checks separately that it is empty.
    std::erase_if(after, [](const auto& kv) { return kv.first.rfind("TmpDirUpdate", 0) == 0; });
    EXPECT_EQ(after, before);
    EXPECT_EQ(StagedLeft(App), std::vector<std::string>{}) << "the refused package stays on the disk";
  }
  // Joined to the installation folder, "lib/../../evil" climbs out of lib and then out of app,
  // which gives this path. The snapshots cover only what is inside app and would miss it.
  EXPECT_FALSE(fs::exists(Temp / "evil"));
}

// Root runs what the package installs: no file or folder of it is left writable by others,
// whatever modes the archive carries.
TEST_F(MainUpdaterTest, InstalledFilesAreNeverWritableByOthers) {
  // The modes range from writable by everyone to executable with few rights, and one entry has
  // none. The folder bin has no entry of its own and exists only because bin/tool needs it.
  Server.SetFile("package64.zip", MakeZip({{"ulvoSvc", "new service", 0100777},
                                           {"lib/libold.so", "new library", 0100666},
                                           {"share/", "", 040777},
                                           {"share/readme", "text", 0100622},
                                           {"bin/tool", "tool", 0100711},
                                           {"plain", "no mode recorded"}}));
  TMainUpdater updater(System, Ui, Options());
  ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  ASSERT_TRUE(updater.btnStartClick());
  ASSERT_TRUE(Ui.Errors.empty()) << Ui.Errors.front().Text;
  // Two modes come out: 0755 for folders and executables, 0644 for other files. So 0777 and 0711
  // both become 0755, while 0666, 0622 and a missing mode become 0644.
  const std::vector<std::pair<fs::path, unsigned>> expected = {
      {App / "ulvoSvc", 0755}, {App / "lib" / "libold.so", 0644}, {App / "share", 0755},
      {App / "share" / "readme", 0644}, {App / "bin", 0755}, {App / "bin" / "tool", 0755}, {App / "plain", 0644}};
  for (const auto& [path, mode] : expected)
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(mode)) << path;
}

// A package's files take whole blocks and an inode each, and so does every folder they need.
TEST(UpdatePackage, APackageIsCountedInBlocksAndInodes) {
  // The second field marks a folder and the last is the uncompressed size. These entries are built
  // by hand, so the counting is tested without an archive.
  const auto file = [](const char* Name, uint64_t Size) { return TPackageEntry{Name, false, 0, Size}; };
  const auto folder = [](const char* Name) { return TPackageEntry{Name, true, 0, 0}; };
  // A file costs its size rounded up to whole blocks plus one block for its inode, and a folder
  // costs one. 4097 bytes in blocks of 4096 give 2 + 1 = 3. For "x/y/z/f", the file takes 1 + 1
  // and its three folders 3, so 5 blocks and 4 inodes. In the last case x and x/y add 2 to the
  // files' 4, however often x is named.
  const struct {
    const char* What;
    std::vector<TPackageEntry> Entries;
    uint64_t BlockSize, Blocks, Files;
  } cases[] = {
      {"nothing", {}, 4096, 0, 0},
      {"an empty file", {file("a", 0)}, 4096, 1, 1},
      {"one byte", {file("a", 1)}, 4096, 2, 1},
      {"exactly one block", {file("a", 4096)}, 4096, 2, 1},
      {"one byte more", {file("a", 4097)}, 4096, 3, 1},
      {"a thousand bytes in ten files", std::vector<TPackageEntry>(10, file("a", 100)), 4096, 20, 10},
      {"smaller blocks", {file("a", 1000)}, 512, 3, 1},
      {"implied folders", {file("x/y/z/f", 10)}, 4096, 5, 4},
      {"folders counted once", {folder("x/"), file("x/f", 10), file("x/g", 10), folder("x/y/")}, 4096, 6, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(PackageBlocks(c.Entries, c.BlockSize), c.Blocks);
    EXPECT_EQ(PackageFileCount(c.Entries), c.Files);
  }
  // The total does not fit in 64 bits. It has to throw, because a sum that wrapped round to a
  // small number would pass the check for free space.
  EXPECT_THROW(PackageBlocks({file("a", UINT64_MAX), file("b", UINT64_MAX)}, 1), EUpdatePackageError);
}

// The package is weighed against the installation disk's room, with a margin, before anything
// is written.
TEST(UpdatePackage, APackageThatLeavesTooLittleRoomIsRefusedBeforeAnythingIsWritten) {
  testsupport::TempDir temp;
  // Two files of 600 bytes: 1,200 bytes, but two blocks of data and two inodes' records.
  WriteFile(temp / "package.zip", MakeZip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}));
  // The margin is defined in bytes and the room is given in blocks, so it is converted here.
  constexpr uint64_t kBlock = 4096, kMargin = kUpdateFreeMarginBytes / kBlock;
  // The package needs 2 x (1 + 1) = 4 blocks, the 16384 bytes named in the first refusal. The
  // accepted and refused cases differ by one block or one inode, which pins the limits exactly. In
  // the inode cases 1 << 20 blocks is ample, and the last field says whether the inode count means
  // anything: when it is false, a count of 0 is ignored.
  const struct {
    const char* What;
    TDiskRoom Room;
    const char* Refusal;  // nullptr: taken
  } cases[] = {
      {"room to the byte, none for the margin", {kBlock, 1, 0, false}, "16384 octets"},
      {"one block short", {kBlock, 4 + kMargin - 1, 0, false}, "4194304 de libres après"},
      {"just enough", {kBlock, 4 + kMargin, 0, false}, nullptr},
      {"inodes short", {kBlock, 1 << 20, 2 + kUpdateFreeMarginFiles - 1, true}, "2 fichiers et dossiers"},
      {"inodes just enough", {kBlock, 1 << 20, 2 + kUpdateFreeMarginFiles, true}, nullptr},
      {"no inode count", {kBlock, 1 << 20, 0, false}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    // The package asks FreeSpace for the room, so the result depends on the table and not on the
    // disk that runs the test.
    TUpdatePackage package;
    package.FreeSpace = [&](const std::string& Folder) {
      // The room is asked for the parent folder, since the staging folder does not exist at that
      // point.
      EXPECT_EQ(Folder, temp.str());
      return c.Room;
    };
    const std::string staging = (temp / "staging").string();
    // An accepted case leaves its staging folder behind. It is removed so that the check at the
    // end of the loop speaks of the current case alone.
    fs::remove_all(staging);
    if (!c.Refusal) {
      package.Extract((temp / "package.zip").string(), staging);
      EXPECT_EQ(package.Entries().size(), 2u);
      continue;
    }
    try {
      package.Extract((temp / "package.zip").string(), staging);
      // ADD_FAILURE records the failure without leaving the test, so the remaining cases still
      // run.
      ADD_FAILURE() << "the package was taken";
    } catch (const EUpdatePackageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Archive refusée : ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.Refusal), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(staging));
  }
}

// Everything a failed extraction wrote is removed with its folder.
TEST(UpdatePackage, AFailedExtractionLeavesNothingStaged) {
  testsupport::TempDir temp;
  // The first entry is intact and the second has a changed byte, so the extraction fails when one
  // file has already been written.
  std::string zip = MakeZip({{"a", std::string(5000, 'a')}, {"b", "CORRUPTED-PAYLOAD"}});
  zip[zip.find("CORRUPTED-PAYLOAD") + 3] ^= 0x20;
  WriteFile(temp / "package.zip", zip);
  TUpdatePackage package;
  std::vector<std::string> written;
  // The last argument is told the names of staged files. It is not called for "b", whose CRC does
  // not match.
  EXPECT_THROW(package.Extract((temp / "package.zip").string(), (temp / "staging").string(), {},
                               [&](const std::string& Name) { written.push_back(Name); }),
               EUpdatePackageError);
  EXPECT_EQ(written, std::vector<std::string>{"a"});  // the first file was staged...
  EXPECT_FALSE(fs::exists(temp / "staging"));          // ...and is gone
  // The list of entries is emptied along with the folder, so nothing is left to install from a
  // failed package.
  EXPECT_TRUE(package.Entries().empty());
}

TEST_F(MainUpdaterTest, FailureHalfwayPutsEverythingBack) {
  // "lib/libold.so" and "lib/new/libnew.so" are in place when "conflict" cannot replace a folder.
  fs::create_directories(App / "conflict" / "inside");
  Server.SetFile("package64.zip", MakeZip({{"ulvoSvc", "new service"},
                                           {"lib/libold.so", "new library"},
                                           {"lib/new/libnew.so", "added"},
                                           {"conflict", "a file where a folder is"},
                                           {"late", "never"}}));
  const auto before = Snapshot(App);
  TMainUpdater updater(System, Ui, Options());
  ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  std::vector<std::string> moved;
  // The hook is called before the attempt, so the list includes "conflict", the entry that fails,
  // and ends there without "late". It also shows that files go in following the order of the
  // archive.
  updater.BeforeInstallFile = [&](const std::string& Name) { moved.push_back(Name); };
  EXPECT_FALSE(updater.btnStartClick());
  EXPECT_EQ(moved, (std::vector<std::string>{"ulvoSvc", "lib/libold.so", "lib/new/libnew.so", "conflict"}));
  ASSERT_EQ(Ui.Errors.size(), 1u);
  EXPECT_NE(Ui.Errors[0].Text.find("conflict"), std::string::npos) << Ui.Errors[0].Text;
  auto after = Snapshot(App);
  std::erase_if(after, [](const auto& kv) { return kv.first.rfind("TmpDirUpdate", 0) == 0; });
  // The comparison covers added files as well as replaced ones: lib/new and its library must be
  // gone, and the two old files must have their content back.
  EXPECT_EQ(after, before);
  EXPECT_TRUE(System.AllRunning());
  EXPECT_EQ(StagedLeft(App), std::vector<std::string>{}) << "files not moved, or the package, stay on the disk";

  // A fault raised by the file system itself, on a file with a backup, is undone the same way.
  Server.SetFile("package64.zip", MakeZip({{"ulvoSvc", "new service"}, {"lib/libold.so", "new library"}}));
  TFakeUi ui2;
  TMainUpdater second(System, ui2, Options());
  ASSERT_EQ(second.FormCreate(), TStartOutcome::Ready);
  // The exception comes from the hook and is a plain runtime_error, not the update's own type. By
  // then ulvoSvc has been replaced, so there is something to undo.
  second.BeforeInstallFile = [&](const std::string& Name) {
    if (Name == "lib/libold.so") throw std::runtime_error("disque plein");
  };
  EXPECT_FALSE(second.btnStartClick());
  after = Snapshot(App);
  std::erase_if(after, [](const auto& kv) { return kv.first.rfind("TmpDirUpdate", 0) == 0; });
  EXPECT_EQ(after, before);
  EXPECT_TRUE(System.AllRunning());
  EXPECT_EQ(StagedLeft(App), std::vector<std::string>{});
}

// The installation on a small file system of its own: a tmpfs of 8 MiB (blocks of a page).
class SmallDiskUpdaterTest : public MainUpdaterTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP leaves SetUp and the test body is not run, but TearDown still is. That is why
    // Mounted exists.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    Disk = Temp / "disk";
    fs::create_directories(Disk);
    if (::mount("ulvo-test", Disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0)
      GTEST_SKIP() << "this machine does not allow mounting a tmpfs: " << std::strerror(errno);
    // Set as soon as the mount has succeeded, so that a failure in the copying below still leads
    // to an unmount.
    Mounted = true;
    fs::copy(App, Disk / "app", fs::copy_options::recursive);
    App = Disk / "app";
    System.Folder = App.string() + "/";
  }
  void TearDown() override {
    // This runs before the members are destroyed, so the disk is detached before Temp removes the
    // folder under it. MNT_DETACH lets the unmount succeed even if something on the disk is still
    // in use.
    if (Mounted) ::umount2(Disk.c_str(), MNT_DETACH);
  }
  uint64_t FreeBlocks() const {
    struct statvfs vs {};
    // EXPECT is used because ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_EQ(::statvfs(Disk.c_str(), &vs), 0);
    return vs.f_bavail;
  }

  fs::path Disk;
  bool Mounted = false;
};

// Files of a few bytes each take a block each: counted in bytes, a package passes and then
// fills the disk halfway through. A refused package, and whatever was staged, leaves the disk
// as it found it.
TEST_F(SmallDiskUpdaterTest, APackageIsWeighedInBlocksWithAMarginAndAFailedUpdateFreesItsSpace) {
  std::vector<TZipEntry> tiny;
  // With pages of 4096 bytes, the data of these files takes 3,000 blocks, while the whole disk of
  // 8 MiB has 2,048. Their 30,000 bytes would fit easily.
  for (int i = 0; i < 3000; ++i) tiny.push_back({"many/" + std::to_string(i), "0123456789"});
  // The package that installs has to stay last: the refused ones are compared with the snapshot
  // taken before the loop, which no longer holds once new files are in place.
  const struct {
    const char* What;
    std::vector<TZipEntry> Entries;
    bool Installs;
  } cases[] = {
      {"3,000 files of 10 bytes: 30 kB of data in 12 MB of blocks", tiny, false},
      {"one file of 3 MiB, which would leave less than the margin", {{"big", std::string(3 << 20, 'b')}}, false},
      {"two small files", {{"ulvoSvc", "new service"}, {"lib/libold.so", "new library"}}, true},
  };
  const auto before = Snapshot(App);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    Server.SetFile("package64.zip", MakeZip(c.Entries));
    // Measured afresh for each case, before its updater exists, so that a leak in one case is not
    // hidden by the next.
    const uint64_t free = FreeBlocks();
    TFakeUi ui;
    TMainUpdater updater(System, ui, Options());
    ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
    EXPECT_EQ(updater.btnStartClick(), c.Installs);
    EXPECT_TRUE(System.AllRunning());
    if (c.Installs) {
      EXPECT_TRUE(ui.Errors.empty()) << ui.Errors.front().Text;
      EXPECT_EQ(ReadFile(App / "ulvoSvc"), "new service");
      continue;
    }
    ASSERT_EQ(ui.Errors.size(), 1u);
    EXPECT_NE(ui.Errors[0].Text.find("Archive refusée : ses fichiers occupent "), std::string::npos) << ui.Errors[0].Text;
    auto after = Snapshot(App);
    std::erase_if(after, [](const auto& kv) { return kv.first.rfind("TmpDirUpdate", 0) == 0; });
    EXPECT_EQ(after, before);
    EXPECT_EQ(StagedLeft(App), std::vector<std::string>{});
    EXPECT_EQ(FreeBlocks(), free) << "the failed update still holds part of the disk";
  }
}

TEST_F(MainUpdaterTest, SymbolicLinksInTheInstallationAreNotFollowed) {
  testsupport::TempDir outside;
  // If the link that replaces lib were followed, the package's lib/libold.so would be written into
  // the outside folder.
  fs::remove_all(App / "lib");
  fs::create_directory_symlink(outside.path(), App / "lib");      // a folder link
  fs::remove(App / "ulvoSvc");
  // A symbolic link can be created before its target exists. The target is then written under its
  // own path, not through the link.
  fs::create_symlink(outside / "target", App / "ulvoSvc");        // a file link
  WriteFile(outside / "target", "outside");
  TMainUpdater updater(System, Ui, Options());
  ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  EXPECT_FALSE(updater.btnStartClick());
  // ulvoSvc comes first in the package, so its link is dealt with before lib stops the update. The
  // unchanged target shows that nothing was written through it.
  EXPECT_EQ(ReadFile(outside / "target"), "outside");
  EXPECT_FALSE(fs::exists(outside / "libold.so"));
  EXPECT_TRUE(fs::is_symlink(App / "ulvoSvc"));  // put back as it was
  EXPECT_TRUE(System.AllRunning());
}

TEST_F(MainUpdaterTest, ServicesThatDoNotStopOrStartAreReported) {
  // SvcULVO is stopped before nvVss, so this failure strikes with one service already down and no
  // file replaced.
  System.FailStop = {"nvVss"};
  {
    TMainUpdater updater(System, Ui, Options());
    ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
    EXPECT_FALSE(updater.btnStartClick());
    ASSERT_FALSE(Ui.Errors.empty());
    EXPECT_EQ(Ui.Errors[0].Text, "Erreur, impossible d'arrêter le service : nvVss . Contactez la maintenance.");
    EXPECT_TRUE(System.AllRunning());  // the backup service was started again
    EXPECT_EQ(ReadFile(App / "ulvoSvc"), "old service");
  }
  // The stop failure is cleared so that the second run gets through the installation and fails
  // only at the restart.
  System.FailStop.clear();
  System.FailStart = {"SvcULVO"};
  TFakeUi ui;
  TMainUpdater updater(System, ui, Options());
  ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  EXPECT_FALSE(updater.btnStartClick());
  ASSERT_EQ(ui.Errors.size(), 1u);
  // The message spells the service svcUlvo, while the machine is called with SvcULVO. The text is
  // compared exactly, so the two spellings must not be unified on one side only.
  EXPECT_EQ(ui.Errors[0].Text, "Erreur, impossible de redémarrer le service : svcUlvo .Contactez la maintenance.");
  EXPECT_NE(ui.Last.Title, "Mise à jour terminée");
  EXPECT_TRUE(System.Running["nvVss"]);  // the other one was started all the same
  EXPECT_TRUE(ui.Questions.empty());
}

TEST_F(MainUpdaterTest, StartUpChecks) {
  {
    // Unlike the fixture's System, this one is given no installation folder, so start-up has
    // nowhere to work.
    TFakeSystem none;
    TMainUpdater updater(none, Ui, Options());
    EXPECT_EQ(updater.FormCreate(), TStartOutcome::Exit);
    // Ui is shared by these blocks and its messages pile up, so only the latest one is looked at.
    EXPECT_EQ(Ui.Messages.back(), "Erreur de mise à jour veuillez contacter votre support.");
  }
  {
    System.Admin = false;
    TMainUpdater updater(System, Ui, Options());
    EXPECT_EQ(updater.FormCreate(), TStartOutcome::Exit);
    EXPECT_EQ(Ui.Messages.back(), "Erreur de mise à jour veuillez relancer le programme en tant qu'administrateur.");
    // Restored so that the later blocks do not fail for this reason instead of their own.
    System.Admin = true;
  }
  {
    // No server address: refused, there is no built-in one; a plain-http one is refused too.
    TUpdaterOptions o = Options();
    // An empty option makes the updater look in the settings file. At this point there is none,
    // and the second updater below uses the same options with a file that gives an http address.
    o.ServerAddress.clear();
    TMainUpdater updater(System, Ui, o);
    EXPECT_EQ(updater.FormCreate(), TStartOutcome::Exit);
    WriteFile(App / "ulvoUpdater.ini", "[Serveur]\nAdresse=http://127.0.0.1/\n");
    TMainUpdater plain(System, Ui, o);
    EXPECT_EQ(plain.FormCreate(), TStartOutcome::Exit);
  }
  // From the settings file beside the programs.
  WriteFile(App / "ulvoUpdater.ini", "[Serveur]\nAdresse=" + Server.BaseUrl().substr(0, Server.BaseUrl().size() - 1) +
                                         "\nCertificatCA=" + Server.CAFile() + "\n");
  // Only the program's path is given, so the address and the CA certificate must both come from
  // the settings file next to it. Reaching Ready also shows that the address works without the
  // last character of BaseUrl.
  TUpdaterOptions o;
  o.ProgramFile = (App / "ulvoUpdater").string();
  TFakeUi ui;
  TMainUpdater updater(System, ui, o);
  EXPECT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  EXPECT_EQ(updater.PathDirApp(), App.string() + "/");
  EXPECT_EQ(updater.PathDirUpdate(), App.string() + "/TmpDirUpdate/");
  EXPECT_TRUE(ui.Errors.empty());
}

TEST_F(MainUpdaterTest, SelfUpdate) {
  const std::string newUpdater = "new updater program";
  // The published digest, in capitals and with a line break, of the running updater: no update.
  {
    std::string upper = Md5Hex(kOldUpdater);
    // toupper is defined for unsigned char values and EOF, so a plain char, which may be negative,
    // is converted first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Server.SetFile("updaterMd5.php", upper + "\r\n");
    TMainUpdater updater(System, Ui, Options());
    EXPECT_EQ(updater.FormCreate(), TStartOutcome::Ready);
    // The digest is the only thing requested, which shows that capitals and the line break did not
    // count as a difference.
    EXPECT_EQ(Server.Requests(), std::vector<std::string>{"updaterMd5.php"});
  }
  // A downloaded file that does not match the digest leaves the old updater in place.
  Server.SetFile("updaterMd5.php", Md5Hex(newUpdater));
  Server.SetFile("ulvoUpdater", "tampered program");
  {
    TFakeUi ui;
    TMainUpdater updater(System, ui, Options());
    // Failed is distinct from Exit: here the start-up checks passed and the self-update went
    // wrong. The start button stays disabled, so the package cannot be installed by an updater
    // known to be out of date.
    EXPECT_EQ(updater.FormCreate(), TStartOutcome::Failed);
    EXPECT_EQ(ReadFile(App / "ulvoUpdater"), kOldUpdater);
    ASSERT_EQ(ui.Errors.size(), 1u);
    EXPECT_NE(ui.Errors[0].Text.find("ne correspond pas"), std::string::npos);
    EXPECT_FALSE(ui.Last.StartEnabled);
  }
  // A download that fails does too.
  Server.SetFile("updaterMd5.php", "0123456789abcdef0123456789abcdef");
  {
    TFakeUi ui;
    TUpdaterOptions o = Options();
    // The digest above has a valid form and differs from that of "x", so a download is attempted.
    // The server has no file under this program's name.
    o.ProgramFile = (App / "absent-on-server").string();
    WriteFile(o.ProgramFile, "x");
    TMainUpdater updater(System, ui, o);
    EXPECT_EQ(updater.FormCreate(), TStartOutcome::Failed);
    EXPECT_EQ(ReadFile(o.ProgramFile), "x");
    fs::remove(o.ProgramFile);
  }
  // A digest text that is no digest is refused.
  Server.SetFile("updaterMd5.php", "<html>maintenance</html>");
  {
    TFakeUi ui;
    TMainUpdater updater(System, ui, Options());
    // The text is refused for its form. Were it merely compared, it would look like the digest of
    // a newer updater.
    EXPECT_EQ(updater.FormCreate(), TStartOutcome::Failed);
    EXPECT_EQ(ReadFile(App / "ulvoUpdater"), kOldUpdater);
  }
  // A matching download replaces the updater in one step, keeping its mode.
  Server.SetFile("updaterMd5.php", Md5Hex(newUpdater) + "\n");
  Server.SetFile("ulvoUpdater", newUpdater);
  TFakeUi ui;
  TMainUpdater updater(System, ui, Options());
  // Restart tells the caller that the file on disk is no longer the program that is running. No
  // package has been installed at this stage.
  EXPECT_EQ(updater.FormCreate(), TStartOutcome::Restart);
  EXPECT_EQ(ui.Last.Title, "Mise à jour de l'updater, téléchargement en cours");
  EXPECT_EQ(ReadFile(App / "ulvoUpdater"), newUpdater);
  // The downloaded content carries no mode, so 0755 can only have been taken over from the old
  // file.
  EXPECT_EQ(fs::status(App / "ulvoUpdater").permissions() & fs::perms::all, fs::perms(0755));
  // No temporary file is left beside it, whatever happened before.
  for (const auto& entry : fs::directory_iterator(App))
    EXPECT_NE(entry.path().filename().string().rfind(".ulvoUpdater", 0), 0u) << entry.path();
}

TEST_F(MainUpdaterTest, WorkFolderIsEmptiedWithoutFollowingLinks) {
  testsupport::TempDir outside;
  WriteFile(outside / "keep", "keep");
  fs::create_directories(App / "TmpDirUpdate" / "old");
  WriteFile(App / "TmpDirUpdate" / "old" / "leftover", "x");
  // Emptying the work folder must remove this link itself. A deletion that went through it would
  // destroy "keep" outside the installation.
  fs::create_directory_symlink(outside.path(), App / "TmpDirUpdate" / "link");
  TMainUpdater updater(System, Ui, Options());
  ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  ASSERT_TRUE(updater.btnStartClick());
  EXPECT_FALSE(fs::exists(App / "TmpDirUpdate" / "old" / "leftover"));
  EXPECT_EQ(ReadFile(outside / "keep"), "keep");
}

TEST_F(MainUpdaterTest, TextModeAsksOnTheTerminalAndPrintsTheSteps) {
  System.Consoles = 1;
  // The streams stand in for the terminal, so the answers are fixed in advance and the printed
  // text can be searched.
  std::istringstream in("n\n");
  std::ostringstream out, err;
  TUpdaterTextUi ui(in, out, err, false);
  TMainUpdater updater(System, ui, Options());
  ASSERT_EQ(updater.FormCreate(), TStartOutcome::Ready);
  EXPECT_FALSE(updater.btnStartClick());  // "n" to the consoles question
  EXPECT_NE(out.str().find("voulez vous forcer la fermeture d'ulvo ? (o/n)"), std::string::npos) << out.str();
  EXPECT_TRUE(System.AllRunning());

  std::istringstream yes("o\n");  // then no answer at all to the console start: No
  // The second run has its own output, so the lines checked below cannot come from the first. err
  // is shared, and the last check therefore covers both runs.
  std::ostringstream out2;
  TUpdaterTextUi ui2(yes, out2, err, false);
  TMainUpdater again(System, ui2, Options());
  ASSERT_EQ(again.FormCreate(), TStartOutcome::Ready);
  // This run asks two questions and the input holds one answer. The end of the input at the second
  // must not block or fail the update.
  EXPECT_TRUE(again.btnStartClick());
  const std::string text = out2.str();
  for (const char* line : {"== Mise à jour en cours ==", " Arrêt du service SvcULVO. ", "Téléchargement du package.",
                           " Extraction du fichier ulvoSvc .", "== Mise à jour terminée ==", "100 %"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(System.Calls.back(), "start SvcULVO");  // the console was not started
  EXPECT_TRUE(ui2.Closed());
  EXPECT_EQ(ReadFile(App / "ulvoSvc"), "new service");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
