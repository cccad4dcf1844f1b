"""Driver faults the soak found, each reduced to its smallest reproduction.

They stay marked as expected failures until the engine is fixed; strict, so a fix shows up
as an unexpected pass and the mark goes.
"""

from __future__ import annotations

import sys
import threading
import time
from pathlib import Path

import pytest

try:
    import krul_driver.testing  # noqa: F401
except ImportError:  # running from a checkout
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))

from krul_driver.testing import LocalCluster  # noqa: E402

k = pytest.importorskip("_krul_driver_py")


@pytest.fixture
def cluster():
    with LocalCluster(1) as c:
        c.create_table("t", [("x", "i32")])
        yield c


@pytest.mark.xfail(
    strict=True,
    reason="stop() is queued behind the data command in progress, so a session whose node "
    "stays silent ends only when the response time limit (120 s) runs out",
)
def test_stop_ends_a_session_behind_a_stuck_query(cluster):
    h = k.SessionConfig(cluster.connect_string).build()
    assert h.status() is k.SessionStatus.Connected
    cluster.nodes[0].faults.silent = True
    answers: list[object] = []

    def query() -> None:
        try:
            answers.append(h.range_query("t", [[k.RANGE_ALL]]))
        except Exception as e:
            answers.append(e)

    stuck = threading.Thread(target=query, daemon=True)
    stuck.start()
    deadline = time.monotonic() + 10
    while not cluster.nodes[0].requests and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [r.opcode for r in cluster.nodes[0].requests] == [9]

    h.stop()
    status: list[object] = []
    waiter = threading.Thread(target=lambda: status.append(h.status()), daemon=True)
    waiter.start()
    waiter.join(5.0)
    try:
        assert status == [k.SessionStatus.SessionEnded]
    finally:
        # Closing the node's connection answers the query, which frees both threads.
        cluster.stop_node(0)
        stuck.join(10)
        waiter.join(10)
    assert len(answers) == 1 and str(answers[0]) == "External error: KRUL server connection failed"
