"""Python models that try to end the run (sys.exit, KeyboardInterrupt, any
BaseException), Python models that never return while the user presses
Ctrl-C, and Ctrl-C while dbt loads the project: the command always ends, with
dbt's exit codes (1 a model failed, 2 interrupted)."""

from __future__ import annotations

import os
import signal
import subprocess
import time

import duckdb
import pytest
import yaml

from ..conftest import kill_group, start_group, wait_or_kill, wait_until
from .conftest import (QUORIX, RUNNERS, assert_stopped_once, quorix, require, run_results,
                       signalled_at)

# Each writes a marker file when its code starts, so that a test signals
# while it runs; QUORIX_TEST_MARKS names their directory.
MARK = "import os, time\nopen(os.path.join(os.environ['QUORIX_TEST_MARKS'], '{name}'), 'w').close()\n"
# dbt's parser wants one return of a frame in every model function.
RETURN = "    return session.sql('select 1 as x')\n"
PY_MODELS = {
    "py_ok": "def model(dbt, session):\n    return session.sql('select 42 as answer')\n",
    "py_exit_top": "import sys\nsys.exit(0)\ndef model(dbt, session):\n" + RETURN,
    "py_exit": "import sys\ndef model(dbt, session):\n    sys.exit(3)\n" + RETURN,
    "py_keyboard": "def model(dbt, session):\n    raise KeyboardInterrupt\n" + RETURN,
    "py_generator_exit": "def model(dbt, session):\n    raise GeneratorExit('closed')\n" + RETURN,
    # Holds a relation on the cache's connection when it leaves: it must not
    # keep the cache from being closed and opened again.
    "py_base": ("class Stop(BaseException):\n    pass\n"
                "def model(dbt, session):\n    held = session.sql('select * from range(10)')\n"
                "    raise Stop('stopped by the model')\n" + RETURN),
    "py_loop": MARK.format(name="py_loop")
    + "def model(dbt, session):\n    while True:\n        time.sleep(0.01)\n" + RETURN,
    # Waits in a call that no interrupt of its thread ends.
    "py_sleep": MARK.format(name="py_sleep")
    + "def model(dbt, session):\n    time.sleep(600)\n" + RETURN,
    # Swallows every interrupt it gets, and marks that it heard one.
    "py_stubborn": MARK.format(name="py_stubborn")
    + ("def model(dbt, session):\n    while True:\n        try:\n"
       "            time.sleep(0.01)\n        except BaseException:\n"
       "            open(os.path.join(os.environ['QUORIX_TEST_MARKS'], 'heard'), 'w').close()\n"
       + RETURN),
}
EXITING = {
    "py_exit_top": "(SystemExit: 0)",
    "py_exit": "(SystemExit: 3)",
    "py_keyboard": "(KeyboardInterrupt)",
    "py_generator_exit": "(GeneratorExit: closed)",
    "py_base": "(Stop: stopped by the model)",
}
LONG_RUNNING = ["py_loop", "py_sleep", "py_stubborn"]
# Returns its result but leaves a thread (not a daemon) that runs none of its
# own code, so that nothing stops it: the interpreter waits for it at exit.
LEAVES_THREAD = ("import threading, time\n"
                 "def model(dbt, session):\n"
                 "    threading.Thread(target=time.sleep, args=(600,), daemon=False).start()\n"
                 "    return session.sql('select 7 as n')\n")
# Put first on the command's PYTHONPATH: writes QUORIX_TEST_SHUTDOWN_MARK when
# the interpreter starts waiting for the threads left (the command's outcome
# is settled by then).
SHUTDOWN_HOOK = """
import os
import threading

_pid, _wait = os.getpid(), threading._shutdown


def _shutdown():
    if os.getpid() == _pid:
        open(os.environ["QUORIX_TEST_SHUTDOWN_MARK"], "w").close()
    _wait()


if os.environ.get("QUORIX_TEST_SHUTDOWN_MARK"):
    threading._shutdown = _shutdown
"""
LINE = "Error: the command was interrupted"


def _environ(root, extra=None) -> dict:
    environ = {**os.environ, "DBT_USE_COLORS": "false", "QUORIX_TEST_MARKS": str(root / "marks"),
               **(extra or {})}
    environ.pop("DBT_PROFILES_DIR", None)
    return environ


def interrupted(root, args, ready, timeout: float = 120):
    """`quorix ARGS` in a process group of its own, SIGINT to that group once
    `ready()` holds; (exit code, output, seconds from the signal to the end)."""
    # SIGINT at its default in the child: a suite started as a background
    # job has it ignored, and the command must see the user's Ctrl-C.
    proc = start_group([str(QUORIX), *args], cwd=root, env=_environ(root), text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + timeout
        while not ready() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert proc.poll() is None and ready(), "not ready to signal: " + proc.communicate(
            timeout=30)[0][-4000:]
        os.killpg(proc.pid, signal.SIGINT)
        signalled = time.monotonic()
        out, _ = proc.communicate(timeout=60)
        return proc.returncode, out, time.monotonic() - signalled
    finally:
        kill_group(proc)


def tables_in(root) -> set[str]:
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        return {r[0] for r in con.execute("select table_name from information_schema.tables").fetchall()}


def write_project(root):
    (root / "models").mkdir(parents=True)
    (root / "marks").mkdir()
    (root / "dbt_project.yml").write_text(
        "name: pyhang\nversion: '1.0'\nprofile: pyhang\nmodels: {pyhang: {+materialized: table}}\n")
    outputs = {"wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main",
                      "keep_open": False}}
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"pyhang": {"target": "wh", "outputs": outputs}}))
    for name, code in PY_MODELS.items():
        (root / "models" / f"{name}.py").write_text(code)
    (root / "models" / "py_leaves_thread.py").write_text(LEAVES_THREAD)
    (root / "hook").mkdir()
    (root / "hook" / "sitecustomize.py").write_text(SHUTDOWN_HOOK)
    for i in range(3):
        (root / "models" / f"sql_{i}.sql").write_text(f"select {i} as n")


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    require(*RUNNERS, "quorix.execution.script_engine")
    root = tmp_path_factory.mktemp("pyhang") / "proj"
    write_project(root)
    return root


