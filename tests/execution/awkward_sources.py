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


def list_md5(value: list, type_: str) -> str:
    """The digest of a list of Python values as a DuckDB list of `type_`."""
    with duckdb.connect() as con:
        (digest,) = con.execute(f"select md5(cast(cast(? as {type_}) as varchar))",
                                [value]).fetchone()
    return digest


def expected(table: dict, empty_types: dict | None = None) -> set:
    """The digest rows of `table` (column -> (type, [value of each row])) and
    of its empty twin, whose columns have the same types unless
    `empty_types` says otherwise. A list is given as a Python list."""
    out = set()
    for col, (type_, values) in table.items():
        out.add(("awkward", -1, col, type_, str(len(values))))
        out.add(("awkward_empty", -1, col, (empty_types or {}).get(col, type_), "0"))
        for n, value in enumerate(values, start=1):
            if value is None:
                value = "<null>"
            elif type_.endswith("]"):
                value = list_md5(value, type_)
            elif type_ in ("VARCHAR", "BLOB", "JSON"):
                value = md5(value)
            out.add(("awkward", n, col, type_, value))
    return out


CRLF_TEXT = "a\r\nb\\c"

# --- PostgreSQL ----------------------------------------------------------------

# Arrays (of integers, text, numerics, dates, binary), intervals, money and
# domains (over an integer, a numeric, text, another domain; an array of
# one) follow the scalar columns; {s} is the schema the domains live in.
PG_COLUMNS = ("id int, t text, c char(3), j json, jb jsonb, d double precision, r real,"
              " n numeric(10,2), nn numeric(10,2), dt date, ts timestamp, tz timestamptz, b bytea,"
              " ia int[], ta text[], na numeric(6,2)[], da date[], ba bytea[], iv interval,"
              " mo money, dp {s}.posint, dn {s}.price, dl {s}.label, dd {s}.label2,"
              " dpa {s}.posint[]")
PG_ROWS = [
    "(1, '\\N', 'ab', '[1]', '{\"a\": \"\\\\N\"}', 'NaN', 'NaN', 1.25, 'NaN', 'infinity',"
    " 'infinity', '-infinity', '\\xff',"
    " '{1,NULL,3}', array['a,b', 'q\"''', null, 'x' || chr(13) || chr(10) || 'y', '\\N', '{}',"
    " '', 'back\\slash', 'NULL'], '{1.5,-0.01,NULL}',"
    " array['0044-03-15 BC'::date, 'infinity', '2020-01-01', null],"
    " array['\\xff00'::bytea, null], '1 year 2 months 3 days 04:05:06.000007', 1234.56, 5, 1.25,"
    " '\\N', 'x' || chr(13), '{1,2}')",
    "(2, 'a' || chr(13) || chr(10) || 'b\\c', 'x', '{\"k\": [1, 2]}', '[]', 'Infinity',"
    " '-Infinity', -2.5, 1.5, '-infinity', '0044-03-15 12:00:01.5 BC',"
    " '2020-01-01 01:02:03.123456+05', '\\x41',"
    " '{}', '{}', '{}', '{}', array[''::bytea], '-1 year -2 months +3 days -00:00:01.5', -0.01,"
    " null, -2.5, 'a' || chr(13) || chr(10) || 'b\\c', '', '{}')",
    "(3, '', '', null, null, '-Infinity', 1.5, null, null, '0044-03-15 BC',"
    " '2020-01-01 00:00:00', null, '\\x',"
    " null, '{\"\"}', null, null, null, '40 days 25:00:00', '92233720368547758.07', 1, null, '',"
    " null, '{NULL}')",
    "(4, null, null, null, null, 0.1, null, null, null, '2020-01-01', null,"
    " '1999-12-31 23:59:59+00', null,"
    " '{-2147483648}', null, null, null, null, null, null, null, null, null, null, null)",
]
PG_EXPECTED = expected({
    "t": ("VARCHAR", ["\\N", CRLF_TEXT, "", None]),
    "c": ("VARCHAR", ["ab", "x", "", None]),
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
    "ia": ("INTEGER[]", [[1, None, 3], [], None, [-2147483648]]),
    "ta": ("VARCHAR[]", [["a,b", "q\"'", None, "x\r\ny", "\\N", "{}", "", "back\\slash", "NULL"],
                         [], [""], None]),
    "na": ("DECIMAL(6,2)[]", [["1.5", "-0.01", None], [], None, None]),
    "da": ("DATE[]", [["0044-03-15 (BC)", "infinity", "2020-01-01", None], [], None, None]),
    "ba": ("BLOB[]", [[b"\xff\x00", None], [b""], None, None]),
    "iv": ("INTERVAL", ["1 year 2 months 3 days 04:05:06.000007",
                        "-1 year -2 months 3 days -00:00:01.5", "40 days 25:00:00", None]),
    "mo": ("DECIMAL(19,2)", ["1234.56", "-0.01", "92233720368547758.07", None]),
    "dp": ("INTEGER", ["5", None, "1", None]),
    "dn": ("DECIMAL(10,2)", ["1.25", "-2.50", None, None]),
    "dl": ("VARCHAR", ["\\N", CRLF_TEXT, "", None]),
    "dd": ("VARCHAR", ["x\r", "", None, None]),
    "dpa": ("INTEGER[]", [[1, 2], [], [None], None]),
}, empty_types={"nn": "DECIMAL(10,2)"})


