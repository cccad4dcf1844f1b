"""Streamed range queries end to end: partitions, read_partition, range_query_batches and its
async form against a local cluster whose nodes run in another process."""

import asyncio
import gc
import multiprocessing
import pickle
import threading
import time

import _krul_driver_py as k
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

ALL = [[k.RANGE_ALL, k.RANGE_ALL]]
DTYPE = np.dtype([("x", "<i4"), ("y", "<u4")])  # table t: x i32, y u32, row_size 8
ENDED = r"^Client error: Session ended \(gracefully or not\)$"
BROKEN = "^External error: KRUL server connection failed$"
TIMED_OUT = "^Request timed out$"


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


@pytest.fixture
def session(cluster):
    h = k.SessionConfig(cluster.connect_string).build()
    assert h.status() is k.SessionStatus.Connected
    yield h
    h.stop()


def make_t(session, count=0):
    assert session.create_table(k.Schema("t", [("x", "i32"), ("y", "u32")])) is True
    assert wait_for(lambda: session.table_schema("t") is not None)
    data = np.zeros(count, dtype=DTYPE)
    data["x"] = np.arange(count)
    data["y"] = np.arange(count, dtype=np.uint32) * 3
    if count:
        assert session.insert_bytes("t", data.tobytes()) == 2 * count  # a replica each
    return data


def stream_bytes(batches):
    return b"".join(b.to_bytes() for b in batches)


def test_batches_are_exactly_the_range_query_rows(session, cluster):
    data = make_t(session, 60_000)
    rows = session.range_query("t", ALL)
    parts = session.plan_partitions("t", ALL)
    assert [p.node for p in parts] == session.list_nodes()
    assert {(p.table, p.hrects, p.proto_version, p.resp_timeout) for p in parts} == {
        ("t", ((k.RANGE_ALL, k.RANGE_ALL),), "V1_1", 120.0)
    }
    assert parts[0].columns == (("x", "i32", False), ("y", "u32", False))
    assert repr(parts[0]) == f"Partition(node={parts[0].node!r}, table='t')"
    # Partition by partition, each node's share in its order: joined in connection
    # order they are range_query's rows, byte for byte.
    batch_bytes = 8 * 1000 + 5  # rounded down to whole rows
    shares = []
    for p in parts:
        batches = list(k.read_partition(p, batch_bytes=batch_bytes, buffer_bytes=20_000))
        assert all(1 <= len(b) <= 1000 for b in batches)
        assert all(str(b.row_type) == str(rows.row_type) == "record@4(x i32, y u32)" for b in batches)
        shares.append(stream_bytes(batches))
    assert b"".join(shares) == rows.to_bytes()
    assert sum(len(s) for s in shares) == 8 * len(data)
    # Over every node at once, batches of different nodes interleave: the same rows as a
    # multiset, and each node's batches in that node's order.
    with session.range_query_batches("t", ALL, batch_bytes=4096, buffer_bytes=16_384) as s:
        got = [b.to_numpy() for b in s]
        assert 0 < s.peak_buffered_bytes <= 16_384
    assert all(1 <= len(b) <= 512 for b in got)
    joined = np.concatenate(got)
    assert np.array_equal(np.sort(joined["x"]), data["x"])
    assert np.array_equal(joined["y"], joined["x"].astype(np.uint32) * 3)


def test_a_version_1_0_partition_reads_its_chunks_as_rows(session, cluster):
    make_t(session, 5_000)
    rows = session.range_query("t", ALL)
    for node in cluster.nodes:
        node.chunk_bytes = 8 * 7  # many small chunks, batches across them
    shares = []
    for p in session.plan_partitions("t", ALL):
        old = k.Partition(p.node, p.table, p.hrects, "V1_0", 10**9, p.columns)
        shares.append(stream_bytes(k.read_partition(old, batch_bytes=8 * 100)))
    assert b"".join(shares) == rows.to_bytes()


