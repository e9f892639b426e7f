"""A damaged cache file (emptied, overwritten, cut, a damaged block of
data), or what stands in its place and is no cache (a directory, another
program's database): it is moved aside with one warning, and the cache is
built again from the targets (a damaged block, which only a read finds,
fails the one command that reads it). A model on the remote road, which
only forgets its result in the cache, is not held up either."""

from __future__ import annotations

import http.server
import os
import shutil
import sqlite3
import threading
from pathlib import Path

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
    # elsewhere is built on the warehouse of another target: the remote road.
    write_lite_project(root, "damaged", "items",
                       {"wh2": {"type": "duckdb", "path": "wh2.duckdb", "schema": "main"}})
    (root / "models" / "picked.sql").write_text(
        "select id, name from {{ source('lite', 'items') }}")
    (root / "models" / "counted.sql").write_text(
        "select count(*) as n, sum(id) as total from {{ ref('picked') }}")
    # Reads its last result in the cache: ids that do not compress, so that
    # they fill blocks of data of their own.
    (root / "models" / "grown.sql").write_text(
        "{{ config(materialized='incremental') }}\n"
        "select (hash(s.id, r.range) >> 1)::bigint as id, s.name\n"
        "from {{ source('lite', 'items') }} s cross join range(100) r\n"
        "{% if is_incremental() %}\n"
        "where (hash(s.id, r.range) >> 1)::bigint > (select max(id) from {{ this }})\n"
        "{% endif %}")
    (root / "models" / "elsewhere.sql").write_text(
        "{{ config(materialized='incremental', target='wh2') }}\nselect 1 as id\n"
        "{% if is_incremental() %}where 1 = 0{% endif %}")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table items (id integer, name text)")
        con.executemany("insert into items values (?, ?)", [(i, f"n{i}") for i in range(1, 2001)])
    done = quorix(root, "run")
    assert done.code == 0, done.out[-3000:] + done.err
    return root


