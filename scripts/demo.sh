#!/usr/bin/env bash
# Sets everything up, then runs the monitor demo. With no arguments it starts the
# simulated node itself; give ADDRESS PORT to watch a real node.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/monitor.py "$@"
