"""Zibrane Halvorin KRUL connector (the compiled extension module)."""

import enum
import os
from collections.abc import Coroutine, Mapping, Sequence
from types import TracebackType
from typing import Any, ClassVar, Final, Literal, Protocol, Self, final

import numpy  # only Rows.to_numpy needs it at run time
import numpy.typing
import pandas  # only Rows.to_pandas needs it at run time
import polars  # only Rows.to_polars needs it at run time
import pyarrow  # only Rows.to_arrow needs it at run time
from typing_extensions import Buffer

__version__: Final[str]
"""The driver's version, e.g. "0.4.0"."""
LOG_ERR: Final[int]
"""0: `set_log_level` verbosity for errors only."""
LOG_INFO: Final[int]
"""1: `set_log_level` verbosity for errors, warnings and information."""
LOG_DEBUG: Final[int]
"""2: `set_log_level` verbosity including debug records."""
LOG_TRACE: Final[int]
"""3: `set_log_level` verbosity including trace records (as any value above 3)."""
RANGE_ALL: Final[tuple[float, float]]
"""``(-DBL_MAX, DBL_MAX)``: a bound that leaves a dimension of a hyper-rectangle unrestricted."""

# What insert_bytes takes. A NumPy array is named apart because checkers see its buffer
# protocol (__buffer__) only for Python 3.12 and later.
_RowData = Buffer | numpy.typing.NDArray[numpy.uint8] | Sequence[int]

class _PrettyPrinter(Protocol):
    # The part of IPython's pretty printer the previews use.
    def text(self, obj: str, /) -> None: ...

# -- exceptions: each is also the built-in the driver raised before it had classes of its own

class KrulError(Exception):
    """Base class of the errors the driver reports; catch it for any of them.

    Calling mistakes (an argument of the wrong type or range) stay the built-in TypeError,
    OverflowError or ValueError; a broken invariant inside the driver is
    ``krul_driver.InternalFault``, a BaseException outside this tree.
    """

class SessionError(KrulError, ConnectionError):
    """A request the session could not carry out.

    The session has ended ("Connection closed"), the coordinator or a node refused the
    request ("Create table failed", "Insert failed", ...), or no node can be reached
    ("Currently unavailable"). Also a ConnectionError.
    """

class ServerError(KrulError, RuntimeError):
    """A range query the nodes could not answer: the server error.

    The text is the error's display ("External error: Unknown KRUL table: t"); the status
    and its category are attributes. Also a RuntimeError.
    """

    status_code: int
    """The server status code, e.g. 2103 for an unknown table; for a code the driver does
    not know, the code received."""
    category: Literal["client", "compilation", "runtime", "external", "internal", "unknown"]
    """The status code's category, the text's first word in lower case."""

class DataError(KrulError, ValueError):
    """Rows, tables or schemas the driver rejects.

    Bytes that are not whole rows of the table ("unexpected size"), an unknown table, an
    invalid type string, cubing function, weight list or stored schema, rows that cannot
    be turned into bytes. Also a ValueError.
    """

class TimeLimitError(KrulError, TimeoutError):
    """A call's time limit ran out; the request was cut off. Also a TimeoutError."""

def set_log_level(verbosity: int) -> None:
    """Sets the log level for the module.

    :param verbosity: LOG_ERR, LOG_INFO, LOG_DEBUG, LOG_TRACE or any value up
        to 255 (trace). The filter in KRUL_LOG adds target directives. The
        first call installs the process logger; later calls set its default
        level again, the directives staying in force.
    """

def set_log_destination(destination: Literal["logging", "stderr"]) -> None:
    """Sends the driver's log records to Python's logging or to standard error.

    :param destination: "logging" hands each record to the logger of its
        target, "::" written "." (``krul_driver.v1``), with levels mapped and
        the session's number in the record's ``krul_session``, from a log
        thread of the driver's;
        "stderr" writes them to standard error as before. Installs the logger
        (as set_log_level would, at KRUL_LOG's default level) when none is.
    """

