#!/usr/bin/env bash
# Installs the agent: builds the release programs, puts them in one program folder, creates
# the data folders and the group of the shadow-copy helper's pipe, registers both services
# with the local service manager, writes their systemd units and, where systemd runs,
# enables and starts them. Run again, it updates an installation in place: the services'
# registrations keep what the administrator set (account, environment, program options),
# and the services that ran before run again afterwards. scripts/uninstall.sh undoes it.
# Run as root.
#
#   bash scripts/install.sh [--prefix DIR] [--root DIR] [--build DIR] [--no-build]
#
#   --prefix DIR  the program folder (default /opt/ulvo)
#   --root DIR    a complete installation below DIR whose files name their paths below DIR,
#                 for trying and testing: nothing outside DIR is touched (but a build and
#                 the packages it needs), no group is made, systemd is not called
#   --build DIR   take the programs from this build tree (default build/default)
#   --no-build    do not build (the programs must be in the build tree)
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

PREFIX=/opt/ulvo
ROOT=
BUILD=$SRC/build/default
DO_BUILD=1
usage() {
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
}
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) [ $# -ge 2 ] || { usage >&2; exit 2; }; PREFIX=$2; shift 2 ;;
    --root) [ $# -ge 2 ] || { usage >&2; exit 2; }; ROOT=$2; shift 2 ;;
    --build) [ $# -ge 2 ] || { usage >&2; exit 2; }; BUILD=$2; shift 2 ;;
    --no-build) DO_BUILD=0; shift ;;
    --help|-h) usage; exit 0 ;;
    *) echo "install.sh: unknown argument \"$1\"" >&2; usage >&2; exit 2 ;;
  esac
