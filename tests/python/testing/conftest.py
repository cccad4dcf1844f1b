"""Fixtures of the test kit's own tests."""

import pytest

from .nodeclient import NodeClient


@pytest.fixture
def connect():
    """connect(node) -> NodeClient; all closed after the test."""
    clients: list[NodeClient] = []

    def make(node, timeout: float = 5.0) -> NodeClient:
        client = NodeClient(node.port, timeout)
        clients.append(client)
        return client

    yield make
    for client in clients:
        client.close()