def test_a_model_that_tries_to_end_the_run_fails_alone(project):
    done = quorix(project, "run", "--threads", "4", "--exclude", *LONG_RUNNING, "py_leaves_thread",
                  env={"QUORIX_TEST_MARKS": str(project / "marks")})
    output = done.out + done.err
    assert done.code == 1, output[-4000:]
    results = run_results(project)
    for name, shown in EXITING.items():
        assert results[name]["status"] == "error", name
        assert f"Python model '{name}' " in results[name]["message"]
        assert f"tried to end the run {shown}" in results[name]["message"], results[name]
    assert {n for n, r in results.items() if r["status"] == "success"} == {
        "py_ok", "sql_0", "sql_1", "sql_2"}
    assert "Unhandled error" not in output and "Traceback" not in output, output[-4000:]
    assert "py_ok" in tables_in(project) and not set(EXITING) & tables_in(project)
    with duckdb.connect(str(project / "wh.duckdb"), read_only=True) as con:
        assert con.execute("select answer from main.py_ok").fetchall() == [(42,)]
    # The cache was closed and is free for the next command.
    assert quorix(project, "run", "-s", "py_ok").code == 0


@pytest.mark.parametrize("model", LONG_RUNNING)
def test_ctrl_c_stops_a_python_model_that_never_returns(project, model):
    mark = project / "marks" / model
    mark.unlink(missing_ok=True)
    code, out, took = interrupted(project, ["run", "-s", model], mark.exists)
    assert code == 2, out[-4000:]
    assert took < 30, out[-4000:]
    assert "Traceback" not in out, out[-4000:]
    # The documented line, whatever the model's code was doing, and nothing
    # that the process's resources say after it.
    assert out.strip().splitlines()[-1] == LINE, out[-4000:]
    assert "leaked" not in out, out[-4000:]
    assert model not in tables_in(project)
    assert list((project / ".quorix" / "tmp").glob("result_*")) == []


def test_repeated_ctrl_c_stops_a_python_model_once(project):
    """A second and a third Ctrl-C, at once and while the command ends, change
    nothing: the stop under way ends the command, once, also where it does
    not wait for the model's code (which swallows every interrupt)."""
    model = "py_stubborn"
    mark, heard = project / "marks" / model, project / "marks" / "heard"
    log = project / "logs" / "quorix.log"

    def started(pid: int) -> bool:
        return mark.exists()

    def stopping(pid: int) -> bool:
        # The command interrupts the model's code and waits for it.
        return heard.exists()

    def ending(pid: int) -> bool:
        # The command gives up waiting for the model's code.
        return "did not stop within" in log.read_text(errors="replace")[start:]

    def now(pid: int) -> bool:
        return True

    for later in ([stopping], [now, stopping], [stopping, ending]):
        for _ in range(2):
            mark.unlink(missing_ok=True)
            heard.unlink(missing_ok=True)
            start = log.stat().st_size if log.exists() else 0
            code, out = signalled_at(project, ["run", "-s", model],
                                     {"QUORIX_TEST_MARKS": str(project / "marks")},
                                     [started, *later])
            assert_stopped_once(code, out)
            assert model not in tables_in(project)


def test_ctrl_c_while_dbt_loads_the_project_is_one_line(tmp_path):
    root = tmp_path / "proj"
    write_project(root)
    # dbt reads packages.yml while it loads the project: a pipe that nobody
    # writes holds it there until the signal.
    os.mkfifo(root / "packages.yml")
    log = root / "logs" / "quorix.log"
    code, out, took = interrupted(
        root, ["run"], lambda: log.exists() and "quorix run started" in log.read_text())
    assert code == 2, out[-4000:]
    assert took < 30
    assert "Traceback" not in out, out
    assert out.strip().splitlines() == ["Error: the command was interrupted"], out


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "sigint"])
def test_a_stop_ends_a_command_that_waits_for_a_thread_a_model_left(project, signum):
    mark = project / "marks" / "shutdown"
    mark.unlink(missing_ok=True)
    path = os.pathsep.join(filter(None, [str(project / "hook"), os.environ.get("PYTHONPATH")]))
    env = _environ(project, {"PYTHONPATH": path, "QUORIX_TEST_SHUTDOWN_MARK": str(mark)})
    proc = start_group([str(QUORIX), "run", "-s", "py_leaves_thread"], cwd=project, env=env,
                       text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: proc.poll() is not None or mark.exists(), 240,
                   "the command's wait for the threads left")
        assert proc.poll() is None, wait_or_kill(proc, 30)[0][-4000:]
        os.killpg(proc.pid, signum)
        out, _ = wait_or_kill(proc, 60, "the stopped command")
    finally:
        kill_group(proc)
    # The outcome settled before the stop: the run's own exit code and lines.
    assert proc.returncode == 0, out[-4000:]
    assert "Completed successfully" in out and LINE not in out, out[-4000:]
    assert "Traceback" not in out and "leaked" not in out, out[-4000:]
    assert run_results(project)["py_leaves_thread"]["status"] == "success"

