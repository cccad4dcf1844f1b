"""Soak run: the driver under sustained load while the cluster misbehaves.

A local cluster (a real ZooKeeper of its own, simulated nodes in a child process) serves several
session handles, used from threads (blocking methods) and from asyncio tasks (awaitable
methods) at once. Each worker owns its data tables, so a model of every table knows the exact
answer of each range query and the exact count of each insert. Meanwhile faults hit the cluster
on a schedule drawn from the seed: nodes stopped and started, connections cut mid-reply, slow,
trickling and silent nodes, "/node-count" changes, schema entries changed, the ZooKeeper server restarted.

Every call is checked: it answers within a bound; a success equals the model exactly; a failure
is one the driver gives for that situation. After the faults stop, every session must be back
to Connected (or ended by a coordinator failure, which only a ZooKeeper restart can cause), and
every table must hold exactly its model's rows. The driver process's RSS, open descriptors and
threads are sampled throughout. In runs of 10 minutes or more the RSS at the end of the load may
exceed the steady state's by 5% at most: the steady state starts once the faults have run 15% of
the run (at least a minute) and every fault kind has run once (by half of the load at the
latest), and both figures are the lowest of three samples, each taken after a collection and
malloc_trim, so that they say what the process keeps rather than what is in flight. The workload
is stationary (each worker keeps a few tables besides its data table), so that what a session
rightly holds does not grow with the run's length. The last line on stdout is a one-line JSON summary; the exit status is 1 when any
violation was seen. With KRUL_SOAK_DUMP naming a directory, each wrong range-query answer is
written there beside every node's possible answers and the node sets the harness saw.

The harness learns of node entries coming and going from a watch of its own, which on a busy
interpreter may report a change a little after a session has acted on it: an answer that fits
only the node set of just after the call is counted as "ok_late_harness_watch", not as wrong.

    scripts/soak --seconds 120 --seed 7 --faults node_stop,cut,slow
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import gc
import json
import math
import os
import random
import re
import signal
import sys
import threading
import time
import traceback
import tracemalloc
from collections import Counter, defaultdict
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, ClassVar

# NumPy's BLAS keeps a pool of threads that its at-fork handler ends in the parent and makes
# again only when needed: with forked workers the thread count would fall for reasons of its
# own. The harness needs no parallel BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

try:
    import krul_driver.testing  # noqa: F401
except ImportError:  # running from a checkout
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))

import _krul_driver_py as k
from kazoo.recipe.watchers import ChildrenWatch
from krul_driver.testing import LocalCluster, TableSchema, ZooKeeperServer
from krul_driver.testing.node import TABLES_PATH
from krul_driver.testing.store import shard_indexes

FAULT_KINDS = (
    "node_stop",
    "cut",
    "slow",
    "trickle",
    "silent",
    "stop_stuck",
    "node_count",
    "schema",
    "zk_restart",
    "give_up",
    "fork",
)
# A caller on the main thread whose blocking calls a signal handler gives up (raising GaveUp):
# at once during a give_up fault, else after this many seconds of waiting.
MAIN_PATIENCE = 1.0
# A call on the handle whose previous call was given up must answer within this (the command
# given up is cut off; the session does not wait for it).
AFTER_GIVE_UP_BOUND = 5.0
FOREIGN_SESSION = "session belongs to another process"
RESP_TIMEOUT = 120.0  # the sessions' response time limit (the default; Python cannot change it)
ROW = np.dtype([("x", "<i4"), ("y", "<i4"), ("seq", "<u4"), ("tag", "<u4")])
COLUMNS = [("x", "i32"), ("y", "i32"), ("seq", "u32"), ("tag", "u32")]
VALUE_RANGE = 1000
MAX_TABLE_ROWS = 3000  # a table this full is retired and a fresh one started
# Tables made and dropped besides the data tables: at most this many of each worker's, and of the
# schema faults', exist at once. Every session holds the schema of every table, so a count that
# drifted up (creates and drops at even odds are a random walk) would grow every session's memory
# with the run's length, which is no leak.
MAX_SCRATCH_TABLES = 3
MEMBERSHIP_SLACK = 3.0  # seconds a session may act on the node list from before a call
# Seconds by which the harness's own watch on the node entries may report a change after a
# session has acted on it: both are told by ZooKeeper, the harness's client on a busy interpreter.
WATCH_LAG = 1.0
STATUSES = (
    k.SessionStatus.Connected,
    k.SessionStatus.Disconnected,
    k.SessionStatus.CoordinatorError,
    k.SessionStatus.SessionEnded,
)

RANGE_UNREACHABLE = "External error: KRUL server connection failed"
RANGE_CHANGED = "External error: No KRUL database present"
RANGE_ENDED = "Client error: Session ended (gracefully or not)"


LATENCY_BUCKETS = 1000  # 10 decades: 1 us to 10000 s


def latency_bucket(seconds: float) -> int:
    return min(LATENCY_BUCKETS - 1, max(0, int(math.log10(max(seconds, 1e-6)) * 100 + 600)))


def bucket_seconds(bucket: int) -> float:
    """The upper end of a latency bucket."""
    return 10 ** ((bucket + 1 - 600) / 100)


def now() -> float:
    return time.monotonic()


class GaveUp(BaseException):
    """A caller that stopped waiting: raised by the give-up signal handler on the main thread,
    or for an awaitable whose short time limit passed. Not an Exception, so that it unwinds the
    operation it interrupts to the worker's loop."""


# -- the driver process ------------------------------------------------------------------------


def process_sample() -> dict[str, Any]:
    """RSS in KiB, open descriptors and threads of this process."""
    fds = os.listdir("/proc/self/fd")
    out: dict[str, Any] = {"fds": len(fds), "fd_set": frozenset(fds)}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                out["rss_kib"] = int(line.split()[1])
            elif line.startswith("Threads:"):
                out["threads"] = int(line.split()[1])
    return out


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _libc() -> Any:
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = _MallInfo2
        libc.fopen.restype = ctypes.c_void_p
        libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        libc.fclose.argtypes = [ctypes.c_void_p]
        libc.malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
        libc.malloc_trim.argtypes = [ctypes.c_size_t]
        return libc
    except (OSError, AttributeError):
        return None  # not glibc: no heap figures


LIBC = _libc()


def heap_sample() -> dict[str, int] | None:
    """The C heap as glibc's allocator sees it, in KiB: blocks in use (from the arenas and
    mapped on their own), free memory the arenas hold, and how many arenas there are.
    Memory in use that keeps growing is a leak; free memory that keeps growing while the
    use stays flat is fragmentation."""
    if LIBC is None:
        return None
    info = LIBC.mallinfo2()
    out = {
        "in_use_kib": (info.uordblks + info.hblkhd) // 1024,
        "free_held_kib": info.fordblks // 1024,
        "arena_kib": info.arena // 1024,
        "mapped_kib": info.hblkhd // 1024,
    }
    path = f"/tmp/soak-malloc-info-{os.getpid()}.xml"
    fp = LIBC.fopen(path.encode(), b"w")
    if fp:
        LIBC.malloc_info(0, fp)
        LIBC.fclose(fp)
        try:
            with open(path) as f:
                xml = f.read()
        finally:
            os.unlink(path)
        heaps = re.findall(r'<heap nr="(\d+)">(.*?)</heap>', xml, re.S)
        out["arenas"] = len(heaps)
        # The per-thread arenas apart from the main one: the memory they hold (their heaps are
        # anonymous mappings) and what of it is free (top chunk, bins, fast bins).
        held = free = 0
        for nr, body in heaps:
            if nr == "0":
                continue
            held += int(re.search(r'<system type="current" size="(\d+)"', body)[1])
            free += sum(
                int(x) for x in re.findall(r'<total type="(?:fast|rest)" count="\d+" size="(\d+)"', body)
            )
        out["thread_arenas_in_use_kib"] = (held - free) // 1024
        out["thread_arenas_free_kib"] = free // 1024
    return out


def memory_map() -> dict[str, int]:
    """Resident KiB of this process by kind of mapping: the main heap, anonymous mappings (other
    allocator arenas, Python's object arenas, thread stacks), and files (code, libraries)."""
    out = {"heap": 0, "anonymous": 0, "files": 0, "other": 0}
    kind = "other"
    with open("/proc/self/smaps") as f:
        for line in f:
            first = line.split(maxsplit=5)
            if len(first) >= 5 and "-" in first[0] and not first[0].endswith(":"):
                name = first[5].strip() if len(first) > 5 else ""
                kind = (
                    "heap"
                    if name == "[heap]"
                    else "anonymous"
                    if name == ""
                    else "files"
                    if name.startswith("/")
                    else "other"
                )
            elif line.startswith("Rss:"):
                out[kind] += int(line.split()[1])
    return out


# glibc reserves each heap of a per-thread arena as 64 MiB aligned to 64 MiB (on 64-bit).
ARENA_HEAP_BYTES = 64 << 20


def thread_stack_pointers() -> dict[int, str]:
    """The stack pointer of every thread blocked in a system call, with the thread's name:
    the Python name for Python threads, "native" for the driver's own and any other."""
    names = {t.native_id: t.name for t in threading.enumerate()}
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        if len(fields) >= 8:  # "running" for the reading thread itself
            out[int(fields[-2], 16)] = names.get(int(tid), "native")
    return out


def python_arenas_kib() -> int | None:
    """KiB that Python's small-object allocator holds in its arenas (it maps them itself, so
    glibc's figures do not count them), from the interpreter's allocator statistics."""
    if not hasattr(sys, "_debugmallocstats"):
        return None
    import tempfile

    with tempfile.TemporaryFile() as out, Stats.stderr_lock:
        sys.stderr.flush()
        saved = os.dup(2)
        try:
            os.dup2(out.fileno(), 2)
            sys._debugmallocstats()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        out.seek(0)
        m = re.search(rb"(\d+) arenas \* (\d+) bytes/arena", out.read())
    return int(m[1]) * int(m[2]) // 1024 if m else None


