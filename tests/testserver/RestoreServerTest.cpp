// The restore side of the reference server: two real backups run against it, then a restore
// session reads the catalogue it built, asks for the files of each backup and fetches them
// chunk by chunk; and the scripted faults spoil the answers they name.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <set>

#include "AbstractClient.h"
#include "BackupRunSteps.h"
#include "LzoPack.h"
#include "Paths.h"
#include "RestorePackets.h"
#include "RestoreServer.h"
#include "vlkCrypt.h"

namespace {

using Mode = TBackupMode;
using backuptest::Content;
namespace fs = std::filesystem;

// Backs up a small folder twice with the real client, then restores it from the server and
// compares the result with the bytes kept in First and Second. The steps have an order:
// TwoBackups, OpenSession for a catalogue, Start to name a backup and its files, then Chunk or
// Fetch, which the server refuses without a Start. Source names are held in UTF-8 and converted
// where they meet the catalogue's ANSI names. Restore answers these queries from the fixture's
// Backups, and its faults and counters let a test spoil an answer or count the chunks sent.
constexpr int64_t kFirstTime = 1700000000;
// 400 seconds after kFirstTime, so a file rewritten for the second backup also differs in its
// time, which the catalogue test looks for in DOS form.
constexpr int64_t kSecondTime = 1700000400;

class RestoreServerTest : public backuptest::ServerFixture {
 protected:
  // One text serves four places that must agree: the server, the backup client, the hash sent by
  // OpenSession and the decryption in Plain.
  static constexpr const char* kKey = "clé de données du test";

  void SetUp() override {
    // The tests read backup 1 after backup 2 has run, so the first must still be there.
    Backups.SetKeepAllBackups(true);
    StartServer(kKey, "source");
    Restore.Install(*Core);
  }

  std::unique_ptr<TBackupClient> NewBackupClient() {
    auto client = std::make_unique<TBackupClient>();
    Settle(*client);
    client->SetdKey(kKey);
    client->SetBackupName("poste - user");
    client->SetCheminLog((Dir / "logs").string() + "/");
    client->SetTypeLog("UI");
    return client;
  }
  // The connection settings of the test's account, with short timings.
  void Settle(TAbstractClient& Client) {
    SetAccount(Client);
    // A pause is 5 steps of 20 ms, so 100 ms, and there are five attempts: enough to come back
    // after the dropped connection of the fault test without slowing it.
    Client.ReconnectAttempts = 5;
    Client.ReconnectPauseSteps = 5;
    Client.ReconnectPauseStepMs = 20;
  }
  // A failed ASSERT leaves this function alone, not its caller: the test is marked as failed but
  // TwoBackups goes on.
  void RunBackup() {
    auto client = NewBackupClient();
    ASSERT_EQ(client->StartBackup(Utf8ToAnsi(Source.string() + "/<"), "", 1), TBackupOutcome::Completed);
    client->Disconnect();
  }
  // Gives the UTF-8 form; the catalogue holds ANSI names, so convert one side before comparing.
  std::string Full(const std::string& Name) const { return (Source / Name).string(); }

  // Two backups: the second changes one chunk of "deux blocs", deletes "vide", adds
  // "nouveau" and leaves the others alone.
  void TwoBackups() {
    // The sizes sit on the chunk borders: exactly one chunk, exactly two, none, a part of one, and
    // two chunks plus 17 bytes, which makes three. One name has an accent, to exercise the code
    // page conversion.
    First = {{"un bloc", Content(kChunkSize, 1)},
             {"deux blocs", Content(2 * kChunkSize, 2)},
             {"vide", ""},
             {"dossier/été.txt", Content(1000, 3)},
             {"dossier/sous/trois", Content(2 * kChunkSize + 17, 4)}};
    for (const auto& [name, bytes] : First) Write(name, bytes, kFirstTime);
    RunBackup();
    Second = First;
    // Byte 10 of the second chunk. The first chunk keeps its digest, which lets a client holding
    // the old version be told that it is present, and the file keeps its size.
    Second["deux blocs"][kChunkSize + 10] ^= 0x33;
    Write("deux blocs", Second["deux blocs"], kSecondTime);
    fs::remove(Source / "vide");
    // Second has to follow each change made on the disk, since it is what backup 2 is compared
    // with.
    Second.erase("vide");
    Second["nouveau"] = Content(3000, 5);
    Write("nouveau", Second["nouveau"], kSecondTime);
    RunBackup();
    ASSERT_EQ(Store().BackupCount(), 2);
  }

