"""Result files loaded for real: the transfer driver runs the Sling engine into
PostgreSQL, DuckDB warehouse files, a local directory and S3 on moto, and the
statements around the load run on each output's own dbt adapter."""

from __future__ import annotations

import json
import threading

import duckdb
import pytest

from quorix.extraction import transfer_driver
from quorix.pipeline.result_delivery import load_to_target

from ..conftest import join_all

pytestmark = pytest.mark.sling
T = "analytics.orders"


@pytest.fixture
def client():
    return transfer_driver.TransferDriver()


@pytest.fixture
def make_result(tmp_path):
    """Writes a result file with the rows (id, name) given."""
    counter = iter(range(1000))

    def make(rows):
        path = tmp_path / f"result_{next(counter):032x}.parquet"
        values = ", ".join(f"({i}::bigint, '{name}')" for i, name in rows)
        duckdb.sql(f"copy (select * from (values {values}) v(id, name)) to '{path}' (format parquet)")
        return path

    return make


def table_rows(wh, table=T):
    return wh.run(f"select id, name from {table} order by id, name")


@pytest.mark.postgres
def test_full_loads_replace_the_table(two_warehouses, make_result, client):
    wh = two_warehouses[0]
    for rows in ([(1, "a"), (2, "b")], [(3, "c")]):
        path = make_result(rows)
        load_to_target(path, wh.output, T, client, "orders")
        assert table_rows(wh) == rows
        assert wh.tables() == {T}
        assert not path.exists()


@pytest.mark.postgres
def test_three_part_target_name(two_warehouses, make_result, client):
    wh = two_warehouses[0]
    database = wh.dbname if wh.type == "postgres" else wh.path.stem
    load_to_target(make_result([(1, "a")]), wh.output, f"{database}.{T}", client, "orders")
    assert table_rows(wh) == [(1, "a")] and wh.tables() == {T}


@pytest.mark.postgres
def test_failed_swap_fails_the_model_and_keeps_the_old_rows(two_warehouses, make_result, client,
                                                            per_output_adapters, monkeypatch):
    wh = two_warehouses[0]
    load_to_target(make_result([(1, "old")]), wh.output, T, client, "orders")

    adapter = per_output_adapters.output_adapter(wh.output)
    real_execute = adapter.execute

    def refuse_new_table(sql, *args, **kwargs):
        if sql.endswith("__quorix_tmp\" RENAME TO \"orders\""):
            raise RuntimeError("rename refused")
        return real_execute(sql, *args, **kwargs)

    monkeypatch.setattr(adapter, "execute", refuse_new_table)
    with pytest.raises(RuntimeError, match=r"QUORIX \[orders\]: adapter swap failed for "
                                           r"analytics\.orders: rename refused"):
        load_to_target(make_result([(2, "new")]), wh.output, T, client, "orders")
    assert table_rows(wh) == [(1, "old")]
    assert table_rows(wh, "analytics.orders__quorix_tmp") == [(2, "new")]


@pytest.mark.postgres
def test_incremental_merge_by_key_and_append_without_key(two_warehouses, make_result, client):
    wh = two_warehouses[0]
    load_to_target(make_result([(1, "a"), (2, "b")]), wh.output, T, client, "orders")

    load_to_target(make_result([(2, "b2"), (3, "c")]), wh.output, T, client, "orders",
                   sling_mode="incremental", primary_key=["id"])
    assert table_rows(wh) == [(1, "a"), (2, "b2"), (3, "c")]

    load_to_target(make_result([(3, "c"), (4, "d")]), wh.output, T, client, "orders",
                   sling_mode="incremental", primary_key=None, update_key=None)
    assert table_rows(wh) == [(1, "a"), (2, "b2"), (3, "c"), (3, "c"), (4, "d")]
    assert wh.tables() == {T}


@pytest.mark.postgres
def test_append_without_key_keeps_awkward_column_names(two_warehouses, tmp_path, client):
    # Mixed case, a blank and a reserved word must survive the append.
    wh = two_warehouses[0]

    def result(n, first_id):
        path = tmp_path / f"result_{n:032x}.parquet"
        duckdb.sql(f"""copy (select {first_id} + i as "order", i * 1.5 as "unit price",
                   'x' || i as "Amount" from range(2) t(i)) to '{path}' (format parquet)""")
        return path

    load_to_target(result(1, 0), wh.output, T, client, "orders")
    load_to_target(result(2, 10), wh.output, T, client, "orders", sling_mode="incremental",
                   primary_key=None, update_key=None)
    assert len(wh.run(f"select * from {T}")) == 4
    assert wh.tables() == {T}


