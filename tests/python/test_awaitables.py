"""Awaitables and the loops that await them: each loop's one completion descriptor, loops in
other threads, several loops at once, uvloop, a loop closed with completions pending, one
awaitable awaited twice, and a session's I/O while another thread holds the interpreter lock."""

from __future__ import annotations

import asyncio
import contextvars
import gc
import json
import os
import struct
import threading
import time

import _krul_driver_py as k
import pytest
import uvloop
from test_hostile_caller import run_child
from timed_node import OP_INSERT, TimedNode, canned_reply

ROW = struct.Struct("<iI")  # table t: x i32, y u32
NODES_PATH = "/halvorin-nodes"


def eventfds() -> int:
    """The process's open eventfd descriptors."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]":
                count += 1
        except OSError:
            pass
    return count


def wait_until(predicate, timeout=10.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


@pytest.fixture
def one_node(make_cluster):
    """A one-node cluster with table t holding rows (1, 2) and (3, 4), and a session on it."""
    cluster = make_cluster(1)
    handle = k.SessionConfig(cluster.connect_string).build()
    assert handle.create_table(k.Schema("t", [("x", "i32"), ("y", "u32")])) is True
    assert wait_until(lambda: handle.table_schema("t") is not None)
    assert handle.insert_bytes("t", ROW.pack(1, 2) + ROW.pack(3, 4)) == 2
    yield cluster, handle
    handle.stop()


ALL = [[k.RANGE_ALL, k.RANGE_ALL]]


def new_loop(kind: str) -> asyncio.AbstractEventLoop:
    return uvloop.new_event_loop() if kind == "uvloop" else asyncio.new_event_loop()


def test_one_descriptor_per_loop_for_any_number_of_awaitables(one_node):
    _, handle = one_node
    gc.collect()
    before = eventfds()

    async def main():
        await asyncio.gather(*(handle.async_range_query("t", ALL) for _ in range(20)))
        during = eventfds()
        for _ in range(20):
            assert (await handle.async_range_query("t", ALL)).to_list() == [(1, 2), (3, 4)]
        return during, eventfds()

    assert asyncio.run(main()) == (before + 1, before + 1)
    gc.collect()  # the loop is collected, and its descriptor closed with it
    assert eventfds() == before


@pytest.mark.parametrize("kind", ["asyncio", "uvloop"])
def test_loops_in_other_threads_several_at_once(one_node, kind):
    _, handle = one_node
    loops, calls = 4, 60
    gc.collect()
    before = eventfds()
    registered = threading.Barrier(loops + 1)
    finish = threading.Event()
    results: dict[int, list] = {}
    errors: list[BaseException] = []

    def run(i: int) -> None:
        async def main():
            first = await handle.async_status()
            registered.wait(10)  # every loop has its descriptor now
            rows = await asyncio.gather(*(handle.async_range_query("t", ALL) for _ in range(calls)))
            while not finish.is_set():
                await asyncio.sleep(0.01)
            return [first, *(r.to_list() for r in rows)]

        loop = new_loop(kind)
        try:
            results[i] = loop.run_until_complete(main())
        except BaseException as e:  # reported below, with the thread's failure
            errors.append(e)
        finally:
            loop.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(loops)]
    for t in threads:
        t.start()
    registered.wait(30)
    during = eventfds()
    finish.set()
    for t in threads:
        t.join(60)
    assert not errors
    assert sorted(results) == list(range(loops))
    for r in results.values():
        assert r[0] is k.SessionStatus.Connected
        assert r[1:] == [[(1, 2), (3, 4)]] * calls
    if kind == "asyncio":  # uvloop's own loops hold eventfds too
        assert during == before + loops
        gc.collect()
        assert eventfds() == before


def test_a_loop_closed_with_completions_pending(one_node):
    cluster, handle = one_node
    node = cluster.nodes[0]
    node.faults.delay = 0.3
    gc.collect()
    before = eventfds()
    loop = asyncio.new_event_loop()
    tasks = [loop.create_task(handle.async_range_query("t", ALL)) for _ in range(3)]
    loop.run_until_complete(asyncio.sleep(0.05))  # the commands are sent
    assert not any(t.done() for t in tasks)
    loop.close()  # the replies are still to come
    time.sleep(0.5)  # they came: queued for a loop that is closed
    node.faults.clear()
    del tasks, loop
    gc.collect()
    assert eventfds() == before
    # The session and a new loop are unharmed.
    assert asyncio.run(handle.async_range_query("t", ALL)).to_list() == [(1, 2), (3, 4)]
    assert handle.status() is k.SessionStatus.Connected


def test_uvloop_runs_every_awaitable_form(one_node):
    _, handle = one_node

    async def main():
        rows = await handle.async_range_query("t", ALL)
        count = await handle.async_insert_bytes("t", ROW.pack(5, 6))
        listed = [s.name for s in await handle.async_list_tables()]
        return rows.to_list(), count, listed, await handle.async_status()

    loop = uvloop.new_event_loop()
    try:
        assert loop.run_until_complete(main()) == (
            [(1, 2), (3, 4)],
            1,
            ["t"],
            k.SessionStatus.Connected,
        )
    finally:
        loop.close()


def test_one_awaitable_on_two_tasks_of_one_loop(one_node):
    cluster, handle = one_node
    cluster.nodes[0].faults.delay = 0.1

    async def main():
        co = handle.async_range_query("t", ALL)
        first = asyncio.ensure_future(co)
        await asyncio.sleep(0.02)  # first is waiting for the reply
        second = asyncio.ensure_future(co)
        outcomes = await asyncio.gather(first, second, return_exceptions=True)
        return [o.to_list() if isinstance(o, k.Rows) else (type(o), str(o)) for o in outcomes]

    assert asyncio.run(main()) == [
        [(1, 2), (3, 4)],
        (RuntimeError, "coroutine is being awaited already"),
    ]


def test_the_wait_a_task_is_given_takes_callbacks_as_a_future_does(one_node):
    """The object an awaitable's step yields to its task: callbacks added after the task's own,
    positionally and with a context, run once the reply is in, in order, each in its context and
    given the wait; a keyword it does not take is refused with the binding's error."""
    _, handle = one_node
    var = contextvars.ContextVar("var", default="unset")

    async def main():
        task = asyncio.ensure_future(handle.async_range_query("t", ALL))
        await asyncio.sleep(0)  # the task's first step yielded the wait
        wait = task._fut_waiter
        pending = (wait.done(), wait.cancelled(), wait.get_loop() is asyncio.get_running_loop())
        ctx = contextvars.copy_context()
        ctx.run(var.set, "in ctx")
        seen = []
        wait.add_done_callback(lambda w: seen.append(("plain", var.get(), w is wait)))
        wait.add_done_callback(lambda w: seen.append(("ctx", var.get(), w is wait)), context=ctx)
        with pytest.raises(TypeError) as refused:
            wait.add_done_callback(print, ctx=ctx)
        rows = await task
        return pending, seen, wait.done(), wait.result(), rows.to_list(), str(refused.value)

    pending, seen, done, result, rows, refused = asyncio.run(main())
    assert pending == (False, False, True)
    assert seen == [("plain", "unset", True), ("ctx", "in ctx", True)]
    assert (done, result, rows) == (True, None, [(1, 2), (3, 4)])
    assert refused == "add_done_callback() got an unexpected keyword argument 'ctx'"


