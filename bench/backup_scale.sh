#!/usr/bin/env bash
# The backup at scale: trees of many small files (1-4 KiB each, in nested folders) backed up by
# ulvoBackupRun (to ulvoTestServer on 127.0.0.1) and by restic (to a local repository) in the
# same run, one after the other, each size in turn. Prints for every run its wall time, files/s,
# MB/s and the peak memory of the client, and for the engine also the test server's peak memory
# and CPU time; then the ratios to restic and the memory per file from the slope between sizes.
# Not run by CI.
#
#   bash bench/backup_scale.sh [SIZE...]          (default: 100000 300000 1000000 files)
#
# Environment: REPS=N repeats each size N times, the tools' order alternating (default 1);
# RESTIC=0 runs the engine alone; THREADS=N is passed to ulvoBackupRun as --threads;
# KEEP_BENCH_DIR=1 keeps the temporary folder; TREE=DIR takes the tree that an earlier run
# kept (DIR/tree) instead of generating one; BIN=DIR takes ulvoBackupRun and ulvoTestServer
# from another build folder (laid out as build/bench) instead of building build/bench.
#
# The largest tree is generated once, in parts of 10,000 files; a size of N files backs up the
# first N / 10,000 parts (so sizes are multiples of 10,000), given to both tools as the same
# list of sources. Each engine run starts a fresh test server with an empty store, so that the
# first backup sends everything and the server's peak memory belongs to that size; each restic
# run starts from a fresh repository. Both then make an unchanged second backup. The machine may
# be shared: the load average is printed at the start and at the end, and the ratios of one run
# are what to compare.
set -euo pipefail
cd "$(dirname "$0")/.."
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(100000 300000 1000000)
REPS=${REPS:-1}
RESTIC=${RESTIC:-1}
PART=10000
for n in "${SIZES[@]}"; do
  if ! [[ "$n" =~ ^[0-9]+$ ]] || [ "$n" -lt "$PART" ] || [ $((n % PART)) -ne 0 ]; then
    echo "sizes are multiples of $PART: $n" >&2
    exit 2
  fi
done

. bench/common.sh
if [ "$RESTIC" = 1 ]; then bench_tools restic; else bench_tools; fi
bench_programs ulvoBackupRun ulvoTestServer
bench_workdir ulvo-scale
bench_secrets

MAX=0
for n in "${SIZES[@]}"; do [ "$n" -gt "$MAX" ] && MAX=$n; done
echo "== load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
TREE_ROOT=$WORK/tree
if [ -n "${TREE:-}" ]; then
  TREE_ROOT=$(cd "$TREE" && pwd)/tree
  [ -d "$(printf '%s/p%03d' "$TREE_ROOT" $((MAX / PART - 1)))" ] || { echo "$TREE_ROOT holds fewer than $MAX files" >&2; exit 2; }
  echo "== Taking the tree in $TREE_ROOT"
