"""Ctrl-C and SIGTERM during a load (to the process group of a ``quorix``
command while the Sling engine loads a model's result or a seed into its
target), while a statement waits on another session's lock, and a source host
that accepts connections and never answers."""

from __future__ import annotations

import contextlib
import csv
import os
import signal
import sqlite3
import subprocess

import duckdb
import pytest
import yaml

from ..conftest import kill_group, start_group, wait_or_kill, wait_until
from .conftest import (QUORIX, RUNNERS, assert_stopped_once, quorix, require, run_results,
                       signalled_at)

PASSWORD_VAR = "QUORIX_INT_PG_PASSWORD"
SCHEMA = "int_out"
SOURCE_SCHEMA = "int_src"
SEED_ROWS = 300_000
LOADING = "Parquet \u2192 Sling: "

# A tiny source and a model that makes a few million rows of it in the
# cache, so that the engine's load into the target takes seconds.
MODEL = """
select s.id * 10000000 + r.range as id, s.name || '-' || r.range as label
from {{ source('lite', 'seeds') }} s cross join range(1500000) r
"""

# Models on PostgreSQL whose runs wait on another session's lock: one whose
# inputs all live there (created there as a query of its source, then swapped
# into place), and an incremental one built through the cache, whose run
# first reads its table's state on the target.
WAITING_MODELS = {
    "remote": "{{ config(target='pg') }} select id, note from {{ source('pgsrc', 'events') }}",
    "inc": "{{ config(target='pg', materialized='incremental') }}\n"
           "select id, name from {{ source('lite', 'seeds') }}\n"
           "{% if is_incremental() %} where id > (select max(id) from {{ this }}) {% endif %}\n",
}
# The same on the DuckDB target.
INC_WH = ("{{ config(target='wh', materialized='incremental') }}\n"
          "select id, name from {{ source('lite', 'seeds') }}\n"
          "{% if is_incremental() %} where id > (select max(id) from {{ this }}) {% endif %}\n")


