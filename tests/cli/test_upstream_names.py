"""An upstream model's and a seed's columns keep the names their own SQL or
CSV gives them wherever a model reads them (another DuckDB file,
PostgreSQL, a bucket, a Python model), before and after `quorix clean`,
as plain dbt-duckdb keeps them; only a source's columns take the cache's
snake_case names, and source columns that would meet at one such name are
refused before anything is extracted, naming the source and both columns."""

from __future__ import annotations

import re

import duckdb
import pytest

from .conftest import RUNNERS, plain_dbt, quorix, require, roads, run_results
from .test_incremental_rows import write_project as write_models

pytestmark = pytest.mark.postgres

PG_SCHEMA = "upstream_names"
PASSWORD_VAR = "QUORIX_UPSTREAM_NAMES_PG_PASSWORD"

# The upstream model reads a source on another connection, so that its
# result is in the cache after a build (and no longer after a clean).
UP = ("select id, code as \"ProductCode\", ordered as \"OrderDate\", place as \"Ship Date\","
      " flag as \"CODE\" from {{ source('shop', 'orders') }}")
READ = ("select u.*, p.\"Unit Price\" from {{ ref('up') }} u"
        " join {{ ref('prices') }} p on p.id = u.id")
PY_READ = """
def model(dbt, session):
    dbt.config(materialized='table'{target})
    return dbt.ref('up').df().merge(dbt.ref('prices').df(), on='id')
"""
# Reader -> (its target, the plain dbt model it equals).
READERS = {"far": ("wh2", "read"), "on_pg": ("pg", "read"), "on_lake": ("lake", "read"),
           "py_far": ("wh2", "py_read")}

# Readers of a model written to a bucket read its object as written there,
# whatever the cache holds: reader -> (the model it reads, Python or SQL).
# The object of `on_csv` stands under a `day=1` folder, which adds no column.
BUCKET_READERS = {"from_lake": ("on_lake", "sql"), "py_from_lake": ("on_lake", "py"),
                  "from_csv": ("on_csv", "sql"), "py_from_csv": ("on_csv", "py")}
# A CSV header holds plain names only.
CSV_COLUMNS = {"id": "id", "ProductCode": "code", "OrderDate": "ordered"}
ON_CSV = ("{{ config(target='hive') }} select " +
          ", ".join(f'"{name}" as {plain}' for name, plain in CSV_COLUMNS.items()) +
          " from {{ ref('up') }}")
PY_REF = """
def model(dbt, session):
    dbt.config(materialized='table', target='wh2')
    return dbt.ref('{upstream}').df()
"""

# PostgreSQL tables whose columns meet at one snake_case name.
TWINS = {
    "twin_case": ('"UpdatedAt" timestamp, updated_at timestamp', "UpdatedAt", "updated_at"),
    "twin_blank": ('"updated at" timestamp, updated_at timestamp', "updated at", "updated_at"),
    "twin_id": ('"OrderId" integer, order_id integer', "OrderId", "order_id"),
}
TWIN_MODELS = {f"{table}_m": f"select * from {{{{ source('pg', '{table}') }}}}" for table in TWINS}
PY_TWIN = """
def model(dbt, session):
    dbt.config(materialized='table')
    return dbt.source('pg', 'twin_case').df()
"""

ORDERS = ["create table orders (id integer, code varchar, ordered date, place varchar,"
          " flag varchar)",
          "insert into orders values (1, 'A-1', '2024-01-01', 'Oslo', 'x'),"
          " (2, 'B-2', '2024-02-29', 'Lima', null)"]
PRICES = "id,Unit Price\n1,2.5\n2,3\n"


def write_project(root, name: str, outputs: dict, sources: list, models: dict,
                  python_models: dict) -> None:
    """The incremental tests' project, with the seed `prices`."""
    write_models(root, name, outputs, sources, models, python_models)
    (root / "seeds").mkdir()
    (root / "seeds" / "prices.csv").write_text(PRICES)


def duckdb_table(path, table: str) -> tuple[list, list]:
    """(column names and types, rows) of a table of a DuckDB file."""
    with duckdb.connect(str(path), read_only=True) as con:
        return described(con, f"main.{table}")


def described(con, relation: str) -> tuple[list, list]:
    columns = [(row[0], row[1]) for row in con.execute(f"describe select * from {relation}")
               .fetchall()]
    return columns, con.execute(f"select * from {relation} order by id").fetchall()


