"""Incremental federated models whose filter compares a point in time with
the newest one they hold: sources whose session reads times in another zone
than UTC (PostgreSQL databases west and east of UTC, where the comparison
goes to the source) and SQLite date-times in each text form that the engine
accepts (compared in the cache). After a second run the target holds every
source row once: none lost, none taken again."""

from __future__ import annotations

import datetime as dt
import sqlite3

import duckdb
import pytest

from .conftest import close_project, open_project, write_project

pytestmark = [pytest.mark.postgres, pytest.mark.sling]

ZONES = {"west": "America/New_York", "east": "Asia/Tokyo"}

MODEL = """
{{{{ config(materialized='incremental', incremental_strategy='append') }}}}
select id, updated_at from {{{{ source('{source}', '{table}') }}}}
{{% if is_incremental() %}}
where updated_at > (select max(updated_at) from {{{{ this }}}})
{{% endif %}}
"""

# PostgreSQL timestamptz rows: (id, instant in UTC); the second is the
# watermark after the first run, the third arrives 1.5 h after it.
PG_FIRST = [(1, "2024-01-05 10:00:00+00"), (2, "2024-01-05 17:00:00+00")]
PG_LATER = [(3, "2024-01-05 18:30:00+00")]

# SQLite DATETIME rows in one text form per case: (id, text). The second
# row's instant is the watermark after the first run; the third is newer
# (by a microsecond where the form has six fraction digits).
SQLITE_CASES = {
    "t_form": ([(1, "2024-01-05T01:00:00"), (2, "2024-01-05T10:00:00")],
               [(3, "2024-01-05T10:00:01")]),
    "t_micro": ([(1, "2024-01-05T01:00:00.000009"), (2, "2024-01-05T10:00:00.000001")],
                [(3, "2024-01-05T10:00:00.000002")]),
    "z_suffix": ([(1, "2024-01-05 01:00:00Z"), (2, "2024-01-05 10:00:00Z")],
                 [(3, "2024-01-05 10:00:00.000001Z")]),
    "offset_fraction": ([(1, "2024-01-05T01:00:00.5+00:00"), (2, "2024-01-05T10:00:00.250+00:00")],
                        [(3, "2024-01-05T10:00:00.251+00:00")]),
    "date_alone": ([(1, "2024-01-04"), (2, "2024-01-05T06:00:00")],
                   [(3, "2024-01-06")]),
}


def pg_model(side):
    return f"pg_{side}"


@pytest.fixture(scope="module")
def project(postgres_server, tmp_path_factory):
    pg = postgres_server
    root = tmp_path_factory.mktemp("wm") / "project"
    outputs = {
        "wh": {"type": "duckdb", "path": str(root / "wh.duckdb"), "schema": "main",
               "keep_open": False},
        "lite_src": {"type": "sqlite", "path": str(root / "src.db")},
        "duck_src": {"type": "duckdb", "path": str(root / "src.duckdb"), "schema": "main"},
    }
    sources = ["version: 2", "sources:"]
    for side, zone in ZONES.items():
        database = f"qx_wm_{side}"
        pg.execute(f"drop database if exists {database}")
        pg.execute(f"create database {database}")
        pg.execute(f"alter database {database} set timezone = '{zone}'")
        pg.execute("create table ev (id int, updated_at timestamptz)", dbname=database)
        for row in PG_FIRST:
            pg.execute("insert into ev values (%s, %s)", row, dbname=database)
        outputs[f"pg_{side}"] = pg.output(dbname=database, schema="public")
        sources += [f"  - name: {side}", "    schema: public",
                    f"    meta: {{connection: pg_{side}}}", "    tables: [{name: ev}]"]
    sources += ["  - name: lite", "    schema: main", "    meta: {connection: lite_src}",
                "    tables:"] + [f"      - name: {case}" for case in SQLITE_CASES]
    with sqlite3.connect(root.parent / "src.db") as con:
        for case, (first, _later) in SQLITE_CASES.items():
            con.execute(f"create table {case} (id integer, updated_at datetime)")
            con.executemany(f"insert into {case} values (?, ?)", first)
    sources += ["  - name: duck", "    schema: main", "    meta: {connection: duck_src}",
                "    tables: [{name: ev}]"]
    with duckdb.connect(str(root.parent / "src.duckdb")) as con:
        con.execute("create table ev (id integer, updated_at timestamptz)")
        con.executemany("insert into ev values (?, ?::timestamptz)", PG_FIRST)
    models = {pg_model(side): MODEL.format(source=side, table="ev") for side in ZONES}
    models["duck_tz"] = MODEL.format(source="duck", table="ev")
    models.update({f"lite_{case}": MODEL.format(source="lite", table=case)
                   for case in SQLITE_CASES})
    write_project(root, "wmproj", outputs, "\n".join(sources) + "\n", models)
    (root.parent / "src.db").rename(root / "src.db")
    (root.parent / "src.duckdb").rename(root / "src.duckdb")
    project = open_project(root, pg)
    yield project
    close_project(project)
    for side in ZONES:
        pg.execute(f"drop database if exists qx_wm_{side}")


def run_twice(project, name, add_rows):
    for step in ("first run", "second run"):
        result = project.run(name)
        assert result.status == "success", (name, step, result.message)
        if step == "first run":
            add_rows()
    return project.warehouse(f"select id, updated_at from main.{name} order by id, updated_at")


@pytest.mark.parametrize("side", list(ZONES))
def test_postgres_sessions_off_utc_take_each_row_once(project, side):
    database = f"qx_wm_{side}"

    def add_rows():
        for row in PG_LATER:
            project.pg.execute("insert into ev values (%s, %s)", row, dbname=database)

    rows = run_twice(project, pg_model(side), add_rows)
    want = project.pg.execute(
        "select id, updated_at from ev order by id, updated_at", dbname=database)
    assert [(i, t.timestamp()) for i, t in rows] == [(i, t.timestamp()) for i, t in want]


def test_duckdb_source_in_another_zone_takes_each_row_once(project, monkeypatch):
    # The engine's DuckDB session reads the source in the zone of its
    # environment; the watermark is read here, in this process's zone.
    monkeypatch.setenv("TZ", "Asia/Tokyo")
    path = str(project.root / "src.duckdb")

    def add_rows():
        with duckdb.connect(path) as con:
            con.executemany("insert into ev values (?, ?::timestamptz)", PG_LATER)

    rows = run_twice(project, "duck_tz", add_rows)
    with duckdb.connect(path, read_only=True) as con:
        want = con.execute("select id, updated_at from ev order by id").fetchall()
    assert [(i, t.timestamp()) for i, t in rows] == [(i, t.timestamp()) for i, t in want]


@pytest.mark.parametrize("case", list(SQLITE_CASES))
def test_sqlite_text_forms_take_each_row_once(project, case):
    first, later = SQLITE_CASES[case]

    def add_rows():
        with sqlite3.connect(project.root / "src.db") as con:
            con.executemany(f"insert into {case} values (?, ?)", later)

    rows = run_twice(project, f"lite_{case}", add_rows)
    want = [(i, dt.datetime.fromisoformat(text).replace(tzinfo=None)) for i, text in first + later]
    assert rows == want
