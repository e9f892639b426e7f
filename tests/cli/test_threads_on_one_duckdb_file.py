"""`quorix build` with several threads on one DuckDB file: models loaded by
the engine into it and federated models reading a seed from it, beside
models that dbt runs on that file. The engine's loads, copies and probes of
the file take turns with each other and with dbt's connections, so no model
meets a lock or a connection of the file and every value arrives."""

from __future__ import annotations

import os
import re
import select
import sqlite3
import subprocess
import sys

import duckdb
import yaml

from ..conftest import kill_group, start_group, wait_until
from .conftest import QUORIX, RUNNERS, quorix, require, roads, run_results, write_lite_project

LOADED = [f"fed_{n}" for n in range(1, 7)]
DBT_RUN = ["home_1", "home_2", "home_3", "local_big"]
ROWS = 1000


def start_project(root, name: str, items: list[tuple[int, str]]) -> None:
    """The project `name` in `root`: its target the DuckDB file wh.duckdb,
    and the source lite.items (`items`) in the SQLite output lite."""
    write_lite_project(root, name, "items")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table items (id integer, name text)")
        con.executemany("insert into items values (?, ?)", items)
    con.close()


def write_project(root) -> None:
    start_project(root, "turns", [(i, f"name {i}") for i in range(1, ROWS + 1)])
    for n, name in enumerate(LOADED, 1):
        (root / "models" / f"{name}.sql").write_text(
            f"select id, name, id * {n} as v from {{{{ source('lite', 'items') }}}}")
    for n in range(1, 4):
        (root / "models" / f"home_{n}.sql").write_text(
            f"select count(*) as n, sum(v) as s from {{{{ ref('fed_{n}') }}}}")
    (root / "models" / "local_big.sql").write_text(
        "select range as id from range(3000000) where range % 7 = 0")


def test_loads_into_one_duckdb_file_take_turns(tmp_path):
    require(*RUNNERS)
    root = tmp_path / "turns"
    write_project(root)
    done = quorix(root, "build", "--threads", "3")
    output = done.out + done.err
    assert done.code == 0, output[-4000:]
    assert "Could not set lock" not in output and "stalled" not in output, output[-4000:]
    assert {name: r["status"] for name, r in run_results(root).items()} == {
        name: "success" for name in LOADED + DBT_RUN}
    placed = roads(root)
    assert all(placed[name][0] != "home_delegate" for name in LOADED), placed
    ids = sum(range(1, ROWS + 1))
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        for n, name in enumerate(LOADED, 1):
            assert con.execute(
                f"select count(*), sum(id), sum(v), md5(string_agg(name, ',' order by id))"
                f" from main.{name}").fetchone() == (
                ROWS, ids, ids * n, con.execute(
                    "select md5(string_agg('name ' || range, ',' order by range))"
                    f" from range(1, {ROWS + 1})").fetchone()[0]), name
        for n in range(1, 4):
            assert con.execute(f"select n, s from main.home_{n}").fetchone() == (ROWS, ids * n)


SEED_ROWS = 200
READERS = [f"reads_{n}" for n in range(1, 5)]
SEED_HOME = [f"counts_{n}" for n in range(1, 5)]


def seed_note(i: int) -> str | None:
    """The seed's note of row i: the text \\N (which an untyped copy turns
    into NULL), NULL, or plain text."""
    return "\\N" if i % 2 == 0 else None if i % 7 == 0 else f"n{i}"


def write_seed_project(root) -> None:
    start_project(root, "seeded", [(i, f"item {i}") for i in range(1, SEED_ROWS + 1)])
    (root / "seeds").mkdir()
    (root / "seeds" / "notes.csv").write_text("id,note\n" + "".join(
        f"{i},{seed_note(i) or ''}\n" for i in range(1, SEED_ROWS + 1)))
    for n, name in enumerate(READERS, 1):
        (root / "models" / f"{name}.sql").write_text(
            f"select s.id, s.note, i.name, {n} as k from {{{{ ref('notes') }}}} s"
            f" join {{{{ source('lite', 'items') }}}} i on i.id = s.id")
    for n, name in enumerate(SEED_HOME, 1):
        (root / "models" / f"{name}.sql").write_text(
            f"select count(*) as n, count(note) as notes, sum(id) * {n} as s"
            f" from {{{{ ref('notes') }}}}")


