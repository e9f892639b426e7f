"""The driver's own logic with a recording fake of the Sling client: the
replication each operation builds, its log line and result map, row counts,
error cleaning and failure handling, and the once-only client load."""

from __future__ import annotations

import subprocess
import sys
import threading
import time
import types

import pytest

from quorix.extraction.transfer_driver import TransferDriver

from ..conftest import join_all
from .conftest import FakeReplication

PG = {"type": "postgres", "host": "db.internal", "port": 5432, "user": "etl",
      "password": "pg-s3cret", "dbname": "shop", "schema": "public"}
PG_URL = ("postgres://etl:pg-s3cret@db.internal:5432/shop?sslmode=disable&search_path=public"
          "&connect_timeout=30")
# A source the engine reads waits for a table locked by another session at
# most as long as a probe of it does.
PG_SOURCE_URL = PG_URL + "&lock_timeout=10000"
DUCK = {"type": "duckdb", "path": "/data/wh.duckdb"}
BASE_ENV = {"SLING_LOADED_AT_COLUMN": "false", "SLING_PROCESS_BW": "false"}


def test_base_environment_is_a_read_only_constant():
    assert TransferDriver.SLING_ENV == BASE_ENV
    with pytest.raises(TypeError):
        TransferDriver.SLING_ENV["SLING_LOADED_AT_COLUMN"] = "true"


# (call, source, target, defaults, stream name, stream keywords, result map, log line)
OPERATIONS = [
    pytest.param(
        lambda d: d.extract_to_target(PG, DUCK, "select 1", "main.t", "incremental", ["id"]),
        PG_SOURCE_URL, "duckdb:///data/wh.duckdb", None, "custom_sql",
        {"sql": "select 1", "object": "main.t", "mode": "incremental", "primary_key": ["id"]},
        {"status": "success", "target_table": "main.t", "mode": "incremental", "rows": None},
        "Sling Direct: postgres → duckdb [main.t] mode=incremental", id="extract_to_target"),
    pytest.param(
        lambda d: d.extract_to_parquet(PG, "select 1", "/scratch/tmp//src__orders.parquet"),
        PG_SOURCE_URL, "file:///scratch/tmp", None, "custom_sql",
        {"sql": "select 1", "object": "/scratch/tmp//src__orders.parquet", "mode": "full-refresh",
         "target_options": {"file_max_rows": 1000000}},
        {"status": "success", "parquet_path": "/scratch/tmp//src__orders.parquet", "rows": None},
        "Sling → Parquet: postgres → src__orders.parquet", id="extract_to_parquet"),
    pytest.param(
        lambda d: d.extract_to_duckdb(PG, "/p/.quorix/cache.duckdb", "select *", "src__orders"),
        PG_SOURCE_URL, "duckdb:///p/.quorix/cache.duckdb",
        {"target_options": {"column_casing": "snake"}}, "custom_sql",
        {"sql": "select *", "object": "src__orders", "mode": "full-refresh"},
        {"status": "success", "duckdb_table": "src__orders", "rows": None},
        "Sling → DuckDB: postgres → duckdb [src__orders]", id="extract_to_duckdb"),
    pytest.param(
        lambda d: d.extract_to_duckdb(PG, "/p/.quorix/cache.duckdb", "select *", "up",
                                      own_names=True),
        PG_SOURCE_URL, "duckdb:///p/.quorix/cache.duckdb",
        {"target_options": {"column_casing": "source"}}, "custom_sql",
        {"sql": "select *", "object": "up", "mode": "full-refresh"},
        {"status": "success", "duckdb_table": "up", "rows": None},
        "Sling → DuckDB: postgres → duckdb [up]", id="extract_to_duckdb, own names"),
    pytest.param(
        lambda d: d.load_from_duckdb("/c.duckdb", PG, "select 2", "public.t", "incremental",
                                     ["id"], "updated_at"),
        "duckdb:///c.duckdb", PG_URL, None, "custom_sql",
        {"sql": "select 2", "object": "public.t", "mode": "incremental", "primary_key": ["id"],
         "update_key": "updated_at"},
        {"status": "success", "target_table": "public.t", "rows": None},
        "DuckDB → Sling: duckdb → postgres [public.t] mode=incremental", id="load_from_duckdb"),
    pytest.param(
        lambda d: d.load_from_parquet("/scratch/result_1.parquet", PG, "public.t__quorix_tmp",
                                      "truncate"),
        "file:///scratch", PG_URL, None, "/scratch/result_1.parquet",
        {"object": "public.t__quorix_tmp", "mode": "truncate",
         "target_options": {"column_casing": "source"}},
        {"status": "success", "target_table": "public.t__quorix_tmp", "rows": None},
        "Parquet → Sling: result_1.parquet → postgres [public.t__quorix_tmp] mode=truncate",
        id="load_from_parquet"),
    pytest.param(
        lambda d: d.load_seed("seeds/Countries.csv", PG, "public.countries__quorix_tmp"),
        "file://.", PG_URL,
        {"source_options": {"flatten": True, "empty_as_null": True, "delimiter": ",",
                            "null_if": "\\N"},
         "target_options": {"column_casing": "snake", "adjust_column_type": True}},
        "file://seeds/Countries.csv",
        {"object": "public.countries__quorix_tmp", "mode": "truncate"},
        {"status": "success", "target_table": "public.countries__quorix_tmp",
         "csv": "seeds/Countries.csv", "rows": 0},
        "Sling Seed: seeds/Countries.csv → public.countries__quorix_tmp mode=truncate",
        id="load_seed"),
    pytest.param(
        lambda d: d.load_cross_target(PG, {"type": "filesystem", "path": "/lake"}, "public.t",
                                      "t.csv", target_options={"format": "csv"}),
        PG_SOURCE_URL, "file:///lake", None, "public.t",
        {"object": "t.csv", "mode": "full-refresh", "target_options": {"format": "csv"}},
        {"status": "success", "target_table": "t.csv", "rows": None},
        "Sling Cross-Target: postgres → filesystem [t.csv]", id="load_cross_target"),
]


