#!/usr/bin/env bash
# ulvoSc from the command line: register, start, query, stop and remove the test service.
set -euo pipefail
SC_BIN=$1
SERVICE=$2
STATE=$(mktemp -d)
trap 'rm -rf "$STATE"' EXIT
sc() { "$SC_BIN" --state "$STATE" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }
# Waits (at most 30 s) until the service reports the state, as "4  RUNNING": a control is
# only taken in a settled state, and a loaded machine may take its time to get there.
wait_state() {
  for _ in $(seq 1 300); do
    sc query Essai | grep -q "STATE *: $1" && return 0
    sleep 0.1
  done
  fail "state $1 not reached"
}

sc create Essai --display "Essai" --restart 60000 --reset 86400 -- "$SERVICE" | grep -q 'CreateService SUCCESS' || fail create
sc create essai -- "$SERVICE" >/dev/null 2>&1 && fail "second create"
[ "$(sc list)" = "Essai" ] || fail list
sc startwait ESSAI || fail startwait
sc query Essai | grep -q 'STATE *: 4  RUNNING' || fail "query running"
if sc start Essai >/dev/null 2>&1; then fail "second start"; fi
sc pause Essai | grep -q 'PAUSE_PENDING' || fail pause
wait_state '7  PAUSED'
sc continue Essai >/dev/null || fail continue
wait_state '4  RUNNING'
sc stop Essai | grep -q 'STATE *: 3  STOP_PENDING' || fail stop
wait_state '1  STOPPED'
sc stopwait Essai || fail "stopwait of a stopped service"
sc unit Essai | grep -qx 'OnFailure=essai-restart.service' || fail unit
sc restartunit Essai | grep -qx 'StartLimitBurst=1' || fail restartunit
set +e
sc query Absent >/dev/null 2>&1
rc=$?
set -e
[ $rc -eq $((1060 % 256)) ] || fail "exit code of a missing service: $rc"

# startwait and stopwait say why they fail, with the code, as the other commands do.
# Runs "sc ARGS..." and checks its exit status (CODE modulo 256) and that stderr names CODE.
expect_failure() {
  local code=$1
  shift
  set +e
  sc "$@" >/dev/null 2>"$STATE/err"
  local got=$?
  set -e
  [ $got -eq $((code % 256)) ] || fail "$*: exit $got, not $((code % 256))"
  grep -q "FAILED $code:" "$STATE/err" || fail "$*: the failure is not said: $(cat "$STATE/err")"
}
expect_failure 1060 startwait Absent
expect_failure 1060 stopwait Absent
sc startwait Essai >/dev/null || fail "startwait after the stop"
expect_failure 1056 startwait Essai
sc stopwait Essai || fail "stopwait"
# A name is checked before anything is touched: ".." is no folder of the state's.
expect_failure 123 start ..
expect_failure 123 create .. -- "$SERVICE"
[ -d "$STATE/run" ] || fail "the state folder lost its run folder"
# The program alone changes; its arguments stay.
sc config Essai -- "$SERVICE" --wait-hint 200 >/dev/null || fail "config with arguments"
sc config Essai --program /bin/true >/dev/null || fail "config --program"
sc qc Essai | grep -q 'BINARY_PATH_NAME   : /bin/true --wait-hint 200$' || fail "config --program: $(sc qc Essai)"
sc delete Essai | grep -q 'DeleteService SUCCESS' || fail delete
[ -z "$(sc list)" ] || fail "list after delete"
echo "ulvoSc: ok"
