"""Models whose target is another warehouse than the default one (a second
DuckDB file, PostgreSQL), run by the quorix command: seeds and ephemeral
models as their inputs, incremental models built there, the schema of a
first run, and what the progress lines and failures say."""

from __future__ import annotations

import csv
from decimal import Decimal
import textwrap

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, quorix, require, roads, run_results

pytestmark = pytest.mark.postgres

SRC, OUT, FRESH, RACE = "rr_src", "rr_out", "rr_fresh", "rr_race"
PASSWORD_VAR = "QUORIX_RR_PG_PASSWORD"

SOURCES = f"""
version: 2
sources:
  - name: pgsrc
    schema: {SRC}
    config: {{connection: pg}}
    tables: [{{name: events}}, {{name: typed}}, {{name: more}}]
  - name: freshsrc
    schema: {SRC}
    config: {{connection: pg_fresh}}
    tables: [{{name: typed}}]
  - name: racesrc
    schema: {SRC}
    config: {{connection: pg_race}}
    tables: [{{name: events}}]
  - name: duck2
    schema: main
    config: {{connection: wh2}}
    tables: [{{name: events}}]
"""

# An incremental model takes the ids above the highest one it holds; a keyed
# one takes the last few again, so that their changed rows replace the old.
APPEND = """
    {{{{ config(target='{target}', materialized='incremental', incremental_strategy='append') }}}}
    select id, note from {{{{ source('{source}', 'events') }}}}
    {{% if is_incremental() %}} where id > (select max(id) from {{{{ this }}}}) {{% endif %}}
"""
KEYED = """
    {{{{ config(target='{target}', materialized='incremental', unique_key='id') }}}}
    select id, note from {{{{ source('{source}', 'events') }}}}
    {{% if is_incremental() %}} where id > (select max(id) - 5 from {{{{ this }}}}) {{% endif %}}
"""

# New rows whose columns differ from the table's meet it as on_schema_change
# says.
SCHEMA_CHANGE = """
    {{{{ config(target='pg', materialized='incremental', on_schema_change='{setting}') }}}}
    select id, note from {{{{ source('pgsrc', 'more') }}}}
    {{% if is_incremental() %}} where id > (select max(id) from {{{{ this }}}}) {{% endif %}}
"""

MODELS = {
    "seed_wh2": "{{ config(target='wh2') }} select id, name from {{ ref('customers') }}",
    "seed_pg": "{{ config(target='pg') }} select id, name from {{ ref('customers') }}",
    # A model on the same target as the model it reads.
    "ref_pg": "{{ config(target='pg') }} select id, name from {{ ref('seed_pg') }}",
    "ref_wh2": "{{ config(target='wh2') }} select id, name from {{ ref('seed_wh2') }}",
    "eph": "{{ config(materialized='ephemeral') }}"
           " select id, upper(name) as name from {{ ref('customers') }}",
    "eph_wh2": "{{ config(target='wh2') }} select id, name from {{ ref('eph') }}",
    "eph_pg": "{{ config(target='pg') }} select id, name from {{ ref('eph') }}",
    # An ephemeral model over a source on PostgreSQL: a model there that reads
    # it has no input elsewhere.
    "eph_events": "{{ config(materialized='ephemeral') }}"
                  " select id from {{ source('pgsrc', 'events') }} where id <= 3",
    "eph_events_pg": "{{ config(target='pg') }} select id from {{ ref('eph_events') }}",
    # On the default target it reads a source elsewhere through the ephemeral model.
    "eph_events_wh": "select id from {{ ref('eph_events') }}",
    "inc_pg_append": APPEND.format(target="pg", source="pgsrc"),
    "inc_pg_keyed": KEYED.format(target="pg", source="pgsrc"),
    "inc_wh2_append": APPEND.format(target="wh2", source="duck2"),
    "inc_new_columns": SCHEMA_CHANGE.format(setting="append_new_columns"),
    "inc_fail": SCHEMA_CHANGE.format(setting="fail"),
    "fresh_types": "select id, tags, amount from {{ source('freshsrc', 'typed') }}",
    "view_wh2": "{{ config(target='wh2', materialized='view') }} select 1 as id",
    "custom_schema_wh2": "{{ config(target='wh2', schema='custom') }} select 1 as id",
    "other_db_wh2": "{{ config(target='wh2', database='otherdb') }} select 1 as id",
}

