#!/usr/bin/env bash
# The demo: installs Korvel into .venv/ (no root needed), starts simulated nodes of both
# models, records them for ten seconds with a live progress line, then plots the recording.
#
#   bash scripts/demo.sh                 # simulated nodes
#   bash scripts/demo.sh HOST:PORT...    # your own nodes instead
#
# The only system needs are a C++ compiler and Python's headers and venv module; when one
# is missing it is installed if we are root, else the command to install it is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/progress.sh
PY=${PYTHON:-python3}
OUT=build/demo
SECONDS_TO_RECORD=10

# --- What the build needs from the system --------------------------------------------
missing=()
command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || missing+=(g++)
"$PY" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))' \
  || missing+=(python3-dev)
"$PY" -c 'import ensurepip' >/dev/null 2>&1 || missing+=(python3-venv)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing ${missing[*]} ..."
    run_step "apt-get update" apt-get update -q
    run_step "Installing ${missing[*]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  else
    echo "Korvel builds from source and needs: ${missing[*]}. Install them, for example with" >&2
    echo "    sudo apt-get install ${missing[*]}" >&2
    echo "then run this again." >&2
    exit 1
  fi
fi

# --- Korvel itself, with matplotlib for the plot ---------------------------------------
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
echo "Installing Korvel into .venv/: building the module Korvel and korvel-node-sim from C++, then"
echo "matplotlib (the first build takes a few minutes; a line every ${PROGRESS_EVERY} s says where it is) ..."
# pip -v lets the compiler's lines into the log, which the progress lines read.
run_step "Installing Korvel" env CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" \
  .venv/bin/python -m pip install -v '.[plot]'
korvel=.venv/bin/korvel

# --- The nodes -------------------------------------------------------------------------
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ $# -gt 0 ]; then
  nodes=("$@")
else
  # Two of each model. `korvel sim -o` writes the nodes file whole once every node listens
  # and runs until stopped; `korvel record --nodes` waits for the file.
  echo "Starting 4 simulated nodes (two of each model) ..."
  "$korvel" sim --count 4 --models vessira,strainor -o "$work/nodes.txt" &
  sim_pid=$!
  nodes=(--nodes "$work/nodes.txt")
fi

# --- Record, then plot -------------------------------------------------------------------
mkdir -p "$OUT"
csv="$OUT/readings.csv"
png="$OUT/readings.png"
echo "Recording for $SECONDS_TO_RECORD s ..."
"$korvel" record "${nodes[@]}" -o "$csv" --duration "$SECONDS_TO_RECORD" --overwrite
"$korvel" plot "$csv" -o "$png"

echo
echo "Readings: $PWD/$csv ($(($(wc -l < "$csv") - 1)) rows)"
echo "Plot:     $PWD/$png"
echo
echo "Next, ready to paste in $PWD (or run 'source .venv/bin/activate' first and drop the .venv/bin/):"
cat <<'EOF'
  .venv/bin/korvel sim --count 2 --models vessira,strainor -o nodes.txt &
  .venv/bin/korvel watch --nodes nodes.txt      # a live table (it waits for nodes.txt); Ctrl-C ends it
  .venv/bin/python examples/monitor.py          # one node, every packet, from Python
  kill %1                                       # stops the simulated nodes
The guide: docs/getting-started.md (bash scripts/docs.sh builds the whole site).
EOF
