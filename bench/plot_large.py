"""Times `korvel plot` on a long recording: writes ten million rows (by default) as Parquet
and as CSV, laid out as the recorder writes them (time, node, name, unique_id, model, key,
value), then plots each file in a child process, default and --separate, and prints the
seconds each took, with the file sizes.

    python bench/plot_large.py                       # 10,000,000 rows in a temporary folder
    python bench/plot_large.py --rows 1000000 --keep /tmp/plotbench
    python bench/plot_large.py --rows 144000 --without-name   # today's recorder: no name column

Ten nodes: six VESSIRA (a temperature each) and four STRAINOR (flow and pressure), each
sending ten packets a second, so ten million rows are about 20 hours.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq

T0 = 1_765_700_000.0
RATE = 10.0  # packets a second per node
# (model, keys) of each node; the first six are VESSIRAs, the last four STRAINORs.
NODES = [("VESSIRA", ["Temperature_C"])] * 6 + [("STRAINOR", ["Flowrate_LM", "Pressure_PSI"])] * 4
BASES = {"Temperature_C": 18.0, "Flowrate_LM": 5.0, "Pressure_PSI": 14.7}


def recording(rows: int, named: bool) -> pa.Table:
    """`rows` rows of ten nodes, in time order, with slow swings and noise; every other node
    named when `named`, else without the name column."""
    series = [(n, model, key) for n, (model, keys) in enumerate(NODES) for key in keys]
    packets = -(-rows // len(series))
    rng = np.random.default_rng(7)
    tick = np.arange(packets, dtype=np.float64) / RATE
    columns: dict[str, list[np.ndarray]] = {name: [] for name in ("time", "series", "value")}
    for s, (n, _, key) in enumerate(series):
        columns["time"].append(T0 + tick + n * 0.007)
        columns["series"].append(np.full(packets, s, np.int32))
        swing = np.sin(tick / (600 + 97 * n) + n) * (0.5 + n / 10)
        columns["value"].append(np.round(BASES[key] + n * 0.4 + swing + rng.normal(0, 0.05, packets), 3))
    times = np.concatenate(columns["time"])
    order = np.argsort(times, kind="stable")[:rows]  # as received: all nodes interleaved
    codes = pa.array(np.concatenate(columns["series"])[order])
    values = np.concatenate(columns["value"])[order]

    def text(per_series: list[str]) -> pa.Array:
        return pa.DictionaryArray.from_arrays(codes, pa.array(per_series)).cast(pa.string())

    table = pa.table({
        "time": np.round(times[order], 6),
        "node": text([f"127.0.0.1:{40000 + n}" for n, _, _ in series]),
        "name": text([f"node-{n + 1}" if n % 2 == 0 else "" for n, _, _ in series]),
        "unique_id": pa.array(np.array([0x0102030405060700 + n for n, _, _ in series], np.uint64)).take(codes),
        "model": text([model for _, model, _ in series]),
        "key": text([key for _, _, key in series]),
        "value": values,
    })
    return table if named else table.drop_columns(["name"])


def write(table: pa.Table, folder: Path) -> list[Path]:
    parquet = folder / "large.parquet"
    pq.write_table(table, parquet, compression="zstd", row_group_size=1 << 16)
    # CSV as the recorder writes it: the unique id in hex, no quotes (no text here needs them).
    ids = table.column("unique_id").combine_chunks().dictionary_encode()
    hex_ids = pa.array([f"0x{uid:016x}" for uid in ids.dictionary.to_pylist()])
    hex_column = pa.DictionaryArray.from_arrays(ids.indices, hex_ids).cast(pa.string())
    as_text = table.set_column(table.column_names.index("unique_id"), "unique_id", hex_column)
    csv = folder / "large.csv"
    with csv.open("wb") as out:  # pyarrow would quote the header's names
        out.write((",".join(table.column_names) + "\n").encode())
        pa_csv.write_csv(as_text, out, pa_csv.WriteOptions(include_header=False, quoting_style="none"))
    return [parquet, csv]


def plot(path: Path, extra: list[str]) -> float:
    image = f"{path}{''.join(extra)}.png"
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "korvel", "plot", str(path), "-o", image, *extra], check=True)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--keep", type=Path, help="write the files (and the plots) here and keep them")
    parser.add_argument("--without-name", action="store_true", help="no name column, as today's recorder writes")
    args = parser.parse_args()
    folder = args.keep or Path(tempfile.mkdtemp(prefix="korvel-plot-bench-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        started = time.perf_counter()
        files = write(recording(args.rows, not args.without_name), folder)
        print(f"wrote {args.rows:,} rows in {time.perf_counter() - started:.1f} s")
        print("| file | size | korvel plot | korvel plot --separate |")
        print("|---|---:|---:|---:|")
        for path in files:
            default, separate = plot(path, []), plot(path, ["--separate"])
            print(f"| {path.name} | {path.stat().st_size / 1e6:.0f} MB | {default:.1f} s | {separate:.1f} s |")
    finally:
        if args.keep is None:
            shutil.rmtree(folder)


if __name__ == "__main__":
    main()
