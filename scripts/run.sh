#!/usr/bin/env bash
# Installs what is needed, builds, and runs the host (halvorn-host) on this machine's X session.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_TESTS=OFF -DHALVORN_BENCH=OFF
cmake --build build --parallel "$(nproc)"
if [ -f build/tools/halvorn-host/halvorn-host ]; then
  exec build/tools/halvorn-host/halvorn-host "$@"
fi
echo "Built the libraries; the host program is not part of this build yet."