def anonymous_memory() -> dict[str, Any]:
    """Resident KiB of the anonymous mappings by what they hold: thread stacks (found by each
    blocked thread's stack pointer; by thread name), the heaps of glibc's per-thread arenas, and
    the rest, of which Python's object arenas and the blocks malloc maps on their own are
    parts (their sizes as the allocators state them, not resident figures)."""
    stacks = thread_stack_pointers()
    out: dict[str, Any] = {"stacks": {}, "arena_heaps": 0, "other": 0}
    current: tuple[int, int, str] | None = None
    with open("/proc/self/smaps") as f:
        for line in f:
            first = line.split(maxsplit=5)
            if len(first) >= 5 and "-" in first[0] and not first[0].endswith(":"):
                lo, hi = (int(x, 16) for x in first[0].split("-"))
                current = (lo, hi, first[1]) if len(first) == 5 else None
            elif line.startswith("Rss:") and current is not None:
                lo, hi, perms = current
                rss = int(line.split()[1])
                owner = next((name for sp, name in stacks.items() if lo <= sp < hi), None)
                if owner is not None:
                    out["stacks"][owner] = out["stacks"].get(owner, 0) + rss
                elif lo % ARENA_HEAP_BYTES == 0 and perms.startswith("rw"):
                    out["arena_heaps"] += rss
                else:
                    out["other"] += rss
    out["stacks_total"] = sum(out["stacks"].values())
    out["python_arenas"] = python_arenas_kib()
    if LIBC is not None:
        out["malloc_mapped"] = LIBC.mallinfo2().hblkhd // 1024
    return out


def settled_sample(samples: int = 3) -> dict[str, Any]:
    """The process sample with the lowest RSS of a few, a second apart, each taken right after a
    collection and malloc_trim: what the process keeps, not what is in flight at one moment."""
    best: dict[str, Any] | None = None
    for i in range(samples):
        if i:
            time.sleep(1.0)
        trim_heap()
        sample = process_sample()
        if best is None or sample["rss_kib"] < best["rss_kib"]:
            best = sample
            best["map"] = memory_map()
            best["anonymous"] = anonymous_memory()
    assert best is not None
    return best


def trim_heap() -> None:
    """Frees what only reference cycles still hold (a session whose handle sits in one lives
    until the collector finds it), then gives the free memory of every arena back to the system
    (glibc's malloc_trim)."""
    gc.collect()
    if LIBC is not None:
        LIBC.malloc_trim(0)


# -- bookkeeping -------------------------------------------------------------------------------


class Stats:
    """Counts, latencies and violations, shared by every worker."""

    MAX_DETAILS = 40
    # Held while anything writes to the standard error, so that a moment's redirection of
    # descriptor 2 (python_arenas_kib) cannot swallow a violation's line.
    stderr_lock = threading.Lock()

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.requests: Counter[str] = Counter()
        self.outcomes: dict[str, Counter[str]] = defaultdict(Counter)
        # Latencies as a histogram of 100 buckets per decade from 1 us up: fixed memory however
        # long the run, percentiles to within 2.3 %.
        self.latency: dict[str, np.ndarray] = defaultdict(lambda: np.zeros(LATENCY_BUCKETS, dtype=np.int64))
        self.faults: Counter[str] = Counter()
        self.given_up: Counter[str] = Counter()  # by how: "blocking", "awaitable", "cancelled"
        self.violations: Counter[str] = Counter()
        self.sessions_ended: Counter[str] = Counter()
        self.details: list[str] = []

    def record(self, kind: str, outcome: str, seconds: float) -> None:
        with self.lock:
            self.requests[kind] += 1
            self.outcomes[kind][outcome] += 1
            self.latency[kind][latency_bucket(seconds)] += 1

    def violation(self, kind: str, detail: str) -> None:
        with self.lock:
            self.violations[kind] += 1
            if len(self.details) < self.MAX_DETAILS:
                self.details.append(f"{kind}: {detail}")
        with self.stderr_lock:
            print(f"VIOLATION {kind}: {detail}", file=sys.stderr, flush=True)

    def percentiles(self) -> dict[str, dict[str, float]]:
        out = {}
        with self.lock:
            for kind, counts in sorted(self.latency.items()):
                cumulative = np.cumsum(counts)
                out[kind] = {
                    f"p{q}_ms": round(
                        bucket_seconds(int(np.searchsorted(cumulative, cumulative[-1] * q / 100))) * 1000, 3
                    )
                    for q in (50, 99)
                }
                out[kind]["max_ms"] = round(bucket_seconds(int(np.flatnonzero(counts)[-1])) * 1000, 3)
        return out


class Membership:
    """Which node entries existed when, as the harness's own ZooKeeper client saw them, and when
    the ZooKeeper server was down."""

    KEEP_SECONDS = 4 * 3600.0

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.history: list[tuple[float, frozenset[int]]] = []
        self.zk_down: list[list[float]] = []  # [start, end]; end is inf while down

    def seen(self, ids: frozenset[int]) -> None:
        with self.lock:
            if not self.history or self.history[-1][1] != ids:
                self.history.append((now(), ids))
            cutoff = now() - self.KEEP_SECONDS
            while len(self.history) > 1 and self.history[1][0] < cutoff:
                self.history.pop(0)

    def current(self) -> frozenset[int]:
        with self.lock:
            return self.history[-1][1]

    def candidates(
        self, start: float, end: float, slack: float = MEMBERSHIP_SLACK, lag: float = 0.0
    ) -> list[frozenset[int]]:
        """The node sets that may have been in force during [start - slack, end + lag], the newest
        first."""
        lo = start - slack
        end += lag
        with self.lock:
            for down_start, down_end in self.zk_down:
                if down_start <= end and down_end + 10.0 >= lo:
                    lo = min(lo, down_start - MEMBERSHIP_SLACK)  # watches lag behind an outage
            out = []
            for i, (since, ids) in enumerate(self.history):
                until = self.history[i + 1][0] if i + 1 < len(self.history) else float("inf")
                if since <= end and until >= lo and ids not in out:
                    out.append(ids)
            return out[::-1]

    def coordinator_trouble(self, start: float, end: float = float("inf")) -> bool:
        """Whether a ZooKeeper outage overlapped [start - 10 s, end]."""
        with self.lock:
            return any(s <= end and e + 10.0 >= start for s, e in self.zk_down)


# -- the model of one data table ---------------------------------------------------------------


