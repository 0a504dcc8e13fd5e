"""Times `korvel plot` on a recording of many nodes: writes N nodes (300 by default,
VESSIRA and STRAINOR in turn, named tank-0, tank-1, ..., ten packets a second for 30 s,
as `korvel sim --count 300` and `korvel record` give) as CSV, then plots it in a child
process with each package tree given, side by side in one run: the default plot, and
`--separate` of all nodes and of 20. Prints the seconds and the peak memory of each, or
how long a run went before it was killed at the time limit.

    python bench/plot_many_nodes.py --tree before=/work/main/python --tree after=python
    python bench/plot_many_nodes.py --nodes 1000 --tree now=python --limit 60
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

T0 = 1_765_700_000.0
RATE = 10.0  # packets a second per node
SECONDS = 30


def write(path: Path, nodes: int) -> int:
    """The recording's CSV; returns its number of rows."""
    rng = np.random.default_rng(5)
    ticks = np.arange(SECONDS * RATE) / RATE
    lines = ["time,node,name,unique_id,model,key,value\n"]
    for tick in ticks:
        for i in range(nodes):
            address, uid = f"127.0.0.1:{40000 + i}", f"0x{0x0102030405060708 + i:016x}"
            keys = (("Flowrate_LM", 5.0), ("Pressure_PSI", 14.7)) if i % 2 else (("Temperature_C", 18.0),)
            model = "STRAINOR" if i % 2 else "VESSIRA"
            for key, base in keys:
                value = base + (i % 37) / 4 + np.sin(tick / 20 + i) / 5 + rng.normal(0, 0.03)
                lines.append(f"{T0 + tick + i * 1e-4:.6f},{address},tank-{i},{uid},{model},{key},{value:.2f}\n")
    path.write_text("".join(lines))
    return len(lines) - 1


def plot(tree: str, args: list[str], limit: float) -> str:
    """One run of `korvel plot ARGS` with the package in `tree`: seconds and peak memory."""
    env = dict(os.environ, PYTHONPATH=tree)
    started = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-m", "korvel", "plot", *args], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    timer = threading.Timer(limit, process.send_signal, (signal.SIGKILL,))
    timer.start()
    _, status, usage = os.wait4(process.pid, 0)
    timer.cancel()
    process.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.perf_counter() - started
    memory = f"{usage.ru_maxrss / 1024:.0f} MB"
    if process.returncode == -signal.SIGKILL:
        return f"killed at {limit:.0f} s ({memory})"
    outcome = "" if process.returncode == 0 else f", exit {process.returncode}"
    return f"{seconds:.1f} s, {memory}{outcome}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=300)
    parser.add_argument("--tree", action="append", required=True, metavar="NAME=PYTHONPATH",
                        help="a korvel package to time, by the folder that holds it; repeat for more")
    parser.add_argument("--limit", type=float, default=120.0, help="seconds a plot may run (default 120)")
    parser.add_argument("--keep", type=Path, help="write the recording and the plots here and keep them")
    args = parser.parse_args()
    trees = [tuple(tree.split("=", 1)) for tree in args.tree]
    folder = args.keep or Path(tempfile.mkdtemp(prefix="korvel-plot-nodes-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        recording = folder / "nodes.csv"
        rows = write(recording, args.nodes)
        print(f"{args.nodes} nodes, {rows:,} rows, {recording.stat().st_size / 1e6:.0f} MB of CSV")
        twenty = [option for i in range(20) for option in ("--node", f"tank-{i}")]
        cases = [("korvel plot", []), ("--separate", ["--separate"]), ("--separate, 20 nodes", ["--separate", *twenty])]
        print("| " + " | ".join(["plot", *(name for name, _ in trees)]) + " |")
        print("|---" + "|---:" * len(trees) + "|")
        for case, extra in cases:
            cells = [plot(path, [str(recording), "-o", str(folder / f"{name}-{len(extra)}.png"), *extra], args.limit)
                     for name, path in trees]
            print(f"| {case} | " + " | ".join(cells) + " |", flush=True)
    finally:
        if args.keep is None:
            shutil.rmtree(folder)


if __name__ == "__main__":
    main()
