"""A local KRUL cluster: ZooKeeper plus N simulated nodes, for tests and experiments.

    with LocalCluster(nodes=3) as cluster:
        cluster.create_table("t", [("x", "i32"), ("y", "f64")])
        print(cluster.connect_string)   # give this to SessionConfig

The cluster writes "/node-count" (N), the parents "/halvorin-nodes" and "/torm-schema/qx", and
starts N nodes with ids 0 to N-1 that register themselves. It runs its own ZooKeeper unless
given one; on a shared server it works under a fresh root path (a chroot), which is part of
`connect_string` and is removed on `close`. The nodes run on an event loop in a thread of the
cluster's own, so the cluster is driven from plain blocking code; its methods may be called from
any thread but not from that loop.

`python -m krul_driver.testing.cluster [--nodes N] [--zk HOST:PORT] [--table NAME:COL=TYPE,...]`
runs one in the foreground and prints its connection string, then one line per node.
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import signal
import threading
import uuid
from collections.abc import Coroutine, Sequence
from typing import Any

from kazoo.client import KazooClient

from .node import NODES_PATH, TABLES_PATH, SimNode
from .tables import TableSchema
from .zookeeper import ZooKeeperServer

__all__ = ["LocalCluster", "main"]

NODE_COUNT_PATH = "/node-count"


class LocalCluster:
    """ZooKeeper entries and simulated nodes of one cluster.

    :param nodes: N, the cluster size: the value of "/node-count" and the number of nodes.
    :param zk: a running `ZooKeeperServer` or a connection string; None starts a private server.
    :param chroot: root path of the cluster's entries; None means "/" on a private server and a
        fresh "/krul-<hex>" on a shared one.
    :param register: whether the nodes register on start (else call `node.register()`).
    """

    def __init__(
        self,
        nodes: int = 3,
        *,
        zk: ZooKeeperServer | str | None = None,
        chroot: str | None = None,
        register: bool = True,
    ) -> None:
        if nodes < 1:
            raise ValueError("a cluster needs at least one node")
        self.size = nodes
        self._own_zk = zk is None
        self._zk_server = zk if isinstance(zk, ZooKeeperServer) else None
        self._zk_hosts = zk if isinstance(zk, str) else None
        if chroot is None:
            chroot = "" if zk is None else f"/krul-{uuid.uuid4().hex[:12]}"
        self.chroot = chroot.rstrip("/")
        self._register = register
        self.nodes: list[SimNode] = []
        self.zk: KazooClient | None = None
        """A client on the cluster's root, for reading and writing its entries in tests."""
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None

    @property
    def zk_hosts(self) -> str:
        """The ZooKeeper server's "127.0.0.1:PORT", without the cluster's root path."""
        if self._zk_server is not None:
            return self._zk_server.connect_string
        assert self._zk_hosts is not None, "cluster not started"
        return self._zk_hosts

    @property
    def connect_string(self) -> str:
        """The coordinator connection string of the cluster: "127.0.0.1:PORT" plus its root path."""
        return self.zk_hosts + self.chroot

    @property
    def zk_server(self) -> ZooKeeperServer | None:
        """The ZooKeeper server, when the cluster was given or started one."""
        return self._zk_server

    def start(self) -> LocalCluster:
        if self._loop is not None:
            return self
        try:
            if self._own_zk:
                self._zk_server = ZooKeeperServer()
                self._zk_server.start()
            if self.chroot:
                with _client(self.zk_hosts) as root:
                    root.ensure_path(self.chroot)
            self.zk = KazooClient(hosts=self.connect_string, timeout=5.0)
            self.zk.start(15.0)
            self.zk.ensure_path(NODES_PATH)
            self.zk.ensure_path(TABLES_PATH)
            self.set_node_count(self.size)
            self._loop = asyncio.new_event_loop()
            self._thread = threading.Thread(target=self._loop.run_forever, name="krul-sim-nodes", daemon=True)
            self._thread.start()
            self.nodes = [SimNode(k, self.size, self.connect_string) for k in range(self.size)]
            self.run(_all(n.start(register=self._register) for n in self.nodes))
        except BaseException:
            self.close()
            raise
        return self

    def close(self) -> None:
        """Stop the nodes, remove the cluster's entries (its root path on a shared server) and
        stop a private ZooKeeper. Each step runs even when an earlier one fails."""
        try:
            if self._loop is not None:
                try:
                    self.run(_all((n.stop() for n in self.nodes), return_exceptions=True))
                finally:
                    self._loop.call_soon_threadsafe(self._loop.stop)
                    assert self._thread is not None
                    self._thread.join()
                    self._loop.close()
                    self._loop = None
        finally:
            try:
                if self.zk is not None:
                    zk, self.zk = self.zk, None
                    zk.stop()
                    zk.close()
                if self.chroot and not self._own_zk:
                    try:
                        with _client(self.zk_hosts) as root:
                            root.delete(self.chroot, recursive=True)
                    except Exception:  # the server may be down after a fault test
                        pass
            finally:
                if self._own_zk and self._zk_server is not None:
                    self._zk_server.close()

    def __enter__(self) -> LocalCluster:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def run(self, coro: Coroutine[Any, Any, Any], timeout: float | None = 60.0) -> Any:
        """Run a coroutine on the nodes' event loop and wait for its result."""
        if self._loop is None:
            raise RuntimeError("cluster not started")
        future = asyncio.run_coroutine_threadsafe(coro, self._loop)
        try:
            return future.result(timeout)
        except concurrent.futures.TimeoutError:
            future.cancel()
            raise

    # -- entries ------------------------------------------------------------------------------

    def set_node_count(self, value: int | str) -> None:
        """Write "/node-count" (decimal text, or any text given as str)."""
        data = str(value).encode()
        assert self.zk is not None
        if self.zk.exists(NODE_COUNT_PATH):
            self.zk.set(NODE_COUNT_PATH, data)
        else:
            self.zk.create(NODE_COUNT_PATH, data)

    def create_table(
        self, name: str, columns: Sequence[tuple[str, str]], weights: Sequence[float] | None = None, cubef: str = "1"
    ) -> TableSchema:
        """Write a table's stored schema under "/torm-schema/qx/<name>"; returns the schema."""
        schema = TableSchema(name, columns, weights, cubef)
        assert self.zk is not None
        self.zk.create(f"{TABLES_PATH}/{name}", schema.stored_text().encode())
        return schema

    def put_table_entry(self, name: str, text: str | bytes) -> None:
        """Create or overwrite "/torm-schema/qx/<name>" with any text, e.g. a driver schema's
        stored form or a corrupt entry."""
        data = text.encode() if isinstance(text, str) else text
        assert self.zk is not None
        path = f"{TABLES_PATH}/{name}"
        if self.zk.exists(path):
            self.zk.set(path, data)
        else:
            self.zk.create(path, data)

    def drop_table(self, name: str) -> None:
        assert self.zk is not None
        self.zk.delete(f"{TABLES_PATH}/{name}")

    def live_node_ids(self) -> list[int]:
        """Ids of the node entries now under "/halvorin-nodes", ascending."""
        assert self.zk is not None
        return sorted(int(c.removeprefix("node-")) for c in self.zk.get_children(NODES_PATH))

    # -- nodes --------------------------------------------------------------------------------

    def stop_node(self, k: int) -> None:
        """Stop node k: its port closes and its entry goes; its rows stay."""
        self.run(self.nodes[k].stop())

    def start_node(self, k: int, *, register: bool = True) -> None:
        """Start node k again on its port."""
        self.run(self.nodes[k].start(register=register))

    def __repr__(self) -> str:
        return f"LocalCluster({self.connect_string}, nodes={[n.address for n in self.nodes]})"


