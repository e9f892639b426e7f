"""The federated engine end to end: a real dbt project, PostgreSQL and SQLite
sources, the Sling engine, the DuckDB cache and a DuckDB warehouse file, a
directory bucket and PostgreSQL as targets."""

from __future__ import annotations

import dataclasses
import logging
import threading

import duckdb
import pytest

from quorix.execution.base import USAGE_RECORDS, ExecutionStrategy

from ..conftest import join_all
from .conftest import QUOTED_ROWS, run_in_threads

pytestmark = [pytest.mark.postgres, pytest.mark.sling]

LOGGERS = ("quorix.execution.federated_engine", "quorix.pipeline.ingest_stage",
           "quorix.execution.object_store_engine", "quorix.pipeline.extraction_service")


@pytest.fixture
def logs(caplog):
    for name in LOGGERS:
        caplog.set_level(logging.DEBUG, logger=name)
    return caplog


def ingested(caplog, model: str) -> dict[str, int]:
    """Rows per cache table, from the ingest stage's lines for the model."""
    prefix = f"QUORIX [{model}]: ingested "
    found = {}
    for record in caplog.records:
        text = record.getMessage()
        if text.startswith(prefix):
            table, rows = text[len(prefix):].rsplit(" (", 1)
            found[table] = int(rows.split()[0])
    return found


def lock_is_free() -> bool:
    """Another thread takes the cache lock at once."""
    from quorix.federation.local_vault import LocalVault

    taken = []

    def take():
        got = LocalVault._file_lock.acquire(timeout=2)
        taken.append(got)
        if got:
            LocalVault._file_lock.release()

    worker = threading.Thread(target=take)
    worker.start()
    join_all([worker], 30)
    return taken == [True]


def assert_success(result, message):
    from dbt.artifacts.schemas.results import RunStatus

    assert (result.status, result.message) == (RunStatus.Success, message), result.message


def test_classes_are_strategies_on_the_python_base():
    from quorix.execution.federated_engine import FederatedEngineStrategy
    from quorix.execution.object_store_engine import ObjectStoreEngineStrategy

    assert issubclass(FederatedEngineStrategy, ExecutionStrategy)
    assert ObjectStoreEngineStrategy.__mro__[1] is FederatedEngineStrategy
    assert FederatedEngineStrategy.__module__ == "quorix.execution.federated_engine"


def test_join_of_postgres_and_sqlite_into_duckdb(fed_project, logs):
    from quorix.config.placement_planner import ExecutionPath

    assert fed_project.resolutions["model.fed.joined"].execution_path == ExecutionPath.FEDERATED_ENGINE
    USAGE_RECORDS.clear()
    result = fed_project.run("joined")
    assert_success(result, "SELECT 20")
    assert result.adapter_response["rows_affected"] == 20
    assert ingested(logs, "joined") == {"shop__orders": 20, "crm__customers": 5}
    rows = fed_project.warehouse("select id, amount, name from main.joined order by id")
    assert len(rows) == 20
    assert rows[0] == (1, 10, "customer 2")
    (record,) = USAGE_RECORDS
    assert (record["kind"], sorted(record["source_types"]), record["target_type"]) == (
        "extraction", ["postgres", "sqlite"], "duckdb")
    assert fed_project.scratch_files() == []
    assert lock_is_free()


def test_text_and_every_column_type_arrive_byte_for_byte(fed_project, logs):
    from decimal import Decimal

    from .conftest import NOTES

    # The source table also holds a time, a time with time zone, binary
    # data and an unbounded numeric of 33 digits.
    assert_success(fed_project.run("notes_exact"), "SELECT 5")
    rows = fed_project.warehouse(
        "select id, body, wide, typeof(b), hex(b) from main.notes_exact order by id")
    assert rows == [(n, body, Decimal("123456789012345678901234567890.123"), "BLOB", "00FF0D0A")
                    for n, body in enumerate(NOTES) if "\r" not in body]

    # Text with carriage returns travels escaped and is decoded before the swap.
    assert_success(fed_project.run("notes_crlf"), f"SELECT {len(NOTES)}")
    assert fed_project.warehouse("select id, body from main.notes_crlf order by id") == [
        (n, body) for n, body in enumerate(NOTES)]


