"""An incremental run takes the rows that the model's own SQL takes, as dbt's
incremental does: each model below runs twice through the quorix command
(its sources on other connections, so computed in the cache), its sources
changing in between, and its table is compared with what plain dbt-duckdb
builds from the same model over the same rows (where dbt-duckdb can read the
source), else with the rows dbt's SQL selects. The cases are the filters
whose rows a filter pushed to the source could lose: `>=` with ties, a
`coalesce` over NULL times, a renamed, a mixed-case and a cast column,
another column than the one selected, no filter at all (with a unique key
and without), SQL and Python models; and the typos dbt refuses."""

from __future__ import annotations

import re
import sqlite3
import subprocess
import textwrap
from pathlib import Path

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, plain_dbt, quorix, require, run_results

pytestmark = pytest.mark.postgres

ZONES = {"east": "Pacific/Auckland", "west": "America/Los_Angeles"}


def incremental(select: str, source: str, condition: str | None, config: str = "") -> str:
    """A model over one source, with `condition` under is_incremental()."""
    sql = f"{{{{ config(materialized='incremental'{config}) }}}}\nselect {select}\n" \
          f"from {{{{ source({source}) }}}}\n"
    if condition:
        sql += f"{{% if is_incremental() %}}\nwhere {condition}\n{{% endif %}}\n"
    return sql


KEY = ", unique_key='id'"
TIES = ("id, payload, loaded_at", "loaded_at >= (select max(loaded_at) from {{ this }})")

# Source tables: statements that make them, then those that change them
# between the runs (portable between DuckDB, SQLite and PostgreSQL).
TABLES = {
    "ties": (
        ["create table ties (id integer, payload varchar(10), loaded_at timestamp)",
         "insert into ties values (1, 'a', '2024-01-01 05:00:00'), (2, 'b', '2024-01-01 06:00:00')"],
        ["insert into ties values (3, 'c', '2024-01-01 06:00:00')",
         "update ties set payload = 'b2' where id = 2"]),
    # A late row: a new id whose updated_at is older than the newest taken.
    "late": (
        ["create table late (id integer, payload varchar(10), updated_at timestamp)",
         "insert into late values (1, 'a', '2024-01-01 05:00:00'), (2, 'b', '2024-01-03 00:00:00')"],
        ["insert into late values (3, 'c', '2024-01-02 00:00:00')"]),
    "nulls": (
        ["create table nulls (id integer, created_at timestamp, updated_at timestamp)",
         "insert into nulls values (1, '2024-01-01 00:00:00', '2024-01-02 00:00:00'),"
         " (2, '2024-01-03 00:00:00', null)"],
        ["insert into nulls values (3, '2024-01-05 00:00:00', null)"]),
    # `changed` is the model's updated_at; the source's own updated_at is
    # another column.
    "renamed": (
        ["create table renamed (id integer, changed timestamp, updated_at timestamp)",
         "insert into renamed values (1, '2024-01-02 00:00:00', '2030-01-01 00:00:00')"],
        ["insert into renamed values (2, '2024-01-05 00:00:00', '2020-01-01 00:00:00')"]),
    "renamed_only": (
        ["create table renamed_only (id integer, changed timestamp)",
         "insert into renamed_only values (1, '2024-01-02 00:00:00')"],
        ["insert into renamed_only values (2, '2024-01-05 00:00:00')"]),
    # Deleted, updated without a newer updated_at, and added rows.
    # DuckDB alone: nanosecond timestamps.
    "nanos": (
        ["create table nanos (id integer, stamp timestamp_ns)",
         "insert into nanos values (1, '2024-01-01 00:00:00.000000001')"],
        ["insert into nanos values (2, '2024-01-01 00:00:00.000000002')"]),
    "churn": (
        ["create table churn (id integer, payload varchar(10), updated_at timestamp)",
         "insert into churn values (1, 'a', '2024-01-01 00:00:00'), (2, 'b', '2024-01-02 00:00:00'),"
         " (3, 'c', '2024-01-03 00:00:00')"],
        ["delete from churn where id = 1", "update churn set payload = 'b2' where id = 2",
         "insert into churn values (4, 'd', '2024-01-04 00:00:00')"]),
}

