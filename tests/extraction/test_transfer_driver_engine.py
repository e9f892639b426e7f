"""Transfers run by the real Sling engine: PostgreSQL, Parquet files, DuckDB
and CSV files, a file-system directory and a moto S3 server."""

from __future__ import annotations

import logging
import os
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import duckdb
import pytest
import sling

from quorix.extraction.endpoint_translator import get_bucket_env_vars
from quorix.extraction.transfer_driver import TransferDriver

from ..conftest import join_all

pytestmark = [pytest.mark.postgres, pytest.mark.sling]

ORDERS_ROWS = 1234


@pytest.fixture(scope="module")
def pg(postgres_server):
    postgres_server.execute(
        "create table public.orders as select g as id, 'customer ' || (g %% 17) as customer,"
        " round(g * 1.25, 2) as amount from generate_series(1, %s) g", (ORDERS_ROWS,))
    yield postgres_server
    postgres_server.execute("drop table public.orders")


@pytest.fixture
def driver():
    return TransferDriver()


def parquet_rows(path) -> list[tuple]:
    """The rows of a Parquet file, or of a directory of part files."""
    files = f"{path}/*.parquet" if Path(path).is_dir() else path
    return duckdb.sql(f"select * from read_parquet('{files}') order by 1").fetchall()


@pytest.fixture
def replication_files(monkeypatch, tmp_path_factory):
    """Records the file every engine run reads, and its modes: the executable
    is wrapped by a script that notes them before it starts the engine."""
    runs = tmp_path_factory.mktemp("engine-runs")
    log = runs / "runs.txt"
    wrapper = runs / "sling"
    wrapper.write_text(f'#!/bin/sh\nstat -c "%n %a" "$3" "$(dirname "$3")" >> "{log}"\n'
                       f'exec "{sling.SLING_BIN}" "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setattr(sling, "SLING_BIN", str(wrapper))

    def seen():
        lines = log.read_text().split("\n")[:-1] if log.exists() else []
        pairs = [line.rsplit(" ", 1) for line in lines]
        return [(Path(pairs[i][0]), int(pairs[i][1], 8), int(pairs[i + 1][1], 8))
                for i in range(0, len(pairs), 2)]

    return seen


def assert_private_and_removed(seen, count):
    assert len(seen()) == count
    for path, file_mode, dir_mode in seen():
        assert (file_mode, dir_mode) == (0o600, 0o700)
        assert not path.exists() and not path.parent.exists()


def test_postgres_to_parquet_with_row_count(pg, driver, tmp_path, driver_log, replication_files,
                                            monkeypatch):
    monkeypatch.chdir(tmp_path)  # nothing may land in the working directory
    target = tmp_path / "scratch" / "orders.parquet"
    result = driver.extract_to_parquet(pg.output(), "select * from public.orders", str(target))
    assert result == {"status": "success", "parquet_path": str(target), "rows": ORDERS_ROWS}
    assert len(parquet_rows(target)) == ORDERS_ROWS
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scratch"]
    lines = [line for level, line in driver_log() if level == "DEBUG"]
    assert any(f"wrote {ORDERS_ROWS} rows" in line for line in lines)
    assert not any(pg.password in line for _, line in driver_log())
    assert_private_and_removed(replication_files, 1)


def test_replication_file_names_connections_only(pg, driver, tmp_path, monkeypatch):
    """The file on disk holds no password or bucket key, also while the engine
    runs (a killed run cannot remove it): the engine reads both from its
    environment."""
    copies = tmp_path / "copies"
    copies.mkdir()
    wrapper = tmp_path / "sling"
    wrapper.write_text(f'#!/bin/sh\ncp "$3" "{copies}/$(date +%s%N).json"\n'
                       f'exec "{sling.SLING_BIN}" "$@"\n')
    wrapper.chmod(0o755)
    monkeypatch.setattr(sling, "SLING_BIN", str(wrapper))
    parquet = tmp_path / "orders.parquet"
    driver.extract_to_parquet(pg.output(), "select * from public.orders", str(parquet))
    secret_env = {"QUORIX_TEST_BUCKET_KEY": "bucket-secret-value"}
    result = driver.load_from_parquet(str(parquet), pg.output(), "public.orders_copy",
                                      "full-refresh", env=secret_env)
    assert result["rows"] == ORDERS_ROWS
    assert pg.execute("select count(*), sum(amount) from public.orders_copy") == \
        pg.execute("select count(*), sum(amount) from public.orders")
    pg.execute("drop table public.orders_copy")
    texts = [p.read_text() for p in sorted(copies.iterdir())]
    assert len(texts) == 2
    for text in texts:
        assert pg.password not in text and "bucket-secret-value" not in text
        assert "postgres://" not in text
    assert '"QUORIX_SOURCE"' in texts[0] and '"QUORIX_TARGET"' in texts[1]


def test_parquet_into_postgres_truncate_and_incremental(pg, driver, tmp_path):
    pg.execute("create table public.prices (id int primary key, price numeric, note text)")
    pg.execute("insert into public.prices values (1, 1.0, 'old'), (2, 2.0, 'old'), (3, 3, 'x')")
    full = tmp_path / "full.parquet"
    duckdb.sql("copy (select * from (values (1, 10.5, 'a'), (2, 20.5, 'b')) v(id, price, note))"
               f" to '{full}' (format parquet)")
    assert driver.load_from_parquet(str(full), pg.output(), "public.prices", "truncate") == \
        {"status": "success", "target_table": "public.prices", "rows": 2}
    assert pg.execute("select id, price::float, note from public.prices order by id") == \
        [(1, 10.5, "a"), (2, 20.5, "b")]

    # One changed row and one new row, merged on the primary key.
    delta = tmp_path / "delta.parquet"
    duckdb.sql("copy (select * from (values (2, 99.0, 'changed'), (4, 40.0, 'new'))"
               f" v(id, price, note)) to '{delta}' (format parquet)")
    driver.load_from_parquet(str(delta), pg.output(), "public.prices", "incremental", ["id"])
    assert pg.execute("select id, price::float, note from public.prices order by id") == \
        [(1, 10.5, "a"), (2, 99.0, "changed"), (4, 40.0, "new")]
    pg.execute("drop table public.prices")


def test_seed_into_postgres(pg, driver, tmp_path):
    seed = tmp_path / "Countries.csv"
    seed.write_text("Country Code,Country Name,Population\nDE,Germany,83\nFR,France,\nIT,Italy,59\n")
    result = driver.load_seed(str(seed), pg.output(), "public.countries")
    assert result == {"status": "success", "target_table": "public.countries",
                      "csv": str(seed), "rows": 3}
    assert pg.execute("select country_code, country_name, population from public.countries"
                      " order by 1") == [("DE", "Germany", 83), ("FR", "France", None),
                                         ("IT", "Italy", 59)]
    pg.execute("drop table public.countries")


def test_postgres_into_duckdb_file_and_back(pg, driver, tmp_path):
    cache = tmp_path / "cache.duckdb"
    query = 'select id as "Order ID", customer as "CustomerName" from public.orders where id <= 10'
    assert driver.extract_to_duckdb(pg.output(), str(cache), query, "src__orders") == \
        {"status": "success", "duckdb_table": "src__orders", "rows": 10}
    with duckdb.connect(str(cache)) as con:
        columns = [row[0] for row in con.execute("describe src__orders").fetchall()]
        assert columns == ["order_id", "customer_name"]
        assert con.execute("select count(*) from src__orders").fetchone() == (10,)

    result = driver.load_from_duckdb(str(cache), pg.output(),
                                     "select order_id, customer_name from src__orders",
                                     "public.orders_copy")
    assert result == {"status": "success", "target_table": "public.orders_copy", "rows": 10}
    assert pg.execute("select count(*), sum(order_id) from public.orders_copy") == [(10, 55)]
    pg.execute("drop table public.orders_copy")


def test_cross_target_into_a_directory(pg, driver, tmp_path):
    lake = tmp_path / "lake"
    lake.mkdir()
    out = lake / "orders.csv"
    result = driver.load_cross_target(pg.output(), {"type": "filesystem", "path": str(lake)},
                                      "public.orders", str(out), target_options={"format": "csv"})
    assert result == {"status": "success", "target_table": str(out), "rows": ORDERS_ROWS}
    assert duckdb.sql(f"select count(*) from read_csv('{out}')").fetchone() == (ORDERS_ROWS,)


@pytest.fixture
def bucket(s3_server, request):
    return s3_server.create_bucket(request.node.name.replace("_", "-")[:60])


def test_cross_target_into_s3(pg, driver, s3_server, bucket, monkeypatch):
    # The engine takes a bucket's credentials and endpoint from its
    # environment only; a cross-target copy has no per-call environment.
    output = s3_server.output(bucket)
    for name, value in get_bucket_env_vars(output).items():
        monkeypatch.setenv(name, value)
    driver.load_cross_target(pg.output(), output, "public.orders", "exports/orders.jsonl",
                             target_options={"format": "jsonlines"})
    assert s3_server.keys(bucket) == ["exports/orders.jsonl"]
    body = s3_server.client().get_object(Bucket=bucket, Key="exports/orders.jsonl")["Body"]
    assert len(body.read().splitlines()) == ORDERS_ROWS


def test_bucket_load_with_its_credential_environment(driver, s3_server, bucket, tmp_path,
                                                     driver_log):
    result_file = tmp_path / "result_0123.parquet"
    duckdb.sql(f"copy (select range as id from range(25)) to '{result_file}' (format parquet)")
    output = s3_server.output(bucket)
    credentials = get_bucket_env_vars(output)
    assert set(credentials) == {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION",
                                "AWS_ENDPOINT"}
    assert not any(name in os.environ for name in credentials)

    # Without its credentials the engine cannot write; the secret shows nowhere.
    with pytest.raises(RuntimeError) as refused:
        driver.load_from_parquet(str(result_file), output, "models/m.parquet")
    assert "\n" not in str(refused.value)
    assert s3_server.secret_access_key not in str(refused.value)
    assert not any(s3_server.secret_access_key in line for _, line in driver_log())

    driver.load_from_parquet(str(result_file), output, "models/m.parquet", env=credentials)
    assert s3_server.keys(bucket) == ["models/m.parquet/data_001.parquet"]
    assert TransferDriver.SLING_ENV == {"SLING_LOADED_AT_COLUMN": "false",
                                        "SLING_PROCESS_BW": "false"}
    assert not any(name in os.environ for name in credentials)


def test_parallel_extractions_share_one_driver(pg, driver, tmp_path):
    errors = []

    def extract(n):
        try:
            driver.extract_to_parquet(pg.output(), f"select * from public.orders where id % 4 = {n}",
                                      str(tmp_path / f"part_{n}.parquet"))
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=extract, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    join_all(threads, 240)
    assert errors == []
    ids = sorted(row[0] for n in range(4) for row in parquet_rows(tmp_path / f"part_{n}.parquet"))
    assert ids == list(range(1, ORDERS_ROWS + 1))


def test_missing_table(pg, driver, tmp_path, driver_log, replication_files):
    with pytest.raises(RuntimeError) as caught:
        driver.extract_to_parquet(pg.output(), "select * from public.no_such_table",
                                  str(tmp_path / "x.parquet"))
    message = str(caught.value)
    # One line with the engine's cause; the whole text, without the engine's
    # colours, is in the debug log and no warning repeats it.
    assert "\n" not in message and "\x1b" not in message
    assert message.endswith('relation "public.no_such_table" does not exist'), message
    assert [line for level, line in driver_log() if level == "WARNING"] == []
    raw = [line for level, line in driver_log() if line.startswith("Sling raw error: ")]
    assert len(raw) == 1 and "\x1b" not in raw[0]
    assert 'relation "public.no_such_table" does not exist' in raw[0]
    assert pg.password not in message
    assert not any(pg.password in line for _, line in driver_log())
    # The replication file is gone after a failure too; the driver stays usable.
    assert_private_and_removed(replication_files, 1)
    leftovers = list(Path(tempfile.gettempdir()).glob("quorix-sling-*/replication.json"))
    assert not [p for p in leftovers if p.parent == replication_files()[0][0].parent]
    driver.extract_to_parquet(pg.output(), "select 1 as one", str(tmp_path / "y.parquet"))


@pytest.mark.parametrize(
    "password, message",
    [("wrong", 'extraction failed: could not connect to database(try adding `sslmode=require` or '
      '`sslmode=disable`); pq: password authentication failed for user "postgres"'),
     ("ab cd", "The password of the postgres connection holds a space, which the Sling engine "
      "cannot pass to the server; use a password without spaces for this connection")],
    ids=["wrong-password", "password-with-a-space"])
def test_login_failures_say_why(pg, driver, tmp_path, driver_log, password, message):
    with pytest.raises((RuntimeError, ValueError)) as caught:
        driver.extract_to_parquet(pg.output(password=password), "select 1",
                                  str(tmp_path / "x.parquet"))
    assert str(caught.value) == message
    assert not (tmp_path / "x.parquet").exists()


@pytest.fixture
def read_only_role(pg):
    pg.execute("create role qx_read_only login password 'ro-pass'")
    pg.execute("alter role qx_read_only set default_transaction_read_only = on")
    yield pg.output(user="qx_read_only", password="ro-pass")
    pg.execute("drop role qx_read_only")


@pytest.mark.parametrize("target, cause", [
    ("unreachable", "could not connect to database"),
    ("read-only", "cannot execute DROP TABLE in a read-only transaction"),
], ids=["unreachable", "read-only"])
def test_a_failed_load_names_its_target(pg, driver, tmp_path, read_only_role, target, cause):
    path = tmp_path / "r.parquet"
    duckdb.sql(f"copy (select 1 as id) to '{path}' (format parquet)")
    output = pg.output(port=1) if target == "unreachable" else read_only_role
    loads = [lambda: driver.load_from_parquet(str(path), output, "public.never"),
             lambda: driver.extract_to_target(pg.output(), output, "select 1 as id", "public.never")]
    for load in loads:
        with pytest.raises(RuntimeError) as caught:
            load()
        message = str(caught.value)
        assert message.startswith("load into postgres public.never failed: "), message
        assert cause in message and "ro-pass" not in message, message


@pytest.mark.parametrize("timeout", [2, "2"], ids=["number", "text"])
def test_a_server_that_never_answers_fails_after_the_connect_timeout(pg, driver, tmp_path,
                                                                      silent_port, monkeypatch,
                                                                      timeout):
    # The stall limit is far away: only the connection's own time-out can end it.
    monkeypatch.setenv("QUORIX_SLING_STALL_SECONDS", "300")
    with pytest.raises(RuntimeError) as caught:
        driver.extract_to_parquet(pg.output(port=silent_port, connect_timeout=timeout),
                                  "select 1", str(tmp_path / "x.parquet"))
    # The connection's time-out ended it, not the stall watch.
    assert "did not answer within connect_timeout" in str(caught.value), caught.value
    assert "stalled" not in str(caught.value)
    assert f"127.0.0.1:{silent_port}" in str(caught.value)
    assert pg.password not in str(caught.value)


def test_a_run_that_stalls_while_connecting_is_not_repeated(pg, driver, silent_port,
                                                             monkeypatch, driver_log):
    # connect_timeout 0: the engine's driver waits for ever; the stall limit ends it.
    monkeypatch.setenv("QUORIX_SLING_STALL_SECONDS", "3")
    with pytest.raises(RuntimeError) as caught:
        driver.extract_to_target(pg.output(port=silent_port, connect_timeout=0), pg.output(),
                                 "select 1 as one", "public.never", "full-refresh")
    assert str(caught.value) == (
        "the Sling engine stalled: no output and no data moved for 3 s "
        "(QUORIX_SLING_STALL_SECONDS) while it was connecting to a database; it was stopped")
    assert not any("runs again" in line for _, line in driver_log())


@pytest.mark.parametrize("timeout", ["soon", 2.5, True, -1], ids=["text", "fraction", "bool",
                                                                   "negative"])
def test_a_connect_timeout_that_is_no_whole_number_is_refused(driver, timeout, tmp_path):
    with pytest.raises(ValueError, match="connect_timeout of the postgres connection must be a "
                                         "whole number of seconds, not '"):
        driver.extract_to_parquet({"type": "postgres", "connect_timeout": timeout}, "select 1",
                                  str(tmp_path / "x.parquet"))


def test_replication_files_of_killed_runs_are_removed(driver, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True, timeout=120)
    dead_pid = int(gone.stdout)
    stale = tmp_path / f"quorix-sling-{dead_pid}-a1b2c3"
    live = tmp_path / f"quorix-sling-{os.getpid()}-d4e5f6"
    other = tmp_path / "quorix-sling-elsewhere"
    for directory in (stale, live, other):
        directory.mkdir(mode=0o700)
        (directory / "replication.json").write_text('{"source": "postgres://u:secret@h/db"}')
    assert driver.available
    assert not stale.exists()
    assert (live / "replication.json").exists() and (other / "replication.json").exists()


def test_sqlite_query_straight_into_postgres(pg, driver, tmp_path):
    lake = tmp_path / "lake.db"
    with sqlite3.connect(lake) as con:
        con.execute("create table events (id integer primary key, kind text)")
        con.executemany("insert into events values (?, ?)", [(1, "a"), (2, "b"), (3, "c")])
    result = driver.extract_to_target({"type": "sqlite", "path": str(lake)}, pg.output(),
                                      "select id, kind from events where id > 1",
                                      "public.events", "full-refresh")
    assert result == {"status": "success", "target_table": "public.events",
                      "mode": "full-refresh", "rows": 2}
    assert pg.execute("select id, kind from public.events order by id") == [(2, "b"), (3, "c")]
    pg.execute("drop table public.events")


def test_an_extraction_that_loses_rows_is_an_error(pg, driver, tmp_path):
    """The engine is made to lose rows after it reported them all: the
    extraction fails with the model, the table and both counts."""
    from quorix.pipeline.extraction_service import ExtractionTask, run_parallel_extractions

    target = tmp_path / "orders.parquet"

    class LosingReplication(sling.Replication):
        def run(self, *args, **kwargs):
            output = super().run(*args, **kwargs)
            [part] = target.glob("*.parquet")
            duckdb.sql(f"copy (select * from read_parquet('{part}') limit {ORDERS_ROWS - 7})"
                       f" to '{part}.short' (format parquet)")
            os.replace(f"{part}.short", part)
            return output

    driver._check_available()
    driver._Replication = LosingReplication
    task = ExtractionTask(cache_table="src__orders", source_config=pg.output(),
                          query="select * from public.orders", parquet_path=str(target),
                          what="source 'src.orders'")
    with pytest.raises(RuntimeError) as lost:
        run_parallel_extractions([task], driver, "daily")
    assert str(lost.value) == (
        "Extraction of source 'src.orders' for model 'daily' failed: the Sling engine reported"
        f" {ORDERS_ROWS} rows written to orders.parquet but {ORDERS_ROWS - 7} arrived")
    assert not target.exists()


def test_a_copy_whose_engine_waits_on_its_duckdb_process_is_stopped_and_run_again(
        driver, tmp_path, monkeypatch, driver_log):
    """A copy from a SQLite file into a DuckDB file (a Python model's input)
    whose engine and DuckDB process wait on each other (the engine's first
    run here: the parent in a futex wait, its child blocked reading its
    standard input from a pipe) is stopped once nothing has moved for the
    mutual-wait bound, which follows the stall limit down, and run again:
    every value arrives."""
    monkeypatch.setenv("QUORIX_SLING_STALL_SECONDS", "3")
    lite = tmp_path / "app.db"
    rows = [(1, "it's"), (2, None), (3, ""), (4, "naïve ✓")]
    with sqlite3.connect(lite) as con:
        con.execute("create table t (id integer, note text)")
        con.executemany("insert into t values (?, ?)", rows)
    con.close()
    first = tmp_path / "first-run"
    engine = tmp_path / "sling"
    engine.write_text(
        f"#!{sys.executable}\n"
        "import os, subprocess, sys, threading\n"
        f"if not os.path.exists({str(first)!r}):\n"
        f"    open({str(first)!r}, 'w').close()\n"
        "    subprocess.Popen(['cat'], stdin=subprocess.PIPE)\n"
        "    threading.Event().wait()\n"
        f"os.execv({sling.SLING_BIN!r}, [{sling.SLING_BIN!r}, *sys.argv[1:]])\n")
    engine.chmod(0o755)
    monkeypatch.setattr(sling, "SLING_BIN", str(engine))
    cache = tmp_path / "cache.duckdb"
    result = driver.extract_to_duckdb({"type": "sqlite", "path": str(lite)}, str(cache),
                                      "select id, note from t", "app__t")
    assert result["rows"] == len(rows)
    assert [line for level, line in driver_log() if level == "WARNING"] == [
        "the Sling engine and the DuckDB process it drives waited on each other for 3 s;"
        " the transfer runs again (attempt 2 of 3)"]
    with duckdb.connect(str(cache), read_only=True) as con:
        assert con.execute("select id, note from app__t order by id").fetchall() == rows


def test_a_load_into_a_duckdb_file_another_process_holds_waits_for_it(driver, tmp_path, caplog):
    """The engine gives up on a DuckDB file another process holds within a
    second: the load is run again while the file stays held (the wait
    logged), and once the other process lets go every row arrives."""
    from ..execution.test_extraction_service import held_by_another_process

    caplog.set_level("INFO", logger="quorix.extraction.transfer_driver")
    result_file = tmp_path / "result.parquet"
    duckdb.sql(f"copy (select range as id, 'row ' || range as note from range(50))"
               f" to '{result_file}' (format parquet)")
    target = tmp_path / "wh.duckdb"
    duckdb.connect(str(target)).close()
    with held_by_another_process(target, "duckdb") as release:

        class ReleaseOnWait(logging.Handler):
            def emit(self, record):
                if " is held (" in record.getMessage():
                    release()

        handler = ReleaseOnWait()
        logging.getLogger("quorix.extraction.transfer_driver").addHandler(handler)
        try:
            result = driver.load_from_parquet(str(result_file), {"type": "duckdb",
                                                                 "path": str(target)}, "main.t")
        finally:
            logging.getLogger("quorix.extraction.transfer_driver").removeHandler(handler)
    assert result["rows"] == 50
    assert any(message.startswith(f"QUORIX: the DuckDB file {target} of a transfer was free after")
               for message in caplog.messages), caplog.messages
    with duckdb.connect(str(target), read_only=True) as con:
        assert con.execute("select id, note from main.t order by id").fetchall() == [
            (i, f"row {i}") for i in range(50)]
