#!/usr/bin/env bash
# Measures a restore of the console's restore client (ulvoRestoreRun from ulvoTestServer on
# 127.0.0.1) side by side with restic restoring the same tree from its local repository, in
# one run: wall time, MB/s, files/s and peak memory of each, and the ratios. Both restores are
# checked byte for byte against the tree afterwards (not timed). Not run by CI.
#
#   bash bench/restore_vs_restic.sh [FILES [MIB]]     (default: 20000 files, 1024 MiB)
#
# The tree is the one bench/backup_vs_restic.sh generates; it is backed up once by each tool
# (not measured), then each restores it into an empty folder. ULVO_RESTORE_THREADS and
# ULVO_RESTORE_SESSIONS set the restore client's writer threads and sessions (default: its own
# choice); BIN=DIR takes the programs from another build folder (laid out as build/bench).
# Everything is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${1:-20000}
MIB=${2:-1024}

. bench/common.sh
bench_tools restic
JOBS=${JOBS:-$(nproc)} bench_programs ulvoBackupRun ulvoTestServer ulvoRestoreRun
bench_workdir ulvo-rbench
bench_secrets
export ULVO_DATA_KEY=$DATA_KEY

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

start_server --keep-all

echo "== Backing up with both tools (not measured)"
"$BIN/tools/ulvoBackupRun/ulvoBackupRun" --quiet --server "127.0.0.1:$PORT" --user bench --support support-bench \
  --cert "$WORK/pki/client.nvc" "$WORK/tree" > "$WORK/ulvo-backup.out"
restic -r "$WORK/repo" init --quiet >/dev/null
restic -r "$WORK/repo" backup --quiet "$WORK/tree" > /dev/null

THREADS=()
[ -z "${ULVO_RESTORE_THREADS:-}" ] || THREADS=(--threads "$ULVO_RESTORE_THREADS")
[ -z "${ULVO_RESTORE_SESSIONS:-}" ] || THREADS+=(--sessions "$ULVO_RESTORE_SESSIONS")
sync
echo "== ulvo: restore"
measure "$WORK/ulvo-restore" "$BIN/tools/ulvoRestoreRun/ulvoRestoreRun" --quiet "${THREADS[@]}" \
  --server "127.0.0.1:$PORT" --user bench --support support-bench --cert "$WORK/pki/client.nvc" "$WORK/ulvo-out"
U_WALL=$WALL; U_RSS=$RSS
tail -1 "$WORK/ulvo-restore.out"
sync
echo "== restic: restore"
measure "$WORK/restic-restore" restic -r "$WORK/repo" restore latest --target "$WORK/restic-out"
R_WALL=$WALL; R_RSS=$RSS

check() {
  if diff -r --brief "$WORK/tree" "$1$WORK/tree" > "$WORK/diff.txt" 2>&1; then echo "equal"; else
    echo "DIFFERENT ($(wc -l < "$WORK/diff.txt") lines of diff)"; fi
}
echo "   ulvo restore vs tree:   $(check "$WORK/ulvo-out")"
echo "   restic restore vs tree: $(check "$WORK/restic-out")"

echo
printf "%-22s %10s %10s %12s %12s\n" "run" "wall (s)" "MB/s" "files/s" "peak MiB"
for k in ulvo restic; do
  if [ $k = ulvo ]; then w=$U_WALL; r=$U_RSS; else w=$R_WALL; r=$R_RSS; fi
  awk -v k="$k-restore" -v w="$w" -v r="$r" -v b="$TOTAL_BYTES" -v n="$COUNT" \
    'BEGIN { printf "%-22s %10.2f %10.1f %12.0f %12.1f\n", k, w, (w > 0 ? b / 1e6 / w : 0), (w > 0 ? n / w : 0), r / 1024 }'
done
echo
awk -v a="$U_WALL" -v b="$R_WALL" 'BEGIN {
  printf "restore: ulvo throughput / restic throughput = %.2f (target >= 1.2)\n", (a > 0 ? b / a : 0) }'
awk -v a="$U_RSS" 'BEGIN { printf "ulvo peak memory: %.1f MiB (target < 200)\n", a / 1024 }'
