"""Watermark literals: the families, the dialect tables, quoting, refused
values, and literals read back by PostgreSQL and DuckDB."""

from __future__ import annotations

import datetime as dt
import sqlite3
from decimal import Decimal

import duckdb
import pytest

from quorix.extraction import cursor_literal as cl
from quorix.extraction.cursor_literal import format_watermark, supported_dialects

TS = dt.datetime(2024, 3, 5, 7, 8, 9, 120000)
TZ = dt.datetime(2024, 3, 5, 7, 8, 9, tzinfo=dt.timezone(dt.timedelta(hours=2)))

CASES = [
    # null first, whatever the column and source type
    (None, "postgres", "int", "NULL"),
    (None, None, "date", "NULL"),
    # timestamp family (the default)
    (TS, "postgres", "timestamp", "'2024-03-05 07:08:09.120000'::TIMESTAMP"),
    (dt.datetime(2024, 3, 5), "oracle", "timestamp",
     "TO_TIMESTAMP('2024-03-05 00:00:00.000000', 'YYYY-MM-DD HH24:MI:SS.FF6')"),
    # a date-time with a time zone keeps its instant: its UTC wall time and the zone
    (TZ, "sqlserver", "datetime", "CAST('2024-03-05 05:08:09.000000 +00:00' AS DATETIMEOFFSET(6))"),
    (TZ, "postgres", "timestamp", "'2024-03-05 05:08:09.000000+00:00'::TIMESTAMPTZ"),
    (TZ, "duckdb", "timestamp", "TIMESTAMPTZ '2024-03-05 05:08:09.000000+00:00'"),
    (TZ, "sqlite", "timestamp", "'2024-03-05 05:08:09.000000'"),
    (TZ, "trino", "timestamp", "TIMESTAMP '2024-03-05 05:08:09.000000 UTC'"),
    (dt.datetime(2024, 1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))), None,
     "timestamp", "'2023-12-31 19:30:00.000000+00:00'"),
    (dt.date(2024, 3, 5), "clickhouse", "timestamp_tz",
     "toDateTime64('2024-03-05 00:00:00.000000', 6)"),
    (dt.datetime(5, 1, 2), "duckdb", "timestamp", "TIMESTAMP '0005-01-02 00:00:00.000000'"),
    ("2024-03-05T07:08:09Z", "snowflake", "timestamp", "TO_TIMESTAMP('2024-03-05T07:08:09Z')"),
    (1709622489, "bigquery", "timestamp", "TIMESTAMP '1709622489'"),
    (True, "mysql", "timestamp", "'True'"),
    ("a'b\\c", "mysql", "timestamp", "'a''b\\\\c'"),
    ("a'b\\c", "postgres", "timestamp", "'a''b\\c'::TIMESTAMP"),
    ("a\\b", "mysql5", "timestamp", "'a\\\\b'"),
    # date family
    (TS, "postgres", "date", "'2024-03-05'::DATE"),
    (dt.date(2024, 3, 5), "sqlserver", "date", "CONVERT(DATE, '2024-03-05', 23)"),
    ("2024-03-05 10:00:00", "oracle", "date", "TO_DATE('2024-03-05', 'YYYY-MM-DD')"),
    ("2024-3-5", "trino", "date", "DATE '2024-3-5'"),
    ("", "postgres", "date", "''::DATE"),
    ("2024-03-'5xxxxx", "mysql", "date", "'2024-03-''5'"),
    ("é" * 12, "duckdb", "date", "DATE '" + "é" * 10 + "'"),
    # integer and fractional families
    (3.9, "postgres", "int", "3"),
    (-3.9, "postgres", "bigint", "-3"),
    (True, "postgres", "integer", "1"),
    (" 42 ", "postgres", "smallint", "42"),
    (Decimal("1.50"), "postgres", "numeric", "1.50"),
    (1e16, "postgres", "float", "1e+16"),
    ("-12.5E-3", "postgres", "decimal", "-12.5E-3"),
    (False, "postgres", "number", "False"),
    # text family: every other column type, exactly compared
    (TS, "postgres", "TIMESTAMP", "'2024-03-05 07:08:09.120000'"),
    (TZ, "postgres", "timestamptz", "'2024-03-05 07:08:09+02:00'"),
    (TS, "postgres", " timestamp", "'2024-03-05 07:08:09.120000'"),
    ("it's", "sqlserver", "varchar", "N'it''s'"),
    ("it's", "fabric", "varchar", "'it''s'"),
    ("x", "postgres", None, "'x'"),
    # aliases and source types that no table knows
    (TS, "mariadb", "timestamp", "'2024-03-05 07:08:09.120000'"),
    (TS, "singlestore", "date", "'2024-03-05'"),
    (TS, "athena", "timestamp", "TIMESTAMP '2024-03-05 07:08:09.120000'"),
    (TS, "vertica", "date", "'2024-03-05'::DATE"),
    (TS, "Postgres", "timestamp", "'2024-03-05 07:08:09.120000'"),
    (TS, None, "timestamp", "'2024-03-05 07:08:09.120000'"),
    (TS, "spark", "date", "'2024-03-05'"),
]