@pytest.mark.postgres
def test_empty_result_gives_an_empty_table_and_changes_nothing_incrementally(
        two_warehouses, tmp_path, make_result, client):
    wh = two_warehouses[0]
    empty = tmp_path / f"result_{999:032x}.parquet"
    duckdb.sql(f"copy (select 1::bigint as id, 'x' as name where false) to '{empty}' (format parquet)")
    load_to_target(empty, wh.output, T, client, "orders")
    assert table_rows(wh) == [] and wh.tables() == {T}
    assert not empty.exists()

    load_to_target(make_result([(1, "a")]), wh.output, T, client, "orders")
    for key in (["id"], None):
        duckdb.sql(f"copy (select 1::bigint as id, 'x' as name where false) to '{empty}' (format parquet)")
        load_to_target(empty, wh.output, T, client, "orders", sling_mode="incremental",
                       primary_key=key)
        assert table_rows(wh) == [(1, "a")] and wh.tables() == {T}


@pytest.mark.postgres
def test_load_reaches_only_its_own_output(two_warehouses, make_result, client):
    a, b = two_warehouses
    load_to_target(make_result([(1, "a")]), a.output, T, client, "orders")
    load_to_target(make_result([(2, "b")]), b.output, T, client, "orders")
    load_to_target(make_result([(3, "b2")]), b.output, T, client, "orders")
    assert table_rows(a) == [(1, "a")] and a.tables() == {T}
    assert table_rows(b) == [(3, "b2")] and b.tables() == {T}


# Names a warehouse keeps only when quoted, and names near PostgreSQL's 63-byte
# identifier limit, where the temporary and backup names must be shortened.
TABLE_NAMES = {"reserved-word": "order", "dash": "my-model", "mixed-case": "MyModel",
               "48-bytes": "t" * 48, "55-bytes": "t" * 55, "62-bytes": "t" * 62}


@pytest.mark.postgres
@pytest.mark.parametrize("name", TABLE_NAMES.values(), ids=TABLE_NAMES)
def test_awkward_and_long_table_names_on_every_road(two_warehouses, make_result, client, name):
    wh = two_warehouses[0]
    target, quoted = f"analytics.{name}", f'analytics."{name}"'
    for rows in ([(1, "a")], [(2, "b"), (3, "c")]):
        load_to_target(make_result(rows), wh.output, target, client, name)
        assert table_rows(wh, quoted) == rows and wh.tables() == {target}
    load_to_target(make_result([(3, "c2")]), wh.output, target, client, name,
                   sling_mode="incremental", primary_key=["id"])
    load_to_target(make_result([(4, "d")]), wh.output, target, client, name,
                   sling_mode="incremental")
    assert table_rows(wh, quoted) == [(2, "b"), (3, "c2"), (4, "d")]
    assert wh.tables() == {target}


@pytest.mark.postgres
def test_table_names_that_fill_or_pass_the_identifier_limit(pg_databases, make_result, client):
    wh = pg_databases[0]
    wh.run("drop schema analytics cascade; create schema analytics")
    full, target = "t" * 63, f"analytics.{'t' * 63}"
    for rows in ([(1, "a")], [(2, "b")]):
        load_to_target(make_result(rows), wh.output, target, client, full)
        assert table_rows(wh, target) == rows and wh.tables() == {target}
    # A merge goes through a temporary table of ours, named within the limit.
    load_to_target(make_result([(3, "c")]), wh.output, target, client, full,
                   sling_mode="incremental", primary_key=["id"])
    assert table_rows(wh, target) == [(2, "b"), (3, "c")] and wh.tables() == {target}

    past = "t" * 64
    with pytest.raises(ValueError, match=f"'{past}' is longer than the 63-byte identifier limit"):
        load_to_target(make_result([(1, "a")]), wh.output, f"analytics.{past}", client, past)
    assert wh.tables() == {target}


