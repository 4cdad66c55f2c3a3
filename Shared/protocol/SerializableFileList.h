// The file lists that the backup client and the server exchange. A list of thousands of files
// under a few hundred folders sends every folder once: each item carries a folder number and
// its bare name, and the folder table (text list: folder paths with their numbers) follows
// the items.
//
// Wire form of a list:
//   i32 absolute position, in the stream, of the folder table
//   i32 item count
//   the items (each as its class writes it; the base part is i32 folder number + str name)
//   the folder table: a text list with one i32 per line (the folder's number)
//
// Names are UTF-8 in memory and in the ANSI code page on the wire. A name the code page cannot
// hold is refused (EFileNameError naming the file), never replaced: two files would collide
// on the server. Folders and names split at the last "/" and compare exactly (case-sensitive).
//
// Ownership is part of the list's type: a TOwnedFileList owns its items, a
// TReferencedFileList only points at items that another list owns (and keeps alive only the
// items it has read from a stream itself).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "FilePath.h"

// An internal consistency failure of a file list (unsorted search, missing folder number).
class EFileListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file whose path cannot travel in a file list: a character the ANSI code page cannot hold,
// or a folder that the folder table cannot carry. The caller decides what becomes of the file.
class EFileNameError : public EFileListError {
 public:
  EFileNameError(std::string FileName, const std::string& Message)
      : EFileListError(Message), FFileName(std::move(FileName)) {}
  const std::string& FileName() const { return FFileName; }

 private:
  std::string FFileName;
};

// True when the path can be written in a file list with a folder table (see EFileNameError).
bool CanWriteFileName(std::string_view Utf8Path);

class TFolderTableReader;

// Reads the path part of one item of a list with a folder table (folder number, then the bare
// name in the ANSI code page) and refuses, with EFileNameError, a path that could not be
// written back. Folder and Name receive the path split at its last "/" (Name holds no "/").
void ReadListItemPath(TStream& Stream, TFolderTableReader& DirList, TFolderRef& Folder, std::string& Name);

// Where a list's parts lie in its stream, as read by ReadListFrame.
struct TListFrame {
  int64_t Items = 0;  // position of the item count
  int64_t Table = 0;  // position of the folder table
  int64_t End = 0;    // just after the folder table: where the list ends
  int32_t Count = 0;  // items
};
// Reads a list's item count and its folder table into DirList, each checked against the
// stream (a table that does not follow the count, a count that the bytes up to the table
// cannot hold, or a table of more folders than items, fails before anything is allocated),
// and leaves the stream at the first item.
TListFrame ReadListFrame(TStream& Stream, TFolderTableReader& DirList);
// After the items: they must end where the folder table begins (EReadError otherwise); moves
// the stream past the table, so that a list is always read forwards.
void EndListFrame(TStream& Stream, const TListFrame& Frame);

// The failure of a search in a list that is not sorted.
extern const char* const kErrListSearchUnsorted;

// Numbers the folders while one list is written: folders get 1, 2, 3... in the order in which
// they are first met; the table is kept in folder order and written in that order. Files of
// one folder in a row cost one comparison each.
class TFolderTableWriter {
 public:
  TFolderTableWriter() = default;
  TFolderTableWriter(const TFolderTableWriter&) = delete;
  TFolderTableWriter& operator=(const TFolderTableWriter&) = delete;

  // The folder's number, numbering it when it is new; 0 when the folder cannot be carried by
  // the table (empty, starting with a blank or control character, holding a line break, or
  // not representable in the code page).
  int32_t NumberOf(std::string_view Folder);
  int Count() const { return static_cast<int>(FFolders.size()); }
  void SaveToStream(TStream& Stream) const;

 private:
  struct TFolderOrder {
    using is_transparent = void;
    bool operator()(std::string_view A, std::string_view B) const;
  };
  using TFolders = std::map<std::string, int32_t, TFolderOrder>;
  TFolders FFolders;
  TFolders::const_iterator FLast = FFolders.end();  // the folder of the previous file
};

// Finds folders by number while one list is read.
class TFolderTableReader {
 public:
  TFolderTableReader() = default;
  TFolderTableReader(const TFolderTableReader&) = delete;
  TFolderTableReader& operator=(const TFolderTableReader&) = delete;

