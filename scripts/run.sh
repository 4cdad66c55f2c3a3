#!/usr/bin/env bash
# Sets up the machine, builds the release build and runs what the system can run so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
echo "Built the shared libraries (platform, common, crypto, protocol) in build/default."
echo "No program runs on its own yet; 'bash scripts/test.sh' exercises everything built so far."
