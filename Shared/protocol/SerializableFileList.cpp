#include "SerializableFileList.h"

#include "BaseClientFile.h"
#include "CodePage.h"
#include "CommonUtils.h"
#include "Paths.h"
#include "StreamEncoding.h"

namespace {

// Smallest item with a folder table: its folder number and the count of an empty name.
constexpr int64_t kMinItemWireSize = 8;

// Counts what is written to it: the size of items before they are written.
class TCountingStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { throw EStreamError("Flux en écriture seule"); }
  int64_t Write(const void*, int64_t Count) override {
    if (Count > 0) FSize += Count;
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    return Offset == 0 && Origin != TSeekOrigin::soBeginning ? FSize : -1;
  }
  void SetSize(int64_t) override { throw EStreamError("Flux en écriture seule"); }
  int64_t Size() override { return FSize; }
  bool CanSeekBack() const override { return false; }

 private:
  int64_t FSize = 0;
};

const char* const kFolderNotFound = "Répertoire non trouvé. Erreur interne n°23439314.";

// The folder table is a trimmed text list: a folder that is empty, starts with a blank or a
// control character, or holds a line break or NUL would come back as other lines than were
// written, and the reader would fall out of step with the numbers.
bool FolderFitsTable(std::string_view Folder) {
  if (Folder.empty() || static_cast<unsigned char>(Folder.front()) <= 32) return false;
  return Folder.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void NameToAnsi(const TFilePath& Path, std::string_view Name, std::string& Ansi) {
  if (!TryUtf8ToAnsi(Name, Ansi)) {
    const std::string fileName = Path.Str();
    throw EFileNameError(fileName, "Le nom du fichier \"" + fileName +
                                       "\" contient des caractères que la page de code ne peut pas représenter.");
  }
}

}  // namespace

const char* const kErrListSearchUnsorted =
    "Recherche dans TSerializableFileList alors que la liste n'est pas triée. Erreur interne n°103283929.";

bool CanWriteFileName(std::string_view Utf8Path) {
  std::string ansi;
  const std::string folder = ExtractFilePath(Utf8Path);
  return FolderFitsTable(folder) && TryUtf8ToAnsi(folder, ansi) && TryUtf8ToAnsi(ExtractFileName(Utf8Path), ansi);
}

bool TFolderTableWriter::TFolderOrder::operator()(std::string_view A, std::string_view B) const {
  return CompareFileNames(A, B) < 0;
}

int32_t TFolderTableWriter::NumberOf(std::string_view Folder) {
  if (FLast != FFolders.end() && SameFileName(FLast->first, Folder)) return FLast->second;
  auto it = FFolders.lower_bound(Folder);
  if (it == FFolders.end() || !SameFileName(it->first, Folder)) {
    std::string ansi;
    if (!FolderFitsTable(Folder) || !TryUtf8ToAnsi(Folder, ansi)) return 0;
    it = FFolders.emplace_hint(it, std::string(Folder), static_cast<int32_t>(FFolders.size() + 1));
  }
  FLast = it;
  return it->second;
}

void TFolderTableWriter::SaveToStream(TStream& Stream) const {
  TStringList list;
  list.Reserve(FFolders.size());
  for (const auto& [folder, number] : FFolders) list.Add(folder, number);
  StreamWriteStringList(Stream, list, true, false);
}

void TFolderTableReader::LoadFromStream(TStream& Stream, size_t MaxFolders) {
  TStringList read;
  StreamReadStringList(Stream, read, true, false, MaxFolders);
  // Ordered by number; lines of equal numbers keep their order, so the first one wins.
  std::vector<int> order(static_cast<size_t>(read.Count()));
  for (int i = 0; i < read.Count(); ++i) order[static_cast<size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&read](int a, int b) { return CompareObjectsAsIntegers(read, a, b) < 0; });
  FTable.Clear();
  FTable.Reserve(order.size());
  for (int i : order) FTable.Add(std::move(read.Strings(i)), read.Objects(i));
  FLast = -1;
  FInterned.clear();
  FInterned.resize(order.size());
}

int TFolderTableReader::LineOf(int32_t Number) {
  if (FLast >= 0 && FTable.Objects(FLast) == Number) return FLast;
  int index;
  if (!IndexOfSortedObject(FTable, Number, index)) {
    FLast = -1;
    throw EFileListError(kFolderNotFound);
  }
  FLast = index;
  return index;
}

const std::string& TFolderTableReader::FolderOf(int32_t Number) { return FTable.Strings(LineOf(Number)); }

