"""Ctrl-C and SIGTERM at each step of a ``quorix build``, and the scratch
files that a stopped or killed command leaves: each stop ends the command
with exit code 2 and one line, and what a killed one leaves is swept by the
next command."""

from __future__ import annotations

import csv
import os
import signal
import sqlite3
import subprocess
import tempfile
from pathlib import Path

import pytest
import yaml

from ..conftest import default_sigint, kill_group, wait_or_kill, wait_until
from .conftest import QUORIX, RUNNERS, quorix, require

LINE = "Error: the command was interrupted"
LOADING = "Parquet \u2192 Sling: "

# Put first on the command's PYTHONPATH: holds the command at one step (the
# callable QUORIX_TEST_PAUSE_AT, "module:attribute.path", its first call
# once QUORIX_TEST_PAUSE_SKIP calls are passed over, while a call of
# QUORIX_TEST_PAUSE_WITHIN is under way when that is given), writes
# QUORIX_TEST_PAUSE_MARK and waits there for the signal.
PAUSE_HOOK = '''
import importlib.util
import inspect
import os
import sys
import time

_AT = os.environ.get("QUORIX_TEST_PAUSE_AT", "")
_WITHIN = os.environ.get("QUORIX_TEST_PAUSE_WITHIN", "")
_state = {"skip": int(os.environ.get("QUORIX_TEST_PAUSE_SKIP", "0")), "depth": 0, "done": False}


def _pause():
    _state["done"] = True
    mark = os.environ["QUORIX_TEST_PAUSE_MARK"]
    with open(mark + ".part", "w") as f:
        f.write(str(os.getpid()))
    os.rename(mark + ".part", mark)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        time.sleep(0.01)


def _at(func):
    def paused(*args, **kwargs):
        if not _state["done"] and (not _WITHIN or _state["depth"] > 0):
            if _state["skip"] > 0:
                _state["skip"] -= 1
            else:
                _pause()
        return func(*args, **kwargs)
    return paused


def _within(func):
    def counted(*args, **kwargs):
        _state["depth"] += 1
        try:
            return func(*args, **kwargs)
        finally:
            _state["depth"] -= 1
    return counted


def _patch(module, path, wrap):
    owner = module
    for part in path[:-1]:
        owner = getattr(owner, part)
    raw = inspect.getattr_static(owner, path[-1])
    if isinstance(raw, classmethod):
        setattr(owner, path[-1], classmethod(wrap(raw.__func__)))
    elif isinstance(raw, staticmethod):
        setattr(owner, path[-1], staticmethod(wrap(raw.__func__)))
    else:
        setattr(owner, path[-1], wrap(raw))


_TARGETS = {}
for _spec, _wrap in ((_AT, _at), (_WITHIN, _within)):
    if _spec:
        _module, _, _path = _spec.partition(":")
        _TARGETS.setdefault(_module, []).append((_path.split("."), _wrap))


class _Finder:
    def find_spec(self, name, path=None, target=None):
        if name not in _TARGETS:
            return None
        sys.meta_path.remove(self)
        try:
            spec = importlib.util.find_spec(name)
        finally:
            sys.meta_path.insert(0, self)
        run = spec.loader.exec_module

        def exec_module(module):
            run(module)
            for attr_path, wrap in _TARGETS[name]:
                _patch(module, attr_path, wrap)

        spec.loader.exec_module = exec_module
        return spec


sys.meta_path.insert(0, _Finder())


class _HeldAtShutdown:
    """Collected with this module, late in the interpreter's shutdown (after
    its signal handling has ended): writes QUORIX_TEST_HOLD_MARK and waits
    there until QUORIX_TEST_HOLD_RELEASE exists."""

    def __init__(self, mark, release):
        self.mark, self.release = mark, release

    def __del__(self, _os=os, _time=time):
        _os.rename(self.mark + ".part", self.mark)
        deadline = _time.monotonic() + 120
        while not _os.path.exists(self.release) and _time.monotonic() < deadline:
            _time.sleep(0.01)


if os.environ.get("QUORIX_TEST_HOLD_MARK"):
    try:  # the command's process only, not a child
        os.close(os.open(os.environ["QUORIX_TEST_HOLD_MARK"] + ".part",
                         os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        _held = _HeldAtShutdown(os.environ["QUORIX_TEST_HOLD_MARK"],
                                os.environ["QUORIX_TEST_HOLD_RELEASE"])
    except FileExistsError:
        pass
'''