@final
class SessionConfig:
    """A configuration object to create new KRUL client sessions."""

    def __new__(
        cls,
        conn_str: str,
        *,
        resp_timeout: float | None = None,
        connect_timeout: float | None = None,
        zk_auth: Sequence[tuple[str, str]] | None = None,
        zk_tls: bool | Mapping[str, str | os.PathLike[str] | bool | None] | None = None,
        zk_acl: Sequence[tuple[str, str, str]] | None = None,
    ) -> SessionConfig:
        """A configuration for the coordinator at `conn_str`.

        :param conn_str: the ZooKeeper connection string, e.g. "zk1:2181,zk2:2181/krul".
        :param resp_timeout: seconds a node may stay silent (or trickle below 1 KiB/s) while a
            reply is awaited, and a connect to a node may take; None keeps 120.
        :param connect_timeout: seconds connecting to the coordinator and reading the cluster
            may take; None keeps 10.
        :param zk_auth: credentials sent to ZooKeeper after every connect, as
            (scheme, credential) pairs, e.g. [("digest", "user:password")].
            Never shown: repr() masks each credential as ***.
        :param zk_tls: TLS to every ZooKeeper server: True for the system's
            trust store, or a dict of ca_file, cert_file, key_file (PEM) and
            verify_host (default True).
        :param zk_acl: the access list of the table entries this session
            creates, as (perms, scheme, id) triples, perms letters of "rwcda".
            Default: [("r", "world", "anyone"), ("rwcda", "auth", "")] with
            credentials, [("rwcda", "world", "anyone")] without.
        :raises NotImplementedError: zk_tls given to a driver built without TLS.
        """
    def liveness_all_nodes_live(self) -> SessionConfig:
        """Sets the liveness check algorithm to the AllNodesLive (all N nodes should be alive)."""
    def liveness_every_shard_covered(self) -> SessionConfig:
        """Sets the liveness check algorithm to the EveryShardCovered (Every data shard must be covered by some node)."""
    def build(self) -> SessionHandle:
        """Starts the session with the given configuration and returns a SessionHandle."""

