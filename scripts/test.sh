#!/usr/bin/env bash
# Runs the style checks, then every test: the C++ suite (plain, with AddressSanitizer +
# UBSan, with ThreadSanitizer), the fuzz smoke runs, the installed C++ package check (with the
# documents' C++ blocks), the release files (a wheel installed into a fresh environment), the
# documentation site (built, and its pages measured in a browser), the type stubs and the
# Python tests against the installed module (with every Python and shell block of the
# documents, in test_docs.py).
#
# Two cores do it in two lanes: the C++ builds one after the other, each using both cores,
# and beside them what mostly waits (each build's tests, on sockets and timers; the Python
# side, on child processes). The module is compiled once, for the release wheel, and .venv
# gets that wheel. At the end a table gives each stage's wall and CPU seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage_times.sh
trap stage_report EXIT
JOBS=${JOBS:-2}
# Python test processes: more than the cores, since the tests mostly wait.
PYTEST_WORKERS=${PYTEST_WORKERS:-3}

stage "Setup: system packages, the tools in .venv"
bash scripts/setup.sh --tools-only
export PATH="$PWD/.venv/bin:$PATH"

stage "Style: clang-format and ruff"
bash scripts/lint.sh

stage "Release files: sdist and repaired wheel"
rm -rf build/release-files build/wheel-venv
bash scripts/release.sh build/release-files

stage "The wheel installed into .venv and into a fresh environment"
# The same wheel the release ships is what the docs, the stubs and the Python tests check.
.venv/bin/python -m pip install -q --force-reinstall --no-deps build/release-files/*.whl
fresh="$PWD/build/wheel-venv"
python3 -m venv "$fresh"
"$fresh/bin/python" -m pip install -q build/release-files/*.whl
# From outside the tree, so only the installed files can answer.
(cd /tmp && "$fresh/bin/python" -c 'import Korvel; print("imported Korvel from", Korvel.__file__)')
"$fresh/bin/korvel-node-sim" --help >/dev/null
if [ -x "$fresh/bin/korvel" ]; then
  (cd /tmp && "$fresh/bin/python" -c 'import korvel' && "$fresh/bin/korvel" --help >/dev/null)
fi

python_side() {
  # Each step's failure is the stage's: errexit does not reach into a function run as a
  # stage beside the others.
  echo "-- Documentation site, warnings as errors; no table or code block wider than its page"
  bash scripts/docs_shots.sh --check || return
  echo "-- Type stubs against the installed module"
  bash scripts/check_stubs.sh || return
  echo "-- Python tests"
  # worksteal: an idle worker takes tests queued for a busy one, so the slow few do not
  # leave the rest waiting behind them.
  .venv/bin/python -m pytest tests/python -q -n "$PYTEST_WORKERS" --dist worksteal --durations=30
}
stage_beside "Python: docs site, type stubs, tests" python_side

build() {  # label, dir, extra cmake args...
  local label=$1 dir=$2; shift 2
  stage "$label: build"
  cmake -S . -B "$dir" -G Ninja -DKORVEL_WERROR=ON -DKORVEL_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}
run_ctest() {  # dir
  # Network tests mostly wait, so run more of them than there are cores.
  ctest --test-dir "$1" -j 8 --output-on-failure --timeout 300
}

# The benchmarks are built (not run) so they keep compiling cleanly.
build "C++ tests" build/release -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_BENCH=ON
stage_beside "C++ tests: run" run_ctest build/release
build "C++ tests under AddressSanitizer + UBSan" build/asan \
  -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=address,undefined -DKORVEL_BUILD_TOOLS=ON
stage_await "C++ tests: run"
stage_beside "C++ tests under AddressSanitizer + UBSan: run" run_ctest build/asan
# Only the suites that start threads (tests/cpp/CMakeLists.txt).
build "C++ tests under ThreadSanitizer" build/tsan \
  -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=thread -DKORVEL_BUILD_TOOLS=ON
stage_await "C++ tests under AddressSanitizer + UBSan: run"
stage_beside "C++ tests under ThreadSanitizer: run" run_ctest build/tsan

if [ -f scripts/fuzz_smoke.sh ]; then
  stage "Fuzz smoke runs"
  bash scripts/fuzz_smoke.sh
fi
if [ -f scripts/check_cpp_package.sh ]; then
  stage "Installed C++ package"
  bash scripts/check_cpp_package.sh build/release
fi

stage "Waiting for the tests beside"
stage_await "C++ tests under ThreadSanitizer: run"
stage_await "Python: docs site, type stubs, tests"
