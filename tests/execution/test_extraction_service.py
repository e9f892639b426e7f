"""The extraction service's tasks: queries per source dialect, the watermark
filter, file names, and a failed task's clean-up (with a recording driver)."""

from __future__ import annotations

import contextlib
import datetime as dt
import logging
import os
import re
import select
import shutil
import subprocess
import sys
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace

import pytest
from dbt.adapters.base.relation import BaseRelation
from dbt.adapters.contracts.relation import Policy

from quorix.federation.optimizer import OptimizedExtraction
from quorix.pipeline.extraction_service import (
    build_source_extraction_tasks,
    run_parallel_extractions,
)

from ..conftest import join_all, kill_group, start_group

WATERMARK = dt.datetime(2024, 1, 2, 3, 4, 5)


def record(source: str, table: str, schema: str, adapter_type: str) -> tuple:
    return (f"source.p.{source}.{table}", source, table, schema, table, "conn",
            {"type": adapter_type, "password": "hunter2"}, f"{source}__{table}",
            f"{schema}.{table}")


ORDERS = record("shop", "orders", "sales", "postgres")
CUSTOMERS = record("crm", "customers", "main", "sqlite")


def test_queries_follow_the_plan_in_the_source_dialect(tmp_path):
    plans = {"shop__orders": OptimizedExtraction("shop__orders", [], ["amount > 100"], 10)}
    tasks = build_source_extraction_tasks([ORDERS, CUSTOMERS], plans, str(tmp_path), False,
                                          None, None, "m")
    assert [t.query for t in tasks] == [
        "SELECT * FROM sales.orders WHERE amount > 100 LIMIT 10",
        "SELECT * FROM main.customers",
    ]
    paths = [Path(t.parquet_path) for t in tasks]
    assert all(p.parent == tmp_path and p.suffix == ".parquet" for p in paths)
    again = build_source_extraction_tasks([ORDERS], plans, str(tmp_path), False, None, None, "m")
    assert again[0].parquet_path not in {t.parquet_path for t in tasks}
    assert "hunter2" not in repr(tasks)


def test_a_watermark_the_source_cannot_compare_names_the_model_and_column(tmp_path):
    source = record("shop", "orders", "sales", "mysql")
    with pytest.raises(ValueError) as refused:
        build_source_extraction_tasks([source], {}, str(tmp_path), True, float("nan"),
                                      "updated_at", "daily_orders")
    assert str(refused.value) == (
        "Model 'daily_orders': the watermark of column 'updated_at' cannot be compared on source"
        " 'shop.orders': Watermark value nan has no known literal in the SQL of a 'mysql' source")


def test_extraction_files_of_killed_runs_are_removed(tmp_path):
    """A file a killed run of this engine left goes when the next extraction
    is planned; another writer's file of the same form stays."""
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True)
    gone_pid = f"{int(gone.stdout):08x}"
    [task] = build_source_extraction_tasks([ORDERS], {}, str(tmp_path), False, None, None, "m")
    name = Path(task.parquet_path).name
    assert re.fullmatch(rf"extract_shop__orders_{os.getpid():08x}[0-9a-f]{{24}}\.parquet", name)
    left = tmp_path / name.replace(f"{os.getpid():08x}", gone_pid)
    left.mkdir()
    (left / "range_000.parquet").write_bytes(b"PAR1")
    foreign = tmp_path / f"extract_shop__orders_{gone_pid}{uuid.uuid4().hex[8:]}.parquet"
    foreign.write_bytes(b"PAR1")
    build_source_extraction_tasks([ORDERS], {}, str(tmp_path), False, None, None, "m")
    assert not left.exists() and foreign.exists()


@pytest.mark.parametrize("adapter_type, plan, query", [
    ("postgres", None, 'SELECT * FROM "Sales"."Weird Src"'),
    ("postgres", ["id > 1"], 'SELECT * FROM "Sales"."Weird Src" WHERE id > 1'),
    ("mysql", None, "SELECT * FROM `Sales`.`Weird Src`"),
    ("sqlserver", ["id > 1"], "SELECT * FROM [Sales].[Weird Src] WHERE id > 1"),
    ("bigquery", None, "SELECT * FROM `Sales`.`Weird Src`"),
    ("sqlite", None, 'SELECT * FROM "Sales"."Weird Src"'),
    ("duckdb", None, 'SELECT * FROM "Sales"."Weird Src"'),
])
def test_quoted_table_names_in_each_dialect(tmp_path, adapter_type, plan, query):
    source = record("shop", "Weird Src", "Sales", adapter_type)[:-1] + ('"Sales"."Weird Src"',)
    plans = {source[7]: OptimizedExtraction(source[7], [], plan, None)} if plan else {}
    (task,) = build_source_extraction_tasks([source], plans, str(tmp_path), False, None, None, "m")
    assert task.query == query


@pytest.fixture
def folding_adapter(monkeypatch):
    """An adapter type whose Relation quotes nothing by default, as on a
    database that folds unquoted names to upper case (Snowflake)."""
    from dbt.adapters.factory import FACTORY

    @dataclass(frozen=True, eq=False, repr=False)
    class FoldingRelation(BaseRelation):
        quote_policy: Policy = field(default_factory=lambda: Policy(False, False, False))

    plugin = SimpleNamespace(adapter=SimpleNamespace(Relation=FoldingRelation))
    monkeypatch.setitem(FACTORY.plugins, "folding", plugin)
    return "folding"


def _source(schema, table, quoting=None):
    quoting = {"database": None, "schema": None, "identifier": None, **(quoting or {})}
    return SimpleNamespace(schema=schema, identifier=table, name=table,
                           quoting=SimpleNamespace(**quoting))


@pytest.mark.parametrize("adapter_type, table, quoting, project, want", [
    # Quoting off by default: a declared name resolves as the database folds it.
    ("folding", "Orders", None, None, "Sales.Orders"),
    ("folding", "Orders", {"identifier": True}, None, 'Sales."Orders"'),
    ("folding", "Orders", None, {"identifier": True, "schema": True}, '"Sales"."Orders"'),
    ("folding", "Orders", {"identifier": False}, {"identifier": True}, "Sales.Orders"),
    ("folding", "Weird Src", None, None, 'Sales."Weird Src"'),
    # Quoting on by default (dbt's BaseRelation, PostgreSQL).
    ("postgres", "Orders", None, None, '"Sales"."Orders"'),
    ("postgres", "Orders", {"schema": False}, None, 'Sales."Orders"'),
    # No plugin of the type: only plain lower-case names stay bare.
    ("no_such_adapter", "Orders", None, None, '"Sales"."Orders"'),
    ("no_such_adapter", "orders", None, None, '"Sales".orders'),
])
def test_source_tables_are_quoted_as_dbt_renders_them(folding_adapter, adapter_type, table,
                                                       quoting, project, want):
    from quorix.federation.optimizer import source_table_sql

    assert source_table_sql(_source("Sales", table, quoting), adapter_type, project) == want


