#!/usr/bin/env python3
"""Prints bench_codec results as ratios to memcpy of the same size, from one run, and
the session's rate as a ratio to deconstruct_packet's alone.

Usage: bench_codec --benchmark_format=json [--benchmark_repetitions=N] | bench/codec_ratios.py
With repetitions, the medians are compared.
"""
import json
import sys


def main() -> int:
    report = json.load(sys.stdin)
    rows = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        func, size = name.split("/")[:2]
        # Without repetitions every row is an iteration row; with them keep the median.
        if b.get("run_type") == "aggregate" or (func, size) not in rows:
            rows[(func, size)] = b
    sizes = sorted({int(s) for _, s in rows}, key=int)
    # A session call splits a whole read of frames: it is compared with decoding alone.
    funcs = [f for f in dict.fromkeys(f for f, _ in rows) if f not in ("BM_Memcpy", "BM_Session")]
    print(f"{'benchmark':<22}{'size':>7}{'cpu ns':>12}{'GB/s':>9}{'memcpy GB/s':>13}{'ratio':>8}")
    for func in funcs:
        for size in sizes:
            b = rows.get((func, str(size)))
            m = rows.get(("BM_Memcpy", str(size)))
            if b is None or m is None:
                continue
            rate = b["bytes_per_second"] / 1e9
            ref = m["bytes_per_second"] / 1e9
            # Rates are per CPU second. The one-record row compares time per call, since
            # its calls take fewer bytes than memcpy's 7.
            ratio = m["cpu_time"] / b["cpu_time"] if size == 7 else rate / ref
            print(f"{func:<22}{size:>7}{b['cpu_time']:>12.1f}{rate:>9.2f}{ref:>13.2f}{ratio:>8.3f}")
    print()
    print(f"{'benchmark':<22}{'size':>7}{'GB/s':>9}{'decode GB/s':>13}{'ratio':>8}")
    for size in sizes:
        s = rows.get(("BM_Session", str(size)))
        d = rows.get(("BM_DeconstructPacket", str(size)))
        if s is None or d is None:
            continue
        rate = s["bytes_per_second"] / 1e9
        ref = d["bytes_per_second"] / 1e9
        print(f"{'BM_Session':<22}{size:>7}{rate:>9.3f}{ref:>13.3f}{rate / ref:>8.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