def test_the_schema_is_known_before_the_first_batch_also_when_empty(session, cluster):
    make_t(session)
    s = session.range_query_batches("t", ALL)
    assert str(s.row_type) == str(session.range_query("t", ALL).row_type)
    reader = pa.RecordBatchReader.from_stream(s)
    assert reader.schema == pa.schema(
        [pa.field("x", pa.int32(), nullable=False), pa.field("y", pa.uint32(), nullable=False)]
    )
    assert reader.read_all().num_rows == 0
    assert list(session.range_query_batches("t", ALL)) == []


def test_arrow_consumers_read_the_stream_lazily(session, cluster, tmp_path):
    data = make_t(session, 30_000)
    s = session.range_query_batches("t", ALL, batch_bytes=8 * 2000, buffer_bytes=8 * 4000)
    reader = pa.RecordBatchReader.from_stream(s)
    path = tmp_path / "t.parquet"
    with pq.ParquetWriter(path, reader.schema) as writer:
        batches = 0
        for batch in reader:
            assert batch.num_rows <= 2000
            writer.write_batch(batch)
            batches += 1
    assert batches >= 15
    table = pq.read_table(path)
    assert np.array_equal(np.sort(table["x"].to_numpy()), data["x"])
    polars = pytest.importorskip("polars")
    frame = polars.DataFrame(session.range_query_batches("t", ALL))
    assert frame.height == len(data)
    duckdb = pytest.importorskip("duckdb")
    reader = pa.RecordBatchReader.from_stream(session.range_query_batches("t", ALL))
    got = duckdb.connect().execute("select count(*), sum(y) from reader").fetchall()
    assert got == [(len(data), int(data["y"].sum()))]


def test_a_requested_schema_is_answered_with_the_streams_own(session, cluster):
    make_t(session, 1_000)
    own = pa.schema([pa.field("x", pa.int32(), nullable=False), pa.field("y", pa.uint32(), nullable=False)])
    wider = pa.schema([("x", pa.int64()), ("y", pa.uint32())])
    # Equal, castable and plainly incompatible requests: the stream has one representation and
    # declines the others; the consumer checks the schema it got.
    for requested in (own, wider, pa.schema([("z", pa.string())])):
        reader = pa.RecordBatchReader.from_stream(session.range_query_batches("t", ALL), schema=requested)
        assert reader.schema == own
        assert sorted(reader.read_all()["x"].to_pylist()) == list(range(1_000))
        assert pa.RecordBatchReader.from_stream(session.range_query("t", ALL), schema=requested).schema == own
    # A consumer that wants another representation casts, batch by batch.
    cast = pa.RecordBatchReader.from_stream(session.range_query_batches("t", ALL)).cast(wider)
    assert cast.schema == wider
    assert sorted(cast.read_all()["x"].to_pylist()) == list(range(1_000))


def test_a_paused_consumer_holds_the_nodes_back(session, cluster):
    # Each node's share is far larger than the budget plus what the sockets' kernel
    # buffers hold, so the nodes can only send what the driver reads.
    make_t(session, 6_000_000)
    totals = [n.bytes_sent for n in cluster.nodes]
    budget = 4 << 20
    s = session.range_query_batches("t", ALL, batch_bytes=1 << 20, buffer_bytes=budget)
    first = next(s)
    assert len(first) == (1 << 20) // 8
    assert wait_for(lambda: s.buffered_bytes > budget - (1 << 20))
    time.sleep(0.5)
    sent = [n.bytes_sent for n in cluster.nodes]
    time.sleep(1.5)
    assert [n.bytes_sent for n in cluster.nodes] == sent  # flat while paused
    assert s.buffered_bytes <= budget
    # Other calls on the handle proceed meanwhile.
    assert session.list_nodes() == [n.address for n in cluster.nodes]
    assert len(session.range_query("t", [[(0.0, 10.0), k.RANGE_ALL]])) == 11
    rows = len(first) + sum(len(b) for b in s)
    assert rows == 6_000_000
    assert s.peak_buffered_bytes <= budget
    assert sum(n.bytes_sent for n in cluster.nodes) - sum(totals) > 6_000_000 * 8


