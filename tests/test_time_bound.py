"""The suite's per-test time bound: a test that hangs ends the wait with the
stacks of its threads instead of holding up the run."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

HUNG = """
import threading
import time


def helper_waits_for_ever():
    threading.Event().wait()


def test_hangs():
    threading.Thread(target=helper_waits_for_ever, name="helper", daemon=True).start()
    time.sleep(600)


def test_passes():
    pass
"""


# The child session takes the suite's own hooks from its conftest.
SUITE_HOOKS = """
import importlib.util
import sys

_spec = importlib.util.spec_from_file_location("suite_conftest", {path!r})
_suite = sys.modules["suite_conftest"] = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_suite)
pytest_configure = _suite.pytest_configure
"""


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one-process", "xdist-workers"])
def test_a_hung_test_fails_with_the_stacks_of_its_threads(tmp_path, workers):
    options = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["pytest"]["ini_options"]
    # Well under CI's limit for the whole run, and above the slowest test.
    assert 120 <= options["timeout"] <= 600
    # A session of its own with the suite's method and a short bound.
    (tmp_path / "pytest.ini").write_text(
        f"[pytest]\ntimeout = 2\ntimeout_method = {options['timeout_method']}\n")
    (tmp_path / "conftest.py").write_text(SUITE_HOOKS.format(path=str(ROOT / "tests" /
                                                                      "conftest.py")))
    (tmp_path / "test_hung.py").write_text(textwrap.dedent(HUNG))
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *workers,
                           "test_hung.py"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    out = done.stdout + done.stderr
    assert done.returncode != 0, out
    assert "Timeout" in out, out
    # The stacks of both threads, each at its wait.
    assert "in test_hangs" in out and "time.sleep(600)" in out, out
    assert "in helper_waits_for_ever" in out, out
    if workers:
        # The run names the test whose worker it ended, and goes on.
        assert "FAILED test_hung.py::test_hangs" in out and "1 passed" in out, out
