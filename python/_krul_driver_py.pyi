"""Zibrane Halvorin KRUL connector (the compiled extension module)."""

from collections.abc import Coroutine
from typing import Any, Final, final

__version__: Final[str]
LOG_ERR: Final[int]
LOG_INFO: Final[int]
LOG_DEBUG: Final[int]
LOG_TRACE: Final[int]
RANGE_ALL: Final[tuple[float, float]]

def set_log_level(verbosity: int) -> None:
    """Sets the log level for the module.

    :param verbosity: LOG_ERR, LOG_INFO, LOG_DEBUG, LOG_TRACE or any value up
        to 255 (trace). The filter in KRUL_LOG adds target directives; the
        logger can be installed once per process.
    """

@final
class SessionConfig:
    """A configuration object to create new KRUL client sessions."""

    def __init__(self, conn_str: str) -> None: ...
    def liveness_all_nodes_live(self) -> SessionConfig:
        """Sets the liveness check algorithm to the AllNodesLive (all N nodes should be alive)."""
    def liveness_every_shard_covered(self) -> SessionConfig:
        """Sets the liveness check algorithm to the EveryShardCovered (Every data shard must be covered by some node)."""
    def build(self) -> SessionHandle:
        """Starts the session with the given configuration and returns a SessionHandle."""

@final
class SessionStatus:
    """KRUL client session status."""

    Connected: Final[SessionStatus]
    Disconnected: Final[SessionStatus]
    CoordinatorError: Final[SessionStatus]
    SessionEnded: Final[SessionStatus]
    def __int__(self) -> int: ...
    def __bool__(self) -> bool: ...
    __hash__: None  # type: ignore[assignment]

@final
class SessionHandle:
    """Handle through which users can interact with the KRUL client session."""

    def status(self) -> SessionStatus:
        """Get the KRUL client session status, returns SessionStatus enum."""
    def async_status(self) -> Coroutine[Any, Any, SessionStatus]:
        """Gets the KRUL client session status asynchronously, returns SessionStatus enum."""
    def stop(self) -> None:
        """Stop the KRUL client session."""
    def async_stop(self) -> Coroutine[Any, Any, None]:
        """Stop the KRUL client session asynchronously."""
    def __bool__(self) -> bool: ...