def test_a_mixed_case_source_on_a_folding_database_is_read_unquoted(folding_adapter):
    from quorix.federation.optimizer import source_table_sql

    table = source_table_sql(_source("Sales", "Orders"), folding_adapter)
    query = OptimizedExtraction("c", [], [], None).build_query(None, table, "snowflake")
    assert query == "SELECT * FROM Sales.Orders"


@pytest.mark.parametrize("sources, filtered", [
    ([ORDERS], True),
    # A second input (a dimension joined to the new rows) is not filtered
    # by the model's own watermark: that would drop rows the model needs.
    ([ORDERS, CUSTOMERS], False),
], ids=["one-source", "two-sources"])
def test_watermark_filter_of_an_incremental_run(tmp_path, sources, filtered):
    tasks = build_source_extraction_tasks(sources, {}, str(tmp_path), True, WATERMARK,
                                          "updated_at", "m")
    expected = "SELECT * FROM sales.orders"
    if filtered:
        expected += " WHERE updated_at > '2024-01-02 03:04:05.000000'::TIMESTAMP"
    assert tasks[0].query.replace("(", "").replace(")", "") == expected


class RecordingDriver:
    """Writes each file, and fails for one table."""

    def __init__(self, failing: str):
        self.failing = failing
        self.threads = set()
        self.queries = []

    def extract_to_parquet(self, source_config, source_query, parquet_path):
        self.threads.add(threading.get_ident())
        self.queries.append(source_query)
        Path(parquet_path).write_bytes(b"PAR1")
        if self.failing in source_query:
            raise RuntimeError("relation does not exist")
        return {"status": "success", "parquet_path": parquet_path}


def assert_refused_before_any_copy(tasks, pattern: str) -> None:
    """The extraction of `tasks` fails with a message matching `pattern`
    before any query reaches the driver."""
    driver = RecordingDriver("nothing")
    with pytest.raises(RuntimeError, match=pattern):
        run_parallel_extractions(tasks, driver, "m")
    assert driver.queries == []


@pytest.fixture
def unprobed(monkeypatch):
    """The column types of no source kind are read: the tasks below run on a
    recording driver, without databases."""
    from quorix.pipeline import extraction_service

    monkeypatch.setattr(extraction_service, "_COLUMN_TYPES", {})


def test_a_failed_task_removes_every_file_and_names_table_and_model(tmp_path, unprobed):
    tasks = build_source_extraction_tasks([ORDERS, CUSTOMERS], {}, str(tmp_path), False, None,
                                          None, "joined")
    with pytest.raises(RuntimeError) as failed:
        run_parallel_extractions(tasks, RecordingDriver("customers"), "joined", max_workers=2)
    assert str(failed.value) == ("Extraction of source 'crm.customers' for model 'joined' failed:"
                                 " relation does not exist")
    assert list(tmp_path.iterdir()) == []


def test_files_by_cache_table(tmp_path, unprobed):
    tasks = build_source_extraction_tasks([ORDERS, CUSTOMERS], {}, str(tmp_path), False, None,
                                          None, "joined")
    files = run_parallel_extractions(tasks, RecordingDriver("nothing"), "joined", max_workers=4)
    assert files == {t.cache_table: t.parquet_path for t in tasks}
    assert all(Path(p).is_file() for p in files.values())
    assert run_parallel_extractions([], RecordingDriver("x"), "joined", max_workers=4) == {}


# --- a large PostgreSQL table as key ranges -----------------------------------

RANGES_SCHEMA = "ranges"


@pytest.fixture
def range_source(postgres_server, monkeypatch):
    """A keyed table (negative keys, a gap) and the same rows without a key;
    the size per range made small, so that a few pages already split."""
    from quorix.pipeline import extraction_service
    from quorix.tasks import docs

    postgres_server.execute(
        f"drop schema if exists {RANGES_SCHEMA} cascade; create schema {RANGES_SCHEMA};"
        f" create table {RANGES_SCHEMA}.keyed (id bigint primary key, label text,"
        "  updated_at timestamp);"
        f" insert into {RANGES_SCHEMA}.keyed select g, md5(g::text),"
        "  timestamp '2024-01-01' + g * interval '1 hour'"
        "  from generate_series(-500, 1500) g where g not between 100 and 900;"
        f" create table {RANGES_SCHEMA}.unkeyed as select * from {RANGES_SCHEMA}.keyed")
    monkeypatch.setattr(extraction_service, "RANGE_BYTES", 8192)
    yield postgres_server
    docs.release_output_adapters()
    postgres_server.execute(f"drop schema {RANGES_SCHEMA} cascade")


def pg_record(server, table: str) -> tuple:
    return (f"source.p.src.{table}", "src", table, RANGES_SCHEMA, table, "pg",
            server.output(), f"src__{table}", f"{RANGES_SCHEMA}.{table}")


def test_a_keyed_table_arrives_whole_from_its_key_ranges(range_source, tmp_path, caplog):
    import duckdb

    from quorix.extraction.transfer_driver import TransferDriver

    caplog.set_level("INFO", logger="quorix.pipeline.extraction_service")
    tasks = build_source_extraction_tasks([pg_record(range_source, "keyed")], {}, str(tmp_path),
                                          False, None, None, "m")
    files = run_parallel_extractions(tasks, TransferDriver(), "m", max_workers=4)
    directory = Path(files["src__keyed"])
    assert directory.is_dir() and len(list(directory.iterdir())) == 4
    assert "QUORIX [m]: extracting source 'src.keyed' as 4 key ranges" in caplog.messages
    arrived = duckdb.sql(f"select count(*), count(distinct id), sum(id), min(id), max(id)"
                         f" from read_parquet('{directory}/**/*.parquet')").fetchone()
    rows = range_source.execute(f"select count(*), sum(id), min(id), max(id)"
                                f" from {RANGES_SCHEMA}.keyed")[0]
    assert arrived == (rows[0], rows[0], *rows[1:])


