#!/usr/bin/env bash
# Measures a backup run of the engine (ulvoBackupRun to ulvoTestServer on 127.0.0.1) side by
# side with restic backing up the same tree to a local repository: a first backup and an
# unchanged second one, each with its wall time, MB/s, files/s and peak memory. Not run by CI.
#
#   bash bench/backup_vs_restic.sh [FILES [MIB]]     (default: 20000 files, 1024 MiB)
#
# The tree is generated in a temporary folder (half random bytes, half repetitive text per
# file, so that packing has real work), and everything is removed at the end. TREE=DIR backs
# up an existing tree instead (both tools get the same one; it is only read), for example the
# kernel source tree that bench/kernel_tree.sh unpacks. REPS=N repeats the runs N times, the
# tools' order alternating, each engine round with a fresh test server and empty store and
# each restic round with a fresh repository; the medians are printed, with the client CPU and
# the load average (the machine may be shared: compare the ratios of one run). BIN=DIR takes
# the programs from another build folder (laid out as build/bench). The test server
# runs without the data key: it checks sizes and digests but does not decrypt every commit,
# so the agent's side is what is measured.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${1:-20000}
MIB=${2:-1024}
REPS=${REPS:-1}

. bench/common.sh
bench_tools restic
bench_programs ulvoBackupRun ulvoTestServer
bench_workdir ulvo-bench
bench_secrets

bench_tree "$FILES" "$MIB"

# One line per run: rep tool run wall rss cpu server-cpu load
RESULTS=$WORK/results
: > "$RESULTS"
load() { cut -d' ' -f1 /proc/loadavg; }
run_ulvo() {
  local rep=$1 run before
  start_server
  for run in first second; do
    before=$(server_cpu)
    sync
    ACCEPT_STATUS=4 measure "$WORK/ulvo-$rep-$run" env ULVO_DATA_KEY="$DATA_KEY" "$BIN/tools/ulvoBackupRun/ulvoBackupRun" --quiet \
      ${THREADS:+--threads "$THREADS"} --server "127.0.0.1:$PORT" --user bench --support support-bench \
      --cert "$WORK/pki/client.nvc" "$SRC"
    echo "$rep ulvo $run $WALL $RSS $CPU $(awk -v a="$before" -v b="$(server_cpu)" 'BEGIN { printf "%.2f", b - a }') $(load)" >> "$RESULTS"
    echo "   ulvo   $run: $(tail -1 "$WORK/ulvo-$rep-$run.out")"
  done
  # What the test server stored, for the record.
  grep '^Backup of support' "$WORK/server.log" | tail -1
  echo "   server-side errors: $(grep -c "^  ! " "$WORK/server.log" || true)"
  stop_server
}
run_restic() {
  local rep=$1 run
  rm -rf "$WORK/repo"
  restic -r "$WORK/repo" init --quiet >/dev/null
  for run in first second; do
    sync
    measure "$WORK/restic-$rep-$run" restic -r "$WORK/repo" backup --quiet "$SRC"
    echo "$rep restic $run $WALL $RSS $CPU - $(load)" >> "$RESULTS"
    echo "   restic $run: $WALL s"
  done
  rm -rf "$WORK/repo"
}

# Both tools read the tree from the page cache.
echo "== Reading the tree once"
bench_warm_tree "$SRC"

bench_rounds

echo
bench_python "$RESULTS" "$TOTAL_BYTES" "$COUNT" <<'PY'
import sys
from collections import defaultdict
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
total, count = int(sys.argv[2]), int(sys.argv[3])
by = defaultdict(list)
for rep, tool, run, wall, rss, cpu, scpu, load in rows:
    by[(tool, run)].append((float(wall), int(rss), float(cpu), None if scpu == "-" else float(scpu), float(load)))
t = {k: tuple(med([x[i] for x in v]) if v[0][i] is not None else None for i in range(5)) for k, v in by.items()}
print("%-15s %9s %8s %9s %9s %8s %11s %6s" % ("run", "wall (s)", "MB/s", "files/s", "peak MiB", "CPU s",
      "server CPU", "load"))
for k in (("ulvo", "first"), ("restic", "first"), ("ulvo", "second"), ("restic", "second")):
    if k not in t:
        continue
    w, r, c, s, l = t[k]
    print("%-15s %9.2f %8.1f %9.0f %9.1f %8.2f %11s %6.1f" % ("%s-%s" % k, w, total / 1e6 / w if w else 0,
          count / w if w else 0, r / 1024, c, "-" if s is None else "%.2f" % s, l))
print()
# Ratios round by round (the two tools of one round ran side by side), then their median.
rounds = defaultdict(dict)
for rep, tool, run, wall, *_ in rows:
    rounds[(rep, run)][tool] = float(wall)
def ratios(run, f):
    return [f(v["ulvo"], v["restic"]) for (rep, r), v in sorted(rounds.items()) if r == run and len(v) == 2]
first = ratios("first", lambda u, r: r / u)
second = ratios("second", lambda u, r: u / r)
print("first backup: ulvo throughput / restic throughput = %.2f (rounds: %s)" % (med(first), " ".join("%.2f" % x for x in first)))
print("unchanged backup: ulvo wall / restic wall = %.2f (rounds: %s)" % (med(second), " ".join("%.2f" % x for x in second)))
u = t[("ulvo", "first")]
print("ulvo first backup: client CPU %.1f us/file (%.2f s), test server CPU %.2f s" % (u[2] / count * 1e6, u[2], u[3]))
print("ulvo peak memory: %.1f MiB" % (max(t[("ulvo", r)][1] for r in ("first", "second")) / 1024))
PY
