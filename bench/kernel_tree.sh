#!/usr/bin/env bash
# Unpacks the Linux kernel source tree (Debian's linux-source-6.1 package, installed with
# apt-get when missing) into DIR, for the benchmark on a real source tree:
#
#   bash bench/kernel_tree.sh DIR
#   TREE=DIR bash bench/backup_vs_restic.sh
#
# DIR must not exist yet or be empty (about 78,600 files, 1.3 GB). Not run by CI.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
DIR=$1
ARCHIVE=/usr/src/linux-source-6.1.tar.xz
if [ -e "$DIR" ] && [ -n "$(ls -A "$DIR")" ]; then
  echo "$DIR is not empty" >&2
  exit 2
fi
if [ ! -f "$ARCHIVE" ]; then
  SUDO=
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get install -y linux-source-6.1
fi
mkdir -p "$DIR"
tar -xJf "$ARCHIVE" -C "$DIR" --strip-components=1
echo "$(find "$DIR" -type f | wc -l) files, $(du -sb "$DIR" | cut -f1) bytes in $DIR"
