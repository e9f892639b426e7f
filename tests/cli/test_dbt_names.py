"""The names dbt gives a model hold on every road: its alias names the table
(or bucket object) that the engine writes, the progress line names where
the table lands, and names the engine's roads cannot write are refused
before any work, naming what is wrong."""

from __future__ import annotations

import sqlite3
import textwrap

import duckdb
import pytest
import yaml

from ..conftest import rows_in_order
from .conftest import RUNNERS, quorix, require, roads, run_results

pytestmark = pytest.mark.postgres

PG_SCHEMA = "names_src"
PASSWORD_VAR = "QUORIX_NAMES_PG_PASSWORD"

SOURCES = f"""
version: 2
sources:
  - name: crm
    schema: main
    config: {{connection: lite}}
    tables: [{{name: customers}}, {{name: notes}}]
  - name: pg
    schema: {PG_SCHEMA}
    config: {{connection: pg}}
    tables: [{{name: twins}}]
  # Two sources of two connections whose names, joined, are one cache table.
  - name: shop
    schema: main
    config: {{connection: lite}}
    tables: [{{name: orders__eu}}]
  - name: shop__orders
    schema: main
    config: {{connection: lite2}}
    tables: [{{name: eu}}]
  # The notes of crm's name and schema on another connection: its relation
  # in the compiled SQL is crm's, "wh"."main"."notes".
  - name: crm2
    schema: main
    config: {{connection: lite2}}
    tables: [{{name: notes}}]
  # The same table under a database of its own: told apart from crm's.
  - name: crm_far
    database: lite2
    schema: main
    config: {{connection: lite2}}
    tables: [{{name: notes}}]
"""

# Model -> its schema config, which the engine's roads cannot write (dbt
# names one schema by each, the engine would not): refused, and never
# created on the target.
REFUSED_SCHEMAS = {"sch_dot": "sch.x", "sch_brace": "sch{a}", "sch_blank": "sch x",
                   "sch_semi": "sch;x", "sch_var": "{target_schema}"}

MODELS = {
    # The engine's roads, each under an alias.
    "aliased": "{{ config(alias='renamed_tbl', schema='extra') }}"
               " select id, name from {{ source('crm', 'customers') }}",
    "fed_aliased": "{{ config(alias='fed_renamed') }} select c.id, n.note"
                   " from {{ source('crm', 'customers') }} c"
                   " join {{ source('crm', 'notes') }} n on n.customer_id = c.id",
    "lake_obj": "{{ config(target='lake', alias='lake_renamed') }}"
                " select id, name from {{ source('crm', 'customers') }}",
    # dbt's own road, which always honoured the alias.
    "home_aliased": "{{ config(alias='home_renamed') }} select 1 as id",
    # Downstream of an aliased model: on the home road, and read from
    # another target into the cache.
    "after_alias": "select id, name from {{ ref('aliased') }}",
    "far_after": "{{ config(target='wh2', alias='far_renamed') }} select a.id, n.note"
                 " from {{ ref('aliased') }} a"
                 " join {{ source('crm', 'notes') }} n on n.customer_id = a.id",
    # A schema of its own on a target that is not the one in force.
    "m3": "{{ config(target='wh2', schema='custom') }} select 1 as id",
    "o'hara": "select id from {{ source('crm', 'customers') }}",
    "twins": "select * from {{ source('pg', 'twins') }}",
    "paired": "select * from {{ source('shop', 'orders__eu') }}"
              " union all select * from {{ source('shop__orders', 'eu') }}",
    # Two tables (and a source and a model) named alike in the compiled SQL.
    "notes_twice": "select n.customer_id, n.note, f.note as far_note"
                   " from {{ source('crm', 'notes') }} n"
                   " join {{ source('crm2', 'notes') }} f on f.customer_id = n.customer_id",
    # Named as its source: {{ this }} of an incremental run reads alike.
    "customers": "{{ config(materialized='incremental') }}"
                 " select id, upper(name) as name from {{ source('crm', 'customers') }}"
                 " {% if is_incremental() %} where id > (select max(id) from {{ this }})"
                 " {% endif %}",
    "customers_twice": "select c.id, c.name, u.name as upper_name"
                       " from {{ source('crm', 'customers') }} c"
                       " join {{ ref('customers') }} u on u.id = c.id",
    "notes_apart": "select n.customer_id, n.note, f.note as far_note"
                   " from {{ source('crm', 'notes') }} n"
                   " join {{ source('crm_far', 'notes') }} f on f.customer_id = n.customer_id",
    **{name: "{{ config(schema='%s') }} select id from {{ source('crm', 'customers') }}" % schema
       for name, schema in REFUSED_SCHEMAS.items()},
}