# The DuckDB source's models, the same files in the quorix project and in
# the plain dbt-duckdb project.
DUCK_MODELS = {
    "ties_duck": incremental(TIES[0], "'duck', 'ties'", TIES[1], KEY),
    "late_duck": incremental("id, payload, updated_at", "'duck', 'late'",
                             "id > (select max(id) from {{ this }})", KEY),
    "nulls_duck": incremental(
        "id, created_at, updated_at, coalesce(updated_at, created_at) as changed_at",
        "'duck', 'nulls'", "coalesce(updated_at, created_at) > (select max(changed_at) from {{ this }})",
        KEY),
    "created_duck": incremental("id, created_at, updated_at", "'duck', 'nulls'",
                                "created_at > (select max(created_at) from {{ this }})"),
    "renamed_duck": incremental("id, changed as updated_at", "'duck', 'renamed'",
                                "changed > (select max(updated_at) from {{ this }})"),
    "renamed_only_duck": incremental("id, changed as updated_at", "'duck', 'renamed_only'",
                                     "changed > (select max(updated_at) from {{ this }})"),
    # Kept in the cache: a NOT, nanoseconds, a name the output gives a column.
    "not_duck": incremental("id, payload, updated_at", "'duck', 'late'",
                            "not (id in (select id from {{ this }}))"),
    "nanos_duck": incremental("id, stamp", "'duck', 'nanos'",
                              "stamp > (select max(stamp) from {{ this }})"),
    "alias_duck": incremental("id, changed as updated_at", "'duck', 'renamed_only'",
                              "updated_at > (select max(updated_at) from {{ this }})"),
    "churn_key_duck": incremental("id, payload, updated_at", "'duck', 'churn'", None, KEY),
    "churn_append_duck": incremental("id, payload", "'duck', 'churn'", None),
}

PY_MODEL = """
def model(dbt, session):
    dbt.config(materialized="incremental"{config})
    return dbt.source("duck", "churn").df()
"""
PY_MODELS = {"churn_key_py": PY_MODEL.format(config=', unique_key="id"'),
             "churn_append_py": PY_MODEL.format(config="")}
PY_TYPO = {"typo_python": """
def model(dbt, session):
    dbt.config(materialized="incremantal")
    return dbt.source("duck", "ties").df()
"""}

TYPOS = {
    "typo_materialized": ("{{ config(materialized='incremantal') }}\n"
                          "select id from {{ source('duck', 'ties') }}", "incremantal"),
    "typo_strategy": ("{{ config(materialized='incremental', incremental_strategy='upsert',"
                      " unique_key='id') }}\nselect id from {{ source('duck', 'ties') }}", "upsert"),
    "typo_python": (None, "incremantal"),
}

# Models over SQLite and PostgreSQL sources, which dbt-duckdb cannot read:
# name -> (model, the DuckDB model whose rows dbt gives, or the rows' ids).
OTHER_MODELS = {
    "ties_lite": (incremental(TIES[0], "'lite', 'ties'", TIES[1], KEY), "ties_duck"),
    "ties_pg": (incremental(TIES[0], "'east', 'ties'", TIES[1], KEY), "ties_duck"),
    # A PostgreSQL column "UpdatedAt", read as updated_at in the cache.
    "mixed_case_pg": (incremental("id, updated_at", "'east', 'mixed'",
                                  "updated_at > (select max(updated_at) from {{ this }})"), [1, 2]),
    # A timestamp made an instant, east of UTC; an instant made a wall time,
    # west of it: the condition is not the source column's.
    "cast_east": (incremental("id, cast(updated_at as timestamptz) as updated_at", "'east', 'wall'",
                              "cast(updated_at as timestamptz) > (select max(updated_at) from {{ this }})"),
                  [1, 2]),
    "cast_west": (incremental("id, cast(updated_at as timestamp) as updated_at", "'west', 'instant'",
                              "cast(updated_at as timestamp) > (select max(updated_at) from {{ this }})"),
                  [1, 2]),
}
PG_TABLES = {
    "east": (["create table mixed (id integer, \"UpdatedAt\" timestamp)",
              "insert into mixed values (1, '2024-01-01 05:00:00')",
              "create table wall (id integer, updated_at timestamp)",
              "insert into wall values (1, '2024-01-05 10:00:00')"],
             ["insert into mixed values (2, '2024-01-01 06:00:00')",
              "insert into wall values (2, '2024-01-05 11:00:00')"]),
    "west": (["create table instant (id integer, updated_at timestamptz)",
              "insert into instant values (1, '2024-01-05 10:00:00+00')"],
             ["insert into instant values (2, '2024-01-05 11:00:00+00')"]),
}


