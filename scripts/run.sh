#!/usr/bin/env bash
# The main job: builds the release build, starts the reference backup server on 127.0.0.1
# with a test PKI made in a temporary folder, and lets the backup service ulvoSvc (run in the
# foreground, with $PUBLIC pointing to a temporary data folder and the current account as its
# one user) back up a folder when asked the way the console asks. It prints what the settings
# file and the service's daily log recorded and what the server stored, restores the backup
# with ulvoRestoreRun, compares it with the source, and stops everything. Everything it makes
# goes away at the end; nothing outside the temporary folder is touched.
#
#   bash scripts/run.sh [FOLDER]
#
# Without FOLDER it backs up a small generated tree.
set -euo pipefail
cd "$(dirname "$0")/.."

SOURCE=
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  SOURCE=$1
  shift
fi
if [ $# -gt 0 ]; then
  echo "usage: bash scripts/run.sh [FOLDER]" >&2
  exit 2
fi
# Refused before anything is built: a typo should not cost a build.
if [ -n "$SOURCE" ] && [ ! -d "$SOURCE" ]; then
  echo "Dossier introuvable : $SOURCE" >&2
  exit 2
fi

bash scripts/install-deps.sh
cmake --preset default >/dev/null
# Only the programs the run needs: the tests are built by scripts/test.sh.
cmake --build --preset default -j "$(nproc)" --target ulvoTestServer ulvoSvc ulvoRestoreRun

BIN=build/default
WORK=$(mktemp -d /tmp/ulvo-run.XXXXXX)
SERVER_PID=
SERVICE_PID=
stop() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$SERVICE_PID"
  stop "$SERVER_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Throwaway secrets for this run only: the server and the restore take them from the
# environment, the service from the user's settings file (the service gets none of them).
rand() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }
export ULVO_ACCOUNT_PASSWORD=$(rand) ULVO_ACCOUNT_CKEY=$(rand) ULVO_CONTAINER_PASSWORD=$(rand)
export ULVO_DATA_KEY=$(rand)

if [ -z "$SOURCE" ]; then
  SOURCE="$WORK/Mes documents"
  mkdir -p "$SOURCE/photos d'été/2024" "$SOURCE/vide"
  : > "$SOURCE/fichier vide.txt"
  echo "Bonjour, ceci est une sauvegarde de démonstration." > "$SOURCE/lisez-moi.txt"
  head -c 524288 /dev/urandom > "$SOURCE/photos d'été/un bloc exact.bin"
  head -c 3000000 /dev/urandom > "$SOURCE/photos d'été/2024/plage.jpg"
  seq 1 200000 > "$SOURCE/nombres.csv"
fi
SOURCE_ABS=$(realpath "$SOURCE")

# The server prints its port, then a summary after every backup.
"$BIN/testserver/ulvoTestServer" --pki "$WORK/pki" --store "$WORK/store" --account "demo:demo" \
  --support-name "Support de démonstration" --total-size 10737418240 --keep-all --quiet > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