@pytest.mark.parametrize("table, plan, incremental, workers", [
    ("unkeyed", None, False, 4),
    ("keyed", OptimizedExtraction("src__keyed", [], ["id > 0"], None), False, 4),
    ("keyed", OptimizedExtraction("src__keyed", [], [], 10), False, 4),
    ("keyed", None, True, 4),
    ("keyed", None, False, 1),
], ids=["no-key", "filtered", "limited", "incremental", "one-worker"])
def test_tables_extracted_whole(range_source, tmp_path, table, plan, incremental, workers):
    plans = {plan.cache_table: plan} if plan else {}
    tasks = build_source_extraction_tasks([pg_record(range_source, table)], plans, str(tmp_path),
                                          incremental, WATERMARK if incremental else None,
                                          "updated_at" if incremental else None, "m")
    driver = RecordingDriver("nothing")
    files = run_parallel_extractions(tasks, driver, "m", max_workers=workers)
    assert Path(files[f"src__{table}"]).is_file()
    assert len(driver.queries) == 1 and "quorix_range" not in driver.queries[0]


# The source runs the pushed conditions when it takes them; when it refuses
# them (a comparison it cannot type, where DuckDB converts) the query goes
# without them and the model filters in the cache; a query refused for
# another reason fails with the source's own error, and nothing is copied.
@pytest.mark.parametrize("table, predicate, sent", [
    ("keyed", "id > 1000", "(SELECT * FROM ranges.keyed WHERE id > 1000)"),
    ("keyed", "label = 1", "(SELECT * FROM ranges.keyed)"),
    ("missing", "label = 1", None),
])
def test_conditions_the_source_refuses_stay_in_the_cache(range_source, tmp_path, caplog, table,
                                                        predicate, sent):
    caplog.set_level("INFO", logger="quorix.pipeline.extraction_service")
    plan = OptimizedExtraction(f"src__{table}", [], [predicate], None)
    plans = {plan.cache_table: plan}
    tasks = build_source_extraction_tasks([pg_record(range_source, table)], plans, str(tmp_path),
                                          False, None, None, "m")
    if sent is None:
        assert_refused_before_any_copy(tasks, (
            r"^Extraction of source 'src.missing' for model 'm' failed: column types of"
            r" source 'src.missing' not read from [^ ]+: relation \"ranges.missing\" does not"
            r" exist$"))
    else:
        driver = RecordingDriver("nothing")
        run_parallel_extractions(tasks, driver, "m")
        [query] = driver.queries
        assert sent in query
    refused = [m for m in caplog.messages if "refuses the conditions pushed to it" in m]
    assert refused == (["QUORIX: source 'src.keyed' refuses the conditions pushed to it (operator"
                        " does not exist: text = integer); they apply in the cache"]
                       if sent == "(SELECT * FROM ranges.keyed)" else [])
    # An incremental run keeps its watermark filter without the conditions.
    [task] = build_source_extraction_tasks([pg_record(range_source, table)], plans, str(tmp_path),
                                           True, WATERMARK, "updated_at", "m")
    assert task.unpushed_query == (f"SELECT * FROM ranges.{table}"
                                   " WHERE updated_at > '2024-01-02 03:04:05.000000'::TIMESTAMP")


def test_a_failed_key_range_removes_the_table_directory(range_source, tmp_path):
    tasks = build_source_extraction_tasks([pg_record(range_source, "keyed")], {}, str(tmp_path),
                                          False, None, None, "m")
    with pytest.raises(RuntimeError) as failed:
        run_parallel_extractions(tasks, RecordingDriver(" AND "), "m", max_workers=4)
    # The middle ranges (bounded on both sides) fail; either may be reported.
    assert re.search(r"source 'src.keyed' \(key range [23] of 4\) for model 'm' failed",
                     str(failed.value))
    assert list(tmp_path.iterdir()) == []


# --- PostgreSQL types the engine does not carry as they are -------------------


@pytest.fixture
def typed_source(range_source):
    range_source.execute(
        f"create table {RANGES_SCHEMA}.typed (id int primary key, t time, tz timetz, b bytea,"
        " wide numeric, fine numeric(30,10), plain numeric(10,2), label text);"
        f" insert into {RANGES_SCHEMA}.typed values"
        " (1, '23:59:59.999999', '23:59:59.5+02', '\\x00ff0d0a41',"
        "  123456789012345678901234567890.123, 12345678901234567890.0123456789, 1.25, 'a'),"
        " (2, '00:00:00', '12:00:00-05:30', '\\x', 0, -0.0000000001, -2.5, 'b'),"
        " (3, null, null, null, null, null, null, null);"
        f" create table {RANGES_SCHEMA}.specials (id int, v numeric);"
        f" insert into {RANGES_SCHEMA}.specials values (1, 'NaN'), (2, 1.5), (3, '-Infinity');"
        f" create table {RANGES_SCHEMA}.quoted (id int, \"it's\" text, \"say \"\"hi\"\"\" time);"
        f" insert into {RANGES_SCHEMA}.quoted values (1, 'a', '01:02:03');"
        f" create table {RANGES_SCHEMA}.too_wide (id int, v numeric);"
        f" insert into {RANGES_SCHEMA}.too_wide values (1, 'NaN'), (2, 1234567890.1234567)")
    return range_source


def extract_rows(server, tmp_path, table):
    import duckdb

    from quorix.extraction.transfer_driver import TransferDriver

    tasks = build_source_extraction_tasks([pg_record(server, table)], {}, str(tmp_path), False,
                                          None, None, "m")
    return ingested_rows(run_parallel_extractions(tasks, TransferDriver(), "m")[f"src__{table}"])


def ingested_rows(path):
    """Column types and rows of an extraction once the ingest has put it into
    the cache (where the columns that travelled in another form are cast
    back)."""
    import types

    import duckdb

    from quorix.pipeline import ingest_stage

    with duckdb.connect() as con:
        ingest_stage._ingest_and_normalize(types.SimpleNamespace(conn=con), path, "t")
        relation = con.sql("select * from t order by id")
        return dict(zip(relation.columns, map(str, relation.types))), relation.fetchall()