CUSTOMERS = [(1, "ann"), (2, "bob"), (3, "cy")]


def write_project(root, pg) -> None:
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(
        "name: remote\nversion: '1.0'\nprofile: remote\nmodels: {remote: {+materialized: table}}\n")
    server = dict(type="postgres", host=pg.host, port=pg.port, user=pg.user,
                  password="{{ env_var('%s') }}" % PASSWORD_VAR, dbname=pg.dbname, threads=4)
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"},
        "wh2": {"type": "duckdb", "path": "wh2.duckdb", "schema": "main", "keep_open": False},
        "pg": {**server, "schema": OUT},
        "pg_fresh": {**server, "schema": FRESH},
        "pg_race": {**server, "schema": RACE},
    }
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"remote": {"target": "wh", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(textwrap.dedent(SOURCES))
    for name, sql in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(textwrap.dedent(sql))
    (root / "models" / "fresh_types.sql").write_text(
        "{{ config(target='pg_fresh') }}\n" + MODELS["fresh_types"])
    with open(root / "seeds" / "customers.csv", "w", newline="") as out:
        csv.writer(out).writerows([("id", "name"), *CUSTOMERS])
    pg.execute(f"drop schema if exists {SRC} cascade; drop schema if exists {OUT} cascade;"
               f" drop schema if exists {FRESH} cascade; create schema {SRC}; create schema {OUT}")
    pg.execute(f"create table {SRC}.events as select g as id, 'n' || g as note"
               " from generate_series(1, 100) g")
    pg.execute(f"create table {SRC}.more as select g as id, 'n' || g as note"
               " from generate_series(1, 3) g")
    pg.execute(f"create table {SRC}.typed as select g as id, array['a', 'b' || g] as tags,"
               " (g * 1.5)::numeric as amount from generate_series(1, 3) g")
    with duckdb.connect(str(root / "wh2.duckdb")) as con:
        con.execute("create table events as select range + 1 as id, 'n' || (range + 1) as note"
                    " from range(100)")


@pytest.fixture(scope="module")
def remote(postgres_server, tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("remote") / "remote"
    write_project(root, postgres_server)
    env = {PASSWORD_VAR: postgres_server.password}
    seeded = quorix(root, "seed", env=env)
    assert seeded.code == 0, seeded.out[-3000:] + seeded.err
    first = quorix(root, "run", env=env)
    # The first run's results, which later commands replace.
    first.results = run_results(root)
    first.roads = roads(root)
    yield root, postgres_server, env, first
    postgres_server.execute(f"drop schema if exists {SRC} cascade;"
                            f" drop schema if exists {OUT} cascade;"
                            f" drop schema if exists {FRESH} cascade;"
                            f" drop schema if exists {RACE} cascade")


def wh2_rows(root, sql, file="wh2.duckdb"):
    with duckdb.connect(str(root / file), read_only=True) as con:
        return con.execute(sql).fetchall()


def pg_columns(pg, table):
    return pg.execute("select attname, format_type(atttypid, atttypmod) from pg_attribute"
                      f" where attrelid = '{table}'::regclass and attnum > 0 and not attisdropped"
                      " order by attnum")


UPPER = [(i, name.upper()) for i, name in CUSTOMERS]


@pytest.mark.parametrize("model, target, rows", [
    ("seed_wh2", "wh2", CUSTOMERS),
    ("seed_pg", "pg", CUSTOMERS),
    ("eph_wh2", "wh2", UPPER),
    ("eph_pg", "pg", UPPER),
    ("eph_events_pg", "pg", [(1,), (2,), (3,)]),
    ("eph_events_wh", "wh", [(1,), (2,), (3,)]),
    ("ref_pg", "pg", CUSTOMERS),
    ("ref_wh2", "wh2", CUSTOMERS),
])
def test_seeds_and_ephemeral_models_are_inputs_like_any_other(remote, model, target, rows):
    root, pg, _, first = remote
    result = first.results[model]
    assert result["status"] == "success", result["message"]
    assert f"[{model}]: adapter pushdown failed" not in first.out
    if target == "pg":
        assert pg.execute(f"select * from {OUT}.{model} order by 1") == rows
        assert pg_columns(pg, f"{OUT}.{model}")[0] == ("id", "integer")
    else:
        assert wh2_rows(root, f"select * from main.{model} order by 1", f"{target}.duckdb") == rows


def test_incremental_models_on_the_remote_road_keep_their_rows(remote):
    """Their sources drop ids 1-50 and gain 101-110, and id 98 changes: each
    model keeps what it holds and adds (or, with its key, replaces) what its
    own filter takes, as dbt does."""
    root, pg, env, _ = remote
    change = ("delete from {t} where id <= 50; update {t} set note = 'changed' where id = 98;"
              " insert into {t} select g, 'n' || g from generate_series(101, 110) g")
    pg.execute(change.format(t=f"{SRC}.events"))
    with duckdb.connect(str(root / "wh2.duckdb")) as con:
        con.execute(change.format(t="events").replace("generate_series(101, 110) g",
                                                      "generate_series(101, 110) t(g)"))

    done = quorix(root, "run", "-s", "inc_pg_append", "inc_pg_keyed", "inc_wh2_append", env=env)

    assert done.code == 0, done.out[-3000:] + done.err
    assert "falling back" not in done.out
    results = run_results(root)
    every_id = list(range(1, 111))
    for model, target, message, note_98 in [
        ("inc_pg_append", "pg", "SELECT 10 (incremental)", "n98"),
        ("inc_pg_keyed", "pg", "SELECT 15 (incremental)", "changed"),
        ("inc_wh2_append", "wh2", "SELECT 10 (incremental)", "n98"),
    ]:
        assert roads(root)[model] == ("remote_delegate", target)
        assert results[model]["message"] == message
        if target == "pg":
            rows = pg.execute(f"select id, note from {OUT}.{model} order by id")
        else:
            rows = wh2_rows(root, f"select id, note from main.{model} order by id")
        assert [i for i, _ in rows] == every_id, model
        assert dict(rows)[98] == note_98 and dict(rows)[110] == "n110"


def test_new_columns_of_an_incremental_model_on_the_remote_road(remote):
    root, pg, env, _ = remote
    for model in ("inc_new_columns", "inc_fail"):
        path = root / "models" / f"{model}.sql"
        sql = path.read_text().replace("select id, note", "select id, note, id * 2 as twice")
        path.write_text(sql)
    pg.execute(f"insert into {SRC}.more values (4, 'n4'), (5, 'n5')")

    done = quorix(root, "run", "-s", "inc_new_columns", "inc_fail", env=env)

    results = run_results(root)
    # The table gains the column on PostgreSQL itself, last, as dbt adds it.
    assert results["inc_new_columns"]["message"] == "SELECT 2 (incremental)"
    assert pg.execute(f"select * from {OUT}.inc_new_columns order by id") == [
        (1, "n1", None), (2, "n2", None), (3, "n3", None), (4, "n4", 8), (5, "n5", 10)]
    assert pg_columns(pg, f"{OUT}.inc_new_columns")[2] == ("twice", "integer")
    assert results["inc_fail"]["message"] == (
        "Model 'inc_fail' (target: pg, adapter: postgres): The new rows of model 'inc_fail' do"
        f" not have the columns of {OUT}.inc_fail (on_schema_change: 'fail'): columns new in the"
        " model: twice; set on_schema_change to 'append_new_columns' or 'sync_all_columns', or"
        " rebuild the model with --full-refresh\n    Check logs/quorix.log for full details.")
    assert pg.execute(f"select * from {OUT}.inc_fail order by id") == [
        (1, "n1"), (2, "n2"), (3, "n3")]
    assert "falling back" not in done.out


def test_first_run_into_a_missing_schema_builds_what_later_runs_build(remote):
    root, pg, env, first = remote
    columns = [("id", "integer"), ("tags", "text[]"), ("amount", "numeric")]
    rows = [(1, ["a", "b1"], Decimal("1.5")), (2, ["a", "b2"], Decimal("3.0")),
            (3, ["a", "b3"], Decimal("4.5"))]
    assert first.results["fresh_types"]["status"] == "success"
    assert "[fresh_types]: adapter pushdown failed" not in first.out
    for run in range(2):
        if run:
            done = quorix(root, "run", "-s", "fresh_types", env=env)
            assert done.code == 0, done.out[-3000:] + done.err
        assert pg_columns(pg, f"{FRESH}.fresh_types") == columns
        assert pg.execute(f"select * from {FRESH}.fresh_types order by id") == rows


def test_models_run_at_once_create_their_missing_schema_once(remote):
    """Eight models built on PostgreSQL at once, into a schema that does not
    exist yet: each finds it or creates it, none fails on another's
    creation (a few times over, the schema dropped between)."""
    root, pg, env, _ = remote
    names = [f"race_{i}" for i in range(8)]
    for i, name in enumerate(names):
        (root / "models" / f"{name}.sql").write_text(
            "{{ config(target='pg_race') }}"
            f" select id, note from {{{{ source('racesrc', 'events') }}}} where id % 8 = {i}")
    try:
        for _ in range(3):
            pg.execute(f"drop schema if exists {RACE} cascade")
            done = quorix(root, "run", "-s", *names, "--threads", "8", env=env)
            assert done.code == 0, done.out[-3000:] + done.err
            assert "falling back" not in done.out
            for i, name in enumerate(names):
                assert roads(root)[name] == ("remote_delegate", "pg_race")
                assert pg.execute(f"select * from {RACE}.{name} order by id") == pg.execute(
                    f"select id, note from {SRC}.events where id % 8 = {i} order by id")
    finally:
        for name in names:
            (root / "models" / f"{name}.sql").unlink()


def test_view_on_another_warehouse_is_reported_as_the_table_it_is(remote):
    root, _, _, first = remote
    assert "OK created sql table model main.view_wh2 " in first.out
    assert "QUORIX001: Model 'view_wh2' is 'view' but is built on its target" in first.out
    assert wh2_rows(root, "select table_type from information_schema.tables"
                          " where table_name = 'view_wh2'") == [("BASE TABLE",)]


def test_database_of_another_target_fails_that_model_alone(remote):
    root, _, _, first = remote
    assert first.code == 1, first.out[-3000:] + first.err
    results = first.results
    assert [name for name, r in results.items() if r["status"] != "success"] == ["other_db_wh2"]
    assert results["other_db_wh2"]["message"] == (
        "Model 'other_db_wh2' (target: wh2, adapter: duckdb): its config sets database 'otherdb',"
        " but the model is built on target 'wh2' (database 'wh2'), and a model on another target"
        " than the one in force is built in that target's own database: remove the database"
        " config or set it to 'wh2'\n    Check logs/quorix.log for full details.")
    assert wh2_rows(root, "select count(*) from information_schema.tables"
                          " where table_name = 'other_db_wh2'") == [(0,)]


def test_schema_of_a_model_elsewhere_is_not_created_on_the_default_target(remote):
    root, _, _, first = remote
    assert first.results["custom_schema_wh2"]["status"] == "success"
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        schemas = {s for (s,) in con.execute("select schema_name from information_schema.schemata"
                                             " where catalog_name = 'wh'").fetchall()}
    assert schemas == {"main"}
