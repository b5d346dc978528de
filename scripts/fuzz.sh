#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, side by side, one a
# core (HALVORN_FUZZ_JOBS, default 8 or the processors when fewer).
# HALVORN_FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
seconds=${HALVORN_FUZZ_SECONDS:-60}
build=${HALVORN_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${HALVORN_FUZZ_JOBS:-$(($(nproc) < 8 ? $(nproc) : 8))}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DHALVORN_FUZZ=ON -DHALVORN_TESTS=OFF -DHALVORN_BENCH=OFF
cmake --build "$build" --parallel "$(nproc)"

# One target: its own corpus, the seeds kept in the tree, a log; the log's tail on failure.
fuzz_one() {
  local target=$1 name corpus
  name=$(basename "$target")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  local seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1; then
    echo "fuzz target $name failed:"
    tail -n 60 "$build/$name.log"
    return 1
  fi
}
export -f fuzz_one
export build seconds

shopt -s nullglob
targets=()
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] && targets+=("$target")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets were built"; exit 1; }
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
