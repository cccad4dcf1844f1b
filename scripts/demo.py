"""The main job against a local cluster: a real ZooKeeper with simulated KRUL nodes.

Starts the cluster, opens a driver session against it, shows what the session sees,
and stops everything. Run through scripts/demo, which installs what it needs first.
"""

from __future__ import annotations

import asyncio
import struct
import sys
import time

import krul_driver as kd
from krul_driver.testing import LocalCluster


def main() -> int:
    kd.set_log_level(kd.LOG_INFO)
    print(f"krul-driver {kd.__version__}")
    with LocalCluster(3) as cluster:
        print(f"local cluster: {cluster!r}")
        print(f"coordinator:   {cluster.connect_string}")
        config = kd.SessionConfig(cluster.connect_string)
        print(f"configuration: {config}")
        handle = config.build()
        print(f"status:        {handle.status()}")
        print(f"live nodes:    {handle.list_nodes()}")

        schema = kd.Schema("points", [("x", "i32"), ("y", "f64")])
        schema.weights = [1.0, 1.0]
        print(f"create table:  {handle.create_table(schema)}")
        while handle.table_schema("points") is None:  # the schema watch reports it
            time.sleep(0.02)
        print(f"tables:        {[t.name for t in handle.list_tables()]}")

        rows = b"".join(struct.pack("<id", i, i / 4) for i in range(1000))
        print(f"inserted:      {handle.insert_bytes('points', rows)} rows stored by the nodes")

        result = handle.range_query("points", [[(10, 14), kd.RANGE_ALL]])
        print(f"range query:   {len(result)} rows of {result.row_type!r}")
        print(f"  as tuples:   {sorted(result.to_list())}")
        try:
            print(f"  as NumPy:    {result.to_numpy()[:3]!r}")
            print(f"  as pandas:\n{result.to_pandas().sort_values('x').head(3)}")
        except ImportError as err:
            print(f"  (conversions need numpy and pandas: {err})")

        async def from_asyncio():
            everything = await handle.async_range_query("points", [[kd.RANGE_ALL, kd.RANGE_ALL]])
            return len(everything), await handle.async_status()

        print(f"async:         {asyncio.run(from_asyncio())}")
        print(f"drop table:    {handle.drop_table('points')}")
        handle.stop()
        print(f"after stop:    {handle.status()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
