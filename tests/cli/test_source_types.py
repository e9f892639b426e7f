"""Source columns arrive with the types and values their source's own
readers give them: a SQLite table of every affinity beside DuckDB's SQLite
scanner, and a PostgreSQL `char(n)` beside DuckDB's PostgreSQL scanner, on
every road (direct, federated, a Python model) into DuckDB, PostgreSQL and
a Parquet object."""

from __future__ import annotations

import sqlite3
import sys
from pathlib import Path

import duckdb
import pytest

from .conftest import (RUNNERS, pg_schema_output, quorix, require, roads, run_results,
                       write_lite_project)

pytestmark = pytest.mark.postgres

PASSWORD_VAR = "QUORIX_SOURCE_TYPES_PG_PASSWORD"

# Declared type -> the values of its column (one a row), and what the cache
# makes of it where that differs from DuckDB's SQLite scanner by design: a
# DECIMAL(p,s) keeps its decimal, a boolean its truth values. A column of no
# declared type takes the type of its values (the scanner reads BLOB): here
# it holds binary alone. Dates and date-times agree with the scanner.
KINDS = [
    ("SMALLINT", [9, 100, -32768, None], None),
    ("TINYINT", [100, -5, 0, None], None),
    ("MEDIUMINT", [-8388608, 8388607, 0, None], None),
    ("INT8", [2 ** 63 - 1, -2 ** 63, 0, None], None),
    ("UNSIGNED BIG INT", [2 ** 62, 1, 0, None], None),
    ("INT", [2 ** 40, -1, 0, None], None),
    ("CHARACTER(20)", ["abc", "", " x ", None], None),
    ("NVARCHAR(100)", ["xyz", "\\N", "a\r\nb", None], None),
    ("CLOB", ["clob", "", "007", None], None),
    ("FLOAT", [1.5, -0.5, 1e300, None], None),
    ("DOUBLE PRECISION", [2.25, 0.1, -1e-300, None], None),
    ("NUMERIC", [3, 4.5, -2, None], None),
    ("DECIMAL(10,5)", [1.12345, 2, -0.5, None], "DECIMAL(10,5)"),
    ("BOOLEAN", [1, 0, 1, None], "BOOLEAN"),
    ("DATE", ["2020-01-02", "1999-12-31", "0001-01-01", None], None),
    ("DATETIME", ["2020-01-02 03:04:05", "2020-01-02 03:04:05.5", "1970-01-01 00:00:00", None],
     None),
    ("", [b"\x00\xff", b"", b"x", None], None),
]
KIND_COLUMNS = [f"k{n}" for n in range(len(KINDS))]

# char(n) values, as inserted, and what PostgreSQL's own cast to text gives.
PADDED = [("ab", "ab"), ("", ""), ("abcde", "abcde"), (" a  ", " a"), (None, None)]

TARGETS = ("wh", "pg", "lake")


@pytest.fixture(scope="module")
def typed(tmp_path_factory, postgres_server):
    """The SQLite table `kinds` copied into DuckDB; the PostgreSQL table
    `padded` into each target, alone (the direct road, or pushed down to its
    own PostgreSQL), joined with `kinds` (the cache's road) and by a Python
    model."""
    require(*RUNNERS)
    pg = postgres_server
    schema, server = pg_schema_output(pg, "qx_types", PASSWORD_VAR)
    root = tmp_path_factory.mktemp("types") / "types"
    write_lite_project(root, "types", "kinds", {
        "pg": server, "lake": {"type": "filesystem", "path": "lake", "format": "parquet"}})
    (root / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n"
        "  - name: lite\n    schema: main\n    config: {connection: lite}\n"
        "    tables: [{name: kinds}]\n"
        f"  - name: pgs\n    schema: {schema}\n    config: {{connection: pg}}\n"
        "    tables: [{name: padded}]\n")
    models = {"kinds_to_wh": "select * from {{ source('lite', 'kinds') }}"}
    for target in TARGETS:
        config = f"{{{{ config(target='{target}') }}}} "
        models[f"padded_to_{target}"] = (
            config + "select id, c, ca[1] as ca1, b from {{ source('pgs', 'padded') }}")
        models[f"joined_to_{target}"] = (
            config + "select p.id, p.c, p.ca[1] as ca1, p.b from {{ source('pgs', 'padded') }} p"
            " join {{ source('lite', 'kinds') }} k on k.k0 = 9")
    for name, sql in models.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    (root / "models" / "padded_py.py").write_text(
        "def model(dbt, session):\n"
        "    dbt.config(materialized='table')\n"
        "    return dbt.source('pgs', 'padded').project('id, c, ca[1] AS ca1, b')\n")
    columns = ", ".join(f'{name} {kind[0]}' for name, kind in zip(KIND_COLUMNS, KINDS))
    with sqlite3.connect(root / "lite.db") as con:
        con.execute(f"create table kinds ({columns})")
        rows = list(zip(*(values for _, values, _ in KINDS)))
        con.executemany(f"insert into kinds values ({', '.join('?' * len(KINDS))})", rows)
    con.close()
    pg.execute(f"create table {schema}.padded (id int, c char(5), ca char(3)[], b bpchar)")
    for n, (value, _) in enumerate(PADDED, start=1):
        pg.execute(f"insert into {schema}.padded values (%s, %s, %s, %s)",
                   (n, value, None if value is None else [value[:3], None], value))
    try:
        done = quorix(root, "run", env={PASSWORD_VAR: pg.password})
        yield root, schema, done
    finally:
        pg.execute(f"drop schema if exists {schema} cascade")