@pytest.mark.parametrize("value, source_type, column_type, literal", CASES,
                         ids=[f"{c[1]}-{c[2]}-{i}" for i, c in enumerate(CASES)])
def test_format_watermark(value, source_type, column_type, literal):
    assert format_watermark(value, source_type, column_type) == literal


def test_column_type_defaults_to_timestamp_and_takes_keywords():
    assert format_watermark(TS, "duckdb") == "TIMESTAMP '2024-03-05 07:08:09.120000'"
    assert format_watermark(value="7", source_type="x", column_type="int") == "7"


@pytest.mark.parametrize("value, column_type, error", [
    ("1.5", "int", ValueError),
    (TS, "int", TypeError),
    ("abc", "float", ValueError),
    ("1; drop table t", "numeric", ValueError),
    ("it's", "int", ValueError),
])
def test_refused_values(value, column_type, error):
    with pytest.raises(error):
        format_watermark(value, "postgres", column_type)


# NaN and the infinities, as floats and as the Decimals a dbt adapter reads.
SPECIAL = [float("nan"), float("inf"), float("-inf"), Decimal("NaN"), Decimal("sNaN"),
           Decimal("Infinity"), Decimal("-Infinity")]
SPECIAL_IDS = ["nan", "inf", "-inf", "Decimal-NaN", "Decimal-sNaN", "Decimal-inf",
               "Decimal-minus-inf"]
# The values of a float column of the source the literals are compared with.
COLUMN = [float("-inf"), -1.5, 0.0, 2.5, float("inf"), float("nan"), None]


def compared_alike(execute, source_type: str, value, column_type: str) -> None:
    """`x > literal` keeps the rows the source keeps for `x > value` bound as
    its own parameter (its own rule for NaN and the infinities), and so do
    the other comparisons."""
    literal = format_watermark(value, source_type, column_type)
    for op in (">", ">=", "<", "=", "<>"):
        assert execute(f"select x from t where x {op} {literal}") == \
            execute(f"select x from t where x {op} {PARAM[source_type]}", (value,)), \
            (op, literal)


PARAM = {"postgres": "%s", "duckdb": "?", "sqlite": "?"}


def as_float(value) -> float:
    """The value as the source's driver binds a float (a signalling NaN as NaN)."""
    return float("nan") if isinstance(value, Decimal) and value.is_nan() else float(value)


@pytest.mark.parametrize("column_type", ["timestamp", "float", "int"])
@pytest.mark.parametrize("value", SPECIAL, ids=SPECIAL_IDS)
def test_nan_and_infinities_compare_as_duckdb_and_sqlite_compare_them(value, column_type):
    with duckdb.connect() as con:
        con.execute("create table t (x double)")
        con.executemany("insert into t values (?)", [(v,) for v in COLUMN])

        def execute(sql, params=None):
            bound = [as_float(v) for v in params] if params else None
            return sorted(map(repr, (r[0] for r in con.execute(sql, bound).fetchall())))

        compared_alike(execute, "duckdb", value, column_type)
    with sqlite3.connect(":memory:") as con:
        con.execute("create table t (x real)")
        con.executemany("insert into t values (?)", [(v,) for v in COLUMN])

        def execute(sql, params=()):
            bound = tuple(as_float(v) for v in params)
            return sorted(map(repr, (r[0] for r in con.execute(sql, bound).fetchall())))

        compared_alike(execute, "sqlite", value, column_type)


@pytest.mark.postgres
def test_nan_and_infinities_compare_as_postgres_compares_them(postgres_server):
    with postgres_server.connect() as con, con.cursor() as cur:
        cur.execute("create temporary table t (x float8)")
        cur.executemany("insert into t values (%s)", [(v,) for v in COLUMN])

        def execute(sql, params=None):
            cur.execute(sql, [as_float(v) for v in params] if params else None)
            return sorted(map(repr, (r[0] for r in cur.fetchall())))

        for value in SPECIAL:
            for column_type in ("timestamp", "numeric", "bigint"):
                compared_alike(execute, "postgres", value, column_type)


def test_nan_without_a_known_literal_is_refused_naming_the_source():
    with pytest.raises(ValueError, match="Watermark value nan has no known literal in the SQL of"
                                         " a 'mysql' source"):
        format_watermark(float("nan"), "mysql", "float")


def test_tables_and_dialects():
    names = supported_dialects()
    assert names == sorted(cl._TIMESTAMP_FORMATTERS) and len(names) == 16
    names.append("changed")
    assert "changed" not in supported_dialects()
    assert list(cl._TIMESTAMP_FORMATTERS) == list(cl._DATE_FORMATTERS)
    assert list(cl._STRING_FORMATTERS) == ["sqlserver"]
    assert cl._TIMESTAMP_FORMATTERS["mariadb"] is cl._ts_mysql is cl._TIMESTAMP_FORMATTERS["mysql"]
    assert cl._DATE_FORMATTERS["vertica"] is cl._date_postgres
    assert cl._TIMESTAMP_FORMATTERS["redshift"] is not cl._ts_postgres
    assert cl._ts_oracle("x") == "TO_TIMESTAMP('x', 'YYYY-MM-DD HH24:MI:SS.FF6')"
    assert cl._str_default(5) == "'5'" and cl._date_clickhouse("a'b") == "toDate('a'b')"


