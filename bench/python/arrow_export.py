"""Rows to polars through the Arrow stream export, against rows.to_pandas().

10 M rows of four fixed-size columns (i32, f64, i64, u16) in one part, built without a cluster.
Each conversion runs in a child process of its own, several times; its peak is the process's
peak RSS during the conversion above its RSS just before (the kernel's peak is reset first); the figures are the medians, and the ratios compare the two in the same run. The columnar
size is the sum of the columns' widths times the row count: the floor for any columnar copy.
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import _krul_driver_py as k
n = int(sys.argv[1]); kind = sys.argv[2]

def status_kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])

def reset_peak():  # VmHWM starts again from the current RSS
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

dt = np.dtype([("a", "<i4"), ("b", "<f8"), ("c", "<i8"), ("d", "<u2"), ("pad", "V2")])
arr = np.zeros(n, dtype=dt)
arr["a"] = np.arange(n, dtype=np.int32); arr["b"] = 0.5; arr["c"] = 7; arr["d"] = 3
rows = k.Rows._from_parts([("a", "i32", False), ("b", "f64", False), ("c", "i64", False),
                           ("d", "u16", False)], [(arr.tobytes(), None)])
del arr
if kind == "polars":
    import polars as pl
    pl.DataFrame(rows.__class__._from_parts([("a", "i32", False)], [(b"", None)]))  # import cost
    reset_peak(); before = status_kib("VmRSS")
    t = time.perf_counter(); out = pl.DataFrame(rows); elapsed = time.perf_counter() - t
    assert out.height == n
else:
    import pandas as pd
    rows.__class__._from_parts([("a", "i32", False)], [(b"", None)]).to_pandas()
    reset_peak(); before = status_kib("VmRSS")
    t = time.perf_counter(); out = rows.to_pandas(); elapsed = time.perf_counter() - t
    assert len(out) == n
peak = status_kib("VmHWM")
print(json.dumps({"seconds": elapsed, "peak_above_kib": max(peak - before, 0)}))
"""


def run(kind: str, n: int) -> dict:
    out = subprocess.run([sys.executable, "-c", CHILD, str(n), kind], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    columnar = args.rows * (4 + 8 + 8 + 2)
    figures = {}
    for kind in ("polars", "pandas"):
        got = [run(kind, args.rows) for _ in range(args.runs)]
        figures[kind] = {
            "seconds": statistics.median(g["seconds"] for g in got),
            "peak_above_MiB": statistics.median(g["peak_above_kib"] for g in got) / 1024,
        }
    print(json.dumps({
        "rows": args.rows,
        "columnar_MiB": columnar / 2**20,
        **figures,
        "speedup_vs_to_pandas": figures["pandas"]["seconds"] / figures["polars"]["seconds"],
        "polars_peak_vs_columnar": figures["polars"]["peak_above_MiB"] * 2**20 / columnar,
    }, indent=1))


if __name__ == "__main__":
    main()