def pg_table(pg, table: str) -> tuple[list, list]:
    names = [row[0] for row in pg.execute(
        "select column_name from information_schema.columns where table_schema = %s"
        " and table_name = %s order by ordinal_position", (PG_SCHEMA, table))]
    rows = pg.execute(f"select * from {PG_SCHEMA}.{table} order by id")
    return [(name, None) for name in names], [tuple(row) for row in rows]


def lake_object(root, name: str) -> tuple[list, list]:
    with duckdb.connect() as con:
        return described(con, f"read_parquet('{root / 'lake' / name}.parquet/*.parquet')")


def snapshot(root, pg) -> dict[str, tuple[list, list] | None]:
    """What each reader wrote: its column names (and DuckDB types where the
    table is DuckDB's) and its rows; None where it wrote nothing."""
    read = {"far": lambda: duckdb_table(root / "wh2.duckdb", "far"),
            "py_far": lambda: duckdb_table(root / "wh2.duckdb", "py_far"),
            "on_lake": lambda: lake_object(root, "on_lake"),
            "on_pg": lambda: pg_table(pg, "on_pg"),
            **{name: lambda name=name: duckdb_table(root / "wh2.duckdb", name)
               for name in BUCKET_READERS}}
    found = {}
    for name, reader in read.items():
        try:
            found[name] = reader()
        except Exception:  # noqa: BLE001 - the reader's result says why
            found[name] = None
    return found


@pytest.fixture(scope="module")
def runs(postgres_server, tmp_path_factory):
    """The quorix project built, cleaned and its readers run again (their
    upstream read from the targets, the cache gone); plain dbt-duckdb's
    build of the same models; what each quorix command reported."""
    require(*RUNNERS)
    base = tmp_path_factory.mktemp("upstream_names")
    root, twin = base / "quorix", base / "dbt"
    pg = postgres_server
    pg.execute(f"drop schema if exists {PG_SCHEMA} cascade")
    pg.execute(f"create schema {PG_SCHEMA}")
    for table, (columns, _, _) in TWINS.items():
        pg.execute(f"create table {PG_SCHEMA}.{table} (id integer, {columns})")
        pg.execute(f"insert into {PG_SCHEMA}.{table} (id) values (1)")
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "threads": 4},
        "wh2": {"type": "duckdb", "path": "wh2.duckdb", "schema": "main"},
        "shop": {"type": "duckdb", "path": "shop.duckdb", "schema": "main"},
        "lake": {"type": "filesystem", "path": "lake", "format": "parquet"},
        "hive": {"type": "filesystem", "path": "hive/day=1", "format": "csv"},
        "pg": pg.output(password="{{ env_var('%s') }}" % PASSWORD_VAR, schema=PG_SCHEMA),
    }
    sources = [{"name": "shop", "schema": "main", "config": {"connection": "shop"},
                "tables": [{"name": "orders"}]},
               {"name": "pg", "schema": PG_SCHEMA, "config": {"connection": "pg"},
                "tables": [{"name": table} for table in TWINS]}]
    models = {"up": UP, **{name: f"{{{{ config(target='{target}') }}}} {READ}"
                           for name, (target, _) in READERS.items() if name != "py_far"},
              **TWIN_MODELS, "on_csv": ON_CSV,
              **{name: f"{{{{ config(target='wh2') }}}} select * from {{{{ ref('{upstream}') }}}}"
                 for name, (upstream, kind) in BUCKET_READERS.items() if kind == "sql"}}
    write_project(root, "upn", outputs, sources, models,
                  {"py_far": PY_READ.format(target=", target='wh2'"), "py_twin": PY_TWIN,
                   **{name: PY_REF.format(upstream=upstream)
                      for name, (upstream, kind) in BUCKET_READERS.items() if kind == "py"}})
    with duckdb.connect(str(root / "shop.duckdb")) as con:
        for sql in ORDERS:
            con.execute(sql)
    write_project(twin, "twin", {"wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"}},
                  [{"name": "shop", "schema": "main", "tables": [{"name": "orders"}]}],
                  {"up": UP, "read": READ}, {"py_read": PY_READ.format(target="")})
    with duckdb.connect(str(twin / "wh.duckdb")) as con:
        for sql in ORDERS:
            con.execute(sql)
    plain = plain_dbt(twin, "build")
    assert plain.returncode == 0, plain.stdout[-3000:]
    expected = {name: duckdb_table(twin / "wh.duckdb", name) for name in ("read", "py_read")}

    env = {PASSWORD_VAR: pg.password}
    built = quorix(root, "build", env=env)
    history = {"built": (built, run_results(root), snapshot(root, pg))}
    placed = roads(root)
    cleaned = quorix(root, "clean", env=env)
    assert cleaned.code == 0, cleaned.err
    again = quorix(root, "run", "-s", *READERS, *BUCKET_READERS, env=env)
    history["after clean"] = (again, run_results(root), snapshot(root, pg))
    yield root, expected, history, placed
    pg.execute(f"drop schema if exists {PG_SCHEMA} cascade")


