#!/usr/bin/env bash
# The main job: builds the release build, starts the reference backup server on 127.0.0.1
# with a test PKI made in a temporary folder, backs up a folder with the engine's own run
# (a small generated tree, or the folder given as argument), prints the result and what the
# server stored, and stops the server. Everything it makes goes away at the end.
#
#   bash scripts/run.sh [FOLDER] [OPTION...]
#
# Options after the folder go to ulvoBackupRun as they are (--utf8, --threads N, --quiet...).
set -euo pipefail
cd "$(dirname "$0")/.."

SOURCE=
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  SOURCE=$1
  shift
fi
# Refused before anything is built: a typo should not cost a build.
if [ -n "$SOURCE" ] && [ ! -d "$SOURCE" ] && [ ! -f "$SOURCE" ]; then
  echo "Dossier introuvable : $SOURCE" >&2
  exit 2
fi

bash scripts/install-deps.sh
cmake --preset default >/dev/null
# Only the two programs the run needs: the tests are built by scripts/test.sh.
cmake --build --preset default -j "$(nproc)" --target ulvoTestServer ulvoBackupRun

BIN=build/default
WORK=$(mktemp -d /tmp/ulvo-run.XXXXXX)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Throwaway secrets for this run only, from the environment as the programs expect them.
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
# The server prints its port, then a summary after every backup.
"$BIN/testserver/ulvoTestServer" --pki "$WORK/pki" --store "$WORK/store" --account "demo:support-demo" \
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

echo "== Backing up: $SOURCE"
status=0
"$BIN/tools/ulvoBackupRun/ulvoBackupRun" --server "127.0.0.1:$PORT" --user demo --support support-demo \
  --cert "$WORK/pki/client.nvc" "$@" "$SOURCE" || status=$?

# The summary follows the terminate answer; give the server a moment to print it.
for _ in $(seq 1 20); do grep -q '^Backup of support' "$WORK/server.log" && break; sleep 0.1; done
echo "== What the server stored (every commit decrypted and checked against its digests):"
# The count and the total, then any fault the server found; not every path.
sed -n 's/^Backup of support [^ ]* ended: \([0-9]*\) files, \([0-9]*\) bytes used.*/\1 fichiers, \2 octets/p' "$WORK/server.log"
sed -n '/^Backup of support/,$ { /^  ! /p }' "$WORK/server.log"
case $status in
  0) ;;
  4) echo "== Sauvegarde terminée, mais des fichiers n'ont pas été sauvegardés (voir ci-dessus)." ;;
  *) echo "== La sauvegarde a échoué (statut $status)." ;;
esac
# ---- Restore: the backup comes back into a fresh folder and is compared with the source. ----
if [ "$status" -eq 0 ]; then
  RESTORED="$WORK/restauration"
  echo "== Restoring the backup into: $RESTORED"
  "$BIN/tools/ulvoRestoreRun/ulvoRestoreRun" --server "127.0.0.1:$PORT" --user demo --support support-demo \
    --cert "$WORK/pki/client.nvc" --quiet "$RESTORED" || status=$?
  # A file is restored under the folder at its full original path.
  SOURCE_ABS=$(realpath "$SOURCE")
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