const TFolderRef& TFolderTableReader::FolderRefOf(int32_t Number, bool& Writable) {
  const int line = LineOf(Number);
  if (FInterned.size() != static_cast<size_t>(FTable.Count())) FInterned.resize(static_cast<size_t>(FTable.Count()));
  TInterned& interned = FInterned[static_cast<size_t>(line)];
  if (interned.Writable < 0) {
    const std::string& folder = FTable.Strings(line);
    std::string ansi;
    interned.Writable = FolderFitsTable(folder) && TryUtf8ToAnsi(folder, ansi) ? 1 : 0;
    interned.Folder = TFolderRef(folder);
  }
  Writable = interned.Writable == 1;
  return interned.Folder;
}

void TSerializableFile::Assign(const TSerializableFile& Source) {
  Clear();
  FPath = Source.FPath;
}

void TSerializableFile::SaveToStream(TStream& Stream, TFolderTableWriter* DirList) const {
  const std::string_view name = FPath.Name();
  std::string ansi;
  if (DirList) {
    const std::string_view folder = FPath.Folder();
    const int32_t number = DirList->NumberOf(folder);
    if (number == 0) {
      NameToAnsi(FPath, folder, ansi);  // names the code page when that is the reason
      const std::string fileName = FPath.Str();
      throw EFileNameError(fileName, "Le chemin du fichier \"" + fileName +
                                         "\" ne peut pas être transmis dans une liste de fichiers.");
    }
    NameToAnsi(FPath, name, ansi);
    StreamWriteInteger(Stream, number);
    StreamWriteString(Stream, ansi);
  } else {
    NameToAnsi(FPath, name, ansi);
    StreamWriteString(Stream, ansi);
  }
}

void ReadListItemPath(TStream& Stream, TFolderTableReader& DirList, TFolderRef& Folder, std::string& Name) {
  // A name that could not be written back (a line break in it, say) is refused here already:
  // whoever answers with this list would otherwise fail half-way through the answer.
  const auto refuse = [](const std::string& Path) {
    throw EFileNameError(Path, "Le nom de fichier reçu \"" + Path + "\" ne peut pas être transmis dans une liste de fichiers.");
  };
  std::string ansi;
  bool writable = false;
  const TFolderRef& folder = DirList.FolderRefOf(StreamReadInteger(Stream), writable);
  std::string name = AnsiToUtf8(StreamReadString(Stream));
  const std::string_view folderText = folder.Text();
  if (!folderText.empty() && folderText.back() == '/' && name.find('/') == std::string::npos) {
    // The usual case: the folder and the name are the path's own two parts.
    if (!writable || !TryUtf8ToAnsi(name, ansi)) refuse(std::string(folderText) + name);
    Folder = folder;
    Name = std::move(name);
    return;
  }
  std::string path = std::string(folderText) + name;
  if (!CanWriteFileName(path)) refuse(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    Folder = TFolderRef();
    Name = std::move(path);
  } else {
    Folder = TFolderRef(std::string_view(path).substr(0, slash + 1));
    Name = path.substr(slash + 1);
  }
}

void TSerializableFile::LoadFromStream(TStream& Stream, TFolderTableReader* DirList) {
  if (DirList) {
    TFolderRef folder;
    std::string name;
    ReadListItemPath(Stream, *DirList, folder, name);
    FPath.Assign(folder, name);
  } else {
    std::string ansi;
    const std::string name = AnsiToUtf8(StreamReadString(Stream));
    if (!TryUtf8ToAnsi(ExtractFileName(name), ansi))
      throw EFileNameError(name, "Le nom de fichier reçu \"" + name + "\" ne peut pas être transmis dans une liste de fichiers.");
    FPath.Assign(name);
  }
}

const TSerializableFileClassList::TSerializableFileClass* TSerializableFileClassList::GetClass(
    std::string_view ClassName) const {
  for (const auto& item : FItems)
    if (SameClassName(item.Name, ClassName)) return &item;
  return nullptr;
}

const TSerializableFileClassList& SerializableFileClassList() {
  static const TSerializableFileClassList list = [] {
    TSerializableFileClassList l;
    l.Add<TSerializableFile>();
    l.Add<TBaseClientFile>();
    l.Add<TFileDate>();
    return l;
  }();
  return list;
}

void TSerializableFileList::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw std::out_of_range("TSerializableFileList::Delete");
  FItems.erase(FItems.begin() + Index);
}

