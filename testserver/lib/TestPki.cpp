/*
 * Makes X.509 certificates and keys in memory with OpenSSL: a self-signed CA, then server and
 * client certificates signed by it. Each goes through the same steps: a new key, an unsigned
 * certificate, its issuer and extensions, the signature, and the export to PEM and DER. The
 * signature covers everything before it, so it must come after the last change. Certificates pass
 * between calls as exported text, and Issue reads the CA back from its PEM form.
 */
#include "TestPki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace {

// The free function is part of the type, so the deleter holds no data. It must return void, which
// is why TBio uses BIO_free_all: BIO_free returns int and would not fit.
template <class T, void (*Free)(T*)>
struct TFree {
  void operator()(T* p) const { Free(p); }
};
using TPKey = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TX509 = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TBio = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;

[[noreturn]] void Fail(const char* What) {
  char text[256] = {};
  // Reports the oldest error in this thread's OpenSSL queue; the rest is then cleared so that a
  // later failure does not show a stale cause.
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  ERR_clear_error();
  throw std::runtime_error(std::string(What) + ": " + text);
}

std::string BioText(BIO* Bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before the BIO goes. The length
  // is passed along because DER may contain zero bytes.
  const long n = BIO_get_mem_data(Bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

TPKey NewKey(bool Rsa = false) {
  TPKey key(Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  return key;
}

// The context gives the values their source: "hash" is computed from Cert's public key, and
// "keyid" is read from Issuer's key identifier. Both must be in place before the call.
void AddExtension(X509* Cert, X509* Issuer, int Nid, const std::string& Value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, Issuer, Cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, Nid, Value.c_str());
  if (!ext) Fail("X509V3_EXT_conf_nid");
  // OpenSSL adds a copy at the end of the list, so ext still belongs to this function and is freed
  // below.
  X509_add_ext(Cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The times are seconds relative to now: by default from one hour ago, which tolerates a slightly
// slow clock, to 24 hours ahead. The result has no issuer and no signature yet; the caller adds
// both.
TX509 NewCertificate(const std::string& CommonName, EVP_PKEY* Key, long NotBefore = -3600, long NotAfter = 24 * 3600) {
  TX509 cert(X509_new());
  if (!cert) Fail("X509_new");
  // The field counts from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // Clearing the top bit (0xFF becomes 0x7F) keeps the serial within 16 bytes in DER, where a set
  // top bit would need a leading zero byte to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), NotBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), NotAfter);
  // This is the certificate's own name object: the entries below go straight into it, and it must
  // not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ulvo tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(CommonName.c_str()), -1, -1,
                             0);
  X509_set_pubkey(cert.get(), Key);
  return cert;
}

TTestCertificate Export(X509* Cert, EVP_PKEY* Key) {
  TTestCertificate out;
  TBio certPem(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certPem.get(), Cert);
  out.CertPem = BioText(certPem.get());
  TBio keyPem(BIO_new(BIO_s_mem()));
  // The null cipher writes the private key unencrypted; EncryptedKeyDer makes the
  // password-protected form.
  PEM_write_bio_PKCS8PrivateKey(keyPem.get(), Key, nullptr, nullptr, 0, nullptr, nullptr);
  out.KeyPem = BioText(keyPem.get());
  TBio certDer(BIO_new(BIO_s_mem()));
  i2d_X509_bio(certDer.get(), Cert);
  out.CertDer = BioText(certDer.get());
  TBio keyDer(BIO_new(BIO_s_mem()));
  i2d_PKCS8PrivateKey_bio(keyDer.get(), Key, nullptr, nullptr, 0, nullptr, nullptr);
  out.KeyDer = BioText(keyDer.get());
  return out;
}

TPKey ReadKey(const std::string& Pem) {
  // The BIO reads Pem in place, so the text must stay until parsing is done; the key returned does
  // not depend on it.
  TBio bio(BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size())));
  TPKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) Fail("PEM_read_bio_PrivateKey");
  return key;
}

TX509 ReadCert(const std::string& Pem) {
  TBio bio(BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size())));
  TX509 cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) Fail("PEM_read_bio_X509");
  return cert;
}

}  // namespace