PORT=
for _ in $(seq 1 100); do
  PORT=$(sed -n 's/^Listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/server.log")
  [ -n "$PORT" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
[ -n "$PORT" ] || { cat "$WORK/server.log" >&2; echo "The test server did not start." >&2; exit 1; }
echo "== Test server listening on 127.0.0.1:$PORT"

# ---- The user's folder as the console leaves it: settings, certificate copy, selection. ----
export PUBLIC="$WORK/public"
DATA="$PUBLIC/ulvo Merovan Solutions"
USERDIR="$DATA/Users/$(id -un)"
INI="$USERDIR/ulvoMui.ini"
mkdir -p "$DATA/logs" "$USERDIR/certificat"
chmod 0700 "$USERDIR" "$USERDIR/certificat"
install -m 0600 "$WORK/pki/client.nvc" "$USERDIR/certificat/client.nvc"
# The scrambled form the console stores secrets in: the length plus 42 in two hexadecimal
# digits, then 250 filler bytes with the clear bytes at every second place from the third.
scramble() {
  od -An -tu1 -N250 /dev/urandom | awk -v c="$1" '
    { for (i = 1; i <= NF; i++) f[n++] = 65 + ($i % 26) }
    END {
      l = length(c); out = sprintf("%02X", l + 42)
      for (i = 0; i < 250; i++) {
        p = i + 3; k = (p - 3) / 2
        out = out ((p % 2 == 1 && k < l) ? substr(c, k + 1, 1) : sprintf("%c", f[i]))
      }
      print out
    }'
}
(
  umask 077
  printf '%s\n' "[CONNECT]" "adresseip=127.0.0.1:$PORT" "login=demo" \
    "password=$(scramble "$ULVO_ACCOUNT_PASSWORD")" "certificat=$USERDIR/certificat/client.nvc" \
    "pwdcert=$(scramble "$ULVO_CONTAINER_PASSWORD")" "Keycom=$(scramble "$ULVO_ACCOUNT_CKEY")" \
    "KeyData=$(scramble "$ULVO_DATA_KEY")" "SupportID=demo" \
    "[COMPATIBILITY]" "UseVSS=0" \
    "[CALENDAR]" "SELECT=3" "HEURE=01:00" "JOUR1=0" "JOUR2=0" "JOUR3=0" "JOUR4=0" "JOUR5=0" "JOUR6=0" "JOUR7=0" \
    "SauvegardeAFaire=0" > "$INI"
  # The selection file holds its entries in the Windows-1252 code page, one a line.
  if ! printf '%s/\r\n' "$SOURCE_ABS" | iconv -f UTF-8 -t CP1252 > "$USERDIR/directoryBackup.dir" 2>/dev/null; then
    echo "Le chemin « $SOURCE_ABS » ne s'écrit pas dans la page de code Windows-1252 du service." >&2
    exit 2
  fi
)

# ---- The service, in the foreground, until the backup has run. ----
LOG="$DATA/logs/SVC-$(date +%F).log"
STARTED="planificateur actif"
env -u ULVO_ACCOUNT_PASSWORD -u ULVO_ACCOUNT_CKEY -u ULVO_CONTAINER_PASSWORD -u ULVO_DATA_KEY \
  "$BIN/service/program/ulvoSvc" --foreground > "$WORK/service.out" 2>&1 &
SERVICE_PID=$!
for _ in $(seq 1 100); do
  grep -qa "$STARTED" "$LOG" 2>/dev/null && break
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -qa "$STARTED" "$LOG" 2>/dev/null; then
  cat "$WORK/service.out" >&2
  echo "ulvoSvc did not start." >&2
  exit 1
fi
echo "== ulvoSvc running in the foreground (pid $SERVICE_PID), data folder: $DATA"

# The console's "Sauvegarde": "3" in [CALENDAR] "SauvegardeAFaire", written under the lock on
# the folder that every writer of the settings file takes.
echo "== Backing up: $SOURCE"
echo "   asked as the console asks (SauvegardeAFaire=3); the service looks every 15 s"
flock "$USERDIR" sed -i 's/^SauvegardeAFaire=.*/SauvegardeAFaire=3/' "$INI"
status=1
for _ in $(seq 1 600); do
  if grep -q '^DerniereSauvegardeReussie=' "$INI" && grep -q '^SauvegardeAFaire=0' "$INI" &&
     [ ! -e "$USERDIR/tmpulvo" ]; then
    status=0
    break
  fi
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.5
done
[ "$status" -eq 0 ] || echo "== The service did not finish the backup within 5 minutes." >&2
# SIGTERM is the service's stop request.
stop "$SERVICE_PID"
SERVICE_PID=

echo "== What the settings file recorded ($INI):"
grep -E '^(SauvegardeAFaire|JourDerniereSauvegarde|DerniereSauvegardeReussie|DateDerniereSauvegardeReussie|DateDerniereSauvegardeEchouee|TAILLEUSED)=' "$INI" | sed 's/^/   /' || true
echo "== The service's daily log (${LOG##*/}), without its lines of stars:"
iconv -f CP1252 -t UTF-8 "$LOG" | tr -d '\r' | grep -vE '> [*+]+$' | sed 's/^/   /' || true
grep -q '^DerniereSauvegardeReussie=1' "$INI" || status=1

# The summary follows the terminate answer; give the server a moment to print it.
for _ in $(seq 1 20); do grep -q '^Backup of support' "$WORK/server.log" && break; sleep 0.1; done
echo "== What the server stored (every commit decrypted and checked against its digests):"
# The count and the total, then any fault the server found; not every path.
sed -n 's/^Backup of support [^ ]* ended: \([0-9]*\) files, \([0-9]*\) bytes used.*/\1 fichiers, \2 octets/p' "$WORK/server.log"
sed -n '/^Backup of support/,$ { /^  ! /p }' "$WORK/server.log"
[ "$status" -eq 0 ] || echo "== La sauvegarde du service a échoué."

# ---- Restore: the backup comes back into a fresh folder and is compared with the source. ----
if [ "$status" -eq 0 ]; then
  RESTORED="$WORK/restauration"
  echo "== Restoring the backup into: $RESTORED"
  "$BIN/tools/ulvoRestoreRun/ulvoRestoreRun" --server "127.0.0.1:$PORT" --user demo --support demo \
    --cert "$WORK/pki/client.nvc" --quiet "$RESTORED" || status=$?
  # A file is restored under the folder at its full original path.
  COPY="$RESTORED$SOURCE_ABS"
  summary() { find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{n++; b+=$1} END {printf "%d files, %d bytes", n, b}'; }
  echo "   source:   $(summary "$SOURCE_ABS")"
  echo "   restored: $(summary "$COPY")"
  # Byte comparison of every file (a backup holds files: empty folders do not come back).
  same=1
  if [ "$(cd "$SOURCE_ABS" && find . -type f | sort)" != "$(cd "$COPY" 2>/dev/null && find . -type f | sort)" ]; then
    same=0
  else
    while IFS= read -r -d '' f; do cmp -s "$SOURCE_ABS/$f" "$COPY/$f" || { echo "   differs: $f" >&2; same=0; }; done \
      < <(cd "$SOURCE_ABS" && find . -type f -print0)
  fi
  if [ "$status" -eq 0 ] && [ "$same" -eq 1 ]; then
    echo "== Byte comparison (cmp of every file): the restored files equal the source"
  else
    echo "== Byte comparison: the restored files DIFFER from the source" >&2
    [ "$status" -ne 0 ] || status=1
  fi
fi
exit $status