# Where a build is held: dbt's steps, then the command's own, then dbt's task
# before its first node. (callable, within, calls passed over) Ctrl-C while
# dbt loads the project: test_python_model_interrupts.py.
STEPS = {
    # The first nested record of the manifest that dbt saved last time:
    # mashumaro turns an interrupt there into a field error, which dbt takes
    # for a saved parse it cannot use.
    "dbt reads its saved parse": ("dbt_common.dataclass_schema:dbtClassMixin.__pre_deserialize__",
                                  "dbt.contracts.graph.manifest:Manifest.from_msgpack", 1),
    "origin links": ("quorix.config.origin_links:load_origin_links", "", 0),
    "placement": ("quorix.config.placement_planner:resolve_all_models", "", 0),
    "dbt's relation cache": ("dbt.task.runnable:GraphRunnableTask.populate_adapter_cache", "", 0),
}

SEED_ROWS = 300_000
SOURCE_ROWS = 1_000_000
MODEL = """
select s.id * 10000000 + r.range as id, s.name || '-' || r.range as label
from {{ source('lite', 'items') }} s cross join range(1500000) r
"""


def write_project(root: Path, hook: Path) -> None:
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(
        "name: stops\nversion: '1.0'\nprofile: stops\n"
        "models: {stops: {+materialized: table}}\n")
    outputs = {"wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main",
                      "keep_open": False},
               "lite": {"type": "sqlite", "path": "lite.db"}}
    (root / "profiles.yml").write_text(yaml.safe_dump({"stops": {"target": "wh",
                                                                 "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n  - name: lite\n    schema: main\n"
        "    config: {connection: lite}\n    tables: [{name: items}, {name: lots}]\n")
    (root / "models" / "picked.sql").write_text("select * from {{ source('lite', 'items') }}")
    (root / "models" / "named.sql").write_text("select id, upper(name) as name from {{ ref('picked') }}")
    (root / "models" / "big.sql").write_text(MODEL)
    (root / "seeds" / "colours.csv").write_text("id,colour\n1,red\n2,green\n")
    with open(root / "seeds" / "many.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["id", "label", "amount"])
        writer.writerows((i, f"label {i}", i * 0.25) for i in range(SEED_ROWS))
    (root / "models" / "from_lots.sql").write_text("select * from {{ source('lite', 'lots') }}")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table items (id integer, name text)")
        con.executemany("insert into items values (?, ?)", [(1, "a"), (2, "b")])
        con.execute("create table lots (id integer, label text)")
        con.executemany("insert into lots values (?, ?)",
                        ((i, f"label {i}") for i in range(SOURCE_ROWS)))
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(PAUSE_HOOK)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    require(*RUNNERS)
    base = tmp_path_factory.mktemp("stops")
    root = base / "proj"
    write_project(root, base / "hook")
    (base / "tmp").mkdir()
    # A first build leaves the saved parse that the next ones read.
    done = quorix(root, "build", "--exclude", "many", "big", "from_lots",
                  env={"TMPDIR": str(base / "tmp")})
    assert done.code == 0, done.out[-3000:] + done.err
    return root


def start(root: Path, args, env: dict) -> subprocess.Popen:
    environ = {**os.environ, "DBT_USE_COLORS": "false", "TMPDIR": str(root.parent / "tmp"), **env}
    environ.pop("DBT_PROFILES_DIR", None)
    return subprocess.Popen([str(QUORIX), *args], cwd=root, env=environ, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True, preexec_fn=default_sigint)


def stopped(root: Path, args, ready, signum, env: dict | None = None, what: str = "the step"):
    """`quorix ARGS` in a process group of its own, `signum` to that group
    once `ready(pid)` holds; (exit code, output)."""
    proc = start(root, args, env or {})
    try:
        wait_until(lambda: proc.poll() is not None or ready(proc.pid), 240, what)
        if proc.poll() is not None:
            out, _ = wait_or_kill(proc, 30, "the command's output")
            pytest.fail(f"the command ended before {what}: {out[-4000:]}")
        os.killpg(proc.pid, signum)
        out, _ = wait_or_kill(proc, 120, "the stopped command")
        return proc.returncode, out
    finally:
        kill_group(proc)


# Where a build is held once its summary is printed.
AFTER_SUMMARY = {
    "the damaged-cache check": ("quorix.cli.invocation:Invocation.set_cache_aside_if_damaged", "",
                                0),
    "the release of the cache": ("quorix.cli.invocation:Invocation.release", "", 0),
}


def held_build(root: Path, step: str, signum):
    at, within, skip = STEPS.get(step) or AFTER_SUMMARY[step]
    mark = root.parent / "paused"
    mark.unlink(missing_ok=True)
    (root / "target" / "run_results.json").unlink(missing_ok=True)
    path = os.pathsep.join(filter(None, [str(root.parent / "hook"), os.environ.get("PYTHONPATH")]))
    env = {"PYTHONPATH": path, "QUORIX_TEST_PAUSE_AT": at,
           "QUORIX_TEST_PAUSE_WITHIN": within, "QUORIX_TEST_PAUSE_SKIP": str(skip),
           "QUORIX_TEST_PAUSE_MARK": str(mark)}
    return stopped(root, ["build", "--exclude", "many", "big", "from_lots"], lambda pid: mark.exists(),
                   signum, env, f"the build reaching {step}")


def assert_one_line_stop(code: int, out: str) -> None:
    assert code == 2, out[-4000:]
    assert out.strip().splitlines()[-1] == LINE, out[-4000:]
    assert "Traceback" not in out, out[-4000:]


@pytest.mark.parametrize("step", list(STEPS))
def test_ctrl_c_at_each_step_of_start_up_ends_the_build(project, step):
    code, out = held_build(project, step, signal.SIGINT)
    assert_one_line_stop(code, out)
    # Nothing ran.
    assert not (project / "target" / "run_results.json").exists(), out[-4000:]


def test_sigterm_at_start_up_ends_the_build_as_ctrl_c_does(project):
    code, out = held_build(project, "dbt reads its saved parse", signal.SIGTERM)
    assert_one_line_stop(code, out)
    assert not (project / "target" / "run_results.json").exists(), out[-4000:]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_a_stop_after_the_summary_lets_the_command_end_with_its_own_code(project, signum):
    mark, release = project.parent / "held", project.parent / "release"
    for path in (mark, release, Path(f"{mark}.part")):
        path.unlink(missing_ok=True)
    path = os.pathsep.join(filter(None, [str(project.parent / "hook"),
                                         os.environ.get("PYTHONPATH")]))
    env = {"PYTHONPATH": path, "QUORIX_TEST_HOLD_MARK": str(mark),
           "QUORIX_TEST_HOLD_RELEASE": str(release)}
    proc = start(project, ["build", "-s", "colours"], env)
    try:
        wait_until(lambda: proc.poll() is not None or mark.exists(), 240,
                   "the command's shutdown")
        os.killpg(proc.pid, signum)
        release.touch()
        out, _ = wait_or_kill(proc, 60, "the command's end")
    finally:
        kill_group(proc)
    assert proc.returncode == 0, out[-4000:]
    assert "Completed successfully" in out and LINE not in out, out[-4000:]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
@pytest.mark.parametrize("step", list(AFTER_SUMMARY))
def test_a_signal_after_the_summary_keeps_its_outcome(project, step, signum):
    code, out = held_build(project, step, signum)
    assert code == 0, out[-4000:]
    # The summary is the last word.
    assert "Done. PASS=" in out.strip().splitlines()[-1], out[-4000:]
    assert LINE not in out and "Traceback" not in out, out[-4000:]


def test_a_second_command_of_the_project_is_refused_naming_the_first(project):
    """While one build holds the project's cache (held at its placement),
    another command that would use it ends at once with one line naming the
    first, never with DuckDB's lock error per model."""
    mark = project.parent / "paused"
    mark.unlink(missing_ok=True)
    path = os.pathsep.join(filter(None, [str(project.parent / "hook"),
                                         os.environ.get("PYTHONPATH")]))
    at, within, skip = STEPS["placement"]
    env = {"PYTHONPATH": path, "QUORIX_TEST_PAUSE_AT": at, "QUORIX_TEST_PAUSE_WITHIN": within,
           "QUORIX_TEST_PAUSE_SKIP": str(skip), "QUORIX_TEST_PAUSE_MARK": str(mark)}
    first = start(project, ["build", "-s", "picked", "named"], env)
    try:
        wait_until(lambda: first.poll() is not None or mark.exists(), 240, "the first build's hold")
        assert first.poll() is None, first.stdout.read()[-4000:]
        for args in (["run", "-s", "picked"], ["retract", "-s", "named"]):
            second = quorix(project, *args, env={"TMPDIR": str(project.parent / "tmp")})
            assert second.code == 2, second.out[-3000:] + second.err
            assert (f"held by another quorix command (pid {first.pid}: quorix build -s picked "
                    "named); run this one once it has ended") in second.err, second.err
            assert "Could not set lock" not in second.out + second.err
        os.killpg(first.pid, signal.SIGINT)
        out, _ = wait_or_kill(first, 120, "the first build")
        assert_one_line_stop(first.returncode, out)
    finally:
        kill_group(first)
    # The cache is free once the first has ended.
    done = quorix(project, "run", "-s", "picked", env={"TMPDIR": str(project.parent / "tmp")})
    assert done.code == 0, done.out[-3000:] + done.err


def seed_dirs(root: Path, pid: int | None = None) -> list[Path]:
    return list((root.parent / "tmp").glob(f"quorix-seed-{pid or ''}*"))


def engine_running(pid: int) -> bool:
    """Whether a Sling engine process of the command `pid` runs (its private
    files are named after the command's process)."""
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f"quorix-sling-{pid}-".encode() in f.read():
                    return True
        except OSError:
            continue
    return False


def loading_seed(root: Path):
    return lambda pid: bool(seed_dirs(root, pid)) and engine_running(pid)


def loading_model(root: Path):
    log = root / "logs" / "quorix.log"
    start = log.stat().st_size

    def ready(pid: int) -> bool:
        return LOADING in log.read_bytes()[start:].decode(errors="replace") and \
            engine_running(pid)

    return ready


def test_sigterm_during_a_seed_load_cleans_up_and_ends_as_ctrl_c_does(project):
    code, out = stopped(project, ["seed", "-s", "many"], loading_seed(project), signal.SIGTERM,
                        what="the seed's load")
    assert_one_line_stop(code, out)
    assert seed_dirs(project) == []
    assert list((project.parent / "tmp").glob("quorix-sling-*")) == []


def test_sigterm_during_a_model_load_cleans_up_and_ends_as_ctrl_c_does(project):
    code, out = stopped(project, ["run", "-s", "big"], loading_model(project), signal.SIGTERM,
                        what="the model's load")
    assert_one_line_stop(code, out)
    assert list((project / ".quorix" / "tmp").iterdir()) == []
    assert list((project.parent / "tmp").glob("quorix-sling-*")) == []


def extracting(root: Path):
    """Whether the engine writes a source's rows to Parquet through its
    DuckDB, which makes a scratch directory of its own."""
    def ready(pid: int) -> bool:
        try:  # the engine makes and removes directories while this looks
            made = any(root.parent.joinpath("tmp").rglob("duckdb*"))
        except OSError:
            return False
        return made and engine_running(pid)
    return ready


# A load killed with SIGKILL: (command, when it is loading).
KILLED = {"seed": (["seed", "-s", "many"], loading_seed),
          "extraction": (["run", "-s", "from_lots"], extracting)}


@pytest.mark.parametrize("load", list(KILLED))
def test_what_a_killed_load_leaves_is_swept_by_the_next_command(project, load):
    args, ready = KILLED[load]
    tmp = project.parent / "tmp"
    code, out = stopped(project, args, ready(project), signal.SIGKILL, what=f"the {load}'s load")
    assert code == -signal.SIGKILL, out[-4000:]
    assert list(tmp.iterdir()), "the killed load left nothing to sweep"
    if load == "seed":
        left = seed_dirs(project)
        assert left and all((d / "seed.csv").exists() for d in left)
    # Scratch of a process that still runs (this one's) is never touched.
    own = Path(tempfile.mkdtemp(prefix=f"quorix-seed-{os.getpid()}-", dir=tmp))
    done = quorix(project, "seed", "-s", "colours", env={"TMPDIR": str(tmp)})
    assert done.code == 0, done.out[-3000:] + done.err
    # Nothing else stays: the engine's own scratch (its DuckDB's too) went
    # with its run's directory.
    assert list(tmp.iterdir()) == [own]
    own.rmdir()
