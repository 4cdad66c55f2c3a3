/*
 * Plays the machine an updater run acts on, and builds or inspects the data it handles. A test
 * sets the failure switches of TFakeSystem first; service and process calls then log themselves in
 * Calls and update the fake state, so the order of steps can be checked afterwards. MakeZip packs
 * entries in memory, and Snapshot turns a folder tree into a map that compares with ==.
 */
#include "UpdaterTestSupport.h"

#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <stdexcept>

#include "MD5.h"

namespace fs = std::filesystem;

namespace updatertest {

bool TFakeSystem::StopServiceAndWait(const std::string& Name, int, std::string& Error) {
  Calls.push_back("stop " + Name);
  // The attempt is already logged, so failed stops count in Calls too; Running keeps its former
  // value.
  if (FailStop.count(Name)) {
    Error = "1053";
    return false;
  }
  Running[Name] = false;
  return true;
}

bool TFakeSystem::StartServiceAndWait(const std::string& Name, int, std::string& Error) {
  Calls.push_back("start " + Name);
  if (FailStart.count(Name)) {
    Error = "1053";
    return false;
  }
  Running[Name] = true;
  return true;
}

bool TFakeSystem::EndProcesses(const std::string& Name, int) {
  Calls.push_back("end " + Name);
  if (ConsolesEnd) Consoles = 0;
  return ConsolesEnd;
}

std::string MakeZip(const std::vector<TZipEntry>& Entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) throw std::runtime_error("zip buffer");
  // zip_close gives up one reference to the source; this extra one keeps the buffer alive for
  // reading back.
  zip_source_keep(out);
  zip_t* zip = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!zip) throw std::runtime_error("zip open");
  for (const TZipEntry& e : Entries) {
    zip_int64_t index;
    if (!e.Name.empty() && e.Name.back() == '/') {
      index = zip_dir_add(zip, e.Name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The 0 leaves Body owned by the entry: libzip reads it only in zip_close, so Entries must
      // live until then.
      zip_source_t* src = zip_source_buffer(zip, e.Body.data(), e.Body.size(), 0);
      index = zip_file_add(zip, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (index >= 0) zip_set_file_compression(zip, index, ZIP_CM_STORE, 0);
    }
    if (index < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(zip));
    // Unix modes sit in the upper 16 bits: 0100644 becomes 0x81A40000.
    if (e.UnixMode) zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, e.UnixMode << 16);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip close");
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

std::map<std::string, std::string> Snapshot(const fs::path& Root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(Root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), Root).string();
    // Links are tested first because is_directory follows them: a link to a folder would show as
    // "<dir>".
    if (it->is_symlink())
      files[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      files[rel] = "<dir>";
    else
      files[rel] = testsupport::ReadFile(it->path());
  }
  return files;
}

std::string Md5Hex(const std::string& Bytes) { return MD5DigestToStr(MD5OfString(Bytes)); }

}  // namespace updatertest
