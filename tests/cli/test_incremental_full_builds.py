"""An incremental model built in full is built from the SQL that dbt renders
for a first run: its `{% else %}` branch, not its incremental filter cut out.
dbt compiles `is_incremental()` against the target in force, where the
model's table may exist while its own target lacks it: a new `target`, a
table dropped by hand there, a `--target` that moves it. Each model runs
through the quorix command on such a history and is compared with plain
dbt-duckdb's first build of the same model over the same rows."""

from __future__ import annotations

import textwrap

import duckdb
import pytest

from .conftest import RUNNERS, quorix, require, run_results
from .test_incremental_rows import dbt_run, on_duckdb, source, table_rows, write_project

ITEMS = ["create table items (id integer, updated_at timestamp)",
         "insert into items select i, timestamp '2024-01-01' + i * interval 1 hour"
         " from range(1, 7) t(i)"]

SQL_MODEL = """
{{{{ config(materialized='incremental'{config}) }}}}
select id, updated_at from {{{{ source('duck', 'items') }}}}
{{% if is_incremental() %}}
where updated_at > (select max(updated_at) from {{{{ this }}}})
{{% else %}}
where id <= 3
{{% endif %}}
"""

PY_MODEL = """
def model(dbt, session):
    dbt.config(materialized="incremental"{config})
    rows = dbt.source("duck", "items")
    if dbt.is_incremental:
        rows = rows.filter(f"updated_at > (select max(updated_at) from {{dbt.this}})")
    else:
        rows = rows.filter("id <= 3")
    return rows.df()
"""

# Model -> the target it is given after its first build on the default
# target: a DuckDB file of its own (the cache's road, SQL and Python) and
# the source's own file (pushed down there).
MOVED = {"sql_else": "wh2", "py_else": "wh2", "remote_else": "duck"}
# Built in full on every run by its own config, and never, even under
# --full-refresh, by its own config; their tables kept on wh.
ALWAYS_FULL, NEVER_FULL = "always_full", "never_full"


def models(targets: dict) -> tuple[dict, dict]:
    def config(name, quote):
        target = targets.get(name)
        return f", target={quote}{target}{quote}" if target else ""

    sql = {name: SQL_MODEL.format(config=config(name, "'")) for name in ("sql_else", "remote_else")}
    sql[ALWAYS_FULL] = SQL_MODEL.format(config=", full_refresh=true")
    sql[NEVER_FULL] = SQL_MODEL.format(config=", full_refresh=false")
    return sql, {"py_else": textwrap.dedent(PY_MODEL.format(config=config("py_else", '"')))}


def drop_table(path, table):
    with duckdb.connect(str(path)) as con:
        con.execute(f"drop table main.{table}")


@pytest.fixture(scope="module")
def histories(tmp_path_factory):
    """Both projects: quorix's through its history, dbt's built twice.
    Returns quorix's project, dbt's tables and the run results of each
    quorix step."""
    require(*RUNNERS)
    base = tmp_path_factory.mktemp("full")
    root, twin = base / "quorix", base / "dbt"
    outputs = {name: {"type": "duckdb", "path": f"{name}.duckdb", "schema": "main",
                      "keep_open": False} for name in ("wh", "wh2", "prod")}
    outputs["duck"] = {"type": "duckdb", "path": "src.duckdb", "schema": "main",
                       "keep_open": False}
    write_project(root, "full", outputs, [source("duck", ["items"], "duck")], *models({}))
    write_project(twin, "twin", {"wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"}},
                  [source("duck", ["items"], None)], *models({}))
    on_duckdb(root / "src.duckdb", ITEMS)
    on_duckdb(twin / "wh.duckdb", ITEMS)
    # dbt's first build of each model; those whose config decides, as a
    # second run with --full-refresh leaves them.
    built = {}
    for args, names in (((), MOVED), (("--full-refresh",), [ALWAYS_FULL, NEVER_FULL])):
        plain = dbt_run(twin, *args)
        assert plain.returncode == 0, plain.stdout[-3000:]
        built.update({name: table_rows(twin / "wh.duckdb", name) for name in names})

    steps = {}

    def step(name, *args):
        done = quorix(root, *args)
        assert done.code == 0, done.out[-4000:]
        steps[name] = run_results(root)

    step("first", "run")
    sql, python = models(MOVED)
    for name, text in sql.items():
        (root / "models" / f"{name}.sql").write_text(text)
    for name, text in python.items():
        (root / "models" / f"{name}.py").write_text(text)
    step("new target", "run", "--exclude", NEVER_FULL)
    for name, target in MOVED.items():
        drop_table(root / ("src.duckdb" if target == "duck" else f"{target}.duckdb"), name)
    step("table lost", "run", "-s", *MOVED)
    step("--target", "run", "-s", "sql_else", "--target", "prod")
    step("--full-refresh", "run", "-s", NEVER_FULL, "--full-refresh")
    return root, built, steps


# (step, model, the file its table is on)
CASES = [("first", name, "wh") for name in MOVED]
CASES += [("new target", name, "src" if target == "duck" else target)
          for name, target in MOVED.items()]
CASES += [("table lost", name, "src" if target == "duck" else target)
          for name, target in MOVED.items()]
CASES += [("--target", "sql_else", "prod"), ("new target", ALWAYS_FULL, "wh")]


@pytest.mark.parametrize(("step", "name", "target"), CASES,
                         ids=[f"{step}-{name}" for step, name, _ in CASES])
def test_a_full_build_holds_what_dbt_builds(histories, step, name, target):
    root, built, steps = histories
    result = steps[step][name]
    assert result["status"] == "success", result["message"]
    assert not result["message"].endswith("(incremental)"), result["message"]
    assert table_rows(root / f"{target}.duckdb", name) == built[name]


def test_a_model_whose_config_refuses_a_full_refresh_stays_incremental(histories):
    root, built, steps = histories
    result = steps["--full-refresh"][NEVER_FULL]
    assert result["message"] == "SELECT 3 (incremental)", result["message"]
    assert table_rows(root / "wh.duckdb", NEVER_FULL) == built[NEVER_FULL]
