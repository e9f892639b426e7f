"""Remote pushdown: a real dbt project whose default target is a DuckDB
warehouse, with models written to two PostgreSQL databases, a second DuckDB
file and SQLite (no dbt plugin)."""

from __future__ import annotations

import dataclasses
import logging
import sqlite3
import types

import pytest

from quorix.execution.base import USAGE_RECORDS, ExecutionStrategy

from .conftest import PUSH_DATABASES, PUSH_OUT, output_query

pytestmark = [pytest.mark.postgres, pytest.mark.sling]

DB_A, DB_B = PUSH_DATABASES
LOGGER = "quorix.execution.remote_delegate"


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def strategy_class():
    from quorix.execution.remote_delegate import RemoteDelegateStrategy

    return RemoteDelegateStrategy


def recording(fallback_result="fallback", raises=None):
    """The strategy with its fallback replaced by a recorder."""
    calls = []

    class Recording(strategy_class()):
        def _fallback_to_extraction(self, model, manifest):
            calls.append(model.name)
            if raises is not None:
                raise raises
            return fallback_result

    return Recording, calls


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def pg_tables(pg, database: str) -> set[str]:
    rows = pg.execute("select table_name from information_schema.tables"
                      f" where table_schema = '{PUSH_OUT}'", dbname=database)
    return {name for (name,) in rows}


def assert_success(result, message):
    from dbt.artifacts.schemas.results import RunStatus

    assert (result.status, result.message) == (RunStatus.Success, message), result.message


def test_is_a_strategy_on_the_python_base():
    cls = strategy_class()
    assert issubclass(cls, ExecutionStrategy)
    assert cls.__module__ == "quorix.execution.remote_delegate"
    assert isinstance(cls.__dict__["_drop_and_create"], staticmethod)


class StatementLog:
    """Takes the statements of _drop_and_create; the drop may fail."""

    def __init__(self, drop_error=None):
        self.statements = []
        self.drop_error = drop_error

    def execute(self, sql, auto_begin=False, fetch=False):
        self.statements.append(sql)
        if self.drop_error and "DROP" in sql:
            raise self.drop_error