@pytest.mark.postgres
def test_view_on_the_target_does_not_keep_the_old_rows(two_warehouses, make_result, client):
    # As dbt's table materialisation: PostgreSQL drops the dependent view with
    # the replaced table; DuckDB keeps views by name, which then read the new
    # table.
    wh = two_warehouses[0]
    remaining = {T} if wh.type == "postgres" else {T, "analytics.v"}
    load_to_target(make_result([(1, "old")]), wh.output, T, client, "orders")
    wh.run(f"create view analytics.v as select * from {T}")
    load_to_target(make_result([(2, "new")]), wh.output, T, client, "orders")
    assert table_rows(wh) == [(2, "new")] and wh.tables() == remaining
    if wh.type == "duckdb":
        assert table_rows(wh, "analytics.v") == [(2, "new")]

    # A backup that such a view kept alive is settled by the next load.
    wh.run(f"create table {T}__quorix_bak as select * from {T}")
    wh.run(f"create or replace view analytics.v as select * from {T}__quorix_bak")
    load_to_target(make_result([(3, "c")]), wh.output, T, client, "orders")
    assert table_rows(wh) == [(3, "c")] and wh.tables() == remaining


# Refused on every road: the Sling engine cuts a text value at a NUL
# character, and writes column names into its statements without doubling
# quotes.
REFUSED_EVERYWHERE = [
    pytest.param("'a' || chr(0) || 'b' as name", r"column 'name' holds a NUL character", id="nul"),
    pytest.param("'a' as \"it's\"", r"column name \"it's\" holds a quote", id="apostrophe"),
    pytest.param("'a' as \"say \"\"hi\"\"\"", r'column name "say ""hi""" holds a quote',
                 id="double-quote"),
]

# Refused where nothing decodes (a bucket object): the engine reads the result
# as CSV text whose reader turns CR LF into LF (and, after two carriage
# returns without a line feed, every one into a line break), reads \N as
# NULL, writes NaN as NULL and binary and nested values as text. Warehouses
# that decode get them exactly (test_exact_values.py).
REFUSED_IN_OBJECTS = [
    pytest.param("'a' || chr(13) || chr(10) || 'b' as name",
                 r"column 'name' holds a carriage return \(chr\(13\)\)", id="crlf"),
    pytest.param("'x' || chr(13) || 'y' || chr(13) || 'z' as name",
                 r"column 'name' holds a carriage return", id="lone-cr"),
    pytest.param("'\\N' as name", r"column 'name' holds the text \\N", id="null-marker"),
    pytest.param("'NaN'::double as amount",
                 r"column 'amount' holds NaN, which the Sling engine would write as NULL",
                 id="nan"),
    pytest.param("'-Infinity'::double as amount", r"column 'amount' holds an infinite value",
                 id="infinity"),
    pytest.param("'\\x00\\xFF'::blob as b", r"column 'b' holds binary data \(BLOB\)", id="blob"),
    pytest.param("[1, 2] as l", r"column 'l' holds nested values", id="list"),
]


@pytest.mark.postgres
@pytest.mark.parametrize("column, message", REFUSED_EVERYWHERE)
@pytest.mark.parametrize("mode, key", [("full-refresh", None), ("incremental", ["id"]),
                                       ("incremental", None)], ids=["full", "merge", "append"])
def test_what_would_not_arrive_unchanged_is_refused(two_warehouses, tmp_path, client, mode, key,
                                                    column, message):
    wh = two_warehouses[0]
    lake = tmp_path / "lake"
    bucket = {"type": "filesystem", "path": str(lake)}
    for output in (wh.output, bucket):
        path = tmp_path / f"result_{0:032x}.parquet"
        duckdb.sql(f"copy (select 1::bigint as id, {column}) to '{path}' (format parquet)")
        with pytest.raises(RuntimeError, match=r"QUORIX \[orders\]: " + message):
            load_to_target(path, output, T, client, "orders", sling_mode=mode, primary_key=key)
        assert not path.exists()
    assert wh.tables() == set() and not lake.exists()


@pytest.mark.parametrize("fmt", ["parquet", "json"])
@pytest.mark.parametrize("column, message", REFUSED_IN_OBJECTS)
def test_what_an_object_cannot_hold_is_refused_before_the_transfer(tmp_path, client, column,
                                                                   message, fmt):
    lake = tmp_path / "lake"
    path = tmp_path / f"result_{0:032x}.parquet"
    duckdb.sql(f"copy (select 1::bigint as id, {column}) to '{path}' (format parquet)")
    with pytest.raises(RuntimeError, match=r"QUORIX \[orders\]: " + message):
        load_to_target(path, {"type": "filesystem", "path": str(lake)}, T, client, "orders",
                       {"format": fmt})
    assert not path.exists() and not lake.exists()


