"""The ingest stage: the cache lock, retries while another process holds the
cache file, loading and deleting the extraction files, failure paths."""

from __future__ import annotations

import os
import threading
import time

import duckdb
import pytest

from quorix.federation.local_vault import LocalVault
from quorix.pipeline import ingest_stage
from quorix.pipeline.ingest_stage import ingest_parquets_locked, release_lock, release_lock_safe

LOG = "quorix.pipeline.ingest_stage"
LOCK = LocalVault._file_lock

pytestmark = pytest.mark.usefixtures("lock_free")


@pytest.fixture
def sleeps(monkeypatch):
    """The waits between attempts, recorded instead of slept."""
    waited: list[float] = []
    monkeypatch.setattr(time, "sleep", waited.append)
    return waited


def test_ingest_returns_holding_the_lock(vault, write_parquet, cache_log):
    files = {
        "crm__Accounts": write_parquet("SELECT range AS \"Account Id\" FROM range(3)"),
        "orders": write_parquet("SELECT 'x' AS orderRef"),
    }
    ingest_parquets_locked(files, vault, "my_model")
    try:
        assert LOCK.locked()
        assert vault._conn is not None
        assert vault.execute_fetchone('SELECT sum(account_id) FROM "crm__Accounts"') == (3,)
        assert vault.execute_fetchone("SELECT order_ref FROM orders") == ("x",)
        assert not any(os.path.exists(p) for p in files.values())
        assert cache_log(LOG) == ["QUORIX [my_model]: ingested crm__Accounts (3 rows)",
                                  "QUORIX [my_model]: ingested orders (1 rows)"]
    finally:
        release_lock()


def test_a_directory_of_part_files_is_one_table(vault, write_parquet, tmp_path, cache_log):
    parts = tmp_path / "extract_orders.parquet"
    parts.mkdir()
    for n, rows in ((1, "range(0, 3)"), (2, "range(3, 5)"), (3, "range(0)")):  # empty last part
        write_parquet(f"SELECT range AS \"Order Id\" FROM {rows}", f"{parts.name}/data_00{n}.parquet")
    ingest_parquets_locked({"orders": str(parts)}, vault, "m")
    try:
        assert vault.execute_fetchone("SELECT count(*), sum(order_id) FROM orders") == (5, 10)
        assert not parts.exists()
        assert cache_log(LOG) == ["QUORIX [m]: ingested orders (5 rows)"]
    finally:
        release_lock()


def test_key_ranges_each_written_as_part_files_are_one_table(vault, write_parquet, tmp_path):
    directory = tmp_path / "extract_t"
    for n, rows in ((0, "range(0, 3)"), (1, "range(3, 5)")):
        (directory / f"range_00{n}.parquet").mkdir(parents=True)
        write_parquet(f"SELECT range AS id FROM {rows}",
                      f"extract_t/range_00{n}.parquet/data_001.parquet")
    ingest_parquets_locked({"t": str(directory)}, vault, "m")
    try:
        assert vault.execute_fetchone("SELECT count(*), sum(id) FROM t") == (5, 10)
        assert not directory.exists()
    finally:
        release_lock()


def test_empty_map_and_omitted_model_name(vault, write_parquet, cache_log):
    ingest_parquets_locked({}, vault)
    assert LOCK.locked() and vault._conn is not None
    assert cache_log(LOG) == []
    release_lock()

    ingest_parquets_locked({"t": write_parquet("SELECT 1 AS a")}, vault)
    release_lock()
    assert cache_log(LOG) == ["QUORIX []: ingested t (1 rows)"]


def test_release_operations():
    with pytest.raises(RuntimeError):
        release_lock()
    release_lock_safe()  # free lock: nothing
    LOCK.acquire()
    release_lock_safe()
    assert not LOCK.locked()


def test_release_safe_passes_other_errors(monkeypatch):
    def broken():
        raise ValueError("not a lock error")

    monkeypatch.setattr(LocalVault, "_file_lock", type("L", (), {"release": staticmethod(broken)}))
    with pytest.raises(ValueError):
        release_lock_safe()


