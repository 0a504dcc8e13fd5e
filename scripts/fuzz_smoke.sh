#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a short,
# fixed time. Usage: scripts/fuzz_smoke.sh [seconds per target, default 20]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
build="${root}/build-fuzz"

cmake -S "${root}" -B "${build}" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DKORVEL_BUILD_FUZZ=ON -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_TOOLS=OFF \
  -DKORVEL_BUILD_BENCH=OFF -DKORVEL_BUILD_PYTHON=OFF -DKORVEL_WERROR=ON
cmake --build "${build}" -j 2 --target fuzz_deconstruct fuzz_cobs_roundtrip fuzz_session

for target in fuzz_deconstruct fuzz_cobs_roundtrip fuzz_session; do
  corpus="${build}/corpus/${target}"
  mkdir -p "${corpus}"
  echo "== ${target}: ${seconds} s"
  # New inputs go to the first directory; the checked-in seeds are only read.
  # A crash, leak or sanitizer report makes the fuzzer exit non-zero, and so this script.
  "${build}/fuzz/${target}" -max_total_time="${seconds}" -seed=1 -print_final_stats=1 \
    "${corpus}" "${root}/fuzz/seeds/${target}"
done