void TSerializableFileList::Clear() { FItems.clear(); }

TSerializableFile* TSerializableFileList::AddOwned(std::unique_ptr<TSerializableFile> Item) {
  FItems.push_back(TEntry(Item.release(), true));
  FSorted = false;
  return FItems.back().get();
}

void TSerializableFileList::AddReference(TSerializableFile& Item) {
  FItems.push_back(TEntry(&Item, false));
  FSorted = false;
}

void TSerializableFileList::SortByFileName() {
  std::sort(FItems.begin(), FItems.end(), [](const TEntry& a, const TEntry& b) { return a->Path().Compare(b->Path()) < 0; });
  FSorted = true;
}

bool TSerializableFileList::IndexOfFileName(std::string_view FileName, int& Index) const {
  if (!FSorted) throw EFileListError(kErrListSearchUnsorted);
  auto it = std::lower_bound(FItems.begin(), FItems.end(), FileName,
                             [](const TEntry& e, std::string_view n) { return e->Path().Compare(n) < 0; });
  Index = static_cast<int>(it - FItems.begin());
  return it != FItems.end() && (*it)->Path().Equals(FileName);
}

TSerializableFile* TSerializableFileList::SearchFile(std::string_view FileName) const {
  int index;
  return IndexOfFileName(FileName, index) ? FItems[static_cast<size_t>(index)].get() : nullptr;
}

void TSerializableFileList::SaveToStream(TStream& Stream) const {
  TFolderTableWriter dirs;
  const int64_t start = Stream.Position();
  if (!Stream.CanSeekBack()) {
    // The table's position goes first, so the items are measured before they are written;
    // the folders keep the numbers given on the way, as they are met in the same order.
    TCountingStream counter;
    for (const auto& item : FItems) SaveItem(*item, counter, dirs);
    const int64_t table = start + 8 + counter.Size();
    if (table > INT32_MAX) throw EWriteError();
    StreamWriteInteger(Stream, static_cast<int32_t>(table));
    StreamWriteInteger(Stream, Count());
    for (const auto& item : FItems) SaveItem(*item, Stream, dirs);
    if (Stream.Position() != table) throw EWriteError();
    dirs.SaveToStream(Stream);
    return;
  }
  StreamWriteInteger(Stream, 0);  // the table position, known once the items are written
  StreamWriteInteger(Stream, Count());
  for (const auto& item : FItems) SaveItem(*item, Stream, dirs);
  const int64_t table = Stream.Position();
  if (table > INT32_MAX) throw EWriteError();
  Stream.SetPosition(start);
  StreamWriteInteger(Stream, static_cast<int32_t>(table));
  Stream.SetPosition(table);
  dirs.SaveToStream(Stream);
}

TListFrame ReadListFrame(TStream& Stream, TFolderTableReader& DirList) {
  TListFrame frame;
  const int32_t table = StreamReadInteger(Stream);
  frame.Items = Stream.Position();
  // The table follows the count and the items: one placed before them would send the reading
  // back over bytes already read (a list could then end where it began).
  if (table < frame.Items + 4 || table > Stream.Size()) throw EReadError();
  frame.Table = table;
  frame.Count = StreamReadInteger(Stream);
  if (frame.Count < 0) throw EListError::Capacity(frame.Count);
  if (frame.Count * kMinItemWireSize > frame.Table - Stream.Position()) throw EReadError();
  // A folder is in the table for the items in it: a table of more folders than the list has
  // items is refused before its lines are built.
  Stream.SetPosition(table);
  DirList.LoadFromStream(Stream, static_cast<size_t>(frame.Count));
  frame.End = Stream.Position();
  Stream.SetPosition(frame.Items + 4);
  return frame;
}

void EndListFrame(TStream& Stream, const TListFrame& Frame) {
  if (Stream.Position() != Frame.Table) throw EReadError();
  Stream.SetPosition(Frame.End);
}

void TSerializableFileList::LoadItems(TStream& Stream,
                                      const std::function<std::unique_ptr<TSerializableFile>()>& NewItem) {
  TFolderTableReader dirs;
  const TListFrame frame = ReadListFrame(Stream, dirs);
  FItems.reserve(FItems.size() + static_cast<size_t>(frame.Count));
  for (int32_t i = 0; i < frame.Count; ++i) {
    // Added before it is read: a failing item stays in the list with those read before it.
    AddOwned(NewItem())->LoadFromStream(Stream, &dirs);
  }
  EndListFrame(Stream, frame);
}
