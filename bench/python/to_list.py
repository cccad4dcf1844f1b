"""Rows.to_list() and iteration against struct.iter_unpack + list over the same rows.

1 M rows built without a cluster. The baseline is what a user could write by hand for
fixed-size rows: `list(struct.Struct(fmt).iter_unpack(rows.to_bytes()))` (the to_bytes
copy included). Nullable, text and range columns are reported too, against the same
baseline shape on their fixed-size twin. Medians of several interleaved runs.
"""

from __future__ import annotations

import argparse
import json
import statistics
import struct
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "python"))
from rowpack import make_rows  # noqa: E402

CASES = {
    "i32,f64,i64": ([("a", "i32", False), ("b", "f64", False), ("c", "i64", False)],
                    lambda i: (i, 0.5 * i, -i), "<idq"),
    "nullable i32,f64,i64": ([("a", "i32", True), ("b", "f64", True), ("c", "i64", True)],
                             lambda i: (i, None if i % 7 == 0 else 0.5 * i, -i), "<idq"),
    "i32,text": ([("a", "i32", False), ("t", "text", False)], lambda i: (i, "abcdefgh"), "<iq"),
    "i32range,f64": ([("r", "i32range", False), ("b", "f64", False)],
                     lambda i: ((i, i + 1), 0.25), "<iid"),
}


def timed(f) -> float:
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    out = {}
    for name, (columns, value, fmt) in CASES.items():
        rows = make_rows(columns, [value(i) for i in range(args.rows)])
        # The hand-written baseline runs on fixed-size rows of the same width.
        twin = make_rows([(c, {"text": "i64", "i32range": "i64"}.get(t, t), False)
                          for c, t, _ in columns],
                         [[0] * len(columns)] * args.rows)
        unpack = struct.Struct(fmt if "range" not in name else "<qd")
        base, to_list, iterate = [], [], []
        for _ in range(args.runs):
            base.append(timed(lambda: list(unpack.iter_unpack(twin.to_bytes()))))
            to_list.append(timed(rows.to_list))
            iterate.append(timed(lambda: list(rows)))
        b = statistics.median(base)
        out[name] = {
            "baseline_s": b,
            "to_list_speedup": b / statistics.median(to_list),
            "iterate_speedup": b / statistics.median(iterate),
        }
    print(json.dumps({"rows": args.rows, **out}, indent=1))


if __name__ == "__main__":
    main()
