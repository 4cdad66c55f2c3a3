/*
 * Stores a path as two parts: a counted reference to a folder text shared across the process, and
 * a heap or caller-owned block for the name. Building a TFolderRef first tries the thread's last
 * folder, then the locked table, which finds a node or adds one; the last Release takes the node
 * out again. TFilePath splits its input at the last slash, hands the front to TFolderRef and
 * copies the rest, with the low bit of FName telling whether the block is its own to free.
 * Comparisons work on the parts in place, so no joined string is built.
 */
#include "FilePath.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_set>

// The count starts at 1 for the reference that creates the node; the table's own pointer is not
// counted. Text must stay unchanged while the node is in the table, since its hash and equality
// come from it.
struct TFolderRef::TNode {
  std::atomic<uint32_t> Refs{1};
  std::string Text;
};

namespace {

// Being transparent, it lets find take a string_view without building a node first. Both overloads
// must hash the same bytes, or a look-up by text would miss the stored node.
struct TNodeHash {
  using is_transparent = void;
  size_t operator()(std::string_view Text) const { return std::hash<std::string_view>()(Text); }
  size_t operator()(const TFolderRef::TNode* Node) const { return (*this)(std::string_view(Node->Text)); }
};

struct TNodeEqual {
  using is_transparent = void;
  static std::string_view TextOf(std::string_view Text) { return Text; }
  static std::string_view TextOf(const TFolderRef::TNode* Node) { return Node->Text; }
  template <class A, class B>
  bool operator()(const A& X, const B& Y) const {
    return TextOf(X) == TextOf(Y);
  }
};

// The folders interned now. A count only drops to 0 under the lock, and the table only hands
// out nodes under it, so a node is never found while it is being freed.
struct TFolderTable {
  std::mutex Lock;
  std::unordered_set<TFolderRef::TNode*, TNodeHash, TNodeEqual> Nodes;
};

TFolderTable& Table() {
  // Never destroyed: references held by thread-local caches are dropped at thread exit,
  // after the statics of the main thread may already be gone.
  static TFolderTable* table = new TFolderTable;
  return *table;
}

// The last folder this thread interned: the files of one folder come one after the other, so
// most look-ups end here, without the lock.
thread_local TFolderRef tLastFolder;

}  // namespace

TFolderRef::TFolderRef(std::string_view Folder) {
  // The empty folder is never interned: FNode stays null, so two empty references compare equal by
  // pointer.
  if (Folder.empty()) return;
  if (tLastFolder.Text() == Folder) {
    *this = tLastFolder;
    return;
  }
  TFolderTable& table = Table();
  {
    std::lock_guard lock(table.Lock);
    const auto it = table.Nodes.find(Folder);
    if (it != table.Nodes.end()) {
      FNode = *it;
      // Relaxed order is enough: the lock keeps the node from being freed, and its count is at
      // least 1 while it is in the table.
      FNode->Refs.fetch_add(1, std::memory_order_relaxed);
    } else {
      // The unique_ptr owns the node until the insertion has succeeded, so a throwing insert does
      // not leak it. Text is filled first because insert hashes it.
      auto node = std::make_unique<TNode>();
      node->Text.assign(Folder);
      table.Nodes.insert(node.get());
      FNode = node.release();
    }
  }
  // This must stay outside the locked block: replacing the cached folder may release its last
  // reference, and Release takes the same non-recursive lock.
  tLastFolder = *this;
}

TFolderRef::TFolderRef(const TFolderRef& Source) noexcept : FNode(Source.FNode) {
  if (FNode) FNode->Refs.fetch_add(1, std::memory_order_relaxed);
}

TFolderRef& TFolderRef::operator=(const TFolderRef& Source) noexcept {
  if (FNode != Source.FNode) {
    if (Source.FNode) Source.FNode->Refs.fetch_add(1, std::memory_order_relaxed);
    Release();
    FNode = Source.FNode;
  }
  return *this;
}

TFolderRef& TFolderRef::operator=(TFolderRef&& Source) noexcept {
  if (this != &Source) {
    // When both sides hold the same node, it has at least two counts, so this drops one and the
    // node lives on with the count taken over from Source.
    Release();
    FNode = Source.FNode;
    Source.FNode = nullptr;
  }
  return *this;
}

void TFolderRef::Release() noexcept {
  TNode* node = FNode;
  FNode = nullptr;
  if (!node) return;
  uint32_t refs = node->Refs.load(std::memory_order_relaxed);
  // Drops a count that is not the last without the lock: 3 becomes 2 and the method returns. A
  // failed exchange reloads refs, so the test against 1 is made again on the fresh value.
  while (refs > 1)
    if (node->Refs.compare_exchange_weak(refs, refs - 1, std::memory_order_acq_rel)) return;
  // Possibly the last reference: the count reaches 0 only under the lock.
  TFolderTable& table = Table();
  std::lock_guard lock(table.Lock);
  // Another thread may have found the node in the table before the lock was taken. The count is
  // then 2, fetch_sub returns 2 and the node stays; only a return of 1 frees it. The erase comes
  // before the delete because it reads the node's text.
  if (node->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    table.Nodes.erase(node);
    delete node;
  }
}

std::string_view TFolderRef::Text() const { return FNode ? std::string_view(FNode->Text) : std::string_view(); }

// Folders held only by some thread's tLastFolder are counted too.
size_t TFolderRef::InternedCount() {
  TFolderTable& table = Table();
  std::lock_guard lock(table.Lock);
  return table.Nodes.size();
}

// ---- TFilePath ------------------------------------------------------------------------------

