#!/usr/bin/env bash
# Installs every Debian package the project builds, tests, runs and benchmarks with (pkexec
# too: the console's elevation needs it); with "fuzz", also what scripts/fuzz.sh needs
# (clang and its libFuzzer, which CI does not need).
# Idempotent: does nothing (and says nothing) when everything is already there.
#
#   bash scripts/install-deps.sh [fuzz]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libssl-dev openssl zlib1g-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  liblzo2-dev libcrypt-dev
  qt6-base-dev qt6-qpa-plugins libqt6test6 libgl-dev libxcb1-dev libzip-dev libcpp-httplib-dev
  qt6-translations-l10n
  xvfb xauth fonts-dejavu-core
  btrfs-progs
  pkexec
)
# clang brings its libFuzzer and sanitizer runtimes; llvm the symbolizer for readable reports.
fuzz_packages=(clang llvm)

for list in "$@"; do
  case "$list" in
    fuzz) packages+=("${fuzz_packages[@]}") ;;
    *) echo "Unknown package list: $list" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  # A base Debian has no sudo: then root must run this.
  if ! command -v sudo >/dev/null; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them as root: bash scripts/install-deps.sh" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