  // A restore session on loopback, with the catalogue of its init.
  std::unique_ptr<TAbstractClient> OpenSession(std::unique_ptr<TRestoreInitPacketResponse>& Catalogue,
                                               const std::string& Key = kKey) {
    auto client = std::make_unique<TAbstractClient>();
    Settle(*client);
    client->ConnectSession("");
    TRestoreInitPacket init;
    // The server gets a hash of the key, not the key. With a wrong key the exchange throws here,
    // before Catalogue is assigned, so the caller's earlier catalogue stays as it was.
    init.SetdKeyHash(HashText(Key, htSHA512, false));
    // A success frees the catalogue the caller had before, and with it the files that FileNamed
    // pointed to.
    Catalogue = Expect<TRestoreInitPacketResponse>(client->SendPacket(init));
    // Must come before any lookup: FileNamed and the tests compare full paths, which the files
    // have once completed from the directory list.
    CompleteRestoreFileNames(Catalogue->Files(), Catalogue->Dirs());
    return client;
  }
  // Turns a general answer into the class the caller needs, or throws with the name of the class
  // that came.
  template <class T>
  static std::unique_ptr<T> Expect(std::unique_ptr<TAbstractPacketResponse> Answer) {
    auto* typed = dynamic_cast<T*>(Answer.get());
    if (!typed) throw std::runtime_error("unexpected answer " + std::string(Answer->ClassName()));
    // Released after the cast has succeeded, so that the object has one owner at all times: Answer
    // frees it if the throw above is taken, the returned pointer from here on.
    Answer.release();
    return std::unique_ptr<T>(typed);
  }
  // The catalogue file of a source name.
  static const TRestoreFile* FileNamed(TRestoreInitPacketResponse& Catalogue, const std::string& Name) {
    // The pointer returned lies inside Catalogue and must not outlive it. A name that is not
    // listed gives nullptr, which the tests assert against before they use the result.
    for (int i = 0; i < Catalogue.Files().Count(); ++i)
      if (Catalogue.Files().GetItem(i).FileName() == Utf8ToAnsi(Name)) return &Catalogue.Files().GetItem(i);
    return nullptr;
  }
  // Opens the restore of one backup in this session and returns the indexes the server will send.
  // Those may be fewer than asked: unknown files, files the backup did not hold, repeated indexes
  // and files the client holds whole are left out.
  std::vector<int32_t> Start(TAbstractClient& Client, int32_t BackupID, std::vector<int32_t> Indexes,
                             TBaseClientFile* Held = nullptr) {
    TRestoreStartPacket start;
    start.SetBackupID(BackupID);
    start.RestoreFileIndexList() = std::move(Indexes);
    if (Held) start.PresentFileList().Add(*Held);
    return Expect<TRestoreStartPacketResponse>(Client.SendPacket(start))->FilesChangedIndexList();
  }
  std::unique_ptr<TRestoreGetFileChunkPacketResponse> Chunk(TAbstractClient& Client, int32_t FileIndex, int32_t K,
                                                            TBaseClientFile* Held = nullptr) {
    TRestoreGetFileChunkPacket q;
    q.SetFileIndex(FileIndex);
    q.SetChunkIndex(K);
    // Held stays the caller's: one copy is passed to several queries. With nullptr the query
    // carries no digests, and the server goes by those given at the start.
    q.SetClientFile(Held);
    return Expect<TRestoreGetFileChunkPacketResponse>(Client.SendPacket(q));
  }
  // A chunk's plain bytes: decrypted with the data key, unpacked, checked.
  static std::string Plain(TRestoreGetFileChunkPacketResponse& Answer) {
    TMemoryStream& payload = Answer.CompressedData();
    // The stream is read from its current position, so it is rewound first, and packed likewise
    // after the decryption has written it.
    payload.SetPosition(0);
    TMemoryStream packed, plain;
    if (!AesDecryptStream(payload, packed, kKey, payload.Size())) throw std::runtime_error("déchiffrement impossible");
    packed.SetPosition(0);
    UnpackStream(packed, plain);
    // A damaged chunk may still decrypt and unpack, so the size and the digest of the plain bytes
    // decide. Whatever step fails, the caller sees an exception.
    if (plain.Size() != Answer.ChunkOriginalSize() || MD5OfString(plain.View()) != Answer.ChunkOriginalMd5())
      throw std::runtime_error("bloc altéré");
    return plain.ToString();
  }
  // The whole file, chunk after chunk, as the server sends it.
  std::string Fetch(TAbstractClient& Client, int32_t FileIndex, TBaseClientFile* Held = nullptr,
                    int* PresentCount = nullptr) {
    std::string out;
    // The bound ends the loop should the server never say that the last chunk has come; the files
    // here have three chunks at most.
    for (int32_t k = 0; k < 1000; ++k) {
      auto answer = Chunk(Client, FileIndex, k, Held);
      EXPECT_EQ(answer->ChunkIndex(), k);
      if (answer->PresentChunkOK()) {
        if (PresentCount) ++*PresentCount;
        // A present chunk carries no bytes. Question marks of its size keep the length right,
        // while a comparison with the true content still fails.
        out += std::string(static_cast<size_t>(answer->ChunkOriginalSize()), '?');
      } else {
        out += Plain(*answer);
      }
      if (!answer->HasNextChunk()) break;
    }
    return out;
  }
  // A local copy of Bytes with its chunk digests, as the restore client describes one.
  static std::unique_ptr<TBaseClientFile> Held(const std::string& Name, const std::string& Bytes) {
    auto f = std::make_unique<TBaseClientFile>();
    f->SetFileName(Name);
    f->SetFileSize(static_cast<int64_t>(Bytes.size()));
    f->SetFileScanned(true);
    f->Setmd5({MD5OfString(Bytes), UpdateCRC32(0, Bytes.data(), Bytes.size())});
    // One digest per chunk, the last from whatever is left, as substr stops at the end. The old
    // "deux blocs" gives two digests, and an empty text none.
    for (size_t at = 0; at < Bytes.size(); at += kChunkSize)
      f->Chunks().AddChunk(MD5OfString(std::string_view(Bytes).substr(at, kChunkSize)));
    return f;
  }

