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
pytest_addoption = _suite.pytest_addoption
pytest_runtest_setup = _suite.pytest_runtest_setup
pytest_fixture_setup = _suite.pytest_fixture_setup
pytest_runtest_teardown = _suite.pytest_runtest_teardown
"""

# A module fixture that takes longer than a test's bound (a project built),
# and one that never ends.
SLOW_FIXTURES = """
import threading
import time

import pytest


@pytest.fixture(scope="module")
def built():
    time.sleep(2)
    return "built"


@pytest.fixture(scope="module")
def waits_for_ever():
    threading.Event().wait()


def test_after_a_long_fixture(built):
    assert built == "built"


def test_after_a_hung_fixture(waits_for_ever):
    pass
"""


def ini_options() -> dict:
    return tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["pytest"]["ini_options"]


def child_session(tmp_path, name: str, text: str, workers: list, **bounds):
    """A pytest session of its own, with the suite's method and hooks and the
    given bounds, running `text` as test file `name`; its output."""
    options = ini_options()
    ini = "".join(f"{key} = {value}\n" for key, value in bounds.items())
    (tmp_path / "pytest.ini").write_text(
        f"[pytest]\ntimeout_method = {options['timeout_method']}\n"
        f"timeout_func_only = {str(options['timeout_func_only']).lower()}\n{ini}")
    (tmp_path / "conftest.py").write_text(SUITE_HOOKS.format(path=str(ROOT / "tests" /
                                                                      "conftest.py")))
    (tmp_path / name).write_text(textwrap.dedent(text))
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *workers,
                           name], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


WORKERS = pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one-process",
                                                                      "xdist-workers"])


@WORKERS
def test_a_hung_test_fails_with_the_stacks_of_its_threads(tmp_path, workers):
    options = ini_options()
    # Well under CI's limit for the whole run, and above the slowest test.
    assert 120 <= options["timeout"] <= 600
    code, out = child_session(tmp_path, "test_hung.py", HUNG, workers, timeout=2)
    assert code != 0, out
    assert "Timeout" in out, out
    # The stacks of both threads, each at its wait.
    assert "in test_hangs" in out and "time.sleep(600)" in out, out
    assert "in helper_waits_for_ever" in out, out
    if workers:
        # The run names the test whose worker it ended, and goes on.
        assert "FAILED test_hung.py::test_hangs" in out and "1 passed" in out, out


@WORKERS
def test_a_module_fixture_has_a_bound_of_its_own(tmp_path, workers):
    options = ini_options()
    # A project built on a machine several times busier than its cores.
    assert 3 * options["timeout"] <= options["fixture_timeout"] <= 1800
    code, out = child_session(tmp_path, "test_fixtures.py", SLOW_FIXTURES, workers, timeout=1,
                              fixture_timeout=10)
    assert code != 0, out
    # The fixture's time did not count against its test ...
    assert "Timeout" in out and "fixture 'waits_for_ever' (module) outlived its bound" in out, out
    assert "in built" not in out, out
    # ... and a fixture that never ends is ended with the stacks.
    assert "in waits_for_ever" in out and "threading.Event().wait()" in out, out
    if workers:
        assert "1 passed" in out, out