def test_every_postgres_type_arrives_exactly(typed_source, tmp_path):
    from decimal import Decimal

    types, rows = extract_rows(typed_source, tmp_path, "typed")
    assert types == {"id": "INTEGER", "t": "TIME", "tz": "TIME WITH TIME ZONE", "b": "BLOB",
                     "wide": "DECIMAL(38,3)", "fine": "DECIMAL(30,10)",
                     "plain": "DECIMAL(10,2)", "label": "VARCHAR"}
    assert [row[:1] + row[3:] for row in rows] == [
        (1, b"\x00\xff\r\nA", Decimal("123456789012345678901234567890.123"),
         Decimal("12345678901234567890.0123456789"), Decimal("1.25"), "a"),
        (2, b"", Decimal("0"), Decimal("-0.0000000001"), Decimal("-2.5"), "b"),
        (3, None, None, None, None, None)]
    assert [str(row[1]) for row in rows] == ["23:59:59.999999", "00:00:00", "None"]
    assert [str(row[2]) for row in rows] == ["21:59:59.500000+00:00", "17:30:00+00:00", "None"]

    # Names the engine would write into its statements without doubling
    # their quotes travel under plain names.
    types, rows = extract_rows(typed_source, tmp_path, "quoted")
    assert types == {"id": "INTEGER", "it's": "VARCHAR", 'say_"hi"': "TIME"}  # as the cache names it
    assert [(row[0], row[1], str(row[2])) for row in rows] == [(1, "a", "01:02:03")]

    types, rows = extract_rows(typed_source, tmp_path, "specials")
    assert types["v"] == "DOUBLE"
    assert [str(row[1]) for row in rows] == ["nan", "1.5", "-inf"]


def test_a_numeric_no_type_holds_exactly_is_refused(typed_source, tmp_path):
    # Refused where the values are cast back: in the cache, by the ingest.
    with pytest.raises(RuntimeError, match=(
            r"^column \"v\" \(numeric\) of source 'src.too_wide' holds NaN or Infinity beside"
            r" values of up to 17 digits, which neither DECIMAL\(38\) nor DOUBLE holds exactly")):
        extract_rows(typed_source, tmp_path, "too_wide")


# An array whose element type the engine does not carry is refused before any
# transfer; an array no list holds (more than one dimension, or indexed from
# elsewhere than 1), where its values are cast back.
@pytest.mark.parametrize("column_type, value, message, transferred", [
    ("point[]", "array[point(1, 2)]",
     r"^Extraction of source 'src.refused' for model 'm' failed: column \"v\" \(point\[\]\) of"
     r" source 'src.refused' is an array of point, which the engine does not carry exactly",
     False),
    ("numeric[]", "'{1.5}'", r"column \"v\" \(numeric\[\]\) of source 'src.refused' is an array"
     r" of numeric, which", False),
    ("int[]", "'{{1,2},{3,4}}'",
     r"^column \"v\" \(integer\[\]\) of source 'src.refused' does not arrive as its own type:"
     r" .*an array of dimensions \[1:2\]\[1:2\], which no list holds", True),
    ("text[]", "'[0:1]={a,b}'", r"an array of dimensions \[0:1\], which no list holds", True),
], ids=["point", "unbounded-numeric", "two-dimensions", "from-zero"])
def test_an_array_no_list_holds_is_refused_naming_its_column(typed_source, tmp_path, column_type,
                                                              value, message, transferred):
    typed_source.execute(f"drop table if exists {RANGES_SCHEMA}.refused;"
                         f" create table {RANGES_SCHEMA}.refused (id int, v {column_type});"
                         f" insert into {RANGES_SCHEMA}.refused values (1, null), (2, {value})")
    driver = RecordingDriver("nothing")
    tasks = build_source_extraction_tasks([pg_record(typed_source, "refused")], {}, str(tmp_path),
                                          False, None, None, "m")
    if not transferred:
        with pytest.raises(RuntimeError, match=message):
            run_parallel_extractions(tasks, driver, "m")
        assert driver.queries == [] and list(tmp_path.iterdir()) == []
        return
    with pytest.raises(RuntimeError, match=message):
        extract_rows(typed_source, tmp_path, "refused")


# Per column of one SQLite table: its declared type, its values and the
# refusal that follows its name and type. Refused where the values are cast
# back: in the cache, by the ingest (on either road).
SQLITE_REFUSED = {
    "binary-beside-text": ("", [b"\x01", "text"],
                           r"holds binary values beside values of other storage classes"),
    "wide-integer-beside-real": ("", [2**53 + 1, 0.5],
                                 r"holds integers beyond 2\^53 beside real values, which neither"
                                 r" BIGINT nor DOUBLE holds exactly"),
    "date-text": ("date", ["2020-01-02", "x"], r"holds the text 'x', which is no date"
                  r" \(YYYY-MM-DD\); read the table through a view that converts the column$"),
    "date-integer": ("DATE", [3], r"holds the integer 3, which is no date"),
    "date-with-time": ("date", ["2020-01-02 03:04:05"],
                       r"holds the text '2020-01-02 03:04:05', which is no date"),
    "date-of-no-day": ("date", ["2020-02-30"], r"holds the text '2020-02-30', which is no date"),
    "timestamp-offset": ("datetime", ["2020-01-02 03:04:05+05:00"],
                         r"holds the text '2020-01-02 03:04:05\+05:00', which is no timestamp"
                         r" \(YYYY-MM-DD HH:MM:SS.SSSSSS, in UTC\)"),
    "timestamp-nanoseconds": ("timestamp", ["2020-01-02 03:04:05.1234567"],
                              r"holds the text '2020-01-02 03:04:05.1234567', which is no"),
    "timestamp-real": ("timestamp", [2.5], r"holds the real 2.5, which is no timestamp"),
    "time-leap-second": ("time", ["12:30:60"], r"holds the text '12:30:60', which is no time"),
    "boolean-two": ("boolean", [1, 2], r"holds the integer 2, which is no boolean \(0 or 1,"
                    r" 'true' or 'false'\)"),
    "boolean-binary": ("bool", [b"\x01"], r"holds the binary value X'01', which is no boolean"),
    "boolean-long-text": ("boolean", ["y" * 50], r"holds the text '" + "y" * 40 + r"\.\.\.',"),
}