def test_early_close_cuts_the_node_exchanges(session, cluster):
    make_t(session, 3_000_000)
    reply_bytes = 8 * 1_000_000  # about each node's share

    def unfinished_sends(close):
        before = [n.bytes_sent for n in cluster.nodes]
        close(session.range_query_batches("t", ALL, batch_bytes=1 << 16, buffer_bytes=1 << 18))
        time.sleep(0.5)
        sent = [n.bytes_sent - b for n, b in zip(cluster.nodes, before, strict=True)]
        time.sleep(0.5)
        assert [n.bytes_sent - b for n, b in zip(cluster.nodes, before, strict=True)] == sent
        assert all(x < reply_bytes for x in sent), sent  # closed, not drained
        # The handle answers its next call at once.
        started = time.monotonic()
        assert len(session.range_query("t", [[(0.0, 0.0), k.RANGE_ALL]])) == 1
        assert time.monotonic() - started < 5

    def closed(s):
        next(s)
        s.close()
        assert list(s) == []

    def left_with(s):
        with s:
            next(s)

    def dropped(s):
        next(s)
        del s
        gc.collect()

    for close in (closed, left_with, dropped):
        unfinished_sends(close)


def test_aclose_and_task_cancellation_end_the_async_stream(session, cluster):
    make_t(session, 6_000_000)  # 16 MB a node
    limits = {"batch_bytes": 1 << 16, "buffer_bytes": 1 << 18}

    async def consume(limit):
        it = session.async_range_query_batches("t", ALL, **limits)
        n = 0
        async for batch in it:
            n += len(batch)
            if n >= limit:
                await it.aclose()
        return n

    async def cancelled_while_pulling():
        it = session.async_range_query_batches("t", ALL, **limits)
        task = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.5)  # the nodes wait before they answer
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return it

    assert asyncio.run(consume(1 << 13)) == 1 << 13
    for node in cluster.nodes:
        node.faults.delay = 1.0
    before = [n.bytes_sent for n in cluster.nodes]
    it = asyncio.run(cancelled_while_pulling())
    assert asyncio.run(drain(it)) == 0  # the cancelled pull ended the stream
    time.sleep(1.0)  # the nodes' delay is over: they find the connections closed
    # What the kernel took before the connection's end was known (up to a send buffer),
    # far from a node's 16 MB.
    sent = [n.bytes_sent - b for n, b in zip(cluster.nodes, before, strict=True)]
    assert all(x < 8 << 20 for x in sent), sent
    for node in cluster.nodes:
        node.faults.clear()
    assert asyncio.run(consume(1 << 40)) == 6_000_000


async def drain(it):
    return sum([len(b) async for b in it])


def test_errors_end_the_stream_where_they_are_learned(session, cluster):
    make_t(session, 30_000)
    # A node's status, learned after other nodes' batches were delivered: those stay valid.
    cluster.nodes[2].faults.status = (2001, "")
    cluster.nodes[2].faults.delay = 0.5
    s = session.range_query_batches("t", ALL, batch_bytes=800)
    delivered = []
    with pytest.raises(RuntimeError, match="^Runtime error: Memory quota exceeded$"):
        for b in s:
            delivered.append(b)
    assert delivered and sum(len(b.to_list()) for b in delivered) > 0
    with pytest.raises(RuntimeError, match="^Runtime error: Memory quota exceeded$"):
        next(s)  # the outcome holds
    cluster.nodes[2].faults.clear()
    # A broken exchange, and a silent node under the partition's response time limit.
    cluster.nodes[1].faults.close_after = 10
    with pytest.raises(RuntimeError, match=BROKEN):
        list(session.range_query_batches("t", ALL))
    cluster.nodes[1].faults.clear()
    cluster.nodes[0].faults.silent = True
    p = session.plan_partitions("t", ALL)[0]
    quick = k.Partition(p.node, p.table, p.hrects, p.proto_version, 300_000_000, p.columns)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=BROKEN):
        list(k.read_partition(quick))
    assert 0.25 < time.monotonic() - started < 5
    cluster.nodes[0].faults.clear()
    # Columns other than the session expects fail as rows of different row types.
    other = k.Partition(p.node, "t", p.hrects, "V1_1", 10**9, [("x", "i32", False), ("z", "u32", False)])
    with pytest.raises(RuntimeError, match=r"nodes answered with different row types: row types differ"):
        list(k.read_partition(other))
    # A node that is gone.
    cluster.stop_node(0)
    with pytest.raises(RuntimeError, match=BROKEN):
        list(k.read_partition(p))


