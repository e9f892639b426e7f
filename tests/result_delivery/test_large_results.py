"""Results larger than the Sling engine's in-memory part (about 100 MB of
text), on every road the engine writes or reads Parquet: each arrives row for
row. The rows are one wide table (400,000 rows of 10 text columns, about
135 MB as the engine's text), generated once in PostgreSQL and once as a
result file."""

from __future__ import annotations

import re
from types import SimpleNamespace

import duckdb
import pytest

from quorix.extraction import transfer_driver
from quorix.pipeline.ingest_stage import _ingest_and_normalize
from quorix.pipeline.result_delivery import load_to_target

pytestmark = [pytest.mark.sling, pytest.mark.postgres]

ROWS = 400_000
TEXT_COLUMNS = ", ".join(f"md5((id + {n})::text) as c{n}" for n in range(10))
# Text that must arrive byte for byte: a tab, quotes, non-ASCII letters and
# symbols; the source also holds a CR LF now and then, which extraction
# carries (a result file with one is refused before its load).
NOTE = "'row ' || id || chr(9) || '\"q\" ''s'' Zürich — 東京 🚀'"
SOURCE_NOTE = f"{NOTE} || case when id % 1000 = 0 then chr(13) || chr(10) else '' end as note"
# count, sum of the key, distinct keys, one text column's spread, and a
# digest of every value of every row in key order
ROW_TEXT = "concat_ws('|', id, " + ", ".join(f"c{n}" for n in range(10)) + ", note)"
STATS = ("count(*), sum(id), count(distinct id), count(distinct c9),"
         f" md5(string_agg(md5({ROW_TEXT}), '' order by id))")
EXPECTED = (ROWS, ROWS * (ROWS + 1) // 2, ROWS, ROWS)


def stats(run, relation):
    [row] = run(f"select {STATS} from {relation}")
    return tuple(int(value) for value in row[:4]) + (row[4],)


def duck_stats(relation):
    return stats(lambda sql: duckdb.sql(sql).fetchall(), relation)


@pytest.fixture(scope="module")
def wide_source(pg_databases):
    wh = pg_databases[1]
    wh.run(f"create table analytics.wide as select id, {TEXT_COLUMNS}, {SOURCE_NOTE}"
           f" from generate_series(1, {ROWS}) as g(id)")
    yield wh
    wh.run("drop table analytics.wide")


@pytest.fixture
def wide_result(tmp_path):
    """The same rows (no CR LF in a note) as a result file of the calc stage, and
    their figures as read from the file."""
    path = tmp_path / "result_wide.parquet"
    duckdb.sql(f"copy (select id, {TEXT_COLUMNS.replace('::text', '::varchar')}, {NOTE} as note"
               f" from range(1, {ROWS + 1}) t(id)) to '{path}' (format parquet)")
    return path, duck_stats(f"'{path}'")


def duck_run(path):
    def run(sql):
        with duckdb.connect(str(path)) as con:
            return con.execute(sql).fetchall()
    return run


def test_extraction_and_ingest(wide_source, tmp_path):
    path = tmp_path / "extract_wide.parquet"
    result = transfer_driver.TransferDriver().extract_to_parquet(
        wide_source.output, "select * from analytics.wide", str(path))
    assert result["rows"] == ROWS
    assert len(list(path.glob("*.parquet"))) > 1  # more than one part was written
    cache = SimpleNamespace(conn=duckdb.connect())
    assert _ingest_and_normalize(cache, str(path), "src__wide") == ROWS
    expected = stats(wide_source.run, "analytics.wide")
    assert expected[:4] == EXPECTED
    assert stats(lambda sql: cache.conn.execute(sql).fetchall(), "src__wide") == expected


def test_full_load_into_postgres(pg_databases, wide_result, per_output_adapters):
    wh = pg_databases[0]
    path, expected = wide_result
    load_to_target(path, wh.output, "analytics.wide_copy", transfer_driver.TransferDriver(),
                   "wide_copy")
    assert expected[:4] == EXPECTED
    assert stats(wh.run, "analytics.wide_copy") == expected
    wh.run("drop table analytics.wide_copy")


def test_full_load_into_duckdb_file(tmp_path, wide_result, per_output_adapters):
    from .conftest import DuckWarehouse

    wh = DuckWarehouse(tmp_path / "wh.duckdb")
    path, expected = wide_result
    load_to_target(path, wh.output, "analytics.wide_copy", transfer_driver.TransferDriver(),
                   "wide_copy")
    assert stats(duck_run(wh.path), "analytics.wide_copy") == expected


def test_parquet_object_in_a_directory(tmp_path, wide_result):
    lake = tmp_path / "lake"
    config = {"type": "filesystem", "path": str(lake)}
    path, expected = wide_result
    load_to_target(path, config, "wide", transfer_driver.TransferDriver(), "wide")
    assert duck_stats(f"read_parquet('{lake}/wide.parquet/*.parquet')") == expected


def test_a_result_too_wide_for_a_postgres_row_fails_naming_the_model(pg_databases, tmp_path,
                                                                     per_output_adapters):
    wh = pg_databases[0]
    path = tmp_path / "result_many.parquet"
    columns = ", ".join(f"id + {n} as c{n}" for n in range(1200))
    duckdb.sql(f"copy (select {columns} from range(3) t(id)) to '{path}' (format parquet)")
    with pytest.raises(RuntimeError) as failed:
        load_to_target(path, wh.output, "analytics.many", transfer_driver.TransferDriver(),
                       "many")
    assert re.fullmatch(
        r"QUORIX \[many\]: its result of 1200 columns does not fit in a row of a PostgreSQL table"
        r" \(ERROR: row is too big: size \d+, maximum size 8160 \(SQLSTATE 54000\)\): a row holds"
        r" at most 1,600 columns and about 8 kB of values \(a bigint or a double takes 8 bytes;"
        r" long text is kept apart\); select fewer columns in the model, or split it into models"
        r" of fewer columns", str(failed.value)), str(failed.value)
    assert not [t for t in wh.tables() if t.startswith("analytics.many")]
