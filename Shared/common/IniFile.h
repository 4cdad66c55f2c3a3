// INI settings files with the Windows profile rules, which the system's files were written for:
// sections and keys compare without case (ASCII), the first section and the first key of a
// name win, names and values are trimmed of blanks, a value enclosed in a pair of single or
// double quotes loses them, lines starting with ";" are comments, a missing file or key
// gives the default.
//
// TIniFile opens the file on every access, so it always sees what another process wrote last.
// Its writes keep every other line as it was and replace the file through a temporary file and
// a rename, under an exclusive lock on the folder: readers see the old or the new file, never
// a torn one, and two writers (the console and the service) never lose each other's change.
// TMemIniFile reads a file once and answers from memory.
//
// Bytes are kept as the file holds them (no code-page conversion); a UTF-8 byte-order mark at
// the start is skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "SafeFileRead.h"

class EIniFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parsed lines of one INI text, with the lookups and edits both classes share.
class TIniText {
 public:
  TIniText() = default;
  explicit TIniText(std::string_view Text);

  bool ReadValue(std::string_view Section, std::string_view Ident, std::string& Value) const;
  bool SectionExists(std::string_view Section) const;
  void ReadSection(std::string_view Section, TStringList& Idents) const;  // the keys, in order
  void ReadSections(TStringList& Sections) const;
  void ReadSectionValues(std::string_view Section, TStringList& Lines) const;  // "key=value"

  void WriteValue(std::string_view Section, std::string_view Ident, std::string_view Value);
  void DeleteKey(std::string_view Section, std::string_view Ident);
  void EraseSection(std::string_view Section);

  std::string Text() const;

 private:
  struct TRange {
    size_t Header, Begin, End;  // header line, first and one-past-last line of the body
  };
  bool FindSection(std::string_view Section, TRange& Range) const;
  // Index of the first line of the range that holds Ident, or npos.
  size_t FindKey(const TRange& Range, std::string_view Ident) const;

  std::vector<std::string> FLines;
  std::string FEol = "\n";
  bool FFinalEol = true;
  bool FByteOrderMark = false;
};

// The integer forms the settings use: decimal, or hexadecimal after "$" or "0x"; anything
// else gives Default.
int32_t IniStrToIntDef(std::string_view Text, int32_t Default);

// The accessors, over one text that the two kinds of file keep differently.
class TCustomIniFile {
 public:
  explicit TCustomIniFile(std::string FileName) : FFileName(std::move(FileName)) {}
  virtual ~TCustomIniFile() = default;

  const std::string& FileName() const { return FFileName; }

  std::string ReadString(std::string_view Section, std::string_view Ident, std::string_view Default) const;
  void WriteString(std::string_view Section, std::string_view Ident, std::string_view Value);
  bool SectionExists(std::string_view Section) const;
  bool ValueExists(std::string_view Section, std::string_view Ident) const;
  void ReadSection(std::string_view Section, TStringList& Idents) const;
  void ReadSections(TStringList& Sections) const;
  void DeleteKey(std::string_view Section, std::string_view Ident);
  void EraseSection(std::string_view Section);

  int32_t ReadInteger(std::string_view Section, std::string_view Ident, int32_t Default) const;
  void WriteInteger(std::string_view Section, std::string_view Ident, int32_t Value);
  // "0" is false, any other integer true; a value that is no integer gives Default.
  bool ReadBool(std::string_view Section, std::string_view Ident, bool Default) const;
  void WriteBool(std::string_view Section, std::string_view Ident, bool Value);

 protected:
  // Runs Reader over the current text.
  virtual void View(const std::function<void(const TIniText&)>& Reader) const = 0;
  // Applies Change to the text and keeps the result.
  virtual void Edit(const std::function<void(TIniText&)>& Change) = 0;

  std::string FFileName;
};

// The file itself, opened on every access and read as ReadFileSafely reads (no link, no pipe,
// at most kSettingsFileMaxBytes). Reads of a missing, refused or unreadable file give the
// defaults; a write reads the file again under the folder's lock and raises EIniFileError,
// naming the file, when it is refused or cannot be read there or written.
class TIniFile : public TCustomIniFile {
 public:
  using TCustomIniFile::TCustomIniFile;

 protected:
  void View(const std::function<void(const TIniText&)>& Reader) const override;
  void Edit(const std::function<void(TIniText&)>& Change) override;

  TSafeReadRules FReadRules{kSettingsFileMaxBytes, 1};
};

// A file read once, when created (a missing file reads as empty); edits stay in memory until
// UpdateFile writes them back the way TIniFile writes.
class TMemIniFile : public TCustomIniFile {
 public:
  explicit TMemIniFile(std::string FileName);
  void UpdateFile();

 protected:
  void View(const std::function<void(const TIniText&)>& Reader) const override { Reader(FText); }
  void Edit(const std::function<void(TIniText&)>& Change) override { Change(FText); }

 private:
  TIniText FText;
};

// How long a write waits for the folder's lock before it fails with EIniFileError (10 s
// unless set): a writer is never held for ever by another program that keeps the lock.
void SetIniLockWait(std::chrono::milliseconds Wait);

// Replaces FileName's content with Text: a temporary file in the same folder, flushed to disk,
// given the old file's mode and owner when it had one (a new file is private to its owner,
// 0600), then renamed over it, all under an exclusive lock on the folder. Raises EIniFileError.
void ReplaceFileContent(const std::string& FileName, std::string_view Text);