int CompareJoined(std::string_view A1, std::string_view A2, std::string_view B1, std::string_view B2) {
  // Each round compares the overlap of the two current pieces and cuts it off both. "a/" + "b"
  // against "a/b" + "": the first round matches 2 bytes, the second compares "b" with "b", the
  // third finds both sides used up and returns 0. Both pieces are non-empty at the memcmp, so each
  // round advances.
  while (true) {
    if (A1.empty()) {
      // A side that runs out first is a prefix of the other and sorts before it.
      if (A2.empty()) return B1.empty() && B2.empty() ? 0 : -1;
      A1 = A2;
      A2 = {};
    }
    if (B1.empty()) {
      if (B2.empty()) return 1;
      B1 = B2;
      B2 = {};
    }
    const size_t n = std::min(A1.size(), B1.size());
    const int c = std::memcmp(A1.data(), B1.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
    A1.remove_prefix(n);
    B1.remove_prefix(n);
  }
}

TFilePath::TFilePath(TFilePath&& Source) : FFolder(std::move(Source.FFolder)) {
  // The copy may allocate and throw, and Source then keeps its name although its folder has been
  // moved out.
  if (Source.NameInRoom()) {
    SetName(Source.Name());
  } else {
    FName = Source.FName;
    Source.FName = nullptr;
  }
}

TFilePath& TFilePath::operator=(const TFilePath& Source) {
  if (this != &Source) {
    // The name goes first because it can throw; the folder assignment cannot, so a failure leaves
    // the old path whole.
    SetName(Source.Name());
    FFolder = Source.FFolder;
  }
  return *this;
}

TFilePath& TFilePath::operator=(TFilePath&& Source) {
  if (this != &Source) {
    if (Source.NameInRoom()) {
      SetName(Source.Name());
    } else {
      FreeName();
      FName = Source.FName;
      Source.FName = nullptr;
    }
    FFolder = std::move(Source.FFolder);
  }
  return *this;
}

void TFilePath::SetName(std::string_view Name) {
  if (Name.size() > UINT32_MAX) throw std::length_error("TFilePath: name too long");
  char* block = nullptr;
  if (!Name.empty()) {
    // The new block is filled before the old one is freed, so Name may point into the current name
    // and a failed allocation changes nothing. "b.txt" takes 4 + 5 = 9 bytes.
    block = new char[sizeof(uint32_t) + Name.size()];
    const auto length = static_cast<uint32_t>(Name.size());
    std::memcpy(block, &length, sizeof length);
    std::memcpy(block + sizeof length, Name.data(), Name.size());
  }
  FreeName();
  FName = block;
}

std::string_view TFilePath::Name() const {
  const char* block = NameBlock();
  if (!block) return {};
  uint32_t length;
  // Copied rather than read through a pointer, since a room is only required to be aligned on 2
  // bytes.
  std::memcpy(&length, block, sizeof length);
  return {block + sizeof length, length};
}

void TFilePath::Assign(std::string_view Path) {
  // "a/b/c.txt" has its last slash at 3, giving folder "a/b/" and name "c.txt"; "a/b/" gives an
  // empty name.
  const size_t slash = Path.rfind('/');
  if (slash == std::string_view::npos) {
    SetName(Path);
    FFolder = TFolderRef();
  } else {
    SetName(Path.substr(slash + 1));
    FFolder = TFolderRef(Path.substr(0, slash + 1));
  }
}

void TFilePath::Assign(const TFolderRef& Folder, std::string_view Name) {
  SetName(Name);
  FFolder = Folder;
}

size_t TFilePath::NameRoomFor(std::string_view Path) {
  const size_t slash = Path.rfind('/');
  // For "a/b.txt", 7 - 1 - 1 = 5 name bytes, so the room is 9 bytes. An empty name needs none, and
  // AssignInRoom then writes nothing.
  const size_t name = slash == std::string_view::npos ? Path.size() : Path.size() - slash - 1;
  return name == 0 ? 0 : sizeof(uint32_t) + name;
}

void TFilePath::AssignInRoom(std::string_view Path, char* Room) {
  const size_t slash = Path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? Path : Path.substr(slash + 1);
  if (name.size() > UINT32_MAX) throw std::length_error("TFilePath: name too long");
  // The low bit of the address must be free, as it carries the kInRoom mark.
  if (reinterpret_cast<uintptr_t>(Room) & kInRoom) throw std::invalid_argument("TFilePath: unaligned room");
  FFolder = slash == std::string_view::npos ? TFolderRef() : TFolderRef(Path.substr(0, slash + 1));
  FreeName();
  if (name.empty()) return;
  const auto length = static_cast<uint32_t>(name.size());
  std::memcpy(Room, &length, sizeof length);
  std::memcpy(Room + sizeof length, name.data(), name.size());
  // The mark makes FreeName forget this block instead of deleting it.
  FName = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(Room) | kInRoom);
}

void TFilePath::Clear() {
  FreeName();
  FFolder = TFolderRef();
}

std::string TFilePath::Str() const {
  const std::string_view folder = Folder();
  const std::string_view name = Name();
  std::string out;
  out.reserve(folder.size() + name.size());
  out.append(folder).append(name);
  return out;
}

int TFilePath::Compare(const TFilePath& Other) const {
  if (FFolder == Other.FFolder) {
    const int c = Name().compare(Other.Name());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Different folders do not settle the order by themselves: "a/" + "z" sorts after "a/b/" + "c",
  // because "z" is compared with "b".
  return CompareJoined(Folder(), Name(), Other.Folder(), Other.Name());
}

int TFilePath::Compare(std::string_view Other) const { return CompareJoined(Folder(), Name(), Other, {}); }

bool TFilePath::Equals(std::string_view Other) const {
  const std::string_view folder = Folder();
  // The size test comes first, so both substr calls stay within Other.
  return Other.size() == folder.size() + Name().size() && Other.substr(0, folder.size()) == folder &&
         Other.substr(folder.size()) == Name();
}
