#!/usr/bin/env bash
# scripts/install.sh and scripts/uninstall.sh into a temporary root (nothing outside it is
# touched, systemd is not called): the program folder, the data folders and their modes, the
# two registrations, the units (the data folder, the stop time-out, start and stop through
# the manager, the restarts after a failure), a start and stop of the backup service by the
# unit's own commands, a second install that keeps what the administrator set and starts
# again what ran, the refusal of an ordinary account, the build made as the clone's owner,
# and the uninstall that removes it all. Arguments: the source tree, the build tree.
set -uo pipefail
SRC=$1
BUILD=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the installation needs root"
  exit 0
fi
TMP=$(mktemp -d)
chmod 0755 "$TMP"
ROOT=$TMP/root
SC="$ROOT/opt/ulvo/ulvoSc"
ACCOUNT=
cleanup() {
  # A service the test started is stopped, whatever failed.
  [ -x "$SC" ] && ULVO_SC_STATE="$ROOT/var/lib/ulvo-sc" timeout 60 "$SC" stopwait SvcULVO >/dev/null 2>&1
  if [ -n "$ACCOUNT" ]; then
    for _ in $(seq 1 20); do
      userdel "$ACCOUNT" >/dev/null 2>&1; [ $? -ne 10 ] && break
      sleep 0.1
    done
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
mode() { stat -c %a "$1"; }
install_sh() { bash "$SRC/scripts/install.sh" --root "$ROOT" --no-build --build "$BUILD" "$@"; }

# An older installation's data folder, whose logs and Users every account could write: an
# account (nobody) planted a log, squatted daemon's folder name, left a name of no account
# and a link.
DATA="$ROOT/var/lib/ulvo Merovan Solutions"
mkdir -p "$DATA/logs" "$DATA/Users/root"
chmod 1777 "$DATA/logs" "$DATA/Users"
echo "root's" >"$DATA/logs/UI-2020-01-01.log"
echo "forged" >"$DATA/logs/SVC-2026-01-02.log"
mkdir "$DATA/Users/daemon" "$DATA/Users/pas un compte"
ln -s /etc "$DATA/Users/bin"
chown -h 65534:65534 "$DATA/logs/SVC-2026-01-02.log" "$DATA/Users/daemon" "$DATA/Users/pas un compte" "$DATA/Users/bin"

# The first install, with the places of a real installation hidden behind empty file
# systems of a mount namespace of its own: whatever it makes there (a data folder under
# /var/lib, a program folder, units, a polkit action) shows. The caller's PUBLIC is unset,
# as a root shell has it.
HIDDEN=(/opt /var/lib /etc/systemd /usr/share/polkit-1)
probe='for d in "$@"; do [ -d "$d" ] && { mount -t tmpfs ulvo-probe "$d" || exit 97; }; done
env -u PUBLIC bash "$INSTALL" --root "$ROOT" --no-build --build "$BUILD" || exit $?
for d in "$@"; do [ -d "$d" ] && find "$d" -mindepth 1 -printf "outside the root: %p\n"; done; exit 0'
if unshare -m --propagation private true 2>/dev/null; then
  out=$(INSTALL=$SRC/scripts/install.sh ROOT=$ROOT BUILD=$BUILD \
        unshare -m --propagation private bash -c "$probe" probe "${HIDDEN[@]}" 2>&1)
  rc=$?
  [ $rc -eq 0 ] || { echo "$out"; fail "install.sh (exit $rc)"; exit 1; }
  echo "$out" | grep '^outside the root: ' && fail "install.sh --root wrote outside the root"
else
  echo "note: no mount namespace here; what the install writes outside the root is not checked"
  out=$(env -u PUBLIC bash "$SRC/scripts/install.sh" --root "$ROOT" --no-build --build "$BUILD" 2>&1) ||
    { echo "$out"; fail "install.sh"; exit 1; }
fi
BIN=$ROOT/opt/ulvo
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
# Only root makes names there; what the older tree let the account leave is root's alone now.
for f in "$DATA" "$DATA/logs" "$DATA/Users"; do
  [ "$(stat -c '%a %u' "$f")" = "755 0" ] || fail "$f: $(stat -c '%a %u' "$f")"
done
[ -f "$DATA/logs/UI-2020-01-01.log" ] && [ -d "$DATA/Users/root" ] || fail "root's own entries were moved"
for e in logs/SVC-2026-01-02.log "Users/daemon" "Users/pas un compte" Users/bin; do
  [ -e "$DATA/$e" ] || [ -L "$DATA/$e" ] && fail "$e left in place"
  [ -e "$DATA/deplaces/$e" ] || [ -L "$DATA/deplaces/$e" ] || fail "$e not moved into deplaces: $(ls -R "$DATA/deplaces")"
done
[ "$(mode "$DATA/deplaces")" = 700 ] || fail "deplaces mode $(mode "$DATA/deplaces")"
[ -d /etc ] || fail "the link was followed"

qc=$("$SC" qc SvcULVO) || fail "SvcULVO not registered"
echo "$qc" | grep -q "BINARY_PATH_NAME   : $BIN/ulvoSvc\$" || fail "SvcULVO program: $qc"
echo "$qc" | grep -q "ENVIRONMENT        : PUBLIC=$ROOT/var/lib\$" || fail "SvcULVO data folder: $qc"
echo "$qc" | grep -q "START_TYPE         : 2   AUTO_START" || fail "SvcULVO start type: $qc"
qc=$("$SC" qc nvVss) || fail "nvVss not registered"
echo "$qc" | grep -q "BINARY_PATH_NAME   : $BIN/nvVss\$" || fail "nvVss program: $qc"

svc=$UNITS/svculvo.service
vss=$UNITS/nvvss.service
restart=$UNITS/svculvo-restart.service
[ -f "$svc" ] && [ -f "$vss" ] && [ -f "$restart" ] || fail "units not written: $(ls "$UNITS")"
want() { grep -qxF -- "$2" "$1" || fail "$(basename "$1") lacks: $2
$(cat "$1")"; }
want "$svc" "ExecStart=\"$SC\" --state \"$ULVO_SC_STATE\" startwait \"SvcULVO\""
want "$svc" "ExecStop=\"$SC\" --state \"$ULVO_SC_STATE\" stopwait \"SvcULVO\""
want "$svc" "Environment=\"PUBLIC=$ROOT/var/lib\""
want "$svc" "TimeoutStopSec=120"
want "$svc" "Type=forking"
want "$svc" "WantedBy=multi-user.target"
# Restarts after a failure go through the restart unit, which counts them (three a day);
# the service's own starts are not counted.
want "$svc" "OnFailure=svculvo-restart.service"
grep -q '^StartLimit\|^Restart=' "$svc" && fail "the service's unit limits or restarts its starts itself: $(cat "$svc")"
want "$restart" "StartLimitIntervalSec=86400"
want "$restart" "StartLimitBurst=3"
want "$restart" "ExecStart=/bin/sleep 60"
want "$restart" "ExecStart=/bin/systemctl --no-block start svculvo.service"
want "$vss" "ExecStart=\"$SC\" --state \"$ULVO_SC_STATE\" startwait \"nvVss\""
want "$vss" "TimeoutStopSec=30"
want "$vss" "WantedBy=multi-user.target"
if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify "$svc" "$restart" "$vss" 2>&1)
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
fi
# The polkit actions name the installation's own svcsetup and updater, as every other file of
# it names its own paths, and keep the user's display.
policy=$ROOT/usr/share/polkit-1/actions/org.ulvo.svcsetup.policy
updater_policy=$ROOT/usr/share/polkit-1/actions/org.ulvo.updater.policy
for p in "$policy:svcsetup" "$updater_policy:ulvoUpdater"; do
  file=${p%:*} program=${p##*:}
  [ "$(mode "$file")" = 644 ] || fail "polkit action mode $(mode "$file")"
  grep -qF "<annotate key=\"org.freedesktop.policykit.exec.path\">$BIN/$program</annotate>" "$file" ||
    fail "the polkit action does not name $BIN/$program: $(cat "$file")"
  grep -qF "<annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>" "$file" ||
    fail "the polkit action for $program does not keep the display: $(cat "$file")"
done
echo "$out" | grep -qF "ULVO_SC_STATE=$ULVO_SC_STATE $SC startwait nvVss && $SC startwait SvcULVO" ||
  fail "the install does not say how to start the services: $out"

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

# What the administrator set stays through a second install (a data folder elsewhere, the
# helper's options, a longer stop), and the service that ran runs again, from the new program.
mkdir -p "$ROOT/srv"
"$SC" config SvcULVO --env "PUBLIC=$ROOT/srv" --stop-timeout 300 >/dev/null || fail "config SvcULVO"
"$SC" config nvVss -- "$BIN/nvVss" -provider=btrfs "-pipeFolder=$ROOT/run/ulvo" >/dev/null || fail "config nvVss"
"$SC" startwait SvcULVO || fail "startwait SvcULVO"
old=$("$SC" query SvcULVO | sed -n 's/^ *PID *: //p')
out=$(install_sh 2>&1) || fail "second install.sh: $out"
qc=$("$SC" qc SvcULVO)
echo "$qc" | grep -q "ENVIRONMENT        : PUBLIC=$ROOT/srv\$" || fail "the second install changed PUBLIC: $qc"
echo "$qc" | grep -q "STOP_TIMEOUT       : 300 s" || fail "the second install changed the stop time-out: $qc"
want "$svc" "TimeoutStopSec=300"
qc=$("$SC" qc nvVss)
echo "$qc" | grep -q "BINARY_PATH_NAME   : $BIN/nvVss -provider=btrfs -pipeFolder=$ROOT/run/ulvo\$" ||
  fail "the second install dropped the helper's options: $qc"
new=$("$SC" query SvcULVO | sed -n 's/^ *PID *: //p')
"$SC" query SvcULVO | grep -q 'STATE *: 4  RUNNING' || fail "SvcULVO does not run again: $out"
[ -n "$old" ] && [ "$old" != "$new" ] && [ ! -e "/proc/$old" ] || fail "the old SvcULVO ($old) was not stopped: $out"
[ "$(readlink "/proc/$new/exe")" = "$BIN/ulvoSvc" ] || fail "SvcULVO runs $(readlink "/proc/$new/exe")"
tr '\0' '\n' <"/proc/$new/environ" | grep -qx "PUBLIC=$ROOT/srv" || fail "the restarted SvcULVO's PUBLIC"
echo "$out" | grep -q "Starting SvcULVO again" || fail "the second install does not say it starts SvcULVO again: $out"
"$SC" stopwait SvcULVO || fail "stopwait after the second install"

# An ordinary account is refused before anything is made.
ACCOUNT=ulvots$$i
made=0
for _ in $(seq 1 20); do
  useradd -M -N -d /nonexistent -s /usr/sbin/nologin "$ACCOUNT" >/dev/null 2>&1 && { made=1; break; }
  sleep 0.1
done
if [ $made -eq 0 ]; then
  ACCOUNT=
  echo "note: no throwaway account (useradd failed): the ordinary account and the owner's build are not tried"
else
  uid=$(id -u "$ACCOUNT")
  gid=$(id -g "$ACCOUNT")
  as_account() { setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@"; }
  mkdir "$TMP/own"
  chown "$uid:$gid" "$TMP/own"
  out=$(as_account bash "$SRC/scripts/install.sh" --root "$TMP/own/root" --no-build --build "$BUILD" 2>&1)
  rc=$?
  [ $rc -ne 0 ] && echo "$out" | grep -q "run as root" || fail "install.sh as an ordinary account: exit $rc: $out"
  [ ! -e "$TMP/own/root" ] || fail "install.sh as an ordinary account made $(find "$TMP/own/root" | head)"

  # The build runs as the clone's owner: its build tree stays theirs. A clone of the
  # scripts whose "cmake" only notes who runs it and puts this build's programs in place.
  CLONE=$TMP/clone
  mkdir -p "$CLONE/scripts" "$CLONE/svcsetup" "$CLONE/updater" "$CLONE/fakebin" "$CLONE/programs"
  cp "$SRC"/scripts/*.sh "$CLONE/scripts/"
  cp "$SRC"/svcsetup/*.policy.in "$CLONE/svcsetup/"
  cp "$SRC"/updater/*.policy.in "$CLONE/updater/"
  {
    echo '#!/usr/bin/env bash'
    echo 'set -e'
    echo '[ "$1" = --build ] || exit 0'
    echo "id -u >\"$CLONE/build/default/built-by\""
  } >"$CLONE/fakebin/cmake"
  # The programs and where a build tree has them, as the installation knows them.
  while read -r t built; do
    cp "$BUILD/$built" "$CLONE/programs/$t"
    echo "mkdir -p \"$CLONE/build/default/$(dirname "$built")\"" >>"$CLONE/fakebin/cmake"
    echo "cp \"$CLONE/programs/$t\" \"$CLONE/build/default/$built\"" >>"$CLONE/fakebin/cmake"
  done < <(PREFIX=/opt/ulvo ROOT= bash -c '. "$1"; for t in "${TARGETS[@]}"; do echo "$t ${BUILT[$t]}"; done' _ \
             "$SRC/scripts/install-layout.sh")
  chmod 0755 "$CLONE/fakebin/cmake"
  mkdir -p "$CLONE/build/default"
  chown -R "$uid:$gid" "$CLONE"
  out=$(PATH="$CLONE/fakebin:$PATH" bash "$CLONE/scripts/install.sh" --root "$TMP/built" 2>&1) ||
    fail "install.sh that builds: $out"
  [ "$(cat "$CLONE/build/default/built-by" 2>/dev/null)" = "$uid" ] || fail "the build did not run as the clone's owner"
  [ -z "$(find "$CLONE/build" ! -uid "$uid")" ] || fail "the build tree is not the owner's: $(find "$CLONE/build" ! -uid "$uid")"
  [ -x "$TMP/built/opt/ulvo/ulvoSvc" ] || fail "install.sh that builds installed nothing"
  bash "$SRC/scripts/uninstall.sh" --root "$TMP/built" >/dev/null 2>&1 || fail "uninstall.sh of the built installation"
  # A build tree that an earlier install left to root is said, not built over.
  touch "$CLONE/build/default/left-by-root"
  out=$(PATH="$CLONE/fakebin:$PATH" bash "$CLONE/scripts/install.sh" --root "$TMP/built2" 2>&1)
  rc=$?
  [ $rc -ne 0 ] && echo "$out" | grep -qF "rm -rf \"$CLONE/build\"" || fail "a root-owned build tree: exit $rc: $out"
  [ ! -e "$TMP/built2/opt" ] || fail "installed over a root-owned build tree"
fi

out=$(bash "$SRC/scripts/uninstall.sh" --root "$ROOT" 2>&1) || fail "uninstall.sh: $out"
[ ! -e "$BIN" ] || fail "program folder left: $(ls -A "$BIN")"
[ ! -e "$svc" ] && [ ! -e "$vss" ] && [ ! -e "$restart" ] || fail "units left"
[ ! -e "$policy" ] && [ ! -e "$updater_policy" ] || fail "polkit action left"
[ ! -e "$ULVO_SC_STATE" ] || fail "registry left: $(ls -A "$ULVO_SC_STATE")"
[ -d "$DATA/Users" ] || fail "the data folder went without --purge"
install_sh >/dev/null 2>&1 || fail "install.sh after uninstall"
bash "$SRC/scripts/uninstall.sh" --root "$ROOT" --purge >/dev/null 2>&1 || fail "uninstall.sh --purge"
[ ! -e "$DATA" ] || fail "data folder left after --purge"

[ $failures -eq 0 ] || exit 1
echo "install: ok"
