#!/usr/bin/env bash
# Undoes scripts/install.sh: stops both services, disables and removes their systemd units,
# removes their registrations, the programs and the group ulvo (when the installation made
# it). The data folder (the users' settings, certificates and logs) stays unless --purge.
# Run as root.
#
#   bash scripts/uninstall.sh [--prefix DIR] [--root DIR] [--purge]
#
#   --prefix, --root  as given to install.sh
#   --purge           also remove the data folder
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

PREFIX=/opt/ulvo
ROOT=
BUILD=
PURGE=0
usage() {
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
}
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) [ $# -ge 2 ] || { usage >&2; exit 2; }; PREFIX=$2; shift 2 ;;
    --root) [ $# -ge 2 ] || { usage >&2; exit 2; }; ROOT=$2; shift 2 ;;
    --purge) PURGE=1; shift ;;
    --help|-h) usage; exit 0 ;;
    *) echo "uninstall.sh: unknown argument \"$1\"" >&2; usage >&2; exit 2 ;;
  esac
done
case $PREFIX in /*) ;; *) echo "uninstall.sh: --prefix must be an absolute path" >&2; exit 2 ;; esac
if [ "$(id -u)" -ne 0 ]; then
  echo "uninstall.sh: run as root" >&2
  exit 1
fi
if [ -n "$ROOT" ]; then
  ROOT=$(cd "$ROOT" && pwd)
  [ "$ROOT" != / ] || ROOT=
fi

# shellcheck source=scripts/install-layout.sh
. "$SRC/scripts/install-layout.sh"
if [ ! -f "$MANIFEST" ]; then
  echo "uninstall.sh: no installation in $BIN (no $MANIFEST)" >&2
  exit 1
fi
export ULVO_SC_STATE=$STATE

if [ -z "$ROOT" ] && [ -d /run/systemd/system ]; then
  echo "== Stopping and disabling the services (systemd)"
  # A restart waiting after a failure is called off first.
  systemctl stop "$SVC_RESTART_UNIT" >/dev/null 2>&1 || true
  systemctl disable --now "$SVC_UNIT" "$VSS_UNIT" >/dev/null 2>&1 || true
fi
echo "== Services stopped and unregistered"
# Whatever started them (systemd, or ulvoSc by hand), the manager stops them: the backup
# service first, as the updater does.
"$BIN/ulvoSc" stopwait "$SVC_NAME" >/dev/null 2>&1 || true
"$BIN/ulvoSc" stopwait "$VSS_NAME" >/dev/null 2>&1 || true
"$BIN/ulvoSvc" -uninstall -silent || echo "$SVC_NAME was not registered"
"$BIN/nvVss" -uninstall -silent 2>/dev/null || echo "$VSS_NAME was not registered"
others=$("$BIN/ulvoSc" list 2>/dev/null || true)

echo "== Units removed from $UNITS"
rm -f "$UNITS/$SVC_UNIT" "$UNITS/$SVC_RESTART_UNIT" "$UNITS/$VSS_UNIT"
rm -f "$POLKIT_ACTIONS/$POLKIT_POLICY" "$POLKIT_ACTIONS/$POLKIT_UPDATER_POLICY"
if [ -z "$ROOT" ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
fi

echo "== Programs removed from $BIN"
for t in "${TARGETS[@]}"; do rm -f "$BIN/$t"; done
# What the updater leaves beside the programs.
rm -rf "$BIN/TmpDirUpdate"
group_made=0
grep -qx 'group=created' "$MANIFEST" && group_made=1
rm -f "$MANIFEST"
rmdir "$BIN" 2>/dev/null || echo "$BIN kept: it holds files the installation did not put there"

# The registry's files, when no other service is left in it.
if [ -z "$others" ]; then
  # services.lock is the lock of older installations.
  rm -f "$STATE/services" "$STATE/services.secrets" "$STATE/registry.lock" "$STATE/services.lock"
  rm -rf "$STATE/run"
  rmdir "$STATE" 2>/dev/null || true
fi

if [ -z "$ROOT" ] && [ $group_made -eq 1 ]; then
  groupdel "$PIPE_GROUP" && echo "== Group $PIPE_GROUP removed"
fi

if [ $PURGE -eq 1 ]; then
  rm -rf "$DATA"
  echo "== Data folder $DATA removed"
else
  echo "The data folder $DATA is kept (the users' settings and logs); --purge removes it."
fi