TTestCertificate MakeTestCA(const std::string& CommonName, bool RsaKey) {
  TPKey key = NewKey(RsaKey);
  TX509 cert = NewCertificate(CommonName, key.get());
  // Issuer equal to subject, together with signing by its own key, makes the certificate
  // self-signed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue relies on this identifier: its "keyid:always" copies it from the CA and fails when there
  // is none.
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, so 0 is the failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Fail("X509_sign");
  return Export(cert.get(), key.get());
}

namespace {

TTestCertificate Issue(const TTestCertificate& CA, const std::string& CommonName, bool Server,
                       const std::vector<std::string>& DnsNames, const std::vector<std::string>& IpAddresses,
                       bool RsaKey, long NotBefore, long NotAfter) {
  TPKey caKey = ReadKey(CA.KeyPem);
  TX509 caCert = ReadCert(CA.CertPem);
  TPKey key = NewKey(RsaKey);
  TX509 cert = NewCertificate(CommonName, key.get(), NotBefore, NotAfter);
  // Verifiers find the CA by name, so this must equal the CA's subject exactly.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  AddExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  // One purpose per certificate, so a peer that checks it refuses a client certificate on a server
  // and the reverse.
  AddExtension(cert.get(), caCert.get(), NID_ext_key_usage, Server ? "serverAuth" : "clientAuth");
  AddExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : DnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : IpAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(cert.get(), caCert.get(), NID_subject_alt_name, san);
  // Signed with the CA's key, not the new one, which is what links the certificate to the CA.
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0) Fail("X509_sign");
  return Export(cert.get(), key.get());
}

}  // namespace

TTestCertificate IssueTestCertificate(const TTestCertificate& CA, const std::string& CommonName, bool Server,
                                      const std::vector<std::string>& DnsNames,
                                      const std::vector<std::string>& IpAddresses, bool RsaKey) {
  return Issue(CA, CommonName, Server, DnsNames, IpAddresses, RsaKey, -3600, 24 * 3600);
}

TTestCertificate IssueExpiredTestCertificate(const TTestCertificate& CA, const std::string& CommonName,
                                             const std::vector<std::string>& IpAddresses) {
  // Valid from two days ago until one hour ago, so it has already expired when made. It is a
  // server certificate with an elliptic-curve key and no DNS names.
  return Issue(CA, CommonName, true, {}, IpAddresses, false, -2 * 24 * 3600, -3600);
}

std::string EncryptedKeyDer(const TTestCertificate& Cert, const std::string& Password) {
  TPKey key = ReadKey(Cert.KeyPem);
  TBio der(BIO_new(BIO_s_mem()));
  // Encodes the key as PKCS#8 encrypted with AES-256-CBC. The password goes with its length, so
  // the null callback is not needed to supply it.
  if (i2d_PKCS8PrivateKey_bio(der.get(), key.get(), EVP_aes_256_cbc(), Password.data(), static_cast<int>(Password.size()),
                              nullptr, nullptr) != 1)
    Fail("i2d_PKCS8PrivateKey_bio");
  return BioText(der.get());
}

// One key type serves all three certificates. The client gets no alternative names, while the
// server gets those of the local machine.
TTestPki MakeTestPki(TTestKeyType KeyType) {
  const bool rsa = KeyType == TTestKeyType::Rsa;
  TTestPki p;
  p.CA = MakeTestCA("ulvo test CA", rsa);
  p.Server = IssueTestCertificate(p.CA, "ulvo test server", true, {"localhost"}, {"127.0.0.1"}, rsa);
  p.Client = IssueTestCertificate(p.CA, "ulvo test client", false, {}, {}, rsa);
  return p;
}

const TTestPki& SharedTestPki() {
  // Made on the first call, once even if several threads arrive together, and then shared, which
  // saves generating keys again. Its certificates expire 24 hours after that first call.
  static const TTestPki pki = MakeTestPki(TTestKeyType::Ecdsa);
  return pki;
}
