#!/usr/bin/env bash
# Every program's command line: "--help" and "-h" print its usage and end with 0; an argument
# it does not know prints the usage on stderr and ends with 2 at once, before anything runs
# (a service program must not start its service on a typo). Arguments: the programs.
set -uo pipefail
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
# Nothing may reach a real data folder, service registry or display while it is tried.
export PUBLIC="$OUT/public" ULVO_SC_STATE="$OUT/state" QT_QPA_PLATFORM=offscreen
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Runs PROGRAM ARGS... bounded to 30 s; sets rc, and the output in $OUT/out and $OUT/err.
run() {
  timeout 30 "$@" >"$OUT/out" 2>"$OUT/err" </dev/null
  rc=$?
}
# A program given as "help-only:PROGRAM" takes a word it does not know for an operand (svcsetup's
# account): only its help is tried.
for program in "$@"; do
  help_only=0
  case $program in help-only:*) program=${program#help-only:}; help_only=1 ;; esac
  name=$(basename "$program")
  for help in --help -h; do
    run "$program" $help
    [ $rc -eq 0 ] || fail "$name $help: exit $rc"
    grep -q '^usage: ' "$OUT/out" || fail "$name $help: no usage on stdout: $(head -c 300 "$OUT/out" "$OUT/err")"
  done
  [ $help_only -eq 1 ] && continue
  for bad in --no-such-option bogus; do
    run "$program" "$bad"
    [ $rc -eq 2 ] || fail "$name $bad: exit $rc (want 2): $(head -c 300 "$OUT/err")"
    grep -q 'usage: ' "$OUT/err" || fail "$name $bad: no usage on stderr"
  done
done
# Nothing was created by the refused runs.
[ ! -e "$PUBLIC" ] || fail "a refused run created the data folder"
[ ! -e "$ULVO_SC_STATE" ] || fail "a refused run created a service registry"
[ $failures -eq 0 ] || exit 1
echo "usage: ok ($# programs)"
