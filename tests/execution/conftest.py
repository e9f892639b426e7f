"""A small dbt project whose models read PostgreSQL and SQLite sources and
write to a DuckDB warehouse file, a directory bucket and PostgreSQL, with
everything a strategy's execution context holds, built as the node executor
builds it."""

from __future__ import annotations

import copy
import dataclasses
import gc
import multiprocessing
import sqlite3
import textwrap
import types
import warnings
from pathlib import Path
from typing import Any

import pytest
import yaml

from ..conftest import join_all

SRC_SCHEMA = "fed_src"  # PostgreSQL schema of the sources
OUT_SCHEMA = "fed_out"  # schema of the PostgreSQL output (models written there)

QUOTED_ROWS = [(1, "a, b"), (2, 'Zürich "q"')]


def quoted_sources_yml(schema: str) -> str:
    """Sources "Orders" (beside the table orders, so read only when quoted)
    and "Weird Src" on the output pg, in `schema`."""
    return f"""  - name: cased
    schema: {schema}
    meta: {{connection: pg}}
    quoting: {{identifier: true}}
    tables:
      - name: Orders
  - name: odd
    schema: {schema}
    meta: {{connection: pg}}
    tables:
      - name: Weird Src
"""


def load_quoted_sources(pg, schema: str) -> None:
    for table in ('"Orders"', '"Weird Src"'):
        pg.execute(f"create table {schema}.{table} (id integer, label text);"
                   f" insert into {schema}.{table} values (1, 'a, b'), (2, 'Zürich \"q\"')")


SOURCES_YML = f"""
version: 2
sources:
  - name: shop
    schema: {SRC_SCHEMA}
    meta: {{connection: pg}}
    tables:
      - name: orders
      - name: ghost
      - name: named_cols
      - name: ev_key
      - name: ev_nokey
      - name: ev_append
      - name: gap_key
      - name: gap_nokey
      - name: gap_append
      - name: notes
  - name: crm
    schema: main
    meta: {{connection: lite}}
    tables:
      - name: customers
{quoted_sources_yml(SRC_SCHEMA)}"""

INCREMENTAL = """
{{{{ config(materialized='incremental'{extra}) }}}}
select id, payload, updated_at from {{{{ source('shop', '{table}') }}}}
{{% if is_incremental() %}}
where updated_at > (select max(updated_at) from {{{{ this }}}})
{{% endif %}}
"""

# Reads its own earlier result twice: for the watermark and for the rows
# that it already holds.
INCREMENTAL_READS_THIS = """
{{{{ config(materialized='incremental'{extra}) }}}}
select id, payload, updated_at,
{{% if is_incremental() %}}(select count(*) from {{{{ this }}}}){{% else %}}0::bigint{{% endif %}} as prior
from {{{{ source('shop', '{table}') }}}}
{{% if is_incremental() %}}
where updated_at > (select max(updated_at) from {{{{ this }}}})
{{% endif %}}
"""

# Text that arrives byte for byte, and text with carriage returns, which the
# transfer engine would change on the way to a target.
NOTES = ["tab\there", 'say "hi", \'yes\'', "two\nlines", "Zürich — 東京 🚀", "back\\slash",
         "crlf\r\ninside", "lone\rcr"]

