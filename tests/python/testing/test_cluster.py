"""The local cluster's coordinator entries and its command line."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from kazoo.client import KazooClient

import krul_driver.testing
from krul_driver.testing.zookeeper import ruok

STORED_T = (
    '{"dbs":"qx","name":"t","cols":[{"name":"x","type":"int32","nullable":false},'
    '{"name":"y","type":"uint32","nullable":false}],"options":{"cubef":"1","weights":[1.0,1.0],'
    '"bucket_size":65536,"intree_size":1024,"page_height":8,"ix_stripe_sz":131072,'
    '"if_stripe_sz":65536,"pgx_stripe_sz":134217728,"pgf_stripe_sz":1048576,'
    '"bx_stripe_sz":134217728,"bf_stripe_sz":1048576}}'
)


def test_entries_under_a_fresh_root(zk_server, make_cluster):
    first, second = make_cluster(3), make_cluster(2)
    assert first.chroot != second.chroot
    assert first.connect_string == zk_server.connect_string + first.chroot
    root = KazooClient(hosts=zk_server.connect_string)
    root.start(10)
    try:
        base = first.chroot
        assert root.get(f"{base}/node-count")[0] == b"3"
        assert sorted(root.get_children(f"{base}/halvorin-nodes")) == ["node-0", "node-1", "node-2"]
        for node in first.nodes:
            assert root.get(f"{base}/halvorin-nodes/node-{node.id}")[0] == f"127.0.0.1:{node.port}".encode()
        assert root.get_children(f"{base}/torm-schema/qx") == []
        assert second.live_node_ids() == [0, 1]

        first.create_table("t", [("x", "i32"), ("y", "u32")])
        assert root.get(f"{base}/torm-schema/qx/t")[0] == STORED_T.encode()
        first.set_node_count(5)
        assert root.get(f"{base}/node-count")[0] == b"5"

        first.close()
        assert root.exists(base) is None
        assert root.exists(second.chroot) is not None
    finally:
        root.stop()
        root.close()


def test_unregistered_start(make_cluster):
    cluster = make_cluster(2, register=False)
    assert cluster.live_node_ids() == []
    cluster.nodes[1].register()
    assert cluster.live_node_ids() == [1]


@pytest.mark.parametrize("own_zookeeper", [False, True])
def test_command_line_runs_a_cluster_until_terminated(zk_server, own_zookeeper):
    package_root = Path(krul_driver.testing.__file__).resolve().parents[2]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(package_root), os.environ.get("PYTHONPATH")])))
    proc = subprocess.Popen(
        [sys.executable, "-m", "krul_driver.testing.cluster", "--nodes", "2", "--table", "t:x=i32,y=u32"]
        + ([] if own_zookeeper else ["--zk", zk_server.connect_string]),
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env=env,
    )
    try:
        connect_string = proc.stdout.readline().strip()
        lines = [proc.stdout.readline().split() for _ in range(2)]
        assert [line[0] for line in lines] == ["node-0", "node-1"]
        client = KazooClient(hosts=connect_string)
        client.start(10)
        try:
            assert client.get("/node-count")[0] == b"2"
            assert client.get("/torm-schema/qx/t")[0] == STORED_T.encode()
            assert [client.get(f"/halvorin-nodes/{name}")[0].decode() for name, _ in lines] == [a for _, a in lines]
        finally:
            client.stop()
            client.close()
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=20) == 0
        if own_zookeeper:
            host, port = connect_string.split(":")
            assert not ruok(host, int(port))
        else:
            chroot = connect_string.removeprefix(zk_server.connect_string)
            assert chroot.startswith("/krul-")
            root = KazooClient(hosts=zk_server.connect_string)
            root.start(10)
            assert root.exists(chroot) is None
            root.stop()
            root.close()
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