@pytest.fixture(scope="module")
def sqlite_refused(tmp_path_factory):
    """The extraction of a SQLite table with a column of each refused case
    (c0, c1, ...), run once."""
    import sqlite3

    from quorix.extraction.transfer_driver import TransferDriver

    root = tmp_path_factory.mktemp("sqlite_refused")
    cases = list(SQLITE_REFUSED.values())
    rows = max(len(values) for _, values, _ in cases)
    db = root / "src.sqlite"
    with sqlite3.connect(db) as con:
        con.execute("create table t (id integer, "
                    + ", ".join(f"c{n} {declared}" for n, (declared, _, _) in enumerate(cases))
                    + ")")
        con.executemany(f"insert into t values ({', '.join('?' * (len(cases) + 1))})",
                        [(row, *(values[row] if row < len(values) else None
                                 for _, values, _ in cases)) for row in range(rows)])
    con.close()
    record = ("source.p.src.t", "src", "t", "", "t", "lite", {"type": "sqlite", "path": str(db)},
              "src__t", "t")
    (root / "out").mkdir()
    tasks = build_source_extraction_tasks([record], {}, str(root / "out"), False, None, None, "m")
    return run_parallel_extractions(tasks, TransferDriver(), "m")["src__t"]


@pytest.mark.parametrize("case", list(SQLITE_REFUSED))
def test_a_sqlite_column_no_one_type_holds_is_refused_naming_it(sqlite_refused, case):
    import duckdb

    from quorix.pipeline.extraction_service import cast_back_table

    position = list(SQLITE_REFUSED).index(case) + 1
    declared, _, message = SQLITE_REFUSED[case]
    with duckdb.connect() as con:
        con.execute(f"create table t as select * from read_parquet('{sqlite_refused}')")
        own = tuple(entry for entry in sqlite_refused.as_text if entry[0] == position)
        with pytest.raises(RuntimeError, match=(
                rf"^column \"c{position - 1}\" \({declared or 'no declared type'}\) of source"
                rf" 'src.t' " + message)):
            cast_back_table(con, "t", own, "source 'src.t'")


def test_a_sqlite_column_of_both_real_zeros_is_refused_before_the_transfer(tmp_path):
    """SQLite writes -0.0 and 0.0 alike, and nothing in its SQL tells them
    apart: a column holding both is refused naming it, before any transfer."""
    import sqlite3

    db = tmp_path / "src.sqlite"
    with sqlite3.connect(db) as con:
        con.execute("create table t (id integer, v)")
        con.executemany("insert into t values (?, ?)", [(1, -0.0), (2, 0.0), (3, "x")])
    con.close()
    record = ("source.p.src.t", "src", "t", "", "t", "lite", {"type": "sqlite", "path": str(db)},
              "src__t", "t")
    tasks = build_source_extraction_tasks([record], {}, str(tmp_path / "out"), False, None, None,
                                          "m")
    assert_refused_before_any_copy(tasks, (
        r"^Extraction of source 'src.t' for model 'm' failed: column \"v\" \(no declared"
        r" type\) of source 'src.t' holds the reals -0.0 and 0.0 side by side, which the"
        r" engine cannot tell apart"))


def test_a_sqlite_real_column_arrives_as_double(tmp_path):
    import sqlite3

    import duckdb

    from quorix.extraction.transfer_driver import TransferDriver

    db = tmp_path / "src.sqlite"
    with sqlite3.connect(db) as con:
        con.execute("create table t (id integer primary key, r real, s text)")
        con.executemany("insert into t values (?, ?, ?)", [
            (1, 1e20, "a"), (2, 0.000123456789, "b"), (3, 0.1 + 0.2, "c"), (4, None, None),
            (5, -1.7976931348623157e308, "d"), (6, 5e-324, "e"), (7, 42, "f")])
    con.close()
    sqlite_record = ("source.p.src.t", "src", "t", "", "t", "lite",
                     {"type": "sqlite", "path": str(db)}, "src__t", "t")
    tasks = build_source_extraction_tasks([sqlite_record], {}, str(tmp_path / "out"), False,
                                          None, None, "m")
    (tmp_path / "out").mkdir()
    types, rows = ingested_rows(run_parallel_extractions(tasks, TransferDriver(), "m")["src__t"])
    assert list(types.values()) == ["BIGINT", "DOUBLE", "VARCHAR"]
    assert rows == [
        (1, 1e20, "a"), (2, 0.000123456789, "b"), (3, 0.1 + 0.2, "c"), (4, None, None),
        (5, -1.7976931348623157e308, "d"), (6, 5e-324, "e"), (7, 42.0, "f")]


DUCKDB_TEXT = ["a\r\nb", "x\ry\rz", "back\\slash \\1 \\0 \\\\1", "\\N\\", "tab\there 'q' \"q\"",
               "Zürich — 東京 🚀", "", None]


def text_tasks(tmp_path, kind: str = "duckdb") -> tuple[Path, list]:
    """A DuckDB (or SQLite) file with the table t of DUCKDB_TEXT, and the
    tasks that extract it."""
    import sqlite3

    import duckdb

    db = tmp_path / f"src.{kind}"
    connect = duckdb.connect if kind == "duckdb" else sqlite3.connect
    con = connect(str(db))
    con.execute("create table t (id int, s varchar, n int)")
    con.executemany("insert into t values (?, ?, ?)",
                    [(i, text, i) for i, text in enumerate(DUCKDB_TEXT)])
    con.commit()
    con.close()
    record = ("source.p.src.t", "src", "t", "main", "t", "file",
              {"type": kind, "path": str(db)}, "src__t", "main.t")
    (tmp_path / "out").mkdir()
    return db, build_source_extraction_tasks([record], {}, str(tmp_path / "out"), False, None,
                                             None, "m")


def test_text_from_a_duckdb_file_arrives_byte_for_byte(tmp_path):
    from quorix.extraction.transfer_driver import TransferDriver

    _db, tasks = text_tasks(tmp_path)
    types, rows = ingested_rows(run_parallel_extractions(tasks, TransferDriver(), "m")["src__t"])
    assert list(types.values()) == ["INTEGER", "VARCHAR", "INTEGER"]
    assert rows == [(i, text, i) for i, text in enumerate(DUCKDB_TEXT)]


class DescriptionLost:
    """The Sling engine as it runs when its description of a DuckDB query is
    lost (the answer missed by its reader on a busy machine): it writes every
    column as the text the DuckDB command line printed."""

    def __init__(self):
        from quorix.extraction.transfer_driver import TransferDriver

        self.driver = TransferDriver()

    def extract_to_parquet(self, source_config, query, output):
        import duckdb

        done = self.driver.extract_to_parquet(source_config, query, output)
        files = f"{output}/*.parquet" if os.path.isdir(output) else output
        with duckdb.connect() as con:
            names = [row[0] for row in con.execute(
                f"describe select * from read_parquet('{files}')").fetchall()]
            as_text = ", ".join(f'CAST("{name}" AS VARCHAR) AS "{name}"' for name in names)
            con.execute(f"copy (select {as_text} from read_parquet('{files}'))"
                        f" to '{output}.text' (format parquet)")
        shutil.rmtree(output) if os.path.isdir(output) else os.remove(output)
        os.replace(f"{output}.text", output)
        return done


