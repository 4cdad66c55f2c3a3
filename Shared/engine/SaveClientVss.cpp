// Shadow copies of a run, asked of the helper service over its command pipe: the helper is
// told to open a snapshot set, to add each local volume that holds a source, to make the
// snapshots; the run then reads every source on such a volume through its snapshot, and
// frees the set after the terminate packet.
//
// The helper answers a command at once and runs it afterwards; a command's outcome is read
// with "vssGetResult", which the helper answers once nothing is pending.
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <thread>

#include "DailyLog.h"
#include "Paths.h"
#include "SaveClient.h"
#include "VssPipe.h"

namespace {

const char* const kVssUnreachable =
    "Communication avec le module VSS impossible. Vérifiez la bonne exécution du service nvVSS.";
const char* const kVssLostCreate =
    "Communication avec le module VSS interrompue (VssCreateSnapshot). Vérifiez la bonne exécution du service nvVSS.";
const char* const kVssLostFree =
    "Communication avec le module VSS interrompue (VssFree). Vérifiez la bonne exécution du service nvVSS.";
const char* const kVssInitError = "Erreur lors de l'initialisation de VSS: ";

std::string NoReplyText(const char* Command) {
  return std::string("Une erreur s'est produite lors de l'exécution de la commande IPC ") + Command + ".";
}

// The device path of Volume in the helper's result lines ("volume=path" ended by CR LF).
// The volume is matched whole, up to its "=", since a mount point may itself hold a "=".
bool FindShadowPath(const std::string& Result, const std::string& Volume, std::string& Path) {
  for (const std::string& line : SplitLines(Result))
    if (line.size() > Volume.size() && line.compare(0, Volume.size(), Volume) == 0 && line[Volume.size()] == '=') {
      Path = line.substr(Volume.size() + 1);
      return !Path.empty();
    }
  return false;
}

// The path with every symbolic link resolved; empty when it cannot be (gone meanwhile).
}  // namespace

void TBackupClient::VssDailyLog(const std::string& Line) { WriteRunLog(LogTypeVss, Line); }

bool TBackupClient::VssSend(const char* Command, const std::string& Volume, TPipeMessage& Reply) {
  TPipeMessage request;
  request.Id = TickCountText();
  request.Set(kVssValueCommand, Command);
  if (!Volume.empty()) request.Set(kVssValueVolume, Volume);
  Reply = TPipeMessage();
  return FipcVssClient && FipcVssClient->Request(request, Reply, VssReplyTimeoutMs);
}

bool TBackupClient::VssInitialise() {
  FVssVolumes.clear();
  if (!FipcVssClient)
    FipcVssClient = std::make_unique<TLocalPipeClient>(FVssPipeFolder.empty() ? kDefaultPipeFolder : FVssPipeFolder,
                                                       kVssPipeName);
  if (!FipcVssClient->Connect(5000)) {
    VssDailyLog(kVssUnreachable);
    return false;
  }
  TPipeMessage reply;
  // Every way out but success drops the connection, which makes the helper free whatever
  // set it opened for it.
  auto fail = [&](const std::string& Line) {
    VssDailyLog(Line);
    FipcVssClient->Disconnect();
    return false;
  };
  if (!VssSend(kVssCmdInit, std::string(), reply)) return fail(NoReplyText(kVssCmdInit));
  if (!reply.Value(kVssValueError).empty()) return fail(kVssInitError + reply.Value(kVssValueError));
  // The reply only says the command was accepted: its outcome tells whether this system
  // takes snapshots at all. A helper without them lets the run go on reading files directly.
  if (!VssSend(kVssCmdGetResult, std::string(), reply)) return fail(NoReplyText(kVssCmdGetResult));
  if (!reply.Value(kVssValueError).empty()) return fail(kVssInitError + reply.Value(kVssValueError));
  const std::string result = reply.Value(kVssValueResult);
  if (result.rfind(kVssResultErrorPrefix, 0) == 0)
    return fail(kVssInitError + result.substr(std::string(kVssResultErrorPrefix).size()));
  bool anyLocal = false;
  for (const auto& set : FBackupSetList)
    if (!IsNetworkPath(set->Path())) anyLocal = true;
  if (!anyLocal) {
    FipcVssClient->Disconnect();
    return false;
  }
  return true;
}

void TBackupClient::RequestVolume(const std::string& Folder) {
  for (const std::string& v : FVssVolumes)
    if (PathIsUnder(Folder, v)) return;
  for (const std::string& v : FVssDirect)
    if (PathIsUnder(Folder, v)) return;
  if (!FipcVssClient || !FipcVssClient->Connected()) throw EVssHelperError(kVssLostCreate);
  DoProgress(0, 0, 0, 0, std::string(), std::string(), "Création d'une image VSS sur le lecteur " + Folder + "...",
             true);
  TPipeMessage reply;
  if (!VssSend(kVssCmdCreateSnapshot, Folder, reply)) throw EVssHelperError(NoReplyText(kVssCmdCreateSnapshot));
  if (!reply.Value(kVssValueError).empty())
    throw EVssHelperError("Erreur à la création d'une image VSS pour \"" + Folder + "\" :\r\n" +
                           reply.Value(kVssValueError));
  // The outcome is read at once: a folder the helper cannot snapshot (most volumes on this
  // system) is read directly, and the log says why, instead of failing the whole set.
  if (!VssSend(kVssCmdGetResult, std::string(), reply)) throw EVssHelperError(NoReplyText(kVssCmdGetResult));
  if (!reply.Value(kVssValueError).empty())
    throw EVssHelperError("Erreur vssGetResult :\r\n" + reply.Value(kVssValueError));
  const std::string result = reply.Value(kVssValueResult);
  if (result.rfind(kVssResultErrorPrefix, 0) == 0) {
    VssDailyLog("Le dossier \"" + Folder + "\" est sauvegardé sans image VSS, lu directement : " +
                result.substr(std::string(kVssResultErrorPrefix).size()));
    FVssDirect.push_back(Folder);
    return;
  }
  FVssVolumes.push_back(Folder);
}

