"""A source table of each kind (PostgreSQL, SQLite, DuckDB) holding, column by
column, the values the Sling engine changes when they travel as they are,
an empty table of the same columns, and a digest of a table's values in the
cache to compare them by."""

from __future__ import annotations

import hashlib
import sqlite3

import duckdb


def digest_sql(relation, columns, label):
    """(tbl, id, col, type, val) of every value of `relation` (DuckDB SQL):
    text, binary, JSON and nested values by their md5, the rest as DuckDB
    prints them (a TIMESTAMPTZ in UTC), NULL as '<null>'; and per column one
    row with id -1: its type and the relation's row count (so that an empty
    relation shows its columns)."""
    parts = []
    for name, type_ in columns:
        if name == "id":
            continue
        q, t = '"' + name + '"', str(type_).replace("'", "''")
        if t in ("VARCHAR", "BLOB"):
            v = f"md5({q})"
        elif t == "JSON" or t.endswith("]") or t.startswith(("STRUCT", "MAP")):
            v = f"md5({q}::varchar)"
        elif t == "TIMESTAMP WITH TIME ZONE":
            v = f"({q} AT TIME ZONE 'UTC')::varchar"
        else:
            v = f"{q}::varchar"
        parts.append(f"SELECT '{label}' AS tbl, id, '{name}' AS col, typeof({q}) AS type,"
                     f" coalesce({v}, '<null>') AS val FROM {relation}")
        parts.append(f"SELECT '{label}', -1, '{name}', '{t}',"
                     f" (SELECT count(*) FROM {relation})::varchar")
    return " UNION ALL ".join(parts)


def md5(value) -> str:
    return hashlib.md5(value if isinstance(value, bytes) else value.encode()).hexdigest()


def expected(table: dict, empty_types: dict | None = None) -> set:
    """The digest rows of `table` (column -> (type, [value of each row])) and
    of its empty twin, whose columns have the same types unless
    `empty_types` says otherwise."""
    out = set()
    for col, (type_, values) in table.items():
        out.add(("awkward", -1, col, type_, str(len(values))))
        out.add(("awkward_empty", -1, col, (empty_types or {}).get(col, type_), "0"))
        for n, value in enumerate(values, start=1):
            if value is None:
                value = "<null>"
            elif type_ in ("VARCHAR", "BLOB", "JSON"):
                value = md5(value)
            out.add(("awkward", n, col, type_, value))
    return out


CRLF_TEXT = "a\r\nb\\c"

# --- PostgreSQL ----------------------------------------------------------------

PG_COLUMNS = ("id int, t text, c char(3), j json, jb jsonb, d double precision, r real,"
              " n numeric(10,2), nn numeric(10,2), dt date, ts timestamp, tz timestamptz, b bytea")
PG_ROWS = [
    "(1, '\\N', 'ab', '[1]', '{\"a\": \"\\\\N\"}', 'NaN', 'NaN', 1.25, 'NaN', 'infinity',"
    " 'infinity', '-infinity', '\\xff')",
    "(2, 'a' || chr(13) || chr(10) || 'b\\c', 'x', '{\"k\": [1, 2]}', '[]', 'Infinity',"
    " '-Infinity', -2.5, 1.5, '-infinity', '0044-03-15 12:00:01.5 BC',"
    " '2020-01-01 01:02:03.123456+05', '\\x41')",
    "(3, '', '', null, null, '-Infinity', 1.5, null, null, '0044-03-15 BC',"
    " '2020-01-01 00:00:00', null, '\\x')",
    "(4, null, null, null, null, 0.1, null, null, null, '2020-01-01', null,"
    " '1999-12-31 23:59:59+00', null)",
]
PG_EXPECTED = expected({
    "t": ("VARCHAR", ["\\N", CRLF_TEXT, "", None]),
    "c": ("VARCHAR", ["ab ", "x  ", "   ", None]),
    "j": ("JSON", ["[1]", '{"k": [1, 2]}', None, None]),
    "jb": ("JSON", ['{"a": "\\\\N"}', "[]", None, None]),
    "d": ("DOUBLE", ["nan", "inf", "-inf", "0.1"]),
    "r": ("FLOAT", ["nan", "-inf", "1.5", None]),
    "n": ("DECIMAL(10,2)", ["1.25", "-2.50", None, None]),
    # NaN, which no DECIMAL holds: a double holds every numeric(10,2) exactly.
    "nn": ("DOUBLE", ["nan", "1.5", None, None]),
    "dt": ("DATE", ["infinity", "-infinity", "0044-03-15 (BC)", "2020-01-01"]),
    "ts": ("TIMESTAMP", ["infinity", "0044-03-15 (BC) 12:00:01.5", "2020-01-01 00:00:00", None]),
    "tz": ("TIMESTAMP WITH TIME ZONE",
           ["-infinity", "2019-12-31 20:02:03.123456", None, "1999-12-31 23:59:59"]),
    "b": ("BLOB", [b"\xff", b"A", b"", None]),
}, empty_types={"nn": "DECIMAL(10,2)"})