MODELS = {
    "joined": """
        select o.id, o.amount, c.name
        from {{ source('shop', 'orders') }} o
        join {{ source('crm', 'customers') }} c on c.id = o.customer_id
    """,
    "big_orders": "select id, amount from {{ source('shop', 'orders') }} where amount > 150",
    "pg_side": "{{ config(target='pg') }} select 1 as id",
    "reads_upstream": """
        select u.id, c.name from {{ ref('pg_side') }} u
        join {{ source('crm', 'customers') }} c on c.id = u.id
    """,
    "to_lake": "{{ config(target='lake') }} select id, amount from {{ source('shop', 'orders') }}",
    "to_lake_csv": """
        {{ config(target='lake', format='csv') }}
        select id, name from {{ source('crm', 'customers') }}
    """,
    "ghost_reader": """
        select o.id from {{ source('shop', 'orders') }} o
        join {{ source('shop', 'ghost') }} g on g.id = o.id
    """,
    "bad_sql": "select no_such_column from {{ source('crm', 'customers') }}",
    "lost_target": "{{ config(target='nowhere') }} select * from {{ source('crm', 'customers') }}",
    "inc_key": INCREMENTAL.format(extra=", unique_key='id'", table="ev_key"),
    "inc_nokey": INCREMENTAL.format(extra="", table="ev_nokey"),
    "inc_append": INCREMENTAL.format(extra=", incremental_strategy='append'", table="ev_append"),
    "acc_key": INCREMENTAL_READS_THIS.format(extra=", unique_key='id'", table="gap_key"),
    "acc_nokey": INCREMENTAL_READS_THIS.format(extra="", table="gap_nokey"),
    "acc_append": INCREMENTAL_READS_THIS.format(extra=", incremental_strategy='append'",
                                               table="gap_append"),
    "to_s3": "{{ config(target='lake_s3') }} select id, amount from {{ source('shop', 'orders') }}",
    "to_s3_json": """
        {{ config(target='lake_s3', format='jsonlines') }}
        select id, name from {{ source('crm', 'customers') }}
    """,
    # The README's example of the cache's column names.
    "snake_cols": """
        select order_id, customer_name, ship_date
        from {{ source('shop', 'named_cols') }}
    """,
    "cased_orders": "select * from {{ source('cased', 'Orders') }}",
    "weird_src": "select * from {{ source('odd', 'Weird Src') }}",
    # notes has columns of every type that travels as text; these models
    # read its text, the first without the carriage returns.
    "notes_exact": """
        select id, body, wide, b from {{ source('shop', 'notes') }} where not contains(body, chr(13))
    """,
    "notes_crlf": "select id, body from {{ source('shop', 'notes') }}",
    "inc_on_pg": """
        {{ config(materialized='incremental', unique_key='id', target='pg') }}
        select id, name, '2024-01-01'::timestamp as updated_at from {{ source('crm', 'customers') }}
    """,
}


@dataclasses.dataclass
class FedProject:
    root: Path
    lake: Path | None
    manifest: Any
    config: Any  # the framework's run configuration
    adapter: Any  # the runner's adapter (the DuckDB warehouse)
    catalog: Any
    resolutions: dict
    cache: Any
    pg: Any
    s3: Any  # the S3 server and the bucket of the output lake_s3, when there is one

    def uid(self, name: str) -> str:
        return f"model.{self.config.project_name}.{name}"

    def node(self, name: str):
        return self.manifest.nodes[self.uid(name)]

    def compiled(self, name: str):
        """The node as the framework hands it to the runner: compiled, as by a
        new invocation, which reads the warehouse's relations afresh (the
        tables that the engine loaded since included: `is_incremental()`)."""
        from dbt.compilation import Compiler

        self.adapter.cache.clear()
        with self.adapter.connection_named(f"compile_{name}"):
            return Compiler(self.config).compile_node(self.node(name), self.manifest, {})

    def full_refresh_config(self):
        """The run configuration of a `--full-refresh` invocation."""
        config = copy.copy(self.config)
        config.args = types.SimpleNamespace(**{**vars(self.config.args), "FULL_REFRESH": True})
        return config

    def context(self, name: str, **overrides):
        from quorix.execution.base import ExecutionContext

        def stock_execution(model, manifest):
            raise AssertionError("the stock model execution must not run here")

        fields = dict(
            resolution=self.resolutions[self.uid(name)],
            credential_catalog=self.catalog,
            cache=self.cache,
            config=self.config,
            adapter=self.adapter,
            parent_execute=stock_execution,
        )
        fields.update(overrides)
        return ExecutionContext(**fields)

    def run(self, name: str, strategy=None, model=None, **context):
        if strategy is None:
            from quorix.execution.federated_engine import FederatedEngineStrategy as strategy
        return strategy(self.context(name, **context)).execute(
            model or self.compiled(name), self.manifest)

    def warehouse(self, sql: str, fetch: bool = True) -> list[tuple]:
        with self.adapter.connection_named("test_check"):
            _, table = self.adapter.execute(sql, auto_begin=True, fetch=fetch)
            self.adapter.commit_if_has_connection()
        return [tuple(row) for row in table.rows]

    def scratch_files(self) -> list[str]:
        return sorted(p.name for p in Path(self.cache.tmp_dir).iterdir())


def run_in_threads(calls: dict) -> dict:
    """Runs every call on a thread of its own, all at once; their results by name."""
    import threading

    results = {}

    def run(name):
        results[name] = calls[name]()

    workers = [threading.Thread(target=run, args=(name,)) for name in calls]
    for worker in workers:
        worker.start()
    join_all(workers, 240)
    return results


def warehouse_outputs(root: Path, pg, pg_schema: str) -> dict:
    """The DuckDB warehouse file (default target), PostgreSQL and SQLite."""
    return {
        "wh": {"type": "duckdb", "path": str(root / "wh.duckdb"), "schema": "main",
               "keep_open": False},
        "pg": pg.output(schema=pg_schema),
        "lite": {"type": "sqlite", "path": str(root / "lite.db")},
    }