def write_project(root: Path, name: str, outputs: dict, sources: list, models: dict,
                  python_models: dict) -> None:
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        f"name: {name}\nversion: '1.0'\nprofile: {name}\n"
        f"models: {{{name}: {{+materialized: table}}}}\n")
    (root / "profiles.yml").write_text(yaml.safe_dump({name: {"target": "wh", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(
        yaml.safe_dump({"version": 2, "sources": sources}))
    for model, sql in models.items():
        (root / "models" / f"{model}.sql").write_text(sql)
    for model, code in python_models.items():
        (root / "models" / f"{model}.py").write_text(textwrap.dedent(code))


def source(name: str, tables, connection: str | None, schema: str = "main") -> dict:
    entry = {"name": name, "schema": schema, "tables": [{"name": t} for t in tables]}
    if connection:
        entry["config"] = {"connection": connection}
    return entry


def on_duckdb(path: Path, statements: list[str]) -> None:
    with duckdb.connect(str(path)) as con:
        for sql in statements:
            con.execute(sql)


def on_sqlite(path: Path, statements: list[str]) -> None:
    with sqlite3.connect(path) as con:
        for sql in statements:
            con.execute(sql)


def dbt_run(project: Path, *args: str) -> subprocess.CompletedProcess:
    return plain_dbt(project, "run", *args)


def table_rows(path: Path, table: str) -> list[tuple] | None:
    with duckdb.connect(str(path), read_only=True) as con:
        found = con.execute("select count(*) from information_schema.tables"
                            " where table_schema = 'main' and table_name = ?", [table]).fetchone()
        if not found[0]:
            return None
        return con.execute(f"select * from main.{table} order by all").fetchall()


@pytest.fixture(scope="module")
def runs(postgres_server, tmp_path_factory):
    """Both projects run twice, the sources changed in between; returns the
    two projects and what each quorix run reported."""
    require(*RUNNERS)
    base = tmp_path_factory.mktemp("rows")
    root, twin = base / "quorix", base / "dbt"
    pg = postgres_server
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "keep_open": False,
               "threads": 4},
        "duck": {"type": "duckdb", "path": "src.duckdb", "schema": "main", "keep_open": False},
        "lite": {"type": "sqlite", "path": "lite.db"},
    }
    for side, zone in ZONES.items():
        database = f"qx_rows_{side}"
        pg.execute(f"drop database if exists {database}")
        pg.execute(f"create database {database}")
        pg.execute(f"alter database {database} set timezone = '{zone}'")
        outputs[side] = pg.output(dbname=database, schema="public")
    sources = [source("duck", TABLES, "duck"), source("lite", ["ties"], "lite"),
               source("east", ["ties", "mixed", "wall"], "east", "public"),
               source("west", ["instant"], "west", "public")]
    models = {**DUCK_MODELS, **{name: sql for name, (sql, _) in OTHER_MODELS.items()},
              **{name: sql for name, (sql, _) in TYPOS.items() if sql}}
    write_project(root, "rows", outputs, sources, models, {**PY_MODELS, **PY_TYPO})
    write_project(twin, "twin", {"wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"}},
                  [source("duck", TABLES, None)],
                  {**DUCK_MODELS, **{name: sql for name, (sql, _) in TYPOS.items() if sql}},
                  {**PY_MODELS, **PY_TYPO})

    def change(step: int) -> None:
        for setup in TABLES.values():
            on_duckdb(root / "src.duckdb", setup[step])
            on_duckdb(twin / "wh.duckdb", setup[step])
        on_sqlite(root / "lite.db", TABLES["ties"][step])
        for statement in TABLES["ties"][step]:
            pg.execute(statement, dbname="qx_rows_east")
        for side, statements in PG_TABLES.items():
            for statement in statements[step]:
                pg.execute(statement, dbname=f"qx_rows_{side}")

    reported = []
    for step in (0, 1):
        change(step)
        done = quorix(root, "run")
        reported.append((done, run_results(root)))
        plain = dbt_run(twin)
        refused = {name for name, result in run_results(twin).items()
                   if result["status"] != "success"}
        # dbt reads the strategy on an incremental run only.
        assert refused == (set(TYPOS) - {"typo_strategy"} if step == 0 else set(TYPOS)), \
            plain.stdout[-3000:]
    yield root, twin, reported
    for side in ZONES:
        pg.execute(f"drop database if exists qx_rows_{side}")


@pytest.mark.parametrize("name", [*DUCK_MODELS, *PY_MODELS])
def test_the_model_holds_the_rows_dbt_builds(runs, name):
    root, twin, reported = runs
    _, results = reported[1]
    assert results[name]["status"] == "success", results[name]["message"]
    if name in DUCK_MODELS:
        assert results[name]["message"].endswith("(incremental)"), results[name]["message"]
    assert table_rows(root / "wh.duckdb", name) == table_rows(twin / "wh.duckdb", name)


@pytest.mark.parametrize("name", list(OTHER_MODELS))
def test_other_sources_hold_the_rows_dbt_selects(runs, name):
    root, twin, reported = runs
    _, results = reported[1]
    assert results[name]["status"] == "success", results[name]["message"]
    assert results[name]["message"].endswith("(incremental)"), results[name]["message"]
    rows = table_rows(root / "wh.duckdb", name)
    want = OTHER_MODELS[name][1]
    if isinstance(want, str):
        assert rows == table_rows(twin / "wh.duckdb", want)
    else:
        assert [row[0] for row in rows] == want


def test_a_filter_goes_to_the_source_only_as_the_models_own_condition(runs):
    root, _, _ = runs
    lines = (root / "logs" / "quorix.log").read_text().splitlines()
    pushed = {}
    for line in lines:
        model, found, condition = line.partition("only rows where ")
        if found:
            pushed[model.rpartition("QUORIX [")[2].partition("]")[0]] = condition
    literal = {"ties_duck": "\"loaded_at\" >= TIMESTAMP '2024-01-01 06:00:00.000000'",
               "ties_pg": "\"loaded_at\" >= '2024-01-01 06:00:00.000000'::TIMESTAMP",
               "late_duck": "\"id\" > 2",
               "created_duck": "\"created_at\" > TIMESTAMP '2024-01-03 00:00:00.000000'",
               "renamed_duck": "\"changed\" > TIMESTAMP '2024-01-02 00:00:00.000000'",
               "mixed_case_pg": "\"UpdatedAt\" > '2024-01-01 05:00:00.000000'::TIMESTAMP"}
    # A coalesce and a cast stay in the cache, as does everything on SQLite.
    assert {model: text.removesuffix(" are extracted") for model, text in pushed.items()
            if model in literal or model in ("nulls_duck", "cast_east", "cast_west",
                                             "ties_lite")} == literal


@pytest.mark.parametrize("name", list(TYPOS))
def test_a_typo_is_refused_naming_model_and_value(runs, name):
    root, twin, reported = runs
    for done, results in reported:
        assert done.code == 1
        assert results[name]["status"] == "error"
        message = results[name]["message"]
        assert f"'{name}'" in message and f"'{TYPOS[name][1]}'" in message, message
    # Refused before any work: not even a first build.
    assert table_rows(root / "wh.duckdb", name) is None


CONDITION = re.compile(r"QUORIX \[(\w+)\]: (?:source '[^']+': )?the condition (.+)"
                       r" (goes to the source|applies in the cache only)$")
TO_SOURCE = {"ties_duck", "ties_pg", "late_duck", "created_duck", "renamed_duck",
             "renamed_only_duck", "mixed_case_pg"}


def test_the_log_names_each_condition_and_where_it_went(runs):
    root, _, _ = runs
    named = {}
    for line in (root / "logs" / "quorix.log").read_text().splitlines():
        if found := CONDITION.search(line):
            named.setdefault(found[1], []).append((found[2], found[3]))
    filtered = [name for name, sql in {**DUCK_MODELS, **{n: m for n, (m, _) in OTHER_MODELS.items()}}
                .items() if "is_incremental" in sql]
    assert sorted(named) == sorted(filtered)
    for name in filtered:
        [(condition, where)] = named[name]
        assert f"__model__{name}" in condition, condition
        assert where == ("goes to the source" if name in TO_SOURCE
                         else "applies in the cache only"), (name, condition)
