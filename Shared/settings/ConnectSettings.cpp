/*
 * Reads and writes one user's connection settings, kept in an INI file, and the list of selected
 * entries, kept in a second file. Reading turns a single snapshot of the INI text into a settings
 * structure, unscrambling the secrets and remembering the key in hand so that an error can name
 * it. The store ties the two files together: Load must succeed before Save agrees to write. Save
 * scrambles and checks its values first, then writes the settings, then the selection.
 */
#include "ConnectSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "BackupSet.h"
#include "CodePage.h"
#include "SafeFileRead.h"
#include "SecretScramble.h"
#include "SettingsKeys.h"
#include "UserFolders.h"

namespace {

// A file of a per-user folder: neither the folder nor the file through a link.
constexpr TSafeReadRules kSettingsRead{kSettingsFileMaxBytes, 2};
constexpr TSafeReadRules kSelectionRead{kSelectionFileMaxBytes, 2};

// A read-only view of one snapshot, for the accessors' reading rules.
class TIniSnapshot : public TCustomIniFile {
 public:
  // Only a reference is kept, so Text must outlive the snapshot.
  TIniSnapshot(const TIniText& Text) : TCustomIniFile(""), FText(Text) {}

 protected:
  void View(const std::function<void(const TIniText&)>& Reader) const override { Reader(FText); }
  void Edit(const std::function<void(TIniText&)>&) override { throw EIniFileError("lecture seule"); }

