"""Python models end to end: a real dbt project with PostgreSQL and SQLite
sources, the Sling engine copying into the DuckDB cache, the models' code run
in-process, and the results loaded into a DuckDB warehouse file, a directory
bucket and PostgreSQL."""

from __future__ import annotations

import dataclasses
import inspect
import logging
import re
import sqlite3
import textwrap
import types

import duckdb
import pytest

from quorix.execution.base import USAGE_RECORDS, ExecutionStrategy

from . import awkward_sources
from .conftest import (QUOTED_ROWS, close_project, load_quoted_sources, open_project,
                       quoted_sources_yml, run_in_threads, outputs_with_lake, write_project)
from .test_federated_engine import assert_success, lock_is_free

pytestmark = [pytest.mark.postgres, pytest.mark.sling]

SRC = "py_src"
OUT = "py_out"
LOGGER = "quorix.execution.script_engine"

SOURCES_YML = f"""
version: 2
sources:
  - name: shop
    schema: {SRC}
    meta: {{connection: pg}}
    tables:
      - name: orders
      - name: events
      - name: ghost
      - name: typed
      - name: awkward
      - name: awkward_empty
  - name: crm
    schema: main
    meta: {{connection: lite}}
    tables:
      - name: customers
      - name: readings
      - name: awkward
      - name: awkward_empty
  - name: duck
    schema: main
    meta: {{connection: duck}}
    tables:
      - name: awkward
      - name: awkward_empty
      - name: events
{quoted_sources_yml(SRC)}"""

JOIN = """
def model(dbt, session):
    dbt.config({config})
    orders = dbt.source("shop", "orders").df()
    customers = dbt.source("crm", "customers").df()
    joined = orders.merge(customers, left_on="customer_id", right_on="id", suffixes=("", "_c"))
    return joined[["id", "amount", "name"]].sort_values("id")
"""

# Incremental logic as dbt Python models write it: only rows newer than the
# model's previous result.
INCREMENTAL = """
def model(dbt, session):
    dbt.config(materialized="incremental"{extra})
    events = dbt.source("shop", "events")
    if dbt.is_incremental:
        events = events.filter(f"updated_at > (select max(updated_at) from {{dbt.this}})")
    return events.df()
"""

# One result holding every awkward value, per target: text with CR LF, a lone
# CR, the engine's NULL marker \N, backslashes, '' beside NULL; NaN and
# infinities; binary; JSON whose keys repeat; LIST, STRUCT, MAP; nanosecond
# timestamps, times, decimals, booleans. The SQL model computes it in the
# cache, the Python model returns it as a DuckDB relation; the pandas model
# holds what a frame holds (datetime64 among them).
AWKWARD_SELECT = r"""c.id,
    case c.id when 1 then 'a' || chr(13) || chr(10) || 'b'
              when 2 then 'x' || chr(13) || 'y' || chr(13) || 'z'
              when 3 then '\N' when 4 then 'back\slash \0\1' when 5 then '' end as txt,
    case c.id when 1 then 'nan'::double when 2 then 'inf'::double when 3 then '-inf'::double
              when 4 then 0.1 end as f,
    case c.id when 1 then '\x00\xFF\x0D\x0A'::blob when 2 then ''::blob end as bin,
    case c.id when 1 then '{"b": 1, "a": "\\N", "b": 2}'::json when 2 then '[]'::json end as j,
    case c.id when 1 then [1, null, 3] when 2 then [] end as l,
    case c.id when 1 then {'a': 'x, ''y''' || chr(13), 'b': 1} end as s,
    case c.id when 1 then map {'k': 1, 'l': null} end as m,
    case c.id when 1 then '2024-01-02 03:04:05.123456'::timestamp_ns end as ts,
    case c.id when 1 then '12:34:56.789'::time end as t,
    case c.id when 1 then 12345678.91::decimal(10,2) when 2 then -0.01 end as d,
    case c.id when 1 then true when 2 then false end as b"""
AWKWARD_TARGETS = ("wh", "pg", "lake")
AWKWARD_SQL = ("{{ config(target='TARGET') }}\nselect " + AWKWARD_SELECT
               + "\nfrom {{ source('crm', 'customers') }} c")
AWKWARD_PY = """
def model(dbt, session):
    dbt.config(target="TARGET")
    return dbt.source("crm", "customers").set_alias("c").project(SELECT)
""".replace("SELECT", repr(AWKWARD_SELECT))
AWKWARD_PANDAS = """
def model(dbt, session):
    import math
    import pandas
    dbt.config(target="TARGET")
    return pandas.DataFrame({
        "id": [1, 2, 3, 4, 5],
        "txt": ["a\\r\\nb", "x\\ry\\rz", "\\\\N", "", None],
        "f": [math.nan, math.inf, -math.inf, 0.1, None],
        "ts": pandas.to_datetime(["2024-01-02 03:04:05.123456", None, "1970-01-01 00:00:00.000001",
                                  None, None]),
        "b": [True, False, True, False, True],
        "raw": [b"\\x00\\xff", b"", None, b"\\r\\n", None],
    })
"""