@pytest.mark.parametrize("adapter_type, drop, create, drop_errors_ignored", [
    ("oracle", "DROP TABLE s.t PURGE", "CREATE TABLE s.t AS (\nselect 1\n)", True),
    ("sqlserver", "IF OBJECT_ID('s.t', 'U') IS NOT NULL DROP TABLE s.t",
     "SELECT * INTO s.t FROM (\nselect 1\n) AS _quorix_subq", False),
    ("fabric", "IF OBJECT_ID('s.t', 'U') IS NOT NULL DROP TABLE s.t",
     "SELECT * INTO s.t FROM (\nselect 1\n) AS _quorix_subq", False),
    # Only the exact type name has the dialect's forms.
    ("my_fabric_type", "DROP TABLE IF EXISTS s.t", "CREATE TABLE s.t AS (\nselect 1\n)", True),
    ("postgres", "DROP TABLE IF EXISTS s.t CASCADE", "CREATE TABLE s.t AS (\nselect 1\n)", True),
    ("", "DROP TABLE IF EXISTS s.t", "CREATE TABLE s.t AS (\nselect 1\n)", True),
])
def test_drop_and_create_per_dialect(adapter_type, drop, create, drop_errors_ignored):
    adapter = StatementLog()
    strategy_class()._drop_and_create(adapter, "s.t", "select 1", adapter_type)
    assert adapter.statements == [drop, create]

    failing = StatementLog(drop_error=ValueError("no such table"))
    if drop_errors_ignored:
        strategy_class()._drop_and_create(failing, "s.t", "select 1", adapter_type)
        assert failing.statements == [drop, create]
    else:
        with pytest.raises(ValueError):
            strategy_class()._drop_and_create(failing, "s.t", "select 1", adapter_type)
    # An interrupt always passes.
    interrupted = StatementLog(drop_error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        strategy_class()._drop_and_create(interrupted, "s.t", "select 1", adapter_type)


def test_collects_the_source_nodes_the_model_reads():
    node = types.SimpleNamespace
    sources = {
        "source.p.s.a": node(database="db", schema="sc", identifier="ta", name="a"),
        "source.p.s.b": node(database=None, schema="sc", identifier="", name="b"),
        "source.p.s.c": node(name="c"),
    }
    manifest = node(sources=sources)
    model = node(depends_on=node(nodes=["source.p.s.a", "model.p.up", "source.p.s.gone",
                                        "source.p.s.b", "source.p.s.c"]))
    strategy = strategy_class()(None)
    assert strategy._collect_source_nodes(model, manifest) == [
        ("db", "sc", "ta"), (None, "sc", "b"), ("", "", "c")]
    for empty in (node(depends_on=None), node(depends_on=node(nodes=[])), node()):
        assert strategy._collect_source_nodes(empty, manifest) == []


@pytest.mark.parametrize("model, output, rows", [
    ("b_orders", "pg_b", 5),
    ("b_empty", "pg_b", 0),
    ("d2_items", "duck2", 4),
    ("order", "pg_b", 10),
    ("b_long_" + "x" * 53, "pg_b", 1),
])
def test_model_is_built_on_its_own_output_and_nowhere_else(push_project, logs, model, output,
                                                           rows):
    from quorix.config.placement_planner import ExecutionPath

    pg = push_project.pg
    assert push_project.resolutions[push_project.uid(model)].execution_path == \
        ExecutionPath.REMOTE_DELEGATE
    # An earlier model on the first PostgreSQL database: its adapter type is
    # the same as the second's.
    assert_success(push_project.run("a_orders", strategy=strategy_class()), "SELECT 10")
    # A first build, then one that replaces it.
    assert_success(push_project.run(model, strategy=strategy_class()), f"SELECT {rows}")
    USAGE_RECORDS.clear()

    result = push_project.run(model, strategy=strategy_class())

    assert_success(result, f"SELECT {rows}")
    assert result.adapter_response["rows_affected"] == rows
    table = f'"{PUSH_OUT}"."{model}"' if output == "pg_b" else f'main."{model}"'
    assert output_query(push_project, output, f"select count(*) from {table}") == [(rows,)]
    assert model not in pg_tables(pg, DB_A)
    assert push_project.warehouse(
        f"select count(*) from information_schema.tables where table_name = '{model}'") == [(0,)]
    if output == "pg_b":
        # The temporary and backup tables are gone.
        assert [t for t in pg_tables(pg, DB_B) if "__quorix_" in t] == []
    (record,) = USAGE_RECORDS
    adapter_type = "postgres" if output == "pg_b" else "duckdb"
    assert record == {"kind": "remote_delegate", "source_types": [adapter_type],
                      "target_type": adapter_type, "incremental": False, "rows": rows,
                      "elapsed": record["elapsed"], "success": True}
    assert lines(logs, logging.WARNING) == []


@pytest.mark.parametrize("model, second, rows", [
    ("b_view", "SELECT 10", 10),
    # No filter of its own: its second run appends every row again, as dbt's.
    ("b_incr", "SELECT 10 (incremental)", 20),
])
def test_views_are_built_as_tables_and_incremental_models_add_to_theirs(push_project, model,
                                                                      second, rows):
    pg = push_project.pg
    pg.execute(f"drop table if exists {PUSH_OUT}.{model}", dbname=DB_B)
    assert_success(push_project.run(model, strategy=strategy_class()), "SELECT 10")
    assert_success(push_project.run(model, strategy=strategy_class()), second)
    assert pg.execute("select table_type from information_schema.tables"
                      f" where table_name = '{model}'", dbname=DB_B) == [("BASE TABLE",)]
    assert pg.execute(f"select count(*) from {PUSH_OUT}.{model}", dbname=DB_B) == [(rows,)]


def previous_table(pg, model):
    pg.execute(f"drop table if exists {PUSH_OUT}.{model};"
               f" create table {PUSH_OUT}.{model} as select 99 as id, 'old' as note", dbname=DB_B)


def test_failing_create_keeps_the_previous_table_then_falls_back(push_project, logs):
    pg = push_project.pg
    previous_table(pg, "b_exclude")
    seen_by_fallback = []

    class Watching(strategy_class()):
        def _fallback_to_extraction(self, model, manifest):
            seen_by_fallback.append(
                pg.execute(f"select id, note from {PUSH_OUT}.b_exclude", dbname=DB_B))
            return super()._fallback_to_extraction(model, manifest)

    USAGE_RECORDS.clear()
    result = push_project.run("b_exclude", strategy=Watching)

    assert seen_by_fallback == [[(99, "old")]]
    (warning,) = lines(logs, logging.WARNING)
    assert warning.startswith("QUORIX [b_exclude]: adapter pushdown failed (")
    assert warning.endswith("), falling back to extraction")
    # The federated engine built the model in the cache and loaded it.
    assert_success(result, "SELECT 10")
    assert [r["kind"] for r in USAGE_RECORDS] == ["extraction"]
    assert pg.execute(f"select count(*), max(id) from {PUSH_OUT}.b_exclude", dbname=DB_B) == [
        (10, 10)]


@pytest.mark.parametrize("model, error", [
    ("b_divide", "division by zero"),
    ("b_not_a_number", 'invalid input syntax for type integer: "n1"'),
])
def test_data_error_of_the_warehouse_fails_the_model(push_project, logs, model, error):
    from dbt.artifacts.schemas.results import RunStatus

    previous_table(push_project.pg, model)
    strategy, calls = recording()
    USAGE_RECORDS.clear()

    result = push_project.run(model, strategy=strategy)

    assert calls == []
    assert result.status == RunStatus.Error
    assert result.message == (f"Model '{model}' (target: pg_b, adapter: postgres): Database Error: "
                              f"{error}\n    Check logs/quorix.log for full details.")
    assert lines(logs, logging.WARNING) == []
    assert push_project.pg.execute(f"select id, note from {PUSH_OUT}.{model}", dbname=DB_B) == [
        (99, "old")]
    assert list(USAGE_RECORDS) == []


def test_statement_the_warehouse_rejects_falls_back_with_its_first_error_line(push_project, logs):
    strategy, calls = recording()
    assert push_project.run("b_no_column", strategy=strategy) == "fallback"
    assert calls == ["b_no_column"]
    assert lines(logs, logging.WARNING) == [
        'QUORIX [b_no_column]: adapter pushdown failed (column "nope" does not exist), falling'
        " back to extraction"]


def test_a_fallback_that_fails_too_reports_the_warehouse_error(push_project, logs):
    from dbt.artifacts.schemas.results import RunStatus

    result = push_project.run("b_no_column", strategy=strategy_class())
    assert result.status == RunStatus.Error
    assert result.message == (
        "Model 'b_no_column' (target: pg_b, adapter: postgres): Database Error: column \"nope\""
        " does not exist\n    Check logs/quorix.log for full details.")
    assert any("the extraction fallback failed too: " in line and "nope" in line
               for line in lines(logs, logging.DEBUG))
    # One error line: the fallback's own failure goes to the debug log.
    assert [(r.name, r.getMessage()) for r in logs.records if r.levelno >= logging.ERROR] == [
        (LOGGER, result.message)]


class CommitRefused:
    def __init__(self, adapter):
        self._adapter = adapter

    def __getattr__(self, name):
        return getattr(self._adapter, name)

    def commit_if_has_connection(self):
        raise RuntimeError("commit refused")


def _refuse_commits(monkeypatch):
    from quorix.tasks import docs

    real = docs.output_adapter
    monkeypatch.setattr(docs, "output_adapter", lambda config: CommitRefused(real(config)))


def _fail_swaps(monkeypatch):
    from quorix.pipeline import result_delivery

    def failing_swap(*args):
        raise RuntimeError("swap failed, previous table restored")

    monkeypatch.setattr(result_delivery, "_adapter_swap", failing_swap)


@pytest.mark.parametrize("break_step, error", [
    (_refuse_commits, "commit refused"),
    (_fail_swaps, "swap failed, previous table restored"),
], ids=["commit", "swap"])
def test_failure_after_the_create_falls_back_and_keeps_the_previous_table(
        push_project, logs, monkeypatch, break_step, error):
    break_step(monkeypatch)
    previous_table(push_project.pg, "b_orders")
    strategy, calls = recording()
    USAGE_RECORDS.clear()

    assert push_project.run("b_orders", strategy=strategy) == "fallback"

    assert calls == ["b_orders"]
    assert lines(logs, logging.WARNING) == [
        f"QUORIX [b_orders]: adapter pushdown failed ({error}), falling back to extraction"]
    assert push_project.pg.execute(f"select id, note from {PUSH_OUT}.b_orders", dbname=DB_B) == [
        (99, "old")]
    assert list(USAGE_RECORDS) == []


def _refused_credentials(project):
    output = project.catalog.get_output_config("pg_b")
    output["port"] = "secret-port-value"
    return types.SimpleNamespace(get_output_config=lambda name: dict(output))


def _typeless(project):
    return types.SimpleNamespace(get_output_config=lambda name: {"type": ""})


@pytest.mark.parametrize("model, catalog, debug, info", [
    pytest.param("lite_model", None, "Could not load adapter 'sqlite': ",
                 "QUORIX [lite_model]: could not load adapter for 'sqlite', falling back to "
                 "extraction", id="no-plugin"),
    pytest.param("b_orders", _refused_credentials,
                 "Could not load adapter 'postgres': the settings of this output do not make valid"
                 " credentials (InvalidFieldValue)",
                 "QUORIX [b_orders]: could not load adapter for 'postgres', falling back to "
                 "extraction", id="credentials-refused"),
    pytest.param("b_orders", _typeless, "Could not load adapter '': ",
                 "QUORIX [b_orders]: could not load adapter for '', falling back to extraction",
                 id="no-type"),
])
def test_no_adapter_falls_back_with_an_info_line(push_project, logs, model, catalog, debug, info):
    strategy, calls = recording()
    context = {"credential_catalog": catalog(push_project)} if catalog else {}
    assert push_project.run(model, strategy=strategy, **context) == "fallback"
    assert calls == [model]
    assert lines(logs, logging.DEBUG)[0].startswith(debug)
    assert lines(logs, logging.INFO) == [info]
    assert lines(logs, logging.WARNING) == []
    assert "secret-port-value" not in logs.text


def test_no_sql_falls_back_after_a_warning(push_project, logs):
    strategy, calls = recording()
    node = dataclasses.replace(push_project.compiled("b_nothing"), compiled_code=None)
    assert push_project.run("b_nothing", strategy=strategy, model=node) == "fallback"
    assert calls == ["b_nothing"]
    assert lines(logs, logging.WARNING) == [
        "QUORIX [b_nothing]: adapter pushdown failed (Model b_nothing has no compiled SQL),"
        " falling back to extraction"]


def test_no_plugin_reaches_the_federated_engine(push_project, logs):
    from dbt.artifacts.schemas.results import RunStatus

    result = push_project.run("lite_model", strategy=strategy_class())
    # The federated engine computed the model; SQLite has no adapter, and its
    # swap runs on the file itself, leaving no scratch table there.
    assert result.status == RunStatus.Success, result.message
    with sqlite3.connect(push_project.root / "lite.db") as con:
        assert con.execute("select * from lite_model order by id").fetchall() == [
            (1, "one"), (2, "two")]
        assert con.execute("select name from sqlite_master where name like '%quorix%'"
                           ).fetchall() == []


@pytest.mark.parametrize("no_adapter", [True, False], ids=["fallback-after-no-adapter",
                                                           "fallback-after-failure"])
def test_an_error_of_the_fallback_propagates_once(push_project, no_adapter):
    strategy, calls = recording(raises=LookupError("fallback broke"))
    model = "lite_model" if no_adapter else "b_exclude"
    with pytest.raises(LookupError, match="fallback broke"):
        push_project.run(model, strategy=strategy)
    assert calls == [model]
