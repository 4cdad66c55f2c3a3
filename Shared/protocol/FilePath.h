// File paths held compactly, for lists of a million files: the folder part is interned (one
// copy per folder text for the whole process, shared by every entry of every list that holds
// a file of that folder) and the bare name sits in one small block of its own. A path splits
// at its last "/": the folder keeps the "/", the name is what follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A counted reference to an interned folder text, or to none (the empty folder). Two
// references are equal exactly when their texts are. Any thread may make, copy and drop them.
class TFolderRef {
 public:
  TFolderRef() = default;
  explicit TFolderRef(std::string_view Folder);
  TFolderRef(const TFolderRef& Source) noexcept;
  TFolderRef(TFolderRef&& Source) noexcept : FNode(Source.FNode) { Source.FNode = nullptr; }
  TFolderRef& operator=(const TFolderRef& Source) noexcept;
  TFolderRef& operator=(TFolderRef&& Source) noexcept;
  ~TFolderRef() { Release(); }

  std::string_view Text() const;
  bool operator==(const TFolderRef& Other) const { return FNode == Other.FNode; }

  // Folders interned at this moment (for tests and measurements).
  static size_t InternedCount();

  struct TNode;

 private:
  void Release() noexcept;
  TNode* FNode = nullptr;
};

// Byte order (-1, 0, 1) of A1 + A2 against B1 + B2, without joining them.
int CompareJoined(std::string_view A1, std::string_view A2, std::string_view B1, std::string_view B2);

class TFilePath {
 public:
  TFilePath() = default;
  explicit TFilePath(std::string_view Path) { Assign(Path); }
  TFilePath(const TFilePath& Source) { *this = Source; }
  TFilePath(TFilePath&& Source) noexcept : FFolder(std::move(Source.FFolder)), FName(Source.FName) {
    Source.FName = nullptr;
  }
  TFilePath& operator=(const TFilePath& Source);
  TFilePath& operator=(TFilePath&& Source) noexcept;
  ~TFilePath() { delete[] FName; }

  void Assign(std::string_view Path);
  // Folder must be empty or end with "/", and Name hold no "/".
  void Assign(const TFolderRef& Folder, std::string_view Name);
  void Clear();

  std::string Str() const;
  std::string_view Folder() const { return FFolder.Text(); }
  const TFolderRef& FolderRef() const { return FFolder; }
  std::string_view Name() const;
  bool Empty() const { return Size() == 0; }
  size_t Size() const { return Folder().size() + Name().size(); }

  // Byte order of the whole paths, as CompareFileNames gives it (-1, 0, 1).
  int Compare(const TFilePath& Other) const;
  int Compare(std::string_view Other) const;
  bool Equals(std::string_view Other) const;

 private:
  void SetName(std::string_view Name);
  TFolderRef FFolder;
  char* FName = nullptr;  // a 32-bit length, then the bytes; nullptr: an empty name
};