@pytest.mark.parametrize("history", ["built", "after clean"])
@pytest.mark.parametrize("reader", list(READERS))
def test_upstream_and_seed_columns_keep_their_names(runs, reader, history):
    _, expected, histories, placed = runs
    done, results, found = histories[history]
    assert results[reader]["status"] == "success", results[reader]["message"]
    target, plain = READERS[reader]
    assert placed[reader] == ("script_engine" if reader.startswith("py") else "federated_engine",
                              target)
    want_columns, want_rows = expected[plain]
    columns, rows = found[reader]
    if reader == "on_pg":  # PostgreSQL types are its own; the names and values are dbt's
        assert [name for name, _ in columns] == [name for name, _ in want_columns]
        assert [tuple(float(v) if k == len(row) - 1 else v for k, v in enumerate(row))
                for row in rows] == want_rows
    else:
        assert (columns, rows) == (want_columns, want_rows)


@pytest.mark.parametrize("history", ["built", "after clean"])
def test_a_model_downstream_of_a_bucket_model_reads_its_object(runs, history):
    _, expected, histories, placed = runs
    _, results, found = histories[history]
    for reader, (upstream, kind) in BUCKET_READERS.items():
        # A Python model's frame gives the types plain dbt's gives it.
        want_columns, want_rows = expected["py_read" if kind == "py" else "read"]
        assert results[reader]["status"] == "success", (reader, results[reader]["message"])
        assert placed[reader][1] == "wh2" and (placed[reader][0] == "script_engine") == (
            kind == "py"), placed[reader]
        columns, rows = found[reader]
        if upstream == "on_lake":  # a Parquet object holds the result's own types
            assert (columns, rows) == (want_columns, want_rows), reader
            continue
        # A CSV object's types are DuckDB's reading of its text.
        names = [name for name, _ in want_columns]
        kept = [names.index(name) for name in CSV_COLUMNS]
        assert [name for name, _ in columns] == list(CSV_COLUMNS.values()), reader
        assert [tuple(str(row[k])[:10] for k in kept) for row in rows] == [
            tuple(str(row[k])[:10] for k in kept) for row in want_rows], reader


def test_the_python_model_read_the_cache_and_then_the_target(runs):
    root, _, _, placed = runs
    assert placed["up"][0] in ("sling_direct", "federated_engine")  # its result in the cache
    log = (root / "logs" / "quorix.log").read_text()
    runs_logged = re.split(r"QUORIX: quorix \S+ started", log)
    copies = [text.count("\u2192 duckdb [up]") for text in (runs_logged[1], runs_logged[-1])]
    assert copies == [0, 1]


@pytest.mark.parametrize("model", [*TWIN_MODELS, "py_twin"])
def test_source_columns_meeting_at_one_name_are_refused_naming_both(runs, model):
    root, _, histories, _ = runs
    _, results, _ = histories["built"]
    table = "twin_case" if model == "py_twin" else model.removesuffix("_m")
    _, first, second = TWINS[table]
    message = results[model]["message"]
    assert results[model]["status"] == "error"
    assert f"source 'pg.{table}'" in message, message
    assert f'"{first}" and "{second}"' in message and "snake_case" in message, message
    assert "Catalog Error" not in message and "already exists" not in message, message
    # Refused before anything was extracted or ingested for it.
    own = [line for line in (root / "logs" / "quorix.log").read_text().splitlines()
           if f"[{model}]" in line]
    assert not [line for line in own if "ingested" in line or "extracting" in line], own