PY_MODELS = {
    "py_join_wh": JOIN.format(config="materialized='table'"),
    "py_join_lake": JOIN.format(config="target='lake'"),
    "py_join_pg": JOIN.format(config="target='pg'"),
    "py_arrow": """
        def model(dbt, session):
            return dbt.source("crm", "customers").fetch_arrow_table()
    """,
    "py_arrow_stream": """
        def model(dbt, session):
            return dbt.source("crm", "customers").filter("id < 5").arrow()
    """,
    "py_relation": """
        def model(dbt, session):
            return dbt.source("crm", "customers").filter("id > 2")
    """,
    # A relation of DuckDB's default connection, not of `session`.
    "py_default_relation": """
        def model(dbt, session):
            import duckdb
            return duckdb.sql("select range as id from range(3)")
    """,
    "py_plain": """
        def model(dbt, session):
            import pandas
            config = dbt.config.get("materialized"), dbt.config.get("no_such_key", "default")
            return pandas.DataFrame({"n": [1, 2, 3], "config": "/".join(config)})
    """,
    "py_reads_sql": """
        def model(dbt, session):
            return dbt.ref("sql_upstream").filter("amount > 100")
    """,
    "py_table": """
        def model(dbt, session):
            dbt.config(materialized="table", unique_key="id")
            return dbt.source("shop", "events").df()
    """,
    "py_inc_key": INCREMENTAL.format(extra=", unique_key='id'"),
    "py_inc_nokey": INCREMENTAL.format(extra=""),
    "py_inc_append": INCREMENTAL.format(extra=", incremental_strategy='append'"),
    "py_reads_inc": """
        def model(dbt, session):
            return dbt.ref("py_inc_key")
    """,
    "py_ghost": """
        def model(dbt, session):
            return dbt.source("shop", "ghost").df()
    """,
    "py_cased": """
        def model(dbt, session):
            return dbt.source("cased", "Orders").order("id")
    """,
    "py_weird": """
        def model(dbt, session):
            return dbt.source("odd", "Weird Src").order("id")
    """,
    # Columns of the types that travel as text, as the model sees them.
    "py_types": """
        def model(dbt, session):
            return dbt.source("shop", "typed").project(
                "id, typeof(t) as t_type, t::varchar as t_text, typeof(tz) as tz_type,"
                " tz::varchar as tz_text, hex(b) as b_hex, typeof(wide) as wide_type,"
                " wide::varchar as wide_text")
    """,
    "py_real": """
        def model(dbt, session):
            return dbt.source("crm", "readings").project("id, typeof(r) as r_type, r")
    """,
    **{f"py_awkward_{t}": AWKWARD_PY.replace("TARGET", t) for t in AWKWARD_TARGETS},
    **{f"pd_awkward_{t}": AWKWARD_PANDAS.replace("TARGET", t) for t in AWKWARD_TARGETS},
    "py_cased_twins": """
        def model(dbt, session):
            import pandas
            dbt.config(target="pg")
            return pandas.DataFrame({"id": [1], "ID": [2]})
    """,
    "py_lost": """
        def model(dbt, session):
            dbt.config(target="nowhere")
            return dbt.source("crm", "customers").df()
    """,
}

SQL_MODELS = {
    "sql_upstream": "select id, amount from {{ source('shop', 'orders') }}",
    **{f"sql_awkward_{t}": AWKWARD_SQL.replace("TARGET", t) for t in AWKWARD_TARGETS},
    "sql_cased_twins": "{{ config(target='pg') }}\nselect c.id, c.id + 1 as \"ID\""
                       " from {{ source('crm', 'customers') }} c",
}

# The digest of a source's awkward values, computed in the cache by the model
# (what it returns is plain text, whatever the load keeps).
AWKWARD_MODEL = inspect.getsource(awkward_sources.digest_sql) + """

def digest(rel, table):
    name = "digest_" + table  # one name per relation: a later query's name would hide it
    return rel.query(name, digest_sql(name, list(zip(rel.columns, rel.types)), table))


def model(dbt, session):
    return digest(dbt.source("SOURCE", "awkward"), "awkward").union(
        digest(dbt.source("SOURCE", "awkward_empty"), "awkward_empty"))
"""
AWKWARD_SOURCES = ("shop", "crm", "duck")

