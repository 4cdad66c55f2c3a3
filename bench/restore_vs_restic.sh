#!/usr/bin/env bash
# Measures a restore of the console's restore client (ulvoRestoreRun from ulvoTestServer on
# 127.0.0.1) side by side with restic restoring the same tree from its local repository, in
# one run: wall time, MB/s, files/s, client CPU per file (and the test server's), and peak
# memory of each, and the ratios round by round. The first round's restores are checked byte
# for byte against the tree afterwards (not timed). Not run by CI.
#
#   bash bench/restore_vs_restic.sh [FILES [MIB]]     (default: 20000 files, 1024 MiB)
#
# The tree is the one bench/backup_vs_restic.sh generates, or TREE=DIR (an existing tree, only
# read: the kernel source tree that bench/kernel_tree.sh unpacks, for one). It is backed up
# once by each tool (not measured), then REPS=N rounds (default 1) each restore it into an
# empty folder, the tools' order alternating; the medians are printed with the load average
# (the machine may be shared: compare the ratios of one run). ULVO_RESTORE_THREADS and
# ULVO_RESTORE_SESSIONS set the restore client's writer threads and sessions (default: its own
# choice); BIN=DIR takes the programs from another build folder (laid out as build/bench).
# Everything is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${1:-20000}
MIB=${2:-1024}
REPS=${REPS:-1}

. bench/common.sh
bench_tools restic
JOBS=${JOBS:-$(nproc)} bench_programs ulvoBackupRun ulvoTestServer ulvoRestoreRun
bench_workdir ulvo-rbench
bench_secrets
export ULVO_DATA_KEY=$DATA_KEY

bench_tree "$FILES" "$MIB"
bench_warm_tree "$SRC"

start_server --keep-all

echo "== Backing up with both tools (not measured)"
# A tree with links to folders it holds elsewhere (the kernel's) completes with those links
# left out (status 4): each is read once, through its own path.
ACCEPT_STATUS=4 measure "$WORK/ulvo-backup" "$BIN/tools/ulvoBackupRun/ulvoBackupRun" --quiet \
  --server "127.0.0.1:$PORT" --user bench --support support-bench --cert "$WORK/pki/client.nvc" "$SRC"
restic -r "$WORK/repo" init --quiet >/dev/null
restic -r "$WORK/repo" backup --quiet "$SRC" > /dev/null

OPTIONS=()
[ -z "${ULVO_RESTORE_THREADS:-}" ] || OPTIONS=(--threads "$ULVO_RESTORE_THREADS")
[ -z "${ULVO_RESTORE_SESSIONS:-}" ] || OPTIONS+=(--sessions "$ULVO_RESTORE_SESSIONS")

# The restored copy under OUT equals the tree. A link to a folder is followed by diff; the
# backup left such a link out when it reads the folder through its own path, so its absence
# from ulvo's copy is counted apart, not as a difference, and so is a folder that holds no file
# but through such links (a backup holds files, not empty folders).
check() {
  local line path linked=0 other=0
  diff -r --brief "$SRC" "$1$SRC" > "$WORK/diff.txt" 2>&1 || true
  : > "$WORK/different.txt"
  while IFS= read -r line; do
    if [[ $line =~ ^Only\ in\ (.*):\ (.*)$ ]]; then
      path="${BASH_REMATCH[1]}/${BASH_REMATCH[2]}"
      if [[ $path == "$SRC"/* && -d $path ]] && { [ -L "$path" ] || [ -z "$(find "$path" -type f -print -quit)" ]; }; then
        linked=$((linked + 1))
        continue
      fi
    fi
    other=$((other + 1))
    echo "$line" >> "$WORK/different.txt"
  done < "$WORK/diff.txt"
  if [ "$other" = 0 ]; then echo -n "equal"; else echo -n "DIFFERENT ($other lines of diff)"; fi
  [ "$linked" = 0 ] || echo -n " (apart from $linked folder(s) reached only through links to folders read by their own path)"
  echo
  head -5 "$WORK/different.txt" | sed 's/^/      /'
}
# One line per restore: rep tool wall rss cpu server-cpu load
RESULTS=$WORK/results
: > "$RESULTS"
load() { cut -d' ' -f1 /proc/loadavg; }
run_ulvo() {
  local rep=$1 before out=$WORK/ulvo-out
  rm -rf "$out"
  before=$(server_cpu)
  sync
  measure "$WORK/ulvo-$rep" "$BIN/tools/ulvoRestoreRun/ulvoRestoreRun" --quiet "${OPTIONS[@]}" \
    --server "127.0.0.1:$PORT" --user bench --support support-bench --cert "$WORK/pki/client.nvc" "$out"
  echo "$rep ulvo $WALL $RSS $CPU $(awk -v a="$before" -v b="$(server_cpu)" 'BEGIN { printf "%.2f", b - a }') $(load)" >> "$RESULTS"
  echo "   ulvo:   $WALL s, $(tail -1 "$WORK/ulvo-$rep.out")"
  [ "$rep" != 1 ] || echo "   ulvo restore vs tree:   $(check "$out")"
  rm -rf "$out"
}
run_restic() {
  local rep=$1 out=$WORK/restic-out
  rm -rf "$out"
  sync
  measure "$WORK/restic-$rep" restic -r "$WORK/repo" restore latest --target "$out"
  echo "$rep restic $WALL $RSS $CPU - $(load)" >> "$RESULTS"
  echo "   restic: $WALL s"
  [ "$rep" != 1 ] || echo "   restic restore vs tree: $(check "$out")"
  rm -rf "$out"
}

bench_rounds

echo
bench_python "$RESULTS" "$TOTAL_BYTES" "$COUNT" <<'PY'
import sys
from collections import defaultdict
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
total, count = int(sys.argv[2]), int(sys.argv[3])
by = defaultdict(list)
rounds = defaultdict(dict)
for rep, tool, wall, rss, cpu, scpu, load in rows:
    by[tool].append((float(wall), int(rss), float(cpu), None if scpu == "-" else float(scpu), float(load)))
    rounds[rep][tool] = float(wall)
t = {k: tuple(med([x[i] for x in v]) if v[0][i] is not None else None for i in range(5)) for k, v in by.items()}
print("%-8s %9s %8s %9s %9s %8s %11s %11s %6s" % ("restore", "wall (s)", "MB/s", "files/s", "peak MiB", "CPU s",
      "CPU us/file", "server CPU", "load"))
for k in ("ulvo", "restic"):
    w, r, c, s, l = t[k]
    print("%-8s %9.2f %8.1f %9.0f %9.1f %8.2f %11.1f %11s %6.1f" % (k, w, total / 1e6 / w if w else 0,
          count / w if w else 0, r / 1024, c, c / count * 1e6, "-" if s is None else "%.2f" % s, l))
print()
ratios = [v["restic"] / v["ulvo"] for rep, v in sorted(rounds.items()) if len(v) == 2 and v["ulvo"] > 0]
print("restore: ulvo throughput / restic throughput = %.2f (rounds: %s; target >= 1.2)" % (
      med(ratios), " ".join("%.2f" % x for x in ratios)))
u = t["ulvo"]
print("ulvo restore: client CPU %.1f us/file, test server CPU %.1f us/file" % (u[2] / count * 1e6, (u[3] or 0) / count * 1e6))
print("peak memory: ulvo %.1f MiB, restic %.1f MiB (target: below restic's)" % (u[1] / 1024, t["restic"][1] / 1024))
PY
