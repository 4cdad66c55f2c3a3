// One mail through SMTP, for the error reports of the server-style logger.
#pragma once

#include <stdexcept>
#include <string>

#include "Classes.h"

// A mail that could not be sent. The text is the failing step's prefix followed by the
// server's last answer (or why there was none):
//   "Envoi d'un email / Erreur à l'authentification: "  connection, TLS and login
//   "Envoi d'un email / Expéditeur invalide: "          sender
//   "Envoi d'un email / Destinataire invalide: "        recipient
//   "Envoi d'un email / Données invalides: "            message data
//   "Envoi d'un email / Erreur à la déconnexion: "      log-out
// or "Paramètres SMTP non définis. Envoi d'email impossible." before anything is sent.
class ESmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TSmtpOptions {
  // PEM file of the authorities that vouch for the server's certificate; empty: the
  // system's trust store.
  std::string CAFile;
  // Bound on the connection and on every wait for the server, in milliseconds.
  int TimeoutMs = 60000;
};

// Sends one mail, synchronously: a MIME message in UTF-8 whose body is a "mixed" multipart
// holding an "alternative" multipart (TextBody as plain text, then HtmlBody as HTML) and,
// for each "content-id=file name" line of Attachments, an inline part with the file's content
// under that content id (images that the HTML shows; an attachment that cannot be read fails
// with its file error before anything is sent). Sender and recipient are written
// Name<address>. CR and LF are removed from every header field and address.
//
// The connection is encrypted with STARTTLS whenever the server offers it (port 465 speaks
// TLS from the start), with the server's certificate and name verified; a user name and
// password are only ever sent inside TLS, so a server without STARTTLS gets no login and the
// send fails. With an empty UserName no login is attempted.
void SendSmtpMail(const std::string& Host, const std::string& Port, const std::string& UserName,
                  const std::string& Password, const std::string& FromName, const std::string& FromAddress,
                  const std::string& ToName, const std::string& ToAddress, const std::string& Subject,
                  const std::string& TextBody, const std::string& HtmlBody, const TStringList* Attachments,
                  const TSmtpOptions& Options = {});

// The MIME message SendSmtpMail sends (before the SMTP dot-stuffing), dated now, with fresh
// boundaries. Reads the attached files: their open and read failures propagate.
std::string BuildSmtpMessage(const std::string& FromName, const std::string& FromAddress, const std::string& ToName,
                             const std::string& ToAddress, const std::string& Subject, const std::string& TextBody,
                             const std::string& HtmlBody, const TStringList* Attachments);
