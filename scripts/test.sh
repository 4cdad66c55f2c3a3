#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: in the sanitizer build (what
# catches memory and threading faults), then in the release build, the one users run (what
# catches a test that passes only unoptimised). Arguments go to both ctest runs; the status
# is a failure when either run fails, and the release run takes place either way.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
failed=()
for preset in asan default; do
  echo "== Build and tests: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" "$@" || failed+=("$preset")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== Tests failed in: ${failed[*]}" >&2
  exit 1
fi