  // Belongs to the fixture, so a new one is made for each test and its chunk counters start from
  // zero.
  TRestoreServer Restore{Backups};
  // Names relative to Source, in UTF-8, with the bytes that backup 1 and backup 2 must give back.
  std::map<std::string, std::string> First, Second;
};

TEST_P(RestoreServerTest, TheCatalogueOfTwoBackupsListsWhatEachHeld) {
  TwoBackups();
  std::unique_ptr<TRestoreInitPacketResponse> cat;
  auto client = OpenSession(cat);

  ASSERT_EQ(cat->Backups().Count(), 2);
  for (int i = 0; i < 2; ++i) {
    const TRestoreBackup& b = cat->Backups().GetItem(i);
    // Backup numbers start at 1 in the catalogue but at 0 in the store, hence the id - 1 further
    // down.
    EXPECT_EQ(b.FID, i + 1);
    EXPECT_EQ(b.FName, "poste - user");
    EXPECT_EQ(b.FOwnerUser, "user");
    EXPECT_TRUE(b.FDoneSuccessfully);
    EXPECT_LE(b.FStartTime, b.FEndTime);
    EXPECT_GT(b.FStartTime, 45000.0);  // 2023 or later
  }
  // Each backup holds exactly what its run stored, with the sizes of its sources.
  const std::map<std::string, std::string>* sources[] = {&First, &Second};
  for (int32_t id = 1; id <= 2; ++id) {
    SCOPED_TRACE(id);
    std::map<std::string, int64_t> listed;
    for (int i = 0; i < cat->Files().Count(); ++i) {
      const TRestoreFile& f = cat->Files().GetItem(i);
      // VersionInBackup gives the version in force, not just one made by that run: "un bloc" has a
      // single version, from backup 1, and must be listed for backup 2 as well. It gives null for
      // "vide" in backup 2 and "nouveau" in backup 1.
      if (const TRestoreFileVersion* v = f.VersionInBackup(id)) listed[AnsiToUtf8(f.FileName())] = v->FFileSize;
    }
    std::map<std::string, int64_t> expected;
    for (const auto& [name, bytes] : *sources[id - 1]) expected[Full(name)] = static_cast<int64_t>(bytes.size());
    // Both backups hold five files, as one left and one came, so a count could not tell them
    // apart; the maps compare names and sizes.
    EXPECT_EQ(listed, expected);
    std::vector<std::string> stored = Store().FileNames(id - 1);
    EXPECT_EQ(stored.size(), expected.size());
  }
  // Versions: one per change, deletions and additions where they happened.
  const TRestoreFile* two = FileNamed(*cat, Full("deux blocs"));
  ASSERT_NE(two, nullptr);
  ASSERT_EQ(two->Versions().Count(), 2);
  EXPECT_EQ(two->Versions().GetItem(0).FBackupID, 1);
  EXPECT_EQ(two->Versions().GetItem(1).FBackupID, 2);
  // The changed chunk left the size as it was, so it is the digest that shows the second version
  // to be the new content.
  EXPECT_EQ(two->Versions().GetItem(1).FFileMd5, MD5OfString(Second["deux blocs"]));
  int32_t dos = 0;
  ASSERT_TRUE(UnixTimeToDosDateTime(kSecondTime, dos));
  EXPECT_EQ(two->Versions().GetItem(1).FFileDate, dos);
  const TRestoreFile* one = FileNamed(*cat, Full("un bloc"));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Versions().Count(), 1);
  // A negative number stands for a file that was not deleted; "vide" below has the number of the
  // first backup without it.
  EXPECT_LT(one->FDeletedInBackupID, 0);
  const TRestoreFile* gone = FileNamed(*cat, Full("vide"));
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->FDeletedInBackupID, 2);
  const TRestoreFile* added = FileNamed(*cat, Full("nouveau"));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->Versions().GetItem(0).FBackupID, 2);
  EXPECT_EQ(added->GetVersionOfBackup(1), nullptr);
  // The root of each name is the backed-up folder, and every name has a safe destination.
  std::set<int32_t> numbers;
  for (int i = 0; i < cat->Files().Count(); ++i) {
    const TRestoreFile& f = cat->Files().GetItem(i);
    numbers.insert(f.FFileIndex);
    EXPECT_EQ(AnsiToUtf8(std::string(f.RootPath())), Source.string() + "/") << f.FileName();
    EXPECT_EQ(RestoreDestinationPath("/restore", f.FileName()), "/restore" + AnsiToUtf8(f.FileName()));
  }
  // The set drops repeated numbers, so equal counts mean that no two files share an index. Start
  // and Chunk name files by that index alone.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(cat->Files().Count()));
}

