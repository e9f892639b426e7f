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


def _settings(project_dir: str | os.PathLike | None) -> dict[str, Any]:
    path = Path(project_dir or ".") / PROJECT_FILE
    if not path.is_file():
        return {}
    import yaml

    with path.open(encoding="utf-8") as handle:
        project = yaml.safe_load(handle) or {}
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
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"vars.quorix.cores in {PROJECT_FILE} must be a positive integer, got {value!r}")
    return value


def get_memory_limit(project_dir: str | os.PathLike | None = ".") -> str:
    """DuckDB memory limit of the cache, as DuckDB's memory_limit text."""
    value = _settings(project_dir).get("memory_limit")
    if value is None:
        return default_memory_limit()
    if not isinstance(value, str) or not value.strip():
        raise ValueError(f"vars.quorix.memory_limit in {PROJECT_FILE} must be a text such as '8GB', got {value!r}")
    return value
