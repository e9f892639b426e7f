"""Retract removes each model as its road built it: a view model is a view
only where dbt itself built it (the home pushdown); the remote pushdown and
the extraction roads built a table; a materialisation of the project's own
is looked up in the target's catalog."""

from __future__ import annotations

import textwrap

import duckdb
import yaml

from .conftest import RUNNERS, quorix, require, roads, run_results

PROFILES = {"roads": {"target": "wh", "outputs": {
    "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "keep_open": False,
           "threads": 1},
    "wh2": {"type": "duckdb", "path": "wh2.duckdb", "schema": "main", "keep_open": False},
}}}

SOURCES = """
version: 2
sources:
  - name: far
    schema: main
    config: {connection: wh2}
    tables: [{name: numbers}]
"""

# Every model keeps dbt's default materialisation, view, but own_kind.
MODELS = {
    "home_view": "select 1 as id",
    "remote_view": "{{ config(target='wh2') }} select 1 as id",
    "pulled_view": "select n from {{ source('far', 'numbers') }}",
    "own_kind": "{{ config(materialized='plain_view') }} select 1 as id",
}

# A materialisation of the project's own that builds a view.
PLAIN_VIEW = """
{% materialization plain_view, default %}
  {%- set target_relation = this.incorporate(type='view') -%}
  {% call statement('main') -%}
    create or replace view {{ target_relation }} as {{ sql }}
  {%- endcall %}
  {% do adapter.commit() %}
  {{ return({'relations': [target_relation]}) }}
{% endmaterialization %}
"""

# name -> (road, target file, kind built there)
BUILT = {
    "home_view": ("home_delegate", "wh", "VIEW"),
    "remote_view": ("remote_delegate", "wh2", "BASE TABLE"),
    "pulled_view": ("sling_direct", "wh", "BASE TABLE"),
    "own_kind": ("home_delegate", "wh", "VIEW"),
}


def objects(project, target: str) -> dict[str, str]:
    with duckdb.connect(str(project / f"{target}.duckdb"), read_only=True) as con:
        rows = con.execute("select table_name, table_type from information_schema.tables"
                           " where table_schema = 'main'").fetchall()
    return dict(rows)


def test_retract_drops_each_model_as_its_road_built_it(tmp_path):
    require(*RUNNERS, "quorix.tasks.retract", "quorix.execution.remote_delegate")
    project = tmp_path / "roads"
    (project / "models").mkdir(parents=True)
    (project / "macros").mkdir()
    (project / "dbt_project.yml").write_text("name: roads\nversion: '1.0'\nprofile: roads\n")
    (project / "profiles.yml").write_text(yaml.safe_dump(PROFILES))
    (project / "models" / "sources.yml").write_text(textwrap.dedent(SOURCES))
    (project / "macros" / "plain_view.sql").write_text(PLAIN_VIEW)
    for name, sql in MODELS.items():
        (project / "models" / f"{name}.sql").write_text(sql)
    with duckdb.connect(str(project / "wh2.duckdb")) as con:
        con.execute("create table main.numbers as select range as n from range(3)")

    built = quorix(project, "run")
    assert built.code == 0, built.out[-3000:] + built.err
    assert {n: r["status"] for n, r in run_results(project).items()} == dict.fromkeys(
        MODELS, "success")
    placed = roads(project)
    for name, (road, target, kind) in BUILT.items():
        assert placed[name] == (road, target), name
        assert objects(project, target)[name] == kind, name

    done = quorix(project, "retract")
    assert done.code == 0, done.out[-3000:] + done.err
    assert "Retract complete: 4 dropped, 0 not found, 1 cache cleared, 0 skipped, 0 errors" in done.out
    for name, kind in [("home_view", "VIEW"), ("remote_view", "TABLE"),
                       ("pulled_view", "TABLE"), ("own_kind", "VIEW")]:
        assert f"DROP {kind} {name} " in done.out, done.out
    assert objects(project, "wh") == {} and objects(project, "wh2") == {"numbers": "BASE TABLE"}
