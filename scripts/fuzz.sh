#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# HALVORN_FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
seconds=${HALVORN_FUZZ_SECONDS:-60}
build=${HALVORN_FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DHALVORN_FUZZ=ON -DHALVORN_TESTS=OFF -DHALVORN_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)"
shopt -s nullglob
status=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1; then
    tail -n 60 "$build/$name.log"
    status=1
  fi
done
exit $status
