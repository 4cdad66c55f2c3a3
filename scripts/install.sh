#!/usr/bin/env bash
# Installs the agent: builds the release programs, puts them in one program folder, creates
# the data folders and the group of the shadow-copy helper's pipe, registers both services
# with the local service manager, writes their systemd units and, where systemd runs,
# enables and starts them. Run again, it updates an installation in place (the services'
# accounts set by svcsetup are kept). scripts/uninstall.sh undoes it.
#
#   bash scripts/install.sh [--prefix DIR] [--root DIR] [--build DIR] [--no-build]
#
#   --prefix DIR  the program folder (default /opt/ulvo)
#   --root DIR    install below DIR as if it were / (for tests): nothing outside DIR is
#                 touched; no group is made and systemd is not called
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
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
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
if [ -n "$ROOT" ]; then
  mkdir -p "$ROOT"
  ROOT=$(cd "$ROOT" && pwd)
  [ "$ROOT" != / ] || ROOT=
fi
if [ -z "$ROOT" ] && [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: run as root (or with sudo), or give --root DIR" >&2
  exit 1
fi

# shellcheck source=scripts/install-layout.sh
. "$SRC/scripts/install-layout.sh"

if [ $DO_BUILD -eq 1 ]; then
  bash scripts/install-deps.sh
  echo "== Building the release programs (build/default)"
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target "${TARGETS[@]}" >/dev/null
fi
for t in "${TARGETS[@]}"; do
  [ -x "$BUILD/${BUILT[$t]}" ] || { echo "install.sh: $BUILD/${BUILT[$t]} is missing (build first)" >&2; exit 1; }
done

echo "== Programs in $BIN"
# Root's and writable by root only: the console runs svcsetup from here with administrator
# rights, and takes it only from such a folder.
install -d -m 0755 "$BIN"
for t in "${TARGETS[@]}"; do
  # Beside a running program the old file is replaced, never written into.
  install -m 0755 "$BUILD/${BUILT[$t]}" "$BIN/$t.new"
  mv -f "$BIN/$t.new" "$BIN/$t"
done
manifest_group=0
[ -f "$MANIFEST" ] && grep -qx 'group=created' "$MANIFEST" && manifest_group=1

echo "== Data folder $DATA"
# The data folder is the service's; logs and Users are shared by every account, sticky so
# that no account removes another's files.
install -d -m 0755 "$DATA"
install -d -m 1777 "$DATA/logs" "$DATA/Users"
chmod 0755 "$DATA"
chmod 1777 "$DATA/logs" "$DATA/Users"

if [ -z "$ROOT" ]; then
  if getent group "$PIPE_GROUP" >/dev/null; then
    echo "== Group $PIPE_GROUP: already there"
  else
    groupadd --system "$PIPE_GROUP"
    manifest_group=1
    echo "== Group $PIPE_GROUP made: its members may ask the shadow-copy helper for snapshots"
  fi
else
  echo "== Group $PIPE_GROUP: not made below --root (make it on the target system: groupadd --system $PIPE_GROUP)"
fi

echo "== Services registered in $STATE"
mkdir -p "$STATE"
chmod 0755 "$STATE"
export ULVO_SC_STATE=$STATE
register() {  # NAME PROGRAM ENV...
  local name=$1 program=$2
  shift 2
  local env=()
  for e in "$@"; do env+=(--env "$e"); done
  if "$BIN/ulvoSc" qc "$name" >/dev/null 2>&1; then
    # Already registered: the program and environment follow this installation; the
    # account and the rest stay.
    "$BIN/ulvoSc" config "$name" "${env[@]}" -- "$program" >/dev/null
  else
    env -u PUBLIC "$program" -install -silent
    [ ${#env[@]} -eq 0 ] || "$BIN/ulvoSc" config "$name" "${env[@]}" >/dev/null
  fi
}
register "$SVC_NAME" "$BIN/ulvoSvc" "PUBLIC=$DATA_ROOT"
register "$VSS_NAME" "$BIN/nvVss"
"$BIN/ulvoSc" config "$SVC_NAME" --stop-timeout "$SVC_STOP_TIMEOUT" >/dev/null
"$BIN/ulvoSc" config "$VSS_NAME" --stop-timeout "$VSS_STOP_TIMEOUT" >/dev/null

echo "== polkit actions for svcsetup and the updater in $POLKIT_ACTIONS"
# Written for this installation's program folder: each action names its program by its path.
install -d -m 0755 "$POLKIT_ACTIONS"
policy() {  # policy SOURCE.in NAME PLACEHOLDER PROGRAM
  sed "s|@$3@|$PREFIX/$4|" "$1" >"$POLKIT_ACTIONS/$2.new"
  chmod 0644 "$POLKIT_ACTIONS/$2.new"
  mv -f "$POLKIT_ACTIONS/$2.new" "$POLKIT_ACTIONS/$2"
}
policy "$SRC/svcsetup/$POLKIT_POLICY.in" "$POLKIT_POLICY" ULVO_SVCSETUP_INSTALLED_PATH svcsetup
policy "$SRC/updater/$POLKIT_UPDATER_POLICY.in" "$POLKIT_UPDATER_POLICY" ULVO_UPDATER_INSTALLED_PATH ulvoUpdater

echo "== systemd units in $UNITS"
install -d -m 0755 "$UNITS"
"$BIN/ulvoSc" unit "$VSS_NAME" >"$UNITS/$VSS_UNIT"
"$BIN/ulvoSc" unit "$SVC_NAME" >"$UNITS/$SVC_UNIT"
chmod 0644 "$UNITS/$VSS_UNIT" "$UNITS/$SVC_UNIT"

{
  echo "prefix=$PREFIX"
  [ $manifest_group -eq 1 ] && echo "group=created"
  for t in "${TARGETS[@]}"; do echo "program=$t"; done
  echo "unit=$VSS_UNIT"
  echo "unit=$SVC_UNIT"
  echo "policy=$POLKIT_POLICY"
  echo "policy=$POLKIT_UPDATER_POLICY"
} >"$MANIFEST"

if [ -z "$ROOT" ] && [ -d /run/systemd/system ]; then
  echo "== Enabling and starting the services (systemd)"
  systemctl daemon-reload
  systemctl enable "$VSS_UNIT" "$SVC_UNIT" >/dev/null
  systemctl restart "$VSS_UNIT"
  systemctl restart "$SVC_UNIT"
  systemctl --no-pager --lines=0 status "$VSS_UNIT" "$SVC_UNIT" || true
  echo "Installed: both services run and start at boot."
else
  if [ -n "$ROOT" ]; then
    echo "The units are written below $ROOT; on the target system enable them with:"
    echo "    systemctl daemon-reload && systemctl enable --now $VSS_UNIT $SVC_UNIT"
  else
    echo "systemd is not running on this machine: the units are written but not enabled."
    echo "Start the services (again after each boot) with:"
    echo "    $BIN/ulvoSc startwait $VSS_NAME && $BIN/ulvoSc startwait $SVC_NAME"
    echo "and see their state with: $BIN/ulvoSc query $SVC_NAME"
  fi
fi