# stubgen override: an enum here, so that checkers narrow a status and see a `match` over the
# four members as exhaustive. At run time it is a final class of its own with exactly these
# four shared members, no constructor, unhashable and unordered; `name` and `value` are
# there, iterating or calling the class is not.
@final
class SessionStatus(enum.Enum):
    """KRUL client session status."""

    Connected = 0
    """The session is connected to the coordinator and sees the cluster."""
    Disconnected = 1
    """The session is (re)connecting to the coordinator."""
    CoordinatorError = 2
    """The session failed: `SessionHandle.failure` gives the reason."""
    SessionEnded = 3
    """The session was stopped."""

    @property
    def name(self) -> Literal["Connected", "Disconnected", "CoordinatorError", "SessionEnded"]:
        """The member's name."""
    @property
    def value(self) -> Literal[0, 1, 2, 3]:
        """The member's number, as `int` gives it."""
    def __int__(self) -> int:
        """The member's number: 0 Connected, 1 Disconnected, 2 CoordinatorError, 3 SessionEnded."""
    def __bool__(self) -> bool:
        """True for Connected only."""
    def __eq__(self, value: object, /) -> bool:
        """Whether both are the same member."""
    def __ne__(self, value: object, /) -> bool:
        """Whether they are different members."""
    # Members are unhashable and unordered: ordering raises TypeError.
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class SessionHandle:
    """Handle through which users can interact with the KRUL client session."""

    def status(self, *, timeout: float | None = None) -> SessionStatus:
        """Get the KRUL client session status, returns SessionStatus enum."""
    def async_status(self, *, timeout: float | None = None) -> Coroutine[Any, Any, SessionStatus]:
        """Gets the KRUL client session status asynchronously, returns SessionStatus enum."""
    def stop(self) -> None:
        """Stop the KRUL client session."""
    def async_stop(self) -> Coroutine[Any, Any, None]:
        """Stop the KRUL client session asynchronously."""
    def failure(self) -> str | None:
        """The reason the session failed, or None while it has not failed.

        :return: the text of the report that ended the session (its status is
            CoordinatorError), e.g. "Coordinator service unreachable"; None for a session
            that is connected, reconnecting or stopped.
        """
    def async_failure(self) -> Coroutine[Any, Any, str | None]:
        """The reason the session failed, or None, asynchronously."""
    def __enter__(self) -> Self:
        """Returns the handle: ``with config.build() as handle: ...``."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> Literal[False]:
        """Stops the session; an exception raised in the block goes on."""
    async def __aenter__(self) -> Self:
        """Returns the handle: ``async with config.build() as handle: ...``."""
    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        """Stops the session asynchronously; an exception raised in the block goes on."""
    def __bool__(self) -> bool:
        """Whether the session is connected now (its status is Connected)."""
    def list_nodes(self, *, timeout: float | None = None) -> list[str]:
        """Returns a list of all live KRUL server nodes ("host:port", by entry name).

        :raises ConnectionError: "Connection closed" once the session has ended.
        """
    def async_list_nodes(self, *, timeout: float | None = None) -> Coroutine[Any, Any, list[str]]:
        """Returns a list of all live KRUL server nodes asynchronously."""
    def list_tables(self, *, timeout: float | None = None) -> list[Schema]:
        """Returns a list of all table schemas present in the KRUL cluster."""
    def async_list_tables(self, *, timeout: float | None = None) -> Coroutine[Any, Any, list[Schema]]:
        """Returns a list of all table schemas present in the KRUL cluster asynchronously."""
    def create_table(
        self,
        schema: Schema,
        acl: Sequence[tuple[str, str, str]] | None = None,
        *,
        timeout: float | None = None,
    ) -> bool:
        """Creates a new table in the KRUL cluster.

        :param acl: the table entry's ZooKeeper access list, (perms, scheme, id)
            triples; None: the session's (SessionConfig's zk_acl).
        :return: True when created, False when a table of that name exists.
        :raises ConnectionError: "Create table failed" or "Connection closed".
        """
    def async_create_table(
        self,
        schema: Schema,
        acl: Sequence[tuple[str, str, str]] | None = None,
        *,
        timeout: float | None = None,
    ) -> Coroutine[Any, Any, bool]:
        """Creates a new table in the KRUL cluster asynchronously."""
    def drop_table(self, table: str, *, timeout: float | None = None) -> bool:
        """Drops a table from the KRUL cluster.

        :return: True when dropped, False when there was no such table.
        :raises ConnectionError: "Drop table failed" or "Connection closed".
        """
    def async_drop_table(self, table: str, *, timeout: float | None = None) -> Coroutine[Any, Any, bool]:
        """Drops a table from the KRUL cluster asynchronously."""
    def table_schema(self, table: str, *, timeout: float | None = None) -> Schema | None:
        """Returns the schema of a table (if there is such a table)."""
    def async_table_schema(
        self, table: str, *, timeout: float | None = None
    ) -> Coroutine[Any, Any, Schema | None]:
        """Returns the schema of a table (if there is such a table) asynchronously."""
    def range_query(
        self, table: str, hrects: Sequence[Sequence[tuple[float, float]]], *, timeout: float | None = None
    ) -> Rows:
        """Executes a range query on a table.

        :param hrects: hyper-rectangles, each one (low, high) tuple per indexed column;
            RANGE_ALL leaves a dimension unrestricted.
        :param timeout: seconds to wait at most; then the query is cut off (its node connections
            closed, the session stays connected) and TimeoutError is raised. Every request method
            takes it; None waits as long as the session's limits allow.
        :raises RuntimeError: the server error's text, e.g. "External error: Unknown KRUL table: t".
        :raises TimeoutError: "Request timed out".
        """
    def async_range_query(
        self, table: str, hrects: Sequence[Sequence[tuple[float, float]]], *, timeout: float | None = None
    ) -> Coroutine[Any, Any, Rows]:
        """Executes a range query on a table asynchronously."""
    def plan_partitions(
        self, table: str, hrects: Sequence[Sequence[tuple[float, float]]], *, timeout: float | None = None
    ) -> list[Partition]:
        """Plans a range query as one Partition per node, for read_partition.

        One partition per node connection the session holds, in connection order, after the
        connecting step every data command takes (so the same errors as range_query when the
        cluster is unavailable). A table the session does not list raises what a node answers
        for an unknown table.
        """
    def async_plan_partitions(
        self, table: str, hrects: Sequence[Sequence[tuple[float, float]]], *, timeout: float | None = None
    ) -> Coroutine[Any, Any, list[Partition]]:
        """Plans a range query as one Partition per node, for read_partition asynchronously."""
    def range_query_batches(
        self,
        table: str,
        hrects: Sequence[Sequence[tuple[float, float]]],
        *,
        batch_bytes: int = 16777216,
        buffer_bytes: int = 67108864,
        timeout: float | None = None,
    ) -> RowsStream:
        """Executes a range query, returning a RowsStream of its batches.

        Every node is read concurrently, outside the session: other calls on the handle
        proceed while the stream is open. stop() ends the stream.

        :param batch_bytes: the most row data in one batch (at least one row).
        :param buffer_bytes: the most row data read and not yet pulled, across the nodes.
        :param timeout: seconds from the call by which the plan and every node's reply must
            be done, not counting the time a node's reader waits for the consumer to take
            buffered batches; None for no limit. When it runs out, the next pull raises
            TimeLimitError ("Request timed out") and the node connections are closed.
        """
    def async_range_query_batches(
        self,
        table: str,
        hrects: Sequence[Sequence[tuple[float, float]]],
        *,
        batch_bytes: int = 16777216,
        buffer_bytes: int = 67108864,
        timeout: float | None = None,
    ) -> AsyncRowsStream:
        """Executes a range query, returning an async iterator of its batches.

        The arguments are checked at the call; the plan is made at the first pull, and the
        time limit (as range_query_batches's) counts from there.
        """
    def insert_bytes(self, table: str, row_data: _RowData, *, timeout: float | None = None) -> int:
        """Inserts rows (as raw bytes) into a table.

        :param row_data: rows in the table's row layout, back to back: a C-contiguous buffer
            of unsigned bytes (bytes, bytearray, memoryview, array('B'), a NumPy uint8
            array) or a sequence of ints 0..255. Other buffers are read as sequences, item
            by item.
        :return: the sum of the rows the nodes stored.
        :raises ValueError: "Unknown table: {}" or a rows construction error ("unexpected size").
        :raises ConnectionError: "Insert failed", "Session ended", "Currently unavailable", ...
        :raises TimeoutError: "Request timed out": the rows were not inserted when the limit
            passed before the session began sending them, and may have been by some nodes after.
        """
    def async_insert_bytes(
        self, table: str, row_data: _RowData, *, timeout: float | None = None
    ) -> Coroutine[Any, Any, int]:
        """Inserts rows (as raw bytes) into a table asynchronously."""
    def insert_rows(self, table: str) -> int:
        """Not yet implemented."""
    def async_insert_rows(self, _table: str) -> Coroutine[Any, Any, int]:
        """Not yet implemented."""
    def insert_numpy(self, table: str) -> bool:
        """Not yet implemented."""
    def async_insert_numpy(self, _table: str) -> Coroutine[Any, Any, bool]:
        """Not yet implemented."""
    def insert_pandas(self, table: str) -> bool:
        """Not yet implemented."""
    def async_insert_pandas(self, _table: str) -> Coroutine[Any, Any, bool]:
        """Not yet implemented."""
    def insert_polars(self, table: str) -> bool:
        """Not yet implemented."""
    def async_insert_polars(self, _table: str) -> Coroutine[Any, Any, bool]:
        """Not yet implemented."""

@final
class RowIter:
    """Python iterator over Rows.

    Made by iterating a `Rows`; it shares the rows and keeps them alive. Calling the class
    raises TypeError.
    """

    def __iter__(self) -> RowIter:
        """The iterator itself."""
    def __next__(self) -> tuple[Any, ...]:
        """The next row as a tuple of its column values.

        :raises RuntimeError: a text value that is not UTF-8, or a call re-entering this one
            ("Already borrowed").
        """

@final
class Partition:
    """One node's share of a range query: immutable, picklable, read by read_partition.

    Carries everything a reader needs without ZooKeeper or the planning session. Pickles as a
    call of the class with its fields.
    """

    def __new__(
        cls,
        node: str,
        table: str,
        hrects: Sequence[Sequence[tuple[float, float]]],
        proto_version: str,
        resp_timeout_ns: int,
        columns: Sequence[tuple[str, str, bool]],
    ) -> Partition:
        """A partition from its fields, as pickling rebuilds one (checked like a plan's).

        :param proto_version: "V1_0" or "V1_1".
        :param resp_timeout_ns: the response time limit in nanoseconds, positive.
        :param columns: the expected columns; they must make a row type.
        """
    @property
    def node(self) -> str:
        """The node's address, "host:port"."""
    @property
    def table(self) -> str:
        """The table queried."""
    @property
    def hrects(self) -> tuple[tuple[tuple[float, float], ...], ...]:
        """The hyper-rectangles, as tuples."""
    @property
    def proto_version(self) -> str:
        """The protocol version, "V1_0" or "V1_1"."""
    @property
    def resp_timeout(self) -> float:
        """The response time limit, in seconds."""
    @property
    def columns(self) -> tuple[tuple[str, str, bool], ...]:
        """The expected columns, as (name, type, nullable) tuples."""
    @property
    def row_type(self) -> RowType:
        """The row type of the batches (named "record")."""
    def __eq__(self, value: object, /) -> bool:
        """Equal when every field is equal."""
    def __ne__(self, value: object, /) -> bool:
        """Not equal when some field differs."""
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __reduce__(self) -> tuple[Any, ...]:
        """Pickles as a call of the class with the partition's fields."""

@final
class RowsStream:
    """Batches of a range query's rows, read as they are pulled.

    Each batch is a Rows of one node's rows (at most batch_bytes of row data, at least one
    row). One thread pulls at a time; a second one gets RuntimeError.
    """

    def __iter__(self) -> RowsStream:
        """The stream itself."""
    def __next__(self) -> Rows:
        """The next batch, waiting for it (Ctrl-C is heard).

        :raises StopIteration: at the end of the result, and after close().
        :raises RuntimeError: what range_query raises for the failure that ended the stream
            (every later pull raises it again); "RowsStream is being read by another thread".
        :raises TimeLimitError: "Request timed out": the call's time limit ran out.
        """
    def close(self) -> None:
        """Ends the stream: its node connections are closed."""
    def __enter__(self) -> RowsStream:
        """The stream itself: ``with handle.range_query_batches(...) as stream: ...``."""
    def __exit__(self, *exc: object) -> None:
        """Closes the stream."""
    @property
    def row_type(self) -> RowType:
        """The row type of the batches."""
    @property
    def buffered_bytes(self) -> int:
        """Row bytes read from the nodes and not yet pulled."""
    @property
    def peak_buffered_bytes(self) -> int:
        """The most buffered_bytes has been."""
    def __arrow_c_schema__(self) -> object:
        """The batches' Arrow schema ("arrow_schema" capsule)."""
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """The remaining batches as an Arrow C stream capsule ("arrow_array_stream").

        The batches have one Arrow schema (``__arrow_c_schema__``): a requested schema is
        declined, and the stream keeps its own; a consumer that wants another casts.
        """

@final
class AsyncRowsStream:
    """An async iterator of a range query's batches (async_range_query_batches)."""

    def __aiter__(self) -> AsyncRowsStream:
        """The iterator itself."""
    def __anext__(self) -> Coroutine[Any, Any, Rows]:
        """The next batch; the first one plans the query. A cancelled pull ends the stream.

        :raises StopAsyncIteration: at the end of the result, and after aclose().
        """
    def aclose(self) -> Coroutine[Any, Any, None]:
        """Ends the stream: its node connections are closed."""
    def close(self) -> None:
        """Ends the stream at once."""

def read_partition(
    partition: Partition,
    *,
    batch_bytes: int = 16777216,
    buffer_bytes: int = 67108864,
    timeout: float | None = None,
) -> RowsStream:
    """Reads one Partition straight from its node, returning a RowsStream.

    One connection, one range query, no coordinator: usable in any process, and after the
    planning session has stopped. The time limit counts from the call, as range_query_batches's
    does.
    """

@final
class Rows:
    """TORM query result rows.

    The result of a range query, shared with the driver without copying. Column values
    convert to None (null), bool, int, float (an f32 widened), tuples of two (ranges, changes,
    points), str (text) and bytes (every other variable-length type). Calling the class
    raises TypeError.
    """

    def __len__(self) -> int:
        """The number of rows."""
    def __iter__(self) -> RowIter:
        """A new iterator at the first row."""
    @property
    def row_type(self) -> RowType:
        """Row type of rows: a new copy on every access."""
    def to_list(self) -> list[tuple[Any, ...]]:
        """Converts rows to a Python list of lists of appropriate Python data types.

        :return: one tuple per row.
        :raises RuntimeError: a text value that is not UTF-8.
        """
    def to_bytes(self) -> bytes:
        """Converts rows to Python bytes (little-endian) if all data types are non-nullable and of fixed size.

        :return: every row's column data without its padding, back to back (a warning is
            logged: the rows are copied).
        :raises ValueError: a nullable or variable-length column.
        """
    def to_numpy(self) -> numpy.typing.NDArray[numpy.void]:
        """Converts rows to a NumPy array of appropriate NumPy data types (requires numpy).

        :return: a structured array with one field per column. Fixed-size, non-nullable rows
            give a read-only array (read from the rows' own bytes when they need no
            realigning); other rows a writable one, with object fields where needed.
        :raises ModuleNotFoundError: numpy is missing (decided once per process).
        """
    def to_pandas(self) -> pandas.DataFrame:
        """Converts rows to a Pandas dataframe of appropriate NumPy/Pandas data types (requires pandas).

        :return: one series per column; ranges and changes as tuples of two.
        :raises ModuleNotFoundError: pandas is missing (decided once per process).
        """
    def to_arrow(self) -> pyarrow.Table:
        """Converts rows to a pyarrow Table (requires pyarrow).

        :return: one record batch per part, read from the rows' Arrow stream
            (`__arrow_c_stream__`); nothing is copied after the export.
        :raises ModuleNotFoundError: pyarrow is missing.
        """
    def to_polars(self) -> polars.DataFrame:
        """Converts rows to a Polars DataFrame (requires polars).

        :return: one chunk per part, read from the rows' Arrow stream
            (`__arrow_c_stream__`); nothing is copied after the export.
        :raises ModuleNotFoundError: polars is missing.
        """
    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        """Pickling support: the row type, every part's row bytes and offsets, the metadata.

        An unpickled `Rows` equals the original in every conversion; a state that does not
        describe valid rows raises DataError.
        """
    def _repr_pretty_(self, p: _PrettyPrinter, cycle: bool) -> None:
        """IPython's display: row type, row and part counts, the first and last rows.

        Bounded whatever the size of the result (a few thousand characters); ``repr()``
        stays the full debug form.
        """
    def _repr_html_(self) -> str:
        """Jupyter's display: the same preview as an HTML table, every value escaped."""
    def __arrow_c_schema__(self) -> object:
        """The rows' schema as an Arrow C data interface capsule ("arrow_schema")."""
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """The rows as an Arrow C stream capsule ("arrow_array_stream"), one batch per part.

        Readers such as ``pyarrow.table(rows)`` call this; the rows may be exported any
        number of times.
        """

@final
class RowType:
    # stubgen override: the class has no docstring at run time; this one is for editors.
    """The columns of a table's or a result's rows and their layout.

    Made by the driver only (`Schema.row_type`, `Rows.row_type`); calling the class raises
    TypeError.
    """

    def __len__(self) -> int:
        """The number of columns."""
    @property
    def row_size(self) -> int:
        """Bytes per row: the column data and the null bitmap, rounded up to a multiple of 4."""
    @property
    def unaligned_size(self) -> int:
        """Bytes of column data per row: offset plus size of the last column, 0 without columns."""
    @property
    def columns(self) -> list[tuple[str, str, bool]]:
        """One (name, canonical type string, nullable) tuple per column, in order."""
    @property
    def offsets(self) -> tuple[int, ...]:
        """The byte offset of each column's slot in the fixed part of a row, in column order.

        Slots are packed in column order without padding; the null bitmap, when any column is
        nullable, ends the fixed part (column ``i``'s null bit is bit ``i % 8`` of byte
        ``row_size - 1 - i // 8``).
        """
    @property
    def slot_types(self) -> tuple[tuple[str, int] | None, ...]:
        """Per column, how its slot holds its values, in column order.

        ``(numpy_type, count)`` for a column of numbers held in its slot (a scalar, a range or
        a change): the little-endian NumPy type string of one value (``"?"``, ``"i1"``,
        ``"<u4"``, ``"<f8"``, ...) and how many values the slot holds (2 for a range or a
        change); ``None`` for any other column (text, blob, multirange, array, spatial). The
        same table gives the Arrow export's types.
        """
    def any_nullable(self) -> bool:
        """Returns whether any of the columns can have a null value."""
    def is_varlen(self) -> bool:
        """Returns whether any of the columns has variable length."""

@final
class Schema:
    """KRUL table schema.

    :param name: the table name.
    :param cols: (column name, type string) pairs, e.g. ``[("x", "i32"), ("t", "tsrange")]``.
        Every column is non-nullable; only plain scalars other than bool, and changes and
        ranges of them, are allowed.
    :raises ValueError: an invalid type string, an unsupported column, or more than 1024
        columns.
    """

    def __new__(cls, name: str, cols: Sequence[tuple[str, str]]) -> Schema:
        """A new schema with default settings (see the class)."""
    @staticmethod
    def load(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> Schema:
        """Creates a new table schema by loading it from JSON file.

        :param path: a regular file of at most 16 MiB holding the schema's JSON form
            (see `to_json`).
        :raises ValueError: the file cannot be read, is not a regular file, is larger than
            16 MiB, or is not a valid schema.
        """
    def __getstate__(self) -> bytes:
        """The JSON form (`to_json`) as UTF-8 bytes."""
    def __setstate__(self, state: Sequence[int]) -> None:
        """Replaces the whole schema with the one whose UTF-8 JSON form is `state`.

        :param state: bytes, bytearray or any sequence of ints 0..255 (not str).
        :raises ValueError: `state` is not UTF-8 or not a valid schema; nothing changes.
        """
    def __getnewargs__(self) -> tuple[str, list[tuple[str, str]]]:
        """Always ``("", [])``: unpickling makes an empty schema, then sets its state."""
    def __deepcopy__(self, _memo: dict[Any, Any]) -> Schema:
        """An exact copy of the schema."""
    @property
    def name(self) -> str:
        """The table name."""
    @property
    def row_type(self) -> RowType:
        """A new copy of the table's row type on every access."""
    @property
    def cubef(self) -> str:
        """The cubing function, as written. Default "1".

        Setting it compiles the text against the columns; a bad text raises ValueError and
        keeps the old one.
        """
    @cubef.setter
    def cubef(self, cubef: str) -> None: ...
    @property
    def weights(self) -> list[float]:
        """One weight per column; a column is indexed when its weight is greater than 0.

        Default 1.0 for every column. Setting needs one finite, non-negative weight per column
        (NaN or an infinity raises ValueError: the stored form cannot hold it).
        """
    @weights.setter
    def weights(self, weights: Sequence[float]) -> None: ...
    @property
    def bucket_size(self) -> int:
        """Storage parameter, a multiple of 4096 below 2**32. Default 65536."""
    @bucket_size.setter
    def bucket_size(self, val: int) -> None: ...
    @property
    def intree_size(self) -> int:
        """Storage parameter, below 2**32. Default 1024."""
    @intree_size.setter
    def intree_size(self, val: int) -> None: ...
    @property
    def page_height(self) -> int:
        """Storage parameter, below 2**32. Default 8."""
    @page_height.setter
    def page_height(self, val: int) -> None: ...
    def _repr_pretty_(self, p: _PrettyPrinter, cycle: bool) -> None:
        """IPython's display: table name, columns with their types and weights, settings."""
    def _repr_html_(self) -> str:
        """Jupyter's display: the same preview as HTML, bounded and escaped."""
    def indexed_columns(self) -> list[str]:
        """Returns a list of names of indexed columns.

        :return: the names of the columns whose weight is greater than 0, in column order.
        """
    def to_json(self) -> str:
        """Exports schema as a str in JSON format.

        :return: compact JSON, the form `load` reads and the coordinator keeps.
        """