# An incremental model on a DuckDB source: a run without new rows reads an
# empty table from it.
INCREMENTAL_ON_DUCKDB = """
{{{{ config(materialized='incremental', target='{target}') }}}}
select id, payload, updated_at from {{{{ source('duck', 'events') }}}}
{{% if is_incremental() %}}
where updated_at > (select max(updated_at) from {{{{ this }}}})
{{% endif %}}
"""
for _target in ("wh", "pg"):
    SQL_MODELS[f"inc_duck_{_target}"] = INCREMENTAL_ON_DUCKDB.format(target=_target)
# The integer types of a DuckDB source, federated into a DuckDB warehouse.
SMALL_INTEGERS = "ti, ut, us, ui"
SQL_MODELS["duck_small_ints"] = ("{{ config(target='wh') }}\nselect id, " + SMALL_INTEGERS
                                 + " from {{ source('duck', 'awkward') }}")


@dataclasses.dataclass
class PyProject:
    project: object  # the FedProject of the execution helpers

    def __getattr__(self, name):
        return getattr(self.project, name)

    def run(self, name, **context):
        from quorix.execution.script_engine import ScriptEngineStrategy

        return self.project.run(name, strategy=ScriptEngineStrategy,
                                model=context.pop("model", None) or self.node(name), **context)

    def full_refresh_config(self):
        """The run configuration of a `--full-refresh` invocation."""
        return types.SimpleNamespace(
            target_name=self.config.target_name,
            args=types.SimpleNamespace(PROJECT_DIR=str(self.root), FULL_REFRESH=True))


def _load_sources(root, pg) -> None:
    pg.execute(f"drop schema if exists {SRC} cascade; drop schema if exists {OUT} cascade")
    pg.execute(f"create schema {SRC}; create schema {OUT}")
    pg.execute(
        f"create table {SRC}.orders as select g as id, g % 5 + 1 as customer_id,"
        " (g * 10)::numeric(10,2) as amount from generate_series(1, 20) g")
    reset_events(pg)
    load_quoted_sources(pg, SRC)
    pg.execute(f"create table {SRC}.typed (id int, t time, tz timetz, b bytea, wide numeric)")
    pg.execute(f"insert into {SRC}.typed values (1, '23:59:59.999999', '12:00+02', '\\x00ff0d0a',"
               " 123456789012345678901234567890.123), (2, null, null, null, null)")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table readings (id integer, r real)")
        con.executemany("insert into readings values (?, ?)", [(1, 1e20), (2, 0.000123456789)])
        con.execute("create table customers (id integer, name text)")
        con.executemany("insert into customers values (?, ?)",
                        [(i, f"customer {i}") for i in range(1, 6)])


def reset_events(pg) -> None:
    pg.execute(f"drop table if exists {SRC}.events")
    pg.execute(
        f"create table {SRC}.events as select g as id, 'v1' as payload,"
        " timestamp '2024-01-01' + g * interval '1 hour' as updated_at"
        " from generate_series(1, 3) g")


@pytest.fixture(scope="module")
def py_project(postgres_server, tmp_path_factory):
    root = tmp_path_factory.mktemp("py") / "project"
    outputs, lake = outputs_with_lake(root, postgres_server, OUT)
    outputs["duck"] = {"type": "duckdb", "path": str(root / "src.duckdb"), "schema": "main"}
    write_project(root, "pyproj", outputs, SOURCES_YML, SQL_MODELS)
    for name, code in PY_MODELS.items():
        (root / "models" / f"{name}.py").write_text(textwrap.dedent(code))
    for source in AWKWARD_SOURCES:
        (root / "models" / f"py_awkward_{source}.py").write_text(
            AWKWARD_MODEL.replace("SOURCE", source))
    _load_sources(root, postgres_server)
    awkward_sources.create_pg(postgres_server, SRC)
    awkward_sources.create_sqlite(root / "lite.db")
    awkward_sources.create_duckdb(root / "src.duckdb")
    with duckdb.connect(str(root / "src.duckdb")) as con:
        con.execute("create table events as select range::int as id, 'v' || range as payload,"
                    " timestamp '2024-01-01' + range * interval 1 hour as updated_at"
                    " from range(1, 4)")
    project = open_project(root, postgres_server, lake)
    yield PyProject(project)
    close_project(project)
    postgres_server.execute(f"drop schema if exists {SRC} cascade; drop schema if exists {OUT} cascade")


@pytest.fixture
def logs(caplog):
    for name in (LOGGER, "quorix.extraction.transfer_driver"):
        caplog.set_level(logging.DEBUG, logger=name)
    return caplog


def copied_tables(caplog) -> list[str]:
    """Cache tables the Sling engine wrote, from the transfer driver's lines."""
    return [r.getMessage().rsplit("[", 1)[1].rstrip("]") for r in caplog.records
            if "Sling → DuckDB:" in r.getMessage()]


