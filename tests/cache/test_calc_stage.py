"""The calc stage: computing a model into its result table and exporting it."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import uuid

import duckdb
import pytest

from quorix.pipeline.calc_stage import execute_model_sql, export_result_to_parquet

LOG = "quorix.pipeline.calc_stage"


def result_rows(vault, model="orders"):
    return vault.execute(f'SELECT id, v FROM "__model__{model}" ORDER BY ALL').fetchall()


# The second run computes ids 2 and 3 over a result of ids 1 and 2. An
# incremental run returns its new rows and adds them to the result: by the
# unique key, unless the strategy is "append" exactly; without a key, added.
@pytest.mark.parametrize(("is_incremental", "strategy", "unique_key", "result"), [
    (True, "append", "id", [(1, "a"), (2, "a"), (2, "b"), (3, "b")]),
    (True, "merge", "id", [(1, "a"), (2, "b"), (3, "b")]),
    (True, "", ["id", "v"], [(1, "a"), (2, "a"), (2, "b"), (3, "b")]),
    (True, "Append", "id", [(1, "a"), (2, "b"), (3, "b")]),
    (True, None, None, [(1, "a"), (2, "a"), (2, "b"), (3, "b")]),
    (False, "append", "id", [(2, "b"), (3, "b")]),
], ids=["append", "by-key", "by-two-keys", "letter-case", "no-key", "not-incremental"])
def test_write_mode(vault, is_incremental, strategy, unique_key, result):
    assert execute_model_sql("SELECT range AS id, 'a' AS v FROM range(1, 3)", "orders", vault) == 2
    sql = "SELECT range AS id, 'b' AS v FROM range(2, 4)"
    rows = execute_model_sql(sql, "orders", vault, is_incremental, strategy, unique_key)
    assert rows == 2
    assert result_rows(vault) == result
    # The new rows stay apart until they are exported.
    if is_incremental:
        path = export_result_to_parquet("orders", vault, increment=True)
        assert duckdb.sql(f"SELECT id, v FROM '{path}' ORDER BY id").fetchall() == [
            (2, "b"), (3, "b")]
        assert not vault.has_model_result("orders__quorix_increment")


def test_incremental_run_without_new_rows_keeps_the_result(vault):
    execute_model_sql("SELECT 1 AS id, 'a' AS v", "orders", vault)
    assert execute_model_sql("SELECT 1 AS id, 'b' AS v WHERE false", "orders", vault, True, "",
                             "id") == 0
    assert result_rows(vault) == [(1, "a")]


def test_append_creates_a_missing_table_and_matches_columns_by_name(vault):
    execute_model_sql("SELECT 1 AS id, 'a' AS name", "m", vault, True, "append")
    rows = execute_model_sql(compiled_sql="SELECT 'b' AS name, 2 AS id", model_name="m",
                             cache=vault, is_incremental=True, incremental_strategy="append")
    assert rows == 1
    assert vault.execute('SELECT id, name FROM "__model__m" ORDER BY id').fetchall() == [
        (1, "a"), (2, "b")]


@pytest.mark.parametrize(("sql", "logged"), [
    ("SELECT 1 AS a", "SELECT 1 AS a"),
    ("SELECT\n  1 AS a\nFROM range(1)", "SELECT\n  1 AS a\nFROM range(1)"),
    ("SELECT '" + "ä" * 190 + "' AS long_text", "SELECT '" + "ä" * 190 + "' "),
    ("SELECT '" + "x" * 192 + "' AS a", "SELECT '" + "x" * 192),
], ids=["short", "line-breaks", "cut-at-200-characters-not-bytes", "exactly-200"])
def test_sql_preview(vault, cache_log, sql, logged):
    execute_model_sql(sql, "m", vault)
    assert cache_log(LOG) == [f"QUORIX [m]: DuckDB SQL: {logged}..."]


def test_failing_sql_propagates_after_the_preview(vault, cache_log):
    with pytest.raises(duckdb.Error):
        execute_model_sql("SELECT * FROM no_such_table", "m", vault)
    assert cache_log(LOG) == ["QUORIX [m]: DuckDB SQL: SELECT * FROM no_such_table..."]


def test_a_filter_over_a_missing_result_is_computed_as_written(vault):
    """The SQL is what the run compiled: a filter that reads a result the
    cache lacks fails the model, rather than being cut to take every row."""
    vault.execute("CREATE TABLE src AS SELECT range AS id FROM range(5)")
    sql = "SELECT id FROM src\nWHERE id > (SELECT max(id) FROM __model__m)"
    with pytest.raises(duckdb.CatalogException, match="__model__m"):
        execute_model_sql(sql, "m", vault, True, "append")
    assert not vault.has_model_result("m")


def test_export(vault, cache_log):
    execute_model_sql("SELECT range AS id FROM range(10)", "m", vault)
    first = export_result_to_parquet("m", vault)
    second = export_result_to_parquet(model_name="m", cache=vault)
    for path in (first, second):
        assert os.path.dirname(path) == vault.tmp_dir
        assert re.fullmatch(r"result_[0-9a-f]{32}\.parquet", os.path.basename(path))
        assert duckdb.sql(f"SELECT count(*) FROM read_parquet('{path}')").fetchone() == (10,)
    assert first != second
    version = os.path.basename(first)[7:39]
    assert version[:8] == f"{os.getpid():08x}" and version[12] == "8" and version[16] in "89ab"
    assert cache_log("quorix.federation.local_vault")[-1] == (
        f"QUORIX cache: exported __model__m → {second} (10 rows)")
    assert cache_log(LOG) == ["QUORIX [m]: DuckDB SQL: SELECT range AS id FROM range(10)..."]


# A Parquet interval holds months, days and milliseconds (at most 2^32), none
# negative; DuckDB writes any other interval changed without a word.
@pytest.mark.parametrize("value, refused", [
    ("INTERVAL '1 year 2 months 3 days 04:05:06.007'", False),
    ("INTERVAL '1193 hours'", False),
    ("[INTERVAL '1 day', NULL]", False),
    ("INTERVAL '04:05:06.000007'", True),
    ("INTERVAL '1194 hours'", True),
    ("INTERVAL '1 day -1 second'", True),
    ("INTERVAL '-1 month'", True),
    ("[INTERVAL '1 day', INTERVAL '-1 day']", True),
], ids=["exact", "longest-time", "list", "microseconds", "beyond-2^32-ms", "negative-time",
        "negative-months", "in-a-list"])
def test_an_interval_a_parquet_file_would_change_is_refused(vault, value, refused):
    execute_model_sql(f"SELECT 1 AS id, {value} AS iv", "m", vault)
    if not refused:
        path = export_result_to_parquet("m", vault)
        (exported,) = duckdb.sql(f"SELECT iv::varchar FROM read_parquet('{path}')").fetchone()
        assert exported == vault.execute(f"SELECT ({value})::varchar").fetchone()[0]
        return
    with pytest.raises(RuntimeError, match=(
            r"^QUORIX \[m\]: column 'iv' holds an interval with a negative part, a part below a"
            r" millisecond or a time of more than 1193 hours, which the result's Parquet file"
            r" would change; convert it in the model, for instance with CAST\(iv AS VARCHAR\)$")):
        export_result_to_parquet("m", vault)
    assert not any(name.startswith("result_") for name in os.listdir(vault.tmp_dir))


# DuckDB writes a 128-bit integer into Parquet as a double and drops a time
# zone's offset: such values leave exactly (integers as DECIMAL(38,0)) or the
# model is refused naming the column.
@pytest.mark.parametrize("value, arrives, refused", [
    ("1234567890123456789012::HUGEINT", ("DECIMAL(38,0)", "1234567890123456789012"), None),
    ("-99999999999999999999999999999999999999::HUGEINT",
     ("DECIMAL(38,0)", "-99999999999999999999999999999999999999"), None),
    ("sum(range) OVER ()", ("DECIMAL(38,0)", "0"), None),
    ("18446744073709551617::UHUGEINT", ("DECIMAL(38,0)", "18446744073709551617"), None),
    ("170141183460469231731687303715884105727::HUGEINT", None, "an integer of more than 38"),
    ("'08:00:00+00'::TIMETZ", ("TIME WITH TIME ZONE", "08:00:00+00"), None),
    ("'08:00:00+02'::TIMETZ", None, "times with a time zone other than UTC"),
], ids=["hugeint", "hugeint-38-digits", "sum", "uhugeint", "hugeint-39-digits", "timetz-utc",
        "timetz-offset"])
def test_what_a_parquet_file_would_change_leaves_exactly_or_is_refused(
        vault, value, arrives, refused):
    execute_model_sql(f"SELECT {value} AS v FROM range(1)", "m", vault)
    if refused:
        with pytest.raises(RuntimeError, match=rf"^QUORIX \[m\]: column 'v' holds {refused}"):
            export_result_to_parquet("m", vault)
        return
    path = export_result_to_parquet("m", vault)
    assert duckdb.sql(f"SELECT typeof(v), v::varchar FROM read_parquet('{path}')").fetchone() == (
        arrives)


def test_export_of_a_missing_result(tmp_path, vault):
    with pytest.raises(duckdb.CatalogException):
        export_result_to_parquet("never_ran", vault)
    assert os.path.isdir(tmp_path / ".quorix" / "tmp")
    assert os.listdir(tmp_path / ".quorix" / "tmp") == []


def test_export_removes_scratch_files_of_runs_whose_process_is_gone(vault):
    """Only files this engine named on this host, whose writer is gone: a
    random UUID with a gone process id in front (another writer's file) and
    a name made on another host stay."""
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                          capture_output=True, text=True, check=True, timeout=120)
    gone_pid = f"{int(gone.stdout):08x}"
    tmp = vault.tmp_dir
    execute_model_sql("SELECT 1 AS id", "m", vault)
    own = os.path.basename(export_result_to_parquet("m", vault))[7:39]
    ours = own[8:31]  # host, version and mark, random digits but the last
    other_host = f"{int(own[8:12], 16) ^ 1:04x}" + own[12:31]
    names = {
        "gone_file": f"result_{gone_pid}{ours}0.parquet",
        "gone_parts": f"result_{gone_pid}{ours}1.parquet",
        "gone_extract": f"extract_src_orders_{gone_pid}{ours}2.parquet",
        "gone_extract_ranges": f"extract_t_{gone_pid}{ours}3.parquet",
        "running": f"result_{os.getpid():08x}{ours}5.parquet",
        "random_uuid": f"result_{gone_pid}{uuid.uuid4().hex[8:]}.parquet",
        "random_extract": f"extract_t_{gone_pid}{uuid.uuid4().hex[8:]}.parquet",
        "other_host": f"result_{gone_pid}{other_host}6.parquet",
        "not_a_result": "result_of_something.parquet",
    }
    for key, name in names.items():
        if key in ("gone_parts", "gone_extract_ranges"):
            os.mkdir(os.path.join(tmp, name))
            open(os.path.join(tmp, name, "range_000.parquet"), "wb").close()
        else:
            open(os.path.join(tmp, name), "wb").close()
    before = set(os.listdir(tmp))
    path = export_result_to_parquet("m", vault)
    kept = {"running", "random_uuid", "random_extract", "other_host", "not_a_result"}
    assert set(os.listdir(tmp)) == (
        {name for key, name in names.items() if key in kept}
        | (before - set(names.values())) | {os.path.basename(path)})
