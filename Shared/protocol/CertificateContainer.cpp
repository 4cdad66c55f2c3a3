#include "CertificateContainer.h"

#include <optional>
#include <stdexcept>

#include "CommonUtils.h"
#include "FileStream.h"
#include "SafeFileRead.h"
#include "WinError.h"
#include "Paths.h"
#include "WipedBuffer.h"
#include "vlkCrypt.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char a = A[i], b = B[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// The value of the first "name=value" line of that name (names compare without case); empty
// when there is none.
std::string FieldValue(std::string_view Text, std::string_view Name) {
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t end = Text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = Text.size();
    const std::string_view line = Text.substr(pos, end - pos);
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos && SameTextAscii(line.substr(0, eq), Name))
      return std::string(line.substr(eq + 1));
    // CR LF ends a line, and so does a lone CR or LF.
    pos = end + (Text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return {};
}

std::string ReplaceAll(std::string_view Text, std::string_view From, std::string_view To) {
  if (From.empty()) return std::string(Text);
  std::string out;
  size_t start = 0;
  for (size_t pos = Text.find(From); pos != std::string_view::npos; pos = Text.find(From, start)) {
    out.append(Text.substr(start, pos - start)).append(To);
    start = pos + From.size();
  }
  out.append(Text.substr(start));
  return out;
}

}  // namespace

std::string CertificateContainerKeyText(std::string_view Password) {
  return HashText(std::string(kCertificateSignature) + HashText(Password, htMD5, true), htMD5, true);
}

void ReadCertificateContainer(const std::string& FileName, const std::string& Password, std::string& RootCACert,
                              std::string& CertDer, std::string& PrivateKeyDer) {
  // A relative name lies in the program's folder, whatever the current folder is.
  const std::string path = IsAbsolutePath(FileName) ? FileName : ProgramFolder() + FileName;
  // The path is the user's to choose: a pipe, a device or a huge file is refused at once, and
  // a root service acting for the user reads only a file of that user.
  std::optional<std::string> file = ReadFileSafely(path, TSafeReadRules{kCertificateMaxBytes, 1});
  if (!file) throw EFOpenErrorCode::ForFile(path, winerr::ERROR_FILE_NOT_FOUND);
  const TWipedString bytes(std::move(*file));
  OpenCertificateContainer(bytes.Text, Password, RootCACert, CertDer, PrivateKeyDer);
}

void OpenCertificateContainer(std::string_view FileBytes, const std::string& Password, std::string& RootCACert,
                              std::string& CertDer, std::string& PrivateKeyDer) {
  if (FileBytes.compare(0, kCertificateSignature.size(), kCertificateSignature) != 0 ||
      FileBytes.size() < kCertificateSignature.size())
    throw std::runtime_error("Certificat invalide.");

  // The clear text holds the private key: wiped once the fields are taken out.
  const TWipedString clear(DecryptText(FileBytes.substr(kCertificateSignature.size()),
                                       CertificateContainerKeyText(Password), false));
  // A wrong password decrypts to other bytes: the tag is what tells it.
  if (clear.Text.compare(0, kCertificateDecodedTag.size(), kCertificateDecodedTag) != 0 ||
      clear.Text.size() < kCertificateDecodedTag.size())
    throw std::runtime_error("Le mot de passe qui protège le certificat est incorrect.");

  const std::string_view fields = std::string_view(clear.Text).substr(kCertificateDecodedTag.size());
  RootCACert = ReplaceAll(FieldValue(fields, "RootCACert"), "%NewLine%", "\n");
  CertDer = HexToBinString(FieldValue(fields, "CertDer"));
  PrivateKeyDer = HexToBinString(FieldValue(fields, "PrivateKeyDer"));
}

std::string HexToBinString(std::string_view Hex) {
  // Always Length div 2 bytes; those after the first pair that is not hexadecimal stay 0.
  std::string out(Hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(Hex[2 * i]), lo = HexDigit(Hex[2 * i + 1]);
    if (hi < 0 || lo < 0) break;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}
