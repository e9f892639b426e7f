"""A damaged cache file (emptied, overwritten, cut): the next command moves
it aside, says so once, and builds the cache again from the targets."""

from __future__ import annotations

import os
import sqlite3

import duckdb
import pytest

from .conftest import RUNNERS, quorix, require, write_lite_project

DAMAGE = {
    "emptied": lambda data: b"",
    "overwritten": lambda data: os.urandom(len(data)),
    "cut in half": lambda data: data[: len(data) // 2],
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("damaged") / "proj"
    write_lite_project(root, "damaged", "items")
    (root / "models" / "picked.sql").write_text(
        "select id, name from {{ source('lite', 'items') }}")
    (root / "models" / "counted.sql").write_text(
        "select count(*) as n, sum(id) as total from {{ ref('picked') }}")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table items (id integer, name text)")
        con.executemany("insert into items values (?, ?)", [(i, f"n{i}") for i in range(1, 2001)])
    done = quorix(root, "run")
    assert done.code == 0, done.out[-3000:] + done.err
    return root


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_a_damaged_cache_file_is_moved_aside_and_built_again(project, damage):
    cache = project / ".quorix" / "cache.duckdb"
    data = cache.read_bytes()
    cache.write_bytes(DAMAGE[damage](data))
    done = quorix(project, "run")
    output = done.out + done.err
    assert done.code == 0, output[-4000:]
    warned = [line for line in output.splitlines() if "is damaged" in line]
    assert len(warned) == 1, output[-4000:]
    aside = warned[0].split("it was moved to ", 1)[1].split(" and the cache", 1)[0]
    assert f"the cache file {cache} is damaged" in warned[0]
    assert os.path.dirname(aside) == str(cache.parent)
    assert os.path.getsize(aside) == len(DAMAGE[damage](data))
    with duckdb.connect(str(project / "wh.duckdb"), read_only=True) as con:
        assert con.execute("select n, total from main.counted").fetchall() == [(2000, 2001000)]
    with duckdb.connect(str(cache), read_only=True) as con:
        assert con.execute("select count(*) from __model__picked").fetchall() == [(2000,)]
    again = quorix(project, "run")
    assert again.code == 0 and "is damaged" not in again.out + again.err, again.out[-3000:]
    os.remove(aside)