  // Reads the table and orders it by number (the first line of equal numbers wins). A table
  // of more than MaxFolders lines is refused (EReadError) before they are built.
  void LoadFromStream(TStream& Stream, size_t MaxFolders);
  // The folder with that number; fails with "Répertoire non trouvé. Erreur interne n°23439314."
  const std::string& FolderOf(int32_t Number);
  // The same folder interned, and whether a path in it can be written back in a list with a
  // folder table (its name aside): each worked out once per folder, not once per file.
  const TFolderRef& FolderRefOf(int32_t Number, bool& Writable);

 private:
  int LineOf(int32_t Number);
  TStringList FTable;  // sorted by number
  int FLast = -1;      // the line of the previous file's folder
  struct TInterned {
    TFolderRef Folder;
    int8_t Writable = -1;  // -1: not worked out yet
  };
  std::vector<TInterned> FInterned;  // by line, made as the lines are first used
};

// One file of a list: its full path. Subclasses add their fields after the base part.
class TSerializableFile {
 public:
  TSerializableFile() = default;
  virtual ~TSerializableFile() = default;
  TSerializableFile(const TSerializableFile&) = delete;
  TSerializableFile& operator=(const TSerializableFile&) = delete;

  virtual std::string_view ClassName() const { return "TSerializableFile"; }

  // The full path (UTF-8). It is held as its interned folder and its bare name: a list of a
  // million files keeps each folder's text once.
  std::string FileName() const { return FPath.Str(); }
  const TFilePath& Path() const { return FPath; }
  void SetFileName(std::string_view Value) { FPath.Assign(Value); }

  // Empties the item (the most derived class's defaults).
  virtual void Clear() { FPath.Clear(); }
  // Clears, then copies the name; subclasses also copy their own fields when Source is of
  // their kind.
  virtual void Assign(const TSerializableFile& Source);
  // With a folder table: folder number and bare name. Without one (an item written on its
  // own): the bare name only, and the reader's FileName is that name.
  virtual void SaveToStream(TStream& Stream, TFolderTableWriter* DirList) const;
  virtual void LoadFromStream(TStream& Stream, TFolderTableReader* DirList);

 protected:
  TFilePath FPath;
};

// The item classes that can be created by name, in their fixed order.
class TSerializableFileClassList {
 public:
  struct TSerializableFileClass {
    std::string Name;
    std::function<std::unique_ptr<TSerializableFile>()> Create;
  };
  int Count() const { return static_cast<int>(FItems.size()); }
  const TSerializableFileClass& GetItem(int Index) const { return FItems.at(static_cast<size_t>(Index)); }
  // The class whose name equals ClassName without regard to ASCII case, or nullptr.
  const TSerializableFileClass* GetClass(std::string_view ClassName) const;

  template <class T>
  void Add() {
    FItems.push_back({std::string(T().ClassName()), [] { return std::make_unique<T>(); }});
  }

 private:
  std::vector<TSerializableFileClass> FItems;
};

// TSerializableFile, TBaseClientFile, TFileDate.
const TSerializableFileClassList& SerializableFileClassList();

