// The restore screens' rules on a catalogue made by hand: the search by file name, the
// versions of a file newest first with the names of their backups, and the dates shown in
// local time by the time zone's rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "CodePage.h"
#include "ConsoleTestDoubles.h"
#include "DateUtils.h"
#include "FrenchFormat.h"
#include "RestoreDates.h"
#include "RestoreFilePresenter.h"
#include "RestorePackets.h"

namespace {

// Sets TZ for one test and puts the previous value back.
class TZone {
 public:
  explicit TZone(const char* Zone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    setenv("TZ", Zone, 1);
    tzset();
  }
  ~TZone() {
    if (FOld) setenv("TZ", FOld->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> FOld;
};

int32_t Dos(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  std::tm tm{};
  tm.tm_year = Year - 1900;
  tm.tm_mon = Month - 1;
  tm.tm_mday = Day;
  tm.tm_hour = Hour;
  tm.tm_min = Minute;
  tm.tm_sec = Second;
  int32_t dos = 0;
  EXPECT_TRUE(UnixTimeToDosDateTime(timegm(&tm), dos));
  return dos;
}

TDateTime UtcValue(int Year, int Month, int Day, int Hour, int Minute) {
  TDateTime date = 0, time = 0;
  EXPECT_TRUE(TryEncodeDate(Year, Month, Day, date));
  EXPECT_TRUE(TryEncodeTime(Hour, Minute, 0, 0, time));
  return date + time;
}

struct TVersionSpec {
  int32_t Backup;
  int64_t Size;
  int32_t Date;
};

TRestoreFile& AddFile(TRestoreInitPacketResponse& Catalogue, const std::string& Name,
                      std::initializer_list<TVersionSpec> Versions, int32_t Deleted = -1) {
  TRestoreFile& f = *Catalogue.Files().AddFile(Utf8ToAnsi(Name));
  f.FFileIndex = Catalogue.Files().Count();
  f.FDeletedInBackupID = Deleted;
  for (const TVersionSpec& v : Versions) {
    TRestoreFileVersion& version = *Catalogue.Files().AddVersion(f);
    version.FBackupID = v.Backup;
    version.FFileSize = v.Size;
    version.FFileDate = v.Date;
    version.FFileCreationDate = v.Date;
    version.FFileLastAccessDate = v.Date;
  }
  return f;
}

void AddBackup(TRestoreInitPacketResponse& Catalogue, int32_t ID, const std::string& Name, TDateTime Start) {
  TRestoreBackup& b = *Catalogue.Backups().AddBackup();
  b.FID = ID;
  b.FName = Utf8ToAnsi(Name);
  b.FStartTime = Start;
}

class RestoreRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetAnsiCodePage(TCodePage::Windows1252); }
};

TEST_F(RestoreRulesTest, TheSearchLooksAtTheLastPathComponentWhateverTheCase) {
  struct Case {
    const char* Name;
    const char* Search;
    bool Matches;
  } const cases[] = {
      {"/home/jean/Rapport annuel.odt", "rapp", true},
      {"/home/jean/Rapport annuel.odt", "ANNUEL", true},
      {"/home/jean/Rapport annuel.odt", "Documents/ANNUEL", true},  // only the search's last part counts
      {"/home/rapport/notes.txt", "rapport", false},                // a folder's name is not searched
      {"/home/jean/ÉTÉ 2026.jpg", "été", true},                     // accented letters fold too
      {"/home/jean/Œuvres.txt", "œuv", true},
      {"/home/jean/ete.txt", "été", false},
      {"/home/jean/a.txt", "a.txt", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileNameMatches(Utf8ToAnsi(c.Name), c.Search), c.Matches) << c.Name << " / " << c.Search;
  EXPECT_EQ(LowerUtf8("ÀÉÎÕÜ ŠŽŸ Straße"), "àéîõü šžÿ straße");
  EXPECT_EQ(LastPathComponent("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(LastPathComponent("c.txt"), "c.txt");
}

TEST_F(RestoreRulesTest, VersionsComeNewestFirstWithTheirBackupsNamedById) {
  TZone zone("Europe/Paris");
  TRestoreInitPacketResponse catalogue;
  // Backups 3, 4, 6 and 8 were deleted on the server: ids have gaps and the list is not in id
  // order, so a position names nothing.
  AddBackup(catalogue, 9, "poste - neuf", UtcValue(2026, 7, 1, 10, 0));
  AddBackup(catalogue, 2, "poste - deux", UtcValue(2026, 1, 1, 10, 0));
  AddBackup(catalogue, 5, "poste - cinq", UtcValue(2026, 3, 1, 10, 0));
  AddBackup(catalogue, 7, "poste - sept", UtcValue(2026, 5, 1, 10, 0));
  AddFile(catalogue, "/home/jean/autre.txt", {{2, 1, Dos(2026, 1, 1, 9, 0, 0)}});
  AddFile(catalogue, "/home/jean/notes.txt",
          {{2, 100, Dos(2026, 1, 15, 13, 5, 0)}, {5, 2048, Dos(2026, 3, 2, 8, 0, 0)}, {9, 3 * 1048576, Dos(2026, 7, 15, 13, 5, 0)}});

  const auto items = ListVersionsOf(catalogue, Utf8ToAnsi("/home/jean/notes.txt"));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Text, "Le 15/07/2026 à 15:05:00    Version : 3   Taille : 3 Mo");
  EXPECT_EQ(items[1].Text, "Le 02/03/2026 à 09:00:00    Version : 2   Taille : 2 Ko");
  EXPECT_EQ(items[2].Text, "Le 15/01/2026 à 14:05:00    Version : 1   Taille : 100 Octets");
  EXPECT_EQ(items[0].NomBackup, "poste - neuf");
  EXPECT_EQ(items[1].NomBackup, "poste - cinq");
  EXPECT_EQ(items[2].NomBackup, "poste - deux");
  EXPECT_EQ(items[0].IdBackup, 9);
  EXPECT_EQ(items[2].Version, 0);
  EXPECT_EQ(items[0].DateFile, "mercredi 15 juillet 2026 à 15:05:00");
  EXPECT_EQ(items[2].DateFileCreation, "jeudi 15 janvier 2026 à 14:05:00");
  // A version whose backup the catalogue no longer lists keeps an empty name.
  TRestoreInitPacketResponse orphan;
  AddFile(orphan, "/x", {{4, 1, Dos(2026, 1, 1, 0, 0, 0)}});
  EXPECT_EQ(ListVersionsOf(orphan, "/x").at(0).NomBackup, "");
}

TEST_F(RestoreRulesTest, ANameDeletedAndMadeAgainListsTheVersionsOfBothEntriesAndOnlyThatName) {
  TRestoreInitPacketResponse catalogue;
  AddFile(catalogue, "/d/a.txt", {{1, 10, Dos(2026, 1, 1, 0, 0, 0)}, {2, 20, Dos(2026, 1, 2, 0, 0, 0)}}, 3);
  AddFile(catalogue, "/d/A.txt", {{1, 99, Dos(2026, 1, 1, 0, 0, 0)}});  // another file on Linux
  AddFile(catalogue, "/d/a.txt", {{4, 40, Dos(2026, 1, 4, 0, 0, 0)}});
  const auto items = ListVersionsOf(catalogue, "/d/a.txt");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].IdBackup, 4);
  EXPECT_EQ(items[0].Supprimer, -1);
  EXPECT_EQ(items[1].IdBackup, 2);
  EXPECT_EQ(items[1].Supprimer, 3);
  EXPECT_EQ(items[2].IdBackup, 1);
}

TEST_F(RestoreRulesTest, UtcTimesAreShownByTheZonesRulesOfTheirDate) {
  TZone zone("Europe/Paris");
  struct Case {
    TDateTime Utc;
    const char* Local;
  } const cases[] = {
      {UtcValue(2026, 1, 15, 13, 5), "15/01/2026 13:05 -> 14:05"},
      {UtcValue(2026, 7, 15, 13, 5), "15/07/2026 13:05 -> 15:05"},
      // Summer time begins on 29 March 2026 at 01:00 UTC.
      {UtcValue(2026, 3, 29, 0, 30), "29/03/2026 00:30 -> 01:30"},
      {UtcValue(2026, 3, 29, 1, 30), "29/03/2026 01:30 -> 03:30"},
      // Late in the UTC evening is already the next local day.
      {UtcValue(2026, 7, 14, 22, 30), "14/07/2026 22:30 -> 15/07 00:30"},
  };
  const std::string expected[] = {"15/01/2026 14:05", "15/07/2026 15:05", "29/03/2026 01:30", "29/03/2026 03:30",
                                  "15/07/2026 00:30"};
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(FormatFrenchDateTime("dd/mm/yyyy hh:nn", UtcDateTimeToLocal(cases[i].Utc)), expected[i]) << cases[i].Local;
  EXPECT_EQ(DayOf(UtcDateTimeToLocal(UtcValue(2026, 7, 14, 22, 30))), (TCalendarDay{2026, 7, 15}));

  TSystemTime local;
  ASSERT_TRUE(DosDateTimeToLocal(Dos(2026, 1, 15, 13, 5, 0), local));
  EXPECT_EQ(local.wHour, 14);
  ASSERT_TRUE(DosDateTimeToLocal(Dos(2026, 7, 15, 13, 5, 0), local));
  EXPECT_EQ(local.wHour, 15);
  EXPECT_FALSE(DosDateTimeToLocal(0, local));

  // Days and hours ago count whole ones, none for a time ahead.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(UtcDateTimeToUnixTime(UtcValue(2026, 7, 15, 12, 0))));
  EXPECT_EQ(WholeDaysSince(UtcValue(2026, 7, 13, 12, 30), now), 1);
  EXPECT_EQ(WholeHoursSince(UtcValue(2026, 7, 15, 9, 30), now), 2);
  EXPECT_EQ(WholeDaysSince(UtcValue(2026, 7, 16, 0, 0), now), 0);
}

}  // namespace