async def _all(coros, return_exceptions: bool = False) -> list[Any]:
    return await asyncio.gather(*coros, return_exceptions=return_exceptions)


class _client:
    def __init__(self, hosts: str) -> None:
        self.zk = KazooClient(hosts=hosts, timeout=5.0)

    def __enter__(self) -> KazooClient:
        self.zk.start(15.0)
        return self.zk

    def __exit__(self, *exc: object) -> None:
        self.zk.stop()
        self.zk.close()


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m krul_driver.testing.cluster",
        description="Run a local KRUL cluster (ZooKeeper and simulated nodes) until interrupted.",
    )
    parser.add_argument("--nodes", type=int, default=3, help="cluster size (default 3)")
    parser.add_argument(
        "--zk", metavar="HOST:PORT", help="use this ZooKeeper (under a fresh root path) instead of starting one"
    )
    parser.add_argument(
        "--table", action="append", default=[], metavar="NAME:COL=TYPE,...",
        help='create a table, e.g. "t:x=i32,y=f64" (repeatable)',
    )  # fmt: skip
    args = parser.parse_args(argv)
    # Termination by signal takes the same orderly way out as Ctrl-C.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with LocalCluster(nodes=args.nodes, zk=args.zk) as cluster:
        for arg in args.table:
            name, _, cols = arg.partition(":")
            cluster.create_table(name, [tuple(c.split("=", 1)) for c in cols.split(",") if c])  # type: ignore[misc]
        print(cluster.connect_string, flush=True)
        for node in cluster.nodes:
            print(f"node-{node.id} {node.address}", flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
