"""Tables on PostgreSQL changed by a transaction that began before the
engine's load and committed after it: its rows carry a transaction id older
than the load's, and the count may stay the same. The next run sees the
change all the same: an incremental model reads its watermark from the
table as it stands (rows deleted and older rows inserted, an update in
place), and a Python model reads its upstream as the target holds it; each
is compared with what dbt's own SQL makes of the table."""

from __future__ import annotations

import shutil
import sqlite3
import textwrap

import pytest
import yaml

from .conftest import RUNNERS, quorix, require, run_results

pytestmark = pytest.mark.postgres

OUT = "older_txn_out"

APPEND_SQL = """
{{ config(materialized='incremental', incremental_strategy='append') }}
select id, payload from {{ source('lite', 'src_kept') }}
{% if is_incremental() %}
where id > (select max(id) from {{ this }})
{% endif %}
"""

STAMPED_SQL = """
{{ config(materialized='incremental', incremental_strategy='delete+insert', unique_key='id') }}
select id, payload, updated_at from {{ source('lite', 'src_stamped') }}
{% if is_incremental() %}
where updated_at > (select max(updated_at) from {{ this }})
{% endif %}
"""

UPSTREAM_SQL = "select id, payload from {{ source('lite', 'src_up') }}\n"

DOWNSTREAM_PY = """
def model(dbt, session):
    dbt.config(materialized="table")
    return dbt.ref("up").df()
"""


def stamp(i):
    return f"2024-01-{1 + i // 24:02d} {i % 24:02d}:00:00"


def add_rows(root, ids):
    with sqlite3.connect(root / "lite.db") as con:
        con.executemany("insert into src_kept values (?, ?)", [(i, f"kept {i}") for i in ids])
        con.executemany("insert into src_stamped values (?, ?, ?)",
                        [(i, f"stamped {i}", stamp(i)) for i in ids])
        con.executemany("insert into src_up values (?, ?)", [(i, f"up {i}") for i in ids])


def source_rows(root, table):
    with sqlite3.connect(root / "lite.db") as con:
        return con.execute(f"select * from {table} order by id").fetchall()


@pytest.fixture(scope="module")
def project(postgres_server, tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("older_txn") / "proj"
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        "name: older_txn\nversion: '1.0'\nprofile: older_txn\n"
        "models: {older_txn: {+materialized: table}}\n")
    outputs = {"pg": postgres_server.output(schema=OUT),
               "lite": {"type": "sqlite", "path": str(root / "lite.db")}}
    (root / "profiles.yml").write_text(yaml.safe_dump({"older_txn": {"target": "pg",
                                                                     "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(yaml.safe_dump({"version": 2, "sources": [{
        "name": "lite", "schema": "main", "config": {"connection": "lite"},
        "tables": [{"name": t} for t in ("src_kept", "src_stamped", "src_up")]}]}))
    for name, text in (("kept.sql", APPEND_SQL), ("stamped.sql", STAMPED_SQL),
                       ("up.sql", UPSTREAM_SQL), ("down.py", DOWNSTREAM_PY)):
        (root / "models" / name).write_text(textwrap.dedent(text))
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table src_kept (id integer, payload text)")
        con.execute("create table src_stamped (id integer, payload text, updated_at timestamp)")
        con.execute("create table src_up (id integer, payload text)")
    add_rows(root, range(1, 101))
    postgres_server.execute(f"drop schema if exists {OUT} cascade")
    done = quorix(root, "run")
    assert done.code == 0, done.out[-4000:] + done.err
    yield root
    postgres_server.execute(f"drop schema if exists {OUT} cascade")
    shutil.rmtree(root.parent, ignore_errors=True)


def on_target(pg, sql):
    return [tuple(row) for row in pg.execute(sql) or []]


@pytest.fixture(scope="module")
def edited(project, postgres_server):
    """A session begins a transaction and takes its id; quorix then loads
    new rows into every table (to completion); the session then edits the
    tables and commits. Of kept, 50 of the rows that load wrote are deleted
    (others stay: the newest writer of a row is still the load). What dbt's
    SQL would make of the tables so edited is read before the next run."""
    pg, root = postgres_server, project
    session = pg.connect()
    session.autocommit = False
    try:
        with session.cursor() as cur:
            cur.execute("select txid_current()")
            add_rows(root, range(101, 201))
            done = quorix(root, "run", "-s", "kept", "stamped", "up")
            assert done.code == 0, done.out[-4000:] + done.err
            # The 50 newest rows deleted and 50 older ones inserted: the count kept.
            cur.execute(f"delete from {OUT}.kept where id > 150")
            cur.execute(f"insert into {OUT}.kept select -g, 'older ' || g"
                        " from generate_series(1, 50) g")
            cur.execute(f"update {OUT}.stamped set updated_at = '2030-01-01',"
                        " payload = 'edited' where id = 5")
            cur.execute(f"update {OUT}.up set payload = 'edited ' || id where id % 10 = 0")
        session.commit()
    finally:
        session.close()
    add_rows(root, range(201, 206))
    expected = {table: dbt_would_make(pg, root, table, mark) for table, mark in MARKS.items()}
    done = quorix(root, "run", "-s", "kept", "stamped", "down")
    assert done.code == 0, done.out[-4000:] + done.err
    return expected, run_results(root)


# The incremental models: the greatest mark of the table as text compares
# with the source's, and the mark's place in a row.
MARKS = {"kept": ("max(id)", 0), "stamped": ("max(updated_at)::text", 2)}


def table_rows(pg, table):
    return on_target(pg, f"select id, payload{', updated_at::text' if table == 'stamped' else ''}"
                         f" from {OUT}.{table} order by id")


def dbt_would_make(pg, root, table, mark):
    """The table after dbt's run of the model: the source rows above the
    table's greatest mark replace the rows of their id (there are none in
    an append) or are added."""
    highest_sql, place = mark
    highest = on_target(pg, f"select {highest_sql} from {OUT}.{table}")[0][0]
    made = {row[0]: row for row in table_rows(pg, table)}
    taken = [row for row in source_rows(root, f"src_{table}") if row[place] > highest]
    made.update({row[0]: row for row in taken})
    return sorted(made.values()), len(taken)


@pytest.mark.parametrize("table", list(MARKS))
def test_an_incremental_model_reads_its_watermark_from_the_edited_table(edited, postgres_server,
                                                                         table):
    expected, results = edited
    rows, taken = expected[table]
    assert results[table]["message"] == f"SELECT {taken} (incremental)"
    assert table_rows(postgres_server, table) == rows


def test_a_python_model_reads_its_upstream_as_edited(edited, postgres_server):
    _, results = edited
    assert results["down"]["status"] == "success", results["down"]["message"]
    upstream = table_rows(postgres_server, "up")
    assert sum(payload.startswith("edited") for _, payload in upstream) == 20
    assert table_rows(postgres_server, "down") == upstream