def test_middle_file_fails(vault, write_parquet, tmp_path, cache_log):
    bad = tmp_path / "bad.parquet"
    bad.write_bytes(b"this is not parquet")
    files = {
        "first": write_parquet("SELECT 1 AS a"),
        "second": str(bad),
        "third": write_parquet("SELECT 3 AS a"),
    }
    with pytest.raises(duckdb.Error):
        ingest_parquets_locked(files, vault, "m")
    assert not LOCK.locked()
    assert not any(os.path.exists(p) for p in files.values())
    assert vault.list_tables() == ["first"]
    assert cache_log(LOG) == ["QUORIX [m]: ingested first (1 rows)"]


def test_other_open_error_is_not_retried(tmp_path, write_parquet, sleeps, cache_log,
                                        monkeypatch):
    # A file this user may not open: no lock to wait for, and no file to set
    # aside either. Root opens every file, so DuckDB's refusal is played.
    cache = LocalVault(str(tmp_path), memory_limit="1GB", threads=1)
    files = {"t": write_parquet("SELECT 1 AS a")}

    def connect(path, *args, **kwargs):
        raise duckdb.IOException(f'IO Error: Cannot open file "{path}": Permission denied')

    monkeypatch.setattr(duckdb, "connect", connect)
    with pytest.raises(duckdb.Error) as caught:
        ingest_parquets_locked(files, cache, "m")
    assert "Could not set lock" not in str(caught.value)
    assert sleeps == [] and cache_log(LOG) == []
    assert not LOCK.locked() and not os.path.exists(files["t"])


def test_retries_while_another_process_holds_the_file(
        vault, write_parquet, hold_file, monkeypatch, cache_log):
    os.makedirs(vault.cache_dir)
    holder = hold_file(vault.db_path)
    waited = []

    def sleep(seconds):
        waited.append(seconds)
        if len(waited) == 2:
            holder.release()  # the other process lets go before attempt 3

    monkeypatch.setattr(time, "sleep", sleep)
    files = {"t": write_parquet("SELECT 1 AS a")}
    ingest_parquets_locked(files, vault, "m")
    release_lock()
    assert waited == [2, 4]
    assert cache_log(LOG) == ["QUORIX [m]: DuckDB locked, retrying (1/5)...",
                              "QUORIX [m]: DuckDB locked, retrying (2/5)...",
                              "QUORIX [m]: ingested t (1 rows)"]


def test_gives_up_after_five_attempts(vault, write_parquet, hold_file, sleeps, cache_log):
    os.makedirs(vault.cache_dir)
    hold_file(vault.db_path)
    files = {"a": write_parquet("SELECT 1 AS a"), "b": write_parquet("SELECT 2 AS b")}
    with pytest.raises(duckdb.IOException, match="Could not set lock"):
        ingest_parquets_locked(files, vault, "m")
    assert sleeps == [2, 4, 6, 8]
    assert cache_log(LOG) == [f"QUORIX [m]: DuckDB locked, retrying ({n}/5)..." for n in (1, 2, 3, 4)]
    assert not LOCK.locked()
    assert not any(os.path.exists(p) for p in files.values())


def test_two_threads_contend_for_the_lock(tmp_path, write_parquet):
    first = LocalVault(str(tmp_path), memory_limit="1GB", threads=1)
    second = LocalVault(str(tmp_path / "other"), memory_limit="1GB", threads=1)
    ingest_parquets_locked({"a": write_parquet("SELECT 1 AS a")}, first, "first")

    waiting_files = {"b": write_parquet("SELECT 2 AS b")}
    done = threading.Event()
    errors = []

    def contender():
        try:
            ingest_parquets_locked(waiting_files, second, "second")
            done.set()
        except BaseException as error:  # surfaced below
            errors.append(error)

    thread = threading.Thread(target=contender, daemon=True)
    thread.start()
    try:
        # the contender waits for the lock; this thread keeps running meanwhile
        assert not done.wait(0.3)
        assert second._conn is None
    finally:
        release_lock()  # any thread may release what another one took
    thread.join(30)
    assert done.is_set() and not errors
    assert LOCK.locked()
    release_lock()
    assert second.list_tables() == ["b"]
    first.close()
    second.close()


def test_ingest_and_normalize_matches_the_cache_operation(vault, write_parquet):
    select = 'SELECT 1 AS "Order Date", 2 AS unitPriceEUR'
    assert ingest_stage._ingest_and_normalize(vault, write_parquet(select), "x") == 1
    assert vault.ingest_parquet(write_parquet(select), "y") == 1
    describe = 'SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ?'
    assert vault.conn.execute(describe, ["x"]).fetchall() == vault.conn.execute(
        describe, ["y"]).fetchall()
