"""What a bucket object carries of a result, format by format: every value of
one wide row (and one of NULLs) as the format writes it, for real through the
Sling engine into a local directory; what a format cannot carry is refused
before any transfer; an object that does not read back as the result holds it
is never switched into place."""

from __future__ import annotations

import json
import re
from pathlib import Path

import duckdb
import pytest

from quorix.extraction import transfer_driver
from quorix.pipeline.result_delivery import load_to_target

pytestmark = pytest.mark.sling
T = "analytics.orders"

# (name, value of the first row, formats that carry it); the second row holds
# NULL in every column but id. Names stand in byte order (JSON objects).
COLUMNS = [
    ("b", "true", "csv parquet"),
    ("d", "date '2024-01-31'", "csv json parquet"),
    ("dbl", "0.1::double", "csv json parquet"),
    ("dec", "-1234567.50::decimal(10,2)", "csv json parquet"),
    ("fl", "0.1::float", "csv json parquet"),
    ("fs", "1.4e-45::float", "csv json parquet"),
    ("i", "9223372036854775807::bigint", "csv json parquet"),
    ("id", "1::bigint", "csv json parquet"),
    ("j", "'{\"a\": [1, \"x<&>\"]}'::json", "csv json parquet"),
    ("nz", "-0.0::double", "csv parquet"),
    ("s", "'Zürich \"q\", x\ny \\N2'", "csv json parquet"),
    ("se", "''", "json parquet"),
    ("t", "time '08:00:01.5'", "csv json parquet"),
    ("ts", "timestamp '2024-01-31 08:00:59.123456'", "csv json parquet"),
    ("tsns", "'2024-01-31 08:00:59.123456789'::timestamp_ns", "csv json"),
    ("tstz", "timestamptz '2024-01-31 08:00:59.5+00'", "csv json parquet"),
    ("ttz", "'08:00:00+00'::timetz", "csv json"),
    ("u", "uuid '0f8fad5b-d9cb-469f-a165-70867728950e'", "csv json parquet"),
    ("ub", "18446744073709551615::ubigint", "csv"),
]


def write_result(path, columns):
    first = ", ".join(f"{value} as \"{name}\"" for name, value, _ in columns)
    second = ", ".join("2::bigint" if name == "id" else f"NULL as \"{name}\""
                       for name, _, _ in columns)
    with duckdb.connect() as con:
        con.execute("set timezone = 'UTC'")
        con.execute(f"create table r as select {first}")
        con.execute(f"insert into r select {second}")
        con.execute(f"copy r to '{path}' (format parquet)")


def result_path(tmp_path, n=0):
    return tmp_path / f"result_{n:032x}.parquet"


def carried(fmt):
    return [c for c in COLUMNS if (fmt if fmt != "jsonlines" else "json") in c[2].split()]


JSON_RECORDS = [
    {"d": "2024-01-31", "dbl": 0.1, "dec": -1234567.5, "fl": 0.1, "fs": 1e-45,
     "i": 9223372036854775807, "id": 1,
     "j": {"a": [1, "x<&>"]}, "s": "Zürich \"q\", x\ny \\N2", "se": "", "t": "08:00:01.5",
     "ts": "2024-01-31 08:00:59.123456", "tsns": "2024-01-31 08:00:59.123456789",
     "tstz": "2024-01-31T08:00:59.5Z", "ttz": "08:00:00+00",
     "u": "0f8fad5b-d9cb-469f-a165-70867728950e"},
]

# A float as the shortest text that reads back as its value (-0.0 as -0).
CSV_TEXT = (
    "b,d,dbl,dec,fl,fs,i,id,j,nz,s,t,ts,tsns,tstz,ttz,u,ub\n"
    "true,2024-01-31,0.1,-1234567.50,0.1,0.000000000000000000000000000000000000000000001,"
    "9223372036854775807,1,\"{\"\"a\"\": [1, \"\"x<&>\"\"]}\",-0,"
    "\"Zürich \"\"q\"\", x\ny \\N2\",08:00:01.5,2024-01-31 08:00:59.123456,"
    "2024-01-31 08:00:59.123456789,2024-01-31 08:00:59.5 +00,08:00:00+00,"
    "0f8fad5b-d9cb-469f-a165-70867728950e,18446744073709551615\n"
    ",,,,,,,2,,,,,,,,,,\n"
)


