"""A plain-socket client of the node protocol for the test kit's own tests.

Frames are built here with struct, field by field, so the tests read as the wire layout.
"""

from __future__ import annotations

import socket
import struct
import time
from dataclasses import dataclass

RANGE_ALL = (-1.7976931348623157e308, 1.7976931348623157e308)


def text(value: str) -> bytes:
    raw = value.encode()
    return struct.pack("<I", len(raw)) + raw


def rect_list(rects) -> bytes:
    out = struct.pack("<I", len(rects))
    for rect in rects:
        out += struct.pack("<I", len(rect))
        for low, high in rect:
            out += struct.pack("<dd", low, high)
    return out


def request_body(opcode: int, table: str, operands: bytes) -> bytes:
    return struct.pack("<I", opcode) + text(table) + operands


@dataclass
class RangeReply:
    status: int
    message: str
    columns: list[tuple[str, int, int]]
    rows: bytes
    guid: str | None
    exec_time: int


class Reader:
    def __init__(self, data: bytes) -> None:
        self.data, self.pos = data, 0

    def take(self, n: int) -> bytes:
        assert self.pos + n <= len(self.data), "reply body too short"
        piece = self.data[self.pos : self.pos + n]
        self.pos += n
        return piece

    def u32(self) -> int:
        return struct.unpack("<I", self.take(4))[0]

    def text(self) -> str:
        return self.take(self.u32()).decode()

    def columns(self) -> list[tuple[str, int, int]]:
        return [(self.text(), self.u32(), self.take(1)[0]) for _ in range(self.u32())]


def decode_range(opcode: int, body: bytes) -> RangeReply:
    r = Reader(body)
    if opcode == 6:
        status, message, columns = r.u32(), r.text(), r.columns()
        rows = b"".join(r.take(r.u32()) for _ in range(r.u32()))
        guid, _ = r.text(), r.text()
    else:
        size, _count = r.u32(), r.u32()
        rows = r.take(size)
        status, message, columns = r.u32(), r.text(), r.columns()
        guid, _, _ = None, r.text(), r.text()
    exec_time = struct.unpack("<Q", r.take(8))[0]
    assert r.pos == len(body), f"{len(body) - r.pos} unread bytes"
    return RangeReply(status, message, columns, rows, guid, exec_time)


class NodeClient:
    """One TCP connection to a node; request ids count from 1 like the driver's."""

    def __init__(self, port: int, timeout: float = 5.0) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.last_id = 0

    def close(self) -> None:
        self.sock.close()

    def send(self, body: bytes, request_id: int | None = None) -> bytes:
        """Sends one frame; returns the 20-byte header sent."""
        self.last_id = self.last_id + 1 if request_id is None else request_id
        head = self.last_id.to_bytes(16, "little") + struct.pack("<I", len(body))
        self.sock.sendall(head + body)
        return head

    def recv_exactly(self, n: int) -> bytes:
        out = b""
        while len(out) < n:
            piece = self.sock.recv(n - len(out))
            if not piece:
                raise EOFError(f"connection closed after {len(out)} of {n} bytes")
            out += piece
        return out

    def recv_until_closed(self) -> bytes:
        out = b""
        while piece := self.sock.recv(65536):
            out += piece
        return out

    def reply(self) -> tuple[int, bytes]:
        """(request id, body) of the next reply."""
        head = self.recv_exactly(20)
        (length,) = struct.unpack("<I", head[16:])
        return int.from_bytes(head[:16], "little"), self.recv_exactly(length)

    def call(self, body: bytes) -> bytes:
        self.send(body)
        request_id, reply = self.reply()
        assert request_id == self.last_id
        return reply

    def range_query(self, table: str, rects, opcode: int = 9) -> RangeReply:
        return decode_range(opcode, self.call(request_body(opcode, table, rect_list(rects))))

    def insert(self, table: str, row_size: int, rows: bytes) -> int:
        count = len(rows) // row_size if row_size else 0
        body = request_body(5, table, struct.pack("<II", count, row_size) + rows)
        return struct.unpack("<i", self.call(body))[0]

    def delete(self, table: str, rects) -> int:
        return struct.unpack("<q", self.call(request_body(3, table, rect_list(rects))))[0]


def wait_for(condition, timeout: float = 5.0) -> None:
    """Polls a condition that another thread makes true (a ZooKeeper watch)."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)
