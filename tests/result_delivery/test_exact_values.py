"""Loads that arrive as the result holds them, or fail: values travel encoded
into DuckDB and PostgreSQL targets and are decoded in the temporary table,
which is compared with the result column by column before it replaces or
feeds the target."""

from __future__ import annotations

import duckdb
import pytest

from quorix.extraction import transfer_driver
from quorix.pipeline.result_delivery import load_to_target

pytestmark = [pytest.mark.sling, pytest.mark.postgres]
T = "analytics.orders"

# Text the engine would change (CR LF, a lone CR, \N, backslashes), '' beside
# NULL, NaN and infinities, binary, a nested value, a decimal.
AWKWARD = r"""select * from (values
    (1, 'a' || chr(13) || chr(10) || 'b', 'nan'::double, '\x00\xFF'::blob, [1, null]::int[],
     12345678.91::decimal(10,2)),
    (2, '\N', 'inf'::double, ''::blob, []::int[], -0.01::decimal(10,2)),
    (3, 'x' || chr(13) || 'y\0\1\\', '-inf'::double, null, null, null),
    (4, '', 0.1::double, '\x0D\x0A'::blob, [3]::int[], 0::decimal(10,2)),
    (5, null, null, null, null, null)) v(id, txt, f, bin, l, d)"""


@pytest.fixture
def client():
    return transfer_driver.TransferDriver()


def write_result(tmp_path, sql, n=[0]):
    n[0] += 1
    path = tmp_path / f"result_{n[0]:032x}.parquet"
    duckdb.sql(f"copy ({sql}) to '{path}' (format parquet)")
    return path


def values(wh, table=T):
    """(id, md5 of txt, txt is null, f, hex of bin, l as text, d) per row, as text."""
    hex_of = "hex(bin)" if wh.type == "duckdb" else "upper(encode(bin, 'hex'))"
    nested = "l::varchar" if wh.type == "duckdb" else "l::text"
    rows = wh.run(f"select id, md5(txt), txt is null, f, {hex_of}, {nested}, d"
                  f" from {table} order by id")
    if wh.type != "duckdb":  # PostgreSQL holds the list as JSON
        rows = [r[:5] + ((r[5].replace(",", ", ") if r[5] else r[5]),) + r[6:] for r in rows]
    return [tuple(str(v) if v is not None else None for v in r) for r in rows]


def expected_values(path, wh):
    nested = "l::varchar" if wh.type == "duckdb" else "replace(l::varchar, 'NULL', 'null')"
    rows = duckdb.sql(f"select id, md5(txt), txt is null, f, hex(bin), {nested}, d"
                      f" from '{path}' order by id")
    return [tuple(str(v) if v is not None else None for v in r) for r in rows.fetchall()]


def test_awkward_values_arrive_exactly_on_every_road(two_warehouses, tmp_path, client):
    wh = two_warehouses[0]
    path = write_result(tmp_path, AWKWARD)
    expected = expected_values(path, wh)
    load_to_target(path, wh.output, T, client, "orders")
    assert values(wh) == expected
    # A merge by key replaces every row with itself; an append adds them again.
    load_to_target(write_result(tmp_path, AWKWARD), wh.output, T, client, "orders",
                   sling_mode="incremental", primary_key=["id"])
    assert values(wh) == expected
    load_to_target(write_result(tmp_path, AWKWARD), wh.output, T, client, "orders",
                   sling_mode="incremental")
    assert values(wh) == sorted(expected * 2, key=lambda r: int(r[0]))
    types = wh.run("select column_name, data_type from information_schema.columns where"
                   " table_schema = 'analytics' and table_name = 'orders' order by ordinal_position")
    assert types == ([("id", "INTEGER"), ("txt", "VARCHAR"), ("f", "DOUBLE"), ("bin", "BLOB"),
                      ("l", "INTEGER[]"), ("d", "DECIMAL(10,2)")] if wh.type == "duckdb" else
                     [("id", "integer"), ("txt", "text"), ("f", "double precision"),
                      ("bin", "bytea"), ("l", "json"), ("d", "numeric")])
    assert wh.tables() == {T}


# Values that travel as they are, without a text form: integers at their
# limits, booleans, decimals to their last digit, floats without NaN or an
# infinity (-0.0, the smallest subnormal, the largest double and real).
AS_THEY_ARE = r"""select * from (values
    (1, (-128)::tinyint, (-9223372036854775808)::bigint, 4294967295::uinteger, true,
     -9999999999999999999999999999.9999999999::decimal(38,10), -0.0::double, 5e-324::double,
     1.17549435e-38::float),
    (2, 127::tinyint, 9223372036854775807::bigint, 0::uinteger, false,
     0.0000000001::decimal(38,10), 1.7976931348623157e308::double, 0.1::double,
     3.4028235e38::float),
    (3, null, null, null, null, null, null, null, null)) v(id, ti, bi, ui, b, dec, f, g, r)"""