def test_a_step_of_an_awaitable_refuses_a_second_step_while_it_runs(one_node):
    """The first step registers its loop's descriptor through the loop's own add_reader, Python
    code during which another thread may get the interpreter lock and step the same awaitable:
    a step made from there is refused, and the insert is sent once. (Before, the second step
    ran the first step's work too: two inserts, and with two threads a crash or a hang.)"""
    cluster, handle = one_node
    co = handle.async_insert_bytes("t", ROW.pack(5, 6))
    refused = []

    class Loop(asyncio.SelectorEventLoop):
        def add_reader(self, fd, callback, *args):
            try:
                co.send(None)
            except ValueError as e:
                refused.append(str(e))
            return super().add_reader(fd, callback, *args)

    loop = Loop()
    try:
        assert loop.run_until_complete(co) == 1
    finally:
        loop.close()
    assert refused == ["coroutine already executing"]
    assert sum(cluster.nodes[0].row_counts("t").values()) == 3


def test_one_awaitable_on_two_loops_at_once_answers_both(one_node):
    """A caller error: the same awaitable awaited on loops in two threads while its first step
    copies a 48 MiB writable buffer without the interpreter lock. Each await gets an answer or
    an error; the insert is carried out once per awaitable."""
    cluster, _ = one_node
    child = run_child(
        f"""
        import asyncio, json, threading, time
        import _krul_driver_py as k

        handle = k.SessionConfig({cluster.connect_string!r}).build()
        while handle.table_schema("t") is None:
            time.sleep(0.02)
        rows = 6 << 20  # 48 MiB of 8-byte rows
        for attempt in range(3):
            co = handle.async_insert_bytes("t", bytearray(8 * rows))
            outcomes = []
            start = threading.Barrier(2)

            def await_it(pause):
                start.wait()
                time.sleep(pause)
                try:
                    outcomes.append(asyncio.run(co) == rows)
                except (RuntimeError, ValueError) as e:
                    outcomes.append(f"{{type(e).__name__}}: {{e}}")

            threads = [threading.Thread(target=await_it, args=(p,)) for p in (0, 0.002)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            print(json.dumps(sorted(outcomes, key=str)), flush=True)
        handle.stop()
        """,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert len(lines) == 3, child.stdout + child.stderr
    answers = {
        "ValueError: coroutine already executing",
        "RuntimeError: coroutine is being awaited already",
        "RuntimeError: cannot reuse already awaited coroutine",
    }
    for line in lines:
        outcome = json.loads(line)  # true for the answer, an error text for the other
        assert outcome.count(True) == 1, line
        assert next(o for o in outcome if o is not True) in answers, line
    counts = cluster.nodes[0].row_counts("t")
    assert sum(counts.values()) == 2 + 3 * (6 << 20)


def test_session_io_goes_on_while_another_thread_holds_the_interpreter_lock(make_cluster):
    """Eight queries of one session are queued from an event loop in a thread; then the main
    thread holds the interpreter lock in one long C-level call. The session's runtime thread
    needs no interpreter lock to finish a query and take the next command, so the node sees
    the later request frames arrive during that window (each sent after the reply before it
    was read: a session runs one data command at a time)."""
    cluster = make_cluster(1, register=False)
    cluster.create_table("t", [("x", "i32"), ("y", "u32")])
    canned = canned_reply(cluster.nodes[0].port, "t", ROW.pack(1, 2), dims=2)
    with TimedNode(canned, delay=0.05) as node:
        cluster.zk.create(f"{NODES_PATH}/node-0", node.address.encode())
        handle = k.SessionConfig(cluster.connect_string).build()
        assert wait_until(lambda: handle.table_schema("t") is not None)
        assert handle.range_query("t", ALL).to_list() == [(1, 2)]

        # About one second of holding the lock, whatever this machine's speed.
        started = time.perf_counter()
        sum(range(2_000_000))
        n = int(2_000_000 * 1.2 / max(time.perf_counter() - started, 1e-6))

        queued = threading.Event()
        results: list = []

        def loop_thread():
            async def main():
                tasks = [asyncio.ensure_future(handle.async_range_query("t", ALL)) for _ in range(8)]
                await asyncio.sleep(0)  # every first step ran: the commands are sent
                queued.set()
                results.extend(r.to_list() for r in await asyncio.gather(*tasks))

            asyncio.run(main())

        t = threading.Thread(target=loop_thread)
        t.start()
        assert queued.wait(10)
        window_start = time.monotonic()
        sum(range(n))  # holds the interpreter lock throughout
        window_end = time.monotonic()
        t.join(30)
        arrivals = node.arrivals()
        handle.stop()
    assert results == [[(1, 2)]] * 8
    assert window_end - window_start > 0.6
    during = [a for a in arrivals if window_start < a < window_end]
    # Eight frames 50 ms apart: all but the first arrive well inside the window.
    assert len(during) >= 6, (window_end - window_start, [a - window_start for a in arrivals])


# -- given-up awaitables withdraw their commands ---------------------------------------------


async def give_up(how: str, call) -> str:
    """Gives up `call` after 50 ms the way `how` says; returns what the caller saw."""
    if how == "wait_for":
        try:
            await asyncio.wait_for(call, 0.05)
        except TimeoutError:
            return "gave up"
    elif how == "cancel":
        task = asyncio.ensure_future(call)
        await asyncio.sleep(0.05)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return "gave up"
    else:  # a task group whose other task fails cancels it

        async def fail_soon():
            await asyncio.sleep(0.05)
            raise KeyError("sibling")

        try:
            async with asyncio.TaskGroup() as group:
                group.create_task(call)
                group.create_task(fail_soon())
        except ExceptionGroup as e:
            return "gave up" if e.subgroup(KeyError) else repr(e)
    return "answered"


@pytest.mark.parametrize("how", ["wait_for", "cancel", "task_group"])
def test_given_up_calls_leave_the_session_free(one_node, how):
    cluster, handle = one_node
    node = cluster.nodes[0]
    node.faults.delay = 2.0

    async def main():
        outcomes = []
        for i in range(20):
            call = (
                handle.async_range_query("t", ALL)
                if i % 2
                else handle.async_insert_bytes("t", ROW.pack(9, 9))
            )
            outcomes.append(await give_up(how, call))
        return outcomes

    assert asyncio.run(main()) == ["gave up"] * 20
    node.faults.clear()
    started = time.monotonic()
    assert handle.status() is k.SessionStatus.Connected
    assert len(handle.range_query("t", ALL)) >= 2
    assert time.monotonic() - started < 1.0


def test_a_given_up_insert_that_was_not_yet_written_is_not_carried_out(one_node):
    cluster, handle = one_node
    node = cluster.nodes[0]
    node.faults.delay = 0.5

    async def main():
        query = asyncio.ensure_future(handle.async_range_query("t", ALL))
        await asyncio.sleep(0.1)  # the query is at the node, which answers in 0.5 s
        outcome = await give_up("wait_for", handle.async_insert_bytes("t", ROW.pack(7, 8)))
        return outcome, (await query).to_list()

    assert asyncio.run(main()) == ("gave up", [(1, 2), (3, 4)])
    node.faults.clear()
    assert handle.range_query("t", ALL).to_list() == [(1, 2), (3, 4)]
    inserts = [r for r in node.requests if r.opcode == OP_INSERT]
    assert [r.row_count for r in inserts] == [2]  # the fixture's insert alone


def test_a_buffer_the_engine_lets_go_last_is_released_without_the_runtime_thread_waiting(one_node):
    """A given-up insert from a read-only view of 2 MiB is sent from the caller's buffer, kept
    exported until the engine is done with it; the engine's end of a cut-off command comes
    after the awaitable is gone, on the runtime thread, which hands the release to the
    interpreter instead of taking its lock. The export ends: the view can be released."""
    cluster, handle = one_node
    cluster.nodes[0].faults.delay = 1.0
    data = bytearray(ROW.pack(5, 6) * (1 << 18))
    view = memoryview(data).toreadonly()

    async def main():
        query = asyncio.ensure_future(handle.async_range_query("t", ALL))
        await asyncio.sleep(0.1)  # the query is at the node: the insert waits behind it
        outcome = await give_up("wait_for", handle.async_insert_bytes("t", view))
        query.cancel()
        return outcome

    assert asyncio.run(main()) == "gave up"
    gc.collect()

    def released() -> bool:
        try:
            view.release()
        except BufferError:  # still exported
            return False
        return True

    assert wait_until(released, timeout=5)
    data.append(0)  # no export left on the buffer either


def test_an_awaitable_pending_in_a_loop_thread_at_exit_fails_with_the_shutdown_error():
    # The sleep, registered before the import, runs after the driver's exit hook: the loop
    # thread then has time to run the failure it was handed.
    child = run_child(
        """
        import asyncio, atexit, socket, threading, time

        hole = socket.socket()
        hole.bind(("127.0.0.1", 0))
        hole.listen(16)  # accepts, never answers: the status stays pending
        atexit.register(time.sleep, 0.5)
        import _krul_driver_py as k

        handle = k.SessionConfig("127.0.0.1:%d" % hole.getsockname()[1]).build()

        async def main():
            try:
                await handle.async_status()
            except RuntimeError as e:
                print("RuntimeError", e, flush=True)

        threading.Thread(target=asyncio.run, args=(main(),), daemon=True).start()
        time.sleep(0.3)
        print("main done", flush=True)
        """,
        timeout=30,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["main done", "RuntimeError the interpreter is shutting down"]
