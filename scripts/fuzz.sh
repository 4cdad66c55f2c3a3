#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (preset fuzz: AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each one for SECONDS (60 by default), starting from
# its corpus in tests/fuzz/corpus/<target>/. Prints each target's executions and what it
# found; a failing input is left in build/fuzz/findings/<target>/ (copy it into the corpus as
# regression-<what> once the fault is fixed, so every test run replays it).
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]   run all targets, or the ones named
#   bash scripts/fuzz.sh --seeds                 write the seed corpus again from the code
#
# ULVO_FUZZ_JOBS targets run side by side (4 by default; each takes one core).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--seeds" ]; then
  bash scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default -j 6 --target ulvoFuzzSeeds
  build/default/tests/fuzz/ulvoFuzzSeeds . tests/fuzz/corpus
  exit 0
fi

SECONDS_EACH=${1:-60}
shift || true
bash scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j 6

BIN=build/fuzz/tests/fuzz
CORPUS=tests/fuzz/corpus
OUT=build/fuzz/findings
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$BIN"/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
JOBS=${ULVO_FUZZ_JOBS:-4}

# One target: new inputs go to a scratch folder (the committed corpus stays small), failing
# ones to the findings folder. -max_len bounds an input, -rss_limit_mb the memory one may
# take, -timeout the seconds one may run (a reader that goes quadratic is a finding too).
run_one() {
  local t=$1 work="$OUT/$1"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  "$BIN/fuzz_$t" "$work/corpus" "$CORPUS/$t" -max_total_time="$SECONDS_EACH" -max_len=65536 \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 -artifact_prefix="$work/" \
    > "$work/log.txt" 2>&1 || true
}

for t in "${targets[@]}"; do
  [ -x "$BIN/fuzz_$t" ] || { echo "No fuzz target: $t" >&2; exit 2; }
done
echo "== Fuzzing ${#targets[@]} targets for ${SECONDS_EACH}s each, $JOBS at a time"
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-22s %14s %10s  %s\n' target executions corpus found
for t in "${targets[@]}"; do
  log="$OUT/$t/log.txt"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$OUT/$t" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'slow-unit-*' \) | sort)
  units=$(find "$OUT/$t/corpus" -type f | wc -l)
  printf '%-22s %14s %10s  %s\n' "$t" "${execs:-?}" "$units" "${found:-nothing}"
  if [ -n "$found" ]; then
    status=1
    grep -m1 -E 'ERROR: |property does not hold|runtime error' "$log" | sed 's/^/    /' || true
  fi
done
exit $status
