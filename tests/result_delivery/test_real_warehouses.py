"""The swap and table creation through real dbt adapters (dbt-postgres on the
test server, dbt-duckdb on warehouse files), each output on its own adapter."""

from __future__ import annotations

import logging

import duckdb
import pytest

from quorix.pipeline.result_delivery import (_adapter_create_from_parquet, _adapter_swap, _commit,
                                             _get_adapter)

T, TMP, BAK = "analytics.orders", "analytics.orders__quorix_tmp", "analytics.orders__quorix_bak"
SWAP_ARGS = (T, TMP, BAK, "orders__quorix_tmp", "orders__quorix_bak", "orders")


def rows(wh, table=T):
    return wh.run(f"select id from {table} order by id")


def adapter_of(wh):
    from quorix.tasks import docs

    assert docs._ensure_adapter_registered(wh.type, wh.output)
    return docs.output_adapter(wh.output)


@pytest.mark.postgres
def test_first_and_repeated_swap(two_warehouses):
    wh = two_warehouses[0]
    wh.run(f"create table {TMP} as select 1 as id")
    _adapter_swap(adapter_of(wh), wh.type, *SWAP_ARGS)
    assert wh.tables() == {T} and rows(wh) == [(1,)]

    wh.run(f"create table {TMP} as select 2 as id union all select 3")
    _adapter_swap(adapter_of(wh), wh.type, *SWAP_ARGS)
    assert wh.tables() == {T} and rows(wh) == [(2,), (3,)]


@pytest.mark.postgres
def test_failed_swap_keeps_the_previous_table(two_warehouses, caplog):
    wh = two_warehouses[0]
    wh.run(f"create table {T} as select 1 as id")
    # No temporary table: putting it in place fails after the target moved.
    with caplog.at_level(logging.DEBUG, logger="quorix.pipeline.result_delivery"):
        with pytest.raises(RuntimeError, match=r"adapter swap failed for analytics\.orders"):
            _adapter_swap(adapter_of(wh), wh.type, *SWAP_ARGS)
    assert wh.tables() == {T} and rows(wh) == [(1,)]


@pytest.mark.postgres
def test_swap_reaches_only_its_own_output(two_warehouses):
    a, b = two_warehouses
    for wh, old in ((a, 10), (b, 20)):
        wh.run(f"create table {T} as select {old} as id")
    b.run(f"create table {TMP} as select 21 as id")
    adapter_of(a)  # a's adapter exists too and comes first, as with the factory

    _adapter_swap(adapter_of(b), b.type, *SWAP_ARGS)
    assert rows(b) == [(21,)] and b.tables() == {T}
    assert rows(a) == [(10,)] and a.tables() == {T}
    assert adapter_of(a) is not adapter_of(b)


@pytest.mark.postgres
def test_commit_persists_on_both_adapters(two_warehouses):
    wh = two_warehouses[0]
    adapter = adapter_of(wh)
    with adapter.connection_named("quorix_test"):
        adapter.execute(f"create table {T} as select 5 as id", auto_begin=True)
        _commit(adapter)
    assert rows(wh) == [(5,)]


@pytest.fixture
def typed_file(tmp_path):
    path = tmp_path / "typed.parquet"
    duckdb.sql(
        "copy (select 1::bigint as id, 'a' as name, now() as ts, 'x'::blob as payload,"
        " 1::tinyint as tiny, 1.5::double as dbl, 2.5::decimal(18, 3) as dec, uuid() as uid,"
        " [1, 2] as list, 3 as \"   \", 4 as \"we\"\"ird\")"
        f" to '{path}' (format parquet)")
    return path


@pytest.mark.postgres
def test_create_from_parquet_schema(two_warehouses, typed_file):
    wh = two_warehouses[0]
    wh.run(f"create table {T} as select 1 as old")
    _adapter_create_from_parquet(adapter_of(wh), wh.type, T, typed_file)
    columns = wh.run("select column_name, data_type from information_schema.columns"
                     " where table_schema = 'analytics' and table_name = 'orders'"
                     " order by ordinal_position")
    names = [c[0] for c in columns]
    assert names == ["id", "name", "ts", "payload", "tiny", "dbl", "dec", "uid", "list", 'we"ird']
    types = [c[1].lower() for c in columns]
    if wh.type == "postgres":
        assert types == ["bigint", "text", "timestamp without time zone", "bytea", "smallint",
                         "double precision", "numeric", "text", "text", "integer"]
    assert wh.run(f"select count(*) from {T}") == [(0,)]


def test_create_from_parquet_without_usable_columns_touches_nothing(tmp_path, caplog):
    from .conftest import RecordingAdapter

    path = tmp_path / "blank.parquet"
    duckdb.sql(f"copy (select 1 as \" \") to '{path}' (format parquet)")
    adapter = RecordingAdapter()
    with caplog.at_level(logging.DEBUG, logger="quorix.pipeline.result_delivery"):
        _adapter_create_from_parquet(adapter, "postgres", T, path)
    assert adapter.log == [] and caplog.records == []


def test_create_from_parquet_failure_is_logged(typed_file, caplog):
    from .conftest import RecordingAdapter

    adapter = RecordingAdapter(fail=["^CREATE TABLE"])
    with caplog.at_level(logging.DEBUG, logger="quorix.pipeline.result_delivery"):
        _adapter_create_from_parquet(adapter, "oracle", "s.t", typed_file)
    assert adapter.log[0] == "[open quorix_create_t]"
    assert "EXECUTE IMMEDIATE 'DROP TABLE IF EXISTS s.t'" in adapter.log[1]
    assert "COMMIT" not in adapter.log
    assert [r.getMessage() for r in caplog.records] == [
        "QUORIX: adapter create table failed: refused: " + adapter.log[2]]


def test_create_from_parquet_missing_file_raises(tmp_path):
    from .conftest import RecordingAdapter

    with pytest.raises(Exception, match="No files found|does not exist"):
        _adapter_create_from_parquet(RecordingAdapter(), "postgres", T, tmp_path / "none.parquet")


def test_get_adapter(tmp_path, per_output_adapters, caplog):
    with caplog.at_level(logging.DEBUG, logger="quorix.pipeline.result_delivery"):
        assert _get_adapter("never_registered", None) is None
    assert caplog.records == []
    output = {"type": "duckdb", "path": str(tmp_path / "w.duckdb")}
    assert _get_adapter("duckdb", output) is per_output_adapters.output_adapter(output)