def test_single_remote_source_extracts_only_the_filtered_rows(fed_project, logs):
    from quorix.config.placement_planner import ExecutionPath

    assert fed_project.resolutions["model.fed.big_orders"].execution_path == ExecutionPath.SLING_DIRECT
    assert_success(fed_project.run("big_orders"), "SELECT 5")
    # The filter went to PostgreSQL: 5 of the 20 rows left it.
    assert ingested(logs, "big_orders") == {"shop__orders": 5}
    assert fed_project.warehouse("select min(id), count(*) from main.big_orders") == [(16, 5)]


@pytest.mark.parametrize("model", ["cased_orders", "weird_src"])
def test_source_tables_that_need_quotes_are_read_under_their_own_name(fed_project, model):
    assert_success(fed_project.run(model), "SELECT 2")
    assert fed_project.warehouse(
        f"select id, label from main.{model} order by id") == QUOTED_ROWS


def test_source_columns_are_seen_in_snake_case(fed_project):
    import datetime

    assert_success(fed_project.run("snake_cols"), "SELECT 1")
    assert fed_project.warehouse("select * from main.snake_cols") == [
        (7, "Ann", datetime.date(2024, 3, 1))]


def test_context_without_a_cache_opens_the_projects_cache(fed_project, logs):
    assert_success(fed_project.run("big_orders", cache=None), "SELECT 5")
    assert ingested(logs, "big_orders") == {"shop__orders": 5}


def test_upstream_model_on_another_target_is_copied(fed_project, logs):
    # pg_side is written to the PostgreSQL output (its `target` config).
    assert fed_project.resolutions["model.fed.reads_upstream"].remote_refs == ["model.fed.pg_side"]
    assert_success(fed_project.run("reads_upstream"), "SELECT 3")
    assert ingested(logs, "reads_upstream") == {"crm__customers": 5, "pg_side": 3}
    assert fed_project.warehouse("select name from main.reads_upstream order by id") == [
        ("customer 1",), ("customer 2",), ("customer 3",)]


@pytest.mark.parametrize("model, object_name, rows", [
    ("to_lake", "to_lake.parquet", 20),
    ("to_lake_csv", "to_lake_csv.csv", 5),
])
def test_bucket_target_through_the_object_store_strategy(fed_project, logs, model, object_name,
                                                         rows):
    from quorix.execution.object_store_engine import ObjectStoreEngineStrategy

    result = fed_project.run(model, strategy=ObjectStoreEngineStrategy)
    assert_success(result, f"SELECT {rows}")
    lines = [r.getMessage() for r in logs.records]
    announced = lines.index(f"QUORIX [{model}]: bucket target 'lake' → forced extraction path")
    assert announced < min(i for i, line in enumerate(lines) if "]: ingested " in line)
    written = fed_project.lake / object_name
    reader = "read_parquet" if object_name.endswith(".parquet") else "read_csv_auto"
    assert duckdb.sql(f"select count(*) from {reader}('{written}')").fetchone()[0] == rows


@pytest.mark.parametrize("model, key, rows", [
    ("to_s3", "models/to_s3.parquet", 20),
    ("to_s3_json", "models/to_s3_json.jsonl", 5),
])
def test_s3_bucket_target(fed_project, model, key, rows):
    if fed_project.s3 is None:
        pytest.skip("no S3 server fixture in this suite")
    server, bucket = fed_project.s3
    assert_success(fed_project.run(model), f"SELECT {rows}")
    # A Parquet object is a directory of part files.
    [stored] = [k for k in server.keys(bucket) if k == key or k.startswith(key + "/")]
    body = server.client().get_object(Bucket=bucket, Key=stored)["Body"].read()
    if key.endswith(".jsonl"):
        assert len(body.splitlines()) == rows
    else:
        assert body[:4] == b"PAR1"