@pytest.mark.parametrize("fmt", ["parquet", "csv", "json", "jsonlines"])
def test_each_format_carries_every_value_as_its_own(tmp_path, fmt):
    lake = tmp_path / "lake"
    path = result_path(tmp_path)
    write_result(path, carried(fmt))
    with duckdb.connect() as con:
        con.execute("set timezone = 'UTC'")
        want_types = con.sql(f"describe select * from '{path}'").fetchall()
        want_rows = con.sql(f"select * from '{path}' order by id").fetchall()
    load_to_target(path, {"type": "filesystem", "path": str(lake)}, T,
                   transfer_driver.TransferDriver(), "orders", {"format": fmt})
    suffix = {"jsonlines": "jsonl"}.get(fmt, fmt)
    written = lake / f"orders.{suffix}"
    assert [p.name for p in lake.iterdir()] == [written.name]
    if fmt == "parquet":
        # A FLOAT arrives as the DOUBLE of its own value.
        want_types = [(name, "DOUBLE" if type_ == "FLOAT" else type_, *rest)
                      for name, type_, *rest in want_types]
        with duckdb.connect() as con:
            con.execute("set timezone = 'UTC'")
            parts = f"read_parquet('{written}/**/*.parquet')"
            assert con.sql(f"describe select * from {parts}").fetchall() == want_types
            assert con.sql(f"select * from {parts} order by id").fetchall() == want_rows
    elif fmt == "csv":
        assert written.read_text(encoding="utf-8") == CSV_TEXT
    else:
        text = written.read_text(encoding="utf-8")
        records = json.loads(text) if fmt == "json" else [json.loads(x) for x in text.splitlines()]
        nulls = {name: None for name, _, _ in carried(fmt)} | {"id": 2}
        assert records == JSON_RECORDS + [nulls]
        assert all(type(a) is type(b) for a, b in zip(records[0].values(),
                                                      JSON_RECORDS[0].values()))


# Refused before any transfer, naming the model and the column.
REFUSED = [
    ("json", "true as b", r"column 'b' holds booleans, which the Sling engine writes into a "
                          r"JSON object as the strings \"true\" and \"false\"; cast it"),
    ("jsonlines", "12345678901234567.8::decimal(18,1) as d",
     r"column 'd' holds a decimal that no JSON number"),
    ("json", "18446744073709551615::ubigint as u", r"column 'u' holds an integer beyond BIGINT"),
    ("json", "'7'::json as j", r"column 'j' holds a JSON number, true, false or null"),
    ("csv", "'' as s", r"column 's' holds the empty text, which the Sling engine writes into a "
                       r"CSV object as it writes NULL; replace it in the model \(for instance "
                       r"with NULLIF\(s, ''\)\)"),
    ("csv", "'[1]'::json as j", r"column 'j' holds JSON in square brackets"),
    ("parquet", "'2024-01-31 08:00:59.123456789'::timestamp_ns as ns",
     r"column 'ns' holds nanoseconds \(TIMESTAMP_NS\), which the Sling engine writes into a "
     r"Parquet object as text"),
    ("parquet", "'08:00:00+02'::timetz as tz", r"column 'tz' holds times with time zone"),
    ("parquet", "interval 1 day as iv", r"column 'iv' holds intervals"),
    ("parquet", "'infinity'::date as d", r"column 'd' holds an infinite date or timestamp"),
    ("parquet", "18446744073709551615::ubigint as u", r"column 'u' holds an integer beyond"),
    ("parquet", "'[a]' as s", r"column 's' holds text in square brackets"),
    ("json", "'[]' as s", r"column 's' holds text in square brackets"),
    ("jsonlines", "-0.0::float as f",
     r"column 'f' holds -0.0, which the Sling engine writes into a JSON object as -0, a number"
     r" that reads back as the integer 0; make it 0.0 in the model \(for instance with f \+"
     r" 0.0\)"),
]


@pytest.mark.parametrize("fmt, column, message", REFUSED)
def test_what_a_format_cannot_carry_is_refused_before_the_transfer(tmp_path, fmt, column,
                                                                   message):
    lake = tmp_path / "lake"
    path = result_path(tmp_path)
    duckdb.sql(f"copy (select {column}, 1::bigint as z) to '{path}' (format parquet)")
    with pytest.raises(RuntimeError, match=r"QUORIX \[orders\]: " + message):
        load_to_target(path, {"type": "filesystem", "path": str(lake)}, T, NoTransfer(), "orders",
                       {"format": fmt})
    assert not path.exists() and not lake.exists()


class NoTransfer:
    def load_from_parquet(self, **kwargs):
        raise AssertionError("nothing may be transferred")