@pytest.mark.parametrize("call, source, target, defaults, name, stream, result, line", OPERATIONS)
def test_each_operation_builds_one_replication(fake_driver, driver_log, call, source, target,
                                               defaults, name, stream, result, line):
    assert call(fake_driver) == result
    [replication] = FakeReplication.built
    expected = {"env": BASE_ENV, "source": source, "target": target}
    if defaults is not None:
        expected["defaults"] = defaults
    streams = replication.keywords.pop("streams")
    assert list(replication.keywords) == list(expected) and replication.keywords == expected
    assert list(streams) == [name]
    assert list(streams[name].keywords.items()) == list(stream.items())
    # The run always gets a new copy of the base environment.
    [run] = replication.run_calls
    assert run == {"return_output": True, "env": BASE_ENV}
    assert run["env"] is not replication.keywords["env"]
    assert driver_log() == [("INFO", line)]
    assert "s3cret" not in line


@pytest.mark.parametrize("keys", [
    {"primary_key": [], "update_key": ""},
    {"primary_key": None, "update_key": None},
])
def test_unset_optional_keywords_are_left_out(fake_driver, keys):
    fake_driver.load_from_parquet("r.parquet", PG, "t", "full-refresh", **keys)
    fake_driver.load_cross_target(PG, PG, "a", "b", target_options={})
    fake_driver.extract_to_target(PG, PG, "select 1", "b", primary_key=keys["primary_key"])
    for replication in FakeReplication.built:
        [stream] = replication.keywords["streams"].values()
        keywords = dict(stream.keywords)
        # A load always keeps the result's column names as they are.
        if keywords.get("target_options") == {"column_casing": "source"}:
            del keywords["target_options"]
        assert set(keywords) <= {"sql", "object", "mode"}