@pytest.fixture(scope="module")
def project(postgres_server, tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("interrupts") / "proj"
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        "name: intr\nversion: '1.0'\nprofile: intr\nmodels: {intr: {+materialized: table}}\n")
    pg = postgres_server
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "keep_open": False},
        "pg": {"type": "postgres", "host": pg.host, "port": pg.port, "user": pg.user,
               "password": "{{ env_var('%s') }}" % PASSWORD_VAR, "dbname": pg.dbname,
               "schema": SCHEMA, "threads": 2},
        "lite": {"type": "sqlite", "path": "lite.db"},
        "dead": {"type": "postgres", "host": "127.0.0.1", "port": "{{ env_var('INT_DEAD_PORT') }}",
                 "user": "nobody", "password": "dead-secret", "dbname": "none",
                 "connect_timeout": 2},
    }
    profile = {"target": "{{ env_var('INT_TARGET', 'wh') }}", "outputs": outputs}
    (root / "profiles.yml").write_text(yaml.safe_dump({"intr": profile}))
    (root / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n  - name: lite\n    schema: main\n"
        "    config: {connection: lite}\n    tables: [{name: seeds}]\n"
        "  - name: dead\n    schema: public\n"
        "    config: {connection: dead}\n    tables: [{name: orders}]\n"
        f"  - name: pgsrc\n    schema: {SOURCE_SCHEMA}\n"
        "    config: {connection: pg}\n    tables: [{name: events}]\n")
    (root / "models" / "big.sql").write_text(MODEL)
    (root / "models" / "big_too.sql").write_text(MODEL)
    for name, sql in WAITING_MODELS.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    (root / "models" / "inc_wh.sql").write_text(INC_WH)
    (root / "seeds").mkdir()
    with open(root / "seeds" / "many.csv", "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["id", "label", "amount"])
        writer.writerows((i, f"label {i}", i * 0.25) for i in range(SEED_ROWS))
    (root / "seeds" / "few.csv").write_text("id,label\n1,a\n2,b\n")
    (root / "models" / "from_dead.sql").write_text("select * from {{ source('dead', 'orders') }}")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table seeds (id integer, name text)")
        con.executemany("insert into seeds values (?, ?)", [(1, "a"), (2, "b")])
    pg.execute(f"drop schema if exists {SCHEMA} cascade; drop schema if exists {SOURCE_SCHEMA} cascade;"
               f" create schema {SOURCE_SCHEMA}; create table {SOURCE_SCHEMA}.events as"
               " select g as id, 'e' || g as note from generate_series(1, 50) g")
    yield root, pg
    pg.execute(f"drop schema if exists {SCHEMA} cascade; drop schema if exists {SOURCE_SCHEMA} cascade")


def signalled(root, args, env: dict, ready, signum, bound: float = 120):
    """`quorix ARGS` in a process group of its own, `signum` to that group
    once `ready(pid)` holds; (exit code, output, the engine processes of the
    command left after it). The command must end within `bound` seconds."""
    environ = {**os.environ, "DBT_USE_COLORS": "false", "INT_DEAD_PORT": "1", **env}
    environ.pop("DBT_PROFILES_DIR", None)
    # SIGINT at its default in the command, whatever this process ignores.
    proc = start_group([str(QUORIX), *args], cwd=root, env=environ, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: proc.poll() is not None or ready(proc.pid), 240, "the awaited step")
        assert proc.poll() is None, "the command ended before the step: " + proc.stdout.read()
        os.killpg(proc.pid, signum)
        out, _ = wait_or_kill(proc, bound, "the stopped command")
        return proc.returncode, out, engine_processes(proc.pid)
    finally:
        kill_group(proc)


def loading(root):
    """Whether the engine's load into the target runs: its line is logged and
    its process is there."""
    log = root / "logs" / "quorix.log"
    start = log.stat().st_size if log.exists() else 0
    return lambda pid: (log.exists() and LOADING in log.read_text(errors="replace")[start:]
                        and bool(engine_processes(pid)))


def interrupted_run(root, env: dict, signum=signal.SIGINT):
    """`quorix run -s big`, `signum` once the engine's load runs."""
    return signalled(root, ["run", "-s", "big"], env, loading(root), signum)


def engine_processes(command_pid: int) -> list[str]:
    """Command lines of the Sling engine processes of one command still running
    (its replication files are named after its process)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if f"quorix-sling-{command_pid}-" in cmd:
            found.append(cmd)
    return found


@pytest.mark.parametrize("target", ["wh", "pg"])
def test_interrupt_during_a_load_changes_nothing_and_exits_2(project, target):
    root, pg = project
    code, out, left = interrupted_run(root, {"INT_TARGET": target, PASSWORD_VAR: pg.password})
    assert code == 2, out[-4000:]
    assert "terminate called" not in out and "Traceback" not in out, out[-4000:]
    assert "OK created" not in out, out[-4000:]
    assert left == []
    if target == "pg":
        assert pg.execute("select to_regclass(%s)", (f"{SCHEMA}.big",)) == [(None,)]
        assert scratch_tables(pg) == []
    else:
        with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
            assert con.execute("select count(*) from information_schema.tables "
                               "where table_name = 'big'").fetchone() == (0,)
    # The interrupted run leaves no result file behind.
    assert list((root / ".quorix" / "tmp").glob("result_*")) == []


def test_a_source_that_never_answers_fails_its_model_soon_naming_host_and_port(project,
                                                                            silent_listener):
    """The model tries the silent host once (one connect_timeout), not once
    per probe, retry and engine run."""
    root, pg = project
    silent_port, accepted = silent_listener
    # Settings that make whole dbt credentials (a port as a number, a
    # schema): the probes of the source (column types, key ranges) then try
    # the host too.
    profiles = root / "profiles.yml"
    written = profiles.read_text()
    parsed = yaml.safe_load(written)
    parsed["intr"]["outputs"]["dead"].update(port=silent_port, schema="public")
    profiles.write_text(yaml.safe_dump(parsed))
    try:
        done = quorix(root, "run", "-s", "from_dead",
                      env={PASSWORD_VAR: pg.password, "QUORIX_SLING_STALL_SECONDS": "300"})
    finally:
        profiles.write_text(written)
    assert done.code == 1, done.out[-3000:] + done.err
    assert len(accepted) == 1, done.out[-3000:]
    message = run_results(root)["from_dead"]["message"]
    assert f"127.0.0.1:{silent_port} did not answer within connect_timeout (2 s)" in message, (
        message)
    assert "dead-secret" not in done.out + done.err + (root / "logs" / "quorix.log").read_text()


def assert_one_line_stop(code: int, out: str) -> None:
    assert code == 2, out[-4000:]
    assert out.strip().splitlines()[-1] == "Error: the command was interrupted", out[-4000:]
    assert "Traceback" not in out and "terminate called" not in out, out[-4000:]


def scratch_tables(pg) -> list:
    """The engine's tables (and the Sling engine's staging tables) on the server."""
    return pg.execute("select table_schema, table_name from information_schema.tables"
                      " where table_name like '%%quorix%%' and table_schema in (%s, %s)"
                      " order by 1, 2", (SCHEMA, SOURCE_SCHEMA))


def contents(pg, table: str):
    return pg.execute(f"select count(*), md5(string_agg(t::text, ',' order by t::text))"
                      f" from {table} t")


@contextlib.contextmanager
def locked(pg, table: str, mode: str = "access exclusive"):
    """Another session holds `table` in `mode` (ACCESS EXCLUSIVE: no other
    session reads it) until the block ends; yields a check that some
    backend waits for a lock on it."""
    con = pg.connect()
    try:
        con.autocommit = False
        with con.cursor() as cur:
            cur.execute(f"lock table {table} in {mode} mode")
        yield lambda pid: bool(pg.execute(
            "select 1 from pg_locks where not granted and relation = %s::regclass", (table,)))
    finally:
        con.rollback()
        con.close()


@pytest.fixture(scope="module")
def built(project):
    root, pg = project
    done = quorix(root, "run", "-s", "remote", "inc", "inc_wh",
                  env={PASSWORD_VAR: pg.password, "INT_DEAD_PORT": "1"})
    assert done.code == 0, done.out[-3000:] + done.err
    return root, pg


# What the command waits on: (its arguments, the table another session
# locks, the signal). The retract drops its table on the main thread.
WAITS = {
    "the remote road's query of its source": (["run", "-s", "remote"], f"{SOURCE_SCHEMA}.events",
                                              signal.SIGINT),
    "the swap into the target": (["run", "-s", "remote"], f"{SCHEMA}.remote", signal.SIGTERM),
    "the state scan of an incremental model": (["run", "-s", "inc"], f"{SCHEMA}.inc",
                                               signal.SIGINT),
    "a retract's drop, SIGINT": (["retract", "-s", "remote"], f"{SCHEMA}.remote", signal.SIGINT),
    "a retract's drop, SIGTERM": (["retract", "-s", "remote"], f"{SCHEMA}.remote",
                                  signal.SIGTERM),
}


@pytest.mark.parametrize("case", list(WAITS))
def test_a_stop_ends_a_statement_that_waits_on_a_lock(built, case):
    root, pg = built
    args, table, signum = WAITS[case]
    before = {t: contents(pg, t) for t in (f"{SCHEMA}.remote", f"{SCHEMA}.inc")}
    with locked(pg, table) as waiting:
        # The lock outlives the bound: only a cancelled statement ends in time.
        code, out, left = signalled(root, args, {PASSWORD_VAR: pg.password}, waiting, signum,
                                    bound=30)
    assert_one_line_stop(code, out)
    assert left == []
    assert {t: contents(pg, t) for t in before} == before
    assert scratch_tables(pg) == []


# Loads into PostgreSQL stopped once the engine's staging table is there.
LOADS = {"model": (["run", "-s", "big"], signal.SIGTERM, "big"),
         "seed": (["seed", "-s", "many"], signal.SIGINT, "many")}


@pytest.mark.parametrize("case", list(LOADS))
def test_a_stop_during_a_load_leaves_no_scratch_table(project, case):
    root, pg = project
    args, signum, table = LOADS[case]

    def staging(pid: int) -> bool:
        return (any(name.startswith(f"{table}__") for _, name in scratch_tables(pg))
                and bool(engine_processes(pid)))

    code, out, left = signalled(root, args, {"INT_TARGET": "pg", PASSWORD_VAR: pg.password},
                                staging, signum)
    assert_one_line_stop(code, out)
    assert left == []
    assert scratch_tables(pg) == []
    assert pg.execute("select to_regclass(%s)", (f"{SCHEMA}.{table}",)) == [(None,)]


def test_a_seed_stopped_while_it_empties_its_table_says_so_and_keeps_its_rows(project):
    """The seed's table stands: its rows are replaced in place, and the
    statement that empties it waits on another session's lock (one that
    lets every earlier step read the table)."""
    root, pg = project
    env = {"INT_TARGET": "pg", PASSWORD_VAR: pg.password, "INT_DEAD_PORT": "1"}
    done = quorix(root, "seed", "-s", "few", env=env)
    assert done.code == 0, done.out[-3000:] + done.err
    before = contents(pg, f"{SCHEMA}.few")
    with locked(pg, f"{SCHEMA}.few", "access share") as waiting:
        code, out, left = signalled(root, ["seed", "-s", "few"], env, waiting, signal.SIGINT,
                                    bound=30)
    assert_one_line_stop(code, out)
    assert left == []
    failed = [line for line in out.splitlines() if "Seed failed" in line]
    assert len(failed) == 1, out[-4000:]
    said = f"few.csv into table {SCHEMA}.few was interrupted; the table keeps its previous rows"
    assert said in failed[0], failed
    assert "--full-refresh" not in out and "do not fit" not in out, out[-4000:]
    assert contents(pg, f"{SCHEMA}.few") == before
    assert scratch_tables(pg) == []


# Stops of two and three signals, each once the command has reached a point:
# the first while the step runs, a further one at once or once the first has
# ended what the step waited on (the engine's process, the waiting
# statement), while the command cancels and waits for its runs. Each
# sequence is tried REPEATS times: a crash there shows in some runs only.
REPEATS = 2


def now(pid: int) -> bool:
    return True


def repeated_stops(root, args, env: dict, ready, ended, check) -> None:
    """`quorix ARGS` stopped by each sequence of signals, REPEATS times:
    `ready()` makes the first one's point; every stop ends with exit code 2
    and the one line once, and `check()` holds."""
    for _ in range(REPEATS):
        for later in ([now], [ended], [now, ended]):
            code, out = signalled_at(root, args, env, [ready(), *later])
            assert_stopped_once(code, out)
            check()


def test_repeated_signals_during_loads_into_postgres_end_the_command_once(project):
    root, pg = project
    env = {"INT_TARGET": "pg", PASSWORD_VAR: pg.password, "INT_DEAD_PORT": "1"}

    def nothing_left(*tables):
        def check():
            assert scratch_tables(pg) == []
            for table in tables:
                assert pg.execute("select to_regclass(%s)", (f"{SCHEMA}.{table}",)) == [(None,)]
        return check

    def engine_ended(pid: int) -> bool:
        return not engine_processes(pid)

    # Two models loading at once.
    repeated_stops(root, ["run", "-s", "big", "big_too"], env, lambda: loading(root),
                   engine_ended, nothing_left("big", "big_too"))
    # A seed.
    repeated_stops(root, ["seed", "-s", "many"], env,
                   lambda: lambda pid: (any(n.startswith("many__") for _, n in scratch_tables(pg))
                                        and bool(engine_processes(pid))),
                   engine_ended, nothing_left("many"))


def test_repeated_signals_while_a_remote_model_waits_end_the_command_once(built):
    root, pg = built
    table = f"{SOURCE_SCHEMA}.events"
    before = contents(pg, f"{SCHEMA}.remote")
    with locked(pg, table) as waiting:
        repeated_stops(root, ["run", "-s", "remote"],
                       {PASSWORD_VAR: pg.password, "INT_DEAD_PORT": "1"}, lambda: waiting,
                       lambda pid: not waiting(pid), lambda: None)
    assert contents(pg, f"{SCHEMA}.remote") == before
    assert scratch_tables(pg) == []


@pytest.mark.parametrize("target", ["pg", "wh"])
def test_a_run_that_loads_nothing_drops_what_a_stopped_load_left(built, target):
    """The scratch tables of a load that was stopped or killed (the engine's
    and the Sling engine's staging table beside it) go with the next run of
    the model, also one that has no new rows to load."""
    root, pg = built
    model = "inc" if target == "pg" else "inc_wh"
    left = [f"{model}__quorix_tmp", f"{model}__quorix_tmp_tmp"]
    if target == "pg":
        for table in left:
            pg.execute(f"create table {SCHEMA}.{table} as select 1 as id")
        before = contents(pg, f"{SCHEMA}.{model}")
    else:
        with duckdb.connect(str(root / "wh.duckdb")) as con:
            for table in left:
                con.execute(f"create table main.{table} as select 1 as id")
            before = con.execute(f"select * from main.{model} order by id").fetchall()
    done = quorix(root, "run", "-s", model, env={PASSWORD_VAR: pg.password, "INT_DEAD_PORT": "1"})
    assert done.code == 0, done.out[-3000:] + done.err
    assert "no new rows" in (root / "logs" / "quorix.log").read_text(), done.out[-3000:]
    if target == "pg":
        assert scratch_tables(pg) == []
        assert contents(pg, f"{SCHEMA}.{model}") == before
    else:
        with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
            assert con.execute("select table_name from information_schema.tables "
                               "where table_name like '%quorix%'").fetchall() == []
            assert con.execute(f"select * from main.{model} order by id").fetchall() == before
