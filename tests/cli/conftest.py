"""The quorix command run as a user runs it: the console script in a
subprocess, on copies of the demo project and on small projects."""

from __future__ import annotations

import dataclasses
import importlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest
import yaml

from ..conftest import kill_group, start_group, wait_or_kill, wait_until

REPO = Path(__file__).resolve().parents[2]
DEMO = REPO / "examples" / "shop"
QUORIX = Path(sys.executable).parent / "quorix"
DBT = Path(sys.executable).parent / "dbt"
RUNNERS = ["quorix.runners.node_executor", "quorix.runners.fixture_loader"]
ROAD_LINE = re.compile(r"QUORIX \[(?P<name>[^\]]+)\]: road (?P<road>\S+), target (?P<target>\S+)")


def require(*modules: str) -> None:
    """Imports the engine modules that the test drives in a child process: a
    module missing from the build fails the test here, naming it."""
    for module in modules:
        importlib.import_module(module)


@dataclasses.dataclass
class Outcome:
    code: int
    out: str
    err: str


def quorix(project: Path, *args: str, env: dict | None = None) -> Outcome:
    """One quorix command in `project` as its working directory."""
    environ = {**os.environ, "DBT_USE_COLORS": "false", "DBT_PRINTER_WIDTH": "120"}
    environ.pop("DBT_PROFILES_DIR", None)
    environ.update(env or {})
    done = subprocess.run([str(QUORIX), *args], cwd=project, env=environ, capture_output=True,
                          text=True, timeout=270)  # under the suite's per-test bound
    return Outcome(done.returncode, done.stdout, done.stderr)


def signalled_at(project: Path, args, env: dict, points, signum=signal.SIGINT,
                 bound: float = 120) -> tuple[int, str]:
    """`quorix ARGS` in a process group of its own (SIGINT and SIGTERM at their
    defaults), `signum` to that group once each of `points` (callables of the
    command's pid) holds in turn; a point that the command ends before sends
    nothing. The command must end within `bound` seconds of the last signal.
    (exit code, output)."""
    environ = {**os.environ, "DBT_USE_COLORS": "false", **env}
    environ.pop("DBT_PROFILES_DIR", None)
    proc = start_group([str(QUORIX), *args], cwd=project, env=environ, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        for n, point in enumerate(points):
            wait_until(lambda: proc.poll() is not None or point(proc.pid), 240,
                       f"signal {n + 1}'s point")
            if proc.poll() is not None:
                assert n > 0, "the command ended before the first signal: " + proc.stdout.read()
                break
            os.killpg(proc.pid, signum)
        out, _ = wait_or_kill(proc, bound, "the signalled command")
        return proc.returncode, out
    finally:
        kill_group(proc)


def assert_stopped_once(code: int, out: str) -> None:
    """A stopped command: exit code 2 and its one line, said once and last,
    and nothing that a crash or an escaped error prints."""
    line = "Error: the command was interrupted"
    assert code == 2, out[-4000:]
    assert out.strip().splitlines()[-1] == line and out.count(line) == 1, out[-4000:]
    for crash in ("terminate called", "Traceback", "Fatal Python error", "Exception ignored"):
        assert crash not in out, out[-4000:]


def plain_dbt(project: Path, *args: str) -> subprocess.CompletedProcess:
    """One command of plain dbt (dbt-duckdb) in `project`, its profiles there."""
    environ = {**os.environ, "DBT_USE_COLORS": "false"}
    environ.pop("DBT_PROFILES_DIR", None)
    return subprocess.run([str(DBT), *args, "--profiles-dir", str(project)], cwd=project,
                          env=environ, capture_output=True, text=True, timeout=270)


def run_results(project: Path) -> dict[str, dict]:
    """Node name -> its entry in the last command's run_results.json."""
    results = json.loads((project / "target" / "run_results.json").read_text())["results"]
    return {r["unique_id"].split(".")[-1]: r for r in results}


def roads(project: Path) -> dict[str, tuple[str, str]]:
    """Model name -> (road, target) that the last command placed it on."""
    lines = (project / "logs" / "quorix.log").read_text().splitlines()
    start = max(i for i, line in enumerate(lines) if re.search(r"QUORIX: quorix \S+ started", line))
    return {m["name"]: (m["road"], m["target"]) for m in map(ROAD_LINE.search, lines[start:]) if m}


def write_lite_project(root: Path, name: str, table: str, more_outputs: dict | None = None) -> None:
    """A project `name` in `root` (models/ made) on the DuckDB file wh.duckdb,
    with the source `lite`: the SQLite file lite.db, holding `table`; and
    `more_outputs` beside them."""
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        f"name: {name}\nversion: '1.0'\nprofile: {name}\n"
        f"models: {{{name}: {{+materialized: table}}}}\n")
    outputs = {"wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"},
               "lite": {"type": "sqlite", "path": "lite.db"}, **(more_outputs or {})}
    (root / "profiles.yml").write_text(yaml.safe_dump({name: {"target": "wh", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n  - name: lite\n    schema: main\n"
        f"    config: {{connection: lite}}\n    tables: [{{name: {table}}}]\n")


def pg_schema_output(pg, prefix: str, password_var: str) -> tuple[str, dict]:
    """A new schema `<prefix>_<random>` on the test server, and a profile
    output on it whose password is read from the variable `password_var`."""
    import secrets

    schema = f"{prefix}_{secrets.token_hex(4)}"
    pg.execute(f"create schema {schema}")
    return schema, dict(type="postgres", host=pg.host, port=pg.port, user=pg.user,
                        password="{{ env_var('%s') }}" % password_var, dbname=pg.dbname,
                        schema=schema)


def write_three_sources_project(root: Path, name: str, table: str, pg_output: dict,
                                targets: dict) -> None:
    """A project `name` in `root` (write_lite_project) with three sources
    holding `table`: `lite`, `duck` (the DuckDB file src.duckdb, under its
    own database `src`, which tells it apart from `lite` in a model's SQL)
    and `pgs` (the output `pg`, `pg_output`, in its schema); and the outputs
    `targets`."""
    write_lite_project(root, name, table, {
        "pg": pg_output, "duck": {"type": "duckdb", "path": "src.duckdb", "schema": "main"},
        **targets})
    (root / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n" + "".join(
            f"  - name: {source}\n"
            + ("    database: src\n" if source == "duck" else "")
            + f"    schema: {pg_output['schema'] if source == 'pgs' else 'main'}\n"
            f"    config: {{connection: {'pg' if source == 'pgs' else source}}}\n"
            f"    tables: [{{name: {table}}}]\n" for source in ("lite", "duck", "pgs")))


def copy_demo(dest: Path) -> Path:
    project = dest / "shop"
    shutil.copytree(DEMO, project, ignore=shutil.ignore_patterns("data", "target", "logs",
                                                                  ".quorix"))
    subprocess.run([sys.executable, "make_data.py"], cwd=project, check=True, timeout=120)
    return project