def create_pg(pg, schema: str) -> None:
    pg.execute(f"drop table if exists {schema}.awkward; drop table if exists {schema}.awkward_empty;"
               f" create table {schema}.awkward ({PG_COLUMNS});"
               f" insert into {schema}.awkward values {', '.join(PG_ROWS)};"
               f" create table {schema}.awkward_empty ({PG_COLUMNS})")


# --- SQLite --------------------------------------------------------------------

SQLITE_COLUMNS = "id integer, t text, b blob, r real, dec decimal(10,2)"
SQLITE_ROWS = [
    (1, "\\N", b"\xff", 1e20, 1.25),
    (2, CRLF_TEXT, b"A", 0.000123456789, 0.1),
    (3, "", b"", float("inf"), None),
    (4, None, None, float("-inf"), 3),
]
SQLITE_EXPECTED = expected({
    "t": ("VARCHAR", ["\\N", CRLF_TEXT, "", None]),
    "b": ("BLOB", [b"\xff", b"A", b"", None]),
    "r": ("DOUBLE", ["1e+20", "0.000123456789", "inf", "-inf"]),
    "dec": ("DECIMAL(10,2)", ["1.25", "0.10", None, "3.00"]),
})


def create_sqlite(path) -> None:
    with sqlite3.connect(path) as con:
        con.execute("drop table if exists awkward")
        con.execute("drop table if exists awkward_empty")
        con.execute(f"create table awkward ({SQLITE_COLUMNS})")
        con.executemany("insert into awkward values (?, ?, ?, ?, ?)", SQLITE_ROWS)
        con.execute(f"create table awkward_empty ({SQLITE_COLUMNS})")
    con.close()


# --- DuckDB --------------------------------------------------------------------

DUCKDB_TABLE = """
create or replace table awkward (id int, t varchar, b blob, d double, f float, h hugeint,
  u ubigint, l varchar[], s struct(a int, "b c" varchar), m map(varchar, int[]),
  tns timestamp_ns, dt date, ts timestamp, tz timestamptz, dec decimal(10,2), j json, uu uuid);
insert into awkward values
 (1, '\\N', '\\xFF'::blob, 'nan', 'nan', 170141183460469231731687303715884105727,
  18446744073709551615, ['a,b', e'\\r\\n', NULL, '\\N'], {'a': 1, 'b c': 'x, y}'},
  map {'k': [1, 2]}, '2020-01-01 00:00:00.123456789', 'infinity', 'infinity', '-infinity',
  1.25, '[1]', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'),
 (2, e'a\\r\\nb\\\\c', 'A'::blob, 'inf', '-inf', -170141183460469231731687303715884105728,
  9223372036854775808, [], {'a': NULL, 'b c': '\\N'}, map {}, '1900-01-01 00:00:00.000000001',
  '0044-03-15 (BC)', '0044-03-15 (BC) 12:00:01.5', '2020-01-01 01:02:03.123456+05', -2.5,
  '{"a": "\\\\N"}', NULL),
 (3, '', '\\x00\\xFF'::blob, '-inf', 1.5, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL),
 (4, NULL, NULL, 0.1, NULL, NULL, NULL, ['x'], NULL, NULL, NULL, '2020-01-01',
  '2020-01-01 00:00:00', NULL, NULL, NULL, NULL);
create or replace table awkward_empty as select * from awkward limit 0;
"""


def create_duckdb(path) -> None:
    with duckdb.connect(str(path)) as con:
        con.execute(DUCKDB_TABLE)


def duckdb_expected(path) -> set:
    """The digest of the DuckDB source tables themselves: what the cache must
    show of them."""
    out = set()
    with duckdb.connect(str(path), read_only=True) as con:
        for table in ("awkward", "awkward_empty"):
            columns = [(row[0], row[1]) for row in con.execute(f"describe {table}").fetchall()]
            out |= set(con.execute(digest_sql(table, columns, table)).fetchall())
    return out


def digest_of_cache_table(con, table: str) -> set:
    columns = [(row[0], row[1]) for row in con.execute(f'describe "{table}"').fetchall()]
    return set(con.execute(digest_sql(f'"{table}"', columns, table)).fetchall())