 private:
  const TIniText& FText;
};

// Blanks and control characters off both ends, as the runtime's Trim does.
std::string_view TrimControls(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
  return S;
}

// A decimal 64-bit size; empty is 0.
int64_t ReadSize(const TIniSnapshot& Ini, std::string_view Ident) {
  // The string needs a name of its own: the trimmed view below points into it.
  const std::string text = Ini.ReadString(SectionVolume, Ident, "");
  const std::string_view t = TrimControls(text);
  if (t.empty()) return 0;
  size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  // A sign with no digit after it is refused. The message is left empty because
  // ReadConnectSettings adds the key's name, which is all there is to say.
  if (i == t.size()) throw ESettingsError("");
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') throw ESettingsError("");
    const int d = t[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. With v at 922337203685477580,
    // a next digit of 7 passes and gives INT64_MAX, while 8 lowers the limit to 922337203685477579
    // and is refused. The sign is applied last, so the lowest 64-bit value is refused too.
    if (v > (INT64_MAX - d) / 10) throw ESettingsError("");
    v = v * 10 + d;
  }
  return t[0] == '-' ? -v : v;
}

std::string Utf16ToAnsi(std::string_view Bytes, bool BigEndian) {
  std::u16string units;
  units.reserve(Bytes.size() / 2);
  // Takes whole pairs only: an odd last byte is dropped. The bytes 00 41 read as big-endian, or 41
  // 00 as little-endian, both give the unit 0x0041.
  for (size_t i = 0; i + 1 < Bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(Bytes[i]);
    const auto b = static_cast<unsigned char>(Bytes[i + 1]);
    units += static_cast<char16_t>(BigEndian ? (a << 8) | b : (b << 8) | a);
  }
  return Utf8ToAnsi(Utf16ToUtf8(units));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TUserSettingsFile

TUserSettingsFile::TUserSettingsFile(std::string FileName) : TIniFile(std::move(FileName)) { FReadRules = kSettingsRead; }

// When the read yields no value the text is empty, and the accessors fall back on their defaults.
// A refused read becomes an EIniFileError, which Load turns into an ESettingsError.
TIniText TUserSettingsFile::Snapshot() const {
  try {
    return TIniText(ReadFileSafely(FFileName, FReadRules).value_or(std::string()));
  } catch (const EFileReadRefused& e) {
    throw EIniFileError(e.what());
  }
}

// Each call reads the file again, so two views may see different contents. Values that must agree
// with each other should come from one Snapshot, as Load does.
void TUserSettingsFile::View(const std::function<void(const TIniText&)>& Reader) const { Reader(Snapshot()); }

void TUserSettingsFile::Edit(const std::function<void(TIniText&)>& Change) {
  // The file is read again under the folder's lock, with the same rules: a link or a pipe
  // swapped in meanwhile is refused there, never followed nor replaced.
  TIniFile::Edit(Change);
}

// All the values go through a single Edit, so the file is read and changed once for the whole set
// rather than once per value.
void TUserSettingsFile::WriteValues(const std::vector<TValue>& Values) {
  Edit([&](TIniText& Text) {
    for (const TValue& v : Values) Text.WriteValue(v.Section, v.Ident, v.Value);
  });
}

bool TUserSettingsFile::WriteDefaultsWhenMissing(std::string_view RestorePath) {
  // Defaults are due when the file is missing or when either of the two values is empty. One empty
  // value is enough to have the whole set written, including the seven day keys and the restore
  // path.
  const auto needed = [](const TIniText& Text, bool Exists) {
    std::string select, heure;
    Text.ReadValue(SectionCalendar, KeySelect, select);
    Text.ReadValue(SectionCalendar, KeyHeure, heure);
    return !Exists || select.empty() || heure.empty();
  };
  struct stat st {};
  // lstat looks at the name itself and does not follow it, so a link counts as existing even when
  // its target is gone.
  const bool exists = ::lstat(FFileName.c_str(), &st) == 0;
  if (!needed(Snapshot(), exists)) return false;
  // Set inside the edit, so the result is false when the second check finds nothing left to write.
  bool wrote = false;
  // Decided again under the lock: another program may have written them meanwhile.
  Edit([&](TIniText& Text) {
    struct stat now {};
    if (!needed(Text, ::lstat(FFileName.c_str(), &now) == 0)) return;
    Text.WriteValue(SectionCalendar, KeySelect, DefaultSelect);
    Text.WriteValue(SectionCalendar, KeyHeure, DefaultHeure);
    for (int day = 1; day <= 7; ++day)
      Text.WriteValue(SectionCalendar, std::string(KeyJourPrefix) + std::to_string(day), DefaultJour);
    Text.WriteValue(SectionRestore, KeyRestorePath, RestorePath);
    wrote = true;
  });
  return wrote;
}

// ---------------------------------------------------------------------------------------------
// Reading

_CONNECT_SVR ReadConnectSettings(const TIniText& Text, TSettingsReader Reader, std::string_view DefaultRestorePath) {
  // Every value below comes from this one text, so a change to the file during the reading cannot
  // mix old and new settings.
  const TIniSnapshot ini(Text);
  std::string_view key;
  try {
    _CONNECT_SVR s;
    // Sets key before reading, so that the handler at the end names the right one. The secrets
    // pass through here too, which covers a failure to unscramble.
    const auto text = [&](std::string_view Section, std::string_view Ident) {
      key = Ident;
      return ini.ReadString(Section, Ident, "");
    };
    const auto secret = [&](std::string_view Ident) { return UnscrambleSecret(text(SectionConnect, Ident)); };
    // The two readers judge a flag differently: the service uses ReadBool's rules, while any other
    // reader takes exactly "1" as true, so "01" is false. An absent key gives Default in both
    // cases.
    const auto flag = [&](std::string_view Section, std::string_view Ident, bool Default) {
      key = Ident;
      if (Reader == TSettingsReader::Service) return ini.ReadBool(Section, Ident, Default);
      return ini.ReadString(Section, Ident, Default ? "1" : "0") == "1";
    };
    s.AdresseIP = text(SectionConnect, KeyAdresseIp);
    s.Login = text(SectionConnect, KeyLogin);
    s.Password = secret(KeyPassword);
    s.Certificat = text(SectionConnect, KeyCertificat);
    s.PwdCert = secret(KeyPwdCert);
    s.KeyCom = secret(KeyKeycom);
    s.KeyData = secret(KeyKeyData);
    s.SupportID = text(SectionConnect, KeySupportId);
    s.UseProxy = flag(SectionConnect, KeyUseProxy, false);
    s.ProxyServer = text(SectionConnect, KeyProxyServer);
    s.ProxyPort = text(SectionConnect, KeyProxyPort);
    s.ProxyUser = text(SectionConnect, KeyProxyUser);
    s.ProxyPass = secret(KeyProxyPass);
    s.UseVSS = flag(SectionCompatibility, KeyUseVss, true);
    s.PathRestore = text(SectionRestore, KeyRestorePath);
    // Only the console reads the two sizes, so a malformed size cannot stop the service from
    // loading. ReadSize does not go through the text accessor, hence key is set by hand before
    // each call. The default restore path is also for the console alone: the service gets a blank
    // path as it stands.
    if (Reader == TSettingsReader::Console) {
      key = KeyTailleMax;
      s.TailleMaxi = ReadSize(ini, KeyTailleMax);
      key = KeyTailleUsed;
      s.TailleUtilise = ReadSize(ini, KeyTailleUsed);
      if (TrimControls(s.PathRestore).empty()) s.PathRestore = DefaultRestorePath;
    }
    return s;
  } catch (const std::exception& e) {
    // The message names the key; values stay out of it (they may be secrets).
    std::string why = e.what();
    throw ESettingsError("Paramètre \"" + std::string(key) + "\" illisible" + (why.empty() ? "." : " : " + why));
  }
}

std::vector<std::string> ReadSelectionEntries(const std::string& FileName) {
  std::string bytes;
  try {
    std::optional<std::string> read = ReadFileSafely(FileName, kSelectionRead);
    // No file means an empty selection, not an error; a file that is refused does raise one.
    if (!read) return {};
    bytes = std::move(*read);
  } catch (const EFileReadRefused& e) {
    throw ESettingsError(e.what());
  }
  std::string ansi;
  // The byte order mark decides the encoding and is cut off before conversion: three bytes for
  // UTF-8, two for either UTF-16 order. Without a mark the bytes are taken as ANSI already, so the
  // lines come out in ANSI in every case.
  if (bytes.starts_with("\xEF\xBB\xBF")) ansi = Utf8ToAnsi(std::string_view(bytes).substr(3));
  else if (bytes.starts_with("\xFF\xFE")) ansi = Utf16ToAnsi(std::string_view(bytes).substr(2), false);
  else if (bytes.starts_with("\xFE\xFF")) ansi = Utf16ToAnsi(std::string_view(bytes).substr(2), true);
  else ansi = std::move(bytes);
  return SplitLines(ansi);
}

// ---------------------------------------------------------------------------------------------
// TUserSettingsStore

TUserSettingsStore::TUserSettingsStore(std::string UserFolder, TSettingsReader Reader)
    : FUserFolder(std::move(UserFolder)), FReader(Reader), FFile(SettingsFileOf(FUserFolder)) {}

_CONNECT_SVR TUserSettingsStore::Load(std::string_view DefaultRestorePath) {
  // Cleared first and set again only once both files are read: a failed reload therefore blocks
  // Save, even after an earlier success.
  FLoaded = false;
  _CONNECT_SVR s;
  try {
    s = ReadConnectSettings(FFile.Snapshot(), FReader, DefaultRestorePath);
  } catch (const ESettingsError& e) {
    // The reader's message names only the key, so the file is added here.
    throw ESettingsError(std::string(e.what()) + " (" + FFile.FileName() + ")");
  } catch (const EIniFileError& e) {
    throw ESettingsError(e.what());
  }
  // Outside the try, because a refused selection file already raises an ESettingsError, which must
  // not get the settings file's name added to it.
  s.PathSauvegarde = ReadSelectionEntries(SelectionFileOf(FUserFolder));
  FLoaded = true;
  return s;
}

void TUserSettingsStore::Save(const _CONNECT_SVR& Settings) {
  if (!FLoaded)
    throw ESettingsError("Le fichier \"" + FFile.FileName() +
                         "\" n'a pas pu être lu : il n'est pas remplacé par d'autres paramètres.");
  std::vector<TUserSettingsFile::TValue> values;
  std::string_view key;
  try {
    // The braces below are evaluated from left to right, so when a secret cannot be scrambled, key
    // still holds the one at fault.
    const auto secret = [&](std::string_view Ident, const std::string& Clear) {
      key = Ident;
      return ScrambleSecret(Clear);
    };
    // The whole list is built before any write, so a secret that fails leaves both files as they
    // were. TailleUtilise is not in it: the console reads that value but Save does not write it.
    values = {
        {SectionConnect, KeyAdresseIp, Settings.AdresseIP},
        {SectionConnect, KeyLogin, Settings.Login},
        {SectionConnect, KeyPassword, secret(KeyPassword, Settings.Password)},
        {SectionConnect, KeyCertificat, Settings.Certificat},
        {SectionConnect, KeyPwdCert, secret(KeyPwdCert, Settings.PwdCert)},
        {SectionConnect, KeyKeycom, secret(KeyKeycom, Settings.KeyCom)},
        {SectionConnect, KeyKeyData, secret(KeyKeyData, Settings.KeyData)},
        {SectionConnect, KeySupportId, Settings.SupportID},
        {SectionVolume, KeyTailleMax, std::to_string(Settings.TailleMaxi)},
        {SectionRestore, KeyRestorePath, Settings.PathRestore},
        {SectionProfil, KeyOrsel, Settings.UseOrsel ? "1" : "0"},
        {SectionConnect, KeyUseProxy, Settings.UseProxy ? "1" : "0"},
        {SectionConnect, KeyProxyServer, Settings.ProxyServer},
        {SectionConnect, KeyProxyPort, Settings.ProxyPort},
        {SectionConnect, KeyProxyUser, Settings.ProxyUser},
        {SectionConnect, KeyProxyPass, secret(KeyProxyPass, Settings.ProxyPass)},
        {SectionCompatibility, KeyUseVss, Settings.UseVSS ? "1" : "0"},
    };
  } catch (const ESecretError& e) {
    throw ESettingsError("Paramètre \"" + std::string(key) + "\" : " + e.what());
  }
  // The selection is read back by lines, so an entry holding a line break would return as two.
  // Checked before the writes, so that a refusal changes neither file.
  for (const std::string& entry : Settings.PathSauvegarde)
    if (entry.find_first_of("\r\n") != std::string::npos)
      throw ESettingsError("Une entrée de la sélection contient un saut de ligne : \"" + entry + "\"");
  try {
    // The settings go first: if this write throws, the selection file is not touched.
    FFile.WriteValues(values);
    SaveSelectionFile(SelectionFileOf(FUserFolder), Settings.PathSauvegarde);
  } catch (const std::exception& e) {
    throw ESettingsError(e.what());
  }
}

// Spells out the two signs and keeps the rest: "a.b@c" gives "adotbatc". The login cannot be
// recovered from the result, since "a@b" and "aatb" both give "aatb".
std::string SupportIdOfLogin(std::string_view Login) {
  std::string out;
  for (char c : Login) {
    if (c == '@') out += "at";
    else if (c == '.') out += "dot";
    else out += c;
  }
  return out;
}