// Asks for all the files of the catalogue whichever backup is restored, and leaves it to the
// server to pick those the backup held. The second Start, on the same session, replaces the
// restore of the first.
TEST_P(RestoreServerTest, EachBackupIsFetchedChunkByChunkAsItWasStored) {
  TwoBackups();
  std::unique_ptr<TRestoreInitPacketResponse> cat;
  auto client = OpenSession(cat);
  const std::map<std::string, std::string>* sources[] = {&First, &Second};
  for (int32_t id = 1; id <= 2; ++id) {
    SCOPED_TRACE(id);
    std::vector<int32_t> all;
    for (int i = 0; i < cat->Files().Count(); ++i) all.push_back(cat->Files().GetItem(i).FFileIndex);
    all.push_back(9999);  // unknown: left out
    const std::vector<int32_t> changed = Start(*client, id, all);
    std::map<std::string, std::string> restored;
    for (const int32_t index : changed) {
      int at = -1;
      // Sorted by index before the search by index; at receives the position in the list, which is
      // not the file's index.
      cat->Files().SortByFileIndex();
      ASSERT_TRUE(cat->Files().IndexOfFileIndex(index, at)) << index;
      const TRestoreFile& f = cat->Files().GetItem(at);
      const TRestoreFileVersion* v = f.VersionInBackup(id);
      ASSERT_NE(v, nullptr) << f.FileName();
      // An empty version has no chunk to ask for.
      restored[AnsiToUtf8(f.FileName())] = v->FFileSize == 0 ? std::string() : Fetch(*client, index);
    }
    std::map<std::string, std::string> expected;
    for (const auto& [name, bytes] : *sources[id - 1]) expected[Full(name)] = bytes;
    // Compared before the loop because restored[name] adds an empty entry for a missing name, and
    // that would pass for the empty file "vide".
    EXPECT_EQ(restored.size(), expected.size());
    for (const auto& [name, bytes] : expected) EXPECT_TRUE(restored[name] == bytes) << name;
  }
  // SendPacket takes a packet it may modify, so a plain temporary would not bind; the one made
  // here lives until the statement ends.
  Expect<TRestoreTerminatePacketResponse>(client->SendPacket(*std::make_unique<TRestoreTerminatePacket>()));
}

