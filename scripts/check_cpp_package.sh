#!/usr/bin/env bash
# Proves the installed C++ package works for a separate project: installs the core
# from a build directory into a temporary prefix, builds examples/cpp against it with
# find_package(Korvel), runs the program and checks what it prints.
# Usage: scripts/check_cpp_package.sh [build dir, default build] (configured and built already)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-${root}/build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

cmake --install "${build}" --prefix "${work}/prefix" > "${work}/install.log"
cmake -S "${root}/examples/cpp" -B "${work}/example" -G Ninja \
  -DCMAKE_PREFIX_PATH="${work}/prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wconversion -Werror" > /dev/null
cmake --build "${work}/example" -j 2 > /dev/null
"${work}/example/korvel_example" | tee "${work}/output.txt"

expected="frame: 0A A4 D8 FD FF 07 FE FE 68 39 00
header: 253, data bytes: 6
Flowrate_LM = -5.050
Pressure_PSI = 14.696"
if [[ "$(cat "${work}/output.txt")" != "${expected}" ]]; then
  echo "check_cpp_package: unexpected output; expected:" >&2
  echo "${expected}" >&2
  exit 1
fi
echo "check_cpp_package: OK"
