"""Shared pieces of the benchmarks: the test suite's server helpers and a
replication run straight by the Sling executable (the floor to compare with)."""

from __future__ import annotations

import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def test_helpers():
    """tests/conftest.py as a module: its cluster helpers (loading it also
    applies the offline environment)."""
    return load_module("quorix_test_conftest", REPO / "tests" / "conftest.py")


def load_module(name: str, path: Path):
    """A Python file of the repository (a test helper) as a module."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def execution_fixtures():
    """tests/execution/conftest.py: its tiny dbt project helpers (in a
    package of the tests' own layout, for its relative imports)."""
    package = types.ModuleType("quorix_tests")
    package.__path__ = [str(REPO / "tests")]
    sys.modules.setdefault("quorix_tests", package)
    load_module("quorix_tests.conftest", REPO / "tests" / "conftest.py")
    return load_module("quorix_tests.execution.conftest",
                       REPO / "tests" / "execution" / "conftest.py")


def strategy_rows(strategy_class, project, model: str, node) -> int:
    """Runs one model through a strategy; the rows its success result reports."""
    result = strategy_class(project.context(model)).execute(node, project.manifest)
    assert str(result.status) == "success", result.message
    return result.adapter_response["rows_affected"]


def run_sling_directly(config: dict, env: dict) -> None:
    """Runs one replication document with the bare executable. The document
    carries connection URLs with passwords: it stays in a private directory."""
    with tempfile.TemporaryDirectory(prefix="quorix-bench-") as private:
        path = Path(private) / "replication.json"
        path.write_text(json.dumps({**config, "env": env}))
        path.chmod(0o600)
        subprocess.run([os.environ["SLING_BINARY"], "run", "-r", str(path)], check=True,
                       capture_output=True, env={**os.environ, **env})


def measure(ways, rounds: int, arrived):
    """Runs every way once per round after a warm-up round, the order of the
    ways rotating; `way(n)` returns what `arrived` counts the rows of.
    Returns the times of each way (warm-up left out) and the row counts seen."""
    times = {name: [] for name, _ in ways}
    rows = {name: set() for name, _ in ways}
    for n in range(rounds + 1):
        for name, way in ways[n % len(ways):] + ways[:n % len(ways)]:
            start = time.perf_counter()
            made = way(n)
            elapsed = time.perf_counter() - start
            rows[name].add(arrived(made))
            if n:
                times[name].append(elapsed)
    return times, rows


def report(labels: dict, times: dict, rows: dict, width: int = 38) -> None:
    """One line per way: median, spread and the rows that arrived."""
    for name, label in labels.items():
        got = ", ".join(f"{count:,}" for count in sorted(rows[name]))
        print(f"  {label:{width}}{statistics.median(times[name]):8.3f} s"
              f"  ({min(times[name]):.3f}-{max(times[name]):.3f})  rows {got}")
