"""The settings of dbt's keyed incremental strategies give dbt's rows and
values on every road: `incremental_predicates` limit which rows of the table
a delete+insert or merge touches (the rows outside stay, and the new rows are
added beside them), `merge_update_columns` / `merge_exclude_columns` limit
what a merged row updates, and a merge over a key that is not unique in the
table updates every matching row. Each model runs three times through the
quorix command, its source changing in between, and its table is compared value by
value with what plain dbt-duckdb, or dbt-postgres for the models on
PostgreSQL, builds from the same files over the same rows. Settings the
engine cannot run are refused before any work, naming model and setting."""

from __future__ import annotations


import duckdb
import pytest

from .conftest import RUNNERS, quorix, require, run_results, roads
from .test_incremental_rows import dbt_run, on_duckdb, source, table_rows, write_project

pytestmark = pytest.mark.postgres

KEY = "['id', 'region']"
PREDICATE = "{table}.updated_at >= '2024-01-01 10:00:00'"
CUTOFF = "{table}.id >= (select min(c) from main.cutoff)"
# name -> (strategy, unique key, settings, source table); {table} is the name
# the adapter's delete gives the table (dbt-duckdb: DBT_INCREMENTAL_TARGET,
# dbt-postgres: DBT_INTERNAL_DEST; a merge names it DBT_INTERNAL_DEST on both).
CASES = {
    "di_predicates": ("delete+insert", KEY, f'incremental_predicates=["{PREDICATE}"]', "orders"),
    "merge_predicates": ("merge", KEY, "incremental_predicates=[\"" +
                         PREDICATE.format(table="DBT_INTERNAL_DEST") + "\"]", "orders"),
    "merge_update": ("merge", KEY, "merge_update_columns=['status']", "orders"),
    "merge_exclude": ("merge", KEY, "merge_exclude_columns=['amount', 'updated_at']", "orders"),
    # dbt's delete+insert reads no column list: the whole row is replaced.
    "di_exclude": ("delete+insert", KEY, "merge_exclude_columns=['amount', 'updated_at']", "orders"),
    # Three rows of id 1 in the table: a merge updates each of them.
    "merge_shared_key": ("merge", "'id'", "", "shared"),
    # Keys and column lists are SQL: a quoted name keeps its case, an
    # unquoted one is read as the target reads it (`ID` is the column id).
    "quoted_keys": ("merge", "['\"EventId\"', 'kind']", "merge_update_columns=['\"Amt\"']",
                    "orders"),
    "quoted_key_di": ("delete+insert", "'\"EventId\"'", "", "shared"),
    "upper_keys_di": ("delete+insert", "['ID', 'REGION']", "", "orders"),
    "upper_key": ("merge", "'ID'", "merge_update_columns=['STATUS']", "shared"),
    # Unquoted aliases: PostgreSQL folds them (status, amount), DuckDB keeps them.
    "folded_names": ("merge", KEY, "", "orders"),
    # Predicates that read a table of the target run there, as dbt runs them.
    "di_target_table": ("delete+insert", KEY, f'incremental_predicates=["{CUTOFF}"]', "orders"),
}
# The DuckDB target alone holds the table those predicates read.
DUCK_ONLY = {"di_target_table"}
SELECT = {"orders": "id, region, status, amount, updated_at", "shared": "id, status, updated_at"}
# The models whose columns are not their source's.
COLUMNS = {"quoted_keys": 'id as "EventId", region as kind, status, amount as "Amt", updated_at',
           "quoted_key_di": 'id as "EventId", status, updated_at',
           "folded_names": "id, region, status as STATUS, amount as Amount, updated_at"}
DELETE_NAME = {"duck": "DBT_INCREMENTAL_TARGET", "pg": "DBT_INTERNAL_DEST"}

TABLES = {
    "orders": (
        ["create table orders (id integer, region varchar(4), status varchar(8), amount integer,"
         " updated_at timestamp)",
         "insert into orders values (1, 'eu', 'new', 10, '2024-01-01 08:00:00'),"
         " (1, 'us', 'new', 20, '2024-01-01 11:00:00'), (2, 'eu', 'new', 30, '2024-01-01 11:00:00'),"
         " (3, 'eu', 'new', 40, '2024-01-01 09:00:00')"],
        ["update orders set status = 'paid', amount = amount + 1,"
         " updated_at = '2024-01-02 00:00:00' where id in (1, 3)",
         "insert into orders values (4, 'eu', 'new', 50, '2024-01-02 00:00:00')"],
        ["update orders set status = 'late', updated_at = '2024-01-03 00:00:00' where id in (1, 2)"]),
    "shared": (
        ["create table shared (id integer, status varchar(8), updated_at timestamp)",
         "insert into shared values (1, 'a', '2024-01-01 00:00:00'), (1, 'b', '2024-01-01 00:00:00'),"
         " (1, 'c', '2024-01-01 00:00:00'), (2, 'x', '2024-01-01 00:00:00')"],
        ["insert into shared values (1, 'z', '2024-01-02 00:00:00')"],
        ["insert into shared values (2, 'y', '2024-01-03 00:00:00')"]),
}


