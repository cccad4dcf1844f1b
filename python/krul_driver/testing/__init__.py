"""Test kit: a real ZooKeeper, simulated KRUL server nodes and a local cluster.

Pure Python on asyncio, independent of the compiled extension. Needs kazoo and NumPy, and
Debian's zookeeper package with a Java runtime for the ZooKeeper server.

- `ZooKeeperServer`: a standalone ZooKeeper on 127.0.0.1 and a free port.
- `ZooKeeperEnsemble`: several ZooKeeper servers as one replicated ensemble.
- `SimNode`: one simulated node speaking the node protocol, with fault switches (`Faults`).
- `LocalCluster`: ZooKeeper entries plus N nodes (in a child process: `RemoteNode`);
  `python -m krul_driver.testing.cluster`.
- `TableSchema`: a table's columns, weights, row layout and stored JSON form.
"""

from typing import TYPE_CHECKING, Any

from .node import Faults, ReceivedRequest, SimNode
from .store import shard_of
from .tables import StoredSchemaError, TableSchema, parse_stored_schema, parse_type
from .zookeeper import (
    ZooKeeperEnsemble,
    ZooKeeperNotInstalled,
    ZooKeeperServer,
    ZooKeeperStartError,
)

if TYPE_CHECKING:
    from .cluster import LocalCluster, RemoteNode

__all__ = [
    # servers
    "LocalCluster",
    "RemoteNode",
    "SimNode",
    "ZooKeeperServer",
    "ZooKeeperEnsemble",
    # node behaviour
    "Faults",
    "ReceivedRequest",
    "shard_of",
    # schemas
    "TableSchema",
    "StoredSchemaError",
    "parse_stored_schema",
    "parse_type",
    # errors
    "ZooKeeperNotInstalled",
    "ZooKeeperStartError",
]


def __getattr__(name: str) -> Any:
    # The cluster module is imported on first use, not with the package: `python -m
    # krul_driver.testing.cluster` runs it as __main__, and runpy warns when the package has
    # already imported the module it is about to run.
    if name in ("LocalCluster", "RemoteNode"):
        from . import cluster

        return getattr(cluster, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
