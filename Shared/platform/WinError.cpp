/*
 * Translates Linux errno values into Windows error codes and supplies the French text for either
 * kind of number. Three constant tables hold the data: errno to code, code to text and errno to
 * text, and each lookup scans its table from the top until a row matches or a fallback applies. A
 * failed call usually goes from errno to a code, then from that code to its text inside EOSError.
 * The path variant refines ENOENT by looking at the disk, then hands everything else to the plain
 * translation. Nothing here is modified after start-up, so the functions need no order of calls.
 */
#include "WinError.h"

#include <sys/stat.h>

#include <cerrno>

#include "Paths.h"

namespace {

// One row of the errno translation. Several errno values may share a code (EMFILE and ENFILE both
// give 4), so a code cannot be turned back into its errno.
struct TErrnoCode {
  int Errno;
  uint32_t Code;
};

// Each errno goes to the Windows code that a caller would have seen for the same failure.
constexpr TErrnoCode kErrnoTable[] = {
    {ENOENT, winerr::ERROR_FILE_NOT_FOUND},
    {ENOTDIR, winerr::ERROR_PATH_NOT_FOUND},
    {EMFILE, winerr::ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, winerr::ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, winerr::ERROR_ACCESS_DENIED},
    {EPERM, winerr::ERROR_ACCESS_DENIED},
    {EISDIR, winerr::ERROR_ACCESS_DENIED},  // what opening a folder as a file gives there
    {EBADF, winerr::ERROR_INVALID_HANDLE},
    {ENOMEM, winerr::ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, winerr::ERROR_NOT_SAME_DEVICE},
    {EROFS, winerr::ERROR_WRITE_PROTECT},
    {ENXIO, winerr::ERROR_NOT_READY},
    {ENODEV, winerr::ERROR_NOT_READY},
    {ENOMEDIUM, winerr::ERROR_NOT_READY},
    {ETXTBSY, winerr::ERROR_SHARING_VIOLATION},
    {EDEADLK, winerr::ERROR_LOCK_VIOLATION},
    {ENOLCK, winerr::ERROR_LOCK_VIOLATION},
    {ENOTSUP, winerr::ERROR_NOT_SUPPORTED},
    {ENOSYS, winerr::ERROR_NOT_SUPPORTED},
    {EEXIST, winerr::ERROR_FILE_EXISTS},
    {EINVAL, winerr::ERROR_INVALID_PARAMETER},
    {EPIPE, winerr::ERROR_BROKEN_PIPE},
    {ENOSPC, winerr::ERROR_DISK_FULL},
    {EDQUOT, winerr::ERROR_DISK_FULL},
    {EILSEQ, winerr::ERROR_INVALID_NAME},
    {ESPIPE, winerr::ERROR_SEEK_ON_DEVICE},
    {ENOTEMPTY, winerr::ERROR_DIR_NOT_EMPTY},
    {EBUSY, winerr::ERROR_BUSY},
    {ENAMETOOLONG, winerr::ERROR_FILENAME_EXCED_RANGE},
    {EFBIG, winerr::ERROR_FILE_TOO_LARGE},
    {EOVERFLOW, winerr::ERROR_FILE_TOO_LARGE},
    {EIO, winerr::ERROR_IO_DEVICE},
    {ETIMEDOUT, winerr::ERROR_TIMEOUT},
    {ELOOP, winerr::ERROR_CANT_RESOLVE_FILENAME},
};

// One row of the Windows texts. A code used in kErrnoTable needs a row here too, otherwise its
// message falls back to the generic text with the number.
struct TCodeText {
  uint32_t Code;
  const char* Text;
};

// Each text carries its own final full stop, because SysErrorMessage and EOSError add none after
// it. Rows such as 1056 or 1060 are never produced from an errno; they serve callers that pass a
// Windows code directly.
constexpr TCodeText kMessages[] = {
    {0, "L'opération a réussi."},
    {1, "Fonction incorrecte."},
    {2, "Le fichier spécifié est introuvable."},
    {3, "Le chemin d'accès spécifié est introuvable."},
    {4, "Le système ne peut pas ouvrir le fichier."},
    {5, "Accès refusé."},
    {6, "Descripteur non valide."},
    {8, "Les ressources mémoire disponibles sont insuffisantes pour traiter cette commande."},
    {17, "Le système ne peut pas déplacer le fichier vers une autre unité de disque."},
    {19, "Le support est protégé en écriture."},
    {21, "Le périphérique n'est pas prêt."},
    {31, "Un périphérique attaché au système ne fonctionne pas correctement."},
    {32, "Le processus ne peut pas accéder au fichier car ce fichier est utilisé par un autre processus."},
    {33, "Le processus ne peut pas accéder au fichier car un autre processus en a verrouillé une partie."},
    {38, "Fin de fichier atteinte."},
    {50, "Cette demande n'est pas prise en charge."},
    {80, "Le fichier existe."},
    {87, "Paramètre incorrect."},
    {109, "Le canal de communication a été fermé."},
    {112, "Espace insuffisant sur le disque."},
    {123, "La syntaxe du nom de fichier, de répertoire ou de volume est incorrecte."},
    {131, "Tentative de déplacement du pointeur de fichier avant le début du fichier."},
    {132, "Le pointeur de fichier ne peut pas être positionné sur le périphérique ou le fichier spécifié."},
    {145, "Le répertoire n'est pas vide."},
    {170, "La ressource demandée est en cours d'utilisation."},
    {183, "Impossible de créer un fichier déjà existant."},
    {206, "Le nom de fichier ou l'extension est trop long."},
    {223, "La taille du fichier dépasse la limite autorisée et ne peut pas être enregistrée."},
    {267, "Nom de répertoire non valide."},
    {1009, "La base de données du Registre de configuration est endommagée."},
    {1052, "Le contrôle demandé n'est pas valide pour ce service."},
    {1053, "Le service n'a pas répondu assez vite à la demande de lancement ou de contrôle."},
    {1056, "Une instance du service s'exécute déjà."},
    {1057, "Le nom de compte n'est pas valide ou n'existe pas, ou le mot de passe n'est pas valide pour le nom de compte spécifié."},
    {1058, "Le service ne peut pas être démarré parce qu'il est désactivé."},
    {1060, "Le service spécifié n'existe pas en tant que service installé."},
    {1061, "Le service ne peut pas accepter de messages de contrôle pour l'instant."},
    {1062, "Le service n'a pas été démarré."},
    {1067, "Le processus s'est arrêté de façon inattendue."},
    {1069, "Le service n'a pas démarré en raison d'un échec de l'ouverture de session."},
    {1073, "Le service spécifié existe déjà."},
    {1117, "La demande n'a pas pu être exécutée en raison d'une erreur de périphérique d'E/S."},
    {1460, "Cette opération a expiré car le délai d'attente est dépassé."},
    {1921, "Le nom du fichier ne peut pas être résolu par le système."},
};

// One row of the errno texts. Unlike the Windows texts, these have no final full stop. The table
// is also wider than the translation: ECONNREFUSED has its own wording here but translates to the
// general code 31.
struct TErrnoText {
  int Errno;
  const char* Text;
};

// The wording of the C library's French catalogue.
constexpr TErrnoText kErrnoMessages[] = {
    {EPERM, "Opération non permise"},
    {ENOENT, "Aucun fichier ou dossier de ce type"},
    {ESRCH, "Aucun processus de ce type"},
    {EINTR, "Appel système interrompu"},
    {EIO, "Erreur d'entrée/sortie"},
    {ENXIO, "Aucun périphérique ou adresse"},
    {E2BIG, "Liste d'arguments trop longue"},
    {ENOEXEC, "Erreur de format pour exec()"},
    {EBADF, "Mauvais descripteur de fichier"},
    {ECHILD, "Aucun processus enfant"},
    {EAGAIN, "Ressource temporairement non disponible"},
    {ENOMEM, "Impossible d'allouer de la mémoire"},
    {EACCES, "Permission non accordée"},
    {EFAULT, "Mauvaise adresse"},
    {EBUSY, "Périphérique ou ressource occupé"},
    {EEXIST, "Le fichier existe"},
    {EXDEV, "Lien croisé de périphérique non valable"},
    {ENODEV, "Aucun périphérique de ce type"},
    {ENOTDIR, "N'est pas un dossier"},
    {EISDIR, "Est un dossier"},
    {EINVAL, "Argument invalide"},
    {ENFILE, "Trop de fichiers ouverts dans le système"},
    {EMFILE, "Trop de fichiers ouverts"},
    {ENOTTY, "Ioctl() inapproprié pour un périphérique"},
    {ETXTBSY, "Fichier texte occupé"},
    {EFBIG, "Fichier trop gros"},
    {ENOSPC, "Aucun espace disponible sur le périphérique"},
    {ESPIPE, "Recherche illégale"},
    {EROFS, "Système de fichiers accessible en lecture seulement"},
    {EMLINK, "Trop de liens"},
    {EPIPE, "Relais brisé (pipe)"},
    {EDEADLK, "Blocage évité des accès aux ressources"},
    {ENAMETOOLONG, "Nom de fichier trop long"},
    {ENOLCK, "Aucun verrou disponible"},
    {ENOSYS, "Fonction non implantée"},
    {ENOTEMPTY, "Dossier non vide"},
    {ELOOP, "Trop de niveaux de liens symboliques"},
    {EOVERFLOW, "Valeur trop grande pour le type de données défini"},
    {EILSEQ, "Octet invalide ou incomplet dans une chaîne multi-octets ou étendue"},
    {ENOTSOCK, "Opération de socket sur un objet qui n'est pas une socket"},
    {EADDRINUSE, "Adresse déjà utilisée"},
    {EADDRNOTAVAIL, "Ne peut attribuer l'adresse demandée"},
    {ENETDOWN, "Le réseau ne fonctionne pas"},
    {ENETUNREACH, "Le réseau n'est pas accessible"},
    {ECONNABORTED, "Connexion abandonnée par le logiciel"},
    {ECONNRESET, "Connexion ré-initialisée par le correspondant"},
    {ENOBUFS, "Aucun espace tampon disponible"},
    {ENOTCONN, "Le point de terminaison de transport n'est pas connecté"},
    {ETIMEDOUT, "Connexion terminée par expiration du délai d'attente"},
    {ECONNREFUSED, "Connexion refusée"},
    {EHOSTUNREACH, "Aucune route vers l'hôte"},
    {ESTALE, "Descripteur de fichier NFS obsolète"},
    {EDQUOT, "Quota de disque dépassé"},
    {ENOMEDIUM, "Aucun média n'a été trouvé"},
    {ECANCELED, "Opération annulée"},
    {EOPNOTSUPP, "Opération non supportée"},
};

// stat follows symbolic links, so a link to a folder counts as a folder. Any failure of stat gives
// false, not just a missing entry. The call may overwrite errno, which is harmless to the caller
// below because it works on its own copy.
bool IsFolder(const std::string& Path) {
  struct stat st {};
  return ::stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

uint32_t WinErrorFromErrno(int Errno) {
  // No row holds 0, so without this test a success would fall through to code 31.
  if (Errno == 0) return winerr::ERROR_SUCCESS;
  for (const auto& e : kErrnoTable)
    if (e.Errno == Errno) return e.Code;
  return winerr::ERROR_GEN_FAILURE;
}

// The disk is consulted after the failure, so the answer reflects its state at this moment. For
// ENOENT on /data/a/b.txt, the result is 2 if /data/a is a folder and 3 if it is not.
uint32_t WinErrorFromErrnoForPath(int Errno, const std::string& Path) {
  if (Errno == ENOENT) {
    // An empty path has no folder to look up, so it is answered as 3 straight away.
    if (Path.empty()) return winerr::ERROR_PATH_NOT_FOUND;
    // The name is expanded first so that a bare relative name also has a folder to test.
    const std::string folder = ExtractFilePath(ExpandFileName(Path));
    if (!folder.empty() && !IsFolder(folder)) return winerr::ERROR_PATH_NOT_FOUND;
  }
  // Reached by ENOENT when the folder exists or none could be extracted, and by other errno
  // values, which never touch the disk.
  return WinErrorFromErrno(Errno);
}

std::string SysErrorMessage(uint32_t Code) {
  for (const auto& m : kMessages)
    if (m.Code == Code) return m.Text;
  // For example, 9999 gives "Erreur système 9999.", with the full stop the table's texts also
  // have.
  return "Erreur système " + std::to_string(Code) + ".";
}

std::string ErrnoMessage(int Errno) {
  for (const auto& m : kErrnoMessages)
    if (m.Errno == Errno) return m.Text;
  // Zero has no row either, so it ends here as "Erreur inconnue 0".
  return "Erreur inconnue " + std::to_string(Errno);
}

// The number is kept beside the text so that callers can compare it without parsing the message. A
// code without a row still reads completely: 9999 gives "Erreur système. Code : 9999. Erreur
// système 9999."
EOSError::EOSError(uint32_t Code)
    : std::runtime_error("Erreur système. Code : " + std::to_string(Code) + ". " + SysErrorMessage(Code)),
      FErrorCode(Code) {}

// Throws even for 0, with code 0. Without a path, ENOENT becomes 2 and never 3. The exception
// keeps only the Windows code, so errno values that share one can no longer be told apart.
void RaiseOSErrorFromErrno(int Errno) { throw EOSError(WinErrorFromErrno(Errno)); }