void TBackupClient::RequestSnapshot(TBackupSet& Set) {
  // Snapshots are asked for by real path: a source given through a link is taken where it
  // lies, and shown under the name the user gave it.
  const std::string real = RealPathOf(Set.Path());
  if (real.empty() || !IsLocalDrivePath(real)) return;
  const std::string folder = Set.IsFile() ? ExcludeTrailingPathDelimiter(ExtractFilePath(real)) : real;
  const size_t before = FVssVolumes.size() + FVssDirect.size();
  RequestVolume(folder);
  if (FVssVolumes.size() + FVssDirect.size() == before || Set.IsFile()) return;
  // A snapshot shows the volumes mounted below it as empty folders: each is asked for too,
  // and read directly when it is not on a local disk.
  for (const TMountEntry& m : ReadMountTable()) {
    if (m.MountPoint == folder || !PathIsUnder(m.MountPoint, folder)) continue;
    if (IsLocalDiskFileSystem(m.FsType))
      RequestVolume(m.MountPoint);
    else if (std::find(FVssDirect.begin(), FVssDirect.end(), m.MountPoint) == FVssDirect.end())
      FVssDirect.push_back(m.MountPoint);
  }
}

void TBackupClient::CommitSnapshotSet() {
  // No snapshot to make: the sets are read directly.
  if (FVssVolumes.empty()) return;
  if (!FipcVssClient || !FipcVssClient->Connected()) throw EVssHelperError(kVssLostCreate);
  TPipeMessage reply;
  if (!VssSend(kVssCmdDoSnapshotSet, std::string(), reply)) throw EVssHelperError(NoReplyText(kVssCmdDoSnapshotSet));
  if (!reply.Value(kVssValueError).empty())
    throw EVssHelperError("Erreur à la validation des images VSS :\r\n" + reply.Value(kVssValueError));
  const auto start = std::chrono::steady_clock::now();
  for (bool first = true;; first = false) {
    // The helper answers once the set is made; the pause only spares it a flood of requests.
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(VssPollPauseMs));
    if (!VssSend(kVssCmdGetResult, std::string(), reply)) throw EVssHelperError(NoReplyText(kVssCmdGetResult));
    if (!reply.Value(kVssValueError).empty())
      throw EVssHelperError("Erreur vssGetResult :\r\n" + reply.Value(kVssValueError));
    const std::string result = reply.Value(kVssValueResult);
    if (result.rfind(kVssResultErrorPrefix, 0) == 0)
      throw EVssHelperError("Erreur vssGetResult :\r\n" + result.substr(std::string(kVssResultErrorPrefix).size()));
    if (!result.empty()) {
      MapSetsToSnapshots(result);
      return;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    DoProgress(0, 0, 0, 0, std::string(), std::string(),
               "Validation des images VSS... ( " + std::to_string(seconds) + " Secondes )", true);
    if (std::chrono::steady_clock::now() > start + std::chrono::milliseconds(VssResultLimitMs)) break;
  }
  throw EVssHelperError("Délai d'attente dépassé pour la création d'une image VSS.");
}

void TBackupClient::MapSetsToSnapshots(const std::string& Result) {
  // Where each folder is read: the snapshots' lines (the folders asked for and the nested
  // volumes their snapshots hold empty), and the folders read directly.
  std::vector<std::pair<std::string, std::string>> roots;
  for (const std::string& line : SplitLines(Result)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && eq > 0 && eq + 1 < line.size()) roots.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  for (const std::string& d : FVssDirect) roots.emplace_back(d, d);
  for (const std::string& v : FVssVolumes) {
    std::string shadow;
    if (!FindShadowPath(Result, v, shadow))
      throw std::runtime_error("Création d'un image VSS pour le volume \"" + v + "\" impossible.");
  }
  for (const auto& set : FBackupSetList) {
    const std::string real = RealPathOf(set->Path());
    if (real.empty() || !IsLocalDrivePath(real)) continue;
    const std::pair<std::string, std::string>* holder = nullptr;
    for (const auto& r : roots)
      if (PathIsUnder(real, r.first) && (!holder || r.first.size() > holder->first.size())) holder = &r;
    // Not covered, or on a folder read directly.
    if (!holder || holder->first == holder->second) continue;
    const std::string display = ExcludeTrailingPathDelimiter(set->Path());
    set->SetVssShadow(MapToSnapshotPath(holder->second, holder->first, real), display);
    for (const auto& r : roots)
      if (r.first != real && PathIsUnder(r.first, real))
        set->AddVssNested(MapFromSnapshotPath(r.first, real, display), r.second);
  }
}

void TBackupClient::VssRelease() {
  if (!FipcVssClient || !FipcVssClient->Connected()) throw EVssHelperError(kVssLostFree);
  TPipeMessage reply;
  if (!VssSend(kVssCmdFree, std::string(), reply)) throw EVssHelperError(NoReplyText(kVssCmdFree));
  if (!reply.Value(kVssValueError).empty())
    throw EVssHelperError("Erreur lors de la libération de VSS: " + reply.Value(kVssValueError));
}