# Text the engine carries byte for byte on every road: tabs, quotes, commas,
# a lone line feed, backslashes, non-ASCII letters and symbols.
EXACT_TEXT = ["tab\there", 'say "hi", \'yes\'', "two\nlines", "back\\slash \\N",
              "Zürich — 東京 🚀", "  spaced  ", ""]


@pytest.mark.postgres
def test_text_arrives_byte_for_byte(two_warehouses, tmp_path, client):
    wh = two_warehouses[0]
    rows = list(enumerate(EXACT_TEXT))
    lake = tmp_path / "lake"
    for output in (wh.output, {"type": "filesystem", "path": str(lake)}):
        path = tmp_path / f"result_{1:032x}.parquet"  # removed by each load
        with duckdb.connect() as con:
            con.execute("create table r (id bigint, name varchar)")
            con.executemany("insert into r values (?, ?)", rows)
            con.execute(f"copy r to '{path}' (format parquet)")
        load_to_target(path, output, T, client, "orders")
    assert table_rows(wh) == rows
    arrived = duckdb.sql(f"select id, name from read_parquet('{lake}/orders.parquet/**/*.parquet')"
                         " order by id").fetchall()
    assert arrived == rows


@pytest.mark.postgres
def test_models_load_at_the_same_time_into_one_output(pg_databases, make_result):
    # Worker threads share the output's adapter, each on its own connections.
    wh = pg_databases[0]
    wh.run("drop schema analytics cascade; create schema analytics")
    files = {i: [make_result([(i, f"r{r}")] * (i + 1)) for r in range(2)] for i in range(4)}
    errors = []

    def run_model(i):
        try:
            for path in files[i]:
                load_to_target(path, wh.output, f"analytics.m{i}",
                               transfer_driver.TransferDriver(), f"m{i}")
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=run_model, args=(i,)) for i in files]
    for thread in threads:
        thread.start()
    join_all(threads, 240)
    assert errors == []
    assert wh.tables() == {f"analytics.m{i}" for i in files}
    for i in files:
        assert wh.run(f"select count(*), min(name) from analytics.m{i}") == [(i + 1, "r1")]


def read_back(path, fmt):
    readers = {"parquet": "read_parquet", "csv": "read_csv_auto", "json": "read_json_auto",
               "jsonlines": "read_json_auto"}
    if fmt == "delta":
        return duckdb.sql(f"select count(*) from delta_scan('{path}')").fetchone()[0]
    return duckdb.sql(f"select count(*) from {readers[fmt]}('{path}')").fetchone()[0]


FORMATS = ["parquet", "csv", "json", "jsonlines"]


@pytest.mark.parametrize("fmt", FORMATS)
def test_bucket_directory(tmp_path, make_result, client, fmt):
    out = tmp_path / "lake"
    config = {"type": "filesystem", "path": str(out) + "/analytics"}
    path = make_result([(1, "a"), (2, "b"), (3, "c")])
    load_to_target(path, config, T, client, "orders", {"format": fmt})
    suffix = {"jsonlines": ".jsonl"}.get(fmt, "." + fmt)
    written = out / "analytics" / f"orders{suffix}"
    assert read_back(written, fmt) == 3
    assert not path.exists()


class FailingAfterWrite:
    """The real driver, which then reports a failure: the engine wrote the
    object (or part of it) and ended with an error."""

    def load_from_parquet(self, **kwargs):
        transfer_driver.TransferDriver().load_from_parquet(**kwargs)
        raise RuntimeError("engine failed")


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_bucket_directory_keeps_its_object_when_a_write_fails(tmp_path, make_result, client, fmt):
    out = tmp_path / "lake"
    config = {"type": "filesystem", "path": str(out)}
    load_to_target(make_result([(1, "a"), (2, "b")]), config, T, client, "orders", {"format": fmt})
    with pytest.raises(RuntimeError, match="engine failed"):
        load_to_target(make_result([(3, "c")]), config, T, FailingAfterWrite(), "orders",
                       {"format": fmt})
    empty = tmp_path / "empty.parquet"
    duckdb.sql(f"copy (select 1::bigint as id, 'x' as name where false) to '{empty}' (format parquet)")
    with pytest.raises(RuntimeError, match=r"the result has no rows, which the Sling engine "
                                           r"cannot write; .*orders\.\w+ keeps its previous"):
        load_to_target(empty, config, T, client, "orders", {"format": fmt})
    assert [p.name for p in out.iterdir()] == [f"orders.{fmt}"]
    assert read_back(out / f"orders.{fmt}", fmt) == 2