def test_strategy_is_built_on_the_execution_base(py_project):
    from quorix.config.placement_planner import ExecutionPath
    from quorix.execution.script_engine import ScriptEngineStrategy

    assert issubclass(ScriptEngineStrategy, ExecutionStrategy)
    assert ScriptEngineStrategy.__module__ == "quorix.execution.script_engine"
    assert {py_project.resolutions[py_project.uid(name)].execution_path
            for name in PY_MODELS} == {ExecutionPath.SCRIPT_ENGINE}


@pytest.mark.parametrize("model", ["py_join_wh", "py_join_lake", "py_join_pg"])
def test_pandas_join_of_postgres_and_sqlite_to_each_target(py_project, logs, model):
    USAGE_RECORDS.clear()
    result = py_project.run(model)
    assert_success(result, "PYTHON 20 rows")
    assert result.adapter_response["rows_affected"] == 20
    assert sorted(copied_tables(logs)) == ["crm__customers", "shop__orders"]
    if model == "py_join_wh":
        rows = py_project.warehouse(f"select id, amount, name from main.{model} order by id")
    elif model == "py_join_pg":
        rows = py_project.pg.execute(f"select id, amount, name from {OUT}.{model} order by id")
    else:
        rows = duckdb.sql(f"select id, amount, name from '{py_project.lake / model}.parquet'"
                          " order by id").fetchall()
    assert len(rows) == 20
    assert (rows[0][0], float(rows[0][1]), rows[0][2]) == (1, 10.0, "customer 2")
    (record,) = USAGE_RECORDS
    assert (record["kind"], record["source_types"], record["incremental"]) == (
        "script_engine", [], False)
    assert py_project.scratch_files() == []
    assert lock_is_free()


@pytest.mark.parametrize("model, rows", [("py_arrow", 5), ("py_arrow_stream", 4), ("py_relation", 3),
                                         ("py_default_relation", 3)])
def test_arrow_table_and_duckdb_relation_results(py_project, model, rows):
    assert_success(py_project.run(model), f"PYTHON {rows} rows")
    assert py_project.warehouse(f"select count(*) from main.{model}") == [(rows,)]


@pytest.mark.parametrize("model", ["py_cased", "py_weird"])
def test_source_tables_that_need_quotes_are_read_under_their_own_name(py_project, model):
    assert_success(py_project.run(model), "PYTHON 2 rows")
    assert py_project.warehouse(
        f"select id, label from main.{model} order by id") == QUOTED_ROWS


def test_source_columns_of_every_type_arrive_exactly(py_project):
    assert_success(py_project.run("py_types"), "PYTHON 2 rows")
    assert py_project.warehouse("select * from main.py_types order by id") == [
        (1, "TIME", "23:59:59.999999", "TIME WITH TIME ZONE", "10:00:00+00", "00FF0D0A",
         "DECIMAL(38,3)", "123456789012345678901234567890.123"),
        (2, "TIME", None, "TIME WITH TIME ZONE", None, None, "DECIMAL(38,3)", None)]
    assert_success(py_project.run("py_real"), "PYTHON 2 rows")
    assert py_project.warehouse(
        "select id, r_type, typeof(r), r::varchar from main.py_real order by id") == [
        (1, "DOUBLE", "DOUBLE", "1e+20"), (2, "DOUBLE", "DOUBLE", "0.000123456789")]


def awkward_rows(run, table, columns, text_type):
    """The rows of `table`, each value as Python compares it: floats by their
    text (NaN), binary as bytes, JSON and timestamps by their text, nested
    values as the lists and dicts they hold (PostgreSQL holds them as json)."""
    casts = {"j": f"j::{text_type}", "ts": f"ts::{text_type}"}
    rows = run(f"select {', '.join(casts.get(c, c) for c in columns)} from {table} order by id")
    return [tuple(repr(v) if isinstance(v, float) else bytes(v) if isinstance(v, memoryview)
                  else v for v in row) for row in rows]


PG_TYPES = {"id": "bigint", "txt": "text", "f": "double precision", "bin": "bytea", "j": "json",
            "l": "json", "s": "json", "m": "json", "ts": "timestamp without time zone",
            "t": "time without time zone", "d": "numeric(10,2)", "b": "boolean", "raw": "bytea"}


