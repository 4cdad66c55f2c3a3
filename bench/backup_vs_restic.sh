#!/usr/bin/env bash
# Measures a backup run of the engine (ulvoBackupRun to ulvoTestServer on 127.0.0.1) side by
# side with restic backing up the same tree to a local repository: a first backup and an
# unchanged second one, each with its wall time, MB/s, files/s and peak memory. Not run by CI.
#
#   bash bench/backup_vs_restic.sh [FILES [MIB]]     (default: 20000 files, 1024 MiB)
#
# The tree is generated in a temporary folder (half random bytes, half repetitive text per
# file, so that packing has real work), and everything is removed at the end. The test server
# runs without the data key: it checks sizes and digests but does not decrypt every commit,
# so the agent's side is what is measured.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${1:-20000}
MIB=${2:-1024}

command -v restic >/dev/null || apt-get install -y restic
[ -x /usr/bin/time ] || apt-get install -y time
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null
BIN=build/bench

WORK=$(mktemp -d /tmp/ulvo-bench.XXXXXX)
SERVER_PID=
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  [ -n "${KEEP_BENCH_DIR:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

rand() { head -c 18 /dev/urandom | base64 | tr -d '/+='; }
export ULVO_ACCOUNT_PASSWORD=$(rand) ULVO_ACCOUNT_CKEY=$(rand) ULVO_CONTAINER_PASSWORD=$(rand)
DATA_KEY=$(rand)
export RESTIC_PASSWORD=$(rand)  # a throwaway repository password

echo "== Generating $FILES files, about $MIB MiB, in $WORK/tree"
python3 - "$WORK/tree" "$FILES" "$MIB" <<'PY'
import os, random, sys
root, files, mib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261217)
total = mib * 1024 * 1024
# Many small files and a few large ones: 95% of the files share 15% of the bytes.
small = int(files * 0.95)
large = files - small
small_avg = max(1, int(total * 0.15 / max(small, 1)))
large_avg = max(1, int(total * 0.85 / max(large, 1)))
text = b"".join(b"ligne %06d du journal de sauvegarde, tout va bien\n" % i for i in range(20000))
for i in range(files):
    folder = os.path.join(root, "dossier %02d" % (i % 40), "sous-dossier %d" % (i % 7))
    os.makedirs(folder, exist_ok=True)
    avg = small_avg if i < small else large_avg
    size = rng.randint(0, 2 * avg)
    half = size // 2
    body = os.urandom(half)
    rest = size - half
    body += (text * (rest // len(text) + 1))[:rest]
    with open(os.path.join(folder, "fichier %05d é.bin" % i), "wb") as f:
        f.write(body)
PY
TOTAL_BYTES=$(du -sb "$WORK/tree" | cut -f1)
COUNT=$(find "$WORK/tree" -type f | wc -l)
echo "   $COUNT files, $TOTAL_BYTES bytes"

"$BIN/testserver/ulvoTestServer" --pki "$WORK/pki" --store "$WORK/store" --account "bench:support-bench" \
  --quiet > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
PORT=
for _ in $(seq 1 100); do
  PORT=$(sed -n 's/^Listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$WORK/server.log")
  [ -n "$PORT" ] && break
  sleep 0.1
done
[ -n "$PORT" ] || { cat "$WORK/server.log" >&2; exit 1; }

# Runs a command under /usr/bin/time -v; sets WALL (s) and RSS (KiB).
measure() {
  local log=$1; shift
  /usr/bin/time -v "$@" > "$log.out" 2> "$log.time" || { cat "$log.out" "$log.time" >&2; exit 1; }
  local wall
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log.time")
  WALL=$(echo "$wall" | awk -F: '{ if (NF == 3) print $1*3600 + $2*60 + $3; else print $1*60 + $2 }')
  RSS=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log.time")
}

# CPU seconds the test server has used so far (user + system).
server_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$SERVER_PID/stat"
}

declare -A R_WALL R_RSS R_SRV
run_ulvo() {
  local before
  before=$(server_cpu)
  measure "$WORK/ulvo-$1" env ULVO_DATA_KEY="$DATA_KEY" "$BIN/tools/ulvoBackupRun/ulvoBackupRun" --quiet \
    --server "127.0.0.1:$PORT" --user bench --support support-bench --cert "$WORK/pki/client.nvc" "$WORK/tree"
  R_WALL[ulvo-$1]=$WALL; R_RSS[ulvo-$1]=$RSS
  R_SRV[ulvo-$1]=$(awk -v a="$before" -v b="$(server_cpu)" 'BEGIN { printf "%.2f", b - a }')
  tail -1 "$WORK/ulvo-$1.out"
}
run_restic() {
  measure "$WORK/restic-$1" restic -r "$WORK/repo" backup --quiet "$WORK/tree"
  R_WALL[restic-$1]=$WALL; R_RSS[restic-$1]=$RSS
}

sync
echo "== ulvo: first backup";     run_ulvo first
echo "== ulvo: unchanged backup"; run_ulvo second
restic -r "$WORK/repo" init --quiet >/dev/null
sync
echo "== restic: first backup";     run_restic first
echo "== restic: unchanged backup"; run_restic second
# What the test server stored, for the record.
grep '^Backup of support' "$WORK/server.log" | tail -1
echo "   server-side errors: $(grep -c "^  ! " "$WORK/server.log" || true)"

echo
printf "%-22s %10s %10s %12s %12s\n" "run" "wall (s)" "MB/s" "files/s" "peak MiB"
for k in ulvo-first restic-first ulvo-second restic-second; do
  awk -v k="$k" -v w="${R_WALL[$k]}" -v r="${R_RSS[$k]}" -v b="$TOTAL_BYTES" -v n="$COUNT" \
    'BEGIN { printf "%-22s %10.2f %10.1f %12.0f %12.1f\n", k, w, (w > 0 ? b / 1e6 / w : 0), (w > 0 ? n / w : 0), r / 1024 }'
done
echo
awk -v a="${R_WALL[ulvo-first]}" -v b="${R_WALL[restic-first]}" -v c="${R_WALL[ulvo-second]}" \
    -v d="${R_WALL[restic-second]}" 'BEGIN {
  printf "first backup: ulvo throughput / restic throughput = %.2f (target >= 1)\n", (a > 0 ? b / a : 0)
  printf "unchanged backup: ulvo wall / restic wall = %.2f (target <= 1)\n", (d > 0 ? c / d : 0) }'
echo "test server CPU during the ulvo runs: ${R_SRV[ulvo-first]} s (first), ${R_SRV[ulvo-second]} s (unchanged)"
awk -v a="${R_RSS[ulvo-first]}" -v b="${R_RSS[ulvo-second]}" 'BEGIN {
  m = (a > b ? a : b) / 1024; printf "ulvo peak memory: %.1f MiB (target < 200)\n", m }'