@pytest.mark.parametrize("model", ["../../escaped", "../lake2/x", "a/../../../b"])
def test_bucket_directory_refuses_a_path_outside_its_root(tmp_path, make_result, client, model):
    out = tmp_path / "lake" / "analytics"
    out.mkdir(parents=True)
    with pytest.raises(ValueError, match="leaves the bucket's root"):
        load_to_target(make_result([(1, "a")]), {"type": "filesystem", "path": str(out)}, T,
                       client, model, {})
    assert [p.name for p in tmp_path.rglob("*") if p.is_file()] == []


@pytest.mark.parametrize("fmt", FORMATS)
def test_bucket_s3(s3_server, make_result, client, fmt):
    bucket = s3_server.create_bucket(f"lake-{fmt}")
    config = s3_server.output(bucket, path="analytics", format=fmt)
    load_to_target(make_result([(1, "a"), (2, "b")]), config, T, client, "orders")
    suffix = {"jsonlines": ".jsonl"}.get(fmt, "." + fmt)
    keys = s3_server.keys(bucket)
    assert keys and all(k.startswith(f"analytics/orders{suffix}") for k in keys), keys
    body = s3_server.client().get_object(Bucket=bucket, Key=keys[0])["Body"].read()
    if fmt in ("json", "jsonlines"):
        text = body.decode()
        records = json.loads(text) if fmt == "json" else [json.loads(x) for x in text.split()]
        assert sorted(r["id"] for r in records) == [1, 2]
    elif fmt == "csv":
        assert body.decode().splitlines()[0].lower().startswith("id")
    else:
        assert body[:4] == b"PAR1"


class LosingDriver:
    """The real driver, made to lose 2 rows on the way into the temporary
    table: the engine reads a shortened file (and reports fewer rows), or the
    rows vanish after it reported them all."""

    def __init__(self, wh, how):
        self.driver, self.wh, self.how = transfer_driver.TransferDriver(), wh, how

    def load_from_parquet(self, parquet_path, target_table, **kwargs):
        if self.how == "engine-short":
            short = f"{parquet_path}.short.parquet"
            # The travel form: id travels as its first column, c1.
            duckdb.sql(f"copy (select * from read_parquet('{parquet_path}') order by c1 offset 2)"
                       f" to '{short}' (format parquet)")
            parquet_path = short
        result = self.driver.load_from_parquet(parquet_path=parquet_path,
                                               target_table=target_table, **kwargs)
        if self.how == "rows-vanish":
            self.wh.run(f"delete from {target_table} where ctid in (select ctid from {target_table} limit 2)")
        return result


@pytest.mark.postgres
@pytest.mark.parametrize("how, counts", [
    ("engine-short", "the result holds 5 rows, the Sling engine reported 3, 3 arrived"),
    ("rows-vanish", "the result holds 5 rows, the Sling engine reported 5, 3 arrived"),
])
def test_a_load_that_loses_rows_keeps_the_previous_table(pg_databases, make_result, client,
                                                         per_output_adapters, how, counts):
    wh = pg_databases[0]
    wh.run("drop schema analytics cascade; create schema analytics")
    load_to_target(make_result([(9, "old")]), wh.output, T, client, "orders")
    rows = [(i, f"n{i}") for i in range(1, 6)]
    with pytest.raises(RuntimeError) as lost:
        load_to_target(make_result(rows), wh.output, T, LosingDriver(wh, how), "orders")
    assert str(lost.value) == (
        f"QUORIX [orders]: rows lost or repeated on the way to {T} ({T}__quorix_tmp): {counts};"
        f" {T} keeps its previous rows")
    assert table_rows(wh) == [(9, "old")]
    assert wh.tables() == {T}
