#!/usr/bin/env bash
# What one small hostile message costs each peer: the peak memory of ulvoBackupRun and
# ulvoRestoreRun answered by a scripted server (ulvoHostilePeer serve), and of the reference
# server (ulvoTestServer) sent a query written by hand (ulvoHostilePeer send), one fresh process
# per case. Each message is refused or read with a peak under 300 MiB (the target); the script
# prints every case's outcome and peak, and ends with status 1 when a peak passes the target.
# Not run by CI.
#
#   bash bench/hostile_peaks.sh [CASE...]        (default: every case)
#
# Cases, replies to the client:
#   backup:start-lines            start answer whose folder table is 16 M line breaks (66 KB packed)
#   backup:start-lines-numbered   the same with a number per line (64 MB of zeros)
#   backup:start-name             start answer with a 200 MB support name (0.8 MB packed)
#   restore:catalogue-lines       catalogue whose backup log is 16 M line breaks
#   restore:catalogue-folders     catalogue of one file whose folder table is 16 M lines and numbers
#   restore:catalogue-records     catalogue of 20 M file records (500 MB once unpacked)
# queries to the server:
#   server:start-lines            start packet whose error lines are 16 M line breaks
#   server:check-lines            check packet whose error lines are 16 M line breaks
#   server:check-folders          check packet whose folder table is 16 M lines and numbers, no file
#   server:group-keepalives       grouped packet of 10 M keep-alive queries (0.9 MB packed)
#
# Environment: BIN=DIR takes the programs from another build folder (laid out as build/bench);
# KEEP_BENCH_DIR=1 keeps the temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || CASES=(backup:start-lines backup:start-lines-numbered backup:start-name
  restore:catalogue-lines restore:catalogue-folders restore:catalogue-records server:start-lines
  server:check-lines server:check-folders server:group-keepalives)
TARGET_KIB=$((300 * 1024))

. bench/common.sh
bench_tools
bench_programs ulvoBackupRun ulvoRestoreRun ulvoTestServer ulvoHostilePeer
bench_workdir ulvo-hostile
bench_secrets
PEER=$BIN/bench/ulvoHostilePeer

# The PKI and the client's certificate container, made by the reference server.
start_server
stop_server
CERT=$WORK/pki/client.nvc

# A hostile server on its own port: sets PEER_PID and PEER_PORT.
start_peer() {
  "$PEER" serve --pki "$WORK/pki" "$1" > "$WORK/peer.log" 2>&1 &
  PEER_PID=$!
  PEER_PORT=$(listening_port "$WORK/peer.log" 600) || exit 1
}
stop_peer() {
  kill "$PEER_PID" 2>/dev/null || true
  wait "$PEER_PID" 2>/dev/null || true
}

# Runs a command under /usr/bin/time -v, whatever its status: sets STATUS, RSS (KiB) and SAID
# (its last line of output).
run_measured() {
  local log=$1; shift
  set +e
  /usr/bin/time -v "$@" > "$log.out" 2> "$log.time"
  STATUS=$?
  set -e
  RSS=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log.time")
  # The program's last line, on its output or (before /usr/bin/time's report) its errors.
  SAID=$( (grep -v '^\s*$' "$log.out" || true) | tail -1 | cut -c1-110)
  [ -n "$SAID" ] || SAID=$( (grep -v -E '^\s|^Command (exited|being timed)' "$log.time" || true) | tail -1 | cut -c1-110)
}

RESULTS=$WORK/results
: > "$RESULTS"
over=0
for c in "${CASES[@]}"; do
  side=${c%%:*}
  name=${c#*:}
  case $side in
    backup|restore)
      start_peer "$name"
      mkdir -p "$WORK/src" "$WORK/dest"
      echo "un fichier" > "$WORK/src/a"
      if [ "$side" = backup ]; then
        run_measured "$WORK/$name" env ULVO_DATA_KEY="$DATA_KEY" "$BIN/tools/ulvoBackupRun/ulvoBackupRun" --server "127.0.0.1:$PEER_PORT" \
          --user bench --support support-bench --cert "$CERT" --quiet "$WORK/src"
        who=ulvoBackupRun
      else
        run_measured "$WORK/$name" env ULVO_DATA_KEY="$DATA_KEY" "$BIN/tools/ulvoRestoreRun/ulvoRestoreRun" --server "127.0.0.1:$PEER_PORT" \
          --user bench --support support-bench --cert "$CERT" --quiet "$WORK/dest"
        who=ulvoRestoreRun
      fi
      stop_peer
      ;;
    server)
      start_server
      "$PEER" send --server "127.0.0.1:$PORT" --cert "$CERT" "$name" > "$WORK/$name.out" 2>&1 || true
      RSS=$(server_hwm)
      STATUS=-
      SAID=$(tail -1 "$WORK/$name.out" | cut -c1-110 || true)
      stop_server
      who=ulvoTestServer
      ;;
    *) echo "unknown case: $c" >&2; exit 2 ;;
  esac
  printf '%-16s %-22s %8.1f MiB  status %-3s %s\n' "$who" "$name" "$(awk -v k="$RSS" 'BEGIN { print k / 1024 }')" \
    "$STATUS" "$SAID" |
    tee -a "$RESULTS"
  [ "$RSS" -lt "$TARGET_KIB" ] || over=1
done
echo
if [ "$over" = 0 ]; then echo "every peak under 300 MiB"; else echo "a peak passed 300 MiB"; fi
exit $over