def test_a_duckdb_source_keeps_its_types_when_the_engine_loses_its_description(tmp_path):
    import duckdb

    db = tmp_path / "src.duckdb"
    with duckdb.connect(str(db)) as con:
        con.execute("create table t (id integer, b boolean, s smallint, g bigint, v varchar)")
        con.execute("insert into t values (1, true, -2, 9007199254740993, '1'),"
                    " (2, null, null, null, null)")
    record = ("source.p.src.t", "src", "t", "main", "t", "file",
              {"type": "duckdb", "path": str(db)}, "src__t", "main.t")
    tasks = build_source_extraction_tasks([record], {}, str(tmp_path), False, None, None, "m")
    types, rows = ingested_rows(run_parallel_extractions(tasks, DescriptionLost(), "m")["src__t"])
    assert types == {"id": "INTEGER", "b": "BOOLEAN", "s": "SMALLINT", "g": "BIGINT",
                     "v": "VARCHAR"}
    assert rows == [(1, True, -2, 9007199254740993, "1"), (2, None, None, None, None)]


# --- a source that cannot be read as it is: never copied untyped ---------------

# Kind of file -> a child that holds it (DuckDB: open for writing, which locks
# it against every other process; SQLite: in an exclusive transaction) until
# its standard input ends.
HOLDERS = {
    "duckdb": "import duckdb; con = duckdb.connect(sys.argv[1])",
    "sqlite": "import sqlite3; con = sqlite3.connect(sys.argv[1], isolation_level=None);"
              " con.execute('begin exclusive')",
}


@contextlib.contextmanager
def held_by_another_process(path: Path, kind: str):
    """A child process holding the file until the block calls the given
    release."""
    holder = f"import sys; {HOLDERS[kind]}; print('held', flush=True); sys.stdin.read()"
    proc = start_group([sys.executable, "-c", holder, str(path)], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, text=True)
    try:
        assert select.select([proc.stdout], [], [], 60)[0], "the holder did not start in 60 s"
        assert proc.stdout.readline() == "held\n"

        def release() -> None:
            proc.stdin.close()
            proc.wait(timeout=60)

        yield release
    finally:
        kill_group(proc)
        proc.stdin.close()
        proc.stdout.close()


def start_extraction(tasks, workers: int | None = None) -> tuple[threading.Thread, dict]:
    """run_parallel_extractions of the tasks for model 'm', started on a
    thread of its own, and what it gives: {"files": ...} or {"error": ...}."""
    from quorix.extraction.transfer_driver import TransferDriver

    outcome = {}

    def extract() -> None:
        try:
            outcome["files"] = run_parallel_extractions(tasks, TransferDriver(), "m", workers)
        except Exception as exc:  # noqa: BLE001 - the test reads it
            outcome["error"] = exc

    worker = threading.Thread(target=extract, name="extract", daemon=True)
    worker.start()
    return worker, outcome


def extract_in_thread(tasks, seconds: float, workers: int | None = None) -> dict:
    """start_extraction of the tasks, joined within `seconds`."""
    worker, outcome = start_extraction(tasks, workers)
    join_all([worker], seconds)
    return outcome


@pytest.mark.parametrize("kind, released", [
    ("duckdb", True), ("duckdb", False), ("sqlite", True),
], ids=["duckdb-released", "duckdb-held-past-the-bound", "sqlite-released"])
def test_a_source_held_by_another_process(tmp_path, monkeypatch, caplog, kind, released):
    """The probe of the source's column types waits for the file, saying so:
    once the other process lets go, every value arrives as it is; when it
    holds the file past the bound, the extraction fails in one line naming
    the source, the file and the cause, and nothing is copied."""
    from quorix.pipeline import extraction_service

    monkeypatch.setattr(extraction_service, "LOCK_WAIT_SECONDS", 120 if released else 1)
    caplog.set_level("INFO", logger="quorix.pipeline.extraction_service")
    waiting = threading.Event()

    class Waiting(logging.Handler):
        def emit(self, record):
            if " is held (" in record.getMessage():
                waiting.set()

    handler = Waiting()
    logging.getLogger("quorix.pipeline.extraction_service").addHandler(handler)
    db, tasks = text_tasks(tmp_path, kind)
    try:
        with held_by_another_process(db, kind) as release:
            worker, outcome = start_extraction(tasks)
            assert waiting.wait(60), "no wait for the held file was logged"
            if released:
                release()
            join_all([worker], 180)
    finally:
        logging.getLogger("quorix.pipeline.extraction_service").removeHandler(handler)
    if released:
        assert "error" not in outcome, outcome
        types, rows = ingested_rows(outcome["files"]["src__t"])
        assert types["s"] == "VARCHAR"
        assert rows == [(i, text, i) for i, text in enumerate(DUCKDB_TEXT)]
        file = "the DuckDB file" if kind == "duckdb" else "the SQLite file"
        assert any(re.fullmatch(rf"QUORIX: {file} {re.escape(str(db))} of source"
                                r" 'src.t' was free after \d+\.\d s", message)
                   for message in caplog.messages), caplog.messages
        return
    assert re.fullmatch(
        rf"Extraction of source 'src.t' for model 'm' failed: column types of source 'src.t'"
        rf" not read: the DuckDB file {re.escape(str(db))} stayed held for \d+\.\d s"
        r" \(IO Error: Could not set lock on file [^\n]*\)", str(outcome["error"]))
    assert list((tmp_path / "out").iterdir()) == []