@pytest.mark.parametrize("path, location, object_", [
    ("/a/b/r.parquet", "file:///a/b", "/a/b/r.parquet"),
    ("r.parquet", "file://", "r.parquet"),
    ("/r.parquet", "file:///", "/r.parquet"),
    ("rel/dir///r.parquet", "file://rel/dir", "rel/dir///r.parquet"),
])
def test_parquet_locations(fake_driver, path, location, object_):
    fake_driver.extract_to_parquet(PG, "select 1", path)
    fake_driver.load_from_parquet(path, PG, "t")
    extract, load = FakeReplication.built
    assert extract.keywords["target"] == location == load.keywords["source"]
    assert extract.keywords["streams"]["custom_sql"].keywords["object"] == object_
    assert list(load.keywords["streams"]) == [object_]


def test_per_call_environment_is_a_new_map(fake_driver):
    credentials = {"AWS_ACCESS_KEY_ID": "k", "SLING_LOADED_AT_COLUMN": "true"}
    fake_driver.load_from_parquet("r.parquet", PG, "t", env=credentials)
    fake_driver.load_from_parquet("r.parquet", PG, "t", env={})
    with_env, without = FakeReplication.built
    assert with_env.keywords["env"] == {**BASE_ENV, "SLING_LOADED_AT_COLUMN": "true",
                                        "AWS_ACCESS_KEY_ID": "k"}
    assert without.keywords["env"] == BASE_ENV
    assert credentials == {"AWS_ACCESS_KEY_ID": "k", "SLING_LOADED_AT_COLUMN": "true"}
    assert TransferDriver.SLING_ENV == BASE_ENV
    # The run itself gets the base environment only.
    assert with_env.run_calls[0]["env"] == BASE_ENV


def test_translation_errors_pass_before_any_log_line(fake_driver, driver_log):
    with pytest.raises(ValueError):
        fake_driver.extract_to_parquet({"type": "nosuchdb"}, "select 1", "x.parquet")
    with pytest.raises(ValueError):
        fake_driver.load_seed("x.csv", {"host": "h"}, "t")
    assert driver_log() == [] and FakeReplication.built == []


@pytest.mark.parametrize("output, rows", [
    ("wrote 5 rows\nwrote 7 rows", 7),
    ("inserted 3 rows into x", 3),
    ("Inserted 3 rows\ninserted3 rows", 0),
    ("wrote 12 rows and inserted 4 rows", 12),
    ("inserted\t 40000000000000000000000 \trows", 40000000000000000000000),
    ("", 0),
    (None, 0),
])
def test_row_count(fake_driver, output, rows):
    FakeReplication.output = output
    result = fake_driver.load_seed("s.csv", PG, "t")
    assert result["rows"] == rows and type(result["rows"]) is int


def test_engine_output_is_logged_line_by_line(fake_driver, driver_log):
    # The whole output is stripped once, each line is logged as it stands.
    FakeReplication.output = "\n  zero\n  first  \n   \n\nsecond postgres://u:pw@h/db\n"
    fake_driver._run_replication(FakeReplication())
    assert driver_log() == [("DEBUG", "zero"), ("DEBUG", "  first  "),
                            ("DEBUG", "second postgres://u:***@h/db")]


CLEANING = [
    ("\x1b[31mfatal: ~ table missing\x1b[0m", "table missing"),
    ("INF starting\nFATAL: disk full", "FATAL: disk full"),
    ("fatal:\n~ ERROR: relation \"x\" does not exist", 'ERROR: relation "x" does not exist'),
    ("Sling CLI | error banner\nnothing here", "extraction failed"),
    ("see https://slingdata.io for errors\nconfig file for debugging: x (error)",
     "extraction failed"),
    ("  \n\t~ Error listing t.parquet \n", "Error listing t.parquet"),
    ("", "extraction failed"),
]


@pytest.mark.parametrize("text, cleaned", CLEANING)
def test_clean_sling_error(text, cleaned):
    assert TransferDriver._clean_sling_error(text) == cleaned