def test_a_seed_read_by_home_and_federated_models_under_threads(tmp_path):
    """Models that dbt runs on the DuckDB file and federated models that read
    the seed from it, at once under --threads 8, in a few rebuilds: every
    model builds and the federated ones hold the seed's values exactly."""
    require(*RUNNERS)
    root = tmp_path / "seeded"
    write_seed_project(root)
    notes = {i: seed_note(i) for i in range(1, SEED_ROWS + 1)}
    for attempt in range(3):
        done = quorix(root, "build", "--threads", "8")
        output = done.out + done.err
        assert done.code == 0, f"build {attempt + 1}: " + output[-4000:]
        assert {name: r["status"] for name, r in run_results(root).items()} == {
            name: "success" for name in ["notes", *READERS, *SEED_HOME]}, output[-4000:]
        placed = roads(root)
        assert all(placed[name][0] != "home_delegate" for name in READERS), placed
        assert all(placed[name][0] == "home_delegate" for name in SEED_HOME), placed
        with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
            for n, name in enumerate(READERS, 1):
                rows = con.execute(f"select id, note, name, k from main.{name}").fetchall()
                assert sorted(rows) == [(i, notes[i], f"item {i}", n) for i in notes], name
            for n, name in enumerate(SEED_HOME, 1):
                assert con.execute(f"select n, notes, s from main.{name}").fetchone() == (
                    SEED_ROWS, sum(1 for note in notes.values() if note is not None),
                    sum(range(1, SEED_ROWS + 1)) * n), name


INCREMENTAL = """
{{ config(materialized='incremental', incremental_strategy='append', target='tgt') }}
select id, name from {{ source('lite', 'items') }}
{% if is_incremental() %}
where id > (select max(id) from {{ this }})
{% endif %}
"""


def test_an_incremental_model_waits_for_its_target_file_held_by_another_process(tmp_path):
    """Another process holds the DuckDB file of an incremental model's target
    (not the default) as the run asks whether the model's table exists
    there: the run waits, says so in the log, and once the file is free takes
    exactly the new rows."""
    require(*RUNNERS)
    root = tmp_path / "held"
    start_project(root, "held", [(i, f"item {i}") for i in range(1, 4)])
    profiles = yaml.safe_load((root / "profiles.yml").read_text())
    profiles["held"]["outputs"]["tgt"] = {"type": "duckdb", "path": "tgt.duckdb", "schema": "main"}
    (root / "profiles.yml").write_text(yaml.safe_dump(profiles))
    (root / "models" / "inc_tgt.sql").write_text(INCREMENTAL)
    done = quorix(root, "run")
    assert done.code == 0, (done.out + done.err)[-4000:]
    with sqlite3.connect(root / "lite.db") as con:
        con.executemany("insert into items values (?, ?)", [(4, "it's"), (5, None)])
    con.close()
    log = root / "logs" / "quorix.log"
    log_size = log.stat().st_size
    holder = start_group([sys.executable, "-c", "import duckdb, sys; con = duckdb.connect(sys.argv[1]);"
                          " print('held', flush=True); sys.stdin.read()", str(root / "tgt.duckdb")],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    run = None
    try:
        assert select.select([holder.stdout], [], [], 60)[0], "the holder did not start in 60 s"
        assert holder.stdout.readline() == "held\n"
        run = start_group([str(QUORIX), "run"], cwd=root, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True,
                          env={**os.environ, "DBT_USE_COLORS": "false"})
        # The wait's line in the log is the moment to let the file go.
        wait_until(lambda: run.poll() is not None or
                   " is held (" in log.read_bytes()[log_size:].decode(errors="replace"),
                   120, "the run's wait for the held file")
        holder.stdin.close()
        holder.wait(timeout=60)
        output, _ = run.communicate(timeout=240)
    finally:
        kill_group(holder)
        holder.stdout.close()
        if run is not None:
            kill_group(run)
            run.stdout.close()
    assert run.returncode == 0, output[-4000:]
    text = log.read_bytes()[log_size:].decode("utf-8")
    tgt = re.escape(str(root / "tgt.duckdb"))
    assert re.search(rf"QUORIX: the DuckDB file {tgt} of target 'tgt' \(whether main\.inc_tgt"
                     r" exists\) is held \(IO Error: Could not set lock", text), text[-4000:]
    assert re.search(rf"QUORIX: the DuckDB file {tgt} of target 'tgt' \(whether main\.inc_tgt"
                     r" exists\) was free after \d+\.\d s", text), text[-4000:]
    with duckdb.connect(str(root / "tgt.duckdb"), read_only=True) as con:
        assert con.execute("select id, name from main.inc_tgt order by id").fetchall() == [
            (1, "item 1"), (2, "item 2"), (3, "item 3"), (4, "it's"), (5, None)]