def test_a_postgres_source_locked_past_the_bound_fails_naming_the_lock(postgres_server, tmp_path,
                                                                      monkeypatch):
    """A table that another session keeps locked is waited for at most the
    bound; then the extraction fails naming the source and the cause."""
    from quorix.extraction.transfer_driver import TransferDriver
    from quorix.pipeline import extraction_service
    from quorix.tasks import docs

    monkeypatch.setattr(extraction_service, "LOCK_WAIT_SECONDS", 1)
    postgres_server.execute("drop table if exists locked_src; create table locked_src (id int)")
    record = ("source.p.src.locked_src", "src", "locked_src", "public", "locked_src", "pg",
              postgres_server.output(), "src__locked_src", "public.locked_src")
    tasks = build_source_extraction_tasks([record], {}, str(tmp_path), False, None, None, "m")
    holder = postgres_server.connect()
    holder.autocommit = False
    outcome = {}

    def extract() -> None:
        try:
            run_parallel_extractions(tasks, TransferDriver(), "m")
        except Exception as exc:  # noqa: BLE001 - the test reads it
            outcome["error"] = exc

    worker = threading.Thread(target=extract, name="extract", daemon=True)
    try:
        holder.cursor().execute("lock table locked_src in access exclusive mode")
        worker.start()
        join_all([worker], 60)
    finally:
        holder.rollback()
        holder.close()
        docs.release_output_adapters()
        postgres_server.execute("drop table locked_src")
    assert str(outcome["error"]) == (
        "Extraction of source 'src.locked_src' for model 'm' failed: column types of source"
        f" 'src.locked_src' not read from {postgres_server.host}:{postgres_server.port}"
        f"/{postgres_server.dbname}: canceling statement due to lock timeout")
    assert list(tmp_path.iterdir()) == []


class OnLine(logging.Handler):
    """Calls `act(message)` for every record of the transfer driver's logger,
    in the thread that logs it (the engine's next run waits for it)."""

    LOGGER = "quorix.extraction.transfer_driver"

    def __init__(self, act):
        super().__init__()
        self.act = act

    def __enter__(self):
        logger = logging.getLogger(self.LOGGER)
        self.level_before = logger.level
        logger.setLevel(logging.INFO)
        logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        logger = logging.getLogger(self.LOGGER)
        logger.removeHandler(self)
        logger.setLevel(self.level_before)

    def emit(self, record):
        self.act(record.getMessage())


@pytest.mark.parametrize("kind, released", [
    ("duckdb", True), ("duckdb", False), ("sqlite", False),
], ids=["duckdb-released", "duckdb-held-past-the-bound", "sqlite-held-past-the-bound"])
def test_a_source_file_held_once_its_types_are_read(tmp_path, monkeypatch, kind, released):
    """Another process takes the source file after its column types were read,
    as the engine starts: the engine's runs on a DuckDB file are tried again
    while it stays held, and the wait is logged; the engine's SQLite driver
    waits as long itself. Once the file is free every value arrives; held
    past the bound, the extraction fails in one line naming the source, the
    file and the cause, and leaves no file."""
    from quorix.pipeline import extraction_service

    monkeypatch.setattr(extraction_service, "LOCK_WAIT_SECONDS", 60 if released else 1)
    db, tasks = text_tasks(tmp_path, kind)
    seen = []
    with contextlib.ExitStack() as stack:
        def act(message: str) -> None:
            seen.append(message)
            if message.startswith(f"Sling \u2192 Parquet: {kind}"):
                seen.append(stack.enter_context(held_by_another_process(db, kind)))
            elif " is held (" in message and released:
                next(item for item in seen if callable(item))()

        stack.enter_context(OnLine(act))
        outcome = extract_in_thread(tasks, 180)
    messages = [item for item in seen if isinstance(item, str)]
    if released:
        assert "error" not in outcome, outcome
        types, rows = ingested_rows(outcome["files"]["src__t"])
        assert types["s"] == "VARCHAR"
        assert rows == [(i, text, i) for i, text in enumerate(DUCKDB_TEXT)]
        assert any(re.fullmatch(rf"QUORIX: the DuckDB file {re.escape(str(db))} of a transfer"
                                r" was free after \d+\.\d s", m) for m in messages), messages
        return
    cause = (rf"the DuckDB file {re.escape(str(db))} stayed held for \d+\.\d s \(IO Error: Could"
             rf' not set lock on file "{re.escape(str(db))}": Conflicting lock is held in [^\n]*'
             r" \(PID \d+\)\)" if kind == "duckdb" else
             rf"the SQLite file {re.escape(str(db))} stayed locked by another process for 1 s"
             r" \(database is locked\)")
    assert re.fullmatch(rf"Extraction of source 'src.t' for model 'm' failed: {cause}",
                        str(outcome["error"])), outcome
    assert list((tmp_path / "out").iterdir()) == []


@pytest.mark.parametrize("released, when", [
    (True, "engine"), (False, "engine"), (False, "key ranges"),
], ids=["released", "held-past-the-bound", "held-past-the-bound-from-the-key-ranges"])
def test_a_postgres_source_locked_once_its_types_are_read(postgres_server, tmp_path,
                                                          monkeypatch, released, when):
    """Another session locks the source table after its column types were
    read (as the engine starts, or before the table's key ranges are read):
    each read waits for the lock at most the bound (the server's
    lock_timeout). Released sooner, every value arrives; held past it, the
    extraction fails in one line naming the source and the cause, without
    a second wait, and leaves no file."""
    from quorix.pipeline import extraction_service
    from quorix.tasks import docs

    monkeypatch.setattr(extraction_service, "LOCK_WAIT_SECONDS", 60 if released else 1)
    if when == "key ranges":
        monkeypatch.setattr(extraction_service, "RANGE_BYTES", 1)  # any table is split
    rows = [(1, "it's"), (2, None), (3, ""), (4, "Zürich — 東京")]
    postgres_server.execute("drop table if exists locked_mid;"
                            " create table locked_mid (id int primary key, s text)")
    for row in rows:
        postgres_server.execute("insert into locked_mid values (%s, %s)", row)
    record = ("source.p.src.locked_mid", "src", "locked_mid", "public", "locked_mid", "pg",
              postgres_server.output(), "src__locked_mid", "public.locked_mid")
    tasks = build_source_extraction_tasks([record], {}, str(tmp_path), False, None, None, "m")
    holder = postgres_server.connect()
    holder.autocommit = False
    locked = threading.Event()
    engine_lines = []

    def lock() -> None:
        holder.cursor().execute("lock table locked_mid in access exclusive mode")
        locked.set()

    def act(message: str) -> None:
        engine_lines.append(message)
        if when == "engine" and message.startswith("Sling \u2192 Parquet: postgres"):
            lock()

    read_types = extraction_service._COLUMN_TYPES["postgres"]

    def types_then_lock(*args):
        types = read_types(*args)
        if when == "key ranges":
            lock()
        return types

    monkeypatch.setitem(extraction_service._COLUMN_TYPES, "postgres", types_then_lock)

    releaser_failures = []

    def release_once_waited_on() -> None:
        # The engine's session waits for the lock: then it is let go. A
        # failure here is the test's (kept for the main thread), and the lock
        # goes in any case.
        try:
            assert locked.wait(60), "the engine did not start"
            watcher = postgres_server.connect()
            try:
                with watcher.cursor() as cursor:
                    for _ in range(600):
                        cursor.execute("select count(*) from pg_locks where not granted"
                                       " and relation = 'public.locked_mid'::regclass")
                        if cursor.fetchone()[0]:
                            break
                        watcher.rollback()
                        time.sleep(0.1)
                    else:
                        raise AssertionError("no session waited for the lock within 60 s")
            finally:
                watcher.close()
        except BaseException as failure:
            releaser_failures.append(failure)
        finally:
            holder.rollback()

    try:
        with OnLine(act):
            if released:
                releaser = threading.Thread(target=release_once_waited_on, daemon=True)
                releaser.start()
            outcome = extract_in_thread(tasks, 120, workers=2)
            if released:
                join_all([releaser], 60)
                assert not releaser_failures, releaser_failures
    finally:
        holder.rollback()
        holder.close()
        docs.release_output_adapters()
    if released:
        assert "error" not in outcome, outcome
        _types, extracted = ingested_rows(outcome["files"]["src__locked_mid"])
        assert extracted == rows
    else:
        assert str(outcome["error"]) == (
            "Extraction of source 'src.locked_mid' for model 'm' failed: a table the query reads"
            " stayed locked by another session for 1 s (canceling statement due to lock"
            " timeout)")
        assert list(tmp_path.iterdir()) == []
        if when == "key ranges":  # the bound was spent: the engine never started
            assert not any(line.startswith("Sling") for line in engine_lines), engine_lines
    postgres_server.execute("drop table locked_mid")