# What this engine version prints when a run fails: its cause lines follow
# the fatal marker, the rule's qualifying line (if any) among them. A failed
# load names its target first.
LOAD_FAILED = "load into postgres t failed: "
ENGINE_FAILURES = [
    ("\x1b[90m9:10PM\x1b[0m \x1b[32mINF\x1b[0m \x1b[36mSling CLI | https://slingdata.io\x1b[0m\n"
     "\x1b[90m9:10PM\x1b[0m \x1b[32mINF\x1b[0m connecting to source database (postgres)\n\n"
     "\x1b[31mfatal:\n~ failure running replication (see docs @ https://docs.slingdata.io/sling-cli)\n"
     "--------------------------- custom_sql ---------------------------\n"
     "~ could not connect to database\npq: password authentication failed for user \"etl\"\x1b[0m\n"
     "Sling command failed",
     'could not connect to database; pq: password authentication failed for user "etl"'),
    ("INF run\nfatal:\n--- x ---\n~ SQL Error\npq: relation \"t\" does not exist\x1b[0m",
     'SQL Error: pq: relation "t" does not exist'),
    # The lines of a statement the error quotes stay one statement.
    ("fatal:\n~ SQL Error\n~ could not run select a,\n  b\nfrom t\npq: syntax error\n",
     "SQL Error: could not run select a, b from t; pq: syntax error"),
    # A statement quoted over several lines by the qualifying line: the
    # server's cause after it.
    ("fatal:\n~ failure running replication\n--- x ---\n~ Could not execute SQL\n"
     "~ Error executing [tx: false] create table \"s\".\"t\" (\"id\" integer,\n\"code\" text)\n"
     "pq: permission denied for schema s\nSling command failed",
     'Error executing [tx: false] create table "s"."t" ("id" integer, "code" text): pq: '
     "permission denied for schema s"),
    # A host that never answered is no matter of sslmode.
    ("\x1b[31mfatal:\n~ failure running replication\n~ could not connect to database(try adding"
     " `sslmode=require` or `sslmode=disable`)\nread tcp 127.0.0.1:60594->10.1.2.3:5432:"
     " i/o timeout\x1b[0m", "10.1.2.3:5432 did not answer within connect_timeout"),
]


@pytest.mark.parametrize("raw, message", ENGINE_FAILURES,
                         ids=["no-qualifying-line", "sql-error", "sql-lines", "statement-lines", "silent-host"])
def test_engine_failure_message_names_the_cause(fake_driver, raw, message):
    FakeReplication.error = Exception(raw)
    with pytest.raises(RuntimeError) as caught:
        fake_driver.load_seed("s.csv", PG, "t")
    assert str(caught.value) == LOAD_FAILED + message


def test_failed_run_gives_one_line_and_the_raw_text_in_the_debug_log(fake_driver, driver_log):
    raw = "INF Sling Replication | postgres://etl:pg-s3cret@db/shop\n" + "x" * 3000 + \
          "\nfatal:\n~ ERROR: connection to postgres://etl:pg-s3cret@db/shop refused\n"
    FakeReplication.error = Exception(raw)
    with pytest.raises(RuntimeError) as caught:
        fake_driver.load_seed("s.csv", PG, "t")
    message = str(caught.value)
    assert message == LOAD_FAILED + "ERROR: connection to postgres://etl:***@db/shop refused"
    assert caught.value.__cause__ is None and caught.value.__context__ is None
    (_, _), (level, raw_line) = driver_log()
    assert level == "DEBUG" and raw_line.startswith("Sling raw error: INF Sling Replication")
    assert len(raw_line) == len("Sling raw error: ") + 2000
    assert "s3cret" not in raw_line


def test_unqualified_failure_keeps_the_start_of_the_raw_text(fake_driver):
    FakeReplication.error = Exception("Sling CLI error banner\n" + "y" * 900)
    with pytest.raises(RuntimeError) as caught:
        fake_driver.load_seed("s.csv", PG, "t")
    assert str(caught.value) == LOAD_FAILED + ("Sling CLI error banner\n" + "y" * 900)[:500]


def test_output_that_is_no_text_is_an_engine_failure(fake_driver):
    FakeReplication.output = 42
    with pytest.raises(RuntimeError, match=f"^{LOAD_FAILED}engine output is not text"):
        fake_driver.load_seed("s.csv", PG, "t")


def test_interruptions_pass_unchanged(fake_driver, driver_log):
    FakeReplication.error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        fake_driver.load_seed("s.csv", PG, "t")
    assert [level for level, _ in driver_log()] == ["INFO"]


