"""An incremental model whose float watermark is NaN or an infinity takes
on every later run the rows that its source's own SQL compares as newer
(PostgreSQL: no number is greater than NaN or infinity, every one is
greater than minus infinity), as dbt's own incremental would."""

from __future__ import annotations

import pytest

from .conftest import close_project, open_project, write_project

pytestmark = [pytest.mark.postgres, pytest.mark.sling]

SCHEMA = "qx_wm_special"

MODEL = """
{{{{ config(materialized='incremental', incremental_strategy='append') }}}}
select id, updated_at from {{{{ source('pg', '{table}') }}}}
{{% if is_incremental() %}}
where updated_at > (select max(updated_at) from {{{{ this }}}})
{{% endif %}}
"""

# Table -> the watermark after the first run (the largest updated_at).
SPECIAL = {"nan": "NaN", "inf": "Infinity", "minus_inf": "-Infinity"}


@pytest.fixture(scope="module")
def project(postgres_server, tmp_path_factory):
    pg = postgres_server
    root = tmp_path_factory.mktemp("wm_special") / "project"
    pg.execute(f"drop schema if exists {SCHEMA} cascade")
    pg.execute(f"create schema {SCHEMA}")
    for table, special in SPECIAL.items():
        pg.execute(f"create table {SCHEMA}.{table} (id int, updated_at float8)")
        first = [(1, special)] if special == "-Infinity" else [(1, "1.5"), (2, special)]
        for row in first:
            pg.execute(f"insert into {SCHEMA}.{table} values (%s, %s::float8)", row)
    outputs = {
        "wh": {"type": "duckdb", "path": str(root / "wh.duckdb"), "schema": "main",
               "keep_open": False},
        "pg": pg.output(schema=SCHEMA),
    }
    sources = (f"version: 2\nsources:\n  - name: pg\n    schema: {SCHEMA}\n"
               "    meta: {connection: pg}\n    tables:\n"
               + "".join(f"      - name: {table}\n" for table in SPECIAL))
    write_project(root, "wmspecial", outputs, sources,
                  {f"wm_{table}": MODEL.format(table=table) for table in SPECIAL})
    project = open_project(root, pg)
    yield project
    close_project(project)
    pg.execute(f"drop schema if exists {SCHEMA} cascade")


def as_text(rows) -> list[tuple]:
    """Rows of (id, float) with each float as its text (nan, inf, -inf, 1.5)."""
    return [(int(i), repr(float(v))) for i, v in rows]


@pytest.mark.parametrize("table", list(SPECIAL))
def test_later_runs_take_the_rows_the_source_compares_as_newer(project, table):
    name = f"wm_{table}"
    first = project.run(name)
    assert first.status == "success", first.message
    project.pg.execute(f"insert into {SCHEMA}.{table} values (3, 5.0)")
    second = project.run(name)
    assert second.status == "success", second.message
    # What PostgreSQL's own incremental filter would have added to the rows
    # of the first run, once.
    first_rows = project.pg.execute(f"select id, updated_at from {SCHEMA}.{table} where id < 3")
    newer = project.pg.execute(
        f"select id, updated_at from {SCHEMA}.{table} where id = 3 and updated_at >"
        f" (select max(updated_at) from {SCHEMA}.{table} where id < 3)")
    assert as_text(project.warehouse(f"select id, updated_at from main.{name} order by id")) == \
        as_text(sorted(first_rows + newer))
