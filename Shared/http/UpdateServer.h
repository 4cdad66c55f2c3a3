// What the update server publishes and what an installation holds about it, read the same way
// by the updater, the backup service's daily check and the console's update mode.
//
//   <program folder>/ulvoUpdater.ini     [Serveur] "Adresse": the update server's https base
//                                        address (no built-in one); "CertificatCA": a private
//                                        CA to trust alone (optional)
//   <program folder>/PackageNumero.ini   [Package] "Numero": the installed package's number
//   <server>/versionV2.txt               the newest package's number, in decimal and nothing else
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "UpdateHttp.h"

inline constexpr std::string_view UpdateSettingsFileName = "ulvoUpdater.ini";
inline constexpr std::string_view UpdateSettingsSection = "Serveur";
inline constexpr std::string_view UpdateSettingsAddressKey = "Adresse";
inline constexpr std::string_view UpdateSettingsCAKey = "CertificatCA";

inline constexpr std::string_view PackageNumberFileName = "PackageNumero.ini";
inline constexpr std::string_view PackageNumberSection = "Package";
inline constexpr std::string_view PackageNumberKey = "Numero";
inline constexpr std::string_view VersionFileName = "versionV2.txt";

// The number an installation or a version file counts as when it holds none.
inline constexpr int DefaultPackageNumber = 1;

struct TUpdateServerSettings {
  std::string Address;  // ends with "/"; empty when the setting is missing or not an https address
  std::string CAFile;
  std::string FileName; // the settings file read
};

// The update server settings of the installation whose programs lie in ProgramFolder.
TUpdateServerSettings ReadUpdateServerSettings(std::string_view ProgramFolder);
// "https://" followed by at least one character.
bool IsUpdateServerAddress(std::string_view Address);

// [Package] "Numero" of a package number file; DefaultPackageNumber when the file, the key or
// a valid number is missing. A file that exists but cannot be read raises EUpdateHttpError:
// an installed number that cannot be known must not be taken for the oldest one.
int ReadPackageNumber(const std::string& FileName);

// The number a version file's body holds: decimal digits alone, within an int, else
// DefaultPackageNumber (a trailing line break included).
int ParseVersionText(std::string_view Body);

// The newest package's number as the server at Settings publishes it. Raises EUpdateHttpError
// when the server cannot be reached or answers with an error (or Settings has no address).
int FetchPublishedPackageNumber(const TUpdateServerSettings& Settings, const TUpdateHttpOptions& Options);