def test_missing_client_package(monkeypatch, driver_log):
    monkeypatch.setitem(sys.modules, "sling", None)
    driver = TransferDriver()
    assert driver._checked is False
    assert driver.available is False and driver.available is False
    for call in (driver._check_available,
                 lambda: driver.extract_to_parquet({"type": "nosuchdb"}, "q", "x.parquet")):
        with pytest.raises(RuntimeError, match=r"^QUORIX106: Sling is required for cross-engine "
                                               r"extraction but was not found\. Run 'quorix sync' "
                                               r"or install Sling manually\.$"):
            call()
    # One attempt, its cause at debug level, and nothing else.
    [(level, line)] = driver_log()
    assert level == "DEBUG" and "sling" in line
    # The driver stays unusable once the package is back; a new driver loads it.
    monkeypatch.delitem(sys.modules, "sling")
    assert driver.available is False
    assert TransferDriver().available is True


def test_failed_client_import_is_logged_and_remembered_for_the_process(monkeypatch, driver_log):
    from quorix.extraction import transfer_driver

    # Restored after the test: the failure below is remembered for the process.
    monkeypatch.setattr(transfer_driver, "_CLIENT_LOAD_FAILURE", None)
    attempts = []

    class BrokenClient(types.ModuleType):
        def __getattr__(self, name):
            attempts.append(name)
            raise AttributeError(f"broken client has no {name}")

    monkeypatch.setitem(sys.modules, "sling", BrokenClient("sling"))
    assert TransferDriver().available is False
    [(level, line)] = driver_log()
    assert level == "DEBUG" and "AttributeError: broken client has no Replication" in line

    # A new driver does not import the broken package again.
    monkeypatch.delitem(sys.modules, "sling")
    with pytest.raises(RuntimeError, match="^QUORIX106: "):
        TransferDriver()._check_available()
    assert attempts == ["Replication"]
    assert "broken client has no Replication" in driver_log()[-1][1]


def test_concurrent_first_uses_wait_for_the_one_load(monkeypatch):
    attempts = []

    class SlowClient(types.ModuleType):
        def __getattr__(self, name):
            attempts.append(name)
            time.sleep(0.2)
            return type(name, (), {})

    monkeypatch.setitem(sys.modules, "sling", SlowClient("sling"))
    driver = TransferDriver()
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(driver.available)) for _ in range(6)]
    for thread in threads:
        thread.start()
    join_all(threads, 60)
    assert seen == [True] * 6
    assert attempts == ["Replication", "ReplicationStream"]


def test_importing_the_modules_loads_no_client():
    code = ("import sys, quorix.extraction.transfer_driver, quorix.extraction.cursor_literal;"
            "print(sorted(m for m in ('sling', 'duckdb', 'quorix.extraction.endpoint_translator')"
            " if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         timeout=120)
    assert out.stdout.strip() == "[]"


def test_a_use_of_a_duckdb_file_alone_takes_turns_with_every_other_use(tmp_path):
    """A use `alone` (a read-only probe, which DuckDB refuses beside another
    connection of the process to the file) waits for the uses under way, and
    a new use waits for it; uses of another file do not."""
    from quorix.extraction.transfer_driver import DuckdbFileUse

    path = str(tmp_path / "wh.duckdb")
    alone_in, leave_alone, shared_in = threading.Event(), threading.Event(), threading.Event()

    def alone() -> None:
        with DuckdbFileUse(path, alone=True):
            alone_in.set()
            leave_alone.wait(60)

    def shared() -> None:
        with DuckdbFileUse(path):
            shared_in.set()

    first = threading.Thread(target=alone, name="alone", daemon=True)
    with DuckdbFileUse(path):
        first.start()
        assert not alone_in.wait(0.5), "the use alone did not wait for the use under way"
    assert alone_in.wait(60)
    later = threading.Thread(target=shared, name="shared", daemon=True)
    later.start()
    with DuckdbFileUse(str(tmp_path / "other.duckdb")):
        pass
    assert not shared_in.wait(0.5), "a new use did not wait for the use alone"
    leave_alone.set()
    assert shared_in.wait(60)
    join_all([first, later], 60)