# Values that try to end the literal early: each must read back unchanged.
TRICKY_TEXTS = ["it's", "a\\'b", "\\", "'; drop table x; --", "x\\", "tab\there"]


@pytest.mark.postgres
def test_postgres_reads_the_literals_back(postgres_server):
    with postgres_server.connect() as con, con.cursor() as cur:
        def read(literal):
            cur.execute("select " + literal)
            return cur.fetchone()[0]

        assert read(format_watermark(TS, "postgres")) == TS
        cur.execute("set timezone = 'America/New_York'")
        assert read(format_watermark(TZ, "postgres")) == TZ
        assert read(format_watermark(TS, "postgres", "date")) == TS.date()
        assert read(format_watermark(Decimal("1.50"), "postgres", "numeric")) == Decimal("1.50")
        assert read(format_watermark("-17", "postgres", "bigint")) == -17
        for text in TRICKY_TEXTS:
            assert read(format_watermark(text, "postgres", "text")) == text


def test_duckdb_reads_the_literals_back():
    def read(literal):
        return duckdb.sql("select " + literal).fetchone()[0]

    assert read(format_watermark(TS, "duckdb")) == TS
    assert read(format_watermark(TZ, "duckdb")) == TZ
    assert read(format_watermark(dt.date(2024, 2, 29), "duckdb", "timestamp")) == \
        dt.datetime(2024, 2, 29)
    assert read(format_watermark(TS, "duckdb", "date")) == TS.date()
    assert read(format_watermark(2.5, "duckdb", "float")) == 2.5
    for text in TRICKY_TEXTS:
        assert read(format_watermark(text, "duckdb", "varchar")) == text


# --- The condition of a watermark pushed to a source column ----------------

WALL = dt.datetime(2024, 1, 5, 10, 0)
INSTANT = dt.datetime(2024, 1, 5, 10, 0, tzinfo=dt.timezone(dt.timedelta(hours=-8)))
PG_COLUMNS = [("id", "integer"), ("UpdatedAt", "timestamp without time zone"),
              ("at", "timestamp(3) with time zone"), ("day", "date"), ('we"ird', "bigint"),
              ("label", "text")]
CONDITIONS = [
    ("postgres", PG_COLUMNS, "updated_at", ">=", WALL, "TIMESTAMP",
     "\"UpdatedAt\" >= '2024-01-05 10:00:00.000000'::TIMESTAMP"),
    ("postgres", PG_COLUMNS, "AT", ">", INSTANT, "TIMESTAMP WITH TIME ZONE",
     "\"at\" > '2024-01-05 18:00:00.000000+00:00'::TIMESTAMPTZ"),
    ("postgres", PG_COLUMNS, "day", "=", dt.date(2024, 1, 5), "DATE",
     "\"day\" = '2024-01-05'::DATE"),
    ("postgres", PG_COLUMNS, 'we"ird', "<", 12345678901234567890, "HUGEINT",
     '"we""ird" < 12345678901234567890'),
    ("duckdb", [("id", "INTEGER")], "id", "<=", 5, "BIGINT", '"id" <= 5'),
    # Another kind on either side: a cast, a session zone or a collation
    # would decide the rows.
    ("postgres", PG_COLUMNS, "updated_at", ">", INSTANT, "TIMESTAMP WITH TIME ZONE", None),
    ("postgres", PG_COLUMNS, "at", ">", WALL, "TIMESTAMP", None),
    ("postgres", PG_COLUMNS, "day", ">", WALL, "TIMESTAMP", None),
    ("postgres", PG_COLUMNS, "label", ">", "x", "VARCHAR", None),
    ("postgres", PG_COLUMNS, "id", ">", 1.5, "DOUBLE", None),
    ("postgres", PG_COLUMNS, "id", ">", True, "INTEGER", None),
    # No column, two of that name, another source, an operator, no value.
    ("postgres", PG_COLUMNS, "missing", ">", 1, "INTEGER", None),
    ("duckdb", [("UpdatedAt", "TIMESTAMP"), ("updated_at", "TIMESTAMP")], "updated_at", ">", WALL,
     "TIMESTAMP", None),
    ("sqlite", [("id", "INTEGER")], "id", ">", 1, "INTEGER", None),
    ("postgres", PG_COLUMNS, "id", "<>", 1, "INTEGER", None),
    ("postgres", PG_COLUMNS, "id", ">", None, "INTEGER", None),
]


@pytest.mark.parametrize("source, columns, column, op, value, value_type, want", CONDITIONS,
                         ids=[f"case{i}" for i in range(len(CONDITIONS))])
def test_watermark_condition(source, columns, column, op, value, value_type, want):
    assert cl.watermark_condition(source, columns, column, op, value, value_type) == want
    assert cl.takes_watermarks(source) == (source != "sqlite")
