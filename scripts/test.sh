#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: in the sanitizer build (what
# catches memory and threading faults), then in the release build, the one users run (what
# catches a test that passes only unoptimised). Arguments go to both ctest runs; the status
# is a failure when either build or either ctest run fails, and the release run takes place
# either way.
#
# The builds are quiet (their log is shown only when they fail). Each run prints one line per
# failing test followed by its output, one line per skipped test with its reason, and a
# closing line "N passed, N failed, N skipped".
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
jobs=$(nproc)
failed=()

# Prints the failing and skipped tests of a ctest JUnit report, then the counts.
report() {
  awk '
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "'"'"'", s)
      gsub(/&#10;/, "\n", s); gsub(/&amp;/, "\\&", s)
      return s
    }
    function attr(line, name,    m) {
      if (match(line, name "=\"[^\"]*\"")) return unescape(substr(line, RSTART + length(name) + 2, RLENGTH - length(name) - 3))
      return ""
    }
    # The reason of a skip: the test says "skipped: REASON", or GoogleTest prints "Skipped"
    # and the reason on the next line; else the report'"'"'s message.
    function reason(out, message,    n, lines, i) {
      n = split(out, lines, "\n")
      for (i = 1; i <= n; i++) if (lines[i] ~ /^skipped: /) return substr(lines[i], 10)
      for (i = 1; i < n; i++) if (lines[i] ~ /: Skipped$/ && lines[i + 1] != "") return lines[i + 1]
      return message != "" ? message : "no reason given"
    }
    /<testcase / { name = attr($0, "name"); status = attr($0, "status"); skipped = 0; message = ""; out = ""; inout = 0 }
    /<skipped/ { skipped = 1; message = attr($0, "message") }
    /<failure/ { status = "fail" }
    {
      line = $0
      if (line ~ /<system-out>/) { inout = 1; sub(/.*<system-out>/, "", line) }
      if (inout) {
        if (line ~ /<\/system-out>/) { sub(/<\/system-out>.*/, "", line); inout = 0 }
        out = out line "\n"
      }
    }
    /<\/testcase>/ {
      if (status == "fail") {
        failedCount++
        printf "FAILED: %s\n", name
        o = unescape(out)
        sub(/\n+$/, "", o)
        n = split(o, lines, "\n")
        for (i = 1; i <= n; i++) printf "    %s\n", lines[i]
      } else if (skipped || status == "notrun" || status == "disabled") {
        skippedCount++
        printf "SKIPPED: %s: %s\n", name, reason(unescape(out), message)
      } else {
        passedCount++
      }
    }
    END { printf "%d passed, %d failed, %d skipped\n", passedCount, failedCount, skippedCount }
  ' "$1"
}

for preset in asan default; do
  echo "== Build: $preset"
  log=$(mktemp)
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; } >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "== Build failed: $preset (the last lines of its log above)"
    rm -f "$log"
    failed+=("$preset")
    continue
  fi
  rm -f "$log"
  echo "== Tests: $preset"
  junit=$PWD/build/$preset/test-report.xml
  rm -f "$junit"
  ctest --preset "$preset" -j "$jobs" --output-junit "$junit" -Q "$@"
  status=$?
  if [ -f "$junit" ]; then
    report "$junit"
  else
    echo "(no test report: ctest ended with $status)"
  fi
  [ $status -eq 0 ] || failed+=("$preset")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== Failed in: ${failed[*]}" >&2
  exit 1
fi
echo "== All tests passed in: asan default"