def elapsed(call):
    """Runs call(); returns (the exception it raised or None, seconds it took)."""
    started = time.monotonic()
    try:
        call()
    except Exception as e:
        return e, time.monotonic() - started
    return None, time.monotonic() - started


def test_a_time_limit_ends_the_stream_and_closes_its_connections(session, cluster):
    make_t(session, 6_000_000)  # 16 MB a node
    limits = {"batch_bytes": 1 << 16, "buffer_bytes": 1 << 18}
    # Nodes that wait longer than the limit before they answer: the first pull ends with the
    # limit, the connections are closed, and the handle answers its next call at once.
    for node in cluster.nodes:
        node.faults.delay = 1.5
    before = [n.bytes_sent for n in cluster.nodes]
    started = time.monotonic()  # the limit counts from the call
    s = session.range_query_batches("t", ALL, timeout=0.5, **limits)
    error, _ = elapsed(lambda: next(s))
    took = time.monotonic() - started
    assert isinstance(error, k.TimeLimitError) and isinstance(error, TimeoutError)
    assert str(error) == "Request timed out"
    assert 0.5 <= took < 3
    with pytest.raises(k.TimeLimitError, match=TIMED_OUT):
        next(s)  # the outcome holds
    error, took = elapsed(lambda: session.status())
    assert error is None and took < 1
    time.sleep(1.5)  # the nodes' delay is over: they find the connections closed
    sent = [n.bytes_sent - b for n, b in zip(cluster.nodes, before, strict=True)]
    assert all(x < 8 << 20 for x in sent), sent  # closed, not drained
    # A node that never answers, in the async form: the batches of the others, delivered
    # before the limit, stay valid.
    for node in cluster.nodes:
        node.faults.clear()
    cluster.nodes[2].faults.silent = True
    some = [[(0.0, 29_999.0), k.RANGE_ALL]]

    async def consume():
        delivered = []
        with pytest.raises(k.TimeLimitError, match=TIMED_OUT):
            async for batch in session.async_range_query_batches("t", some, batch_bytes=800, timeout=1.5):
                delivered.append(batch)
        return delivered

    delivered = []
    error, took = elapsed(lambda: delivered.extend(asyncio.run(consume())))
    assert error is None and 1.5 <= took < 4
    values = [x for b in delivered for x, _ in b.to_list()]
    assert 0 < len(values) < 30_000 and len(set(values)) == len(values)
    assert set(values) <= set(range(30_000))
    # read_partition: the silent node's partition has a response limit of 120 s; the call's
    # limit ends it.
    [p] = [p for p in session.plan_partitions("t", some) if p.node == cluster.nodes[2].address]
    error, took = elapsed(lambda: list(k.read_partition(p, timeout=0.4)))
    assert isinstance(error, k.TimeLimitError) and str(error) == "Request timed out"
    assert 0.4 <= took < 3
    # An Arrow consumer gets the same text.
    reader = pa.RecordBatchReader.from_stream(k.read_partition(p, timeout=0.4))
    with pytest.raises(OSError, match="^Request timed out"):
        reader.read_all()


def test_a_time_limit_does_not_count_the_consumers_pauses(session, cluster):
    make_t(session, 250_000)  # 2 MB, far beyond the budget
    s = session.range_query_batches("t", ALL, batch_bytes=1 << 14, buffer_bytes=1 << 16, timeout=1.0)
    first = next(s)
    time.sleep(2.0)  # the readers wait for the budget meanwhile: not the nodes' time
    rest = sum(len(b) for b in s)
    assert len(first) + rest == 250_000


