"""The tool's documentation task module, as far as the engine relies on it.

Host code: this is the tool's own module, outside the engine. The engine
imports it at call time for two things:

- ``_get_output_config(output_name, profiles)``: the output config of one
  profile output, as a fresh copy.
- ``_ensure_adapter_registered(adapter_type, output_config)``: whether a
  warehouse adapter can be had for that output.

Per-output adapters
-------------------
dbt's adapter factory keeps one adapter per adapter *type*, so two outputs of
one type (two PostgreSQL databases, two DuckDB files) would share the first
one's connection. Statements meant for a target must run on that target's
own connection, so this module keeps one adapter per *output*, built from the
output's own credentials and kept for the invocation:

- ``output_adapter(output_config)`` returns that output's adapter, building
  it on first use; it raises ``LookupError`` when the adapter type has no
  installed plugin and ``RuntimeError`` when the output's settings do not
  make valid credentials.
- ``find_output_adapter(output_config)`` returns the adapter already built for
  that output, or ``None``; it never builds one.
- ``release_output_adapters()`` closes every connection of the adapters built
  so far and forgets them (end of the invocation, or between tests).
- ``release_file_between_scopes(credentials)`` makes the run's own DuckDB
  adapter release its file between connections too (before the run starts).
- ``cancel_statements(*more_adapters)`` cancels the statements under way on
  the connections of every per-output adapter (and of `more_adapters`), an
  interruption's way of ending a statement that waits on the server (a lock
  held by another session); connections named ``SCRATCH_SCOPE…`` (the
  engine's drops of its scratch tables) are left alone.
- ``SCHEMA_LOCK`` is held while the engine creates a schema on a target, so
  that the models of one command running at once create each schema once.

A DuckDB output's adapter releases the database file when its last
connection closes (unless the output sets ``keep_open``), so that the Sling
engine can write into the file between statements; each ``connection_named``
scope of such an adapter is a use of the file (``DuckdbFileUse`` of the
transfer driver), so that no engine run on the file overlaps it, whatever
the number of threads.

An output is identified by its settings (type and every key and value, apart
from the engine's own "_" keys): two output names with identical settings
reach the same database and share one adapter. The adapters are not entered
into dbt's factory, which keeps serving the run's own adapter by type.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import logging
import multiprocessing
import threading
from typing import Any, Mapping

logger = logging.getLogger("quorix.tasks.docs")

_lock = threading.Lock()
_adapters: dict[str, Any] = {}

# The prefix of the connection names under which the engine drops its scratch
# tables: an interruption ends every other statement, never these.
SCRATCH_SCOPE = "quorix_scratch_"

# See the module's text.
SCHEMA_LOCK = threading.Lock()


def _get_output_config(output_name: str, profiles: Mapping | None) -> dict | None:
    """A new map with the settings of the output `output_name`, or None.

    `profiles` maps profile names to profiles; the first profile (in map
    order) whose ``outputs`` hold a map under that name wins. The copy
    always holds ``type`` (the empty text when the output has none).
    """
    if not profiles:
        return None
    for profile in profiles.values():
        if not isinstance(profile, Mapping):
            continue
        outputs = profile.get("outputs") or {}
        entry = outputs.get(output_name) if isinstance(outputs, Mapping) else None
        if isinstance(entry, Mapping):
            config = dict(entry)
            config["type"] = entry.get("type", "")
            return config
    return None


def _settings(output_config: Mapping) -> dict:
    """The output's own settings: keys that begin with "_" are the engine's
    annotations (such as the output's name), not connection settings."""
    return {k: v for k, v in output_config.items() if not str(k).startswith("_")}


def _output_key(output_config: Mapping) -> str:
    canonical = json.dumps(_settings(output_config), sort_keys=True, default=str)
    # A digest, so that no setting (passwords included) is kept as a key.
    return hashlib.sha256(canonical.encode()).hexdigest()


class _OutputAdapterConfig:
    """What a dbt adapter reads of its runtime config, for one output."""

    def __init__(self, credentials: Any, output_type: str) -> None:
        from dbt.adapters.contracts.connection import QueryComment

        self.credentials = credentials
        self.project_name = "quorix"
        self.profile_name = "quorix"
        self.target_name = output_type
        self.query_comment = QueryComment(comment="")
        self.cli_vars: dict = {}
        self.target_path = "target"
        self.log_cache_events = False
        self.threads = 1
        self.quoting: dict = {}
        self.flags: dict = {}

    def to_target_dict(self) -> dict:
        return {"type": self.credentials.type, "name": self.target_name}


def _build_adapter(output_config: Mapping) -> Any:
    from dbt.adapters.factory import FACTORY

    adapter_type = str(output_config.get("type") or "")
    try:
        FACTORY.load_plugin(adapter_type)
    except Exception as exc:
        raise LookupError(f"QUORIX: no adapter plugin for type '{adapter_type}'") from exc
    plugin = FACTORY.get_plugin_by_name(adapter_type)
    settings = {k: v for k, v in _settings(output_config).items() if k not in ("type", "threads")}
    if adapter_type == "duckdb":
        # dbt-duckdb keeps the database file open (and locked) by default;
        # the Sling engine writes into the same file from its own process
        # between our statements, so the file is released after each scope.
        settings.setdefault("keep_open", False)
    try:
        credentials = plugin.credentials.from_dict(plugin.credentials.translate_aliases(settings))
    except Exception as exc:
        # The error text may quote a setting's value (a password among them).
        raise RuntimeError(
            f"QUORIX: the settings of this '{adapter_type}' output do not make valid "
            f"credentials ({type(exc).__name__})"
        ) from None
    config = _OutputAdapterConfig(credentials, adapter_type)
    adapter_class = _file_use_adapter(plugin.adapter) if adapter_type == "duckdb" else plugin.adapter
    return adapter_class(config, multiprocessing.get_context("spawn"))


def _file_use_adapter(base: type) -> type:
    """A class of its own for one output's DuckDB adapter, on `base`.

    - Every connection scope is a use of the output's database file: an
      engine run on the file waits for the scope to end (its connection
      released), and the scope waits for the run.
    - It has a connection manager of its own. dbt-duckdb keeps the database
      connection in one environment per connection-manager *class*, and
      replaces it (closing every open cursor) whenever an adapter with other
      credentials opens a connection; the run's own adapter and each output's
      adapter would keep closing each other's connections mid-statement and
      leave the file open while the engine writes into it.
    """
    manager_base = base.ConnectionManager
    manager = type(manager_base)(manager_base.__name__, (manager_base,), {
        "_ENV": None, "_LOCK": threading.RLock(), "__module__": __name__})

    @contextlib.contextmanager
    def connection_named(self, name, *args, **kwargs):
        from quorix.extraction.transfer_driver import DuckdbFileUse

        with DuckdbFileUse(getattr(self.config.credentials, "path", None)):
            with base.connection_named(self, name, *args, **kwargs) as entered:
                yield entered

    return type(base)(base.__name__, (base,), {
        "connection_named": connection_named, "ConnectionManager": manager,
        "__module__": __name__})


def release_file_between_scopes(credentials: Any) -> None:
    """Makes the run's own DuckDB adapter close its database file when its
    last connection closes, as each output's adapter does.

    dbt-duckdb keeps the file open (and locked) for the whole command by
    default (``keep_open``); the Sling engine writes into that same file from
    a process of its own between the run's statements, and could not open it
    until the command ended. The models dbt runs on the file hold it for
    their connection's lifetime (a ``DuckdbFileUse`` each).
    """
    if getattr(credentials, "type", None) != "duckdb":
        return
    path = str(getattr(credentials, "path", "") or "")
    if not path or path == ":memory:" or path.startswith(("md:", "motherduck:")):
        return
    if getattr(credentials, "keep_open", False):
        logger.debug("QUORIX: the run's DuckDB file is released between connections")
        credentials.keep_open = False


def find_output_adapter(output_config: Mapping) -> Any | None:
    """The adapter already built for this output, or None."""
    with _lock:
        return _adapters.get(_output_key(output_config))


def output_adapter(output_config: Mapping) -> Any:
    """The adapter of this output, built from its credentials on first use."""
    key = _output_key(output_config)
    with _lock:
        adapter = _adapters.get(key)
        if adapter is None:
            adapter = _build_adapter(output_config)
            _adapters[key] = adapter
        return adapter


def release_output_adapters() -> None:
    """Closes the connections of every per-output adapter and forgets them."""
    with _lock:
        adapters = list(_adapters.values())
        _adapters.clear()
    for adapter in adapters:
        try:
            adapter.cleanup_connections()
        except Exception as exc:  # closing is best effort
            logger.debug("QUORIX: closing adapter connections failed: %s", type(exc).__name__)


def cancel_statements(*more_adapters: Any) -> int:
    """Asks the server of every open connection of the per-output adapters
    (and of `more_adapters`) to cancel the statement under way; returns how
    many were asked. A statement that waits on another session's lock ends
    with an error in its own thread, whose connection stays usable (the
    driver's cancel request, not dbt's termination of the backend, which
    would break the thread's next statements: the drop of its scratch).
    Connections without a driver cancel (DuckDB: its statements do not
    wait on other sessions) are left alone."""
    with _lock:
        adapters = list(_adapters.values())
    asked = 0
    for adapter in [*adapters, *more_adapters]:
        manager = getattr(adapter, "connections", None)
        if manager is None:
            continue
        with manager.lock:
            connections = list(manager.thread_connections.values())
        for connection in connections:
            # The state first: reading the handle of a connection not yet
            # open opens it.
            if (connection.state != "open"
                    or str(connection.name or "").startswith(SCRATCH_SCOPE)):
                continue
            cancel = getattr(connection.handle, "cancel", None)
            if not callable(cancel):
                continue
            try:
                cancel()
                asked += 1
            except Exception as exc:  # a closed connection has nothing to cancel
                logger.debug("QUORIX: cancelling on %s failed: %s", connection.name,
                             type(exc).__name__)
    return asked


def _ensure_adapter_registered(adapter_type: str, output_config: Mapping) -> bool:
    """True when the output's own adapter can be had (see output_adapter).

    False when no adapter plugin is installed for the type; invalid
    credentials raise.
    """
    if not adapter_type:
        return False
    try:
        output_adapter(output_config)
    except LookupError:
        logger.debug("QUORIX: adapter '%s' not available", adapter_type)
        return False
    return True
