// Makes certificate containers for the tests and for trying the agent locally; the agent
// itself only reads them.
#pragma once

#include <string>
#include <string_view>

// The clear text of a container: the decoded tag, then the three fields as the agent reads
// them (PEM line breaks written "%NewLine%", DER as upper-case hexadecimal), CR LF after each.
std::string CertificateContainerText(std::string_view RootCACertPem, std::string_view CertDer,
                                     std::string_view PrivateKeyDer);
// The container file's bytes: the signature, then ClearText in RC6-CBC under the key of
// Password.
std::string SealCertificateContainer(std::string_view Password, std::string_view ClearText);
// Both steps, written to FileName (mode 0600).
void WriteCertificateContainer(const std::string& FileName, std::string_view Password, std::string_view RootCACertPem,
                               std::string_view CertDer, std::string_view PrivateKeyDer);
