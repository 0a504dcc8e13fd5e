#!/usr/bin/env bash
# Proves the installed C++ package works for a separate project: installs the core
# from a build directory into a temporary prefix, builds examples/cpp against it with
# find_package(Korvel), runs it against the simulated node built in that directory and
# checks what it prints. The C++ blocks of README.md and docs/*.md are built against the
# same package and run against the same node (tests/python/doc_blocks.py makes them
# programs; tests/python/test_docs.py runs the Python and shell blocks).
# Usage: scripts/check_cpp_package.sh [build dir, default build] (configured and built already)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-${root}/build}" && pwd)"
work="$(mktemp -d)"
sim_pid=""
cleanup() {
  if [[ -n "${sim_pid}" ]]; then
    kill "${sim_pid}" 2>/dev/null || true
    wait "${sim_pid}" 2>/dev/null || true
  fi
  rm -rf "${work}"
}
trap cleanup EXIT

cmake --install "${build}" --prefix "${work}/prefix" > "${work}/install.log"
cmake -S "${root}/examples/cpp" -B "${work}/example" -G Ninja \
  -DCMAKE_PREFIX_PATH="${work}/prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wconversion -Werror" > /dev/null
cmake --build "${work}/example" -j 2 > /dev/null

# A strainor with a known identifier and flow set point; its first line is the port.
mkfifo "${work}/sim.out"
"${build}/tools/korvel-node-sim" --model strainor --id 0xABC --set-point 12 --rate 50 --quiet \
  > "${work}/sim.out" &
sim_pid=$!
exec 3< "${work}/sim.out"
if ! read -r -t 10 port <&3 || [[ ! "${port}" =~ ^[0-9]+$ ]]; then
  echo "check_cpp_package: the simulated node did not start" >&2
  exit 1
fi

# The documents' C++ blocks: each must build with the package's flags and run to its end.
python3 "${root}/tests/python/doc_blocks.py" cpp "${work}/doc-blocks" "${port}" > "${work}/doc-blocks.txt"
cmake -S "${work}/doc-blocks" -B "${work}/doc-blocks/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="${work}/prefix" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wconversion -Werror" > /dev/null
cmake --build "${work}/doc-blocks/build" -j 2 > "${work}/doc-blocks-build.log" \
  || { cat "${work}/doc-blocks-build.log" >&2; echo "check_cpp_package: a C++ block of the docs does not build" >&2; exit 1; }
while read -r program block; do
  if ! timeout 20 "${work}/doc-blocks/build/${program}" > "${work}/${program}.out" 2>&1; then
    cat "${work}/${program}.out" >&2
    echo "check_cpp_package: the C++ block at ${block} failed against the simulated node" >&2
    exit 1
  fi
  echo "check_cpp_package: C++ block ${block}: built and ran"
done < "${work}/doc-blocks.txt"

"${work}/example/korvel_example" 127.0.0.1 "${port}" 5 | tee "${work}/output.txt"

# The first line exactly; then five readings of flow near 12 L/min and pressure near 20-25 PSI.
mapfile -t lines < "${work}/output.txt"
reading='^#[1-5]  Flowrate_LM=1[12]\.[0-9]{3}  Pressure_PSI=(1[89]|2[0-6])\.[0-9]{3}$'
ok=1
[[ "${lines[0]:-}" == "connected to 127.0.0.1:${port}: STRAINOR, identifier 0x0000000000000ABC" ]] || ok=0
[[ "${#lines[@]}" -eq 6 ]] || ok=0
for line in "${lines[@]:1}"; do
  [[ "${line}" =~ ${reading} ]] || ok=0
done
if [[ "${ok}" -ne 1 ]]; then
  echo "check_cpp_package: unexpected output; expected the connection line, then five lines like" >&2
  echo "#1  Flowrate_LM=12.034  Pressure_PSI=22.512" >&2
  exit 1
fi
echo "check_cpp_package: OK"