done
case $PREFIX in /*) ;; *) echo "install.sh: --prefix must be an absolute path" >&2; exit 2 ;; esac
# Root only, below a --root too: the services' files get their owners and the registry its
# root-only parts; an ordinary account would stop half-way.
if [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: run as root" >&2
  exit 1
fi
if [ -n "$ROOT" ]; then
  mkdir -p "$ROOT"
  ROOT=$(cd "$ROOT" && pwd)
  [ "$ROOT" != / ] || ROOT=
fi

# shellcheck source=scripts/install-layout.sh
. "$SRC/scripts/install-layout.sh"
SYSTEMD=0
[ -z "$ROOT" ] && [ -d /run/systemd/system ] && SYSTEMD=1

# The packages the programs need (pkexec for the console's elevation among them); below a
# --root only what a build needs.
if [ -z "$ROOT" ] || [ $DO_BUILD -eq 1 ]; then
  bash scripts/install-deps.sh
fi
if [ $DO_BUILD -eq 1 ]; then
  echo "== Building the release programs (build/default)"
  # As the clone's owner, so that the build tree stays theirs (their own builds and
  # scripts/run.sh go on working in it).
  as_owner=()
  owner=$(stat -c %u "$SRC")
  if [ "$owner" -ne 0 ]; then
    owner_name=$(getent passwd "$owner" | cut -d: -f1)
    if [ -z "$owner_name" ]; then
      echo "install.sh: the clone $SRC belongs to uid $owner, which has no account: build it as that user, then give --no-build" >&2
      exit 1
    fi
    stray=$(find "$SRC/build" -maxdepth 2 -uid 0 -print -quit 2>/dev/null || true)
    if [ -n "$stray" ]; then
      echo "install.sh: $stray belongs to root (an earlier installation built there as root);" >&2
      echo "remove the build folder as root (rm -rf \"$SRC/build\") and run install.sh again" >&2
      exit 1
    fi
    owner_home=$(getent passwd "$owner" | cut -d: -f6)
    as_owner=(setpriv --reuid="$owner" --regid="$(stat -c %g "$SRC")" --init-groups
              env HOME="$owner_home" USER="$owner_name" LOGNAME="$owner_name")
  fi
  "${as_owner[@]}" cmake --preset default >/dev/null
  "${as_owner[@]}" cmake --build --preset default -j "$(nproc)" --target "${TARGETS[@]}" >/dev/null
fi
for t in "${TARGETS[@]}"; do
  [ -x "$BUILD/${BUILT[$t]}" ] || { echo "install.sh: $BUILD/${BUILT[$t]} is missing (build first)" >&2; exit 1; }
done

export ULVO_SC_STATE=$STATE
SC=$BIN/ulvoSc
# The services that run now (started by systemd or by hand): stopped before their programs
# are replaced, the backup service first, and started again at the end.
ran=()
if [ -x "$SC" ] && [ -f "$STATE/services" ]; then
  for name in "$SVC_NAME" "$VSS_NAME"; do
    state=$("$SC" query "$name" 2>/dev/null | sed -n 's/^ *STATE *: [0-9]*  //p') || state=
    [ -n "$state" ] && [ "$state" != STOPPED ] && ran+=("$name")
  done
fi
if [ $SYSTEMD -eq 1 ]; then
  systemctl stop "$SVC_RESTART_UNIT" "$SVC_UNIT" "$VSS_UNIT" >/dev/null 2>&1 || true
fi
for name in "${ran[@]}"; do
  echo "== Stopping $name"
  "$SC" stopwait "$name" >/dev/null || { echo "install.sh: $name does not stop: it keeps its old program" >&2; exit 1; }
done

echo "== Programs in $BIN"
# Root's and writable by root only: the console runs svcsetup from here with administrator
# rights, and takes it only from such a folder.
install -d -m 0755 "$BIN"
manifest_group=0
[ -f "$MANIFEST" ] && grep -qx 'group=created' "$MANIFEST" && manifest_group=1
write_manifest() {
  {
    echo "prefix=$PREFIX"
    [ $manifest_group -eq 1 ] && echo "group=created"
    for t in "${TARGETS[@]}"; do echo "program=$t"; done
    echo "unit=$VSS_UNIT"
    echo "unit=$SVC_UNIT"
    echo "unit=$SVC_RESTART_UNIT"
    echo "policy=$POLKIT_POLICY"
    echo "policy=$POLKIT_UPDATER_POLICY"
  } >"$MANIFEST.new"
  mv -f "$MANIFEST.new" "$MANIFEST"
}
# Written before anything else is put in place, so that uninstall.sh knows an installation
# that stopped half-way.
write_manifest
for t in "${TARGETS[@]}"; do
  # Beside a running program the old file is replaced, never written into.
  install -m 0755 "$BUILD/${BUILT[$t]}" "$BIN/$t.new"
  mv -f "$BIN/$t.new" "$BIN/$t"
done

echo "== Data folder $DATA"
# Only root makes names in the data folder: the service writes its logs in logs, and makes
# each account's folder in Users (the account's own, 0700), so no account can plant a log or
# squat another's folder. An older installation left logs and Users writable by every
# account: what root would not have made there (a file in logs that is not root's, an entry
# of Users that is not a folder of the account of its name) is moved, once, into deplaces,
# root's alone.
install -d -m 0755 "$DATA" "$DATA/logs" "$DATA/Users"
chmod 0755 "$DATA" "$DATA/logs" "$DATA/Users"
chown root:root "$DATA" "$DATA/logs" "$DATA/Users"
install -d -m 0700 "$DATA/deplaces" "$DATA/deplaces/logs" "$DATA/deplaces/Users"
find "$DATA/logs" -mindepth 1 -maxdepth 1 ! -uid 0 -print0 |
  xargs -0 -r mv --backup=numbered -t "$DATA/deplaces/logs" --
find "$DATA/Users" -mindepth 1 -maxdepth 1 -printf '%u/%y/%f\0' |
  while IFS= read -r -d '' entry; do
    owner=${entry%%/*} rest=${entry#*/}
    [ "${rest%%/*}" = d ] && [ "${rest#*/}" = "$owner" ] || printf '%s\0' "$DATA/Users/${rest#*/}"
  done | xargs -0 -r mv --backup=numbered -t "$DATA/deplaces/Users" --
rmdir --ignore-fail-on-non-empty "$DATA/deplaces/logs" "$DATA/deplaces/Users" "$DATA/deplaces"
if [ -d "$DATA/deplaces" ]; then
  echo "   what other accounts had left in logs and Users is in $DATA/deplaces"
fi

if [ -z "$ROOT" ]; then
  if getent group "$PIPE_GROUP" >/dev/null; then
    echo "== Group $PIPE_GROUP: already there"
  else
    groupadd --system "$PIPE_GROUP"
    manifest_group=1
    write_manifest
    echo "== Group $PIPE_GROUP made: its members may ask the shadow-copy helper for snapshots"
  fi
else
  echo "== Group $PIPE_GROUP: not made below --root (make it with: groupadd --system $PIPE_GROUP)"
fi

