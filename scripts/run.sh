#!/usr/bin/env bash
# Installs what is needed, builds, and starts the tray application (halvorn) on this machine's
# X session. Arguments go to the program (--window, --port N, --no-announce).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORN_TESTS=OFF -DHALVORN_BENCH=OFF
cmake --build build --parallel "$(nproc)"
exec build/Halvorn/halvorn "$@"
