// Small routines shared by the protocol, the engine, the console and the service: the
// support-ID check, the log-line append, size texts, searching a list by its integers, server
// error texts, whole-file loading, IPv4 texts and host lookup. The date routines are in
// DateUtils.h, mail in SmtpMail.h, path shapes (IsLocalDrivePath, ToLongPath) in Paths.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Classes.h"

// At most 128 bytes, each one of "-", "0"-"9", "@", "A"-"Z", "_", "a"-"z"; the empty text is
// valid. Callers lower-case the ID first.
bool IsValidSupportID(std::string_view Text);

// Appends one time-stamped line to a log file: the local time as "dd/mm/yyyy hh:nn:ss",
// " - " and Text, converted to the ANSI code page. With AddCrLf the text is trimmed (bytes up to
// 32 at both ends) and ends with CR LF. A relative FileName lies in the program's folder.
// Lines never interleave: appends of one process run one at a time, and the file is held
// against other writers while a line is written (another process of ours waits its turn, up
// to a few seconds). Never fails towards the caller: a line that cannot be written is lost.
void AppendLogLine(const std::string& FileName, const std::string& Text, bool AddCrLf);

// A size for display, in 1024-based French units with at most two decimals and trailing zeros
// dropped: "1024 octet(s)" up to 1024 bytes (zero and negative sizes too), then "1.5 Ko",
// "1024 Mo" (up to 1073741824 bytes), "3 Go". The separator is the locale's decimal point.
std::string FormatByteSize(int64_t Size);

// 1 when A is greater, -1 when smaller, 0 when equal.
int CompareIntegers(int32_t A, int32_t B);
// CompareIntegers of the integers beside two lines: the order of a list sorted by them.
int CompareObjectsAsIntegers(const TStringList& List, int Index1, int Index2);
// Binary search of a list sorted by the integers beside its lines: true with the lowest
// position holding Value, or false with the position where Value would be inserted.
bool IndexOfSortedObject(const TStringList& List, int32_t Value, int& Index);

// A peer's text (UTF-8) made safe to print or log: control characters (C0, DEL, C1) are
// shown escaped ("\r", "\n", "\t", "\x1B", "\u009B") and so are bytes that are not UTF-8
// ("\xE9"); everything else is kept. Applying it twice gives the same text, so it may guard
// every place a text is shown whatever was done before.
std::string EscapeControlChars(std::string_view Text);

// Replaces every "%SupportIsFull%" (case-sensitive) by its French sentence.
std::string ExpandServerErrorText(std::string_view Text);

// The whole content of a file, opened for reading while others may read but not write.
// Open failures raise EFOpenErrorCode ("Impossible d'ouvrir le fichier "%s". %s"), read
// failures EFReadErrorCode.
std::string LoadFileToString(const std::string& FileName);
// As LoadFileToString for a file that another process may hold: a missing file (error 2)
// gives the empty text; a sharing violation (32) is retried every 500 ms until TimeoutSeconds
// have passed since the start, then raised; any other failure is raised at once.
std::string LoadFileToStringWithRetry(const std::string& FileName, int TimeoutSeconds);

// The first IPv4 address of Host in dotted form, or the empty text when the lookup fails.
std::string ResolveHostIP(const std::string& Host);

// Whether Text is a dotted IPv4 address whose four numbers are 0 to 254 (a trailing dot is
// allowed), optionally followed by ":" and a port; Port receives the text after the first
// colon of the last number ("" when none).
bool IsIPv4Address(std::string_view Text, std::string& Port);