// The client holds the version of backup 1 while it restores backup 2. "un bloc" did not change,
// so no chunk of it is needed; "deux blocs" shares its first chunk with the new version, and only
// the second has to travel.
TEST_P(RestoreServerTest, ChunksTheClientHoldsAreAnsweredPresent) {
  TwoBackups();
  std::unique_ptr<TRestoreInitPacketResponse> cat;
  auto client = OpenSession(cat);
  const TRestoreFile* two = FileNamed(*cat, Full("deux blocs"));
  const TRestoreFile* one = FileNamed(*cat, Full("un bloc"));
  ASSERT_TRUE(two && one);

  // The old version of "deux blocs" (its first chunk is still current) and "un bloc" whole.
  auto oldTwo = Held(Full("deux blocs"), First["deux blocs"]);
  auto sameOne = Held(Full("un bloc"), First["un bloc"]);
  TRestoreStartPacket start;
  start.SetBackupID(2);
  start.RestoreFileIndexList() = {two->FFileIndex, one->FFileIndex};
  start.PresentFileList().Add(*oldTwo);
  start.PresentFileList().Add(*sameOne);
  const auto changed = Expect<TRestoreStartPacketResponse>(client->SendPacket(start))->FilesChangedIndexList();
  EXPECT_EQ(changed, std::vector<int32_t>{two->FFileIndex}) << "a file held whole is left out";

  // With the digests of the start, then with those the query carries.
  for (TBaseClientFile* carried : {static_cast<TBaseClientFile*>(nullptr), oldTwo.get()}) {
    auto c0 = Chunk(*client, two->FFileIndex, 0, carried);
    EXPECT_TRUE(c0->PresentChunkOK());
    EXPECT_EQ(c0->CompressedData().Size(), 0);
    // The size is given even without a payload, so that the client knows how many of its own bytes
    // to keep.
    EXPECT_EQ(c0->ChunkOriginalSize(), kChunkSize);
    EXPECT_TRUE(c0->HasNextChunk());
    auto c1 = Chunk(*client, two->FFileIndex, 1, carried);
    EXPECT_FALSE(c1->PresentChunkOK());
    EXPECT_FALSE(c1->HasNextChunk());
    EXPECT_TRUE(Plain(*c1) == Second["deux blocs"].substr(kChunkSize));
  }
  // Two rounds of the loop, each with one chunk present and one sent.
  EXPECT_EQ(Restore.ChunksPresent(), 2);
  EXPECT_EQ(Restore.ChunksSent(), 2);
}

TEST_P(RestoreServerTest, QueriesOutsideTheSessionsRestoreAreRefused) {
  TwoBackups();
  std::unique_ptr<TRestoreInitPacketResponse> cat;
  // Passes when the server refuses with the expected text. An accepted query is recorded as a
  // failure, and an exception of another type is not caught here and ends the test.
  const auto refused = [](const std::function<void()>& Exchange, const std::string& Text) {
    try {
      Exchange();
      ADD_FAILURE() << "accepted, expected " << Text;
    } catch (const EServerException& e) {
      EXPECT_NE(std::string(e.what()).find(Text), std::string::npos) << e.what();
    }
  };
  refused([&] { OpenSession(cat, "une autre clé"); }, "Cle de donnees incorrecte.");

  auto client = OpenSession(cat);
  const TRestoreFile* two = FileNamed(*cat, Full("deux blocs"));
  const TRestoreFile* added = FileNamed(*cat, Full("nouveau"));
  ASSERT_TRUE(two && added);
  // No Start has been sent in this session yet, so the server has no list of announced files to
  // check the index against.
  refused([&] { Chunk(*client, two->FFileIndex, 0); }, "Session de restauration non ouverte.");
  // 3 and 0 are the first numbers on either side of the two valid ones, 1 and 2.
  refused([&] { Start(*client, 3, {two->FFileIndex}); }, "Sauvegarde inconnue: 3.");
  refused([&] { Start(*client, 0, {two->FFileIndex}); }, "Sauvegarde inconnue: 0.");
  // A file that backup 1 did not hold is not sent, so its chunks are not served either.
  EXPECT_EQ(Start(*client, 1, {two->FFileIndex, added->FFileIndex, two->FFileIndex}),
            std::vector<int32_t>{two->FFileIndex});
  refused([&] { Chunk(*client, added->FFileIndex, 0); }, "Fichier non annonce");
  // "deux blocs" has chunks 0 and 1, so 2 is the first past its end and -1 the last before its
  // start.
  refused([&] { Chunk(*client, two->FFileIndex, 2); }, "Bloc hors du fichier");
  refused([&] { Chunk(*client, two->FFileIndex, -1); }, "Bloc hors du fichier");
  // The refusals above must leave the session and its restore usable. The bytes are those of
  // backup 1, not the current ones.
  EXPECT_TRUE(Fetch(*client, two->FFileIndex) == First["deux blocs"]);
  Expect<TRestoreTerminatePacketResponse>(client->SendPacket(*std::make_unique<TRestoreTerminatePacket>()));
  // Terminating closes the restore but not the session: the server still answers, with the refusal
  // it gave before the first Start.
  refused([&] { Chunk(*client, two->FFileIndex, 0); }, "Session de restauration non ouverte.");
}

