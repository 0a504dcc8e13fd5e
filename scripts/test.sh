#!/usr/bin/env bash
# Runs the style checks, then every test: the C++ suite (plain, with AddressSanitizer +
# UBSan, with ThreadSanitizer), the fuzz smoke runs, the installed C++ package check (with the
# documents' C++ blocks), the release files (a wheel installed into a fresh environment), the
# documentation site (built, and its pages measured in a browser), the type stubs and the
# Python tests against the installed module (with every Python and shell block of the
# documents, in test_docs.py).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stage_times.sh
trap stage_report EXIT
stage "Setup: system packages, .venv, the module built and installed"
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
JOBS=${JOBS:-2}

stage "Style: clang-format and ruff"
bash scripts/lint.sh

build_and_test() {  # label, dir, extra cmake args...
  local label=$1 dir=$2; shift 2
  stage "$label: build"
  cmake -S . -B "$dir" -G Ninja -DKORVEL_WERROR=ON -DKORVEL_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  stage "$label: run"
  # Network tests mostly wait, so run more of them than there are cores.
  ctest --test-dir "$dir" -j 8 --output-on-failure --timeout 300
}

# The benchmarks are built (not run) so they keep compiling cleanly.
build_and_test "C++ tests" build/release -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_BENCH=ON
build_and_test "C++ tests under AddressSanitizer + UBSan" build/asan -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=address,undefined -DKORVEL_BUILD_TOOLS=ON
build_and_test "C++ tests under ThreadSanitizer" build/tsan -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=thread -DKORVEL_BUILD_TOOLS=ON

if [ -f scripts/fuzz_smoke.sh ]; then
  stage "Fuzz smoke runs"
  bash scripts/fuzz_smoke.sh
fi
if [ -f scripts/check_cpp_package.sh ]; then
  stage "Installed C++ package"
  bash scripts/check_cpp_package.sh build/release
fi

stage "Release files: sdist and repaired wheel, installed into a fresh environment"
rm -rf build/release-files build/wheel-venv
bash scripts/release.sh build/release-files
fresh="$PWD/build/wheel-venv"
python3 -m venv "$fresh"
"$fresh/bin/python" -m pip install -q build/release-files/*.whl
# From outside the tree, so only the installed files can answer.
(cd /tmp && "$fresh/bin/python" -c 'import Korvel; print("imported Korvel from", Korvel.__file__)')
"$fresh/bin/korvel-node-sim" --help >/dev/null
if [ -x "$fresh/bin/korvel" ]; then
  (cd /tmp && "$fresh/bin/python" -c 'import korvel' && "$fresh/bin/korvel" --help >/dev/null)
fi

stage "Documentation site, warnings as errors; no table or code block wider than its page"
bash scripts/docs_shots.sh --check

stage "Type stubs against the installed module"
bash scripts/check_stubs.sh

stage "Python tests"
.venv/bin/python -m pytest tests/python -q --durations=30
