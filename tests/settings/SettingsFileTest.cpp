/*
 * Checks a user's settings file from raw bytes up to the loaded connection record. Most tests make
 * their own temporary folder, put bytes in a file or let the store write them, then compare both
 * the record read back and the bytes left on disk. A store has to load before it may save, and a
 * failed load closes saving until a later load succeeds. The console and the service read the same
 * text by slightly different rules, so several tests run both readers. The last test forks writers
 * to check that updates from several processes neither tear nor vanish.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "CodePage.h"
#include "ConnectSettings.h"
#include "SecretScramble.h"
#include "SettingsKeys.h"
#include "TestSupport.h"
#include "UserFolders.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Compared byte for byte with a newly created file, so key order, line ends and the blank line
// between sections all count. The path line repeats the folder the test passes in, and the two
// must change together.
const char* const kDefaults =
    "[CALENDAR]\n"
    "SELECT=3\n"
    "HEURE=01:00\n"
    "JOUR1=0\n"
    "JOUR2=0\n"
    "JOUR3=0\n"
    "JOUR4=0\n"
    "JOUR5=0\n"
    "JOUR6=0\n"
    "JOUR7=0\n"
    "\n"
    "[RESTORE]\n"
    "path=/home/u/Restore\n";

// The return value says whether defaults were written: true for a missing file, false for a
// complete one, true again when "HEURE" is empty.
TEST(SettingsFileTest, DefaultsOnlyWhenMissing) {
  TempDir dir;
  const std::string path = SettingsFileOf(dir.str());
  TUserSettingsFile ini(path);
  ASSERT_TRUE(ini.WriteDefaultsWhenMissing("/home/u/Restore"));
  EXPECT_EQ(ReadFile(path), kDefaults);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file with "SELECT" and "HEURE" set is not touched, not even rewritten.
  const std::string mine = "[CALENDAR]\r\nSELECT=1\r\nHEURE=22:15\r\nJOUR1=1\r\n[RESTORE]\r\npath=/srv/r\r\n";
  WriteFile(path, mine);
  ::stat(path.c_str(), &st);
  // Identical bytes do not prove the file was left alone, since a replacement by an equal copy
  // would pass. The inode number shows such a replacement.
  const ino_t inode = st.st_ino;
  EXPECT_FALSE(ini.WriteDefaultsWhenMissing("/home/u/Restore"));
  EXPECT_EQ(ReadFile(path), mine);
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_ino, inode);

  // An empty "HEURE" brings every default back; other keys stay.
  WriteFile(path, "[CONNECT]\nlogin=bob\n[CALENDAR]\nSELECT=1\nHEURE=\nJOUR2=1\n");
  EXPECT_TRUE(ini.WriteDefaultsWhenMissing("/r"));
  // Existing keys are reset where they stand and missing ones follow them: SELECT goes from 1 to
  // 3, and JOUR2 goes from 1 to 0 but stays ahead of JOUR1.
  EXPECT_EQ(ReadFile(path),
            "[CONNECT]\nlogin=bob\n[CALENDAR]\nSELECT=3\nHEURE=01:00\nJOUR2=0\nJOUR1=0\nJOUR3=0\nJOUR4=0\n"
            "JOUR5=0\nJOUR6=0\nJOUR7=0\n\n[RESTORE]\npath=/r\n");
}

// Values picked to expose losses on the way through the file: a password with a blank and a
// non-ASCII byte, a data key of the greatest length the scrambling accepts, a size beyond 32 bits,
// and proxy and VSS flags opposite to their defaults.
_CONNECT_SVR Sample() {
  _CONNECT_SVR s;
  s.AdresseIP = "backup.example.org:8443";
  s.Login = "jean.dupont@example.org";
  s.Password = "Pa55 w\xE9rd";
  s.SupportID = SupportIdOfLogin(s.Login);
  s.Certificat = "/var/lib/x/certificat/client.p12";
  s.PwdCert = "cert-pass";
  s.KeyCom = "communication key";
  s.KeyData = std::string(ScrambleMaxClearLength, 'd');
  s.UseProxy = true;
  s.ProxyServer = "proxy.local";
  s.ProxyPort = "3128";
  s.ProxyUser = "pu";
  s.ProxyPass = "proxy-pass";
  s.TailleMaxi = 5000000000LL;
  s.PathRestore = "/home/jean/Restore";
  s.PathSauvegarde = {"/home/jean/Documents", "@/srv/partage", "@Exclude *.tmp"};
  s.UseOrsel = true;
  s.UseVSS = false;
  return s;
}

TEST(SettingsFileTest, SaveAndLoadRoundTrip) {
  TempDir dir;
  TUserSettingsStore store(dir.str() + "/", TSettingsReader::Console);
  EXPECT_TRUE(store.WriteDefaultsWhenMissing("/d"));
  // Save throws on a store that has never loaded, so this call is needed even though its result is
  // dropped.
  store.Load();
  const _CONNECT_SVR s = Sample();
  store.Save(s);
  EXPECT_EQ(SupportIdOfLogin("a.b@c"), "adotbatc");

  const std::string text = ReadFile(SettingsFileOf(dir.str()));
  for (const std::string* secret : {&s.Password, &s.PwdCert, &s.KeyCom, &s.KeyData, &s.ProxyPass})
    EXPECT_EQ(text.find(*secret), std::string::npos) << "a secret is in clear in the file";
  EXPECT_NE(text.find("HEURE=01:00"), std::string::npos);  // the schedule is kept

  for (TSettingsReader reader : {TSettingsReader::Console, TSettingsReader::Service}) {
    TUserSettingsStore again(dir.str() + "/", reader);
    const _CONNECT_SVR r = again.Load();
    EXPECT_EQ(r.AdresseIP, s.AdresseIP);
    EXPECT_EQ(r.Login, s.Login);
    EXPECT_EQ(r.Password, s.Password);
    // Written out in full so the check does not lean on SupportIdOfLogin: "." becomes "dot" and
    // "@" becomes "at".
    EXPECT_EQ(r.SupportID, "jeandotdupontatexampledotorg");
    EXPECT_EQ(r.Certificat, s.Certificat);
    EXPECT_EQ(r.PwdCert, s.PwdCert);
    EXPECT_EQ(r.KeyCom, s.KeyCom);
    EXPECT_EQ(r.KeyData, s.KeyData);
    EXPECT_TRUE(r.UseProxy);
    EXPECT_EQ(r.ProxyServer, s.ProxyServer);
    EXPECT_EQ(r.ProxyPort, s.ProxyPort);
    EXPECT_EQ(r.ProxyUser, s.ProxyUser);
    EXPECT_EQ(r.ProxyPass, s.ProxyPass);
    EXPECT_EQ(r.PathRestore, s.PathRestore);
    EXPECT_EQ(r.PathSauvegarde, s.PathSauvegarde);
    EXPECT_FALSE(r.UseVSS);
    // The service reader leaves the sizes alone, so its record keeps 0 here although the file
    // holds 5000000000.
    EXPECT_EQ(r.TailleMaxi, reader == TSettingsReader::Console ? s.TailleMaxi : 0);
  }
}

// The two readers differ only on values neither program writes.
TEST(SettingsFileTest, ReaderRules) {
  // In these rows the console takes only 1 as on, while the service also accepts 2 and falls back
  // to the default for a word. A missing key gives the default to both: proxy off, VSS on. So
  // "UseVSS=non" is off for the console but on for the service.
  const struct {
    const char* Text;
    bool ConsoleProxy, ConsoleVss, ServiceProxy, ServiceVss;
  } cases[] = {
      {"", false, true, false, true},
      {"[CONNECT]\nUseProxy=1\n[COMPATIBILITY]\nUseVSS=1\n", true, true, true, true},
      {"[CONNECT]\nUseProxy=2\n[COMPATIBILITY]\nUseVSS=0\n", false, false, true, false},
      {"[CONNECT]\nUseProxy=oui\n[COMPATIBILITY]\nUseVSS=non\n", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    const TIniText text(c.Text);
    const _CONNECT_SVR console = ReadConnectSettings(text, TSettingsReader::Console, "/def");
    const _CONNECT_SVR service = ReadConnectSettings(text, TSettingsReader::Service, "/def");
    EXPECT_EQ(console.UseProxy, c.ConsoleProxy);
    EXPECT_EQ(console.UseVSS, c.ConsoleVss);
    EXPECT_EQ(service.UseProxy, c.ServiceProxy);
    EXPECT_EQ(service.UseVSS, c.ServiceVss);
    EXPECT_EQ(console.PathRestore, "/def");
    EXPECT_EQ(service.PathRestore, "");
  }
  // Sizes: empty is 0, a non-number stops the console's load; the service does not read them.
  EXPECT_EQ(ReadConnectSettings(TIniText("[VOLUME]\nTAILLEMAX=\nTAILLEUSED=-12\n"), TSettingsReader::Console).TailleUtilise, -12);
  // A trailing letter, a number beyond 64 bits, a sign without digits and a blank between digits.
  // The error must name the key at fault.
  for (const char* bad : {"12x", "99999999999999999999", "-", "1 2"}) {
    const TIniText text(std::string("[VOLUME]\nTAILLEUSED=") + bad + "\n");
    try {
      ReadConnectSettings(text, TSettingsReader::Console);
      ADD_FAILURE() << bad;
    } catch (const ESettingsError& e) {
      EXPECT_NE(std::string(e.what()).find("TAILLEUSED"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(ReadConnectSettings(text, TSettingsReader::Service));
  }
}

// A failed load fills nothing and the file it failed on is never saved over.
TEST(SettingsFileTest, FailedLoadIsNeverSavedOver) {
  TempDir dir;
  const std::string path = SettingsFileOf(dir.str());
  TUserSettingsStore store(dir.str() + "/", TSettingsReader::Console);
  // Never loaded: nothing to save from.
  EXPECT_THROW(store.Save(Sample()), ESettingsError);
  EXPECT_FALSE(std::filesystem::exists(path));

  const std::string secret = "cl\xE9-du-coffre";
  std::string scrambled = ScrambleSecret(secret);
  // Only the first character of KeyData changes. The 13-byte secret gives the length field "37",
  // which becomes "Z7" and is no longer hexadecimal. The length stays the same, so the value still
  // counts as scrambled instead of passing as clear text. Login and password remain readable,
  // which leaves KeyData as the sole cause of failure.
  const std::string broken = "[CONNECT]\nlogin=bob\npassword=" + ScrambleSecret("pw") + "\nKeyData=Z" + scrambled.substr(1) + "\n";
  WriteFile(path, broken);
  try {
    store.Load();
    ADD_FAILURE() << "loaded";
  } catch (const ESettingsError& e) {
    // The message has to lead the user to the key and the file without quoting the stored value,
    // because the scrambling can be undone. Twenty bytes from its middle serve as the probe.
    const std::string what = e.what();
    EXPECT_NE(what.find("KeyData"), std::string::npos) << what;
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_EQ(what.find(scrambled.substr(10, 20)), std::string::npos) << "the value is in the message";
  }
  EXPECT_FALSE(store.Loaded());
  EXPECT_THROW(store.Save(Sample()), ESettingsError);
  EXPECT_EQ(ReadFile(path), broken);

  // Once the file reads again, it may be saved; a secret the file cannot hold writes nothing.
  WriteFile(path, "[CONNECT]\nlogin=bob\n");
  store.Load();
  _CONNECT_SVR s = Sample();
  s.KeyCom = "two\nlines";
  EXPECT_THROW(store.Save(s), ESettingsError);
  // Starts from a good record again, so that the next refusal can come only from the selection
  // entry. With one path per line, an entry holding a line break would read back as two.
  s = Sample();
  s.PathSauvegarde.push_back("/a\r\n/b");
  EXPECT_THROW(store.Save(s), ESettingsError);
  // Both refusals must come before the first write; otherwise a rejected save would leave one file
  // new and the other old.
  EXPECT_EQ(ReadFile(path), "[CONNECT]\nlogin=bob\n");
  EXPECT_FALSE(std::filesystem::exists(SelectionFileOf(dir.str())));
}

TEST(SettingsFileTest, LinksAndOddFilesAreRefused) {
  TempDir dir;
  WriteFile(dir / "elsewhere.ini", "[CONNECT]\nlogin=not-mine\n");
  const std::string path = SettingsFileOf(dir.str());
  std::filesystem::create_symlink(dir / "elsewhere.ini", path);
  TUserSettingsStore store(dir.str() + "/", TSettingsReader::Service);
  EXPECT_THROW(store.Load(), ESettingsError);
  EXPECT_THROW(store.File().WriteString("CALENDAR", "SauvegardeAFaire", "0"), EIniFileError);
  // Two ways to go wrong are covered: writing through the link would change the target, and
  // replacing the link by a new file would leave the target intact but lose the link.
  EXPECT_EQ(ReadFile(dir / "elsewhere.ini"), "[CONNECT]\nlogin=not-mine\n");
  EXPECT_TRUE(std::filesystem::is_symlink(path));

  // A pipe under the name must not hold the reader.
  std::filesystem::remove(path);
  // Nobody opens the other end, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_THROW(store.Load(), ESettingsError);
  std::filesystem::remove(path);

  WriteFile(path, "[CONNECT]\nlogin=bob\n");
  // The settings file is now an ordinary one, so the refusal can come only from the linked
  // selection file.
  std::filesystem::create_symlink(dir / "elsewhere.ini", SelectionFileOf(dir.str()));
  EXPECT_THROW(store.Load(), ESettingsError);
}

TEST(SettingsFileTest, SelectionEncodings) {
  TempDir dir;
  const std::string path = (dir / "directoryBackup.dir").string();
  SetAnsiCodePage(TCodePage::Windows1252);
  // Without a byte order mark the bytes are kept as they are; UTF-8 and both UTF-16 orders are
  // converted to Windows-1252. The euro sign becomes 0x80, and U+2642, which that code page lacks,
  // becomes "?". The UTF-16 rows give their length because they contain zero bytes, and a last
  // line without a line end still counts.
  const struct {
    std::string Bytes;
    std::vector<std::string> Entries;
  } cases[] = {
      {"/home/a\r\n/home/\xE9t\xE9\r\n", {"/home/a", "/home/\xE9t\xE9"}},
      {"\xEF\xBB\xBF/home/\xC3\xA9t\xC3\xA9\n/x\xE2\x82\xAC", {"/home/\xE9t\xE9", "/x\x80"}},
      {std::string("\xFF\xFE/\0\xE9\0\r\0\n\0\x42\x26", 12), {"/\xE9", "?"}},
      {std::string("\xFE\xFF\0/\0a", 6), {"/a"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.Bytes);
    EXPECT_EQ(ReadSelectionEntries(path), c.Entries);
  }
  std::filesystem::remove(path);
  EXPECT_TRUE(ReadSelectionEntries(path).empty());
}

// Two processes write keys while a third reads: no key is lost and no reading sees a torn
// or half-written pair.
TEST(SettingsFileTest, ConcurrentWritersAndReader) {
  TempDir dir;
  const std::string folder = dir.str() + "/";
  constexpr int kWrites = 40;
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      // A child cannot report through the parent's test run, so its outcome travels in the exit
      // code. Every exception is caught to keep the child from unwinding into the test runner, and
      // _exit skips the exit handlers and buffers inherited from the parent.
      int rc = 0;
      try {
        TUserSettingsFile ini(SettingsFileOf(folder));
        for (int k = 0; k < kWrites; ++k) {
          const std::string login = "w" + std::to_string(w) + "k" + std::to_string(k);
          // One call must land as a whole. For w=1, k=3 it writes login "w1k3", the password
          // "secret-w1k3" and K3 in [W1]. The first two are overwritten each time and reveal a
          // torn pair; the third is unique and reveals a lost write.
          ini.WriteValues({{SectionConnect, KeyLogin, login},
                           {SectionConnect, KeyPassword, ScrambleSecret("secret-" + login)},
                           {"W" + std::to_string(w), "K" + std::to_string(k), login}});
        }
      } catch (...) {
        rc = 1;
      }
      ::_exit(rc);
    }
  }
  int reads = 0, done = 0, failures = 0;
  TUserSettingsStore store(folder, TSettingsReader::Service);
  // Reads until both writers have ended; the bound keeps a stuck writer from making this loop
  // endless.
  for (int i = 0; i < 100000 && done < 2; ++i) {
    try {
      const _CONNECT_SVR s = store.Load();
      // Login is empty until a first write has landed, and such a load has no pair to compare.
      if (!s.Login.empty()) {
        ++reads;
        EXPECT_EQ(s.Password, "secret-" + s.Login);
      }
    } catch (const std::exception& e) {
      ++failures;
      ADD_FAILURE() << e.what();
    }
    int status = 0;
    // Taken by reference so that a reaped child is marked -1 and not waited for again. WNOHANG
    // returns at once while a child still runs.
    for (pid_t& p : writers)
      if (p > 0 && ::waitpid(p, &status, WNOHANG) == p) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        p = -1;
        ++done;
      }
  }
  // Waits for a writer that outlasted the loop's bound, so the final check sees a finished file.
  for (pid_t p : writers)
    if (p > 0) {
      int status = 0;
      ::waitpid(p, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  EXPECT_EQ(failures, 0);
  TUserSettingsFile ini(SettingsFileOf(folder));
  // Each writer updates a file the other is changing too. If one wrote back an outdated copy, some
  // of the other's 40 keys would be missing here.
  for (int w = 0; w < 2; ++w)
    for (int k = 0; k < kWrites; ++k)
      EXPECT_EQ(ini.ReadString("W" + std::to_string(w), "K" + std::to_string(k), ""),
                "w" + std::to_string(w) + "k" + std::to_string(k));
  // Recorded for the test report and not asserted, as the number of loads that saw a login depends
  // on timing.
  RecordProperty("reads", reads);
}

}  // namespace