def test_a_damaged_block_of_a_result_fails_one_command_only(project):
    """A block of data whose checksum does not match, which opening the cache
    does not read: the model that reads it fails, the command then reads the
    file whole and moves it aside, and the next command builds it again."""
    cache = project / ".quorix" / "cache.duckdb"
    with duckdb.connect(str(cache), read_only=True) as con:
        block_size = con.execute("select block_size from pragma_database_size()").fetchone()[0]
        blocks = con.execute("select distinct block_id from pragma_storage_info('__model__grown') "
                             "where column_name = 'id' and persistent and block_id >= 0 "
                             "order by block_id").fetchall()
    block = blocks[len(blocks) // 2][0]
    with open(cache, "r+b") as f:
        f.seek(3 * 4096 + block * block_size + 64)
        f.write(os.urandom(64))
    failed = quorix(project, "run", "-s", "grown")
    output = failed.out + failed.err
    assert failed.code == 1, output[-4000:]
    warned = [line for line in output.splitlines() if "is damaged" in line]
    assert len(warned) == 1 and "the next command builds the cache again" in warned[0], output
    assert not cache.exists()
    done = quorix(project, "run", "-s", "grown")
    assert done.code == 0 and "is damaged" not in done.out + done.err, done.out[-3000:]
    # Copied from the target into the new cache, as the target holds it.
    with duckdb.connect(str(project / "wh.duckdb"), read_only=True) as con:
        grown = con.execute("select count(*), count(distinct id), sum(id) from main.grown").fetchall()
    with duckdb.connect(str(cache), read_only=True) as con:
        assert con.execute(
            "select count(*), count(distinct id), sum(id) from __model__grown").fetchall() == grown
    assert grown[0][:2] == (200000, 200000)
    for left in cache.parent.glob("cache.duckdb.damaged-*"):
        left.unlink()


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_a_damaged_cache_file_is_moved_aside_and_built_again(project, damage):
    cache = project / ".quorix" / "cache.duckdb"
    data = cache.read_bytes()
    cache.write_bytes(DAMAGE[damage](data))
    done = quorix(project, "run", "--exclude", "grown")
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
    again = quorix(project, "run", "--exclude", "grown")
    assert again.code == 0 and "is damaged" not in again.out + again.err, again.out[-3000:]
    os.remove(aside)


def sqlite_database(path):
    with sqlite3.connect(path) as con:
        con.execute("create table kept (a integer)")
    con.close()


# Put first on the command's PYTHONPATH: every DuckDB database the process
# opens takes its extensions from QUORIX_TEST_EXTENSION_REPOSITORY, so that an
# attempt to download one reaches the test's own server.
REPOSITORY_HOOK = """
import os

if os.environ.get("QUORIX_TEST_EXTENSION_REPOSITORY"):
    import duckdb

    _connect = duckdb.connect

    def connect(database=":memory:", read_only=False, config=None, **kwargs):
        config = dict(config or {})
        config.setdefault("custom_extension_repository",
                          os.environ["QUORIX_TEST_EXTENSION_REPOSITORY"])
        return _connect(database, read_only=read_only, config=config, **kwargs)

    duckdb.connect = connect
"""


@pytest.fixture(scope="module")
def offline(tmp_path_factory):
    """The environment of a command whose DuckDB has no extension installed
    (a home of its own) and whose downloads reach a local server; the paths
    that server was asked for."""
    asked: list[str] = []

    class Repository(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            self.send_response(404)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Repository)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = tmp_path_factory.mktemp("offline")
    (base / "hook").mkdir()
    (base / "hook" / "sitecustomize.py").write_text(REPOSITORY_HOOK)
    (base / "home").mkdir()
    path = os.pathsep.join(filter(None, [str(base / "hook"), os.environ.get("PYTHONPATH")]))
    env = {"PYTHONPATH": path, "HOME": str(base / "home"),
           "QUORIX_TEST_EXTENSION_REPOSITORY": f"http://127.0.0.1:{server.server_address[1]}"}
    yield env, asked
    server.shutdown()
    server.server_close()


# What stands in the cache's place, what the warning calls it, and the
# models the command runs.
STANDING = [
    ("directory", lambda path: (path.mkdir(), (path / "kept.txt").write_text("kept")),
     "is a directory, not a database file", ["-s", "elsewhere"]),
    ("directory", lambda path: (path.mkdir(), (path / "kept.txt").write_text("kept")),
     "is a directory, not a database file", ["--exclude", "grown"]),
    ("sqlite", sqlite_database, "is not a DuckDB database (", ["--exclude", "grown"]),
]


@pytest.mark.parametrize("standing, make, called, selection", STANDING,
                         ids=[f"{case[0]}-{case[3][1]}" for case in STANDING])
def test_what_stands_in_the_cache_place_is_moved_aside(project, offline, standing, make, called,
                                                       selection):
    cache = project / ".quorix" / "cache.duckdb"
    for path in (cache, cache.parent / "cache.duckdb.wal"):
        if path.exists():
            path.unlink()
    make(cache)
    env, asked = offline
    asked.clear()
    done = quorix(project, "run", *selection, env=env)
    output = done.out + done.err
    assert done.code == 0, output[-4000:]
    # Nothing was downloaded to look at it (SQLite's scanner, for one).
    assert asked == [], output[-4000:]
    warned = [line for line in output.splitlines() if f"the cache file {cache} " in line]
    assert len(warned) == 1 and called in warned[0], output[-4000:]
    aside = warned[0].split("it was moved to ", 1)[1].split(" and the cache", 1)[0]
    assert os.path.dirname(aside) == str(cache.parent)
    if standing == "directory":
        assert (Path(aside) / "kept.txt").read_text() == "kept"
    else:
        with sqlite3.connect(aside) as con:
            assert con.execute("select count(*) from kept").fetchall() == [(0,)]
        con.close()
    with duckdb.connect(str(cache), read_only=True) as con:
        tables = {row[0] for row in con.sql("select table_name from duckdb_tables()").fetchall()}
    assert ("__model__picked" in tables) == (selection[0] == "--exclude")
    with duckdb.connect(str(project / "wh2.duckdb"), read_only=True) as con:
        assert con.execute("select id from main.elsewhere").fetchall() == [(1,)]
    shutil.rmtree(aside) if standing == "directory" else os.remove(aside)