@pytest.mark.parametrize("kind", ["sql", "py", "pd"])
def test_every_awkward_value_arrives_exactly_or_is_refused(py_project, kind):
    """Each model's result in the cache against what its targets hold: values
    (md5 of the text, exact numbers, NULL beside ''), and types."""
    from dbt.artifacts.schemas.results import RunStatus

    run = py_project.project.run if kind == "sql" else py_project.run
    for target in AWKWARD_TARGETS:
        name = f"{kind}_awkward_{target}"
        result = run(name)
        if target == "lake":
            assert re.search(rf"QUORIX \[{name}\]: column '\w+' holds ", result.message)
            assert not list(py_project.lake.glob(f"{name}*"))
            continue
        assert result.status == RunStatus.Success, result.message
        cached = py_project.cache.model_table_name(name)
        described = py_project.cache.execute(f"describe {cached}").fetchall()
        columns = [c[0] for c in described]

        def in_cache(sql):
            return py_project.cache.execute(sql).fetchall()

        expected = awkward_rows(in_cache, cached, columns, "varchar")
        md5 = f"select md5(string_agg(coalesce(txt, '<null>'), '|' order by id)) from {cached}"
        if target == "wh":
            table = f"main.{name}"
            with duckdb.connect(str(py_project.root / "wh.duckdb"), read_only=True) as con:
                def in_wh(sql):
                    return con.execute(sql).fetchall()

                assert awkward_rows(in_wh, table, columns, "varchar") == expected
                assert in_wh(f"describe {table}") == described
                assert in_wh(md5.replace(cached, table)) == in_cache(md5)
        else:
            table = f"{OUT}.{name}"
            assert awkward_rows(py_project.pg.execute, table, columns, "text") == expected
            types = py_project.pg.execute(
                "select column_name, case when data_type = 'numeric' then format('numeric(%s,%s)',"
                " numeric_precision, numeric_scale) else data_type end from"
                f" information_schema.columns where table_schema = '{OUT}' and table_name ="
                f" '{name}' order by ordinal_position")
            assert dict(types) == {c: PG_TYPES[c] for c in columns}
            assert py_project.pg.execute(md5.replace(cached, table)) == in_cache(md5)


def test_columns_differing_only_in_case_are_refused_naming_both(py_project):
    for name, run in (("sql_cased_twins", py_project.project.run),
                      ("py_cased_twins", py_project.run)):
        result = run(name)
        assert f"QUORIX [{name}]: columns 'id' and 'ID' differ only in case" in result.message
    assert py_project.pg.execute(
        f"select count(*) from information_schema.tables where table_schema = '{OUT}'"
        " and table_name like '%cased_twins%'") == [(0,)]
@pytest.mark.parametrize("source", AWKWARD_SOURCES)
def test_every_awkward_value_of_a_source_arrives_in_the_cache(py_project, source):
    """PostgreSQL, SQLite and DuckDB sources copied for a Python model: the
    cache holds each value and each column's type of the source, and the
    empty table's columns."""
    name = f"py_awkward_{source}"
    result = py_project.run(name)
    assert result.status == "success", result.message
    expected = {"shop": awkward_sources.PG_EXPECTED, "crm": awkward_sources.SQLITE_EXPECTED,
                "duck": awkward_sources.duckdb_expected(py_project.root / "src.duckdb")}[source]
    arrived = set(py_project.warehouse(f"select tbl, id, col, type, val from main.{name}"))
    assert (sorted(arrived - expected), sorted(expected - arrived)) == ([], [])


@pytest.mark.parametrize("target", ["wh", "pg"])
def test_incremental_model_on_a_duckdb_source_runs_without_new_rows(py_project, target):
    from quorix.execution.federated_engine import FederatedEngineStrategy

    name = f"inc_duck_{target}"
    for step in ("first run", "no new rows"):
        result = py_project.project.run(name, strategy=FederatedEngineStrategy)
        assert result.status == "success", (step, result.message)
    query = "select id, payload from {} order by id"
    rows = (py_project.warehouse(query.format(f"main.{name}")) if target == "wh" else
            [tuple(r) for r in py_project.pg.execute(query.format(f"{OUT}.{name}"))])
    assert rows == [(1, "v1"), (2, "v2"), (3, "v3")]


def test_small_integers_of_a_duckdb_source_arrive_in_a_duckdb_warehouse_as_they_are(py_project):
    from quorix.execution.federated_engine import FederatedEngineStrategy

    result = py_project.project.run("duck_small_ints", strategy=FederatedEngineStrategy)
    assert result.status == "success", result.message
    query = f"select id, {SMALL_INTEGERS} from {{}} order by id"
    with duckdb.connect(str(py_project.root / "src.duckdb"), read_only=True) as con:
        want_types = con.execute("select column_name, data_type from information_schema.columns"
                                 " where table_name = 'awkward' and column_name in"
                                 " ('ti', 'ut', 'us', 'ui') order by ordinal_position").fetchall()
        want_rows = con.execute(query.format("awkward")).fetchall()
    assert want_types == [("ti", "TINYINT"), ("ut", "UTINYINT"), ("us", "USMALLINT"),
                          ("ui", "UINTEGER")]
    assert py_project.warehouse(
        "select column_name, data_type from information_schema.columns where table_name ="
        " 'duck_small_ints' and column_name <> 'id' order by ordinal_position") == want_types
    assert py_project.warehouse(query.format("main.duck_small_ints")) == want_rows