def create_pg(pg, schema: str) -> None:
    columns = PG_COLUMNS.replace("{s}", schema)
    pg.execute(f"drop table if exists {schema}.awkward; drop table if exists {schema}.awkward_empty;"
               f" drop domain if exists {schema}.posint, {schema}.price, {schema}.label2;"
               f" drop domain if exists {schema}.label;"
               f" create domain {schema}.posint as int check (value > 0);"
               f" create domain {schema}.price as numeric(10,2);"
               f" create domain {schema}.label as text;"
               f" create domain {schema}.label2 as {schema}.label;"
               f" create table {schema}.awkward ({columns});"
               f" insert into {schema}.awkward values {', '.join(PG_ROWS)};"
               f" create table {schema}.awkward_empty ({columns})")


# --- SQLite --------------------------------------------------------------------

# Columns without a type of their own (none declared, or a name of no
# affinity but NUMERIC) follow: their values' storage classes decide. Then
# columns declared a date, a timestamp, a time or a boolean, holding each
# form of it SQLite's functions write and read. Last a column of no type
# holding -0.0 beside text and the integer 0 (-0.0 is also among the reals
# of ur).
SQLITE_COLUMNS = ("id integer, t text, b blob, r real, dec decimal(10,2), u, ui, ur, ut, ub,"
                  " n numeric, f foo, d date, dtm datetime, tsp timestamp, tm time, bo boolean,"
                  " bt bool, uz, si smallint, ix int8")
