"""The main job against a local cluster: a real ZooKeeper with simulated KRUL nodes.

Starts the cluster, opens a driver session against it, shows what the session sees,
and stops everything. Run through scripts/demo, which installs what it needs first.
"""

from __future__ import annotations

import asyncio
import sys

import krul_driver as kd
from krul_driver.testing import LocalCluster


def main() -> int:
    kd.set_log_level(kd.LOG_INFO)
    print(f"krul-driver {kd.__version__}")
    with LocalCluster(3) as cluster:
        print(f"local cluster: {cluster!r}")
        print(f"coordinator:   {cluster.connect_string}")
        cluster.create_table("points", [("x", "i32"), ("y", "f64")])

        config = kd.SessionConfig(cluster.connect_string)
        print(f"configuration: {config}")
        handle = config.build()
        print(f"status:        {handle.status()}")

        async def from_asyncio() -> kd.SessionStatus:
            return await handle.async_status()

        print(f"async status:  {asyncio.run(from_asyncio())}")
        handle.stop()
        print(f"after stop:    {handle.status()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