namespace {

// A clock that moves on by a step at every look, as a long walk would see it.
class TSteppingClock : public IClock {
 public:
  explicit TSteppingClock(std::chrono::milliseconds Step) : FStep(Step) {}
  std::chrono::steady_clock::time_point Now() const override { return FNow += FStep; }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::milliseconds) override {}
  bool WaitFor(const TSignal& Signal, std::chrono::milliseconds) override { return Signal.IsSet(); }

 private:
  std::chrono::milliseconds FStep;
  mutable std::chrono::steady_clock::time_point FNow{};
};

TEST_F(RestoreRulesTest, ALongSearchLetsTheWindowRunAtMostOnceASecond) {
  TConsoleGlobals G((std::filesystem::temp_directory_path() / "ulvo-unused").string());
  auto catalogue = std::make_unique<TRestoreInitPacketResponse>();
  for (int i = 0; i < 1000; ++i)
    AddFile(*catalogue, "/data/dossier" + std::to_string(i % 10) + "/fichier" + std::to_string(i) + ".txt",
            {{1, 1, Dos(2026, 1, 1, 0, 0, 0)}});
  AddFile(*catalogue, "/data/dossier1/Fichier7.txt", {{1, 1, Dos(2026, 1, 1, 0, 0, 0)}});
  G.HostRestoreClient = std::make_unique<TRestoreClient>();
  G.HostRestoreClient->AdoptCatalogue(std::move(catalogue));

  TScriptedDialogs dialogs;
  TRecordingLauncher launcher;
  TSteppingClock clock(std::chrono::milliseconds(100));  // about ten files a second
  TRestoreFilePresenter p(G, dialogs, launcher, clock);
  std::vector<std::string> waits;
  p.OnProcessEvents = [&] {
    waits.push_back(p.State().LabelWait);
    EXPECT_FALSE(p.State().ButtonPriorEnabled);
    p.SearchFiles("autre");  // a search asked meanwhile is not started inside this one
  };
  p.SearchFiles("fichier7");
  // Once at the start, then at most once a second of the walk.
  ASSERT_GE(waits.size(), 50u);
  ASSERT_LE(waits.size(), 101u);
  EXPECT_EQ(waits[0], "Recherche en cours ...");
  EXPECT_EQ(waits[1].rfind("Recherche en cours ... ", 0), 0u);
  EXPECT_EQ(waits.back().back(), '%');
  const TRestoreFileState& s = p.State();
  EXPECT_FALSE(s.LabelWaitVisible);
  EXPECT_TRUE(s.ButtonPriorEnabled);
  // fichier7, fichier70..79, fichier700..799 and Fichier7.txt (case folded).
  EXPECT_EQ(s.FilesFound.size(), 1u + 10u + 100u + 1u);
  EXPECT_EQ(s.FilesFound.front().Display, "/data/dossier7/fichier7.txt");
  EXPECT_EQ(s.FilesFound.back().Display, "/data/dossier1/Fichier7.txt");
  G.HostRestoreClient.reset();
}

}  // namespace
