#!/usr/bin/env bash
# scripts/install.sh and scripts/uninstall.sh into a temporary root (nothing outside it is
# touched, systemd is not called): the program folder, the data folders and their modes, the
# two registrations, the units (the data folder, the stop time-out, start and stop through
# the manager), a start and stop of the backup service by the unit's own commands, and the
# uninstall that removes it all. Arguments: the source tree, the build tree.
set -uo pipefail
SRC=$1
BUILD=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the installation needs root"
  exit 0
fi
ROOT=$(mktemp -d)
SC="$ROOT/opt/ulvo/ulvoSc"
cleanup() {
  # A service the test started is stopped, whatever failed.
  [ -x "$SC" ] && ULVO_SC_STATE="$ROOT/var/lib/ulvo-sc" timeout 60 "$SC" stopwait SvcULVO >/dev/null 2>&1
  rm -rf "$ROOT"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
mode() { stat -c %a "$1"; }

out=$(bash "$SRC/scripts/install.sh" --root "$ROOT" --no-build --build "$BUILD" 2>&1) || { echo "$out"; fail "install.sh"; exit 1; }
BIN=$ROOT/opt/ulvo
DATA="$ROOT/var/lib/ulvo Merovan Solutions"
UNITS=$ROOT/etc/systemd/system
export ULVO_SC_STATE=$ROOT/var/lib/ulvo-sc

# The programs, together in one folder that only root may write (the console runs svcsetup
# from beside itself with administrator rights only then; the updater installs over the
# backup service's folder, which is the same).
for p in ulvoSvc nvVss ulvoMui ulvoUpdater svcsetup ulvoSc; do
  [ -x "$BIN/$p" ] || fail "$p not installed"
  [ "$(stat -c '%a %u' "$BIN/$p")" = "755 0" ] || fail "$p: $(stat -c '%a %u' "$BIN/$p")"
done
[ "$(mode "$BIN")" = 755 ] || fail "program folder mode $(mode "$BIN")"
[ "$(mode "$DATA")" = 755 ] || fail "data folder mode $(mode "$DATA")"
[ "$(mode "$DATA/logs")" = 1777 ] || fail "logs mode $(mode "$DATA/logs")"
[ "$(mode "$DATA/Users")" = 1777 ] || fail "Users mode $(mode "$DATA/Users")"

qc=$("$SC" qc SvcULVO) || fail "SvcULVO not registered"
echo "$qc" | grep -q "BINARY_PATH_NAME   : $BIN/ulvoSvc\$" || fail "SvcULVO program: $qc"
echo "$qc" | grep -q "ENVIRONMENT        : PUBLIC=$ROOT/var/lib\$" || fail "SvcULVO data folder: $qc"
echo "$qc" | grep -q "START_TYPE         : 2   AUTO_START" || fail "SvcULVO start type: $qc"
qc=$("$SC" qc nvVss) || fail "nvVss not registered"
echo "$qc" | grep -q "BINARY_PATH_NAME   : $BIN/nvVss\$" || fail "nvVss program: $qc"

svc=$UNITS/svculvo.service
vss=$UNITS/nvvss.service
[ -f "$svc" ] && [ -f "$vss" ] || fail "units not written: $(ls "$UNITS")"
want() { grep -qxF -- "$2" "$1" || fail "$(basename "$1") lacks: $2
$(cat "$1")"; }
want "$svc" "ExecStart=\"$SC\" --state \"$ULVO_SC_STATE\" startwait \"SvcULVO\""
want "$svc" "ExecStop=\"$SC\" --state \"$ULVO_SC_STATE\" stopwait \"SvcULVO\""
want "$svc" "Environment=\"PUBLIC=$ROOT/var/lib\""
want "$svc" "TimeoutStopSec=120"
want "$svc" "Type=forking"
want "$svc" "Restart=on-failure"
want "$svc" "WantedBy=multi-user.target"
want "$vss" "ExecStart=\"$SC\" --state \"$ULVO_SC_STATE\" startwait \"nvVss\""
want "$vss" "TimeoutStopSec=30"
want "$vss" "WantedBy=multi-user.target"
# The polkit actions name the installed svcsetup and updater by their paths on the target
# system, so that pkexec runs those programs alone with the user's display.
policy=$ROOT/usr/share/polkit-1/actions/org.ulvo.svcsetup.policy
updater_policy=$ROOT/usr/share/polkit-1/actions/org.ulvo.updater.policy
for p in "$policy:svcsetup" "$updater_policy:ulvoUpdater"; do
  file=${p%:*} program=${p##*:}
  [ "$(mode "$file")" = 644 ] || fail "polkit action mode $(mode "$file")"
  grep -qF "<annotate key=\"org.freedesktop.policykit.exec.path\">/opt/ulvo/$program</annotate>" "$file" ||
    fail "the polkit action does not name /opt/ulvo/$program (the path on the target system): $(cat "$file")"
  grep -qF "<annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>" "$file" ||
    fail "the polkit action for $program does not keep the display: $(cat "$file")"
done
echo "$out" | grep -q "systemctl daemon-reload && systemctl enable --now nvvss.service svculvo.service" ||
  fail "the install does not say how to enable the units: $out"

# The unit's own start and stop commands run the backup service with its registered data
# folder, whatever the caller's PUBLIC.
start=$(sed -n 's/^ExecStart=//p' "$svc")
stop=$(sed -n 's/^ExecStop=//p' "$svc")
PUBLIC=/nonexistent/caller timeout 120 bash -c "$start" || fail "the unit's start: $start"
"$SC" query SvcULVO | grep -q 'STATE *: 4  RUNNING' || fail "SvcULVO does not run: $("$SC" query SvcULVO)"
pid=$(cat "$ULVO_SC_STATE/run/svculvo/pid" 2>/dev/null)
[ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/environ" | grep -qx "PUBLIC=$ROOT/var/lib" ||
  fail "the started service's PUBLIC: $(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep PUBLIC)"
timeout 120 bash -c "$stop" || fail "the unit's stop: $stop"
"$SC" query SvcULVO | grep -q 'STATE *: 1  STOPPED' || fail "SvcULVO still runs"
ls "$DATA/logs" | grep -q '^SVC-' || fail "the service wrote no log in its data folder: $(ls "$DATA/logs")"

# Installing again updates in place.
bash "$SRC/scripts/install.sh" --root "$ROOT" --no-build --build "$BUILD" >/dev/null 2>&1 || fail "second install.sh"

out=$(bash "$SRC/scripts/uninstall.sh" --root "$ROOT" 2>&1) || fail "uninstall.sh: $out"
[ ! -e "$BIN" ] || fail "program folder left: $(ls -A "$BIN")"
[ ! -e "$svc" ] && [ ! -e "$vss" ] || fail "units left"
[ ! -e "$policy" ] && [ ! -e "$updater_policy" ] || fail "polkit action left"
[ ! -e "$ULVO_SC_STATE" ] || fail "registry left: $(ls -A "$ULVO_SC_STATE")"
[ -d "$DATA/Users" ] || fail "the data folder went without --purge"
bash "$SRC/scripts/install.sh" --root "$ROOT" --no-build --build "$BUILD" >/dev/null 2>&1 || fail "install.sh after uninstall"
bash "$SRC/scripts/uninstall.sh" --root "$ROOT" --purge >/dev/null 2>&1 || fail "uninstall.sh --purge"
[ ! -e "$DATA" ] || fail "data folder left after --purge"

[ $failures -eq 0 ] || exit 1
echo "install: ok"