@pytest.mark.parametrize("kind, table, cause", [
    ("SQLite", None, "the file does not exist"),
    ("DuckDB", None, "IO Error: Cannot open database .* in read-only mode: database does not"
                     " exist"),
    ("DuckDB", "other", "Catalog Error: Table with name t does not exist!"),
], ids=["missing-sqlite-file", "missing-duckdb-file", "missing-duckdb-table"])
def test_a_source_whose_column_types_cannot_be_read_is_not_copied(tmp_path, kind, table, cause):
    """No copy without the column types: the extraction fails naming the
    source, its file and the cause, and a missing file is not created."""
    import duckdb

    from quorix.extraction.transfer_driver import TransferDriver

    path = tmp_path / f"typo.{kind.lower()}"
    if table:
        with duckdb.connect(str(path)) as con:
            con.execute(f"create table {table} (id int)")
    record = ("source.p.src.t", "src", "t", "main", "t", "file",
              {"type": kind.lower(), "path": str(path)}, "src__t", "main.t")
    (tmp_path / "out").mkdir()
    tasks = build_source_extraction_tasks([record], {}, str(tmp_path / "out"), False, None, None,
                                          "m")
    with pytest.raises(RuntimeError) as failed:
        run_parallel_extractions(tasks, TransferDriver(), "m")
    assert re.fullmatch(
        rf"Extraction of source 'src.t' for model 'm' failed: column types of source 'src.t' not"
        rf" read from the {kind} file {re.escape(str(path))}: {cause}", str(failed.value))
    assert path.exists() == bool(table)
    assert list((tmp_path / "out").iterdir()) == []


# --- values the engine would change, from every kind of source ----------------

AWKWARD_SCHEMA = "awkward_src"


@pytest.fixture(scope="module")
def awkward(postgres_server, tmp_path_factory):
    """Per source kind: (source config, schema, the digest the cache must show)."""
    from quorix.tasks import docs

    from .awkward_sources import (PG_EXPECTED, SQLITE_EXPECTED, create_duckdb, create_pg,
                                  create_sqlite, duckdb_expected)

    root = tmp_path_factory.mktemp("awkward")
    postgres_server.execute(f"drop schema if exists {AWKWARD_SCHEMA} cascade;"
                            f" create schema {AWKWARD_SCHEMA}")
    create_pg(postgres_server, AWKWARD_SCHEMA)
    create_sqlite(root / "src.sqlite")
    create_duckdb(root / "src.duckdb")
    yield {
        "postgres": (postgres_server.output(), AWKWARD_SCHEMA, PG_EXPECTED),
        "sqlite": ({"type": "sqlite", "path": str(root / "src.sqlite")}, "main", SQLITE_EXPECTED),
        "duckdb": ({"type": "duckdb", "path": str(root / "src.duckdb")}, "main",
                   duckdb_expected(root / "src.duckdb")),
    }
    docs.release_output_adapters()
    postgres_server.execute(f"drop schema {AWKWARD_SCHEMA} cascade")


@pytest.mark.parametrize("kind", ["postgres", "sqlite", "duckdb"])
def test_every_value_arrives_in_the_cache_as_it_is_in_the_source(awkward, tmp_path, kind):
    """One table of every awkward value per source kind, and an empty one,
    extracted together and ingested: each value and each column's type in
    the cache is the source's."""
    import types

    import duckdb

    from quorix.extraction.transfer_driver import TransferDriver
    from quorix.pipeline import ingest_stage

    from .awkward_sources import digest_of_cache_table

    config, schema, expected = awkward[kind]
    tables = ("awkward", "awkward_empty")
    records = [(f"source.p.src.{t}", "src", t, schema, t, "conn", config, f"src__{t}",
                f"{schema}.{t}") for t in tables]
    tasks = build_source_extraction_tasks(records, {}, str(tmp_path), False, None, None, "m")
    files = run_parallel_extractions(tasks, TransferDriver(), "m", max_workers=2)
    digest = set()
    with duckdb.connect() as con:
        for table in tables:
            ingest_stage._ingest_and_normalize(types.SimpleNamespace(conn=con),
                                               files[f"src__{table}"], table)
            digest |= digest_of_cache_table(con, table)
    assert (sorted(digest - expected), sorted(expected - digest)) == ([], [])


def test_a_value_that_does_not_cast_back_names_its_column():
    import duckdb

    from quorix.pipeline.extraction_service import cast_back_table

    with duckdb.connect() as con:
        con.execute("create table t as select 1 as id, '~12' as ok, '~x1' as bad")
        casts = ((1, "", "CAST(substr({c}, 2) AS INTEGER)", "integer"),
                 (2, "", "CAST(substr({c}, 2) AS INTEGER)", "int4"))
        with pytest.raises(RuntimeError, match=(
                r"^column \"bad\" \(int4\) of source 'src.t' does not arrive as its own type: "
                r"Conversion Error")):
            cast_back_table(con, "t", casts, "source 'src.t'")
