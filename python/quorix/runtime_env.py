"""Process environment that the engine's tools need to run on this machine.

Host side: the ``quorix`` command and the test setup call :func:`apply`
before anything imports Sling's client. The engine's own modules never touch
the process environment at import. A value the user already set is kept.
"""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path
from typing import MutableMapping


def _sling_binary() -> str | None:
    try:
        import sling_linux_amd64  # ships the executable; importing it downloads nothing
    except ImportError:
        return None
    path = getattr(sling_linux_amd64, "SLING_BIN", "")
    return path if path and Path(path).is_file() else None


def _duckdb_cli() -> str | None:
    # scripts/setup.sh makes quorix-duckdb: the CLI with the environment's own
    # extension directory, where it installs the extensions Sling loads.
    for name in ("quorix-duckdb", "duckdb"):
        beside = Path(sys.prefix) / "bin" / name
        if beside.is_file():
            return str(beside)
    return shutil.which("duckdb")


def offline_defaults() -> dict[str, str]:
    """The settings this machine needs, found now (nothing is downloaded)."""
    defaults = {
        # Sling's client downloads its executable at import unless this is set.
        "SLING_BINARY": _sling_binary(),
        # Sling drives the DuckDB CLI of the same release as the duckdb package.
        "DUCKDB_PATH": _duckdb_cli(),
        "SQLITE_PATH": shutil.which("sqlite3"),
        "SLING_DISABLE_TELEMETRY": "true",
        # Sling otherwise sends INSTALL for built-in extensions, which fetches.
        "DUCKDB_USE_INSTALLED_EXTENSIONS": "true",
        # Sling writes no file and creates no table for zero rows unless this
        # is set; an empty extraction (an incremental run with nothing new)
        # or an empty result must still give its file and its table.
        "SLING_ALLOW_EMPTY": "TRUE",
        "DO_NOT_TRACK": "1",
        "DBT_SEND_ANONYMOUS_USAGE_STATS": "false",
    }
    return {name: value for name, value in defaults.items() if value}


def apply(environ: MutableMapping[str, str] | None = None) -> None:
    """Set every default that is not set yet."""
    environ = os.environ if environ is None else environ
    for name, value in offline_defaults().items():
        environ.setdefault(name, value)
