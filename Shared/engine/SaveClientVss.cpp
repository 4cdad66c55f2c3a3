// Shadow copies of a run, asked of the helper service over its command pipe: the helper is
// told to open a snapshot set, to add each local volume that holds a source, to make the
// snapshots; the run then reads every source on such a volume through its snapshot, and
// frees the set after the terminate packet.
//
// The helper answers a command at once and runs it afterwards; a command's outcome is read
// with "vssGetResult", which the helper answers once nothing is pending.
#include <chrono>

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

void TBackupClient::RequestSnapshot(TBackupSet& Set) {
  if (!IsLocalDrivePath(Set.Path())) return;
  const std::string volume = MountPointOf(Set.Path());
  if (volume.empty()) return;
  for (const std::string& v : FVssVolumes)
    if (v == volume) return;
  if (!FipcVssClient || !FipcVssClient->Connected()) throw EClientException(kVssLostCreate);
  DoProgress(0, 0, 0, 0, std::string(), std::string(), "Création d'une image VSS sur le lecteur " + volume + "...",
             true);
  TPipeMessage reply;
  if (!VssSend(kVssCmdCreateSnapshot, volume, reply)) throw EClientException(NoReplyText(kVssCmdCreateSnapshot));
  if (!reply.Value(kVssValueError).empty())
    throw EClientException("Erreur à la création d'une image VSS pour \"" + Set.Path() + "\" :\r\n" +
                           reply.Value(kVssValueError));
  FVssVolumes.push_back(volume);
}

void TBackupClient::CommitSnapshotSet() {
  // No source on a local volume: there is nothing to make, and the sets are read directly.
  if (FVssVolumes.empty()) return;
  if (!FipcVssClient || !FipcVssClient->Connected()) throw EClientException(kVssLostCreate);
  TPipeMessage reply;
  if (!VssSend(kVssCmdDoSnapshotSet, std::string(), reply)) throw EClientException(NoReplyText(kVssCmdDoSnapshotSet));
  if (!reply.Value(kVssValueError).empty())
    throw EClientException("Erreur à la validation des images VSS :\r\n" + reply.Value(kVssValueError));
  const auto start = std::chrono::steady_clock::now();
  do {
    if (!VssSend(kVssCmdGetResult, std::string(), reply)) throw EClientException(NoReplyText(kVssCmdGetResult));
    if (!reply.Value(kVssValueError).empty())
      throw EClientException("Erreur vssGetResult :\r\n" + reply.Value(kVssValueError));
    const std::string result = reply.Value(kVssValueResult);
    if (result.rfind(kVssResultErrorPrefix, 0) == 0)
      throw EClientException("Erreur vssGetResult :\r\n" + result.substr(std::string(kVssResultErrorPrefix).size()));
    if (!result.empty()) {
      for (const auto& set : FBackupSetList) {
        if (!IsLocalDrivePath(set->Path())) continue;
        const std::string volume = MountPointOf(set->Path());
        std::string shadow;
        if (!FindShadowPath(result, volume, shadow))
          throw std::runtime_error("Création d'un image VSS pour le volume \"" + volume + "\" impossible.");
        set->SetVssShadow(shadow, volume);
      }
      return;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    DoProgress(0, 0, 0, 0, std::string(), std::string(),
               "Validation des images VSS... ( " + std::to_string(seconds) + " Secondes )", true);
  } while (std::chrono::steady_clock::now() <= start + std::chrono::milliseconds(VssResultLimitMs));
  throw EClientException("Délai d'attente dépassé pour la création d'une image VSS.");
}

void TBackupClient::VssRelease() {
  if (!FipcVssClient || !FipcVssClient->Connected()) throw EClientException(kVssLostFree);
  TPipeMessage reply;
  if (!VssSend(kVssCmdFree, std::string(), reply)) throw EClientException(NoReplyText(kVssCmdFree));
  if (!reply.Value(kVssValueError).empty())
    throw EClientException("Erreur lors de la libération de VSS: " + reply.Value(kVssValueError));
}
