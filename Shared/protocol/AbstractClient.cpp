#include "AbstractClient.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <openssl/pemerr.h>
#include <openssl/pkcs12err.h>
#include <openssl/proverr.h>
#include <openssl/ssl.h>

#include "CertificateContainer.h"
#include "CommonUtils.h"
#include "MD5.h"

namespace {

std::string LowerAscii(std::string Text) {
  for (char& c : Text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return Text;
}

// A private key that could not be decoded: a DER structure OpenSSL could not parse, or an
// encrypted key that the password did not open.
bool IsPrivateKeyDecodeError(unsigned long Err) {
  const int lib = ERR_GET_LIB(Err);
  const int reason = ERR_GET_REASON(Err);
  if (lib == ERR_LIB_ASN1) return true;
  return (lib == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT) || (lib == ERR_LIB_EVP && reason == EVP_R_BAD_DECRYPT) ||
         (lib == ERR_LIB_PKCS12 && reason == PKCS12_R_PKCS12_CIPHERFINAL_ERROR) ||
         (lib == ERR_LIB_PEM && (reason == PEM_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ));
}

bool IsCertificateVerifyError(unsigned long Err) {
  return ERR_GET_LIB(Err) == ERR_LIB_SSL && ERR_GET_REASON(Err) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

}  // namespace

std::string TlsLibraryLoadErrorText(std::string_view FileName, unsigned long Code, std::string_view SystemMessage) {
  return "Chargement de la librairie SSL \"" + std::string(FileName) + "\" impossible.\r\nErreur " +
         std::to_string(Code) + ": " + std::string(SystemMessage) + ".";
}

void LoadTlsLibrary() {
  // The libraries are linked, so "loading" is their initialisation; it fails when the
  // library cannot find what it needs (configuration, providers, memory).
  const auto fail = [](const char* File) {
    const unsigned long err = ERR_peek_last_error();
    const char* reason = err ? ERR_reason_error_string(err) : nullptr;
    ERR_clear_error();
    throw ETlsLibraryError(TlsLibraryLoadErrorText(File, err, reason ? reason : "initialisation refusée"));
  };
  const std::string major = std::to_string(OPENSSL_VERSION_MAJOR);
  if (OPENSSL_init_crypto(0, nullptr) != 1) fail(("libcrypto.so." + major).c_str());
  if (OPENSSL_init_ssl(0, nullptr) != 1) fail(("libssl.so." + major).c_str());
}

TAbstractClient::TAbstractClient() : FSock(std::make_unique<TBlockSocket>()) {
  FSock->SetStopFlag(&FProcessStopped);
}

TAbstractClient::~TAbstractClient() = default;

void TAbstractClient::SetServerHostName(std::string_view Value) {
  const size_t colon = Value.find(':');
  if (colon != std::string_view::npos) {
    FServerHostName = std::string(Value.substr(0, colon));
    FServerPort = std::string(Value.substr(colon + 1));
  } else {
    FServerHostName = std::string(Value);
    FServerPort = std::string(kDefaultServerPort);
  }
}

void TAbstractClient::SetPassword(std::string_view ClearPassword) {
  FPassword = MD5DigestToStr(MD5OfString(ClearPassword));
}

std::string TAbstractClient::ServerIpPort() const {
  std::string ip = FSock->GetRemoteSinIP();
  std::string port;
  if (!IsIPv4Address(ip, port)) ip = ResolveHostIP(ip);
  return ip + ":" + std::to_string(FSock->GetRemoteSinPort());
}

void TAbstractClient::CheckProxySettings() const {
  // These texts go into the CONNECT request: a line break or a blank in them would change it.
  if (!IsSafeHeaderToken(FProxyServer)) throw std::runtime_error("Adresse du serveur proxy invalide.");
  if (ParsePort(FProxyPort) == 0) throw std::runtime_error("Port du serveur proxy invalide.");
  if (!FProxyUser.empty() && !IsSafeHeaderToken(FProxyUser))
    throw std::runtime_error("Utilisateur du serveur proxy invalide.");
}

void TAbstractClient::RaiseConnectionError() const {
  const unsigned long ssl = FSock->SslLastError();
  if (ssl != 0 && IsPrivateKeyDecodeError(ssl)) throw std::runtime_error(std::string(kMsgPrivateKeyUndecodable));
  if (ssl != 0 && IsCertificateVerifyError(ssl)) throw std::runtime_error(std::string(kMsgCertificateRejected));
  if (FSock->LastError() == SockErr::WSASYSNOTREADY) throw std::runtime_error(std::string(kMsgServerUnreachable));
  throw std::runtime_error("SSL Connection error: " + FSock->LastErrorDesc() + " (" +
                           std::to_string(FSock->LastError()) + ")");
}

void TAbstractClient::ConnectSession(const std::string& SessionID) {
  FSupportID = LowerAscii(std::move(FSupportID));
  if (!IsValidSupportID(FSupportID)) throw std::runtime_error("Invalid SupportID.");
  if (FUsername.empty()) throw std::runtime_error("Username not supplied.");
  FSock->CloseSocket();
  FProcessStopped.store(false);  // a new connection clears an earlier stop request

  TSslClientSettings& ssl = FSock->SslSettings();
  ssl = TSslClientSettings{};
  ssl.CipherList = kSessionCipherList;
  if (!FClientCertFile.empty()) {
    ReadCertificateContainer(FClientCertFile, FClientCertPass, ssl.CACertPem, ssl.CertDer, ssl.PrivateKeyDer);
    ssl.KeyPassword = FClientCertPass;
  }
  // Without a proxy no earlier tunnel may linger.
  TTunnelSettings& tunnel = FSock->Tunnel();
  if (!FProxyServer.empty()) {
    CheckProxySettings();
    tunnel = TTunnelSettings{FProxyServer, FProxyPort, FProxyUser, FProxyPass};
  } else {
    tunnel = TTunnelSettings{};
  }

  FSock->ConnectTimeout = ConnectTimeout;
  FSock->HandshakeTimeout = HandshakeTimeout;
  FSock->Connect(FServerHostName, FServerPort);
  FSock->SendString(SessionID.empty() ? std::string(kNewSessionGreeting)
                                      : std::string(kResumeSessionGreeting) + SessionID);
  // A failed connect surfaces here too: the handshake fails on a closed socket.
  FSock->SslDoConnect();
  if (FSock->LastError() != SockErr::None) RaiseConnectionError();

  FSock->SendString(std::string(kGreetingLine) + SessionID + "\r\n");
  FConnected = true;
}

void TAbstractClient::Disconnect() {
  FSock->CloseSocket();
  FConnected = false;
}
