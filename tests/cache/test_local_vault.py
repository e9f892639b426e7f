"""The cache object: location, lazy connection, lifecycle, naming, existence."""

from __future__ import annotations

import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import duckdb
import pytest

from quorix.config import quorix_config
from quorix.federation import local_vault
from quorix.federation.local_vault import DEFAULT_CACHE_DIR, DEFAULT_CACHE_FILE, LocalVault

LOG = "quorix.federation.local_vault"


@pytest.fixture
def config_calls(monkeypatch):
    """Records what the project configuration functions are asked."""
    calls = []

    def memory(project_dir):
        calls.append(("memory", project_dir))
        return "512MB"

    def cores(project_dir):
        calls.append(("cores", project_dir))
        return 3

    monkeypatch.setattr(quorix_config, "get_memory_limit", memory)
    monkeypatch.setattr(quorix_config, "get_cores", cores)
    return calls


def test_module_constants_and_shared_lock(tmp_path):
    assert (DEFAULT_CACHE_DIR, DEFAULT_CACHE_FILE) == (".quorix", "cache.duckdb")
    a, b = LocalVault(str(tmp_path)), LocalVault(str(tmp_path))
    assert a._file_lock is b._file_lock is LocalVault._file_lock
    assert local_vault.LocalVault.__module__ == "quorix.federation.local_vault"


def test_defaults_come_from_the_working_directory_and_configuration(
        tmp_path, monkeypatch, config_calls):
    monkeypatch.chdir(tmp_path)
    cache = LocalVault()
    assert cache._project_dir == str(tmp_path)
    assert cache.cache_dir == str(tmp_path / ".quorix")
    assert cache.db_path == str(tmp_path / ".quorix" / "cache.duckdb")
    assert (cache._memory_limit, cache._threads, cache._conn) == ("512MB", 3, None)
    assert config_calls == [("memory", "."), ("cores", ".")]


def test_relative_project_dir_is_fixed_at_construction(tmp_path, monkeypatch, config_calls):
    (tmp_path / "proj").mkdir()
    monkeypatch.chdir(tmp_path)
    cache = LocalVault("proj/./sub/..//")
    monkeypatch.chdir(tmp_path / "proj")
    assert cache.cache_dir == str(tmp_path / "proj" / ".quorix")
    assert config_calls == [("memory", "proj/./sub/..//"), ("cores", "proj/./sub/..//")]


@pytest.mark.parametrize(("cache_dir", "expected"), [
    (None, "proj/.quorix"),
    ("", "proj/.quorix"),
    ("my_cache", "proj/my_cache"),
    ("/ABS", "/ABS"),
], ids=["none", "empty", "plain-name", "absolute"])
def test_cache_dir_argument(tmp_path, cache_dir, expected):
    expected = expected if expected.startswith("/") else str(tmp_path / expected)
    cache = LocalVault(str(tmp_path / "proj"), cache_dir, "1GB", 1)
    assert cache.cache_dir == expected
    assert cache.db_path == os.path.join(expected, "cache.duckdb")


@pytest.mark.parametrize(("memory_limit", "threads", "expected_calls"), [
    ("", 0, ["memory", "cores"]),
    (None, 5, ["memory"]),
    ("2GB", None, ["cores"]),
    ("2GB", 5, []),
], ids=["empty-and-zero", "memory-missing", "threads-missing", "both-given"])
def test_configuration_is_asked_only_for_what_is_missing(
        tmp_path, config_calls, memory_limit, threads, expected_calls):
    LocalVault(str(tmp_path), memory_limit=memory_limit, threads=threads)
    assert [kind for kind, _ in config_calls] == expected_calls


def test_configuration_module_is_required_even_when_both_values_given(tmp_path, monkeypatch):
    monkeypatch.delattr(quorix_config, "get_cores")
    with pytest.raises(AttributeError):
        LocalVault(str(tmp_path), memory_limit="1GB", threads=1)


def test_thread_count_must_be_an_integer(tmp_path):
    with pytest.raises(TypeError):
        LocalVault(str(tmp_path), memory_limit="1GB", threads="4; DROP TABLE x")


