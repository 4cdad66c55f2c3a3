// The certificate container: the client certificate, its private key and the root CA's
// certificate of one user, in one file encrypted under a password of its own.
//
//   offset 0   13 bytes  "nvCertificate"
//   offset 13  the rest  the clear text in RC6-CBC under the container key (same length)
//
// The clear text starts with "nvCertificateDecoded", then "name=value" lines (CR LF, a lone
// CR or LF also ends a line): "RootCACert" (PEM, line breaks written "%NewLine%"), "CertDer"
// and "PrivateKeyDer" (DER as hexadecimal digits). The agent only reads containers.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view kCertificateSignature = "nvCertificate";
inline constexpr std::string_view kCertificateDecodedTag = "nvCertificateDecoded";

// The key text of a container, derived from its password: the upper-case hexadecimal MD5 of
// the signature followed by the upper-case hexadecimal MD5 of the password.
std::string CertificateContainerKeyText(std::string_view Password);

// Opens the container and returns its three items, or raises: "Certificat invalide." (not a
// container), "Le mot de passe qui protège le certificat est incorrect." (wrong password or
// damaged file), or the file layer's failure. A relative FileName is taken from the program's
// folder. Nothing is cached: every call reads the file again.
void ReadCertificateContainer(const std::string& FileName, const std::string& Password, std::string& RootCACert,
                              std::string& CertDer, std::string& PrivateKeyDer);
// The same on the file's bytes, already read.
void OpenCertificateContainer(std::string_view FileBytes, const std::string& Password, std::string& RootCACert,
                              std::string& CertDer, std::string& PrivateKeyDer);

// The bytes a hexadecimal text spells, two digits a byte, high nibble first. An odd last digit
// is ignored. The result always holds Length div 2 bytes: conversion stops at the first pair
// that is not two hexadecimal digits, and the bytes from there on are 0.
std::string HexToBinString(std::string_view Hex);