def test_context_without_a_cache_opens_the_projects_cache(py_project):
    assert_success(py_project.run("py_plain", cache=None), "PYTHON 3 rows")
    assert py_project.cache.has_model_result("py_plain")
    assert py_project.warehouse("select distinct config from main.py_plain") == [
        ("table/default",)]


def test_upstream_sql_model_from_the_cache_else_from_its_target(py_project, logs):
    from quorix.execution.federated_engine import FederatedEngineStrategy

    assert_success(py_project.project.run("sql_upstream", strategy=FederatedEngineStrategy),
                   "SELECT 20")
    logs.clear()
    # Its result is in the cache: nothing but the model's own code runs.
    assert_success(py_project.run("py_reads_sql"), "PYTHON 10 rows")
    assert copied_tables(logs) == []
    # Without it, the model is copied from the warehouse it was written to.
    py_project.cache.drop_table(py_project.cache.model_table_name("sql_upstream"))
    py_project.warehouse("delete from main.sql_upstream where id = 20", fetch=False)
    logs.clear()
    assert_success(py_project.run("py_reads_sql"), "PYTHON 9 rows")
    assert copied_tables(logs) == ["sql_upstream"]


def test_table_model_run_twice_holds_the_last_result(py_project):
    reset_events(py_project.pg)
    assert_success(py_project.run("py_table"), "PYTHON 3 rows")
    # A unique key on a table model does not make its next run a merge.
    py_project.pg.execute(f"delete from {SRC}.events where id = 1")
    assert_success(py_project.run("py_table"), "PYTHON 2 rows")
    assert py_project.warehouse("select id from main.py_table order by id") == [(2,), (3,)]


NEW_EVENTS = (f"insert into {SRC}.events values"
              " (4, 'v1', timestamp '2024-02-01'), (5, 'v1', timestamp '2024-02-02');"
              f" update {SRC}.events set payload = 'v2', updated_at = '2024-01-15' where id = 2")


@pytest.mark.parametrize("model, second_run_rows, target", [
    # Key: the changed row and the new rows are merged by id.
    ("py_inc_key", 3, [(1, "v1"), (2, "v2"), (3, "v1"), (4, "v1"), (5, "v1")]),
    # No key, or the "append" strategy: the new rows are added.
    ("py_inc_nokey", 3, [(1, "v1"), (2, "v1"), (2, "v2"), (3, "v1"), (4, "v1"), (5, "v1")]),
    ("py_inc_append", 3, [(1, "v1"), (2, "v1"), (2, "v2"), (3, "v1"), (4, "v1"), (5, "v1")]),
])
def test_incremental_model_run_twice_and_with_full_refresh(py_project, model, second_run_rows,
                                                           target):
    from quorix.federation.local_vault import LocalVault

    reset_events(py_project.pg)
    cache = LocalVault(project_dir=str(py_project.root))
    cache.drop_table(cache.model_table_name(model))
    cache.close()
    USAGE_RECORDS.clear()
    assert_success(py_project.run(model), "PYTHON 3 rows")
    py_project.pg.execute(NEW_EVENTS)
    assert_success(py_project.run(model), f"PYTHON {second_run_rows} rows")
    assert [r["incremental"] for r in USAGE_RECORDS] == [False, True]
    assert not py_project.cache.has_model_result(f"{model}__quorix_increment")
    query = f"select id, payload from main.{model} order by id, payload"
    assert py_project.warehouse(query) == target
    # The cache's result holds the whole model, as the target does.
    assert py_project.cache.execute(
        f"select id, payload from __model__{model} order by id, payload").fetchall() == target
    # Nothing new: the target keeps its rows, and a later row is still seen.
    assert_success(py_project.run(model), "PYTHON 0 rows")
    assert py_project.warehouse(query) == target
    py_project.pg.execute(f"insert into {SRC}.events values (6, 'v1', timestamp '2024-03-01')")
    assert_success(py_project.run(model), "PYTHON 1 rows")
    target = target + [(6, "v1")]
    assert py_project.warehouse(query) == target
    # A full refresh rebuilds it from the sources alone.
    assert_success(py_project.run(model, config=py_project.full_refresh_config()),
                   "PYTHON 6 rows")
    assert USAGE_RECORDS[-1]["incremental"] is False
    assert py_project.warehouse(query) == [
        (1, "v1"), (2, "v2"), (3, "v1"), (4, "v1"), (5, "v1"), (6, "v1")]