class TableModel:
    """The rows every node holds for one table, as the nodes' placement rule says they must."""

    def __init__(self, name: str, shard_count: int) -> None:
        self.name = name
        self.n = shard_count
        self.rows: dict[tuple[int, int], bytearray] = {}
        for node in range(shard_count):
            for shard in self.held(node):
                self.rows[(node, shard)] = bytearray()
        self.total = 0  # distinct rows inserted

    def held(self, node: int) -> list[int]:
        return [node] if self.n == 1 else [node, (node - 1) % self.n]

    def served(self, node: int, live: frozenset[int]) -> list[int]:
        if self.n == 1 or (node - 1) % self.n in live:
            return [node]
        return [node, (node - 1) % self.n]

    def counts(self, node: int) -> dict[int, int]:
        return {s: len(self.rows[(node, s)]) // ROW.itemsize for s in self.held(node)}

    def batch_counts(self, batch: bytes) -> dict[int, int]:
        place = shard_indexes(batch, ROW.itemsize, self.n)
        return {s: int((place == s).sum()) for s in range(self.n)}

    def apply(self, batch: bytes, nodes: frozenset[int]) -> None:
        place = shard_indexes(batch, ROW.itemsize, self.n)
        as_rows = np.frombuffer(batch, dtype=np.dtype((np.void, ROW.itemsize)))
        for node in nodes:
            for shard in self.held(node):
                self.rows[(node, shard)] += as_rows[place == shard].tobytes()

    def node_answer(self, node: int, live: frozenset[int], rects: list) -> bytes:
        out = []
        for shard in self.served(node, live):
            data = self.rows[(node, shard)]
            rows = np.frombuffer(data, dtype=ROW)
            hit = np.zeros(len(rows), dtype=bool)
            for rect in rects:
                m = np.ones(len(rows), dtype=bool)
                for col, (low, high) in zip(("x", "y", "seq", "tag"), rect):
                    v = rows[col].astype(np.float64)
                    m &= (v >= low) & (v <= high)
                hit |= m
            out.append(np.frombuffer(data, dtype=np.dtype((np.void, ROW.itemsize)))[hit].tobytes())
        return b"".join(out)


def matches_some_answer(
    model: TableModel,
    got: bytes,
    rects: list,
    conn_sets: list[frozenset[int]],
    views: list[frozenset[int]] | None,
) -> bool:
    """Whether the reply is the nodes' answers in connection order, for a node set the session
    may have used and a predecessor view each node may have had (None: either view)."""
    if views is None:
        views = [frozenset(), frozenset(range(model.n))]  # predecessor away, predecessor live
    for conn_set in conn_sets:
        nodes = sorted(conn_set)
        answers = [{model.node_answer(n, v, rects) for v in views} for n in nodes]
        positions = {0}
        for options in answers:
            positions = {p + len(a) for p in positions for a in options if got[p : p + len(a)] == a}
            if not positions:
                break
        if len(got) in positions:
            return True
    return False


# -- handles -----------------------------------------------------------------------------------


@dataclass
class Handle:
    h: Any
    born: float = field(default_factory=now)
    stopped: bool = False
    failed: bool = False  # seen ended without a stop: a coordinator failure

    @property
    def ended(self) -> bool:
        return self.stopped or self.failed


class Soak:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.rng = random.Random(args.seed)
        self.stats = Stats()
        self.membership = Membership()
        self.faults_on = set(args.faults)
        self.bound = args.call_bound or (
            2 * RESP_TIMEOUT + 60 if self.faults_on & {"silent", "stop_stuck"} else 60.0
        )
        self.in_flight: dict[int, tuple[str, float, str]] = {}
        self.in_flight_lock = threading.Lock()
        self.call_serial = 0
        self.stop_workers = threading.Event()
        self.stop_faults = threading.Event()
        self.fault_tables_made = 0
        self.faults_done: set[str] = set()  # kinds whose first fault has run to its end
        self.workers: list[Worker] = []
        self.shared: Handle | None = None
        self.shared_lock = threading.Lock()
        self.peaks: dict[str, int] = {}
        self.series: list[list[Any]] = []
        self.worker_tables: list[TableModel] = []
        # Callers that give up: set while a give_up fault holds. The main-thread worker's call
        # in progress, watched by the give-up thread.
        self.giving_up = threading.Event()
        self.main_call_started: float | None = None
        self.main_call_limit = MAIN_PATIENCE
        self.main_signalled = False
        self.main_worker: Worker | None = None
        self.forks = 0

    # -- calls ---------------------------------------------------------------------------------

    def begin(self, kind: str, worker: str) -> int:
        with self.in_flight_lock:
            self.call_serial += 1
            self.in_flight[self.call_serial] = (kind, now(), worker)
            return self.call_serial

    def end(self, serial: int) -> None:
        with self.in_flight_lock:
            self.in_flight.pop(serial, None)

    def watchdog(self) -> None:
        flagged: set[int] = set()
        while not self.stop_workers.wait(1.0) or self.in_flight:
            with self.in_flight_lock:
                late = [
                    (s, v)
                    for s, v in self.in_flight.items()
                    if now() - v[1] > self.bound and s not in flagged
                ]
            for serial, (kind, started, worker) in late:
                flagged.add(serial)
                self.stats.violation("no_answer", f"{worker} {kind} unanswered after {now() - started:.1f} s")
            if self.stop_workers.is_set() and time.monotonic() > self.final_deadline:
                return

    # -- faults --------------------------------------------------------------------------------

    def fault_loop(self) -> None:
        rng = random.Random(self.args.seed * 7919 + 1)
        kinds = [kd for kd in FAULT_KINDS if kd in self.faults_on]
        schema_serial = 0
        fault_tables: list[str] = []
        while not self.stop_faults.wait(rng.uniform(0.5, 3.0)):
            if not kinds:
                continue
            kind = rng.choice(kinds)
            node = rng.randrange(self.args.nodes)
            hold = rng.uniform(0.5, 4.0)
            self.stats.faults[kind] += 1
            try:
                if kind == "node_stop":
                    self.cluster.stop_node(node)
                    self.stop_faults.wait(hold)
                    self.cluster.start_node(node)
                elif kind == "cut":
                    self.cluster.nodes[node].faults.close_after = rng.randrange(0, 20)
                    self.stop_faults.wait(hold)
                    self.cluster.nodes[node].faults.clear()
                elif kind == "slow":
                    self.cluster.nodes[node].faults.delay = rng.uniform(0.05, 1.0)
                    self.stop_faults.wait(hold)
                    self.cluster.nodes[node].faults.clear()
                elif kind == "trickle":
                    self.cluster.nodes[node].faults.trickle = rng.uniform(0.005, 0.1)
                    self.stop_faults.wait(hold)
                    self.cluster.nodes[node].faults.clear()
                elif kind == "silent":
                    self.cluster.nodes[node].faults.silent = True
                    self.stop_faults.wait(hold)
                    self.cluster.nodes[node].faults.clear()
                elif kind == "stop_stuck":
                    self.stop_while_stuck(node)
                elif kind == "node_count":
                    n = self.args.nodes
                    self.cluster.set_node_count(rng.choice([n - 1, n + 1, 2 * n + 1, n + 2]))
                    self.stop_faults.wait(hold)
                    self.cluster.set_node_count(n)
                elif kind == "schema":
                    if not fault_tables:
                        action = "create"
                    elif len(fault_tables) >= MAX_SCRATCH_TABLES:
                        action = rng.choice(["change", "drop"])
                    else:
                        action = rng.choice(["create", "change", "drop"])
                    if action == "create":
                        schema_serial += 1
                        self.fault_tables_made = schema_serial
                        name = f"fault_t{schema_serial}"
                        self.cluster.put_table_entry(name, TableSchema(name, [("a", "i32")]).stored_text())
                        fault_tables.append(name)
                    elif action == "change":
                        name = rng.choice(fault_tables)
                        cols = [("a", "i32"), ("b", rng.choice(["f64", "u16", "i64"]))]
                        self.cluster.put_table_entry(name, TableSchema(name, cols).stored_text())
                    else:
                        name = fault_tables.pop(rng.randrange(len(fault_tables)))
                        self.cluster.drop_table(name)
                elif kind == "give_up":
                    self.giving_up.set()
                    self.stop_faults.wait(hold)
                    self.giving_up.clear()
                elif kind == "fork":
                    self.fork_worker()
                elif kind == "zk_restart":
                    with self.membership.lock:
                        self.membership.zk_down.append([now(), float("inf")])
                    try:
                        self.zk.stop()
                        self.stop_faults.wait(min(hold, 3.0))
                        self.zk.start()
                    finally:
                        with self.membership.lock:
                            self.membership.zk_down[-1][1] = now()
                    self.heal_registrations()
            except Exception as e:  # the harness's own trouble, not the driver's
                with Stats.stderr_lock:
                    print(f"fault {kind} on node {node}: {e!r}", file=sys.stderr, flush=True)
                self.stats.faults[f"{kind}_harness_error"] += 1
            self.faults_done.add(kind)

    def fork_worker(self) -> None:
        """A forked child: the inherited handle must refuse at once, a session of its own must
        connect and answer; the parent's sessions must not notice."""
        inherited = self.shared_handle()
        started = now()
        pid = os.fork()
        if pid == 0:  # the child: nothing but the driver, then out without the exit handlers
            code = 9
            try:
                try:
                    inherited.h.status()
                    code = 2
                except ConnectionError as e:
                    code = 0 if str(e) == FOREIGN_SESSION else 2
                if code == 0:
                    own = self.config.build()
                    deadline = time.monotonic() + 20.0
                    while own.status() is not k.SessionStatus.Connected and time.monotonic() < deadline:
                        time.sleep(0.05)
                    if own.status() is k.SessionStatus.Connected:
                        own.list_nodes()
                    else:
                        code = 3
                    own.stop()
            except BaseException:
                code = 4
            os._exit(code)
        self.forks += 1
        deadline = now() + 60.0
        status = None
        while now() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            self.stats.violation("fork", "a forked child did not end within 60 s")
            return
        code = os.waitstatus_to_exitcode(status)
        everyone = frozenset(range(self.args.nodes))
        if code == 0:
            self.stats.record("fork", "ok", now() - started)
        elif code == 3 and self.membership.coordinator_trouble(started, now()):
            self.stats.record("fork", "not_connected_during_outage", now() - started)
        elif code == 3 and any(s != everyone for s in self.membership.candidates(started, now())):
            # A node away (one the harness could not start again, say): no session connects.
            self.stats.record("fork", "not_connected_node_away", now() - started)
        else:
            reasons = {
                2: "the inherited handle answered",
                3: "its own session did not connect",
                4: "the child's own calls raised",
            }
            self.stats.violation("fork", f"forked child: {reasons.get(code, f'exit status {code}')}")

    def give_up_watch(self) -> None:
        """Gives up the main-thread worker's blocking calls: a signal whose handler raises."""
        main = threading.main_thread().ident
        while not self.stop_workers.wait(0.002):
            started = self.main_call_started
            if started is None or self.main_signalled:
                continue
            if now() - started >= self.main_call_limit:
                self.main_signalled = True
                signal.pthread_kill(main, signal.SIGUSR1)

    def on_give_up_signal(self, signum: int, frame: Any) -> None:
        if self.main_call_started is not None:
            raise GaveUp()

    def main_step(self, seconds: float) -> None:
        """Runs the main-thread worker for about `seconds` (at least one operation)."""
        until = now() + seconds
        while True:
            self.main_loop.run_until_complete(self.main_worker.step())
            if now() >= until or self.stop_workers.is_set():
                return

    def stop_while_stuck(self, node: int) -> None:
        """stop() on a session whose range query waits for a silent node: the session must end
        promptly, and the query must still get its one answer."""
        self.cluster.nodes[node].faults.silent = True
        try:
            h = self.config.build()
            wait_connected(h, 10.0)
            # After a ZooKeeper restart the silent node may lack its entry for a while; the
            # query then reaches only the others, which do not know the table.
            reaches_silent = self.cluster.nodes[node].address in h.list_nodes()
            answer: list[Any] = []

            def query() -> None:
                try:
                    answer.append(h.range_query("stuck", [[k.RANGE_ALL]]))
                except Exception as e:
                    answer.append(e)

            t = threading.Thread(target=query, name="soak-stuck-query")
            t.start()
            time.sleep(0.5)  # the query is on its way to the silent node
            started = now()
            h.stop()
            status = h.status()
            took = now() - started
            self.stats.record("status_after_stop", status_name(status), took)
            if status is not k.SessionStatus.SessionEnded:
                self.stats.violation("stop_stuck", f"status {status} after stop()")
            if took > self.args.stop_bound:
                self.stats.violation(
                    "slow_stop", f"session ended {took:.1f} s after stop() behind a stuck query"
                )
        finally:
            self.cluster.nodes[node].faults.clear()
        t.join(self.bound)
        if t.is_alive():
            self.stats.violation("no_answer", "the stuck query never got its answer")
        elif not (
            isinstance(answer[0], RuntimeError)
            and (
                # A cluster change (a node entry coming back after a ZooKeeper restart, say)
                # may interrupt the query before the stop does.
                str(answer[0]) in (RANGE_UNREACHABLE, RANGE_CHANGED, RANGE_ENDED)
                or (not reaches_silent and str(answer[0]) == "External error: Unknown KRUL table: stuck")
            )
        ):
            self.stats.violation("stop_stuck", f"the stuck query answered {answer[0]!r}")

    def poll_membership(self) -> None:
        while True:
            time.sleep(0.5)
            try:
                self.membership.seen(frozenset(self.cluster.live_node_ids()))
            except Exception:
                pass  # the coordinator is away, or the run is over

    def table_count(self) -> int | None:
        """How many table entries the coordinator holds (every session keeps their schemas)."""
        try:
            return len(self.cluster.zk.get_children(TABLES_PATH))
        except Exception:
            return None  # the coordinator is away

    def heal_registrations(self) -> None:
        """A node whose ZooKeeper session expired while the server was away serves on without an
        entry; give it one again, as a real node would on reconnecting."""
        deadline = now() + 20.0
        while now() < deadline:
            try:
                live = set(self.cluster.live_node_ids())
                missing = [n for n in self.cluster.nodes if n.running and n.id not in live]
                for node in missing:
                    node.register()
                if not missing:
                    return
            except Exception:
                pass
            time.sleep(0.5)

    def heal(self) -> None:
        """Every fault undone: all nodes up and registered, no switch on, the right node count."""
        if not self.zk.running:
            self.zk.start()
        for node in self.cluster.nodes:
            if not node.running:
                self.cluster.start_node(node.id)
            node.faults.clear()
        self.cluster.set_node_count(self.args.nodes)
        self.heal_registrations()

    def known_table(self, name: str) -> bool:
        """Whether some worker or fault made a table of this name (names carry their maker)."""
        m = re.fullmatch(r"w(\d+)_([gs])(\d+)", name)
        if m:
            worker = int(m[1])
            if worker >= len(self.workers):
                return False
            w = self.workers[worker]
            return int(m[3]) <= (w.generation if m[2] == "g" else w.scratch_serial)
        m = re.fullmatch(r"fault_t(\d+)", name)
        return m is not None and int(m[1]) <= self.fault_tables_made

    def session_failed(self, handle: Handle, who: str) -> None:
        """A session ended by itself (CoordinatorError). The only cause the driver has: the
        coordinator away for longer than the connect timeout at a (re)connection. Entries that
        come and go while the session reads them, and a ZooKeeper server that restarts within
        that time, are survived."""
        handle.failed = True
        if self.membership.coordinator_trouble(handle.born):
            self.stats.sessions_ended["coordinator_outage"] += 1
        else:
            self.stats.violation("session_failed", f"{who}: CoordinatorError without a coordinator outage")

    # -- the shared handle -----------------------------------------------------------------------

    def shared_handle(self) -> Handle:
        with self.shared_lock:
            if self.shared is None or self.shared.ended:
                self.shared = Handle(self.config.build())
            return self.shared

    # -- the run ---------------------------------------------------------------------------------

    def run(self) -> int:
        args = self.args
        if args.tracemalloc:
            tracemalloc.start(8)
        if args.log is not None:
            k.set_log_level(args.log)
        self.zk = ZooKeeperServer()
        self.zk.start()
        self.cluster = LocalCluster(args.nodes, zk=self.zk, keep_requests=0).start()
        ChildrenWatch(
            self.cluster.zk,
            "/halvorin-nodes",
            lambda children: self.membership.seen(frozenset(int(c.removeprefix("node-")) for c in children)),
        )
        # The watch can miss a change around a ZooKeeper restart (its session may expire);
        # a listing every half second backs it up.
        threading.Thread(target=self.poll_membership, name="soak-membership", daemon=True).start()
        self.config = k.SessionConfig(self.cluster.connect_string)
        try:
            return self._run()
        finally:
            self.cluster.close()
            self.zk.close()

    def _run(self) -> int:
        args = self.args
        # The runtime and its thread exist from the first session on: start one, let it go.
        warm = self.config.build()
        wait_connected(warm, 30.0)
        warm.stop()
        del warm
        gc.collect()
        time.sleep(1.0)
        baseline = process_sample()
        baseline_heap = heap_sample()

        started = now()
        self.final_deadline = float("inf")
        threads: list[threading.Thread] = []
        workers: list[Worker] = []
        for i in range(args.threads):
            w = Worker(self, f"thread{i}", i, asynchronous=False)
            workers.append(w)
            # Daemon threads: an interrupted run still exits (and stops its servers) at once.
            threads.append(
                threading.Thread(target=asyncio.run, args=(w.run(),), name=f"soak-{w.name}", daemon=True)
            )
        async_workers = [
            Worker(self, f"task{i}", args.threads + i, asynchronous=True) for i in range(args.tasks)
        ]
        workers += async_workers
        self.workers = list(workers)

        async def run_tasks() -> None:
            await asyncio.gather(*(w.run() for w in async_workers))

        give_up_watch = None
        if "give_up" in self.faults_on:
            # A worker on the main thread, stepped from the sampling loop below, whose blocking
            # calls the give-up thread interrupts with a signal.
            self.main_worker = Worker(
                self, "main", args.threads + args.tasks, asynchronous=False, interruptible=True
            )
            workers.append(self.main_worker)
            self.workers.append(self.main_worker)
            self.main_loop = asyncio.new_event_loop()
            signal.signal(signal.SIGUSR1, self.on_give_up_signal)
            give_up_watch = threading.Thread(target=self.give_up_watch, name="soak-give-up", daemon=True)

        threads.append(
            threading.Thread(target=asyncio.run, args=(run_tasks(),), name="soak-tasks", daemon=True)
        )
        watchdog = threading.Thread(target=self.watchdog, name="soak-watchdog", daemon=True)
        faults = threading.Thread(target=self.fault_loop, name="soak-faults", daemon=True)
        for t in threads:
            t.start()
        watchdog.start()
        if give_up_watch is not None:
            give_up_watch.start()

        warmup = min(20.0, args.seconds * 0.1)
        settle = max(15.0, args.seconds * 0.1)
        # The steady state starts once the faults have run for a while and every kind has run
        # once: the first ones of each kind grow what the process keeps for good (allocator
        # arenas and the free space they hold, code paths used for the first time), and the RSS
        # check is about what grows after. If some kind has not come up by half of the load,
        # the steady state starts then all the same.
        steady_at = warmup + (max(60.0, args.seconds * 0.15) if self.faults_on else 0.0)
        steady_latest = max(steady_at, (args.seconds - settle) / 2)
        steady_started: float | None = None
        mid_load_trimmed: dict[str, Any] = {}
        before_faults: dict[str, int] | None = None
        steady: dict[str, int] | None = None
        steady_trimmed: dict[str, int] = {}
        steady_heap = steady_snapshot = None
        faults_started = False
        last_sample = last_series = 0.0
        while now() - started < args.seconds:
            if self.main_worker is not None:
                self.main_step(0.2)
            else:
                time.sleep(0.2)
            elapsed = now() - started
            if not faults_started and elapsed >= warmup:
                before_faults = process_sample()
                faults.start()
                faults_started = True
            if (
                steady is None
                and faults_started
                and elapsed >= steady_at
                and (self.faults_on <= self.faults_done or elapsed >= steady_latest)
            ):
                steady_started = elapsed
                steady = process_sample()
                steady_heap = heap_sample()
                steady_trimmed = settled_sample()
                if args.tracemalloc:
                    steady_snapshot = tracemalloc.take_snapshot()
            if (
                steady_started is not None
                and not mid_load_trimmed
                and elapsed >= (steady_started + args.seconds - settle) / 2
            ):
                # Half-way through the steady state: shows whether growth goes on or levelled off.
                mid_load_trimmed = settled_sample()
                mid_load_trimmed["s"] = round(elapsed)
            if faults_started and elapsed >= args.seconds - settle and not self.stop_faults.is_set():
                self.stop_faults.set()
            if now() - last_sample >= 1.0:
                last_sample = now()
                sample = process_sample()
                for key in ("rss_kib", "fds", "threads"):
                    self.peaks[key] = max(self.peaks.get(key, 0), sample[key])
                if now() - last_series >= args.series_every:
                    last_series = now()
                    heap = heap_sample() or {}
                    anon = anonymous_memory()
                    self.series.append(
                        [
                            round(elapsed),
                            sample["rss_kib"],
                            heap.get("in_use_kib"),
                            heap.get("free_held_kib"),
                            heap.get("arenas"),
                            heap.get("thread_arenas_in_use_kib"),
                            anon["arena_heaps"],
                            anon["stacks_total"],
                            anon["other"],
                            anon["python_arenas"],
                            self.table_count(),
                        ]
                    )
        self.stop_faults.set()
        if faults_started:
            faults.join()
        load_end = process_sample()
        end_heap = heap_sample()
        load_end_trimmed = settled_sample()
        python_heap = None
        if steady_snapshot is not None:
            python_heap = report_python_growth(steady_snapshot, tracemalloc.take_snapshot())
        self.stop_workers.set()
        self.final_deadline = now() + self.bound + 30.0
        for t in threads:
            t.join(max(0.0, self.final_deadline - now()))
        hung = [t.name for t in threads if t.is_alive()]
        if give_up_watch is not None:
            give_up_watch.join()
            signal.signal(signal.SIGUSR1, signal.SIG_DFL)
            self.main_loop.close()
        if hung:
            self.stats.violation("no_answer", f"workers still waiting at the end: {hung}")

        # After the faults: everything back, every session connected, every table exact.
        self.heal()
        recovered = 0
        if not hung:
            # A fresh session reads the settled node list (an old one may keep a stale list).
            fresh = Handle(self.config.build())
            all_handles = [w.handle for w in workers if w.handle is not None] + [fresh]
            if self.shared is not None:
                all_handles.append(self.shared)
            for handle in all_handles:
                recovered += self.check_recovered(handle)
            del all_handles, handle
            for w in workers:
                if w.table is not None and not w.table_tainted:
                    w.final_check(fresh)
            # Release every session: half by stop(), half by dropping the handle.
            for i, w in enumerate(workers):
                if w.handle is not None and i % 2 == 0:
                    w.handle.h.stop()
                w.handle = None
            if self.shared is not None:
                self.shared.h.stop()
            self.shared = None
            fresh.h.stop()
            del fresh
            workers.clear()
            async_workers.clear()
            self.workers = []
        end = settle_resources(baseline)
        end_heap_idle = heap_sample()
        trim_heap()
        after_trim = process_sample()
        if os.environ.get("SOAK_DEBUG_HANDLES"):
            alive = [o for o in gc.get_objects() if type(o) is Handle]
            print(f"{len(alive)} SessionHandle objects alive", file=sys.stderr)
            for o in alive[:3]:
                for r in gc.get_referrers(o):
                    print("  referrer:", type(r), repr(r)[:300], file=sys.stderr)
        if end["fds"] != baseline["fds"]:
            self.stats.violation(
                "fd_leak",
                f"{baseline['fds']} descriptors with no session at the start, {end['fds']} at the end: "
                f"{describe_fds(baseline['fd_set'], self.zk.port)}",
            )
        if end["threads"] != baseline["threads"]:
            self.stats.violation(
                "thread_leak",
                f"{baseline['threads']} threads with no session at the start, {end['threads']} at the end",
            )
        # Both RSS figures of the check are taken right after the allocator gave its free
        # memory back (malloc_trim): glibc keeps what a busy process freed, which says nothing
        # of what is still in use (see "heap" in the summary for what it holds).
        if steady is not None and args.seconds >= args.rss_check_after:
            limit = steady_trimmed["rss_kib"] * (1 + args.rss_tolerance)
            if load_end_trimmed["rss_kib"] > limit:
                self.stats.violation(
                    "rss_growth",
                    f"RSS {steady_trimmed['rss_kib']} KiB at the steady-state start ({steady_started:.0f} s), "
                    f"{load_end_trimmed['rss_kib']} KiB at the end (both the lowest of three samples after a "
                    "collection and malloc_trim)",
                )

        summary = {
            "seed": args.seed,
            "seconds": round(now() - started, 1),
            "nodes": args.nodes,
            "workers": {"threads": args.threads, "tasks": args.tasks},
            "fault_kinds": sorted(self.faults_on),
            "requests_total": sum(self.stats.requests.values()),
            "requests": dict(sorted(self.stats.requests.items())),
            "faults": dict(sorted(self.stats.faults.items())),
            "forks": self.forks,
            "given_up": dict(sorted(self.stats.given_up.items())),
            "outcomes": {kd: dict(sorted(v.items())) for kd, v in sorted(self.stats.outcomes.items())},
            "latency": self.stats.percentiles(),
            "sessions_recovered": recovered,
            "sessions_failed": dict(self.stats.sessions_ended),
            "steady_start_s": round(steady_started, 1) if steady_started is not None else None,
            "mid_steady_s": mid_load_trimmed.get("s"),
            "rss_kib": {
                "before_faults": before_faults["rss_kib"] if before_faults else None,
                "steady_start": steady["rss_kib"] if steady else None,
                "end_of_load": load_end["rss_kib"],
                "steady_start_trimmed": steady_trimmed.get("rss_kib"),
                "mid_steady_trimmed": mid_load_trimmed.get("rss_kib"),
                "end_of_load_trimmed": load_end_trimmed["rss_kib"],
                "no_sessions_start": baseline["rss_kib"],
                "no_sessions_end": end["rss_kib"],
                "peak": self.peaks.get("rss_kib", 0),
                "no_sessions_end_after_trim": after_trim["rss_kib"],
                "steady_start_map": steady_trimmed.get("map"),
                "end_of_load_map": load_end_trimmed.get("map"),
                "steady_start_anonymous": steady_trimmed.get("anonymous"),
                "end_of_load_anonymous": load_end_trimmed.get("anonymous"),
            },
            "heap": {
                "no_sessions_start": baseline_heap,
                "steady_start": steady_heap,
                "end_of_load": end_heap,
                "no_sessions_end": end_heap_idle,
                "python": python_heap,
            },
            "series": {
                "columns": [
                    "s",
                    "rss_kib",
                    "heap_in_use_kib",
                    "heap_free_held_kib",
                    "arenas",
                    "thread_arenas_in_use_kib",
                    "anon_arena_heaps_kib",
                    "anon_stacks_kib",
                    "anon_other_kib",
                    "python_arenas_kib",
                    "tables",
                ],
                "rows": self.series,
            },
            "fds": {"start": baseline["fds"], "end": end["fds"], "peak": self.peaks.get("fds", 0)},
            "threads": {
                "start": baseline["threads"],
                "end": end["threads"],
                "peak": self.peaks.get("threads", 0),
            },
            "violations": dict(sorted(self.stats.violations.items())),
            "violation_details": self.stats.details,
        }
        print(json.dumps(summary, separators=(",", ":")), flush=True)
        if hung:
            sys.stdout.flush()
            self.cluster.close()
            self.zk.close()
            os._exit(1)  # a worker still blocked in the driver cannot be joined
        return 1 if self.stats.violations else 0

    def check_recovered(self, handle: Handle) -> int:
        """1 when the session is back to Connected; an ended session must have a reason."""
        deadline = now() + 60.0
        status = None
        while now() < deadline:
            status = handle.h.status()
            if status is k.SessionStatus.Connected:
                return 1
            if status is k.SessionStatus.SessionEnded and handle.stopped:
                return 0
            if status is k.SessionStatus.CoordinatorError:
                if not handle.failed:
                    self.session_failed(handle, "at the end")
                return 0
            time.sleep(0.2)
        self.stats.violation("not_recovered", f"session still {status} 60 s after the faults stopped")
        return 0


def report_python_growth(before: tracemalloc.Snapshot, after: tracemalloc.Snapshot) -> dict[str, int]:
    """Prints where Python allocations grew most over the load; yields the traced totals."""
    ignore = [tracemalloc.Filter(False, tracemalloc.__file__)]
    before, after = before.filter_traces(ignore), after.filter_traces(ignore)
    print("Python allocations that grew most over the load:", file=sys.stderr)
    for stat in after.compare_to(before, "traceback")[:12]:
        print(f"  {stat.size_diff / 1024:+.1f} KiB in {stat.count_diff:+d} blocks", file=sys.stderr)
        for line in stat.traceback.format()[-6:]:
            print("    " + line, file=sys.stderr)
    total = lambda snap: sum(st.size for st in snap.statistics("filename")) // 1024  # noqa: E731
    return {"steady_start_kib": total(before), "end_of_load_kib": total(after)}


def describe_fds(before: frozenset[str], zk_port: int) -> str:
    """What the descriptors opened since `before` are: sockets by peer port (ZooKeeper or not)."""
    inodes: dict[str, str] = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    port = int(parts[2].rsplit(":", 1)[1], 16)
                    state = parts[3]
                    inodes[parts[9]] = ("zookeeper" if port == zk_port else "node") + (
                        "" if state == "01" else f"/state{state}"
                    )
        except OSError:
            pass
    kinds: Counter[str] = Counter()
    for fd in set(os.listdir("/proc/self/fd")) - before:
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            kinds["socket to " + inodes.get(target[8:-1], "?")] += 1
        else:
            kinds[target.split(":")[0] if ":" in target else target] += 1
    return ", ".join(f"{n} {kd}" for kd, n in kinds.most_common())


def wait_connected(h: Any, seconds: float) -> None:
    deadline = now() + seconds
    while h.status() is not k.SessionStatus.Connected:
        if now() > deadline:
            raise RuntimeError("the first session did not connect")
        time.sleep(0.1)


def settle_resources(baseline: dict[str, int]) -> dict[str, int]:
    """Samples until descriptors and threads are back to the baseline (sessions end in the
    background once released), or 20 s have passed."""
    deadline = now() + 20.0
    while True:
        gc.collect()
        sample = process_sample()
        if (sample["fds"], sample["threads"]) == (baseline["fds"], baseline["threads"]) or now() > deadline:
            return sample
        time.sleep(0.25)


# -- workers -----------------------------------------------------------------------------------


class Worker:
    """One thread (blocking methods) or one asyncio task (awaitable methods) with its own handle
    and its own data tables."""

    OPS: ClassVar[list[tuple[str, int]]] = [
        ("range_query", 40),
        ("insert_bytes", 25),
        ("status", 8),
        ("list_nodes", 5),
        ("list_tables", 5),
        ("table_schema", 5),
        ("scratch_table", 5),
        ("shared", 5),
        ("replace_handle", 2),
        ("cancelled", 2),
    ]

    def __init__(
        self, soak: Soak, name: str, index: int, *, asynchronous: bool, interruptible: bool = False
    ) -> None:
        self.soak = soak
        # The main thread's worker: its blocking calls are given up by a signal handler.
        self.interruptible = interruptible
        self.in_call: str | None = None  # the kind of the call in progress
        self.patient = False  # the next call is not given up
        self.stats = soak.stats
        self.name = name
        self.index = index
        self.asynchronous = asynchronous
        self.rng = random.Random(soak.args.seed * 1_000_003 + index)
        self.handle: Handle | None = None
        self.generation = 0
        self.table: TableModel | None = None
        self.table_ready = False
        self.table_tainted = False
        self.seq = 0
        self.scratch: dict[str, str] = {}  # name -> "present" | "unknown"
        self.scratch_serial = 0
        self.ops, self.weights = zip(*self.OPS)

    # -- plumbing ------------------------------------------------------------------------------

    async def call(
        self, handle: Handle, method: str, *args: Any, kind: str | None = None
    ) -> tuple[bool, Any]:
        """(True, value) or (False, exception); the latency and outcome are recorded by `done`."""
        kind = kind or method
        serial = self.soak.begin(kind, self.name)
        t0 = now()
        self.in_call, self.t0 = kind, t0
        patient, self.patient = self.patient, False
        # During a give_up fault an awaitable may be given a limit too short for its answer.
        give_up = (
            self.asynchronous and not patient and self.soak.giving_up.is_set() and self.rng.random() < 0.5
        )
        limit = self.rng.uniform(0.001, 0.05) if give_up else self.soak.bound + 5
        try:
            if self.asynchronous:
                value = await asyncio.wait_for(getattr(handle.h, "async_" + method)(*args), limit)
            elif self.interruptible and not patient:
                soak = self.soak
                soak.main_call_limit = (
                    self.rng.uniform(0.0, 0.05) if soak.giving_up.is_set() else MAIN_PATIENCE
                )
                soak.main_signalled = False
                soak.main_call_started = now()
                try:
                    value = getattr(handle.h, method)(*args)
                finally:
                    soak.main_call_started = None
            else:
                value = getattr(handle.h, method)(*args)
            ok = True
        except TimeoutError:
            if give_up:
                raise GaveUp() from None
            ok, value = False, TimeoutError(f"no answer within {self.soak.bound + 5:g} s")
        except Exception as e:
            # Without its traceback: the traceback holds this frame, which holds the
            # exception and the handle, and that cycle would keep a dropped handle's session
            # running until the collector finds it.
            ok, value = False, e.with_traceback(None)
        finally:
            self.soak.end(serial)
        self.t0, self.t1 = t0, now()
        if self.t1 - t0 > self.soak.bound:
            self.stats.violation("slow_answer", f"{self.name} {kind} answered after {self.t1 - t0:.1f} s")
        return ok, value

    def done(self, kind: str, outcome: str) -> None:
        self.stats.record(kind, outcome, self.t1 - self.t0)

    async def off_loop(self, fn: Callable[..., Any], *args: Any) -> Any:
        if self.asynchronous:
            return await asyncio.get_running_loop().run_in_executor(None, fn, *args)
        return fn(*args)

    def bad(self, kind: str, what: str, value: Any) -> None:
        detail = f"{type(value).__name__}: {value}" if isinstance(value, BaseException) else repr(value)
        self.stats.violation(kind, f"{self.name} {what}: {detail}")
        self.done(kind, "violation")

    async def ended_check(self, handle: Handle, kind: str) -> bool:
        """After a drain-phase answer on a handle not stopped: the session must have failed."""
        if handle.ended:
            return True
        ok, status = await self.call(handle, "status")
        self.done("status", status_name(status) if ok else "error")
        if ok and status is k.SessionStatus.CoordinatorError:
            self.soak.session_failed(handle, self.name)
            return True
        handle.failed = True  # leave it either way
        self.stats.violation(kind, f"{self.name}: drain-phase answer, then status {status!r}")
        return False

    # -- the loop ------------------------------------------------------------------------------

    async def run(self) -> None:
        try:
            while not self.soak.stop_workers.is_set():
                await self.step()
        except Exception:
            self.stats.violation("harness_error", f"{self.name}: {traceback.format_exc()}")

    async def step(self) -> None:
        """One operation, and the pause after it."""
        if self.handle is None or self.handle.ended:
            if self.handle is not None and self.handle.failed:
                # As an application would: a moment before trying the coordinator again.
                await asyncio.sleep(self.rng.uniform(0.2, 0.5))
            self.handle = Handle(self.soak.config.build())
        op = self.rng.choices(self.ops, self.weights)[0]
        try:
            await getattr(self, "op_" + op)()
        except GaveUp:
            self.soak.main_call_started = None  # the handler may have raised before it was reset
            await self.given_up()
        if self.soak.args.pace > 0:
            await asyncio.sleep(self.rng.uniform(0, 2 * self.soak.args.pace))

    async def given_up(self) -> None:
        """After a call given up part way: whatever it was doing may or may not have happened."""
        kind = self.in_call or "unknown"
        self.stats.record(kind, "given_up", now() - self.t0)
        with self.stats.lock:
            self.stats.given_up["awaitable" if self.asynchronous else "blocking"] += 1
        if kind == "insert_bytes":
            self.table_tainted = True  # the rows may have been stored by some nodes
        await self.next_call_after_give_up(kind)

    async def next_call_after_give_up(self, kind: str) -> None:
        """The command given up was withdrawn (cut off if running): the handle answers its next
        call at once, blocking or awaitable."""
        h = self.handle
        if h is None or h.ended:
            return
        self.patient = True
        ok, status = await self.call(h, "status", kind="status_after_give_up")
        if not ok or not any(status is s for s in STATUSES):
            return self.bad("status_after_give_up", f"status after a {kind} was given up", status)
        self.done("status_after_give_up", status_name(status))
        if status is k.SessionStatus.SessionEnded and not h.stopped:
            self.stats.violation("status", f"{self.name}: SessionEnded without stop()")
        elif status is k.SessionStatus.CoordinatorError and not h.ended:
            self.soak.session_failed(h, self.name)
        took = self.t1 - self.t0
        if took > AFTER_GIVE_UP_BOUND and not self.soak.membership.coordinator_trouble(self.t0, self.t1):
            self.stats.violation(
                "slow_after_give_up", f"{self.name}: status {took:.1f} s after a {kind} was given up"
            )

    # -- data tables -----------------------------------------------------------------------------

    async def ensure_table(self) -> bool:
        """A data table of this worker that the session knows; False while that is not so yet."""
        h = self.handle
        if self.table is not None and self.table_tainted:
            await self.retire_table()
        if self.table is None:
            self.generation += 1
            name = f"w{self.index}_g{self.generation}"
            # Until the create is known to have been carried out, the entry may or may not exist
            # (a failed or given-up create): then it is dropped later, with the scratch tables.
            self.scratch[name] = "unknown"
            ok, value = await self.call(h, "create_table", k.Schema(name, COLUMNS))
            if ok and value is True:
                del self.scratch[name]
                self.done("create_table", "created")
                self.table = TableModel(name, self.soak.args.nodes)
                self.table_ready = False
                self.table_tainted = False
                return False
            if not ok and isinstance(value, ConnectionError) and str(value) == "Create table failed":
                self.done("create_table", "create_table_failed")
                return False  # a later generation takes a new name
            if not ok and isinstance(value, ConnectionError) and str(value) == "Connection closed":
                self.done("create_table", "connection_closed")
                await self.ended_check(h, "create_table")
                return False
            del self.scratch[name]
            self.bad("create_table", f"create {name}", value)
            return False
        if not self.table_ready:
            ok, value = await self.call(h, "table_schema", self.table.name)
            if ok:
                self.done("table_schema", "found" if value is not None else "none")
                if value is not None:
                    if value.name != self.table.name:
                        self.bad("table_schema", "schema of another table", value.name)
                    self.table_ready = True
            else:
                await self.expect_list_failure("table_schema", h, value)
            return self.table_ready
        return True

    async def retire_table(self) -> None:
        """Leave the current table (full, or its nodes' contents unknown after a failed insert)."""
        name = self.table.name
        self.table = None
        # Until the drop is known to have been carried out, the entry may still be there: then
        # it is dropped again later, with the scratch tables.
        self.scratch[name] = "unknown"
        ok, value = await self.call(self.handle, "drop_table", name)
        if ok and isinstance(value, bool):
            del self.scratch[name]
            self.done("drop_table", "dropped" if value else "absent")
            if not value and not self.table_tainted:
                self.bad("drop_table", f"drop of existing {name}", value)
        elif (
            not ok
            and isinstance(value, ConnectionError)
            and str(value) in ("Drop table failed", "Connection closed")
        ):
            self.done(
                "drop_table",
                "drop_table_failed" if str(value) == "Drop table failed" else "connection_closed",
            )
            if str(value) == "Connection closed":
                await self.ended_check(self.handle, "drop_table")
        else:
            del self.scratch[name]
            self.bad("drop_table", f"drop {name}", value)

    async def op_insert_bytes(self) -> None:
        if not await self.ensure_table():
            return
        model, h = self.table, self.handle
        count = self.rng.randint(0, 200)
        rows = np.zeros(count, dtype=ROW)
        rows["x"] = [self.rng.randrange(VALUE_RANGE) for _ in range(count)]
        rows["y"] = [self.rng.randrange(VALUE_RANGE) for _ in range(count)]
        rows["seq"] = np.arange(self.seq, self.seq + count)
        rows["tag"] = self.index
        self.seq += count
        batch = rows.tobytes()
        ok, value = await self.call(h, "insert_bytes", model.name, batch)
        if ok:
            if not isinstance(value, int):
                return self.bad("insert_bytes", "count of another type", value)
            stored = await self.off_loop(self.observe_insert, model, batch)
            if stored is None:
                self.table_tainted = True
                return self.bad(
                    "insert_bytes", f"nodes hold no whole copy of the batch in {model.name}", value
                )
            per_shard = model.batch_counts(batch)
            expected = sum(sum(per_shard[s] for s in model.held(n)) for n in stored)
            sets = self.soak.membership.candidates(self.t0, self.t1)
            if value != expected:
                self.table_tainted = True
                return self.bad(
                    "insert_bytes", f"count {value}, nodes {sorted(stored)} stored {expected}", value
                )
            # Nodes whose share of the batch is empty store nothing either way.
            share = {n for n in range(model.n) if any(per_shard[s] for s in model.held(n))}
            outcome = "ok"
            if not any(stored == (c & share) for c in sets):
                sets = await self.sets_after_watch_lag()
                if any(stored == (c & share) for c in sets):
                    outcome = "ok_late_harness_watch"
                elif any(stored == (c & share) for c in self.stale_sets(h, sets)):
                    outcome = "ok_stale_node_list"
                else:
                    self.bad(
                        "insert_bytes",
                        f"stored by nodes {sorted(stored)}, live sets {[sorted(s) for s in sets]}",
                        value,
                    )
            model.apply(batch, stored)
            model.total += count
            self.done("insert_bytes", outcome)
            if model.total >= MAX_TABLE_ROWS:
                await self.retire_table()
            return
        text = str(value)
        if isinstance(value, ConnectionError) and text in ("Currently unavailable", "Insert failed"):
            # Some nodes may have stored the rows, or may yet: the table's contents are unknown.
            self.done("insert_bytes", "unavailable" if text == "Currently unavailable" else "insert_failed")
            self.table_tainted = True
            await self.retire_table()
        elif isinstance(value, ConnectionError) and text in ("Connection closed", "Session ended"):
            self.done("insert_bytes", "connection_closed" if text == "Connection closed" else "session_ended")
            if text == "Session ended":
                self.table_tainted = True
                await self.retire_table()
            await self.ended_check(h, "insert_bytes")
        elif isinstance(value, ValueError) and text == f"Unknown table: {model.name}":
            # The session's schema list lags behind (a full reconnect reloads it).
            self.done("insert_bytes", "unknown_table")
        else:
            self.table_tainted = True  # whatever happened, the nodes may hold the rows
            self.bad("insert_bytes", f"insert into {model.name}", value)

    def observe_insert(self, model: TableModel, batch: bytes) -> frozenset[int] | None:
        """The nodes that stored the batch, from their row counts; None if some node holds
        neither its old rows nor old rows plus its share of the batch."""
        per_shard = model.batch_counts(batch)
        stored = set()
        for node in self.soak.cluster.nodes:
            got = node.row_counts(model.name) or {s: 0 for s in model.held(node.id)}
            before = model.counts(node.id)
            after = {s: before[s] + per_shard[s] for s in before}
            if got == after and got != before:
                stored.add(node.id)
            elif got != before:
                return None
        return frozenset(stored)

    def stale_sets(self, h: Handle, recent: list[frozenset[int]]) -> list[frozenset[int]]:
        """Older node sets the session may still act on, beyond the slack of the recent ones.
        A session watches the node entries before it reads them, so it misses no change; only
        a ZooKeeper restart blurs what the harness itself saw. The answer must still be exactly
        the nodes' answer for that list."""
        if self.soak.membership.coordinator_trouble(h.born):
            # Around a ZooKeeper restart the nodes' sessions expire and their entries go and come
            # back faster than the harness's own client (reconnecting too) can list them.
            n = self.soak.args.nodes
            every = [frozenset(i for i in range(n) if mask >> i & 1) for mask in range(1 << n)]
            return [c for c in every if c not in recent]
        return []

    def dump_range_violation(self, model: TableModel, got: bytes, rects: list, sets: list) -> None:
        """With KRUL_SOAK_DUMP set to a directory, writes what a wrong range-query answer held
        beside every node's possible answers, for finding out what went wrong."""
        where = os.environ.get("KRUL_SOAK_DUMP")
        if not where:
            return
        rows = lambda b: [list(map(int, r)) for r in np.frombuffer(b, dtype=ROW)]  # noqa: E731
        record = {
            "worker": self.name,
            "table": model.name,
            "t0": self.t0,
            "t1": self.t1,
            "rects": rects,
            "sets": [sorted(c) for c in sets],
            "got": rows(got),
            "answers": {
                str(n): {
                    "away": rows(model.node_answer(n, frozenset(), rects)),
                    "live": rows(model.node_answer(n, frozenset(range(model.n)), rects)),
                }
                for n in range(model.n)
            },
            "membership": [[t, sorted(ids)] for t, ids in self.soak.membership.history],
            "zk_down": [[a, b] for a, b in self.soak.membership.zk_down],
        }
        path = os.path.join(where, f"range-{self.name}-{model.name}-{int(self.t1 * 1000)}.json")
        with open(path, "w") as f:
            json.dump(record, f)

    async def sets_after_watch_lag(self) -> list[frozenset[int]]:
        """The node sets of the last call again, once the harness's own watch has had time to
        report a change that the session learnt of first."""
        await asyncio.sleep(WATCH_LAG)
        return self.soak.membership.candidates(self.t0, self.t1, lag=WATCH_LAG)

    def node_counts(self, model: TableModel) -> list[dict[int, int] | None]:
        return [node.row_counts(model.name) for node in self.soak.cluster.nodes]

    async def op_range_query(self) -> None:
        if not await self.ensure_table():
            return
        model, h = self.table, self.handle
        rects = []
        for _ in range(self.rng.choice([1, 1, 1, 2])):
            x0, y0 = self.rng.randrange(VALUE_RANGE), self.rng.randrange(VALUE_RANGE)
            rects.append(
                [
                    (float(x0), float(x0 + self.rng.randrange(VALUE_RANGE))),
                    (float(y0), float(y0 + self.rng.randrange(VALUE_RANGE))),
                    k.RANGE_ALL,
                    (float(self.index), float(self.index)) if self.rng.random() < 0.5 else k.RANGE_ALL,
                ]
            )
        ok, value = await self.call(h, "range_query", model.name, rects)
        if ok:
            got = value.to_bytes()
            sets = self.soak.membership.candidates(self.t0, self.t1)
            # Which shards a node serves is the node's affair (its own view of its predecessor's
            # entry, which lags when its coordinator session does); the driver's is to return
            # every node's answer once, whole, in connection order.
            matches = lambda sets: self.off_loop(matches_some_answer, model, got, rects, sets, None)  # noqa: E731
            outcome = "ok" if self.table_tainted or await matches(sets) else None
            if outcome is None:
                sets = await self.sets_after_watch_lag()
                if await matches(sets):
                    outcome = "ok_late_harness_watch"
                elif await matches(self.stale_sets(h, sets)):
                    outcome = "ok_stale_node_list"
            if outcome is not None:
                self.done("range_query", outcome)
            else:
                held = await self.off_loop(self.node_counts, model)
                self.dump_range_violation(model, got, rects, sets)
                self.bad(
                    "range_query",
                    f"{len(got) // ROW.itemsize} rows from {model.name}, not the nodes' answer for any of "
                    f"{[sorted(s) for s in sets]}; rows per node and shard held {held}, "
                    f"model {[model.counts(n) for n in range(model.n)]}",
                    len(got),
                )
            return
        text = str(value)
        if isinstance(value, RuntimeError) and text in (RANGE_UNREACHABLE, RANGE_CHANGED):
            self.done("range_query", "unreachable" if text == RANGE_UNREACHABLE else "cluster_changed")
        elif isinstance(value, RuntimeError) and text == RANGE_ENDED:
            self.done("range_query", "session_ended")
            await self.ended_check(h, "range_query")
        elif (
            isinstance(value, RuntimeError)
            and text == f"External error: Unknown KRUL table: {model.name}"
            and self.soak.membership.coordinator_trouble(self.t0, self.t1)
        ):
            # A node that could not reach the coordinator since the table was made does not know it.
            self.done("range_query", "unknown_table_during_outage")
        else:
            self.bad("range_query", f"query on {model.name}", value)

    def final_check(self, shared: Handle) -> None:
        """After the faults: a query over everything returns exactly the model's rows, once each."""
        model = self.table
        if not self.table_ready:
            return
        rects = [[k.RANGE_ALL] * 4]
        deadline = now() + 30.0
        while True:
            try:
                got = shared.h.range_query(model.name, rects).to_bytes()
                break
            except RuntimeError as e:
                # A session's first query after a change may still meet the old connections.
                if now() > deadline:
                    self.stats.violation("final_query", f"{self.name} {model.name}: {e}")
                    return
                time.sleep(0.2)
        live = self.soak.membership.current()
        expected = b"".join(model.node_answer(n, live, rects) for n in sorted(live))
        if got != expected:
            self.stats.violation(
                "final_query",
                f"{self.name} {model.name}: {len(got) // 16} rows, model {len(expected) // 16} (nodes {sorted(live)})",
            )
        elif sorted(np.frombuffer(got, dtype=ROW)["seq"].tolist()) != sorted(
            set(np.frombuffer(got, dtype=ROW)["seq"].tolist())
        ):
            self.stats.violation("final_query", f"{self.name} {model.name}: a row twice")

    # -- other requests --------------------------------------------------------------------------

    async def expect_list_failure(self, kind: str, h: Handle, value: Any) -> None:
        if isinstance(value, ConnectionError) and str(value) == "Connection closed":
            self.done(kind, "connection_closed")
            await self.ended_check(h, kind)
        else:
            self.bad(kind, kind, value)

    async def op_status(self, h: Handle | None = None) -> None:
        h = h or self.handle
        ok, value = await self.call(h, "status")
        if not ok or not any(value is s for s in STATUSES):
            return self.bad("status", "status", value)
        self.done("status", status_name(value))
        if value is k.SessionStatus.SessionEnded and not h.stopped:
            self.stats.violation("status", f"{self.name}: SessionEnded without stop()")
        elif value is k.SessionStatus.CoordinatorError and not h.ended:
            self.soak.session_failed(h, self.name)

    async def op_list_nodes(self, h: Handle | None = None) -> None:
        h = h or self.handle
        ok, value = await self.call(h, "list_nodes")
        if not ok:
            return await self.expect_list_failure("list_nodes", h, value)
        # The session answers from its own node list, and a command waiting when the session
        # finishes a long one can be taken before the node notifications that came meanwhile:
        # the list may be as old as the longest call.
        sets = self.soak.membership.candidates(self.t0, self.t1, slack=self.soak.bound)
        address = {n.address: n.id for n in self.soak.cluster.nodes}
        ids = [address.get(a) for a in value]
        if None in ids or ids != sorted(ids):
            return self.bad("list_nodes", f"nodes {value}", value)
        if frozenset(ids) in sets:
            self.done("list_nodes", "ok")
        elif frozenset(ids) in self.stale_sets(h, sets):
            self.done("list_nodes", "ok_stale_node_list")
        else:
            self.bad("list_nodes", f"nodes {value}, live sets {[sorted(s) for s in sets]}", value)

    async def op_list_tables(self, h: Handle | None = None) -> None:
        h = h or self.handle
        ok, value = await self.call(h, "list_tables")
        if not ok:
            return await self.expect_list_failure("list_tables", h, value)
        names = [s.name for s in value]
        strangers = [n for n in names if not self.soak.known_table(n)]
        if strangers or len(set(names)) != len(names):
            return self.bad("list_tables", f"tables {names}", strangers)
        self.done("list_tables", "ok")

    async def op_table_schema(self) -> None:
        if self.table is None:
            return await self.op_status()
        ok, value = await self.call(self.handle, "table_schema", self.table.name)
        if not ok:
            return await self.expect_list_failure("table_schema", self.handle, value)
        if value is not None and (
            value.name != self.table.name or value.to_json() != k.Schema(self.table.name, COLUMNS).to_json()
        ):
            return self.bad("table_schema", "another schema", value.to_json())
        self.done("table_schema", "found" if value is not None else "none")

    async def op_scratch_table(self) -> None:
        """Create a table of a fresh name, or drop one made before."""
        h = self.handle
        if self.scratch and (len(self.scratch) >= MAX_SCRATCH_TABLES or self.rng.random() < 0.5):
            name = self.rng.choice(sorted(self.scratch))
            state = self.scratch[name]
            self.scratch[name] = "unknown"  # while the drop is under way (it may be given up)
            ok, value = await self.call(h, "drop_table", name)
            if ok and isinstance(value, bool) and (value or state == "unknown"):
                del self.scratch[name]
                self.done("drop_table", "dropped" if value else "absent")
            elif not ok and isinstance(value, ConnectionError) and str(value) == "Drop table failed":
                self.done("drop_table", "drop_table_failed")
            elif not ok and isinstance(value, ConnectionError) and str(value) == "Connection closed":
                self.done("drop_table", "connection_closed")
                self.scratch[name] = state
                await self.ended_check(h, "drop_table")
            else:
                del self.scratch[name]
                self.bad("drop_table", f"drop of {state} {name}", value)
            return
        self.scratch_serial += 1
        name = f"w{self.index}_s{self.scratch_serial}"
        self.scratch[name] = "unknown"  # while the create is under way (it may be given up)
        ok, value = await self.call(h, "create_table", k.Schema(name, [("a", "i32"), ("b", "f64")]))
        if ok and value is True:
            self.done("create_table", "created")
            self.scratch[name] = "present"
        elif not ok and isinstance(value, ConnectionError) and str(value) == "Create table failed":
            self.done("create_table", "create_table_failed")
        elif not ok and isinstance(value, ConnectionError) and str(value) == "Connection closed":
            self.done("create_table", "connection_closed")
            await self.ended_check(h, "create_table")
        else:
            del self.scratch[name]
            self.bad("create_table", f"create of fresh {name}", value)

    async def op_shared(self) -> None:
        """A request on the handle that every worker shares."""
        h = await self.off_loop(self.soak.shared_handle)
        op = self.rng.choice([self.op_status, self.op_list_nodes, self.op_list_tables])
        await op(h)

    async def op_cancelled(self) -> None:
        """An awaitable given up part way (asyncio cancels it); the handle serves on."""
        if not self.asynchronous or self.table is None or not self.table_ready:
            return await self.op_status()
        h, name = self.handle, self.table.name
        serial = self.soak.begin("cancelled_range_query", self.name)
        t0 = now()
        try:
            await asyncio.wait_for(
                h.h.async_range_query(name, [[k.RANGE_ALL] * 4]), self.rng.uniform(0, 0.02)
            )
            outcome = "finished"
        except TimeoutError:
            outcome = "cancelled"
        except RuntimeError as e:
            outcome = "error" if str(e) in (RANGE_UNREACHABLE, RANGE_CHANGED, RANGE_ENDED) else None
            if str(
                e
            ) == f"External error: Unknown KRUL table: {name}" and self.soak.membership.coordinator_trouble(
                t0, now()
            ):
                outcome = "unknown_table_during_outage"
            if outcome is None:
                self.stats.violation("cancelled_range_query", f"{self.name}: {e!r}")
                outcome = "violation"
        except Exception as e:
            self.stats.violation("cancelled_range_query", f"{self.name}: {e!r}")
            outcome = "violation"
        finally:
            self.soak.end(serial)
        self.stats.record("cancelled_range_query", outcome, now() - t0)
        if outcome == "cancelled":
            with self.stats.lock:
                self.stats.given_up["cancelled"] += 1
            await self.next_call_after_give_up("cancelled_range_query")
        else:
            await self.op_status()

    async def op_replace_handle(self) -> None:
        """Leave the session: by stop() (then check its drain-phase answers) or by dropping the
        handle without stop()."""
        h = self.handle
        self.handle = None
        if self.rng.random() < 0.5:
            await self.call(h, "stop")
            self.done("stop", "ok")
            h.stopped = True
            stop_sent = self.t0
            ok, value = await self.call(h, "status", kind="status_after_stop")
            if self.t1 - stop_sent > self.soak.args.stop_bound:
                self.stats.violation(
                    "slow_stop", f"{self.name}: session ended {self.t1 - stop_sent:.1f} s after stop()"
                )
            if ok and value is k.SessionStatus.CoordinatorError and not h.failed:
                self.soak.session_failed(h, self.name)  # it had ended before the stop
            if ok and (
                value is k.SessionStatus.SessionEnded
                or (value is k.SessionStatus.CoordinatorError and h.failed)
            ):
                self.done("status_after_stop", status_name(value))
            else:
                self.bad("status_after_stop", "status after stop()", value)
            if self.table is not None:
                ok, value = await self.call(h, "range_query", self.table.name, [[k.RANGE_ALL] * 4])
                if not ok and str(value) == RANGE_ENDED:
                    self.done("range_query", "session_ended")
                else:
                    self.bad("range_query", "range query after stop()", value)
        else:
            self.stats.record("dropped_handle", "ok", 0.0)
        del h


def status_name(value: Any) -> str:
    return str(value).removeprefix("SessionStatus.")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="scripts/soak", description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=120.0, help="length of the run (default 120)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the workload and the fault schedule")
    parser.add_argument("--nodes", type=int, default=4, help="cluster size, 3 to 5 (default 4)")
    parser.add_argument("--threads", type=int, default=3, help="workers on threads, blocking methods")
    parser.add_argument("--tasks", type=int, default=3, help="workers as asyncio tasks, awaitable methods")
    parser.add_argument(
        "--faults",
        default=",".join(FAULT_KINDS),
        help=f"fault kinds to inject, comma-separated, or 'none' (default all: {','.join(FAULT_KINDS)})",
    )
    parser.add_argument(
        "--pace", type=float, default=0.005, help="mean pause of a worker between requests, s"
    )
    parser.add_argument("--call-bound", type=float, default=None, help="longest acceptable call, s")
    parser.add_argument(
        "--stop-bound",
        type=float,
        default=10.0,
        help="longest acceptable time from stop() to SessionEnded, s",
    )
    parser.add_argument(
        "--rss-tolerance",
        type=float,
        default=0.05,
        help="allowed RSS growth over the steady state, both measured after malloc_trim",
    )
    parser.add_argument(
        "--rss-check-after",
        type=float,
        default=600.0,
        help="check RSS growth only in runs at least this long, s",
    )
    parser.add_argument(
        "--tracemalloc",
        action="store_true",
        help="trace Python allocations; the largest growths over the load go to stderr (slows the run)",
    )
    parser.add_argument(
        "--series-every", type=float, default=60.0, help="seconds between RSS and heap samples kept"
    )
    parser.add_argument(
        "--log", type=int, default=None, help="driver log verbosity (set_log_level); none by default"
    )
    args = parser.parse_args(argv)
    args.faults = [] if args.faults == "none" else [f for f in args.faults.split(",") if f]
    unknown = sorted(set(args.faults) - set(FAULT_KINDS))
    if unknown:
        parser.error(f"unknown fault kinds: {', '.join(unknown)}")
    if not 1 <= args.nodes <= 9:
        parser.error("--nodes must be 1 to 9")
    return Soak(args).run()


if __name__ == "__main__":
    sys.exit(main())