def test_two_models_in_parallel_threads_share_one_cache(fed_project):
    models = {name: fed_project.compiled(name) for name in ("to_lake", "to_lake_csv")}
    results = run_in_threads({
        name: (lambda name=name: fed_project.run(name, model=models[name])) for name in models})
    assert_success(results["to_lake"], "SELECT 20")
    assert_success(results["to_lake_csv"], "SELECT 5")
    assert lock_is_free()
    assert fed_project.scratch_files() == []


NEW_ROWS = ("insert into fed_src.{table} values"
            " (4, 'v1', timestamp '2024-02-01'), (5, 'v1', timestamp '2024-02-02')")


@pytest.mark.parametrize("model, table, extracted, target_rows", [
    # Key: the changed row 2 and the new rows are merged by id.
    ("inc_key", "ev_key", 3, [(1, "v1"), (2, "v2"), (3, "v1"), (4, "v1"), (5, "v1")]),
    # No key: the new rows are appended.
    ("inc_nokey", "ev_nokey", 2, [(1, "v1"), (2, "v1"), (3, "v1"), (4, "v1"), (5, "v1")]),
    # "append": added to the result in the cache, which replaces the target.
    ("inc_append", "ev_append", 2, [(1, "v1"), (2, "v1"), (3, "v1"), (4, "v1"), (5, "v1")]),
])
def test_incremental_model_run_twice(fed_project, logs, model, table, extracted, target_rows):
    first = fed_project.run(model)
    assert_success(first, "SELECT 3")
    fed_project.pg.execute(NEW_ROWS.format(table=table))
    if model == "inc_key":
        fed_project.pg.execute(
            f"update fed_src.{table} set payload = 'v2', updated_at = '2024-01-15' where id = 2")
    logs.clear()
    second = fed_project.run(model)
    assert second.message.endswith(" (incremental)"), second.message
    assert ingested(logs, model) == {f"shop__{table}": extracted}
    assert fed_project.warehouse(f"select id, payload from main.{model} order by id") == target_rows
    # Nothing new since: an empty extraction, and the target keeps its rows.
    third = fed_project.run(model)
    assert third.message.endswith(" (incremental)"), third.message
    assert fed_project.warehouse(f"select id, payload from main.{model} order by id") == target_rows


@pytest.mark.parametrize("model, table", [
    ("acc_key", "gap_key"), ("acc_nokey", "gap_nokey"), ("acc_append", "gap_append")])
def test_incremental_model_keeps_every_row_after_a_run_without_new_rows(fed_project, logs, model,
                                                                        table):
    # The model reads its own result ({{ this }}, computed in the cache) for
    # its filter and for `prior`, the rows it held before the run. A run that
    # finds nothing new must leave that result whole, or the next filter reads
    # an empty table and drops every new row.
    def target():
        return fed_project.warehouse(f"select id, prior from main.{model} order by id")

    assert_success(fed_project.run(model), "SELECT 3")
    logs.clear()
    assert_success(fed_project.run(model), "SELECT 0 (incremental)")
    assert f"QUORIX [{model}]: no new rows, target unchanged" in logs.text
    assert target() == [(1, 0), (2, 0), (3, 0)]

    fed_project.pg.execute(NEW_ROWS.format(table=table))
    assert_success(fed_project.run(model), "SELECT 2 (incremental)")
    assert target() == [(1, 0), (2, 0), (3, 0), (4, 3), (5, 3)]

    fed_project.pg.execute(f"insert into fed_src.{table} values (6, 'v1', timestamp '2024-03-01')")
    assert_success(fed_project.run(model), "SELECT 1 (incremental)")
    assert fed_project.warehouse(f"select count(*), sum(id) from main.{model}") == [(6, 21)]
    assert target()[-1] == (6, 5)
    assert lock_is_free()
    assert fed_project.scratch_files() == []