def test_incremental_upstream_is_read_from_its_target(py_project, logs):
    # An incremental model's cached result may lag behind its target (a
    # federated run keeps only its last increment there): a model reading
    # it reads the target.
    reset_events(py_project.pg)
    py_project.cache.drop_table(py_project.cache.model_table_name("py_inc_key"))
    py_project.warehouse("drop table if exists main.py_inc_key", fetch=False)
    assert_success(py_project.run("py_inc_key"), "PYTHON 3 rows")
    py_project.pg.execute(NEW_EVENTS)
    assert_success(py_project.run("py_inc_key"), "PYTHON 3 rows")
    logs.clear()
    assert_success(py_project.run("py_reads_inc"), "PYTHON 5 rows")
    assert copied_tables(logs) == ["py_inc_key"]


def _code(text: str):
    return lambda node: dataclasses.replace(node, raw_code=textwrap.dedent(text))


HEAD = "Python model 'py_plain' "
# A failure of the model's own code names the line of its file that raised.
RAISED = HEAD + "raised an error in models/py_plain.py, line 2: "
BROKEN = [
    pytest.param(_code(""), "Python model py_plain has no code", id="no-code"),
    pytest.param(_code("def model(dbt, session)\n    return 1\n"),
                 HEAD + "has a syntax error: expected ':'", id="syntax-error"),
    pytest.param(_code("import no_such_pkg_q\ndef model(dbt, session):\n    return 1\n"),
                 HEAD + "failed to import: No module named 'no_such_pkg_q'. Install the package"
                 " with: pip install no_such_pkg_q", id="import-at-top-level"),
    pytest.param(_code("def model(dbt, session):\n    import no_such_pkg_q\n"),
                 RAISED + "ModuleNotFoundError: No module named 'no_such_pkg_q'",
                 id="import-in-the-function"),
    pytest.param(_code("x = 1\n"),
                 HEAD + "must define a 'def model(dbt, session)' function", id="no-model"),
    pytest.param(_code("model = None\n"),
                 HEAD + "must define a 'def model(dbt, session)' function", id="model-is-none"),
    pytest.param(_code("1 / 0\n"), "division by zero", id="top-level-raises"),
    # The call fails before a line of the model runs: no traceback at all.
    pytest.param(_code("def model(dbt):\n    return 1\n"),
                 HEAD + "raised an error: TypeError: model() takes 1 positional argument but 2"
                 " were given", id="wrong-arity"),
    pytest.param(_code("def model(dbt, session):\n    raise ValueError('bad input')\n"),
                 RAISED + "ValueError: bad input", id="function-raises"),
    pytest.param(_code("def model(dbt, session):\n    raise ValueError('before\\x00after')\n"),
                 RAISED + "ValueError: before\x00after", id="error-text-with-nul"),
    pytest.param(_code("def model(dbt, session):\n    return dbt.ref('elsewhere')\n"),
                 RAISED + "LookupError: dbt.ref('elsewhere'): not an upstream model of this"
                 " model (declared refs: none)", id="unknown-ref"),
    pytest.param(_code("def model(dbt, session):\n    return None\n"),
                 HEAD + "returned None. The model() function must return a DataFrame.",
                 id="returns-none"),
    pytest.param(_code("def model(dbt, session):\n    return [1, 2]\n"),
                 "QUORIX122: Python model returned unsupported type (list)", id="returns-list"),
    # A result that cannot be stored names why.
    pytest.param(_code("def boom(x):\n    raise ValueError('bad row')\n"
                       "def model(dbt, session):\n"
                       "    session.create_function('boom', boom, ['BIGINT'], 'BIGINT')\n"
                       "    return session.sql('select boom(1) as a')\n"),
                 HEAD + "(target: wh, adapter: duckdb): the model's result could not be read: "
                 "Invalid Input Error: Python exception occurred while executing the UDF: "
                 "ValueError: bad row", id="udf-raises"),
    pytest.param(_code("import pandas\ndef model(dbt, session):\n    session.close()\n"
                       "    return pandas.DataFrame({'a': [1]})\n"),
                 HEAD + "(target: wh, adapter: duckdb): the model closed `session`",
                 id="session-closed"),
    # A way out that is no Exception fails the model alone.
    pytest.param(_code("import sys\nsys.exit(0)\n"),
                 HEAD + "tried to end the run (SystemExit: 0): a model's code returns its result"
                 " or raises an Exception", id="top-level-exits"),
    pytest.param(_code("class Stop(BaseException):\n    pass\n"
                       "def model(dbt, session):\n    raise Stop('enough')\n"),
                 HEAD + "tried to end the run (Stop: enough)", id="base-exception-subclass"),
]


