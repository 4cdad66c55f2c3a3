/*
 * Exercises the encrypted certificate container from both ends: files are sealed or written by
 * hand into temporary folders, then read back and compared item by item or by the exact error
 * message. Read gathers the three output parameters into one value, and ReadError builds on it to
 * turn an exception into text. The refusals show the order of the reader's checks: the file must
 * open, start with the signature and decrypt to a known tag before fields are looked up by name.
 */
#include "CertificateContainer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "CertificateContainerWriter.h"
#include "Paths.h"
#include "TestPki.h"
#include "TestSupport.h"

using testsupport::Hex;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

struct TItems {
  std::string CA, Cert, Key;
};

TItems Read(const std::string& FileName, const std::string& Password) {
  TItems items;
  ReadCertificateContainer(FileName, Password, items.CA, items.Cert, items.Key);
  return items;
}

// Success gives "(read)", which equals no expected message, so a file accepted by mistake fails
// the comparison.
std::string ReadError(const std::string& FileName, const std::string& Password) {
  try {
    Read(FileName, Password);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(read)";
}

// Also expected for damaged data: the leading tag in the decrypted text is what shows that the
// password was right.
constexpr const char* kWrongPassword = "Le mot de passe qui protège le certificat est incorrect.";

// Fixed results catch a change made alike to writer and reader, which a round trip would miss.
TEST(CertificateContainerTest, TheKeyTextIsTheUpperCaseMd5OfTheSignatureAndThePasswordDigest) {
  EXPECT_EQ(CertificateContainerKeyText("abc"), "E88BF6EB24C53EF6F3E19FE31B528918");
  EXPECT_EQ(CertificateContainerKeyText(""), "D28B4C0384D8C5C8C042C80CEB22F820");
}

TEST(CertificateContainerTest, AContainerGivesBackItsThreeItems) {
  const TTestPki& pki = SharedTestPki();
  TempDir dir;
  const std::string file = (dir / "user.nvc").string();
  WriteCertificateContainer(file, "s3cret", pki.CA.CertPem, pki.Client.CertDer, pki.Client.KeyDer);

  const TItems items = Read(file, "s3cret");
  EXPECT_EQ(items.CA, pki.CA.CertPem);
  EXPECT_EQ(items.Cert, pki.Client.CertDer);
  EXPECT_EQ(items.Key, pki.Client.KeyDer);
  EXPECT_EQ(items.CA.find('\r'), std::string::npos);

  // Nothing is cached: a replaced file is read again.
  WriteCertificateContainer(file, "other", pki.CA.CertPem, pki.Server.CertDer, pki.Server.KeyDer);
  EXPECT_EQ(ReadError(file, "s3cret"), kWrongPassword);
  EXPECT_EQ(Read(file, "other").Cert, pki.Server.CertDer);
}

TEST(CertificateContainerTest, WhatIsNotAContainerOrNotItsPassword) {
  TempDir dir;
  const auto file = [&](const char* Name, const std::string& Bytes) {
    WriteFile(dir / Name, Bytes);
    return (dir / Name).string();
  };
  EXPECT_EQ(ReadError(file("empty.nvc", ""), "x"), "Certificat invalide.");
  EXPECT_EQ(ReadError(file("short.nvc", "nvCertific"), "x"), "Certificat invalide.");
  // Long enough, but the signature is compared with its case.
  EXPECT_EQ(ReadError(file("other.nvc", "NVCertificate" + std::string(40, 'x')), "x"), "Certificat invalide.");
  // The signature alone passes the first check, yet nothing follows it that could decrypt to the
  // tag.
  EXPECT_EQ(ReadError(file("bare.nvc", "nvCertificate"), "x"), kWrongPassword);

  const std::string sealed = SealCertificateContainer("pass", CertificateContainerText("", "\x01", "\x02"));
  EXPECT_EQ(ReadError(file("good.nvc", sealed), "Pass"), kWrongPassword);
  EXPECT_EQ(ReadError(file("good.nvc", sealed), ""), kWrongPassword);
  EXPECT_EQ(Read(file("good.nvc", sealed), "pass").Cert, "\x01");
  // A damaged first block no longer decrypts to the tag.
  std::string damaged = sealed;
  // The signature fills bytes 0 to 12, so byte 14 is already encrypted data.
  damaged[14] ^= 1;
  EXPECT_EQ(ReadError(file("damaged.nvc", damaged), "pass"), kWrongPassword);

  // The empty password is hashed like any other text.
  const std::string empty = SealCertificateContainer("", CertificateContainerText("", "\xAB", ""));
  EXPECT_EQ(Read(file("empty-pass.nvc", empty), "").Cert, "\xAB");
  EXPECT_EQ(ReadError(file("empty-pass.nvc", empty), " "), kWrongPassword);

  const std::string missing = ReadError((dir / "missing.nvc").string(), "x");
  // Only the start is compared; the text after the prefix is left open.
  EXPECT_EQ(missing.rfind("Impossible d'ouvrir le fichier \"" + (dir / "missing.nvc").string() + "\". ", 0), 0u) << missing;
}

TEST(CertificateContainerTest, FieldsAreFoundByNameInAnyCaseAndOrder) {
  TempDir dir;
  const std::string file = (dir / "c.nvc").string();
  const auto open = [&](const std::string& Lines) {
    // The tag is put in by hand so that the lines after it reach the parser exactly as spelled.
    WriteFile(file, SealCertificateContainer("p", std::string(kCertificateDecodedTag) + Lines));
    return Read(file, "p");
  };

  // A lone \r, a lone \n and \r\n each end a line, Other is ignored, and the odd last digit of abc
  // is dropped.
  TItems items = open("privatekeyder=0aFF\rOther=1\nCERTDER=abc\r\nrootcacert=A%NewLine%B%NewLine%%NewLine%C=D");
  EXPECT_EQ(items.Key, Hex("0a ff"));
  EXPECT_EQ(items.Cert, Hex("ab"));
  EXPECT_EQ(items.CA, "A\nB\n\nC=D");  // everything after the first "=", tokens case-sensitive

  items = open("CertDer=01\r\nCertDer=02\r\nRootCACert=x%newline%y");
  EXPECT_EQ(items.Cert, Hex("01"));  // the first line of a name counts
  EXPECT_EQ(items.CA, "x%newline%y");
  EXPECT_EQ(items.Key, "");  // a missing field is empty

  // No line here has exactly CertDer before an equals sign, so the item stays empty.
  items = open("CertDer\r\nNoEquals01\r\n=02\r\nCert Der=03");
  EXPECT_EQ(items.Cert, "");
}

TEST(CertificateContainerTest, ARelativeNameIsTakenFromTheProgramFolder) {
  const TTestPki& pki = SharedTestPki();
  TempDir cwd;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const std::filesystem::path programSub = std::filesystem::path(ProgramFolder()) / ("cert-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(programSub);
  const std::string relative = programSub.filename().string() + "/user.nvc";
  WriteCertificateContainer((programSub / "user.nvc").string(), "pw", pki.CA.CertPem, pki.Client.CertDer, "");
  // The same relative name under the current folder is not a container at all.
  std::filesystem::create_directories(cwd.path() / programSub.filename());
  WriteFile(cwd / relative, "not a container");

  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  std::string cert, error;
  // The current folder belongs to the whole process, so the exception is held here until that
  // folder is restored and the program's subfolder removed.
  try {
    cert = Read(relative, "pw").Cert;
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::filesystem::current_path(saved);
  std::filesystem::remove_all(programSub);
  EXPECT_EQ(error, "");
  EXPECT_EQ(cert, pki.Client.CertDer);
}

TEST(CertificateContainerTest, HexToBinString) {
  struct Case {
    const char* Hex;
    std::string Bytes;
  };
  // "12 345" has six characters, hence three bytes: 12 is good, the pair " 3" is bad, and 45
  // becomes 0 although valid.
  const Case cases[] = {
      {"0aFF", Hex("0a ff")},  {"abc", Hex("ab")},   {"", ""},
      {"00", std::string(1, '\0')}, {"fFaA09", Hex("ff aa 09")},
      // Length div 2 bytes whatever the digits: those from a bad pair on are 0.
      {"0g12", Hex("00 00")},  {"12zz34", Hex("12 00 00")}, {"12 345", Hex("12 00 00")},
      {"ab-", Hex("ab")},
  };
  for (const Case& c : cases) EXPECT_EQ(HexToBinString(c.Hex), c.Bytes) << c.Hex;
}

}  // namespace