echo "== Services registered in $STATE"
mkdir -p "$STATE"
chmod 0755 "$STATE"
# Registers NAME for PROGRAM, with PUBLIC (the data folder's parent) when given. Already
# registered, only the program's path follows this installation: its options, environment,
# account, failure actions and stop time-out are the administrator's and stay. What an older
# registration lacks (PUBLIC, the stop time-out) is added.
register() {  # NAME PROGRAM STOP_TIMEOUT [PUBLIC]
  local name=$1 program=$2 timeout=$3 public=${4:-} qc rc=0
  qc=$("$SC" qc "$name" 2>&1) || rc=$?
  if [ $rc -eq $((1060 % 256)) ]; then
    # The installing shell's PUBLIC is what -install registers (and where it makes the data
    # folder): this installation's, never the caller's.
    if [ -n "$public" ]; then
      PUBLIC=$public "$program" -install -silent
    else
      env -u PUBLIC "$program" -install -silent
    fi
    qc=$("$SC" qc "$name")
  elif [ $rc -ne 0 ]; then
    echo "install.sh: the registration of $name cannot be read:" >&2
    echo "$qc" >&2
    exit 1
  else
    "$SC" config "$name" --program "$program" >/dev/null
  fi
  if [ -n "$public" ] && ! echo "$qc" | grep -q '^ *ENVIRONMENT *: PUBLIC='; then
    "$SC" config "$name" --env "PUBLIC=$public" >/dev/null
  fi
  if ! echo "$qc" | grep -q '^ *STOP_TIMEOUT *:'; then
    "$SC" config "$name" --stop-timeout "$timeout" >/dev/null
  fi
}
register "$SVC_NAME" "$BIN/ulvoSvc" "$SVC_STOP_TIMEOUT" "$DATA_ROOT"
register "$VSS_NAME" "$BIN/nvVss" "$VSS_STOP_TIMEOUT"

echo "== polkit actions for svcsetup and the updater in $POLKIT_ACTIONS"
# Written for this installation's program folder: each action names its program by its path.
install -d -m 0755 "$POLKIT_ACTIONS"
policy() {  # policy SOURCE.in NAME PLACEHOLDER PROGRAM
  sed "s|@$3@|$BIN/$4|" "$1" >"$POLKIT_ACTIONS/$2.new"
  chmod 0644 "$POLKIT_ACTIONS/$2.new"
  mv -f "$POLKIT_ACTIONS/$2.new" "$POLKIT_ACTIONS/$2"
}
policy "$SRC/svcsetup/$POLKIT_POLICY.in" "$POLKIT_POLICY" ULVO_SVCSETUP_INSTALLED_PATH svcsetup
policy "$SRC/updater/$POLKIT_UPDATER_POLICY.in" "$POLKIT_UPDATER_POLICY" ULVO_UPDATER_INSTALLED_PATH ulvoUpdater

echo "== systemd units in $UNITS"
install -d -m 0755 "$UNITS"
"$SC" unit "$VSS_NAME" >"$UNITS/$VSS_UNIT"
"$SC" unit "$SVC_NAME" >"$UNITS/$SVC_UNIT"
"$SC" restartunit "$SVC_NAME" >"$UNITS/$SVC_RESTART_UNIT"
chmod 0644 "$UNITS/$VSS_UNIT" "$UNITS/$SVC_UNIT" "$UNITS/$SVC_RESTART_UNIT"
write_manifest

start_line="$SC startwait $VSS_NAME && $SC startwait $SVC_NAME"
[ -z "$ROOT" ] || start_line="ULVO_SC_STATE=$STATE $start_line"
if [ $SYSTEMD -eq 1 ]; then
  echo "== Enabling and starting the services (systemd)"
  systemctl daemon-reload
  systemctl enable "$VSS_UNIT" "$SVC_UNIT" >/dev/null
  systemctl restart "$VSS_UNIT"
  systemctl restart "$SVC_UNIT"
  systemctl --no-pager --lines=0 status "$VSS_UNIT" "$SVC_UNIT" || true
  echo "Installed: both services run and start at boot."
  exit 0
fi
if [ -n "$ROOT" ]; then
  echo "The installation below $ROOT names its own paths; systemd is not called."
else
  echo "systemd is not running on this machine: the units are written but not enabled."
fi
# What ran before runs again, the helper first.
failed=0
for name in "$VSS_NAME" "$SVC_NAME"; do
  for r in "${ran[@]}"; do
    [ "$r" = "$name" ] || continue
    echo "== Starting $name again"
    "$SC" startwait "$name" >/dev/null || failed=1
  done
done
if [ $failed -eq 1 ]; then
  echo "install.sh: a service that ran before did not start again (its reason above); start them with:" >&2
  echo "    $start_line" >&2
  exit 1
fi
if [ ${#ran[@]} -eq 0 ]; then
  echo "Start the services (again after each boot) with:"
  echo "    $start_line"
fi
echo "See their state with: $SC query $SVC_NAME"
