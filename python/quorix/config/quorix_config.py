"""Project configuration: DuckDB memory limit and worker/thread count.

Host code: the tool's own project configuration module, which the engine
calls (the local cache for its DuckDB settings, the extraction service for
its number of parallel workers). Kept minimal.

Defaults come from the machine: every core this process may run on, and
three quarters of the physical memory. A project overrides them in
``dbt_project.yml`` under ``vars``::

    vars:
      quorix:
        cores: 4              # a positive integer
        memory_limit: "8GB"   # any DuckDB memory_limit text

A missing ``dbt_project.yml`` or a missing key gives the default; a value of
the wrong kind raises ``ValueError`` naming the key.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

PROJECT_FILE = "dbt_project.yml"
MEMORY_SHARE = 0.75
# More threads than any machine has cores: a larger number is a slip.
MAX_CORES = 4096


def _project_file(project_dir: str | os.PathLike | None) -> Path:
    if isinstance(project_dir, bytes):
        project_dir = os.fsdecode(project_dir)
    return Path(project_dir or ".") / PROJECT_FILE


def _settings(project_dir: str | os.PathLike | None) -> dict[str, Any]:
    path = _project_file(project_dir)
    if not path.is_file():
        return {}
    import yaml

    try:
        project = yaml.safe_load(path.read_bytes().decode("utf-8")) or {}
    except UnicodeDecodeError as exc:
        raise ValueError(f"{path}: not UTF-8 text (byte {exc.start})") from None
    except yaml.YAMLError as exc:  # its message quotes the file
        mark = getattr(exc, "problem_mark", None)
        where = f" at line {mark.line + 1}, column {mark.column + 1}" if mark else ""
        raise ValueError(f"{path}: {type(exc).__name__}{where}") from None
    variables = project.get("vars") if isinstance(project, dict) else None
    block = variables.get("quorix") if isinstance(variables, dict) else None
    return block if isinstance(block, dict) else {}


def default_cores() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def default_memory_limit() -> str:
    try:
        total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        return "4GB"
    return f"{max(1, int(total * MEMORY_SHARE) // (1024 * 1024))}MiB"


def get_cores(project_dir: str | os.PathLike | None = ".") -> int:
    """Thread count of the cache and number of parallel extraction workers."""
    value = _settings(project_dir).get("cores")
    if value is None:
        return default_cores()
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= MAX_CORES:
        raise ValueError(f"{_project_file(project_dir)}, key vars.quorix.cores: must be an integer "
                         f"from 1 to {MAX_CORES}, got {value!r}")
    return value


def get_memory_limit(project_dir: str | os.PathLike | None = ".") -> str:
    """DuckDB memory limit of the cache, as DuckDB's memory_limit text."""
    value = _settings(project_dir).get("memory_limit")
    if value is None:
        return default_memory_limit()
    if not isinstance(value, str) or not value.strip():
        raise ValueError(f"{_project_file(project_dir)}, key vars.quorix.memory_limit: must be a "
                         f"text such as '8GB', got {value!r}")
    return value