// The restore side does not depend on the backup mode: one mode is enough here.
class RestoreOneModeTest : public RestoreServerTest {};

// Each fault names its kind, a file index and a chunk index, and hits the matching answer. The
// tests on a spoiled chunk use the three-chunk file, so there is a middle chunk and a short last
// one.
TEST_P(RestoreOneModeTest, ScriptedFaultsSpoilTheAnswersTheyName) {
  TwoBackups();
  std::unique_ptr<TRestoreInitPacketResponse> cat;
  auto client = OpenSession(cat);
  const TRestoreFile* three = FileNamed(*cat, Full("dossier/sous/trois"));
  ASSERT_NE(three, nullptr);
  // Copied out, because the later calls of OpenSession replace cat and free the file that three
  // points to.
  const int32_t f = three->FFileIndex;
  ASSERT_EQ(Start(*client, 2, {f}), std::vector<int32_t>{f});
  const std::string& bytes = Second["dossier/sous/trois"];

  Restore.AddFault({TRestoreFaultKind::WrongFileName, f, 0});
  EXPECT_EQ(Chunk(*client, f, 0)->Filename(), "/autre/fichier");
  EXPECT_EQ(Chunk(*client, f, 0)->Filename(), Utf8ToAnsi(Full("dossier/sous/trois")));  // once only

  Restore.AddFault({TRestoreFaultKind::CorruptChunk, f, 1});
  auto corrupt = Chunk(*client, f, 1);
  EXPECT_THROW(Plain(*corrupt), std::exception);
  // The same chunk asked again comes whole, so the fault spoiled one answer and not the stored
  // data.
  EXPECT_TRUE(Plain(*Chunk(*client, f, 1)) == bytes.substr(kChunkSize, kChunkSize));

  Restore.AddFault({TRestoreFaultKind::EarlyEnd, f, 0});
  // Chunk 0 of three says that nothing follows, which would make a trusting client stop with two
  // chunks missing.
  EXPECT_FALSE(Chunk(*client, f, 0)->HasNextChunk());

  // "Present" for a chunk past the end of the client's (empty) copy.
  Restore.AddFault({TRestoreFaultKind::PresentBeyondEnd, f, 2});
  auto beyond = Chunk(*client, f, 2);
  EXPECT_TRUE(beyond->PresentChunkOK());
  // The last chunk of a file of two chunks plus 17 bytes.
  EXPECT_EQ(beyond->ChunkOriginalSize(), 17);

  // Sizes out of range: the client's reader refuses the answer before its payload.
  Restore.AddFault({TRestoreFaultKind::NegativeSize, f, 0});
  EXPECT_THROW(Chunk(*client, f, 0), EReadError);
  client = OpenSession(cat);  // the refused answer left the session's key behind
  ASSERT_EQ(Start(*client, 2, {f}), std::vector<int32_t>{f});
  // The last value is the one the fault puts into the answer: here the size, and 4242 as the extra
  // index further down.
  Restore.AddFault({TRestoreFaultKind::HugeSize, f, 0, 1, INT32_MAX});
  EXPECT_THROW(Chunk(*client, f, 0), EReadError);
  client = OpenSession(cat);

  // -1 for both, since the answer to a start belongs to no file or chunk.
  Restore.AddFault({TRestoreFaultKind::UnrequestedIndex, -1, -1, 1, 4242});
  // Also opens the restore that the next Fetch needs, as the session is new and has had no Start.
  EXPECT_EQ(Start(*client, 2, {f}), (std::vector<int32_t>{f, 4242}));

  // A dropped connection: the client resumes the session and gets the chunk all the same.
  Restore.AddFault({TRestoreFaultKind::DropConnection, f, 1});
  Restore.AddFault({TRestoreFaultKind::Delay, f, 2, 1, 0, 50});
  EXPECT_TRUE(Fetch(*client, f) == bytes);
  const auto faults = Server->Transcript().DataOf(TTranscriptKind::Fault);
  // Counted by name, since the delay is in the transcript too. One drop, with the whole file
  // fetched above, shows that the repeated query was answered and not dropped again.
  EXPECT_EQ(std::count(faults.begin(), faults.end(), "DropConnection"), 1);
}