@pytest.mark.parametrize("make_node, error", BROKEN)
def test_broken_models_end_with_an_error_result(py_project, caplog, make_node, error):
    from dbt.artifacts.schemas.results import RunStatus

    caplog.set_level(logging.ERROR, logger=LOGGER)
    USAGE_RECORDS.clear()
    result = py_project.run("py_plain", model=make_node(py_project.node("py_plain")))
    assert result.status == RunStatus.Error
    assert result.message.startswith(HEAD + "(target: wh, adapter: duckdb): "), result.message
    assert error in result.message
    assert result.message.endswith("\n    Check logs/quorix.log for full details.")
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [result.message]
    assert list(USAGE_RECORDS) == []
    assert lock_is_free()
    assert py_project.scratch_files() == []


# Leaves with a half-read reader on the cache's connection, held by the
# model's namespace (the model function's globals refer back to it).
HALF_READ_EXIT = """
import sys
reader = None
def model(dbt, session):
    global reader
    reader = session.sql("select * from range(1000000)").fetch_record_batch(1000)
    reader.read_next_batch()
    sys.exit(0)
"""


def _on_a_worker(call, timeout: float = 120):
    import threading

    done = {}
    worker = threading.Thread(target=lambda: done.update(result=call()), daemon=True)
    worker.start()
    worker.join(timeout)
    assert not worker.is_alive(), "the call did not end"
    return done.get("result")


@pytest.mark.parametrize("code, shown", [
    (HALF_READ_EXIT, "(SystemExit: 0)"),
    ("def model(dbt, session):\n    raise KeyboardInterrupt\n", "(KeyboardInterrupt)"),
], ids=["exit-holding-a-reader", "keyboard-interrupt"])
def test_a_model_that_exits_on_a_worker_thread_fails_and_frees_the_cache(py_project, code, shown):
    model = _code(code)(py_project.node("py_plain"))
    result = _on_a_worker(lambda: py_project.run("py_plain", model=model))
    assert result is not None and result.status == "error"
    assert HEAD + "tried to end the run " + shown in result.message, result.message
    assert lock_is_free()
    # Nothing of the model's keeps the cache file from being opened again.
    _on_a_worker(lambda: (py_project.cache.close_and_release(), py_project.cache.reopen()),
                 timeout=60)


def test_a_keyboard_interrupt_on_the_main_thread_passes(py_project):
    # There it is the user's Ctrl-C.
    model = _code("def model(dbt, session):\n    raise KeyboardInterrupt\n")(
        py_project.node("py_plain"))
    with pytest.raises(KeyboardInterrupt):
        py_project.run("py_plain", model=model)
    assert lock_is_free()


@pytest.mark.parametrize("model, adapter_type, error", [
    ("py_ghost", "duckdb", "Copy of source 'shop.ghost' into the cache failed"),
    ("py_lost", "", "QUORIX101: Connection 'nowhere' not found"),
])
def test_failed_copy_or_missing_target_frees_the_lock(py_project, model, adapter_type, error):
    result = py_project.run(model)
    assert result.status == "error"
    assert result.message.startswith(f"Python model '{model}' (target: "), result.message
    assert f", adapter: {adapter_type}): " in result.message
    assert error in result.message
    assert py_project.pg.password not in result.message
    assert lock_is_free()


def test_python_and_federated_models_in_parallel_threads(py_project):
    from quorix.execution.federated_engine import FederatedEngineStrategy

    # One target each: a DuckDB warehouse file takes one writer at a time.
    # Compiled first: dbt's compiler is not meant for threads.
    compiled = py_project.compiled("sql_upstream")
    runs = {
        "py_join_pg": lambda: py_project.run("py_join_pg"),
        "py_join_lake": lambda: py_project.run("py_join_lake"),
        "sql_upstream": lambda: py_project.project.run(
            "sql_upstream", strategy=FederatedEngineStrategy, model=compiled),
    }
    results = run_in_threads(runs)
    assert_success(results["py_join_pg"], "PYTHON 20 rows")
    assert_success(results["py_join_lake"], "PYTHON 20 rows")
    assert_success(results["sql_upstream"], "SELECT 20")
    assert lock_is_free()
    assert py_project.scratch_files() == []


def test_new_rows_without_a_previous_result_become_the_result(py_project):
    # The cache lost the model's result between runs: its new rows are the result.
    from quorix.pipeline.script_stage import execute_python_model

    cache = py_project.cache
    cache.drop_table(cache.model_table_name("py_plain"))
    _, rows = execute_python_model(py_project.node("py_plain"), cache, {}, {}, True)
    assert rows == 3
    assert cache.execute("select n from __model__py_plain order by n").fetchall() == [
        (1,), (2,), (3,)]