def test_a_time_limit_bounds_the_plan(session, cluster):
    make_t(session)
    # A query stuck on a silent node holds the session: a plan waiting behind it times out.
    cluster.nodes[0].faults.silent = True
    stuck = threading.Thread(target=lambda: elapsed(lambda: session.range_query("t", ALL, timeout=2)))
    stuck.start()
    assert wait_for(lambda: len([r for r in cluster.nodes[0].requests if r.table == "t"]) == 1)

    async def first_batch():
        return await session.async_range_query_batches("t", ALL, timeout=0.3).__anext__()

    for call in (
        lambda: session.range_query_batches("t", ALL, timeout=0.3),
        lambda: session.plan_partitions("t", ALL, timeout=0.3),
        lambda: asyncio.run(first_batch()),
    ):
        error, took = elapsed(call)
        assert isinstance(error, k.TimeLimitError) and str(error) == "Request timed out"
        assert 0.3 <= took < 1.5
    stuck.join()
    cluster.nodes[0].faults.clear()
    assert list(session.range_query_batches("t", ALL, timeout=None)) == []


def test_stop_ends_open_streams_even_with_buffered_batches(session, cluster):
    make_t(session, 30_000)
    s = session.range_query_batches("t", ALL, batch_bytes=800)
    first = next(s)
    assert wait_for(lambda: s.buffered_bytes > 0)

    async def open_async():
        it = session.async_range_query_batches("t", ALL, batch_bytes=800)
        await it.__anext__()
        return it

    it = asyncio.run(open_async())
    session.stop()
    with pytest.raises(RuntimeError, match=ENDED):
        next(s)
    with pytest.raises(RuntimeError, match=ENDED):
        asyncio.run(drain(it))
    assert len(first.to_list()) == 100
    with pytest.raises(RuntimeError, match=ENDED):
        session.range_query_batches("t", ALL)
    with pytest.raises(RuntimeError, match=ENDED):
        session.plan_partitions("t", ALL)

    async def after_stop():
        async for _ in session.async_range_query_batches("t", ALL):
            pass

    with pytest.raises(RuntimeError, match=ENDED):
        asyncio.run(after_stop())


def test_partitions_outlive_their_session(session, cluster):
    make_t(session, 10_000)
    rows = session.range_query("t", ALL)
    parts = session.plan_partitions("t", ALL)
    session.stop()
    assert b"".join(stream_bytes(k.read_partition(p)) for p in parts) == rows.to_bytes()


def read_in_child(blob):
    import krul_driver

    return [stream_bytes(krul_driver.read_partition(p)) for p in pickle.loads(blob)]


def test_pickled_partitions_read_in_a_spawned_process(session, cluster):
    make_t(session, 10_000)
    rows = session.range_query("t", ALL)
    parts = session.plan_partitions("t", ALL)
    again = pickle.loads(pickle.dumps(parts))
    assert again == parts and again is not parts
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        shares = pool.apply(read_in_child, (pickle.dumps(parts),))
    assert b"".join(shares) == rows.to_bytes()


def test_one_consumer_at_a_time(session, cluster):
    make_t(session, 1_000)
    cluster.nodes[0].faults.delay = 1.0
    s = session.range_query_batches("t", ALL)
    errors = []
    pulled = threading.Event()

    def pull():
        pulled.set()
        try:
            list(s)
        except Exception as e:  # pragma: no cover - the assertion below says what
            errors.append(e)

    t = threading.Thread(target=pull)
    t.start()
    pulled.wait()
    time.sleep(0.2)
    with pytest.raises(RuntimeError, match="^RowsStream is being read by another thread$"):
        next(s)
    reader = pa.RecordBatchReader.from_stream(s)
    with pytest.raises(OSError, match="RowsStream is being read by another thread"):
        reader.read_next_batch()
    t.join()
    assert errors == []