// The common part of every file list: order, sorting, search and writing. The items are held
// by the typed subclasses below, which say whether the list owns them.
class TSerializableFileList {
 public:
  virtual ~TSerializableFileList() = default;
  TSerializableFileList(const TSerializableFileList&) = delete;
  TSerializableFileList& operator=(const TSerializableFileList&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  TSerializableFile& GetItem(int Index) const { return *FItems.at(static_cast<size_t>(Index)); }
  // True only between SortByFileName and the next addition.
  bool Sorted() const { return FSorted; }

  // Removes an item (destroyed when the list owns it). Removing keeps the sorted flag.
  void Delete(int Index);
  void Clear();

  // Sorts by name (byte order, names compare exactly) and marks the list sorted.
  void SortByFileName();
  // Binary search on a sorted list: true and the first matching position, or false and the
  // position where the name would go. Fails on an unsorted list.
  bool IndexOfFileName(std::string_view FileName, int& Index) const;
  TSerializableFile* SearchFile(std::string_view FileName) const;

  // Writes the list at the stream's position (the folder table position is absolute in that
  // stream). A stream that cannot seek back gets the same bytes: the items are measured
  // first. A name that cannot travel raises EFileNameError; the stream is then left
  // half-written and must be discarded.
  void SaveToStream(TStream& Stream) const;

 protected:
  TSerializableFileList() = default;

  // Writes one item in SaveToStream: the item's own form unless a list writes its items
  // otherwise.
  virtual void SaveItem(const TSerializableFile& Item, TStream& Stream, TFolderTableWriter& DirList) const {
    Item.SaveToStream(Stream, &DirList);
  }

  // Each entry knows whether the list destroys it, in the low bit of its pointer (items are
  // aligned): one word per entry, for lists of a million files.
  class TEntry {
   public:
    TEntry(TSerializableFile* Item, bool Owned) noexcept
        : FBits(reinterpret_cast<uintptr_t>(Item) | (Owned ? 0u : kNotOwned)) {}
    TEntry(TEntry&& Source) noexcept : FBits(Source.FBits) { Source.FBits = 0; }
    TEntry& operator=(TEntry&& Source) noexcept {
      if (this != &Source) {
        Reset();
        FBits = Source.FBits;
        Source.FBits = 0;
      }
      return *this;
    }
    ~TEntry() { Reset(); }
    TSerializableFile* get() const noexcept { return reinterpret_cast<TSerializableFile*>(FBits & ~kNotOwned); }
    TSerializableFile* operator->() const noexcept { return get(); }
    TSerializableFile& operator*() const noexcept { return *get(); }

   private:
    static constexpr uintptr_t kNotOwned = 1;
    void Reset() noexcept {
      if (FBits != 0 && !(FBits & kNotOwned)) delete get();
      FBits = 0;
    }
    uintptr_t FBits;
  };
  static_assert(alignof(TSerializableFile) > 1, "the low bit of an item's address is free");

  TSerializableFile* AddOwned(std::unique_ptr<TSerializableFile> Item);
  void AddReference(TSerializableFile& Item);
  // Reads a list written by SaveToStream, appending items made by NewItem and owned by this
  // list. The stream ends after the folder table.
  void LoadItems(TStream& Stream, const std::function<std::unique_ptr<TSerializableFile>()>& NewItem);

 private:
  std::vector<TEntry> FItems;
  bool FSorted = false;
};

// Typed access to a list whose items are all TItem.
template <class TItem>
class TTypedFileList : public TSerializableFileList {
 public:
  TItem& GetItem(int Index) const { return static_cast<TItem&>(TSerializableFileList::GetItem(Index)); }
  TItem* SearchFile(std::string_view FileName) const {
    return static_cast<TItem*>(TSerializableFileList::SearchFile(FileName));
  }

 protected:
  TTypedFileList() = default;
};

// A list that owns its items: they are destroyed with the list, by Delete and by Clear.
template <class TItem>
class TOwnedFileList : public TTypedFileList<TItem> {
 public:
  TOwnedFileList() = default;

  TItem* Add(std::unique_ptr<TItem> Item) { return static_cast<TItem*>(this->AddOwned(std::move(Item))); }

  // Empties the list, then adds a copy (a new item of this list's kind) of each source item.
  void Assign(const TSerializableFileList& Source) {
    this->Clear();
    for (int i = 0; i < Source.Count(); ++i) Add(NewItem())->Assign(Source.GetItem(i));
  }
  // Appends the items of a list written by SaveToStream; callers load into an empty list.
  void LoadFromStream(TStream& Stream) {
    this->LoadItems(Stream, [this] { return std::unique_ptr<TSerializableFile>(NewItem()); });
  }

 protected:
  // The item class that LoadFromStream and Assign create.
  virtual std::unique_ptr<TItem> NewItem() const { return std::make_unique<TItem>(); }
};

// A list of items owned elsewhere, which must outlive it (a packet that only refers to the
// sender's entries). Items it reads from a stream have no other owner, so it keeps those.
template <class TItem>
class TReferencedFileList : public TTypedFileList<TItem> {
 public:
  TReferencedFileList() = default;

  void Add(TItem& Item) { this->AddReference(Item); }

  // Empties the list, then refers to each source item (shared, not copied). Every source item
  // must be a TItem.
  void Assign(const TSerializableFileList& Source) {
    this->Clear();
    for (int i = 0; i < Source.Count(); ++i) {
      auto* item = dynamic_cast<TItem*>(&Source.GetItem(i));
      if (!item) throw std::invalid_argument("TReferencedFileList::Assign: wrong item class");
      Add(*item);
    }
  }
  void LoadFromStream(TStream& Stream) {
    this->LoadItems(Stream, [] { return std::unique_ptr<TSerializableFile>(std::make_unique<TItem>()); });
  }
};