def test_values_that_travel_as_they_are_arrive_exactly(two_warehouses, tmp_path, client):
    wh = two_warehouses[0]
    path = write_result(tmp_path, AS_THEY_ARE)
    want = duckdb.sql(f"select id, ti, bi, ui, b, dec, f, g, r::double from '{path}'"
                      " order by id").fetchall()
    load_to_target(path, wh.output, T, client, "orders")
    real = "r::double" if wh.type == "duckdb" else "r::float8"
    got = wh.run(f"select id, ti, bi, ui, b, dec, f, g, {real} from {T} order by id")
    assert [tuple(map(repr, row)) for row in got] == [tuple(map(repr, row)) for row in want]
    types = [t for _, t in wh.run("select column_name, data_type from information_schema.columns"
                                  " where table_schema = 'analytics' and table_name = 'orders'"
                                  " order by ordinal_position")]
    assert types == (["INTEGER", "TINYINT", "BIGINT", "UINTEGER", "BOOLEAN", "DECIMAL(38,10)",
                      "DOUBLE", "DOUBLE", "FLOAT"] if wh.type == "duckdb" else
                     ["integer", "smallint", "bigint", "bigint", "boolean", "numeric",
                      "double precision", "double precision", "real"])


class ChangingDriver:
    """The real driver, after which one text value in the loaded table gets
    one more character: a transfer that changed a value. The table holds the
    travel form, its columns named by their places (id is c1, txt c2)."""

    def __init__(self, wh):
        self.driver, self.wh = transfer_driver.TransferDriver(), wh

    def load_from_parquet(self, target_table, **kwargs):
        result = self.driver.load_from_parquet(target_table=target_table, **kwargs)
        self.wh.run(f"update {target_table} set c2 = c2 || 'x' where cast(c1 as varchar) = '4'")
        return result


@pytest.mark.parametrize("mode, key", [("full-refresh", None), ("incremental", ["id"])],
                         ids=["full", "merge"])
def test_a_changed_value_fails_the_load_and_keeps_the_previous_table(two_warehouses, tmp_path,
                                                                     client, mode, key):
    wh = two_warehouses[0]
    load_to_target(write_result(tmp_path, "select 9 as id, 'old' as txt"), wh.output, T, client,
                   "orders")
    with pytest.raises(RuntimeError) as changed:
        load_to_target(write_result(tmp_path, AWKWARD), wh.output, T, ChangingDriver(wh),
                       "orders", sling_mode=mode, primary_key=key)
    assert str(changed.value) == (
        f"QUORIX [orders]: the load into {T} did not arrive as the result holds it: column"
        f" 'txt': characters of text 15 in the result, 16 arrived; {T} keeps its previous rows")
    assert wh.run(f"select id, txt from {T}") == [(9, "old")]
    assert wh.tables() == {T}


def test_an_empty_result_creates_its_schema_and_typed_table(two_warehouses, tmp_path, client):
    wh = two_warehouses[0]
    wh.run("drop schema analytics cascade")
    load_to_target(write_result(tmp_path, AWKWARD + " limit 0"), wh.output, T, client, "orders")
    assert wh.run(f"select count(*) from {T}") == [(0,)]
    types = dict(wh.run("select column_name, data_type from information_schema.columns where"
                        " table_schema = 'analytics' and table_name = 'orders'"))
    assert (types["bin"], types["d"]) in {("BLOB", "DECIMAL(10,2)"), ("bytea", "numeric")}


def test_a_dotted_column_name_fails_naming_the_column(two_warehouses, tmp_path, client):
    wh = two_warehouses[0]
    with pytest.raises(RuntimeError, match=r'QUORIX \[orders\]: column name "x\.y" holds a dot'):
        load_to_target(write_result(tmp_path, "select 1 as id, 'a' as \"x.y\""), wh.output, T,
                       client, "orders")
    assert T not in wh.tables()


def test_a_union_the_file_holds_without_its_type_is_refused_before_the_load(two_warehouses,
                                                                           tmp_path, client):
    # DuckDB reads a UNION back from a Parquet file it wrote without the
    # result's types as a STRUCT whose fields have no names.
    wh = two_warehouses[0]
    load_to_target(write_result(tmp_path, "select 9 as id"), wh.output, T, client, "orders")
    path = write_result(tmp_path, "select 1 as id, union_value(i := 3)::UNION(n UTINYINT,"
                                  " i INTEGER) as u")
    with pytest.raises(RuntimeError) as refused:
        load_to_target(path, wh.output, T, client, "orders")
    assert str(refused.value).startswith(
        "QUORIX [orders]: column 'u' holds values of a type no statement can declare"
        " (STRUCT(UTINYINT, UTINYINT, INTEGER)): a STRUCT whose fields have no names")
    assert wh.run(f"select id from {T}") == [(9,)]
    assert wh.tables() == {T}


def test_a_failed_decode_leaves_no_scratch_table(two_warehouses, tmp_path, client):
    # Binary whose hex the way changed ('ABCDx') fails its decode.
    wh = two_warehouses[0]
    load_to_target(write_result(tmp_path, "select 9 as id"), wh.output, T, client, "orders")
    with pytest.raises(RuntimeError) as failed:
        load_to_target(write_result(tmp_path, "select 4 as id, '\\xAB\\xCD'::blob as b"),
                       wh.output, T, ChangingDriver(wh), "orders")
    assert str(failed.value).startswith(f"QUORIX [orders]: decoding the rows in {T}__quorix_tmp"
                                        " failed: ")
    assert str(failed.value).endswith(f"; {T} keeps its previous rows")
    assert wh.run(f"select id from {T}") == [(9,)]
    assert wh.tables() == {T}