def test_paths_create_nothing_but_tmp_dir(tmp_path):
    cache = LocalVault(str(tmp_path), memory_limit="1GB", threads=1)
    cache.cache_dir, cache.db_path
    assert not (tmp_path / ".quorix").exists()
    assert cache.tmp_dir == str(tmp_path / ".quorix" / "tmp")
    assert (tmp_path / ".quorix" / "tmp").is_dir()
    assert not (tmp_path / ".quorix" / "cache.duckdb").exists()
    assert cache.tmp_dir == cache.tmp_dir  # an existing directory is fine


def test_tmp_dir_blocked_by_a_file_raises(tmp_path):
    (tmp_path / ".quorix").write_text("not a directory")
    cache = LocalVault(str(tmp_path), memory_limit="1GB", threads=1)
    with pytest.raises(OSError):
        cache.tmp_dir


def test_connection_lifecycle(vault, cache_log):
    conn = vault.conn
    assert vault.conn is conn and vault._conn is conn
    assert conn.execute("SELECT current_setting('threads')").fetchone()[0] == 2
    assert conn.execute("SELECT current_setting('memory_limit')").fetchone()[0] in (
        "953.6 MiB", "1.0 GB", "1000.0 MB")
    opened = f"QUORIX cache opened: {vault.db_path} (memory=1GB, threads=2)"
    assert cache_log(LOG) == [opened]

    assert vault.detach() is conn  # forgets without closing: no line
    assert vault._conn is None and vault.detach() is None and cache_log(LOG) == [opened]
    assert conn.execute("select 1").fetchone() == (1,)
    assert vault.conn is not conn
    conn.close()

    closed = "QUORIX cache: connection closed"
    vault.reopen()  # closes: the next use opens another
    vault.close()
    vault.close_and_release()
    assert cache_log(LOG) == [opened, opened, closed]

    vault.ensure_created()
    vault.ensure_created()
    ensured = f"QUORIX cache: ensured at {vault.db_path}"
    assert cache_log(LOG)[3:] == [opened, ensured, ensured]
    assert os.path.isfile(vault.db_path)


def test_memory_limit_quote_is_doubled(tmp_path):
    cache = LocalVault(str(tmp_path), memory_limit="1GB' ; SET threads = 1; --", threads=2)
    with pytest.raises(duckdb.Error, match="memory"):
        cache.conn
    # the quote stayed inside the literal: the smuggled SET never ran, and the
    # connection stays held without the settings
    assert cache._conn is not None
    assert cache.conn.execute("SELECT current_setting('threads')").fetchone()[0] != 1
    cache.close()


def test_scoped_use_closes_and_lets_the_error_pass(vault, cache_log):
    with pytest.raises(ZeroDivisionError):
        with vault as entered:
            assert entered is vault
            entered.conn
            1 / 0
    assert vault._conn is None
    assert cache_log(LOG)[-1] == "QUORIX cache: connection closed"


def test_naming_keeps_names_unchanged(tmp_path):
    cache = LocalVault(str(tmp_path), memory_limit="1GB", threads=1)
    assert cache.model_table_name("orders") == "__model__orders"
    assert cache.source_table_name("crm", "Accounts") == "crm__Accounts"
    assert cache.source_table_name('my "src"', "a b'c") == 'my "src"__a b\'c'


def test_existence_is_exact(vault):
    vault.execute('CREATE TABLE "__model__orders" (a INT)')
    vault.execute('CREATE TABLE "crm__Acc ""x""" (a INT)')
    assert vault.has_model_result("orders")
    assert not vault.has_model_result("Orders")
    assert not vault.has_model_result("order")
    assert vault.has_source_table("crm", 'Acc "x"')
    assert not vault.has_source_table("crm", "Acc")
    assert vault._table_exists("__model__orders")


def test_existence_raises_when_the_cache_cannot_be_opened(tmp_path, hold_file):
    cache = LocalVault(str(tmp_path), memory_limit="1GB", threads=1)
    os.makedirs(cache.cache_dir)
    hold_file(cache.db_path)
    with pytest.raises(duckdb.IOException, match="Could not set lock"):
        cache.has_model_result("orders")
    assert cache._conn is None


def test_missing_duckdb(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "duckdb", None)
    cache = LocalVault(str(tmp_path), memory_limit="1GB", threads=1)
    message = ("DuckDB is required for extraction models but is not installed. "
               "Run 'quorix sync' to install dependencies.")
    for touch in (lambda: cache.conn, cache.ensure_created,
                  lambda: cache.has_model_result("m")):
        with pytest.raises(RuntimeError) as caught:
            touch()
        assert str(caught.value) == message
    assert cache._conn is None