else
echo "== Generating $MAX files of 1-4 KiB in $TREE_ROOT"
python3 - "$TREE_ROOT" "$MAX" "$PART" <<'PY'
import os, random, sys
root, files, part = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261217)
text = b"".join(b"ligne %06d du journal de sauvegarde, tout va bien\n" % i for i in range(200))
# Each part: 20 folders of 5 sub-folders of 100 files, as a home folder nests its documents.
for i in range(files):
    p, r = divmod(i, part)
    folder = os.path.join(root, "p%03d" % p, "dossier %02d" % (r // 500), "sous-dossier %d" % (r // 100 % 5))
    if r % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    size = rng.randint(1024, 4096)
    half = size // 2
    off = rng.randrange(len(text) - size)
    with open(os.path.join(folder, "fichier %05d é.txt" % r), "wb") as f:
        f.write(os.urandom(half) + text[off:off + size - half])
PY
fi
sync

# One line per run: size rep tool run wall rss cpu server-rss server-cpu
RESULTS=$WORK/results
: > "$RESULTS"

run_ulvo() {
  local n=$1 rep=$2
  start_server
  local run before
  for run in first second; do
    before=$(server_cpu)
    sync
    measure "$WORK/ulvo-$n-$rep-$run" env ULVO_DATA_KEY="$DATA_KEY" "$BIN/tools/ulvoBackupRun/ulvoBackupRun" --quiet \
      ${THREADS:+--threads "$THREADS"} --server "127.0.0.1:$PORT" --user bench --support support-bench \
      --cert "$WORK/pki/client.nvc" "${SOURCES[@]}"
    echo "$n $rep ulvo $run $WALL $RSS $CPU $(server_hwm) $(awk -v a="$before" -v b="$(server_cpu)" 'BEGIN { printf "%.2f", b - a }')" >> "$RESULTS"
    echo "   ulvo   $run: $(tail -1 "$WORK/ulvo-$n-$rep-$run.out")"
  done
  stop_server
  rm -rf "$WORK/store"
}

run_restic() {
  local n=$1 rep=$2 run
  rm -rf "$WORK/repo"
  restic -r "$WORK/repo" init --quiet >/dev/null
  for run in first second; do
    sync
    measure "$WORK/restic-$n-$rep-$run" restic -r "$WORK/repo" backup --quiet "${SOURCES[@]}"
    echo "$n $rep restic $run $WALL $RSS $CPU - -" >> "$RESULTS"
    echo "   restic $run: ${WALL} s"
  done
  rm -rf "$WORK/repo"
}

for n in "${SIZES[@]}"; do
  SOURCES=()
  for ((p = 0; p < n / PART; p++)); do SOURCES+=("$(printf '%s/p%03d' "$TREE_ROOT" "$p")"); done
  # Both tools read the tree from the page cache (as far as it holds it).
  bench_warm_tree "${SOURCES[@]}"
  for ((rep = 1; rep <= REPS; rep++)); do
    echo "== $n files, round $rep (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    if [ "$RESTIC" = 1 ] && [ $((rep % 2)) -eq 0 ]; then
      run_restic "$n" "$rep"; run_ulvo "$n" "$rep"
    else
      run_ulvo "$n" "$rep"
      [ "$RESTIC" = 1 ] && run_restic "$n" "$rep"
    fi
  done
done
echo "== load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

BYTES_PER_FILE=$(du -sb "$TREE_ROOT/p000" | awk -v p="$PART" '{ print $1 / p }')
echo
bench_python "$RESULTS" "$BYTES_PER_FILE" <<'PY'
import sys
from collections import defaultdict
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
bytes_per_file = float(sys.argv[2])
# Medians over the rounds of each (size, tool, run).
by = defaultdict(list)
for n, rep, tool, run, wall, rss, cpu, srss, scpu in rows:
    by[(int(n), tool, run)].append((float(wall), int(rss), float(cpu),
                                     None if srss == "-" else int(srss), None if scpu == "-" else float(scpu)))
table = {}
for k, v in by.items():
    table[k] = tuple(med([x[i] for x in v]) if v[0][i] is not None else None for i in range(5))
print("%-8s %-7s %-7s %9s %10s %8s %10s %10s %11s %11s" % ("files", "tool", "run", "wall s", "files/s", "MB/s",
      "peak MiB", "CPU s", "server MiB", "server CPU"))
for (n, tool, run) in sorted(table):
    wall, rss, cpu, srss, scpu = table[(n, tool, run)]
    print("%-8d %-7s %-7s %9.2f %10.0f %8.1f %10.1f %10.2f %11s %11s" % (
        n, tool, run, wall, n / wall if wall else 0, n * bytes_per_file / 1e6 / wall if wall else 0, rss / 1024, cpu,
        "-" if srss is None else "%.1f" % (srss / 1024), "-" if scpu is None else "%.2f" % scpu))
print()
sizes = sorted({n for (n, _, _) in table})
for n in sizes:
    u, r = table.get((n, "ulvo", "first")), table.get((n, "restic", "first"))
    u2, r2 = table.get((n, "ulvo", "second")), table.get((n, "restic", "second"))
    line = "%d files:" % n
    if u and r:
        line += " first backup files/s ulvo / restic = %.2f;" % (r[0] / u[0])
    if u2 and r2:
        line += " unchanged backup wall ulvo / restic = %.2f;" % (u2[0] / r2[0])
    if u:
        line += " client CPU %.1f us/file, server CPU %.1f us/file" % (u[2] / n * 1e6, (u[4] or 0) / n * 1e6)
    print(line)

def slope(tool, run, col):
    pts = [(n, table[(n, tool, run)][col]) for n in sizes if (n, tool, run) in table and table[(n, tool, run)][col] is not None]
    if len(pts) < 2:
        return None
    mx = sum(p[0] for p in pts) / len(pts); my = sum(p[1] for p in pts) / len(pts)
    den = sum((p[0] - mx) ** 2 for p in pts)
    return sum((p[0] - mx) * (p[1] - my) for p in pts) / den * 1024 if den else None
print()
for tool, run, col, what in (("ulvo", "first", 1, "client"), ("ulvo", "second", 1, "client"),
                             ("ulvo", "first", 3, "server"), ("ulvo", "second", 3, "server"),
                             ("restic", "first", 1, "client"), ("restic", "second", 1, "client")):
    s = slope(tool, run, col)
    if s is not None:
        print("memory per file (slope of peak memory), %-6s %-6s backup, %s: %.0f bytes" % (tool, run, what, s))
big = sizes[-1]
if (big, "ulvo", "first") in table:
    peak = max(table[(big, "ulvo", r)][1] for r in ("first", "second") if (big, "ulvo", r) in table) / 1024
    print("ulvo client peak memory at %d files: %.1f MiB (target <= 256 MiB at 1,000,000)" % (big, peak))
PY
