/*
 * Builds a certificate container in two steps: the three fields become tagged clear text, one
 * field a line, and that text is encrypted behind a signature left readable. The writing function
 * chains both steps and saves the result, raising an error when the file cannot be created or
 * fully written.
 */
#include "CertificateContainerWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "CertificateContainer.h"
#include "CryptBlockCiphers.h"
#include "CryptHashes.h"
#include "CryptRc6.h"

namespace {

std::string UpperHex(std::string_view Bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Bytes.size() * 2);
  for (char c : Bytes) {
    // The cast keeps a byte of 0x80 or more from giving a negative index where char is signed;
    // 0xAF gives 10 then 15, so "AF".
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

}  // namespace

std::string CertificateContainerText(std::string_view RootCACertPem, std::string_view CertDer,
                                     std::string_view PrivateKeyDer) {
  std::string pem;
  for (char c : RootCACertPem) {
    // CR LF ends a field, so the PEM must stay on one line: "A\r\nB" and "A\nB" both give
    // "A%NewLine%B".
    if (c == '\n') pem += "%NewLine%";
    else if (c != '\r') pem += c;
  }
  return std::string(kCertificateDecodedTag) + "RootCACert=" + pem + "\r\nCertDer=" + UpperHex(CertDer) +
         "\r\nPrivateKeyDer=" + UpperHex(PrivateKeyDer) + "\r\n";
}

std::string SealCertificateContainer(std::string_view Password, std::string_view ClearText) {
  TCrypt_rc6 cipher;
  cipher.SetCipherMode(TCrypt_ciphermode::cmCBC);
  cipher.InitStr(CertificateContainerKeyText(Password), HashClassOf<TCrypt_sha512>);
  std::string body(ClearText);
  cipher.Encrypt(body.data(), body.data(), static_cast<uint32_t>(body.size()));
  return std::string(kCertificateSignature) + body;
}

void WriteCertificateContainer(const std::string& FileName, std::string_view Password, std::string_view RootCACertPem,
                               std::string_view CertDer, std::string_view PrivateKeyDer) {
  // Built before the file is opened, so a failure here leaves an existing file untouched.
  const std::string bytes =
      SealCertificateContainer(Password, CertificateContainerText(RootCACertPem, CertDer, PrivateKeyDer));
  const int fd = open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("Impossible de créer le fichier \"" + FileName + "\". " + strerror(errno));
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  if (!ok) throw std::runtime_error("Impossible d'écrire le fichier \"" + FileName + "\".");
}
