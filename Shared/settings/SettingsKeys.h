// The per-user settings file "ulvoMui.ini", shared by the console and the backup service:
// its sections, its keys and the values the console writes when the file is new. Key names
// compare without case (the INI layer's rule); these spellings are the ones written.
#pragma once

#include <string_view>

inline constexpr std::string_view SettingsFileName = "ulvoMui.ini";

inline constexpr std::string_view SectionConnect = "CONNECT";
inline constexpr std::string_view SectionVolume = "VOLUME";
inline constexpr std::string_view SectionRestore = "RESTORE";
inline constexpr std::string_view SectionProfil = "PROFIL";
inline constexpr std::string_view SectionCompatibility = "COMPATIBILITY";
inline constexpr std::string_view SectionCalendar = "CALENDAR";
inline constexpr std::string_view SectionWindowPositions = "WindowPositions";

// [CONNECT]; the five secrets are stored scrambled (SecretScramble.h).
inline constexpr std::string_view KeyAdresseIp = "adresseip";      // host, or host ":" port
inline constexpr std::string_view KeyLogin = "login";
inline constexpr std::string_view KeyPassword = "password";        // scrambled
inline constexpr std::string_view KeyCertificat = "certificat";    // path of the container copy
inline constexpr std::string_view KeyPwdCert = "pwdcert";          // scrambled
inline constexpr std::string_view KeyKeycom = "Keycom";            // scrambled
inline constexpr std::string_view KeyKeyData = "KeyData";          // scrambled
inline constexpr std::string_view KeySupportId = "SupportID";      // login, "@" -> "at", "." -> "dot"
inline constexpr std::string_view KeyUseProxy = "UseProxy";        // "1" or "0"
inline constexpr std::string_view KeyProxyServer = "ProxyServer";
inline constexpr std::string_view KeyProxyPort = "ProxyPort";
inline constexpr std::string_view KeyProxyUser = "ProxyUser";
inline constexpr std::string_view KeyProxyPass = "ProxyPass";      // scrambled

// [VOLUME]: decimal 64-bit sizes in bytes.
inline constexpr std::string_view KeyTailleMax = "TAILLEMAX";
inline constexpr std::string_view KeyTailleUsed = "TAILLEUSED";

// [RESTORE]
inline constexpr std::string_view KeyRestorePath = "path";

// [PROFIL]
inline constexpr std::string_view KeyOrsel = "Orsel";      // recomputed at every console load
inline constexpr std::string_view KeyListExt = "ListExt";  // extensions of the extension picker

// [COMPATIBILITY]
inline constexpr std::string_view KeyUseVss = "UseVSS";
inline constexpr std::string_view KeyNoUiEffect = "NoUIEffect";
inline constexpr std::string_view KeyOldVersionWinExplorer = "OldVersionWinExplorer";

// [CALENDAR]
inline constexpr std::string_view KeySelect = "SELECT";  // "1" every day, "2" working days, "3" chosen days
inline constexpr std::string_view KeyHeure = "HEURE";    // "hh:mm"; midnight is stored "00:01"
inline constexpr std::string_view KeyJourPrefix = "JOUR";  // "JOUR1" (Sunday) to "JOUR7" (Saturday)
inline constexpr std::string_view KeySauvegardeAFaire = "SauvegardeAFaire";
inline constexpr std::string_view KeyJourDerniereSauvegarde = "JourDerniereSauvegarde";
inline constexpr std::string_view KeyDerniereSauvegardeReussie = "DerniereSauvegardeReussie";
inline constexpr std::string_view KeyDateDerniereSauvegardeReussie = "DateDerniereSauvegardeReussie";
// What the last successful backup of the service left out: the count, ":", and the stamp text
// of that backup (as in "DateDerniereSauvegardeReussie", so that a later backup that does not
// write this key is not taken for it): "2:17:12:2026:10:05:00". A key of its own: readers of
// the other keys see nothing new.
inline constexpr std::string_view KeyFichiersNonSauvegardes = "FichiersNonSauvegardes";
inline constexpr std::string_view KeyDateDerniereSauvegardeEchouee = "DateDerniereSauvegardeEchouee";
inline constexpr std::string_view KeyLastWarningMaj = "lastWarningMAJ";

// [WindowPositions]: the window's name followed by one of these.
inline constexpr std::string_view KeyLeftSuffix = "Left";
inline constexpr std::string_view KeyTopSuffix = "Top";
inline constexpr std::string_view KeyWidthSuffix = "Width";
inline constexpr std::string_view KeyHeightSuffix = "Height";

// The values of [CALENDAR] "SauvegardeAFaire".
enum class TBackupRequest : int {
  None = 0,     // no backup due today
  DueToday = 1, // due today at "HEURE"
  Running = 2,  // the service runs a backup for this user
  Now = 3,      // the console asked for a backup now
};

// What the console writes when the file is missing or [CALENDAR] "SELECT" or "HEURE" is
// empty: chosen days, none of them chosen, at 01:00. The restore folder's default depends on
// the account (DefaultRestorePath, UserFolders.h).
inline constexpr std::string_view DefaultSelect = "3";
inline constexpr std::string_view DefaultHeure = "01:00";
inline constexpr std::string_view DefaultJour = "0";

// The main window's place when [WindowPositions] holds none.
inline constexpr int DefaultWindowLeft = 100;
inline constexpr int DefaultWindowTop = 100;
inline constexpr int DefaultWindowWidth = 1280;
inline constexpr int DefaultWindowHeight = 780;

// What the service reads when a schedule key is absent: every day at 00:05.
inline constexpr std::string_view ServiceDefaultHeure = "00:05";
inline constexpr int ServiceDefaultJour = 1;
// The backup time the service's user report shows when the file holds none.
inline constexpr std::string_view UnknownBackupTime = "INCONNUE";
