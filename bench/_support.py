"""Shared pieces of the benchmarks: the test suite's server helpers and a
replication run straight by the Sling executable (the floor to compare with)."""

from __future__ import annotations

import importlib.util
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent


def _load(name: str, path: Path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def test_helpers():
    """tests/conftest.py as a module: its cluster helpers (loading it also
    applies the offline environment)."""
    return _load("quorix_test_conftest", REPO / "tests" / "conftest.py")


def execution_fixtures():
    """tests/execution/conftest.py as a module: its dbt project helpers."""
    return _load("quorix_execution_conftest", REPO / "tests" / "execution" / "conftest.py")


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