PY_MODEL = """
def model(dbt, session):
    dbt.config(alias='py_renamed', materialized='table')
    return dbt.ref('fed_aliased')
"""

SEED_PROPERTIES = """
version: 2
seeds:
  - name: prices
    config: {alias: price_list}
  - name: spaced
    config: {schema: sch x}
"""


def write_project(root, pg) -> None:
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(
        "name: relations\nversion: '1.0'\nprofile: relations\n"
        "models: {relations: {+materialized: table}}\n")
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "keep_open": False,
               "threads": 2},
        "wh2": {"type": "duckdb", "path": "wh2.duckdb", "schema": "main", "keep_open": False},
        "lite": {"type": "sqlite", "path": "lite.db"},
        "lite2": {"type": "sqlite", "path": "lite2.db"},
        "lake": {"type": "filesystem", "path": "lake", "format": "parquet"},
        "pg": pg.output(password="{{ env_var('%s') }}" % PASSWORD_VAR, schema=PG_SCHEMA),
    }
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"relations": {"target": "wh", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(textwrap.dedent(SOURCES))
    for name, sql in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    (root / "models" / "py_aliased.py").write_text(textwrap.dedent(PY_MODEL))
    (root / "models" / "py_paired.py").write_text(
        "def model(dbt, session):\n"
        "    dbt.config(materialized='table')\n"
        "    return dbt.source('shop', 'orders__eu').union(dbt.source('shop__orders', 'eu'))\n")
    (root / "seeds" / "prices.csv").write_text("id,amount\n1,2.5\n2,3\n")
    (root / "seeds" / "spaced.csv").write_text("id\n1\n")
    (root / "seeds" / "properties.yml").write_text(textwrap.dedent(SEED_PROPERTIES))
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table customers (id integer, name text)")
        con.executemany("insert into customers values (?, ?)", [(1, "ann"), (2, "bob")])
        con.execute("create table notes (customer_id integer, note text)")
        con.executemany("insert into notes values (?, ?)", [(1, "first"), (2, "second")])
        con.execute("create table orders__eu as select 1 as id, 'lite' as kept")
    with sqlite3.connect(root / "lite2.db") as con:
        con.execute("create table eu as select 2 as id, 'lite2' as kept")
        con.execute("create table notes (customer_id integer, note text)")
        con.executemany("insert into notes values (?, ?)", [(1, "far"), (2, "away"), (3, "x")])
    pg.execute(f"drop schema if exists {PG_SCHEMA} cascade")
    pg.execute(f'create schema {PG_SCHEMA}; create table {PG_SCHEMA}.twins'
               f' ("Ab" integer, ab integer, id integer); insert into {PG_SCHEMA}.twins'
               " values (1, 2, 3)")


@pytest.fixture(scope="module")
def project(postgres_server, tmp_path_factory):
    require(*RUNNERS, "quorix.tasks.retract")
    root = tmp_path_factory.mktemp("relations") / "relations"
    write_project(root, postgres_server)
    env = {PASSWORD_VAR: postgres_server.password}
    built = quorix(root, "build", env=env)
    yield root, env, built
    postgres_server.execute(f"drop schema if exists {PG_SCHEMA} cascade")


def tables(root, target: str) -> dict[tuple[str, str], list[tuple]]:
    with duckdb.connect(str(root / f"{target}.duckdb"), read_only=True) as con:
        found = con.execute("select table_schema, table_name from information_schema.tables"
                            " order by all").fetchall()
        return {(s, t): rows_in_order(con.execute(f'select * from "{s}"."{t}"').fetchall())
                for s, t in found}


def test_alias_names_the_table_on_every_road(project):
    root, _, built = project
    status = {name: r["status"] for name, r in run_results(root).items()}
    for name in ("aliased", "fed_aliased", "lake_obj", "after_alias", "far_after", "m3",
                 "py_aliased", "prices"):
        assert status[name] == "success", (name, built.out[-4000:])
    placed = roads(root)
    assert {placed[name][0] for name in ("aliased", "fed_aliased", "far_after", "py_aliased",
                                         "m3")} == {"sling_direct", "federated_engine",
                                                    "script_engine", "remote_delegate"}, placed
    people = [(1, "ann"), (2, "bob")]
    notes = [(1, "first"), (2, "second")]
    assert tables(root, "wh") == {
        ("main", "after_alias"): people, ("main", "fed_renamed"): notes,
        ("main", "home_renamed"): [(1,)],
        ("main", "price_list"): [(1, 2.5), (2, 3.0)], ("main", "py_renamed"): notes,
        ("main_extra", "renamed_tbl"): people,
        # The models of the tables named alike: the two refused write nothing.
        ("main", "customers"): [(1, "ANN"), (2, "BOB")],
        ("main", "notes_apart"): [(1, "first", "far"), (2, "second", "away")]}
    assert tables(root, "wh2") == {("main", "far_renamed"): notes, ("main", "m3"): [(1,)]}
    with duckdb.connect() as con:
        assert rows_in_order(con.execute("select * from read_parquet(?)",
                                  [str(root / "lake" / "lake_renamed.parquet" / "*.parquet")]
                                  ).fetchall()) == people
    assert sorted(p.name for p in (root / "lake").iterdir()) == ["lake_renamed.parquet"]
    # dbt's progress lines name the relations that were written.
    for line in ("OK created sql table model main_extra.renamed_tbl",
                 "OK loaded seed file main.price_list"):
        assert line in built.out, built.out[-4000:]


def test_progress_line_names_where_a_table_on_another_target_lands(project):
    _, _, built = project
    # wh2 keeps its own schema: the model's `schema` does not apply there.
    assert "START sql table model main.m3 " in built.out, built.out[-4000:]
    assert "main_custom" not in built.out


def test_quoted_table_name_is_refused_before_any_work(project):
    root, _, built = project
    message = run_results(root)["o'hara"]["message"]
    assert message.startswith("Model 'o'hara' (target: wh, adapter: duckdb): its table"
                              " main.o'hara holds a quote"), message
    # The model's own lines: nothing was read or moved for it (no ingest, no
    # transfer "a → b"). Another model's transfer may be repeated meanwhile;
    # that is not this model's.
    own = [line for line in (root / "logs" / "quorix.log").read_text().splitlines()
           if "o'hara" in line]
    assert own and not [line for line in own
                        if "ingested" in line or "\u2192" in line or "attempt" in line], own


def test_source_columns_that_differ_only_in_case_are_refused_naming_both(project):
    root, _, built = project
    result = run_results(root)["twins"]
    assert result["status"] == "error"
    assert "Ab" in result["message"] and "ab" in result["message"], result["message"]
    assert "Binder Error" not in result["message"]


def test_sources_that_would_share_a_cache_table_are_refused_naming_both(project):
    root, _, built = project
    for name in ("paired", "py_paired"):  # the federated road, a Python model
        result = run_results(root)[name]
        assert result["status"] == "error", built.out[-3000:]
        assert result["message"].startswith(
            f"Model '{name}' (target: wh, adapter: duckdb): its sources shop.orders__eu and "
            "shop__orders.eu would both be copied into the cache table shop__orders__eu"), \
            result["message"]
    # Refused before either source was read (no transfer "a \u2192 b", no ingest).
    assert not [line for line in (root / "logs" / "quorix.log").read_text().splitlines()
                if "paired" in line and "placement_planner" not in line
                and ("\u2192" in line or "ingested" in line)]


def test_tables_named_alike_in_the_sql_are_refused_naming_both(project):
    root, _, built = project
    results = run_results(root)
    for name, first, second in (
            ("notes_twice", "source crm.notes (connection lite)",
             "source crm2.notes (connection lite2)"),
            ("customers_twice", "source crm.customers (connection lite)",
             "upstream model 'customers' (target wh)")):
        text = '"wh"."main"."%s"' % name.split("_")[0]
        assert results[name]["status"] == "error", (name, built.out[-3000:])
        assert results[name]["message"].startswith(
            f"Model '{name}' (target: wh, adapter: duckdb): its {first} and its {second} are both"
            f" named {text} in its compiled SQL"), results[name]["message"]
        assert "`database`" in results[name]["message"], results[name]["message"]
        # Refused before anything was read for it (no transfer "a \u2192 b", no
        # ingest) or written.
        assert not [line for line in (root / "logs" / "quorix.log").read_text().splitlines()
                    if name in line and "placement_planner" not in line
                    and ("\u2192" in line or "ingested" in line)]
        assert not [t for (_, t) in tables(root, "wh") if t == name]
    # The remedy: a database of its own names the source apart; the join
    # reads both tables, as SQLite joins them.
    assert results["notes_apart"]["status"] == "success", built.out[-3000:]
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("attach database ? as far", [str(root / "lite2.db")])
        expected = con.execute("select n.customer_id, n.note, f.note from main.notes n"
                               " join far.notes f on f.customer_id = n.customer_id").fetchall()
    assert rows_in_order(expected) == [(1, "first", "far"), (2, "second", "away")]
    assert tables(root, "wh")[("main", "notes_apart")] == rows_in_order(expected)


def pg_schemas(pg) -> set[str]:
    return {row[0] for row in pg.execute("select nspname from pg_namespace")}


def test_schemas_the_engine_cannot_write_are_refused_and_never_created(project,
                                                                       postgres_server):
    root, env, _ = project
    results = run_results(root)
    for name in [*REFUSED_SCHEMAS, "spaced"]:
        assert results[name]["status"] == "error", (name, results[name]["message"])
        assert "is in the schema" in results[name]["message"], results[name]["message"]
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        assert sorted(row[0] for row in con.execute(
            "select schema_name from information_schema.schemata where catalog_name = 'wh'"
        ).fetchall()) == ["main", "main_extra"]
    # PostgreSQL as the target in force: the models' schemas are names_src_*.
    before = pg_schemas(postgres_server)
    done = quorix(root, "run", "--target", "pg", "-s", *REFUSED_SCHEMAS, env=env)
    assert done.code == 1, done.out[-3000:] + done.err
    assert {r["status"] for r in run_results(root).values()} == {"error"}
    assert pg_schemas(postgres_server) == before


def test_seed_goes_to_a_bucket_given_as_the_target(project):
    root, env, _ = project
    done = quorix(root, "seed", "--target", "lake", env=env)
    assert done.code == 0, done.out[-3000:] + done.err
    assert "START seed file " + str(root / "lake" / "price_list.parquet") in done.out
    with duckdb.connect() as con:
        rows = con.execute("select * from read_parquet(?) order by id",
                           [str(root / "lake" / "price_list.parquet" / "*.parquet")]).fetchall()
    assert rows == [(1, 2.5), (2, 3.0)]


def test_models_cannot_run_on_a_bucket_given_as_the_target(project):
    root, env, _ = project
    done = quorix(root, "run", "--target", "lake", env=env)
    assert done.code == 2
    assert done.err.startswith("Error: target 'lake' is a bucket (filesystem), which has no dbt "
                               "adapter to read the project on: give models `target: lake`"), done.err


def test_own_table_named_as_a_source_is_refused_on_an_incremental_run(project):
    # {{ this }} is named as the source: its new customer would never arrive.
    root, env, _ = project
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("insert into customers values (3, 'cy')")
    done = quorix(root, "run", "-s", "customers", env=env)
    result = run_results(root)["customers"]
    assert result["status"] == "error", done.out[-3000:]
    assert result["message"].startswith(
        "Model 'customers' (target: wh, adapter: duckdb): its own table ({{ this }}, target wh)"
        ' and its source crm.customers (connection lite) are both named "wh"."main"."customers"'
        " in its compiled SQL"), result["message"]
    assert tables(root, "wh")[("main", "customers")] == [(1, "ANN"), (2, "BOB")]


def test_retract_drops_each_table_under_its_alias(project):
    root, env, _ = project
    done = quorix(root, "retract", env=env)
    assert done.code == 0, done.out[-3000:] + done.err
    assert "DROP TABLE home_renamed " in done.out and "DROP TABLE renamed_tbl " in done.out
    assert tables(root, "wh") == {("main", "price_list"): [(1, 2.5), (2, 3.0)]}
    assert tables(root, "wh2") == {}
    assert not (root / "lake" / "lake_renamed.parquet").exists()