def test_arguments_are_checked_at_the_call(session, cluster):
    make_t(session)
    for kwargs, exc, text in [
        ({"batch_bytes": "1"}, TypeError, "^argument 'batch_bytes': expected int, got str$"),
        ({"buffer_bytes": 1.5}, TypeError, "^argument 'buffer_bytes': expected int, got float$"),
        ({"batch_bytes": 0}, ValueError, "^argument 'batch_bytes': must be positive$"),
        ({"buffer_bytes": -1}, ValueError, "^argument 'buffer_bytes': must be positive$"),
    ]:
        with pytest.raises(exc, match=text):
            session.range_query_batches("t", ALL, **kwargs)
        with pytest.raises(exc, match=text):
            session.async_range_query_batches("t", ALL, **kwargs)
        p = session.plan_partitions("t", ALL)[0]
        with pytest.raises(exc, match=text):
            k.read_partition(p, **kwargs)
    # The time limit is checked as range_query checks it, with the same texts.
    p = session.plan_partitions("t", ALL)[0]
    for value, exc, text in [
        (0, ValueError, "argument 'timeout': expected a positive number of seconds, got 0"),
        (float("nan"), ValueError, "argument 'timeout': expected a positive number of seconds, got nan"),
        (1e10, ValueError, "argument 'timeout': expected at most 1000000000 seconds, got 10000000000"),
        ("1", TypeError, "argument 'timeout': must be real number, not str"),
        (True, TypeError, "argument 'timeout': must be real number, not bool"),
    ]:
        for call in (
            lambda t: session.range_query("t", ALL, timeout=t),
            lambda t: session.range_query_batches("t", ALL, timeout=t),
            lambda t: session.async_range_query_batches("t", ALL, timeout=t),
            lambda t: k.read_partition(p, timeout=t),
        ):
            with pytest.raises(exc) as e:
                call(value)
            assert str(e.value) == text
    for bad in ([], [[[0.0, 1.0]]], "x"):
        with pytest.raises((TypeError, ValueError)):
            session.range_query_batches("t", bad)
        with pytest.raises((TypeError, ValueError)):
            session.plan_partitions("t", bad)
    with pytest.raises(TypeError, match="takes 2 positional arguments but 3 were given"):
        session.range_query_batches("t", ALL, 1 << 20)
    with pytest.raises(TypeError, match="^argument 'partition': expected Partition, got str$"):
        k.read_partition("p")
    with pytest.raises(RuntimeError, match="^External error: Unknown KRUL table: nope$"):
        session.range_query_batches("nope", ALL)
    with pytest.raises(RuntimeError, match="^External error: Unknown KRUL table: nope$"):
        session.plan_partitions("nope", ALL)
    with pytest.raises(ValueError, match="^argument 'proto_version': expected 'V1_0' or 'V1_1'$"):
        k.Partition("a:1", "t", ALL, "V2", 1, [("x", "i32", False)])
    with pytest.raises(ValueError, match="^argument 'columns': Invalid type string: i33$"):
        k.Partition("a:1", "t", ALL, "V1_1", 1, [("x", "i33", False)])
    # Nothing of the rejected calls reached a node.
    assert all(r.table != "nope" for n in cluster.nodes for r in n.requests)


def test_async_forms(session, cluster):
    data = make_t(session, 20_000)

    async def main():
        parts = await session.async_plan_partitions("t", ALL)
        it = session.async_range_query_batches("t", ALL, batch_bytes=8 * 500)
        got = [b.to_numpy() async for b in it]
        return parts, got

    parts, got = asyncio.run(main())
    assert parts == session.plan_partitions("t", ALL)
    assert all(len(b) <= 500 for b in got)
    assert np.array_equal(np.sort(np.concatenate(got)["x"]), data["x"])


def test_an_unavailable_cluster_fails_planning_as_range_query_fails(session, cluster):
    make_t(session)
    cluster.stop_node(0)
    cluster.stop_node(1)  # shards 0 and 1 now lack both copies
    assert wait_for(lambda: session.status() is k.SessionStatus.Disconnected)
    # A notification still on its way may interrupt the first call ("No KRUL database
    # present"); once the session knows, every form answers as range_query does.
    for _ in range(2):
        try:
            session.range_query("t", ALL)
        except RuntimeError as e:
            if str(e) != "External error: No KRUL database present":
                break
    for call in (
        lambda: session.range_query("t", ALL),
        lambda: session.plan_partitions("t", ALL),
        lambda: session.range_query_batches("t", ALL),
        lambda: asyncio.run(drain(session.async_range_query_batches("t", ALL))),
    ):
        with pytest.raises(RuntimeError, match=BROKEN):
            call()