def test_destroy_removes_the_whole_cache_directory(vault, cache_log, tmp_path):
    vault.conn
    (tmp_path / ".quorix" / "state.json").write_text("{}")
    scratch = os.path.join(vault.tmp_dir, "x.parquet")
    open(scratch, "w").close()
    outside = tmp_path / "keep.txt"
    outside.write_text("x")
    vault.destroy()
    assert not (tmp_path / ".quorix").exists() and outside.exists()
    assert cache_log(LOG)[-2:] == ["QUORIX cache: connection closed",
                                   f"QUORIX cache: destroyed {tmp_path / '.quorix'}"]
    before = len(cache_log(LOG))
    vault.destroy()  # nothing there: silent
    assert len(cache_log(LOG)) == before


def test_destroy_does_not_follow_symbolic_links(tmp_path):
    target = tmp_path / "elsewhere"
    target.mkdir()
    (target / "precious.txt").write_text("x")
    cache = LocalVault(str(tmp_path / "proj"), memory_limit="1GB", threads=1)
    os.makedirs(cache.cache_dir)
    os.symlink(target, os.path.join(cache.cache_dir, "link"))
    cache.destroy()
    assert (target / "precious.txt").exists()
    assert not os.path.exists(cache.cache_dir)


def test_import_loads_neither_duckdb_nor_the_configuration():
    code = (
        "import sys\n"
        "import quorix.federation.local_vault, quorix.pipeline.ingest_stage, "
        "quorix.pipeline.calc_stage\n"
        "print(sorted(m for m in ('duckdb', 'quorix.config.quorix_config', "
        "'quorix.pipeline.query_reshaper') if m in sys.modules))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         timeout=120)
    assert out.stdout.strip() == "[]"


def open_cache(project_dir):
    LocalVault(project_dir, memory_limit="256MB", threads=1).ensure_created()


def test_what_stands_in_the_cache_place_and_cannot_be_moved_fails_naming_it(read_only):
    """A directory in the cache's place, in a cache directory that cannot be
    written: the command fails naming the path and what removes it, and the
    directory stays."""
    project = read_only.dir / "proj"
    cache = project / DEFAULT_CACHE_DIR / DEFAULT_CACHE_FILE
    cache.mkdir(parents=True)
    read_only.protect(cache, cache.parent)
    with pytest.raises(RuntimeError) as refused:
        read_only.call(open_cache, str(project))
    assert str(refused.value).startswith(
        f"the cache file {cache} is a directory, not a database file and cannot be moved aside (")
    assert str(refused.value).endswith("; 'quorix clean' removes it")
    assert cache.is_dir()


def test_a_sqlite_file_that_duckdb_opens_is_no_cache(tmp_path, monkeypatch, cache_log):
    """With DuckDB's SQLite extension installed, DuckDB opens a SQLite file
    in the cache's place as its database: it is moved aside all the same,
    and the cache's tables never reach it."""
    import duckdb_ext

    extension = next(Path(duckdb_ext.__path__[0]).rglob("sqlite_scanner.duckdb_extension"))
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    with duckdb.connect(config={"extension_directory":
                                str(tmp_path / "home" / ".duckdb" / "extensions")}) as con:
        con.execute(f"INSTALL '{extension}'")
    vault = LocalVault(str(tmp_path / "proj"), memory_limit="1GB", threads=1)
    os.makedirs(vault.cache_dir)
    with sqlite3.connect(vault.db_path) as con:
        con.execute("create table kept (a integer)")
    con.close()
    try:
        vault.save_model_result("m", "select 1 as a", None)
    finally:
        vault.close()
    warned = [line for line in cache_log(LOG) if "it was moved to" in line]
    assert len(warned) == 1 and warned[0].startswith(
        f"QUORIX: the cache file {vault.db_path} is not a DuckDB database (DuckDB reads it as a "
        "sqlite database); it was moved to ")
    aside = warned[0].split("it was moved to ", 1)[1].split(" and the cache", 1)[0]
    with sqlite3.connect(aside) as con:
        assert [row[0] for row in con.execute("select name from sqlite_master")] == ["kept"]
    con.close()
    with duckdb.connect(vault.db_path, read_only=True) as con:
        assert con.sql("select a from __model__m").fetchall() == [(1,)]
