"""Many concurrent awaitables on one event loop, against hand-written asyncio clients.

64 tasks on one asyncio loop share 8 sessions (task i uses session i % 8), each awaiting 1-row
`async_range_query` calls in a loop; the baseline is 64 tasks on the same loop sharing 8
hand-written asyncio stream clients of the same protocol (`asyncio.open_connection`, one
`asyncio.Lock` per connection held for one request and its reply, `readexactly`), against the
same stand-in node as `small_requests.py` (one forked process per connection, canned reply).
Each figure is the aggregate throughput ratio (baseline time / measured time for the same
number of calls; higher is better), the median over rounds that alternate the two, with this
process's CPU time per call beside it, and the CPU per call of the loop's thread and of the
driver's runtime thread (from /proc, in clock ticks: use enough calls).

    PYTHONPATH=python python3 bench/python/async_tasks.py [--calls 200] [--rounds 5] [--uvloop]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import threading
import time

import krul_driver as kd
from krul_driver.testing import LocalCluster

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from small_requests import (
    COLUMNS,
    NODES_PATH,
    TABLE,
    U32,
    StandIn,
    canned_reply,
    check_rows,
    query_body,
    wait_ready,
)

TASKS, CONNECTIONS = 64, 8


class StreamClient:
    """The baseline: an asyncio stream connection, one request at a time under its lock."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader, self.writer = reader, writer
        self.lock = asyncio.Lock()
        self.request_id = 0

    @classmethod
    async def connect(cls, port: int) -> StreamClient:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        return cls(reader, writer)

    async def exchange(self, body: bytes) -> bytes:
        async with self.lock:
            self.request_id += 1
            rid = self.request_id.to_bytes(16, "little")
            self.writer.write(rid + U32.pack(len(body)) + body)
            head = await self.reader.readexactly(20)
            if head[:16] != rid:
                raise RuntimeError("reply to another request")
            return await self.reader.readexactly(U32.unpack_from(head, 16)[0])

    def close(self) -> None:
        self.writer.close()


def settle_allocator() -> None:
    """Frees one mapped 1 MiB block, so that the stream clients' reads come from the C heap
    whatever this process allocated before.

    asyncio's socket transport reads each reply with `recv(256 KiB)` into a new bytes object and
    then shrinks it to the reply's size. glibc serves that from its heap when the heap's free top
    is large enough; otherwise, while its mmap threshold is at the 128 KiB start value, it maps
    the block on its own, and every reply then costs a map, a shrink (`mremap`) and an unmap of
    260 KiB and two page faults, ~15 µs of the loop thread's kernel time per call. Which of the
    two happens depends on the heap's layout, so on everything the process did before (which
    modules it imported and from where): the clients ran at either 25 or 40 µs per call from one
    process to the next. Freeing a mapped block larger than the reads raises glibc's mmap and
    trim thresholds for the rest of the process, so the reads always come from the heap."""
    block = bytes(1 << 20)
    del block


def thread_cpu() -> dict[int, float]:
    """CPU seconds of each thread of this process, from /proc."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out[int(tid)] = (int(fields[11]) + int(fields[12])) / tick
    return out


async def run_tasks(one_call, calls: int) -> tuple[float, float, float, float]:
    """Per call of TASKS tasks doing `calls` calls each: wall seconds, process CPU seconds, and
    the CPU seconds of the loop's thread and of the busiest other thread (the driver's runtime
    thread, when the driver is measured)."""

    async def task(i: int) -> None:
        for _ in range(calls):
            await one_call(i)

    threads, cpu, started = thread_cpu(), time.process_time(), time.perf_counter()
    await asyncio.gather(*(task(i) for i in range(TASKS)))
    n = TASKS * calls
    wall, cpu = (time.perf_counter() - started) / n, (time.process_time() - cpu) / n
    after = thread_cpu()
    spent = {tid: after[tid] - threads.get(tid, 0.0) for tid in after}
    loop_thread = spent.pop(threading.get_native_id(), 0.0) / n
    return wall, cpu, loop_thread, max(spent.values(), default=0.0) / n


async def measure(handles, port: int, calls: int, rounds: int) -> None:
    settle_allocator()
    hrects = [[kd.RANGE_ALL, kd.RANGE_ALL]]
    body = query_body()
    clients = [await StreamClient.connect(port) for _ in range(CONNECTIONS)]
    expected = len(await clients[0].exchange(body))

    async def driver_call(i: int) -> None:
        rows = await handles[i % CONNECTIONS].async_range_query(TABLE, hrects)
        if len(rows) != 1:
            check_rows(rows)

    async def client_call(i: int) -> None:
        if len(await clients[i % CONNECTIONS].exchange(body)) != expected:
            raise SystemExit("client: wrong reply length")

    await run_tasks(driver_call, max(calls // 10, 5))
    await run_tasks(client_call, max(calls // 10, 5))
    pairs = []
    for i in range(rounds):
        if i % 2:
            m = await run_tasks(driver_call, calls)
            b = await run_tasks(client_call, calls)
        else:
            b = await run_tasks(client_call, calls)
            m = await run_tasks(driver_call, calls)
        pairs.append((m, b))
    for c in clients:
        c.close()
    ratios = [b[0] / m[0] for m, b in pairs]
    med = statistics.median
    print(
        f"  {TASKS} tasks / {CONNECTIONS} sessions vs stream clients: driver "
        f"{med(m[0] for m, _ in pairs) * 1e6:6.1f} µs/call, clients {med(b[0] for _, b in pairs) * 1e6:6.1f} µs/call, "
        f"throughput ratio {med(ratios):5.2f} ({min(ratios):.2f}-{max(ratios):.2f}); cpu per call "
        f"{med(m[1] for m, _ in pairs) * 1e6:6.1f} / {med(b[1] for _, b in pairs) * 1e6:6.1f} µs; driver's loop "
        f"thread {med(m[2] for m, _ in pairs) * 1e6:5.1f} µs, runtime thread {med(m[3] for m, _ in pairs) * 1e6:5.1f} µs "
        f"(clients' loop thread {med(b[2] for _, b in pairs) * 1e6:5.1f} µs)"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200, help="calls per task and measurement (default 200)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds (default 5)")
    parser.add_argument("--uvloop", action="store_true", help="run on uvloop instead of asyncio's loop")
    args = parser.parse_args()
    print(f"load average at start: {' '.join(f'{x:.2f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
    with LocalCluster(nodes=1, register=False) as cluster:
        cluster.create_table(TABLE, COLUMNS)
        standin = StandIn(canned_reply(cluster.nodes[0].port))
        cluster.zk.create(f"{NODES_PATH}/node-0", standin.address.encode())
        handles = [kd.SessionConfig(cluster.connect_string).build() for _ in range(CONNECTIONS)]
        try:
            for h in handles:
                wait_ready(h)
                check_rows(h.range_query(TABLE, [[kd.RANGE_ALL, kd.RANGE_ALL]]))
            if args.uvloop:
                import uvloop

                loop = uvloop.new_event_loop()
            else:
                loop = asyncio.new_event_loop()
            try:
                print(f"{args.calls} calls per task, {args.rounds} rounds, {type(loop).__module__} loop")
                loop.run_until_complete(measure(handles, standin.port, args.calls, args.rounds))
            finally:
                loop.close()
        finally:
            for h in handles:
                h.stop()
            standin.close()
    print(f"load average at end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
