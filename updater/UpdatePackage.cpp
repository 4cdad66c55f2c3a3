/*
 * Checks a zip package, unpacks it into a staging folder and moves its files into the
 * installation, undoing the moves if one fails. Extract must run before Install on the same
 * object: it fills FEntries and FStaging, and a staged file is named after its entry's position in
 * FEntries. Names and disk room are judged before anything is written. Install works with renames,
 * so the staging, backup and target folders must share one file system, and it opens folders below
 * the target level by level without following symbolic links.
 */
#include "UpdatePackage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "WinError.h"

namespace {

// Call it right after the failing system call, before another one can change errno.
std::string SysError() { return ErrnoMessage(errno); }

// Owns one descriptor and closes it when destroyed; -1 means none. Declaring the moves removes the
// copies, so two objects cannot close the same descriptor.
class TFd {
 public:
  explicit TFd(int Fd = -1) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(TFd&& Other) noexcept : FFd(Other.FFd) { Other.FFd = -1; }
  // Swaps, so the descriptor held before is closed when the other object dies. In WalkFolders that
  // closes each parent folder at the end of the assignment.
  TFd& operator=(TFd&& Other) noexcept {
    std::swap(FFd, Other.FFd);
    return *this;
  }
  int get() const { return FFd; }

 private:
  int FFd;
};

// Drops empty parts and ".", but keeps ".." for CheckEntryName to refuse: "a//./b/" gives "a" and
// "b", while "./" gives nothing.
std::vector<std::string> SplitName(const std::string& Name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= Name.size()) {
    size_t slash = Name.find('/', start);
    if (slash == std::string::npos) slash = Name.size();
    if (slash > start && Name.compare(start, slash - start, ".") != 0) parts.push_back(Name.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

TFd OpenFolderFd(const std::string& Path) {
  TFd fd(::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw EUpdatePackageError("Impossible d'ouvrir le dossier " + Path + " : " + SysError());
  return fd;
}

// The result of remove_all may be ignored: if something is left under this name, mkdir fails and
// that error is reported. The parent folder must exist.
void FreshFolder(const std::string& Path) {
  std::error_code ec;
  std::filesystem::remove_all(Path, ec);
  if (::mkdir(Path.c_str(), 0700) != 0)
    throw EUpdatePackageError("Impossible de créer le dossier " + Path + " : " + SysError());
}

// Opens the folder Parts[0..Count) under Root, one level at a time, never through a symbolic
// link. With Created set, missing levels are made and their relative names appended there.
TFd WalkFolders(int Root, const std::vector<std::string>& Parts, size_t Count, std::vector<std::string>* Created) {
  // Works on a duplicate, so that Root stays open for the caller. With a Count of 0 the duplicate
  // itself is returned, which is how a file directly under Root is handled.
  TFd current(::fcntl(Root, F_DUPFD_CLOEXEC, 0));
  std::string relative;
  for (size_t i = 0; i < Count; ++i) {
    relative += (i ? "/" : "") + Parts[i];
    // O_NOFOLLOW makes a symbolic link fail with an error other than ENOENT, so a link is not
    // taken for a missing folder and ends in the exception below.
    int next = ::openat(current.get(), Parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && Created) {
      // The umask can reduce the mode given to mkdirat; fchmodat then sets 0755 exactly.
      if (::mkdirat(current.get(), Parts[i].c_str(), 0755) != 0 || ::fchmodat(current.get(), Parts[i].c_str(), 0755, 0) != 0)
        throw EUpdatePackageError("Impossible de créer le dossier " + relative + " : " + SysError());
      // Parents are recorded before their children, "a" and then "a/b"; the rollback in Install
      // depends on this order.
      Created->push_back(relative);
      next = ::openat(current.get(), Parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) throw EUpdatePackageError("Dossier " + relative + " inutilisable : " + SysError());
    current = TFd(next);
  }
  return current;
}

struct TZipCloser {
  // zip_discard closes the archive without writing anything back.
  void operator()(zip_t* Zip) const { zip_discard(Zip); }
};

}  // namespace

// Reduces the mode to two outcomes, with write access for the owner alone: 0700 gives 0755 and
// 0660 gives 0644. An ArchiveMode of 0 stands for no recorded mode, and the replaced file then
// decides.
uint32_t InstalledFileMode(uint32_t ArchiveMode, bool ReplacedWasExecutable) {
  const bool executable = ArchiveMode ? (ArchiveMode & 0111) != 0 : ReplacedWasExecutable;
  return executable ? 0755 : 0644;
}

// Looks at the extension of the last path part only: "data/x.db" is kept out, "v1.db/readme" is
// not. The comparison is case-sensitive, so "x.DB" is installed.
bool IsKeptOutOfPackage(const std::string& EntryName) {
  const size_t slash = EntryName.rfind('/');
  const size_t dot = EntryName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return EntryName.compare(dot, std::string::npos, ".db") == 0;
}

// Counts the files plus each distinct folder on their paths, including folders without an entry of
// their own. "a/b/x" and "a/y" give 2 files and the folders "a/" and "a/b/", so 4.
uint64_t PackageFileCount(const std::vector<TPackageEntry>& Entries) {
  std::set<std::string> folders;
  uint64_t files = 0;
  for (const TPackageEntry& entry : Entries) {
    const std::vector<std::string> parts = SplitName(entry.Name);
    std::string path;
    // Needs at least one part for a file, or the subtraction would wrap; CheckEntryName refuses
    // names that leave none.
    const size_t levels = entry.IsFolder ? parts.size() : parts.size() - 1;
    for (size_t i = 0; i < levels; ++i) folders.insert(path += parts[i] + "/");
    if (!entry.IsFolder) ++files;
  }
  return files + folders.size();
}

// Charges one block for each file or folder, plus the data in whole blocks. With 4096-byte blocks,
// a single file "x" of 5000 bytes takes 1 + 2 = 3.
uint64_t PackageBlocks(const std::vector<TPackageEntry>& Entries, uint64_t BlockSize) {
  if (BlockSize == 0) throw EUpdatePackageError("Taille de bloc nulle");
  uint64_t blocks = PackageFileCount(Entries);
  for (const TPackageEntry& entry : Entries) {
    if (entry.IsFolder) continue;
    // Rounds up without adding to Size first, which could overflow for a huge declared size.
    const uint64_t data = entry.Size / BlockSize + (entry.Size % BlockSize != 0);
    // Tested before the addition, because an unsigned sum would wrap to a small number and pass
    // the disk check.
    if (data > UINT64_MAX - blocks) throw EUpdatePackageError("Archive refusée : taille déclarée invalide");
    blocks += data;
  }
  return blocks;
}

// Returns only for an acceptable name and throws otherwise. Afterwards SplitName gives at least
// one part and none is "..", which the front() and back() calls elsewhere rely on.
void CheckEntryName(const std::string& EntryName) {
  auto refuse = [&](const char* Why) {
    throw EUpdatePackageError("Entrée refusée \"" + EntryName + "\" : " + Why);
  };
  if (EntryName.empty()) refuse("nom vide");
  if (EntryName.find('\\') != std::string::npos) refuse("nom contenant \"\\\"");
  if (EntryName.find('\0') != std::string::npos) refuse("nom invalide");
  if (EntryName.front() == '/') refuse("nom absolu");
  // Refuses drive names such as "C:file".
  if (EntryName.size() >= 2 && EntryName[1] == ':') refuse("nom absolu");
  // Only a whole part counts: "a/../b" is refused, "a..b" is accepted.
  for (const std::string& part : SplitName(EntryName))
    if (part == "..") refuse("nom contenant \"..\"");
  if (SplitName(EntryName).empty()) refuse("nom vide");
}

// Runs in three stages: check all entries, compare their needs with the free disk room, then
// write. A refusal in the first two leaves the disk untouched; a failure in the last removes the
// staging folder and clears FEntries.
void TUpdatePackage::Extract(const std::string& ZipPath, const std::string& StagingFolder,
                             const std::string& ReservedFolder,
                             const std::function<void(const std::string&)>& OnEntry) {
  FEntries.clear();
  FStaging = StagingFolder;
  int err = 0;
  std::unique_ptr<zip_t, TZipCloser> zip(zip_open(ZipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw EUpdatePackageError("Archive illisible " + ZipPath + " : " + why);
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);

  // Every name and kind first, so that a bad entry anywhere refuses the whole package.
  std::vector<TStagedItem> items;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    // libzip marks in st.valid which fields it filled, so a field is tested there before it is
    // relied on.
    if (zip_stat_index(zip.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      throw EUpdatePackageError("Archive illisible " + ZipPath + " : " + zip_strerror(zip.get()));
    TPackageEntry entry;
    entry.Name = st.name;
    CheckEntryName(entry.Name);
    const std::vector<std::string> parts = SplitName(entry.Name);
    // Compares the first part after splitting, so "./" in front of the reserved name does not hide
    // it.
    if (!ReservedFolder.empty() && parts.front() == ReservedFolder)
      throw EUpdatePackageError("Entrée refusée \"" + entry.Name + "\" : dossier réservé");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      throw EUpdatePackageError("Entrée refusée \"" + entry.Name + "\" : chiffrée");
    entry.IsFolder = entry.Name.back() == '/';
    if (!entry.IsFolder && !(st.valid & ZIP_STAT_SIZE))
      throw EUpdatePackageError("Entrée refusée \"" + entry.Name + "\" : taille inconnue");
    entry.Size = st.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip.get(), i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      // For archives made on Unix the upper 16 bits hold the file's st_mode: 0x81ED0000 gives
      // 0100755, a regular file with mode 0755. For other systems Mode is not set here.
      const mode_t mode = attributes >> 16;
      const mode_t type = mode & S_IFMT;
      // A type of 0 means that none was recorded and is accepted. Symbolic links, devices and the
      // like are refused.
      if (type != 0 && type != S_IFREG && type != S_IFDIR)
        throw EUpdatePackageError("Entrée refusée \"" + entry.Name + "\" : lien ou fichier spécial");
      if (type == S_IFDIR) entry.IsFolder = true;
      entry.Mode = mode & 0777;
    }
    // Files kept out stay in the list, so that WriteStaged still reads and checks them; they are
    // left out of the room calculation and of FEntries.
    items.push_back({static_cast<zip_uint64_t>(i), entry, !IsKeptOutOfPackage(entry.Name)});
  }

  // What the package will take, against what the disk has, before anything is written: a file
  // takes whole blocks and an inode, whatever its size in bytes.
  std::vector<TPackageEntry> kept;
  for (const TStagedItem& item : items)
    if (item.Kept) kept.push_back(item.Entry);
  // The staging folder does not exist yet, so its parent is measured. A relative name without a
  // folder has an empty parent, hence ".".
  std::string parent = std::filesystem::path(StagingFolder).parent_path().string();
  if (parent.empty()) parent = ".";
  TDiskRoom room;
  // A FreeSpace function, when set, replaces the system's own figures.
  if (FreeSpace) {
    room = FreeSpace(parent);
  } else {
    struct statvfs vs{};
    if (::statvfs(parent.c_str(), &vs) != 0)
      throw EUpdatePackageError("Espace libre de " + parent + " illisible : " + SysError());
    // statvfs counts blocks in units of f_frsize; f_bsize is the fallback when that is 0.
    room.BlockSize = vs.f_frsize ? vs.f_frsize : vs.f_bsize;
    room.FreeBlocks = vs.f_bavail;
    room.FreeFiles = vs.f_favail;
    // Some file systems report no inode total; a 0 here turns off the inode test below, which
    // would otherwise refuse the package.
    room.CountsFiles = vs.f_files != 0;
  }
  if (room.BlockSize == 0) throw EUpdatePackageError("Espace libre de " + parent + " illisible : taille de bloc nulle");
  // Rounded up to whole blocks: at 4096 bytes a block, a margin of 10000 bytes would count as 3.
  const uint64_t marginBlocks = (kUpdateFreeMarginBytes + room.BlockSize - 1) / room.BlockSize;
  const uint64_t blocks = PackageBlocks(kept, room.BlockSize);
  // Serves the messages only: a product that would overflow is given as text instead of a wrapped
  // number.
  const auto bytesOf = [&](uint64_t Blocks) {
    return Blocks > UINT64_MAX / room.BlockSize ? std::string("plus de 2^64") : std::to_string(Blocks * room.BlockSize);
  };
  // The first test keeps the sum in the second from wrapping. A package that leaves exactly the
  // margin is accepted.
  if (blocks > UINT64_MAX - marginBlocks || blocks + marginBlocks > room.FreeBlocks)
    throw EUpdatePackageError("Archive refusée : ses fichiers occupent " + bytesOf(blocks) +
                              " octets sur le disque de l'installation (en blocs de " + std::to_string(room.BlockSize) +
                              " octets), qui doit en garder " + std::to_string(kUpdateFreeMarginBytes) +
                              " de libres après la mise à jour ; il n'en a que " + bytesOf(room.FreeBlocks) + " de libres");
  const uint64_t files = PackageFileCount(kept);
  if (room.CountsFiles && files + kUpdateFreeMarginFiles > room.FreeFiles)
    throw EUpdatePackageError("Archive refusée : ses " + std::to_string(files) +
                              " fichiers et dossiers demandent autant d'inodes sur le disque de l'installation, qui " +
                              "doit en garder " + std::to_string(kUpdateFreeMarginFiles) +
                              " de libres après la mise à jour ; il n'en a que " + std::to_string(room.FreeFiles) +
                              " de libres");

  FreshFolder(StagingFolder);
  try {
    WriteStaged(zip.get(), items, OnEntry);
  } catch (...) {
    // What was written so far would only fill the disk until the next update.
    std::error_code ec;
    std::filesystem::remove_all(StagingFolder, ec);
    FEntries.clear();
    throw;
  }
}

// Stages files flat, named by their index in FEntries. For "a/", "a/x", "a/y.db" and "a/z", the
// entries become "a/", "a/x" and "a/z", and the staged files are "1" and "2". Install counts the
// same way, so the order of FEntries must not change in between.
void TUpdatePackage::WriteStaged(zip_t* Zip, const std::vector<TStagedItem>& Items,
                                 const std::function<void(const std::string&)>& OnEntry) {
  TFd staging = OpenFolderFd(FStaging);
  std::vector<char> buffer(64 * 1024);
  for (const TStagedItem& item : Items) {
    if (item.Entry.IsFolder) {
      // A folder takes up an index but has no staged file; Install creates it.
      FEntries.push_back(item.Entry);
      continue;
    }
    // Every file is read to its end, kept or not, so that its CRC is checked.
    zip_file_t* file = zip_fopen_index(Zip, item.Index, 0);
    if (!file) throw EUpdatePackageError("Entrée illisible \"" + item.Entry.Name + "\" : " + zip_strerror(Zip));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> closer(file, zip_fclose);
    // Stays at -1 for a file kept out, and the loop below then reads without writing.
    TFd out;
    const std::string staged = std::to_string(FEntries.size());
    if (item.Kept) {
      // O_EXCL insists on a new file. Mode 0600 is provisional: Install sets the final one.
      out = TFd(::openat(staging.get(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.get() < 0) throw EUpdatePackageError("Impossible d'écrire " + item.Entry.Name + " : " + SysError());
    }
    // The data may not run past its declared size (the free space was judged on it) nor stop
    // short of it.
    uint64_t read = 0;
    const auto sizeMismatch = [&] {
      return EUpdatePackageError("Entrée refusée \"" + item.Entry.Name + "\" : sa taille déclarée (" +
                                 std::to_string(item.Entry.Size) + " octets) n'est pas celle de ses données");
    };
    for (;;) {
      const uint64_t room = item.Entry.Size - read;
      // Asks for one byte more than is still due, so that surplus data shows. With 10 bytes
      // declared and 10 read, room is 0 and ask is 1: a result of 0 is the proper end, 1 is an
      // overrun.
      const size_t ask = static_cast<size_t>(std::min<uint64_t>(buffer.size(), room + 1));
      const zip_int64_t n = zip_fread(file, buffer.data(), ask);
      if (n < 0) throw EUpdatePackageError("Entrée illisible \"" + item.Entry.Name + "\" : " + zip_file_strerror(file));
      if (n == 0) break;
      if (static_cast<uint64_t>(n) > room) throw sizeMismatch();
      read += static_cast<uint64_t>(n);
      if (out.get() >= 0) {
        for (zip_int64_t done = 0; done < n;) {
          const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
          // An interrupted write is repeated, and a short one continues from done.
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) throw EUpdatePackageError("Impossible d'écrire " + item.Entry.Name + " : " + SysError());
          done += w;
        }
      }
    }
    if (read != item.Entry.Size) throw sizeMismatch();
    if (item.Kept) {
      // Forces the data to disk before the entry is listed, so FEntries names only files that were
      // written completely.
      if (::fsync(out.get()) != 0) throw EUpdatePackageError("Impossible d'écrire " + item.Entry.Name + " : " + SysError());
      FEntries.push_back(item.Entry);
      if (OnEntry) OnEntry(item.Entry.Name);
    }
  }
}

// For each file the old version is renamed into the backup folder and the staged one is renamed
// into its place. Any exception undoes the finished steps and is passed on. After a success the
// backup folder still holds the replaced files.
void TUpdatePackage::Install(const std::string& TargetFolder, const std::string& BackupFolder,
                             const std::function<void(const std::string&)>& BeforeEach) {
  TFd target = OpenFolderFd(TargetFolder);
  TFd staging = OpenFolderFd(FStaging);
  FreshFolder(BackupFolder);
  TFd backup = OpenFolderFd(BackupFolder);

  // One replaced or added file, with what the rollback needs to undo it.
  struct TDone {
    std::vector<std::string> Parts;
    std::string Saved;  // name in the backup folder, empty when nothing was replaced
  };
  std::vector<TDone> done;
  std::vector<std::string> created;

  // Goes backwards so that a name occurring twice ends up right: if steps 1 and 2 both replaced
  // "x", backup "2" holds the first new file and "1" the original, which is put back last.
  auto rollback = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      try {
        // The null pointer keeps the rollback from creating folders.
        TFd folder = WalkFolders(target.get(), it->Parts, it->Parts.size() - 1, nullptr);
        const std::string& leaf = it->Parts.back();
        if (it->Saved.empty())
          ::unlinkat(folder.get(), leaf.c_str(), 0);
        else
          ::renameat(backup.get(), it->Saved.c_str(), folder.get(), leaf.c_str());
      } catch (const EUpdatePackageError&) {
        // The folder went away meanwhile: nothing left to put back there.
      }
    }
    // Removes children before their parents. AT_REMOVEDIR fails on a folder that is not empty, so
    // one that has since received other files stays.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      const std::vector<std::string> parts = SplitName(*it);
      try {
        TFd folder = WalkFolders(target.get(), parts, parts.size() - 1, nullptr);
        ::unlinkat(folder.get(), parts.back().c_str(), AT_REMOVEDIR);
      } catch (const EUpdatePackageError&) {
      }
    }
  };

  try {
    for (size_t k = 0; k < FEntries.size(); ++k) {
      const TPackageEntry& entry = FEntries[k];
      const std::vector<std::string> parts = SplitName(entry.Name);
      if (entry.IsFolder) {
        // Creates the levels that are missing; folders already present keep their mode.
        WalkFolders(target.get(), parts, parts.size(), &created);
        continue;
      }
      // Runs before this entry changes anything, and inside the try, so an exception from it rolls
      // back the earlier files.
      if (BeforeEach) BeforeEach(entry.Name);
      TFd folder = WalkFolders(target.get(), parts, parts.size() - 1, &created);
      const std::string& leaf = parts.back();
      const std::string staged = std::to_string(k);
      TDone step{parts, {}};
      // Root runs these files: no other account may change them.
      mode_t mode = InstalledFileMode(entry.Mode, false);
      struct stat st;
      // Looks at the name itself: a symbolic link found there is moved to the backup as a link,
      // its target stays as it is, and it does not count as an executable file.
      if (::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) throw EUpdatePackageError("Impossible de remplacer " + entry.Name + " : c'est un dossier");
        mode = InstalledFileMode(entry.Mode, S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0);
        // The index serves as the backup name too, so files with the same name from different
        // folders do not collide.
        if (::renameat(folder.get(), leaf.c_str(), backup.get(), staged.c_str()) != 0)
          throw EUpdatePackageError("Impossible de remplacer " + entry.Name + " : " + SysError());
        step.Saved = staged;
      } else if (errno != ENOENT) {
        throw EUpdatePackageError("Impossible de remplacer " + entry.Name + " : " + SysError());
      }
      // From here the step is undone by the rollback, whichever way it ends.
      done.push_back(step);
      // The mode is set while the file is still in staging, so it never appears in the
      // installation with the provisional 0600.
      if (::fchmodat(staging.get(), staged.c_str(), mode & 0777, 0) != 0 ||
          ::renameat(staging.get(), staged.c_str(), folder.get(), leaf.c_str()) != 0) {
        const std::string why = SysError();
        if (step.Saved.empty()) done.pop_back();  // nothing moved, nothing to remove
        throw EUpdatePackageError("Impossible d'écrire " + entry.Name + " : " + why);
      }
    }
  } catch (...) {
    // Must precede the cleanup, because it takes the old files out of the backup folder; the rmdir
    // below succeeds only once that folder is empty.
    rollback();
    // The files not yet moved would stay on the disk until the next update. A replaced file
    // that could not be put back is still in the backup folder: that one stays.
    std::error_code ec;
    std::filesystem::remove_all(FStaging, ec);
    ::rmdir(BackupFolder.c_str());
    throw;
  }
  ::syncfs(target.get());
}