def test_append_model_without_its_cached_result_adds_to_its_target(fed_project, logs):
    # After a clean (or on a new machine) the cache lacks the history that an
    # "append" run adds to: it is copied from the target first, and the run
    # adds its new rows alone.
    assert fed_project.run("inc_append").status == "success"
    fed_project.pg.execute("insert into fed_src.ev_append values (9, 'v9', timestamp '2025-01-01')")
    fed_project.cache.drop_table(fed_project.cache.model_table_name("inc_append"))
    logs.clear()
    result = fed_project.run("inc_append")
    rows = fed_project.warehouse("select count(*) from main.inc_append")[0][0]
    total = fed_project.pg.execute("select count(*) from fed_src.ev_append")[0][0]
    assert_success(result, "SELECT 1 (incremental)")
    assert rows == total


def test_full_refresh_builds_an_incremental_model_in_full(fed_project, logs):
    fed_project.run("inc_nokey")
    result = fed_project.run("inc_nokey", config=fed_project.full_refresh_config())
    total = fed_project.pg.execute("select count(*) from fed_src.ev_nokey")[0][0]
    assert_success(result, f"SELECT {total}")
    assert fed_project.warehouse("select count(*) from main.inc_nokey")[0][0] == total


def test_watermark_is_read_on_the_models_own_target(fed_project):
    # A table of the same name in the warehouse of the target in force must
    # not provide the watermark of a model written to PostgreSQL.
    fed_project.warehouse(
        "create schema if not exists fed_out;"
        " create or replace table fed_out.inc_on_pg as"
        " select 1 as id, timestamp '2099-01-01' as updated_at", fetch=False)
    result = fed_project.run("inc_on_pg")
    assert_success(result, "SELECT 5")
    assert fed_project.pg.execute("select count(*) from fed_out.inc_on_pg") == [(5,)]


def _without_sql(project):
    return dataclasses.replace(project.compiled("joined"), compiled_code="")


FAILURES = [
    pytest.param("joined", _without_sql, "duckdb", "Model joined has no compiled SQL",
                 id="no-compiled-sql"),
    pytest.param("bad_sql", None, "duckdb", "no_such_column", id="sql-fails-in-cache"),
    pytest.param("lost_target", None, "", "QUORIX101: Connection 'nowhere' not found",
                 id="target-missing-from-profiles"),
    pytest.param("ghost_reader", None, "duckdb", "source 'shop.ghost' for model 'ghost_reader'",
                 id="missing-source-table"),
]


@pytest.mark.parametrize("model, make_node, adapter_type, error", FAILURES)
def test_failures_become_error_results(fed_project, logs, model, make_node, adapter_type, error):
    from dbt.artifacts.schemas.results import RunStatus

    node = make_node(fed_project) if make_node else None
    target = fed_project.resolutions[f"model.fed.{model}"].target
    USAGE_RECORDS.clear()
    result = fed_project.run(model, model=node)
    assert result.status == RunStatus.Error
    head = f"Model '{model}' (target: {target}, adapter: {adapter_type}): "
    assert result.message.startswith(head), result.message
    assert error in result.message
    assert result.message.endswith("\n    Check logs/quorix.log for full details.")
    assert "rows_affected" not in result.adapter_response
    assert [r.getMessage() for r in logs.records
            if r.name == LOGGERS[0] and r.levelno == logging.ERROR] == [result.message]
    assert fed_project.pg.password not in logs.text
    assert list(USAGE_RECORDS) == []
    assert lock_is_free()
    assert fed_project.scratch_files() == []


def test_an_interrupt_passes_but_frees_the_lock(fed_project, monkeypatch):
    from quorix.pipeline import calc_stage

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(calc_stage, "execute_model_sql", interrupted)
    with pytest.raises(KeyboardInterrupt):
        fed_project.run("big_orders")
    assert lock_is_free()
