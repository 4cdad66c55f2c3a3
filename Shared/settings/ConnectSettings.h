// One user's settings as the console and the backup service hold them in memory, and the
// reading and writing of the per-user settings file and selection file.
//
// Every text value is 8-bit text in the ANSI code page, as the file holds it; secrets are
// clear in memory and scrambled in the file (SecretScramble.h).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "IniFile.h"

struct _CONNECT_SVR {
  std::string AdresseIP;    // [CONNECT] "adresseip"
  std::string Login;        // [CONNECT] "login"
  std::string Password;     // [CONNECT] "password", clear
  std::string SupportID;    // [CONNECT] "SupportID"
  std::string Certificat;   // [CONNECT] "certificat"
  std::string PwdCert;      // [CONNECT] "pwdcert", clear
  std::string KeyCom;       // [CONNECT] "Keycom", clear
  std::string KeyData;      // [CONNECT] "KeyData", clear
  bool UseProxy = false;    // [CONNECT] "UseProxy"
  std::string ProxyServer;  // [CONNECT] "ProxyServer"
  std::string ProxyPort;    // [CONNECT] "ProxyPort"
  std::string ProxyUser;    // [CONNECT] "ProxyUser"
  std::string ProxyPass;    // [CONNECT] "ProxyPass", clear
  int64_t TailleMaxi = 0;     // [VOLUME] "TAILLEMAX" (the console's reading)
  int64_t TailleUtilise = 0;  // [VOLUME] "TAILLEUSED" (the console's reading)
  std::string PathRestore;  // [RESTORE] "path"
  std::vector<std::string> PathSauvegarde;  // the lines of "directoryBackup.dir"
  bool UseOrsel = false;    // [PROFIL] "Orsel", recomputed by the console
  bool UseVSS = true;       // [COMPATIBILITY] "UseVSS"
};
using CONNECT_SVR = _CONNECT_SVR;

// A settings file or selection file could not be read or written; the message names the file
// and, for a value that does not read, the key (never a secret's value).
class ESettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The two readers differ where the file holds something neither program writes.
enum class TSettingsReader {
  // "UseProxy" and "UseVSS" true only for "1" ("UseVSS" "1" when absent); "TAILLEMAX" and
  // "TAILLEUSED" read (empty is 0, another non-number fails); an empty restore path takes the
  // default.
  Console,
  // "UseProxy" true for any non-zero integer, "UseVSS" false only for an integer 0; the sizes
  // are not read; the restore path as stored.
  Service,
};

// The per-user settings file. Reads open the file anew every time (missing: the defaults),
// as ReadFileSafely reads it below its folder (at most kSettingsFileMaxBytes); a file that is
// refused (a link, not a regular file, another account's, too large) or unreadable raises
// EIniFileError rather than reading as empty. Writes go through the INI layer's locked
// rewrite, which reads the file again under the lock with the same rules.
class TUserSettingsFile : public TIniFile {
 public:
  explicit TUserSettingsFile(std::string FileName);

  // The file's text now, read once (empty when the file is missing).
  TIniText Snapshot() const;

  struct TValue {
    std::string_view Section, Ident;
    std::string Value;
  };
  // Writes every value in one rewrite: a reader sees all of them or none.
  void WriteValues(const std::vector<TValue>& Values);

  // When the file is missing, or [CALENDAR] "SELECT" or "HEURE" is empty: writes "SELECT"=3,
  // "HEURE"=01:00, "JOUR1" to "JOUR7"=0 and [RESTORE] "path"=RestorePath; true when it wrote.
  // A file with both keys set is not touched.
  bool WriteDefaultsWhenMissing(std::string_view RestorePath);

 protected:
  void View(const std::function<void(const TIniText&)>& Reader) const override;
  void Edit(const std::function<void(TIniText&)>& Change) override;
};

// The connection settings held by a settings text. Raises ESettingsError naming the key that
// does not read (a scrambled value or a size that is malformed).
_CONNECT_SVR ReadConnectSettings(const TIniText& Text, TSettingsReader Reader, std::string_view DefaultRestorePath = {});

// The selection file's entries in the ANSI code page: a UTF-8 or UTF-16 byte-order mark
// selects that encoding (converted, what the code page cannot hold replaced), else the bytes
// are the code page's. A missing file gives no entry; a file that ReadFileSafely refuses (a
// link, not regular, another account's, beyond kSelectionFileMaxBytes) or that cannot be read
// raises ESettingsError.
std::vector<std::string> ReadSelectionEntries(const std::string& FileName);

// One user's settings, loaded and saved whole. A load fills nothing unless it succeeds, and a
// file whose last load failed (or that was never loaded through this object) is never saved
// over.
class TUserSettingsStore {
 public:
  TUserSettingsStore(std::string UserFolder, TSettingsReader Reader);

  const std::string& UserFolder() const { return FUserFolder; }
  TUserSettingsFile& File() { return FFile; }

  bool WriteDefaultsWhenMissing(std::string_view RestorePath) { return FFile.WriteDefaultsWhenMissing(RestorePath); }

  // The settings file (one snapshot) and the selection file. Raises ESettingsError.
  _CONNECT_SVR Load(std::string_view DefaultRestorePath = {});
  bool Loaded() const { return FLoaded; }

  // Writes the connection keys in one rewrite, then the selection file. Raises ESettingsError
  // before writing anything when the file was not loaded or a secret cannot be scrambled.
  void Save(const _CONNECT_SVR& Settings);

 private:
  std::string FUserFolder;
  TSettingsReader FReader;
  TUserSettingsFile FFile;
  bool FLoaded = false;
};

// The support ID the settings screen derives from a login: "@" becomes "at", then "."
// becomes "dot".
std::string SupportIdOfLogin(std::string_view Login);