def model(name: str, src: str, target: str = "") -> str:
    strategy, key, settings, table = CASES[name]
    columns = COLUMNS.get(name, SELECT[table])
    settings = settings.replace("{table}", DELETE_NAME[target or "duck"])
    extra = f", target='{target}'" if target else ""
    return (f"{{{{ config(materialized='incremental', incremental_strategy='{strategy}',"
            f" unique_key={key}{', ' + settings if settings else ''}{extra}) }}}}\n"
            f"select {columns} from {{{{ source('{src}', '{table}') }}}}\n"
            "{% if is_incremental() %}\n"
            "where updated_at > (select max(updated_at) from {{ this }})\n{% endif %}\n")


# A Python model merges all the source's rows again, each time.
PY_MODEL = """
def model(dbt, session):
    dbt.config(materialized="incremental", incremental_strategy="merge",
               unique_key=["id", "region"], merge_update_columns=["status"])
    return dbt.source("duck", "orders").df()
"""
PY_QUOTED = """
def model(dbt, session):
    dbt.config(materialized="incremental", incremental_strategy="merge",
               unique_key=['"EventId"', "region"], merge_update_columns=['"Amt"'])
    return dbt.source("duck", "orders").df().rename(columns={"id": "EventId", "amount": "Amt"})
"""
PY_MODELS = {"merge_update_py": PY_MODEL, "quoted_keys_py": PY_QUOTED}

# Refused before any work: name -> (model, the setting the refusal names).
REFUSED = {
    "both_lists": ("{{ config(materialized='incremental', incremental_strategy='merge',"
                   " unique_key='id', merge_update_columns=['status'],"
                   " merge_exclude_columns=['amount']) }}\n"
                   "select id, status, amount from {{ source('duck', 'orders') }}",
                   "merge_exclude_columns"),
    "update_condition": ("{{ config(materialized='incremental', incremental_strategy='merge',"
                         " unique_key='id', merge_update_condition='true') }}\n"
                         "select id, status from {{ source('duck', 'orders') }}",
                         "merge_update_condition"),
    # A key that names no column of the result, refused on the first run too.
    "missing_key": ("{{ config(materialized='incremental', unique_key=['id', '\"ID2\"']) }}\n"
                    "select id, status from {{ source('duck', 'orders') }}", "unique_key"),
    # The Sling engine merges into a SQLite target by its key alone.
    "on_sqlite": ("{{ config(materialized='incremental', unique_key='id', target='lite',"
                  " incremental_predicates=['updated_at > 0']) }}\n"
                  "select id, updated_at from {{ source('duck', 'orders') }}",
                  "incremental_predicates"),
}

DUCK_MODELS = {f"{name}_duck": model(name, "duck") for name in CASES}
# The model's full_refresh config rebuilds it on every run, as dbt's does.
DUCK_MODELS["always_full_duck"] = ("{{ config(materialized='incremental', full_refresh=true) }}\n"
                                   "select id, region, status from {{ source('duck', 'orders') }}")
# On PostgreSQL, read there (pushdown) and read from DuckDB (through the cache).
PG_MODELS = {f"{name}_pg": model(name, "pg", "pg") for name in CASES if name not in DUCK_ONLY}
PG_CACHED = {f"{name}_pgc": model(name, "duck", "pg") for name in (
    "merge_predicates", "merge_update", "di_predicates", "quoted_keys", "quoted_key_di",
    "upper_keys_di", "upper_key", "folded_names")}
# Tables that plain dbt-postgres built first (its columns folded to lower
# case): every quorix run into them is incremental. Their strings are text,
# as the rows the cache sends are: a varchar(n) column would first be
# widened, as dbt widens it for text rows.
FOLDED = {"prebuilt_append_pgc": ("{{ config(materialized='incremental', target='pg') }}\n"
                                  "select id, cast(region as text) as region,"
                                  " cast(STATUS as text) as STATUS, amount as AMOUNT, updated_at"
                                  " from {{ source('duck', 'orders') }}\n"
                                  "{% if is_incremental() %}\nwhere updated_at >"
                                  " (select max(updated_at) from {{ this }})\n{% endif %}\n"),
          "prebuilt_merge_pgc": model("folded_names", "duck", "pg").replace(
              "region, status as STATUS",
              "cast(region as text) as region, cast(status as text) as STATUS")}
PG_CACHED.update(FOLDED)


def in_order(rows: list[tuple]) -> list[tuple]:
    return sorted(rows, key=lambda row: [(value is None, str(value)) for value in row])


def pg_rows(pg, database: str, table: str) -> tuple[list, list[tuple]]:
    names = [row[0] for row in pg.execute(
        "select column_name from information_schema.columns where table_schema = 'public'"
        f" and table_name = '{table}' order by ordinal_position", dbname=database)]
    return names, in_order(pg.execute(f"select * from public.{table}", dbname=database))


def duck_table(path, table: str) -> tuple[list, list[tuple] | None]:
    with duckdb.connect(str(path), read_only=True) as con:
        names = [row[0] for row in con.execute(
            "select column_name from information_schema.columns where table_schema = 'main'"
            " and table_name = ? order by ordinal_position", [table]).fetchall()]
    return names, table_rows(path, table)


