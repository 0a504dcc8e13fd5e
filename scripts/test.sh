#!/usr/bin/env bash
# Runs the style checks, then every test: the C++ suite (plain, with AddressSanitizer +
# UBSan, with ThreadSanitizer), the fuzz smoke runs, the installed C++ package check (with the
# documents' C++ blocks), the release files (a wheel installed into a fresh environment), the
# documentation site (built, and its pages measured in a browser), the type stubs and the
# Python tests against the installed module (with every Python and shell block of the
# documents, in test_docs.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
JOBS=${JOBS:-2}

echo "== Style: clang-format and ruff"
bash scripts/lint.sh

build_and_test() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKORVEL_WERROR=ON -DKORVEL_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  # Network tests mostly wait, so run more of them than there are cores.
  ctest --test-dir "$dir" -j 8 --output-on-failure --timeout 300
}

echo "== C++ tests"
# The benchmarks are built (not run) so they keep compiling cleanly.
build_and_test build/release -DCMAKE_BUILD_TYPE=Release -DKORVEL_BUILD_BENCH=ON
echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
build_and_test build/asan -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=address,undefined -DKORVEL_BUILD_TOOLS=ON
echo "== C++ tests under ThreadSanitizer"
build_and_test build/tsan -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=thread -DKORVEL_BUILD_TOOLS=ON

if [ -f scripts/fuzz_smoke.sh ]; then
  echo "== Fuzz smoke runs"
  bash scripts/fuzz_smoke.sh
fi
if [ -f scripts/check_cpp_package.sh ]; then
  echo "== Installed C++ package"
  bash scripts/check_cpp_package.sh build/release
fi

echo "== Release files: sdist and repaired wheel, installed into a fresh environment"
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

echo "== Documentation site, warnings as errors; no table or code block wider than its page"
bash scripts/docs_shots.sh --check

echo "== Type stubs against the installed module"
bash scripts/check_stubs.sh

echo "== Python tests"
.venv/bin/python -m pytest tests/python -q
