// Writes the seed corpus of every fuzz target from what the code itself produces: packets and
// file lists of this source tree's own files as the client would send them, messages sealed
// and framed as on the wire, containers of the test PKI, INI and selection texts written by
// their writers. Run by `scripts/fuzz.sh --seeds`; a target whose input form changes gets its
// seeds written again. Inputs kept because they once failed are left alone (their names start
// with "crash-" or "regression-").
//
//   ulvoFuzzSeeds SOURCE_DIR CORPUS_DIR
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BackupPackets.h"
#include "BackupSet.h"
#include "BaseClientFile.h"
#include "BlockSocket.h"
#include "CertificateContainerWriter.h"
#include "ClientFile.h"
#include "FuzzSupport.h"
#include "GroupedPacket.h"
#include "IniFile.h"
#include "LzoPack.h"
#include "PacketExchange.h"
#include "StreamEncoding.h"
#include "TestPki.h"
#include "AbstractClient.h"
#include "ConnectSettings.h"
#include "FolderSizes.h"
#include "LocalPipe.h"
#include "RestorePackets.h"
#include "SecretScramble.h"
#include "SettingsKeys.h"
#include "UserFolders.h"
#include "VssPipe.h"

namespace fs = std::filesystem;

namespace {

fs::path GCorpus;
std::vector<fs::path> GSources;  // a few of this tree's own files, in name order
std::string GRoot;               // this tree, as an absolute path

// The name under which a file of this tree appears in the seeds: the same everywhere.
std::string Display(size_t I) { return "/home/anna/ulvo/" + fs::relative(GSources[I], GRoot).string(); }

std::string ReadFile(const fs::path& P) {
  std::ifstream in(P, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Seed(const std::string& Target, const std::string& Name, std::string_view Bytes) {
  const fs::path dir = GCorpus / Target;
  fs::create_directories(dir);
  std::ofstream(dir / ("seed-" + Name), std::ios::binary).write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
}

// Seeds are written again whole: the old ones go, except the kept regressions.
void ClearSeeds(const std::string& Target) {
  const fs::path dir = GCorpus / Target;
  if (!fs::exists(dir)) return;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("seed-", 0) == 0) fs::remove(e.path());
}

std::string Byte(uint8_t B) { return std::string(1, static_cast<char>(B)); }

std::string Saved(TAbstractPacket& P) {
  TMemoryStream s;
  P.SaveToStream(s);
  return s.ToString();
}

// The packet's bytes after its class name.
std::string Body(TAbstractPacket& P) {
  TMemoryStream s(Saved(P));
  (void)StreamReadString(s);
  return std::string(s.View().substr(static_cast<size_t>(s.Position())));
}

// The client's entries for some of this tree's files, scanned for their chunks and digests.
void FillEntries(TClientFileList& List, size_t Count) {
  for (size_t i = 0; i < std::min(Count, GSources.size()); ++i) {
    TClientFile* f = TClientFile::CreateFile(List, Display(i), GSources[i].string(), static_cast<int32_t>(std::string_view("/home/anna/ulvo").size()), 0x5A3C1E20,
                                             static_cast<int64_t>(fs::file_size(GSources[i])), false);
    if (f) f->ScanFile(false);
  }
}

std::string Lines(size_t From, size_t Count) {
  std::string text;
  for (size_t i = From; i < std::min(From + Count, GSources.size()); ++i) text += Display(i) + "\r\n";
  return text;
}

void StreamEncodingSeeds() {
  ClearSeeds("StreamEncoding");
  TStringList list;
  for (size_t i = 0; i < std::min<size_t>(12, GSources.size()); ++i)
    list.Add(Display(i), static_cast<int32_t>(i + 1));
  const char* names[] = {"string", "list", "list-compressed", "intlist", "nested", "sized32", "numbers", "text"};
  for (uint8_t op = 0; op < 16; ++op) {
    TMemoryStream s;
    switch (op % 8) {
      case 0: StreamWriteString(s, GSources.empty() ? "x" : Display(0)); StreamWriteString(s, ""); break;
      case 1: StreamWriteStringList(s, list, op & 8, false); break;
      case 2: StreamWriteStringList(s, list, op & 8, true); break;
      case 3: StreamWriteIntList(s, {1, 2, 3, 1 << 20, -1}); break;
      case 4: {
        TMemoryStream n(std::string_view("nested block"));
        StreamWriteStream(s, n);
        break;
      }
      case 5: {
        TMemoryStream n(std::string_view("sized block"));
        StreamWriteSized32(s, n);
        break;
      }
      case 6:
        StreamWriteInteger(s, 42); StreamWriteInt64(s, int64_t{1} << 40); StreamWriteByte(s, 1);
        StreamWriteDigest(s, TDigest{}); StreamWriteDateTime(s, 45000.5);
        break;
      default: StreamWriteString(s, Lines(0, 8)); break;
    }
    Seed("StreamEncoding", std::string(names[op % 8]) + (op & 8 ? "-objects" : ""), Byte(op) + s.ToString());
  }
}

// Every class's packet, a start packet and both kinds of check with real entries.
std::vector<std::unique_ptr<TAbstractPacket>> SamplePackets() {
  std::vector<std::unique_ptr<TAbstractPacket>> out;
  const auto& classes = PacketClassList();
  for (int i = 0; i < classes.Count(); ++i) out.push_back(classes.GetItem(i).Create());
  // The server check refers to the entries: they live as long as the program.
  static TClientFileList entries;
  entries.Clear();
  FillEntries(entries, 6);
  auto client = std::make_unique<TCheckPacketMinimizeClientUL>();
  client->FileList().Assign(entries);
  client->ClientError().Add("Erreur de lecture du fichier");
  out.push_back(std::move(client));
  auto server = std::make_unique<TCheckPacketMinimizeServerUL>();
  for (int i = 0; i < entries.Count(); ++i) server->FileList().Add(entries.GetItem(i));
  out.push_back(std::move(server));
  auto answer = std::make_unique<TCheckPacketMinimizeServerULResponse>();
  for (int i = 0; i < entries.Count(); ++i) {
    auto f = std::make_unique<TFileWithChunkIndexes>();
    f->Assign(entries.GetItem(i));
    f->ChunkIndexList() = {0, 2};
    answer->FileList().Add(std::move(f));
  }
  out.push_back(std::move(answer));
  auto start = std::make_unique<TStartBackupPacketResponse>();
  start->FileList().AddFile(GSources.empty() ? "/a" : Display(0), 0x5A3C1E20);
  out.push_back(std::move(start));
  return out;
}

int ClassIndex(std::string_view Name) {
  const auto& classes = PacketClassList();
  for (int i = 0; i < classes.Count(); ++i)
    if (classes.GetItem(i).Name == Name) return i;
  return 0;
}

void PacketSeeds() {
  ClearSeeds("CreateFromStream");
  ClearSeeds("GroupedPacket");
  ClearSeeds("ReplyBody");
  ClearSeeds("FrameReader");
  ClearSeeds("UnpackStream");
  auto packets = SamplePackets();
  TGroupedPacket group;
  // A group that also holds the packets with file lists, which a group refuses: written by
  // hand, as AddPacket refuses them too.
  std::string withLists;
  int32_t withListsCount = 0;
  int n = 0;
  for (auto& p : packets) {
    const std::string name = std::string(p->ClassName()) + "-" + std::to_string(n++);
    // The class picked by the first byte, then the fields; and the whole packet as it is.
    Seed("CreateFromStream", name, Byte(static_cast<uint8_t>(ClassIndex(p->ClassName()))) + Body(*p));
    Seed("CreateFromStream", name + "-whole", Byte(0xFF) + Saved(*p));
    if (dynamic_cast<TAbstractPacketQuery*>(p.get()) && !dynamic_cast<TGroupedPacket*>(p.get())) {
      // File lists never travel in a group (their folder table's position would move).
      if (!p->CarriesFileList()) group.AddPacket(*p);
      withLists += Saved(*p);
      ++withListsCount;
    }
    if (auto* r = dynamic_cast<TAbstractPacketResponse*>(p.get())) {
      // The plain reply: the response, then the session id.
      const std::string plain = Saved(*r) + std::string(kSessionIDLength, 'b');
      Seed("ReplyBody", name + "-plain", Byte(2) + plain);
      TMemoryStream packed, in(plain);
      PackStream(in, packed);
      Seed("ReplyBody", name + "-packed", Byte(1) + packed.ToString());
      Seed("UnpackStream", name, packed.ToString());
    }
  }
  Seed("GroupedPacket", "group", Body(group));
  TMemoryStream groupWithLists;
  StreamWriteString(groupWithLists, "");
  StreamWriteInteger(groupWithLists, withListsCount);
  groupWithLists.WriteBuffer(withLists);
  Seed("GroupedPacket", "group-with-lists", groupWithLists.View());
  TGroupedPacket empty;
  Seed("GroupedPacket", "empty", Body(empty));
  TGroupedPacketsResponse answer;
  Seed("GroupedPacket", "response", Body(answer));

  // Sealed bodies as they come off the wire, under the fuzz target's key; and status words.
  TMemoryStream plain(Saved(*packets[0]) + std::string(kSessionIDLength, 'b'));
  const std::string body = SealMessage(plain, FuzzMessageKeyText());
  Seed("ReplyBody", "sealed", Byte(0) + body);
  for (const TStatusWord& s : StatusWords()) Seed("ReplyBody", "status-" + std::string(s.Word), Byte(0) + std::string(s.Word));
  Seed("ReplyBody", "keepalive", Byte(0) + std::string(kKeepAliveFrame));

  // Frames: blocks as SendBlock sends them, lines as the greetings and a proxy answer.
  const auto block = [](std::string_view B) {
    std::string f(4, '\0');
    for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<char>(B.size() >> (8 * i));
    return f + std::string(B);
  };
  Seed("FrameReader", "blocks", Byte(0) + block(body) + block(kKeepAliveFrame) + block("WrongPassword") + block(""));
  Seed("FrameReader", "blocks-short", Byte(1) + block("SupportNotFound") + block(body.substr(0, 40)));
  Seed("FrameReader", "lines", Byte(2) + "OK1\r\nSessionNotFound\r\n" + std::string(kGreetingLine) + "\n");
  Seed("FrameReader", "proxy", Byte(3) + "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n");

  // Packed chunks of real files, as the upload packs them.
  for (size_t i = 0; i < std::min<size_t>(4, GSources.size()); ++i) {
    TMemoryStream in(ReadFile(GSources[i]).substr(0, 6000)), packed;
    PackStream(in, packed);
    Seed("UnpackStream", "file-" + std::to_string(i), packed.ToString());
  }
}

void FileListSeeds() {
  ClearSeeds("FileList");
  TClientFileList entries;
  FillEntries(entries, 10);
  const auto save = [](TSerializableFileList& L) {
    TMemoryStream s;
    L.SaveToStream(s);
    return s.ToString();
  };
  TBaseClientFileList base;
  base.Assign(entries);
  TFileDateList dates;
  for (int i = 0; i < entries.Count(); ++i) dates.AddFile(entries.GetItem(i).FileName(), 0x5A3C1E20 + i);
  TFileWithChunkIndexesList indexes;
  for (int i = 0; i < entries.Count(); ++i) {
    auto f = std::make_unique<TFileWithChunkIndexes>();
    f->Assign(entries.GetItem(i));
    f->ChunkIndexList() = {0, i};
    indexes.Add(std::move(f));
  }
  Seed("FileList", "base", Byte(0) + save(base));
  Seed("FileList", "dates", Byte(1) + save(dates));
  Seed("FileList", "indexes", Byte(2) + save(indexes));
  Seed("FileList", "client", Byte(3) + save(entries));
  // A list inside a packet: the folder table's position counts from the packet's start.
  TMemoryStream inPacket;
  StreamWriteString(inPacket, "TCheckPacketMinimizeClientUL");
  const int64_t at = inPacket.Position();
  base.SaveToStream(inPacket);
  Seed("FileList", "base-in-packet", Byte(static_cast<uint8_t>(at << 2)) + inPacket.ToString());
}

void CertificateSeeds() {
  ClearSeeds("CertificateContainer");
  const TTestPki& pki = SharedTestPki();
  const std::string text = CertificateContainerText(pki.CA.CertPem, pki.Client.CertDer, pki.Client.KeyDer);
  Seed("CertificateContainer", "file", Byte(0) + SealCertificateContainer(FuzzCertificatePassword(), text));
  Seed("CertificateContainer", "clear", Byte(1) + text);
  Seed("CertificateContainer", "clear-no-key",
       Byte(1) + CertificateContainerText(pki.CA.CertPem, pki.Server.CertDer, ""));
}

void IniSeeds() {
  ClearSeeds("IniText");
  TIniText ini;
  ini.WriteValue("Options", "Server", "backup.example.net:443");
  ini.WriteValue("Options", "LogLevel", "2");
  ini.WriteValue("Mail", "SmtpServer", "smtp.example.net");
  ini.WriteValue("Mail", "Subject", "\"Sauvegarde terminée\"");
  ini.WriteValue("Proxy", "Port", "$1F90");
  const std::string text = ini.Text();
  Seed("IniText", "settings", JoinFuzzParts({text, "Options", "Server", "127.0.0.1:8443", "x"}, '\0'));
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Seed("IniText", "settings-crlf", JoinFuzzParts({"\xEF\xBB\xBF" + crlf, "Nouvelle", "Cle", " 'valeur' ", "y"}, '\0'));
  Seed("IniText", "comments", JoinFuzzParts({"; commentaire\n[A]\nk=1\n[a]\nk=2\n", "A", "k", "3", "z"}, '\0'));
}

void SelectionSeeds() {
  ClearSeeds("SelectionText");
  ClearSeeds("ExclusionMask");
  // Folders that every machine has (found when the seeds are replayed), one that none has.
  std::vector<std::string> entries = {"/usr/share/doc", "/etc/ssl/", "/home/anna/Documents", "@Exclude *.tmp",
                                       "@Service cups", "@/home/anna/Images", "/usr?Service?cups?*.o>*/build/*"};
  std::string file;
  for (const auto& e : entries) file += e + "\r\n";
  Seed("SelectionText", "selection", JoinFuzzParts({file, "anna/Documents/rapport.odt"}, '\0'));
  Seed("SelectionText", "source-text", JoinFuzzParts({BuildSourceTexts(entries).SourcePath, "../etc"}, '\0'));
  const std::pair<const char*, const char*> masks[] = {
      {"*.tmp", "/home/anna/cache/x.TMP"}, {"/home/anna/cache/*", "/home/anna/cache/a/b"},
      {"photo-[a-c]?.jpg", "photo-b1.jpg"}, {"[!~]*.doc", "~lock.doc"},
      {"*\xC3\xA9t\xC3\xA9*", "/home/anna/photos d'\xC3\x89T\xC3\x89/x"}, {"*a*b*c*", "aXbXcX"},
      {"[a-", "x"}};
  int n = 0;
  for (const auto& [m, p] : masks) Seed("ExclusionMask", "mask-" + std::to_string(n++), JoinFuzzParts({m, p}));
}

// The restore session's packets, the catalogue made from this tree's files. The first byte
// picks the class in the target's own list of restore classes.
// A catalogue of three backups and some of this tree's files.
void FillCatalogue(TRestoreInitPacketResponse& catalogue) {
  for (int b = 1; b <= 3; ++b) {
    TRestoreBackup& backup = *catalogue.Backups().AddBackup();
    backup.FID = b;
    backup.FName = "poste-anna - anna";
    backup.FStartTime = 46370.25 + b;
    backup.FEndTime = 46370.5 + b;
    backup.FOwnerUser = "anna";
    backup.FDoneSuccessfully = b != 2;
    backup.IgnoredFiles().Add("/home/anna/ulvo/.cache");
    backup.Log().Add("Sauvegarde terminée");
  }
  catalogue.Dirs().Add("/home/anna/ulvo/", 1);
  catalogue.Dirs().Add("/home/anna/ulvo/Shared/", 2);
  for (size_t i = 0; i < GSources.size() && i < 12; ++i) {
    TRestoreFile& f = *catalogue.Files().AddFile(GSources[i].filename().string());
    f.FDirIndex = 1 + static_cast<int32_t>(i % 2);
    f.FFileIndex = 100 + static_cast<int32_t>(i);
    f.FRootPathLen = 15;
    f.FDeletedInBackupID = i % 5 == 4 ? 3 : -1;
    for (int v = 1; v <= 1 + static_cast<int>(i % 3); ++v) {
      TRestoreFileVersion& version = *catalogue.Files().AddVersion(f);
      version.FFileSize = static_cast<int64_t>(fs::file_size(GSources[i])) + v;
      version.FFileMd5 = MD5OfString(ReadFile(GSources[i]));
      version.FFileDate = 0x5A3C1E20 + v;
      version.FFileLastAccessDate = 0x5A3C1E21;
      version.FFileCreationDate = 0x5A3C1E22;
      version.FBackupID = v;
    }
  }
  catalogue.ClientExeFile().WriteBuffer("MZ");
}

// A chunk of one of this tree's files, with a security descriptor.
void FillChunk(TRestoreGetFileChunkPacketResponse& data) {
  data.SetHasNextChunk(true);
  data.SetFilename(GSources.empty() ? "a" : Display(0));
  data.SetChunkIndex(0);
  const std::string content = GSources.empty() ? "x" : ReadFile(GSources[0]).substr(0, 2048);
  data.SetChunkOriginalSize(static_cast<int32_t>(content.size()));
  data.SetChunkOriginalMd5(MD5OfString(content));
  TMemoryStream in(content);
  PackStream(in, data.CompressedData());
  TMemoryStream descriptor(std::string("\x01\x00\x04\x80", 4));
  data.AddSecurityDescriptor(descriptor);
}

void RestoreSeeds() {
  ClearSeeds("RestorePackets");
  TRestoreInitPacketResponse catalogue;
  FillCatalogue(catalogue);
  Seed("RestorePackets", "catalogue", Byte(1) + Body(catalogue));

  TRestoreInitPacket init;
  init.SetClientVersion("2.1.0");
  init.SetdKeyHash(std::string(64, '\x5A'));
  Seed("RestorePackets", "init", Byte(0) + Body(init));

  TClientFileList entries;
  FillEntries(entries, 3);
  TRestoreStartPacket start;
  start.SetBackupID(2);
  for (int i = 0; i < entries.Count(); ++i) start.PresentFileList().Add(entries.GetItem(i));
  start.RestoreFileIndexList() = {100, 101, 105};
  Seed("RestorePackets", "start", Byte(2) + Body(start));

  TRestoreStartPacketResponse started;
  started.FilesChangedIndexList() = {101, 105};
  Seed("RestorePackets", "start-response", Byte(3) + Body(started));

  TRestoreGetFileChunkPacket chunk;
  if (entries.Count() > 0) chunk.SetClientFile(&entries.GetItem(0));
  chunk.SetFileIndex(101);
  chunk.SetChunkIndex(0);
  Seed("RestorePackets", "chunk-query", Byte(4) + Body(chunk));

  TRestoreGetFileChunkPacketResponse data;
  FillChunk(data);
  Seed("RestorePackets", "chunk", Byte(5) + Body(data));
  TRestoreGetFileChunkPacketResponse current;
  current.SetPresentChunkOK(true);
  Seed("RestorePackets", "chunk-current", Byte(5) + Body(current));
  TRestoreTerminatePacket bye;
  Seed("RestorePackets", "terminate", Byte(6) + Body(bye));
}

// Replies as the client reads them: each response's plain reply (read whole, and for its
// outcome only), and the packed blocks of replies whose lists run past the unpacking
// stream's window, so that the reading drops bytes and seeks back to a list's items.
void ReplyStreamSeeds() {
  ClearSeeds("ReplyStream");
  const auto plain = [](TAbstractPacket& R) { return Saved(R) + std::string(kSessionIDLength, 'b'); };
  const auto block = [](const std::string& Plain) {
    std::string frame(PackedFrameBound(Plain.size()), '\0');
    frame.resize(PackFrame(Plain.data(), Plain.size(), frame.data()));
    return frame.substr(8);
  };
  std::vector<std::unique_ptr<TAbstractPacket>> replies;
  for (auto& p : SamplePackets())
    if (dynamic_cast<TAbstractPacketResponse*>(p.get())) replies.push_back(std::move(p));
  auto catalogue = std::make_unique<TRestoreInitPacketResponse>();
  FillCatalogue(*catalogue);
  replies.push_back(std::move(catalogue));
  auto chunk = std::make_unique<TRestoreGetFileChunkPacketResponse>();
  FillChunk(*chunk);
  replies.push_back(std::move(chunk));
  int n = 0;
  for (auto& r : replies) {
    const std::string name = std::string(r->ClassName()) + "-" + std::to_string(n++);
    Seed("ReplyStream", name, Byte(0) + plain(*r));
    Seed("ReplyStream", name + "-status", Byte(2) + plain(*r));
  }

  // Large replies of repeated entries, which pack to little.
  const std::string path = GSources.empty() ? "/a" : Display(0);
  TStartBackupPacketResponse start;
  start.SetSupportName("anna");
  start.ClientExeFile().WriteBuffer(std::string(300000, '\0'));
  for (int i = 0; i < 6000; ++i) start.FileList().AddFile(path, 0x5A3C1E20);
  Seed("ReplyStream", "large-start", Byte(1) + block(plain(start)));
  TCheckPacketMinimizeServerULResponse wanted;
  for (int i = 0; i < 20000; ++i) {
    auto f = std::make_unique<TFileWithChunkIndexes>();
    f->SetFileName(path);
    f->ChunkIndexList() = {0, 2};
    wanted.FileList().Add(std::move(f));
  }
  Seed("ReplyStream", "large-check-server", Byte(1) + block(plain(wanted)));
  TCheckPacketMinimizeClientULResponse held;
  for (int i = 0; i < 6000; ++i) {
    auto f = std::make_unique<TBaseClientFile>();
    f->SetFileName(path);
    f->SetFileSize(1000000);
    f->Chunks().AddChunk(MD5OfString("a"));
    f->Chunks().AddChunk(MD5OfString("b"));
    held.FileList().Add(std::move(f));
  }
  Seed("ReplyStream", "large-check-client", Byte(1) + block(plain(held)));
  TRestoreInitPacketResponse many;
  many.Dirs().Add("/home/anna/ulvo/", 1);
  for (int i = 0; i < 20000; ++i) {
    TRestoreFile& f = *many.Files().AddFile("f");
    f.FDirIndex = 1;
    f.FFileIndex = 1;
    TRestoreFileVersion& v = *many.Files().AddVersion(f);
    v.FFileSize = 10;
    v.FBackupID = 1;
  }
  Seed("ReplyStream", "large-catalogue", Byte(1) + block(plain(many)));
}

// Frame bodies of the messages the engine and the nvVss helper exchange.
void LocalPipeSeeds() {
  ClearSeeds("LocalPipeFrame");
  const auto body = [](const TPipeMessage& M) { return EncodePipeMessage(M).substr(8); };
  TPipeMessage init;
  init.Id = "123456789";
  init.Set(kVssValueCommand, kVssCmdInit);
  Seed("LocalPipeFrame", "init", body(init));
  TPipeMessage snapshot;
  snapshot.Id = "123456790";
  snapshot.Set(kVssValueCommand, kVssCmdCreateSnapshot);
  snapshot.Set(kVssValueVolume, "/home");
  Seed("LocalPipeFrame", "snapshot", body(snapshot));
  TPipeMessage reply;
  reply.Id = "123456791";
  reply.Set(kVssValueResult, "/run/ulvo/snapshots/home");
  reply.Set(kVssValueError, "");
  Seed("LocalPipeFrame", "reply", body(reply));
  TPipeMessage refused;
  refused.Id = "1";
  refused.Set(kVssValueError, kPipeAccessDenied);
  Seed("LocalPipeFrame", "refused", body(refused));
}

// The update server's answers: package numbers and published digests.
void UpdateAnswerSeeds() {
  ClearSeeds("UpdateAnswer");
  Seed("UpdateAnswer", "version", Byte(0) + "42");
  Seed("UpdateAnswer", "version-line", Byte(0) + "2147483647\r\n");
  Seed("UpdateAnswer", "version-signed", Byte(0) + "+17");
  const std::string digest = MD5DigestToStr(MD5OfString(GSources.empty() ? "x" : ReadFile(GSources[0])));
  Seed("UpdateAnswer", "digest", Byte(1) + digest + "\n");
  Seed("UpdateAnswer", "digest-upper", Byte(1) + "  D41D8CD98F00B204E9800998ECF8427E\r\n");
}

// Secrets scrambled by the code, clear ones, and a settings file written the way the console
// writes it.
void SettingsSecretSeeds() {
  ClearSeeds("SettingsSecret");
  const std::string draws = "\x10\x7F\x20\xFE\x33\x41\x00\x99";
  Seed("SettingsSecret", "stored", Byte(0) + ScrambleSecret("motdepasse-\xe9t\xe9"));
  Seed("SettingsSecret", "stored-clear", Byte(0) + "typed-by-hand");
  Seed("SettingsSecret", "secret", Byte(1) + JoinFuzzParts({"s3cr3t p@ss", draws}));
  Seed("SettingsSecret", "secret-longest", Byte(1) + JoinFuzzParts({std::string(ScrambleMaxClearLength, 'k'), draws}));
  TIniText ini;
  ini.WriteValue(SectionConnect, KeyAdresseIp, "backup.example.net:443");
  ini.WriteValue(SectionConnect, KeyLogin, "anna@example.net");
  ini.WriteValue(SectionConnect, KeyPassword, ScrambleSecret("motdepasse"));
  ini.WriteValue(SectionConnect, KeyPwdCert, ScrambleSecret("fuzz-password"));
  ini.WriteValue(SectionConnect, KeyKeycom, ScrambleSecret("cle-de-communication"));
  ini.WriteValue(SectionConnect, KeyKeyData, ScrambleSecret(std::string(ScrambleMaxClearLength, 'd')));
  ini.WriteValue(SectionConnect, KeyUseProxy, "1");
  ini.WriteValue(SectionConnect, KeyProxyPass, "clair");
  ini.WriteValue(SectionVolume, KeyTailleMax, "10737418240");
  ini.WriteValue(SectionVolume, KeyTailleUsed, "123456789");
  ini.WriteValue(SectionRestore, KeyRestorePath, "/home/anna/Restauration");
  ini.WriteValue(SectionCompatibility, KeyUseVss, "0");
  Seed("SettingsSecret", "settings", Byte(2) + JoinFuzzParts({ini.Text(), draws}, '\0'));
}

// A folder-size file the console itself writes, with the selection that keeps its lines.
void FolderSizeSeeds() {
  ClearSeeds("FolderSizes");
  const fs::path folder = fs::temp_directory_path() / "ulvo-seeds-sizes";
  fs::create_directories(folder);
  const std::string user = folder.string() + "/";
  std::string selection;
  TFolderSizes sizes;
  sizes.SetUserFolder(user);
  for (size_t i = 0; i < GSources.size() && i < 6; ++i) {
    const std::string dir = GSources[i].parent_path().string();
    selection += dir + "\r\n";
    sizes.AddFolderSize(dir);
  }
  selection += "@nuage/Documents\r\n";
  sizes.AddFolderSize("@nuage/Documents");
  if (sizes.SaveFolderSizes()) {
    const std::string written = ReadFile(sizes.FileName());
    Seed("FolderSizes", "uncounted", JoinFuzzParts({selection, written}));
    // The service's form: counted folders with their stamps, and the special sizes.
    std::string counted = "\xEF\xBB\xBF";
    const char* stamps[] = {"17:12:2026:13:05:01", "", "32:13:1:25:61:61"};
    int n = 0;
    for (const TSizeDir& e : sizes.List())
      counted += e.dir + ">" + std::to_string(n % 4 == 3 ? -3 : 1048576 * n) + ">" + std::to_string(n * 7) + ">" +
                 stamps[n % 3] + "\r\n", ++n;
    Seed("FolderSizes", "counted", JoinFuzzParts({selection, counted}));
  }
  fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ulvoFuzzSeeds SOURCE_DIR CORPUS_DIR\n");
    return 2;
  }
  GRoot = fs::absolute(argv[1]).lexically_normal().string();
  GCorpus = argv[2];
  for (const auto& e : fs::recursive_directory_iterator(fs::path(GRoot) / "Shared"))
    if (e.is_regular_file() && e.file_size() < 20000) GSources.push_back(e.path());
  std::sort(GSources.begin(), GSources.end());
  // Every other file, so that the few taken come from several folders.
  std::vector<fs::path> picked;
  for (size_t i = 0; i < GSources.size(); i += 7) picked.push_back(GSources[i]);
  GSources = picked;

  StreamEncodingSeeds();
  PacketSeeds();
  FileListSeeds();
  CertificateSeeds();
  IniSeeds();
  SelectionSeeds();
  RestoreSeeds();
  ReplyStreamSeeds();
  LocalPipeSeeds();
  UpdateAnswerSeeds();
  SettingsSecretSeeds();
  FolderSizeSeeds();
  std::printf("Seeds written to %s\n", GCorpus.c_str());
  return 0;
}
