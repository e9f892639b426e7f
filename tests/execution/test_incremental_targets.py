"""Incremental models into every kind of target, on the federated and the
Python roads: with a unique key, without one and with "append", each run
(the first, one with new rows, one without, a full refresh) leaves the
target holding exactly the source's rows."""

from __future__ import annotations

import textwrap

import duckdb
import pytest

from .conftest import close_project, open_project, outputs_with_lake, write_project
from .test_federated_engine import lock_is_free

pytestmark = [pytest.mark.postgres, pytest.mark.sling]

SRC, OUT = "inc_src", "inc_out"
TARGETS = {"wh": "duckdb", "pg": "postgres", "lake": "bucket"}
STRATEGIES = {"key": ", unique_key='id'", "nokey": "", "append": ", incremental_strategy='append'"}

SQL_MODEL = """
{{{{ config(materialized='incremental', target='{target}'{extra}) }}}}
select id, payload, updated_at from {{{{ source('src', '{table}') }}}}
{{% if is_incremental() %}}
where updated_at > (select max(updated_at) from {{{{ this }}}})
{{% endif %}}
"""

# No watermark column: the model tells its new rows by its own relation alone.
SQL_MODEL_BY_ID = """
{{{{ config(materialized='incremental', target='{target}'{extra}) }}}}
select id, payload from {{{{ source('src', '{table}') }}}}
{{% if is_incremental() %}}
where id > (select max(id) from {{{{ this }}}})
{{% endif %}}
"""

PY_MODEL = """
def model(dbt, session):
    dbt.config(materialized="incremental", target="{target}"{extra})
    rows = dbt.source("src", "{table}")
    if dbt.is_incremental:
        rows = rows.filter(f"id > (select max(id) from {{dbt.this}})")
    return rows.df()
"""

CASES = [(road, target, strategy) for road in ("sql", "py") for target in TARGETS
         for strategy in STRATEGIES]
CASES += [("sqlid", "wh", strategy) for strategy in STRATEGIES]
SQL_TEXTS = {"sql": SQL_MODEL, "sqlid": SQL_MODEL_BY_ID}


def name_of(road, target, strategy):
    return f"{road}_{target}_{strategy}"


@pytest.fixture(scope="module")
def project(postgres_server, tmp_path_factory):
    root = tmp_path_factory.mktemp("inc") / "project"
    outputs, lake = outputs_with_lake(root, postgres_server, OUT)
    tables = "\n".join(f"      - name: {name_of(*case)}" for case in CASES)
    sources = f"version: 2\nsources:\n  - name: src\n    schema: {SRC}\n" \
              f"    meta: {{connection: pg}}\n    tables:\n{tables}\n"
    models = {name_of(road, target, strategy): SQL_TEXTS[road].format(
        target=target, extra=STRATEGIES[strategy], table=name_of(road, target, strategy))
        for road, target, strategy in CASES if road in SQL_TEXTS}
    write_project(root, "incproj", outputs, sources, models)
    for road, target, strategy in CASES:
        if road == "py":
            name = name_of(road, target, strategy)
            (root / "models" / f"{name}.py").write_text(textwrap.dedent(PY_MODEL.format(
                target=target, extra=STRATEGIES[strategy], table=name)))
    postgres_server.execute(f"drop schema if exists {SRC} cascade; drop schema if exists {OUT} cascade;"
                            f" create schema {SRC}; create schema {OUT}")
    for case in CASES:
        postgres_server.execute(
            f"create table {SRC}.{name_of(*case)} as select g as id, 'naïve ' || g as payload,"
            " timestamp '2024-01-01' + g * interval '1 hour' as updated_at"
            " from generate_series(1, 3) g")
    project = open_project(root, postgres_server, lake)
    yield project
    close_project(project)
    postgres_server.execute(f"drop schema if exists {SRC} cascade; drop schema if exists {OUT} cascade")


def run(project, road, name, full_refresh=False):
    from quorix.execution.federated_engine import FederatedEngineStrategy
    from quorix.execution.script_engine import ScriptEngineStrategy

    context = {"config": project.full_refresh_config()} if full_refresh else {}
    if road in SQL_TEXTS:
        return project.run(name, strategy=FederatedEngineStrategy, **context)
    return project.run(name, strategy=ScriptEngineStrategy, model=project.node(name), **context)


def target_rows(project, target, name):
    query = "select id, payload from {} order by id"
    if target == "wh":
        return project.warehouse(query.format(f"main.{name}"))
    if target == "pg":
        return [tuple(r) for r in project.pg.execute(query.format(f"{OUT}.{name}"))]
    objects = list(project.lake.glob(f"{name}*"))
    assert [p.name for p in objects] == [f"{name}.parquet"]
    found = objects[0] / "*.parquet" if objects[0].is_dir() else objects[0]
    return duckdb.sql(query.format(f"read_parquet('{found}')")).fetchall()


@pytest.mark.parametrize("road, target, strategy", CASES, ids=[name_of(*c) for c in CASES])
def test_every_run_leaves_every_row_in_the_target(project, road, target, strategy):
    name = name_of(road, target, strategy)

    def check(step, full_refresh=False):
        result = run(project, road, name, full_refresh)
        assert result.status == "success", (step, result.message)
        source = project.pg.execute(f"select id, payload from {SRC}.{name} order by id")
        assert target_rows(project, target, name) == [tuple(r) for r in source], step

    check("first run")
    project.pg.execute(f"insert into {SRC}.{name} values (4, 'naïve 4', timestamp '2024-02-01'),"
                       " (5, 'naïve 5', timestamp '2024-02-02')")
    check("new rows")
    check("no new rows")
    check("full refresh", full_refresh=True)
    project.pg.execute(f"insert into {SRC}.{name} values (6, 'naïve 6', timestamp '2024-03-01')")
    check("new rows after a full refresh")
    assert lock_is_free()
