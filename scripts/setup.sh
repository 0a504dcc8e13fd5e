#!/usr/bin/env bash
# Installs everything Korvel needs on a fresh Debian 12 machine with CPython 3.11,
# then builds and installs the Python package into .venv. Safe to run again.
#   bash scripts/setup.sh                # all of it
#   bash scripts/setup.sh --tools-only   # without building the package (scripts/test.sh
#                                        # installs the release wheel it builds instead)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
build_package=1
if [ "${1:-}" = "--tools-only" ]; then build_package=0; fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

need_apt=""
# mosquitto and openssl: the MQTT bridge tests run a broker of their own, with TLS.
# liburing-dev and pkg-config: the fleet's io_uring backend (without them, epoll only).
# chromium: scripts/docs_shots.sh looks at the documentation site's pages in it.
# graphviz: the documentation's pictures are drawn from their dot sources (scripts/docs_pictures.py).
# prometheus: the tests scrape korvel serve's /metrics with a real one.
for pkg in libgtest-dev libbenchmark-dev clang libclang-rt-14-dev mosquitto openssl clang-format liburing-dev pkg-config \
           chromium graphviz prometheus; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need_apt="$need_apt $pkg"
done
if [ -n "$need_apt" ]; then
  echo "Installing system packages:$need_apt ..."
  run_step "apt-get update" $SUDO apt-get update -q
  run_step "Installing system packages" $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q $need_apt
fi

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
echo "Installing the Python tools into .venv/ (pip, then scripts/requirements-dev.txt) ..."
run_step "Upgrading pip" .venv/bin/python -m pip install --upgrade pip
run_step "Installing the tools" .venv/bin/python -m pip install -r scripts/requirements-dev.txt

if [ "$build_package" -eq 0 ]; then exit 0; fi
# The Python module, its type stubs and the simulated node (on the venv's PATH). pip -v
# lets the compiler's lines into the log, which the progress lines read.
echo "Building and installing Korvel into .venv/ (the module Korvel and korvel-node-sim, from C++) ..."
run_step "Installing Korvel" env CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
  .venv/bin/python -m pip install -v .
