"""A model whose target is a SQLite output: no dbt adapter plugin for SQLite
installs beside this dbt-core, so the engine swaps the new table into the
file itself, in one transaction; what it cannot do there is refused before
anything is written. No scratch table is ever left in the user's file."""

from __future__ import annotations

import hashlib
import sqlite3

import pytest

from .conftest import RUNNERS, quorix, require, run_results, write_lite_project

# Text with quotes, a line break and non-ASCII letters, NULL beside empty
# text, doubles at the edges of their range (bit for bit), a decimal.
ROWS = [(1, "plain", 0.1, "x", 12.5), (2, "it's \"quoted\"\nand ä €", 1e300, "", -0.01),
        (3, "", 5e-324, None, None), (4, None, None, "z", 99999999.99),
        (5, "last", 1.7976931348623157e308, "e", 0.0)]

MODELS = {
    "built": "{{ config(target='out') }}"
             " select id, name, amount, note, price from {{ source('lite', 'items') }}",
    # sum() of integers is a HUGEINT in the cache.
    "totals": "{{ config(target='out') }}"
              " select count(*) as n, sum(id) as total from {{ source('lite', 'items') }}",
    "empty": "{{ config(target='out') }} select id, name from {{ source('lite', 'items') }} where id < 0",
    # Values a SQLite file would hold only changed.
    "too_big": "{{ config(target='out') }}"
               " select id, 99999999999999999999 * id as big from {{ source('lite', 'items') }}",
    "too_fine": "{{ config(target='out') }}"
                " select id, cast('0.12345678901234567' as decimal(18, 17)) as fine"
                " from {{ source('lite', 'items') }}",
    "grown": "{{ config(target='out', materialized='incremental') }}"
             " select id, name from {{ source('lite', 'items') }}"
             " {% if is_incremental() %} where id > (select max(id) from {{ this }}) {% endif %}",
}


def file_rows(path, sql):
    with sqlite3.connect(path) as con:
        return con.execute(sql).fetchall()


def scratch(path):
    return file_rows(path, "select name from sqlite_master where name like '%quorix%'")


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("sqlite_target") / "project"
    write_lite_project(root, "lite_out", "items", {"out": {"type": "sqlite", "path": "out.db"}})
    for name, sql in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table items"
                    " (id integer, name text, amount real, note text, price decimal(10,2))")
        con.executemany("insert into items values (?, ?, ?, ?, ?)",
                        [row[:4] + (None if row[4] is None else str(row[4]),) for row in ROWS])
    return root


def test_a_sqlite_target_is_built_in_its_file(project):
    out = project / "out.db"
    done = quorix(project, "run", "-s", "built", "empty", "totals")
    assert done.code == 0, done.out[-3000:] + done.err
    assert file_rows(out, "select * from built order by id") == ROWS
    assert file_rows(out, "select typeof(id), typeof(amount) from built where id = 1") == [
        ("integer", "real")]
    assert file_rows(out, "select n, total, typeof(total) from totals") == [(5, 15, "integer")]
    assert file_rows(out, "select count(*) from empty") == [(0,)]
    assert [c[1] for c in file_rows(out, "pragma table_info(empty)")] == ["id", "name"]
    assert scratch(out) == []

    # Built again: the rows are replaced, and a view that reads the table
    # reads the new one.
    with sqlite3.connect(out) as con:
        con.execute("create view built_names as select name from built")
    with sqlite3.connect(project / "lite.db") as con:
        con.execute("insert into items values (6, 'six', 6.0, 'f', '6.00')")
    done = quorix(project, "run", "-s", "built")
    assert done.code == 0, done.out[-3000:] + done.err
    assert file_rows(out, "select * from built order by id") == ROWS + [(6, "six", 6.0, "f", 6)]
    assert file_rows(out, "select count(*) from built_names") == [(6,)]
    assert scratch(out) == []


def test_what_needs_the_missing_plugin_is_refused_before_anything_is_written(project):
    out = project / "out.db"
    done = quorix(project, "run", "-s", "grown")
    assert done.code == 0, done.out[-3000:] + done.err
    before = hashlib.md5(out.read_bytes()).hexdigest()
    with sqlite3.connect(project / "lite.db") as con:
        con.execute("insert into items values (7, 'seven', 7.0, 'g', '7.00')")

    done = quorix(project, "run", "-s", "grown")

    assert done.code == 1
    message = run_results(project)["grown"]["message"]
    assert "the dbt adapter plugin for 'sqlite' outputs is not installed, and an incremental" \
           " load into main.grown (a full build, --full-refresh, writes the file without it)" \
           " needs it; nothing was written" in message
    assert hashlib.md5(out.read_bytes()).hexdigest() == before
    done = quorix(project, "run", "-s", "grown", "--full-refresh")
    assert done.code == 0, done.out[-3000:] + done.err
    assert file_rows(out, "select id, name from grown order by id") == file_rows(
        project / "lite.db", "select id, name from items order by id")
    before = hashlib.md5(out.read_bytes()).hexdigest()

    done = quorix(project, "run", "-s", "too_big", "too_fine")

    assert done.code == 1
    results = run_results(project)
    assert "column 'big' (DECIMAL(38,0)) holds an integer beyond the 64 bits of a SQLite" \
           " file's integers, which would not reach main.too_big as it is" \
           in results["too_big"]["message"]
    assert "column 'fine' (DECIMAL(18,17)) holds a number that a SQLite file keeps only as" \
           " another double, which would not reach main.too_fine as it is" \
           in results["too_fine"]["message"]
    assert hashlib.md5(out.read_bytes()).hexdigest() == before
    assert scratch(out) == []
