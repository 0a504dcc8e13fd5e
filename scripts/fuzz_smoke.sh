#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a short,
# fixed time, all at once. Usage: scripts/fuzz_smoke.sh [seconds per target, default 20]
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

# The targets run at once, each in a log of its own shown when it ends: a run is fixed in
# time, so side by side they take a third of the time, with the cores they can get.
targets=(fuzz_deconstruct fuzz_cobs_roundtrip fuzz_session)
logs="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "${pid}" 2>/dev/null || true; done
  rm -rf "${logs}"
}
trap cleanup EXIT
for target in "${targets[@]}"; do
  corpus="${build}/corpus/${target}"
  mkdir -p "${corpus}"
  # New inputs go to the first directory; the checked-in seeds are only read.
  # A crash, leak or sanitizer report makes the fuzzer exit non-zero, and so this script.
  "${build}/fuzz/${target}" -max_total_time="${seconds}" -seed=1 -print_final_stats=1 \
    "${corpus}" "${root}/fuzz/seeds/${target}" > "${logs}/${target}.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== ${targets[$i]}: ${seconds} s, exit status ${status}"
  cat "${logs}/${targets[$i]}.log"
  if [ "${status}" -ne 0 ]; then failed=1; fi
done
pids=()
exit "${failed}"