SQLITE_ROWS = [
    (1, "\\N", b"\xff", 1e20, 1.25, 7, 9007199254740993, 0.1, "007", b"\xff", 1, None,
     "2020-01-02", "2020-01-02 03:04:05", "1999-12-31 23:59:59.5000", "03:04:05", 1, "false",
     -0.0, 9, 1),
    (2, CRLF_TEXT, b"A", 0.000123456789, 0.1, 1e20, -5, 1e20, "\\N", b"", 2.5, None,
     "0000-01-01", "2020-01-02T03:04:05.123456Z", None, "23:59:59.999999", 0, "True", "x", 100,
     "x"),
    (3, "", b"", float("inf"), None, CRLF_TEXT, None, float("inf"), "", None, None, None,
     None, "2020-01-02", "0044-03-15 12:00:01", "24:00", "TRUE", None, None, None, 2.5),
    (4, None, None, float("-inf"), 3, 0.1 + 0.2, 0, -0.0, None, b"\x00A", -3, None,
     "9999-12-31", "2020-01-02 03:04+00:00", "2020-01-02T03:04:05.000000000", None, None, 1, 0,
     -5, None),
]
SQLITE_EXPECTED = expected({
    "t": ("VARCHAR", ["\\N", CRLF_TEXT, "", None]),
    "b": ("BLOB", [b"\xff", b"A", b"", None]),
    "r": ("DOUBLE", ["1e+20", "0.000123456789", "inf", "-inf"]),
    "dec": ("DECIMAL(10,2)", ["1.25", "0.10", None, "3.00"]),
    # Numbers beside text: the text of each (a real as the shortest text that
    # reads back as the same double).
    "u": ("VARCHAR", ["7", "1e+20", CRLF_TEXT, "0.30000000000000004"]),
    "ui": ("BIGINT", ["9007199254740993", "-5", None, "0"]),
    "ur": ("DOUBLE", ["0.1", "1e+20", "inf", "-0.0"]),
    "ut": ("VARCHAR", ["007", "\\N", "", None]),
    "ub": ("BLOB", [b"\xff", b"", None, b"\x00A"]),
    "n": ("DOUBLE", ["1.0", "2.5", None, "-3.0"]),
    "f": ("VARCHAR", [None, None, None, None]),
    "d": ("DATE", ["2020-01-02", "0001-01-01 (BC)", None, "9999-12-31"]),
    "dtm": ("TIMESTAMP", ["2020-01-02 03:04:05", "2020-01-02 03:04:05.123456",
                          "2020-01-02 00:00:00", "2020-01-02 03:04:00"]),
    "tsp": ("TIMESTAMP", ["1999-12-31 23:59:59.5", None, "0044-03-15 12:00:01",
                          "2020-01-02 03:04:05"]),
    "tm": ("TIME", ["03:04:05", "23:59:59.999999", "24:00:00", None]),
    "bo": ("BOOLEAN", ["true", "false", "true", None]),
    "bt": ("BOOLEAN", ["false", "true", None, "true"]),
    "uz": ("VARCHAR", ["-0.0", "x", None, "0"]),
    # INTEGER affinity: BIGINT; what it could not make an integer (text, a
    # real) makes the column text.
    "si": ("BIGINT", ["9", "100", None, "-5"]),
    "ix": ("VARCHAR", ["1", "x", "2.5", None]),
}, empty_types={**dict.fromkeys(("u", "ui", "ur", "ut", "ub", "n", "f", "uz"), "VARCHAR"),
                "ix": "BIGINT"})


def create_sqlite(path) -> None:
    with sqlite3.connect(path) as con:
        con.execute("drop table if exists awkward")
        con.execute("drop table if exists awkward_empty")
        con.execute(f"create table awkward ({SQLITE_COLUMNS})")
        marks = ", ".join("?" * len(SQLITE_ROWS[0]))
        con.executemany(f"insert into awkward values ({marks})", SQLITE_ROWS)
        con.execute(f"create table awkward_empty ({SQLITE_COLUMNS})")
    con.close()


# --- DuckDB --------------------------------------------------------------------

DUCKDB_TABLE = """
create or replace table awkward (id int, t varchar, b blob, d double, f float, h hugeint,
  u ubigint, l varchar[], s struct(a int, "b c" varchar), m map(varchar, int[]),
  tns timestamp_ns, dt date, ts timestamp, tz timestamptz, dec decimal(10,2), j json, uu uuid,
  ti tinyint, ut utinyint, us usmallint, ui uinteger);
insert into awkward values
 (1, '\\N', '\\xFF'::blob, 'nan', 'nan', 170141183460469231731687303715884105727,
  18446744073709551615, ['a,b', e'\\r\\n', NULL, '\\N'], {'a': 1, 'b c': 'x, y}'},
  map {'k': [1, 2]}, '2020-01-01 00:00:00.123456789', 'infinity', 'infinity', '-infinity',
  1.25, '[1]', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', -128, 255, 65535, 4294967295),
 (2, e'a\\r\\nb\\\\c', 'A'::blob, 'inf', '-inf', -170141183460469231731687303715884105728,
  9223372036854775808, [], {'a': NULL, 'b c': '\\N'}, map {}, '1900-01-01 00:00:00.000000001',
  '0044-03-15 (BC)', '0044-03-15 (BC) 12:00:01.5', '2020-01-01 01:02:03.123456+05', -2.5,
  '{"a": "\\\\N"}', NULL, 127, 0, 0, 0),
 (3, '', '\\x00\\xFF'::blob, '-inf', 1.5, 0, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL),
 (4, NULL, NULL, 0.1, NULL, NULL, NULL, ['x'], NULL, NULL, NULL, '2020-01-01',
  '2020-01-01 00:00:00', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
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