INSTANTIATE_TEST_SUITE_P(BothModes, RestoreServerTest,
                         ::testing::Values(Mode::bmMinimizeServerUpload, Mode::bmMinimizeClientUpload),
                         [](const auto& Info) {
                           // Names the instances after the side that does the work; without this
                           // the test names would end in 0 and 1.
                           return Info.param == Mode::bmMinimizeServerUpload ? std::string("ServerSide")
                                                                             : std::string("ClientSide");
                         });

// A restore may fetch through several sessions at once: each session keeps its own restore,
// all of them read the one catalogue.
TEST_P(RestoreOneModeTest, TwoSessionsFetchSideBySide) {
  TwoBackups();
  std::unique_ptr<TRestoreInitPacketResponse> catA, catB;
  auto a = OpenSession(catA);
  auto b = OpenSession(catB);
  ASSERT_EQ(catA->Files().Count(), catB->Files().Count());
  const int32_t three = FileNamed(*catA, Full("dossier/sous/trois"))->FFileIndex;
  const int32_t two = FileNamed(*catB, Full("deux blocs"))->FFileIndex;
  EXPECT_EQ(FileNamed(*catB, Full("dossier/sous/trois"))->FFileIndex, three) << "one numbering for every session";
  // Different files of different backups, so a restore shared between the sessions would show as a
  // refusal or as wrong bytes.
  ASSERT_EQ(Start(*a, 2, {three}), std::vector<int32_t>{three});
  ASSERT_EQ(Start(*b, 1, {two}), std::vector<int32_t>{two});
  std::string gotA, gotB;
  std::string failure;
  std::mutex failureLock;
  // An exception leaving a thread's function would end the whole program, so its text is kept for
  // the main thread. Both threads may write failure, hence the lock; the main thread reads it
  // after the joins and needs none.
  const auto fetch = [&](TAbstractClient& Client, int32_t Index, std::string& Out) {
    try {
      // Three rounds make it likelier that the two sessions overlap. Out is replaced each time, so
      // the last round is what gets compared.
      for (int round = 0; round < 3; ++round) Out = Fetch(Client, Index);
    } catch (const std::exception& e) {
      std::lock_guard lock(failureLock);
      failure = e.what();
    }
  };
  // std::thread copies its arguments, so the client and the result string are passed by reference
  // wrapper. Each thread has a client and a string of its own.
  std::thread ta(fetch, std::ref(*a), three, std::ref(gotA));
  std::thread tb(fetch, std::ref(*b), two, std::ref(gotB));
  ta.join();
  tb.join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(gotA == Second["dossier/sous/trois"]);
  EXPECT_TRUE(gotB == First["deux blocs"]);
  // Three rounds of 3 chunks for "trois" and 2 for "deux blocs", 15 in all: neither session lost
  // or repeated a chunk.
  EXPECT_EQ(Restore.ChunksSent(), 3 * (3 + 2));
}

INSTANTIATE_TEST_SUITE_P(ServerSide, RestoreOneModeTest, ::testing::Values(Mode::bmMinimizeServerUpload));

}  // namespace
