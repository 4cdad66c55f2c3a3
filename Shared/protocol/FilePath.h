// File paths held compactly, for lists of a million files: the folder part is interned (one
// copy per folder text for the whole process, shared by every entry of every list that holds
// a file of that folder) and the bare name sits in one small block of its own. A path splits
// at its last "/": the folder keeps the "/", the name is what follows. An entry of an inventory
// may also keep its name in the tail of its own allocation (AssignInRoom), so that a file costs
// one block, not two.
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
  // A name kept in its owner's room is copied, never taken: the room goes with the owner.
  TFilePath(TFilePath&& Source);
  TFilePath& operator=(const TFilePath& Source);
  TFilePath& operator=(TFilePath&& Source);
  ~TFilePath() { FreeName(); }

  void Assign(std::string_view Path);
  // Folder must be empty or end with "/", and Name hold no "/".
  void Assign(const TFolderRef& Folder, std::string_view Name);
  // Like Assign(Path), but the bare name is written into Room, at least NameRoomFor(Path)
  // bytes that the caller owns, aligned on 2 bytes, and that outlive this path (the tail of
  // the owner's own block). A later assignment gives the name a block of its own again.
  void AssignInRoom(std::string_view Path, char* Room);
  static size_t NameRoomFor(std::string_view Path);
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
  static constexpr uintptr_t kInRoom = 1;  // low bit of FName: the block is the owner's room
  bool NameInRoom() const { return reinterpret_cast<uintptr_t>(FName) & kInRoom; }
  const char* NameBlock() const {
    return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(FName) & ~kInRoom);
  }
  void FreeName() noexcept {
    if (!NameInRoom()) delete[] FName;
    FName = nullptr;
  }
  void SetName(std::string_view Name);
  TFolderRef FFolder;
  char* FName = nullptr;  // a 32-bit length, then the bytes; nullptr: an empty name
};
