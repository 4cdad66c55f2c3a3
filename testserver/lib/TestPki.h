// Certificates made at run time for the reference server and its clients: a test CA, the
// server's certificate (for 127.0.0.1 and localhost) and client certificates. Nothing of it
// is ever stored in the source tree.
#pragma once

#include <string>
#include <vector>

struct TTestCertificate {
  std::string CertPem;
  std::string KeyPem;  // unencrypted PKCS#8
  std::string CertDer;
  std::string KeyDer;  // unencrypted PKCS#8
};

// A self-signed CA (P-256 key, or a 2048-bit RSA key; valid for a day).
TTestCertificate MakeTestCA(const std::string& CommonName, bool RsaKey = false);
// A certificate issued by CA, with a P-256 key or a 2048-bit RSA key (for RSA key exchange).
// A server certificate names the given DNS names and IP addresses
// in its subject alternative names; a client certificate is for client authentication.
TTestCertificate IssueTestCertificate(const TTestCertificate& CA, const std::string& CommonName, bool Server,
                                      const std::vector<std::string>& DnsNames = {},
                                      const std::vector<std::string>& IpAddresses = {}, bool RsaKey = false);
// A server certificate like IssueTestCertificate's that expired an hour ago.
TTestCertificate IssueExpiredTestCertificate(const TTestCertificate& CA, const std::string& CommonName,
                                             const std::vector<std::string>& IpAddresses);
// The key as encrypted PKCS#8 DER under Password (AES-256-CBC).
std::string EncryptedKeyDer(const TTestCertificate& Cert, const std::string& Password);

// One test CA with a server certificate for 127.0.0.1 and localhost and one client
// certificate, made once per process (key generation is the slow part).
struct TTestPki {
  TTestCertificate CA;
  TTestCertificate Server;
  TTestCertificate Client;
};
const TTestPki& SharedTestPki();

// The kind of keys of a test PKI. RSA lets clients that only know RSA key exchange (TLS 1.2
// with "AES256-SHA", the session's own cipher) reach the server; ECDSA is quicker to make.
enum class TTestKeyType { Rsa, Ecdsa };
// A fresh test PKI of that kind: a CA, a server certificate for 127.0.0.1 and localhost, and
// a client certificate.
TTestPki MakeTestPki(TTestKeyType KeyType);