@pytest.fixture(scope="module")
def runs(postgres_server, tmp_path_factory):
    """The quorix project and its two dbt twins, each run three times with
    the sources changed in between (a third run of a model whose result the
    cache could not follow copies it from the target first); what each
    quorix run reported."""
    require(*RUNNERS, "quorix.execution.remote_delegate", "quorix.execution.script_engine")
    base = tmp_path_factory.mktemp("keyed")
    root, duck_twin, pg_twin = base / "quorix", base / "dbt_duckdb", base / "dbt_postgres"
    pg = postgres_server
    for database in ("qx_keyed", "qx_keyed_twin"):
        pg.execute(f"drop database if exists {database}")
        pg.execute(f"create database {database}")
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "keep_open": False,
               "threads": 4},
        "duck": {"type": "duckdb", "path": "src.duckdb", "schema": "main", "keep_open": False},
        "pg": pg.output(dbname="qx_keyed", schema="public"),
        "lite": {"type": "sqlite", "path": "lite.db"},
    }
    write_project(root, "keyed", outputs,
                  [source("duck", TABLES, "duck"), source("pg", TABLES, "pg", "src")],
                  {**DUCK_MODELS, **PG_MODELS, **PG_CACHED,
                   **{name: sql for name, (sql, _) in REFUSED.items()}},
                  PY_MODELS)
    write_project(duck_twin, "twin", {"wh": {"type": "duckdb", "path": "wh.duckdb",
                                             "schema": "main"}},
                  [source("duck", TABLES, None)], DUCK_MODELS, PY_MODELS)
    # dbt runs every model on its one target, its `target` config unread.
    write_project(pg_twin, "twin", {"wh": pg.output(dbname="qx_keyed_twin", schema="public")},
                  [source("pg", TABLES, None, "src"), source("duck", TABLES, None, "src")],
                  {**PG_MODELS, **PG_CACHED}, {})
    for database in ("qx_keyed", "qx_keyed_twin"):
        pg.execute("create schema src", dbname=database)
    prebuilt = base / "prebuilt"
    write_project(prebuilt, "twin", {"wh": pg.output(dbname="qx_keyed", schema="public")},
                  [source("duck", TABLES, None, "src")], FOLDED, {})

    def change(step: int) -> None:
        if step == 0:
            for path in (root / "wh.duckdb", duck_twin / "wh.duckdb"):
                on_duckdb(path, ["create table main.cutoff (c integer)",
                                 "insert into main.cutoff values (2)"])
        for setup in TABLES.values():
            on_duckdb(root / "src.duckdb", setup[step])
            on_duckdb(duck_twin / "wh.duckdb", setup[step])
            for statement in setup[step]:
                for database in ("qx_keyed", "qx_keyed_twin"):
                    pg.execute("set search_path = src; " + statement, dbname=database)

    reported = []
    for step in (0, 1, 2):
        change(step)
        if step == 0:
            plain = dbt_run(prebuilt)
            assert plain.returncode == 0, plain.stdout[-3000:]
        done = quorix(root, "run")
        reported.append((done, run_results(root), roads(root)))
        for twin in (duck_twin, pg_twin):
            plain = dbt_run(twin)
            assert plain.returncode == 0, plain.stdout[-3000:]
    yield root, duck_twin, pg, reported
    for database in ("qx_keyed", "qx_keyed_twin"):
        pg.execute(f"drop database if exists {database}")


@pytest.mark.parametrize("name", [*DUCK_MODELS, *PY_MODELS, *PG_MODELS, *PG_CACHED])
def test_the_table_holds_what_dbt_builds(runs, name):
    root, duck_twin, pg, reported = runs
    for _, results, _ in reported:
        assert results[name]["status"] == "success", results[name]["message"]
    if name in DUCK_MODELS or name.endswith("_py"):
        assert duck_table(root / "wh.duckdb", name) == duck_table(duck_twin / "wh.duckdb", name)
    else:
        assert pg_rows(pg, "qx_keyed", name) == pg_rows(pg, "qx_keyed_twin", name)


def test_each_road_ran_its_models(runs):
    _, _, _, reported = runs
    placed = reported[1][2]
    assert {placed[name][0] for name in [*DUCK_MODELS, *PG_CACHED]} == {"sling_direct"}
    assert {placed[name][0] for name in PG_MODELS} == {"remote_delegate"}
    assert {placed[name][0] for name in PY_MODELS} == {"script_engine"}


@pytest.mark.parametrize("name", list(REFUSED))
def test_a_setting_the_engine_cannot_run_is_refused_before_any_work(runs, name):
    root, _, _, reported = runs
    for done, results, _ in reported:
        assert done.code == 1
        message = results[name]["message"]
        assert results[name]["status"] == "error"
        assert f"'{name}'" in message and REFUSED[name][1] in message, message
    assert table_rows(root / "wh.duckdb", name) is None
    assert not (root / "lite.db").exists() or name != "on_sqlite"