class ChangingDriver:
    """The real driver, after which the written object is changed: one
    character more in a text, a value gone or another number (a text
    replaced, or a Parquet object's part files rewritten by a select list)."""

    def __init__(self, change):
        self.change = change

    def load_from_parquet(self, target_table, **kwargs):
        result = transfer_driver.TransferDriver().load_from_parquet(target_table=target_table,
                                                                    **kwargs)
        if isinstance(self.change, str):
            written = Path(target_table)
            for part in [written] if written.is_file() else sorted(written.rglob("*.parquet")):
                changed = part.with_name("changed.parquet")
                duckdb.sql(f"copy (select {self.change} from '{part}') to '{changed}'"
                           " (format parquet)")
                changed.replace(part)
            return result
        with open(target_table, encoding="utf-8") as f:
            text = f.read()
        with open(target_table, "w", encoding="utf-8") as f:
            f.write(text.replace(*self.change))
        return result


# The result holds (0.1::float, 7, 'abc') and (-0.5::float, 8, 'xyz').
@pytest.mark.parametrize("fmt, change, mismatch", [
    ("csv", ("abc", "abcd"), "column 'name': characters of text 6 in the result, 7 arrived"),
    ("json", ('"n":7', '"n":null'), "column 'n': non-null values 2 in the result, 1 arrived"),
    ("jsonlines", ('"n":7', '"n":"7"'),
     "column 'n': values of another kind than integer 0 in the result, 1 arrived"),
    # -0.0 as the engine writes it into JSON; a FLOAT as the double of its
    # shortest text, 0.1 for 0.1f.
    ("json", ('"f":-0.5', '"f":-0'),
     r"column 'f': digest of the values as FLOAT \d+ in the result, \d+ arrived"),
    ("parquet", "* replace (cast(cast(f::float as varchar) as double) as f)",
     r"column 'f': digest of the values as DOUBLE \d+ in the result, \d+ arrived"),
])
def test_an_object_that_does_not_read_back_as_the_result_is_not_switched_in(tmp_path, fmt, change,
                                                                            mismatch):
    lake = tmp_path / "lake"
    lake.mkdir()
    suffix = {"jsonlines": "jsonl"}.get(fmt, fmt)
    previous = lake / f"orders.{suffix}"
    # The engine's own earlier object: a Parquet object is a folder of parts.
    held = previous / "data_001.parquet" if fmt == "parquet" else previous
    held.parent.mkdir(exist_ok=True)
    held.write_text("previous", encoding="utf-8")
    path = result_path(tmp_path)
    duckdb.sql("copy (select * from (values (0.1::float, 7, 'abc'), (-0.5::float, 8, 'xyz'))"
               f" v(f, n, name)) to '{path}' (format parquet)")
    with pytest.raises(RuntimeError) as failed:
        load_to_target(path, {"type": "filesystem", "path": str(lake)}, T, ChangingDriver(change),
                       "orders", {"format": fmt})
    assert re.fullmatch(re.escape(f"QUORIX [orders]: {previous} did not arrive as the result"
                                  f" holds it: ") + mismatch
                        + re.escape(f"; {previous} keeps its previous content"),
                        str(failed.value)), str(failed.value)
    assert [p.name for p in lake.iterdir()] == [previous.name]
    assert held.read_text(encoding="utf-8") == "previous"


def test_an_object_in_s3_that_does_not_read_back_as_the_result_fails_the_model(tmp_path,
                                                                             s3_server):
    # Read back through DuckDB's httpfs extension (installed by the set-up).
    bucket = s3_server.create_bucket("lake-read-back")
    config = s3_server.output(bucket, path="analytics", format="csv")

    class ChangingInS3:
        def load_from_parquet(self, target_table, **kwargs):
            result = transfer_driver.TransferDriver().load_from_parquet(
                target_table=target_table, **kwargs)
            s3 = s3_server.client()
            body = s3.get_object(Bucket=bucket, Key=target_table)["Body"].read()
            s3.put_object(Bucket=bucket, Key=target_table, Body=body.replace(b"abc", b"abcd"))
            return result

    path = result_path(tmp_path)
    duckdb.sql(f"copy (select * from (values (7, 'abc'), (8, 'xyz')) v(n, name)) to '{path}'"
               " (format parquet)")
    with pytest.raises(RuntimeError) as failed:
        load_to_target(path, config, T, ChangingInS3(), "orders")
    assert str(failed.value) == (
        "QUORIX [orders]: analytics/orders.csv did not arrive as the result holds it: column"
        " 'name': characters of text 6 in the result, 7 arrived; analytics/orders.csv is wrong:"
        " write it again or remove it")