def scanner():
    return duckdb.connect(config={"extension_directory":
                                  str(Path(sys.prefix) / "duckdb" / "extensions")})


def test_sqlite_columns_arrive_as_duckdbs_scanner_reads_them(typed):
    """Each affinity by SQLite's own rule: the declared types and values that
    arrive in a DuckDB target are those DuckDB's SQLite scanner reads."""
    root, _schema, done = typed
    assert done.code == 0, done.out[-4000:] + done.err[-2000:]
    with scanner() as con:
        con.execute(f"attach '{root / 'lite.db'}' as lite (type sqlite, read_only)")
        con.execute(f"attach '{root / 'wh.duckdb'}' as wh (read_only)")
        theirs = dict(con.execute("select column_name, column_type from"
                                  " (describe lite.kinds)").fetchall())
        ours = dict(con.execute("select column_name, column_type from"
                                " (describe wh.main.kinds_to_wh)").fetchall())
        scanned = con.execute("select * from lite.kinds order by rowid").fetchall()
        arrived = con.execute("select * from wh.main.kinds_to_wh").fetchall()
    own_design = {name: kind[2] for name, kind in zip(KIND_COLUMNS, KINDS) if kind[2]}
    assert ours == {**theirs, **own_design}
    # The values of a column typed by design as the scanner gives them.
    as_scanned = [int if design == "BOOLEAN" else float if design else None
                  for _declared, _values, design in KINDS]
    arrived = [tuple(v if v is None or to is None else to(v) for v, to in zip(row, as_scanned))
               for row in arrived]
    assert sorted(arrived, key=repr) == sorted(scanned, key=repr)


def arrived_padded(root, pg, schema: str, model: str, target: str) -> tuple[list, str]:
    """(id, c, ca1, b) of the model's rows, as text, and the type of c."""
    if target == "pg":
        rows = pg.execute(f"select id, c::text, ca1::text, b::text from {schema}.{model}"
                          " order by id")
        (kind,) = pg.execute("select data_type from information_schema.columns where"
                             " table_schema = %s and table_name = %s and column_name = 'c'",
                             (schema, model))[0]
        return [tuple(row) for row in rows], kind
    relation = (f"main.{model}" if target == "wh" else
                "read_parquet('%s')" % (root / "lake" / f"{model}.parquet" / "*.parquet"))
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        rows = con.execute(f"select id, c, ca1, b from {relation} order by id").fetchall()
        (kind,) = con.execute(f"select typeof(c) from {relation} limit 1").fetchone()
    return rows, kind


def test_a_postgres_char_arrives_as_its_own_text_on_every_road(typed, postgres_server):
    """char(n) (and bpchar) values without the blanks that pad them, as
    PostgreSQL's cast to text and DuckDB's PostgreSQL scanner give them, into
    every target; on the model's own PostgreSQL a pushed-down model keeps
    char(n), as dbt-postgres does, and the engine's roads give text."""
    root, schema, done = typed
    assert done.code == 0, done.out[-4000:] + done.err[-2000:]
    pg = postgres_server
    with scanner() as con:
        con.execute(f"attach 'host={pg.host} port={pg.port} user={pg.user} password={pg.password}"
                    f" dbname={pg.dbname}' as p (type postgres, read_only)")
        scanned = con.execute(f"select id, c, ca[1], b from p.{schema}.padded"
                              " order by id").fetchall()
    assert scanned == [(n, own, None if own is None else own[:3].rstrip(), own)
                       for n, (_, own) in enumerate(PADDED, start=1)]
    got = {}
    for source in ("padded", "joined"):
        for target in TARGETS:
            model = f"{source}_to_{target}"
            rows, kind = arrived_padded(root, pg, schema, model, target)
            got[model] = (roads(root)[model][0], kind, rows)
    rows, kind = arrived_padded(root, pg, schema, "padded_py", "wh")
    got["padded_py"] = (roads(root)["padded_py"][0], kind, rows)
    expected = {
        "padded_to_wh": ("sling_direct", "VARCHAR", scanned),
        "padded_to_pg": ("remote_delegate", "character", scanned),
        "padded_to_lake": ("federated_engine", "VARCHAR", scanned),
        "joined_to_wh": ("federated_engine", "VARCHAR", scanned),
        "joined_to_pg": ("sling_direct", "text", scanned),
        "joined_to_lake": ("federated_engine", "VARCHAR", scanned),
        "padded_py": ("script_engine", "VARCHAR", scanned),
    }
    assert got == expected
    assert all(r["status"] == "success" for r in run_results(root).values())
