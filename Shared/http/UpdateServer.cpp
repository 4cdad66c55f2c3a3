/*
 * Reads the update server's settings and the installed package number from INI files, and asks the
 * server for the newest number. The address read by ReadUpdateServerSettings feeds
 * FetchPublishedPackageNumber, which downloads the version file through TUpdateHttpClient. Both
 * the installed and the published number go through ParseVersionText, so the same text counts as
 * the same number on either side.
 */
#include "UpdateServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "IniFile.h"
#include "WinError.h"

namespace {

std::string WithSlash(std::string S) {
  // An empty text stays empty: adding a slash would turn a missing folder into the root.
  if (!S.empty() && S.back() != '/') S += '/';
  return S;
}

}  // namespace

bool IsUpdateServerAddress(std::string_view Address) {
  return Address.size() > 8 && Address.substr(0, 8) == "https://";
}

TUpdateServerSettings ReadUpdateServerSettings(std::string_view ProgramFolder) {
  TUpdateServerSettings settings;
  settings.FileName = WithSlash(std::string(ProgramFolder)) + std::string(UpdateSettingsFileName);
  TIniFile ini(settings.FileName);
  const std::string address = ini.ReadString(UpdateSettingsSection, UpdateSettingsAddressKey, "");
  // An address that fails the test leaves Address empty, which FetchPublishedPackageNumber later
  // reports as an error.
  if (IsUpdateServerAddress(address)) settings.Address = WithSlash(address);
  settings.CAFile = ini.ReadString(UpdateSettingsSection, UpdateSettingsCAKey, "");
  return settings;
}

int ReadPackageNumber(const std::string& FileName) {
  // The INI layer reads an unreadable file as empty; that case is told apart here.
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a path that does not exist counts as no number; another failure, such as a denied
    // permission, raises.
    if (errno == ENOENT || errno == ENOTDIR) return DefaultPackageNumber;
    throw EUpdateHttpError("Lecture impossible de " + FileName + " : " + ErrnoMessage(errno));
  }
  ::close(fd);
  const std::string text = TIniFile(FileName).ReadString(PackageNumberSection, PackageNumberKey, "");
  return ParseVersionText(text);
}

int ParseVersionText(std::string_view Body) {
  if (Body.empty()) return DefaultPackageNumber;
  int value = 0;
  const char* first = Body.data();
  const char* last = first + Body.size();
  // A sign is part of a decimal integer's text; from_chars knows only "-".
  if (*first == '+' && Body.size() > 1 && Body[1] >= '0' && Body[1] <= '9') ++first;
  const auto [end, ec] = std::from_chars(first, last, value);
  // The whole text must be consumed: "12" gives 12, while "12" followed by a line break, or a
  // number too large for an int, gives the default.
  if (ec != std::errc() || end != last || first == last) return DefaultPackageNumber;
  return value;
}

int FetchPublishedPackageNumber(const TUpdateServerSettings& Settings, const TUpdateHttpOptions& Options) {
  if (!IsUpdateServerAddress(Settings.Address))
    throw EUpdateHttpError("Adresse https du serveur de mise à jour absente de " + Settings.FileName + " ([" +
                           std::string(UpdateSettingsSection) + "] " + std::string(UpdateSettingsAddressKey) + ")");
  TUpdateHttpOptions options = Options;
  // A CA given by the caller wins over the one in the settings file.
  if (options.CAFile.empty()) options.CAFile = Settings.CAFile;
  TUpdateHttpClient client(options);
  // A body over 64 bytes raises instead of being cut, so a long page is never read as a number.
  return ParseVersionText(client.GetText(Settings.Address + std::string(VersionFileName), 64));
}