def outputs_with_lake(root: Path, pg, pg_schema: str) -> tuple[dict, Path]:
    """The warehouse outputs and `lake`, a directory bucket beside the project."""
    lake = root.parent / "lake"
    lake.mkdir()
    outputs = warehouse_outputs(root, pg, pg_schema)
    outputs["lake"] = {"type": "filesystem", "path": str(lake)}
    return outputs, lake


def write_project(root: Path, name: str, outputs: dict, sources_yml: str, models: dict) -> None:
    """A dbt project whose profile (in the project directory) has these outputs."""
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        f"name: {name}\nversion: '1.0'\nprofile: {name}\nmodel-paths: ['models']\n")
    (root / "profiles.yml").write_text(
        yaml.safe_dump({name: {"target": "wh", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(textwrap.dedent(sources_yml))
    for model, sql in models.items():
        (root / "models" / f"{model}.sql").write_text(textwrap.dedent(sql))


def _write_fed_project(root: Path, pg, lake: Path, s3) -> None:
    outputs = warehouse_outputs(root, pg, OUT_SCHEMA)
    outputs["lake"] = {"type": "filesystem", "path": str(lake)}
    if s3 is not None:
        server, bucket = s3
        outputs["lake_s3"] = {
            "type": "s3", "bucket": bucket, "path": "models", "region": server.region,
            "access_key_id": server.access_key_id,
            "secret_access_key": server.secret_access_key, "endpoint_url": server.endpoint,
        }
    write_project(root, "fed", outputs, SOURCES_YML, MODELS)


def _load_sources(root: Path, pg) -> None:
    pg.execute(f"drop schema if exists {SRC_SCHEMA} cascade; drop schema if exists {OUT_SCHEMA} cascade")
    pg.execute(f"create schema {SRC_SCHEMA}; create schema {OUT_SCHEMA}")
    pg.execute(
        f"create table {SRC_SCHEMA}.orders as select g as id, g % 5 + 1 as customer_id,"
        " (g * 10)::numeric(10,2) as amount from generate_series(1, 20) g")
    for table in ("ev_key", "ev_nokey", "ev_append", "gap_key", "gap_nokey", "gap_append"):
        pg.execute(
            f"create table {SRC_SCHEMA}.{table} as select g as id, 'v1' as payload,"
            " timestamp '2024-01-01' + g * interval '1 hour' as updated_at"
            " from generate_series(1, 3) g")
    load_quoted_sources(pg, SRC_SCHEMA)
    pg.execute(f'create table {SRC_SCHEMA}.named_cols ("OrderId" integer, "customerName" text,'
               f' "Ship Date" date); insert into {SRC_SCHEMA}.named_cols'
               " values (7, 'Ann', '2024-03-01')")
    pg.execute(
        f"create table {SRC_SCHEMA}.notes (id int, body text, t time, tz timetz, b bytea,"
        " wide numeric)")
    for n, body in enumerate(NOTES):
        pg.execute(f"insert into {SRC_SCHEMA}.notes values (%s, %s, '23:59:59.999999',"
                   " '12:00+02', '\\x00ff0d0a', 123456789012345678901234567890.123)", (n, body))
    # An upstream model already built on the PostgreSQL output.
    pg.execute(f"create table {OUT_SCHEMA}.pg_side as select g as id from generate_series(1, 3) g")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table customers (id integer, name text)")
        con.executemany("insert into customers values (?, ?)",
                        [(i, f"customer {i}") for i in range(1, 6)])


def _s3_bucket(request):
    """(server, bucket) on the moto S3 server fixture, where the suite has one."""
    try:
        server = request.getfixturevalue("s3_server")
    except pytest.FixtureLookupError:
        return None
    return server, server.create_bucket("quorix-fed-lake")


def open_project(root: Path, pg, lake: Path | None = None, s3=None) -> FedProject:
    """Parses a written project and builds what the command code builds once
    per invocation: run configuration, adapter, catalog, resolutions, cache."""
    from dbt.adapters.factory import get_adapter, register_adapter, reset_adapters
    from dbt.cli.main import dbtRunner
    from dbt.config.runtime import RuntimeConfig
    from dbt.context.providers import generate_runtime_macro_context
    from dbt.flags import get_flags

    from quorix.config.credential_catalog import CredentialCatalog
    from quorix.config.origin_links import load_origin_links
    from quorix.config.placement_planner import resolve_all_models
    from quorix.federation.local_vault import LocalVault

    with warnings.catch_warnings():
        # Each dbt invocation drops the log file handler of the one before
        # without closing it; the file may be collected here.
        warnings.simplefilter("ignore", ResourceWarning)
        parsed = dbtRunner().invoke(
            ["parse", "--project-dir", str(root), "--profiles-dir", str(root), "--quiet"])
        gc.collect()
    if not parsed.success:
        raise RuntimeError(f"dbt parse failed: {parsed.exception}")
    config = RuntimeConfig.from_args(get_flags())
    reset_adapters()
    register_adapter(config, multiprocessing.get_context("spawn"))
    adapter = get_adapter(config)
    adapter.set_macro_resolver(parsed.result)
    adapter.set_macro_context_generator(generate_runtime_macro_context)

    catalog = CredentialCatalog(config.target_name, str(root), str(root))
    origin_links = load_origin_links(str(root))
    resolutions = resolve_all_models(parsed.result, catalog.default_target, origin_links,
                                     None, catalog.all_outputs)
    return FedProject(root=root, lake=lake, manifest=parsed.result, config=config,
                      adapter=adapter, catalog=catalog, resolutions=resolutions,
                      cache=LocalVault(project_dir=str(root)), pg=pg, s3=s3)


def close_project(project: FedProject) -> None:
    from dbt.adapters.factory import reset_adapters
    from dbt_common.events.event_manager_client import get_event_manager

    # Close dbt's log file here rather than leave it to a later invocation.
    for event_logger in get_event_manager().loggers:
        python_logger = getattr(event_logger, "_python_logger", None)
        for handler in list(getattr(python_logger, "handlers", ())):
            handler.close()
            python_logger.removeHandler(handler)

    try:
        from quorix.tasks.docs import release_output_adapters
    except ImportError:
        pass
    else:
        release_output_adapters()
    project.cache.close_and_release()
    project.adapter.cleanup_connections()
    reset_adapters()


@pytest.fixture(scope="module")
def fed_project(postgres_server, tmp_path_factory, request):
    root = tmp_path_factory.mktemp("fed") / "project"
    lake = root.parent / "lake"
    lake.mkdir()
    s3 = _s3_bucket(request)
    _write_fed_project(root, postgres_server, lake, s3)
    _load_sources(root, postgres_server)
    project = open_project(root, postgres_server, lake, s3)
    yield project
    close_project(project)
    postgres_server.execute(f"drop schema if exists {SRC_SCHEMA} cascade")
    postgres_server.execute(f"drop schema if exists {OUT_SCHEMA} cascade")


# ---------------------------------------------------------------- pushdown project
#
# The default target is a DuckDB warehouse file; two more outputs are two
# databases of the test PostgreSQL server, one more a second DuckDB file, and
# one a SQLite file (an adapter type without a dbt plugin).

PUSH_DATABASES = ("qx_push_a", "qx_push_b")
PUSH_SRC = "rd_src"  # schema of the sources in every database
PUSH_OUT = "rd_out"  # schema of both PostgreSQL outputs

PUSH_SOURCES_YML = f"""
version: 2
sources:
  - name: a_src
    schema: {PUSH_SRC}
    meta: {{connection: pg_a}}
    tables: [{{name: orders}}]
  - name: b_src
    schema: {PUSH_SRC}
    meta: {{connection: pg_b}}
    tables: [{{name: orders}}]
  - name: d2_src
    schema: main
    meta: {{connection: duck2}}
    tables: [{{name: items}}]
  - name: lite_src
    schema: main
    meta: {{connection: lite}}
    tables: [{{name: customers}}]
  - name: wh_src
    schema: main
    tables: [{{name: local_orders}}]
"""

PUSH_MODELS = {
    "a_orders": "{{ config(target='pg_a') }} select id from {{ source('a_src', 'orders') }}",
    "b_orders": """
        {{ config(target='pg_b') }}
        select id, amount from {{ source('b_src', 'orders') }} where amount > 50
    """,
    "b_empty": """
        {{ config(target='pg_b') }}
        select id from {{ source('b_src', 'orders') }} where amount < 0
    """,
    "b_view": """
        {{ config(target='pg_b', materialized='view') }}
        select id from {{ source('b_src', 'orders') }}
    """,
    "b_incr": """
        {{ config(target='pg_b', materialized='incremental') }}
        select id, amount from {{ source('b_src', 'orders') }}
    """,
    # DuckDB's SELECT * EXCLUDE: PostgreSQL cannot create it, the cache can.
    "b_exclude": """
        {{ config(target='pg_b') }}
        select * exclude (amount) from {{ source('b_src', 'orders') }}
    """,
    "b_nothing": "{{ config(target='pg_b') }} select 1 as id",
    # PostgreSQL fails on the data (division by zero, a text that is no
    # number); DuckDB would answer with Infinity, or fail alike.
    "b_divide": """
        {{ config(target='pg_b') }}
        select 10 / (id - id) as x from {{ source('b_src', 'orders') }}
    """,
    "b_not_a_number": """
        {{ config(target='pg_b') }}
        select ('n' || id)::integer as x from {{ source('b_src', 'orders') }}
    """,
    "b_no_column": "{{ config(target='pg_b') }} select nope from {{ source('b_src', 'orders') }}",
    # A reserved word, and a name whose temporary name passes PostgreSQL's
    # 63-byte identifier limit.
    "order": "{{ config(target='pg_b') }} select id from {{ source('b_src', 'orders') }}",
    "b_long_" + "x" * 53: "{{ config(target='pg_b') }} select 1 as id",
    "d2_items": "{{ config(target='duck2') }} select * from {{ source('d2_src', 'items') }}",
    "lite_model": "{{ config(target='lite') }} select * from {{ source('lite_src', 'customers') }}",
    "home_model": "select id, amount from {{ source('wh_src', 'local_orders') }}",
    "fed_view": """
        {{ config(materialized='view') }}
        select id, amount from {{ source('b_src', 'orders') }}
    """,
    "fed_eph": """
        {{ config(materialized='ephemeral') }}
        select o.id, i.label from {{ source('b_src', 'orders') }} o
        join {{ source('d2_src', 'items') }} i on i.id = o.id
    """,
    "fed_incr": """
        {{ config(materialized='incremental') }}
        select id, amount from {{ source('b_src', 'orders') }}
    """,
}


def output_query(project: FedProject, output: str, sql: str) -> list[tuple]:
    """Rows of a query on an output, through that output's own adapter."""
    from quorix.tasks.docs import output_adapter

    adapter = output_adapter(project.catalog.get_output_config(output))
    with adapter.connection_named("test_check"):
        _, table = adapter.execute(sql, auto_begin=True, fetch=True)
    return [tuple(row) for row in table.rows]


# A Python model: the script engine's path, wherever its inputs live.
PUSH_PY_MODEL = """
def model(dbt, session):
    return dbt.source("b_src", "orders").filter("amount > 50")
"""


def push_outputs(root: Path, pg) -> dict:
    outputs = warehouse_outputs(root, pg, PUSH_OUT)
    del outputs["pg"]
    outputs["pg_a"] = pg.output(dbname=PUSH_DATABASES[0], schema=PUSH_OUT)
    outputs["pg_b"] = pg.output(dbname=PUSH_DATABASES[1], schema=PUSH_OUT)
    outputs["duck2"] = {"type": "duckdb", "path": str(root / "second.duckdb"), "schema": "main",
                        "keep_open": False}
    return outputs


def _load_push_sources(root: Path, pg) -> None:
    for database in PUSH_DATABASES:
        pg.execute(f"drop database if exists {database} with (force)")
        pg.execute(f"create database {database}")
        pg.execute(
            f"create schema {PUSH_SRC}; create schema {PUSH_OUT};"
            f" create table {PUSH_SRC}.orders as"
            " select g as id, (g * 10)::numeric(10,2) as amount from generate_series(1, 10) g",
            dbname=database)
    import duckdb

    with duckdb.connect(str(root / "second.duckdb")) as con:
        con.execute("create table items as select range + 1 as id, 'item ' || (range + 1) as label"
                    " from range(4)")
    with duckdb.connect(str(root / "wh.duckdb")) as con:
        con.execute("create table local_orders as select range + 1 as id, range * 2 as amount"
                    " from range(3)")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table customers (id integer, name text)")
        con.executemany("insert into customers values (?, ?)", [(1, "one"), (2, "two")])


@pytest.fixture(scope="module")
def push_project(postgres_server, tmp_path_factory):
    root = tmp_path_factory.mktemp("push") / "project"
    write_project(root, "push", push_outputs(root, postgres_server), PUSH_SOURCES_YML,
                  PUSH_MODELS)
    (root / "models" / "py_model.py").write_text(PUSH_PY_MODEL)
    _load_push_sources(root, postgres_server)
    project = open_project(root, postgres_server)
    yield project
    close_project(project)
    for database in PUSH_DATABASES:
        postgres_server.execute(f"drop database if exists {database} with (force)")
