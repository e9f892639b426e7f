"""What a model's table on a target other than the one in force meets: another
node written to the same table (refused before anything runs), a view or the
leftovers of a broken swap in its place (they give way), and a connection to
the target that fails (the server's own cause is reported)."""

from __future__ import annotations

import atexit
import secrets
import socket
import textwrap

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, quorix, require, roads, run_results

pytestmark = pytest.mark.postgres

PASSWORD_VAR = "QUORIX_TABLES_PG_PASSWORD"


# A port this process holds bound and never listens on: a connection to it is
# refused, and no server of another test can take it meanwhile.
_REFUSING = socket.socket()
_REFUSING.bind(("127.0.0.1", 0))
atexit.register(_REFUSING.close)  # every worker imports it, one uses it


def refusing_port() -> int:
    return _REFUSING.getsockname()[1]


def write_project(root, pg, schema: str, models: dict[str, str], sources: str = "") -> None:
    """A project on the DuckDB file wh.duckdb (default target) with the other
    targets wh2 (another DuckDB file), pg, pg_bad (a wrong password), pg_down
    (nothing listens) and lake (a local bucket); `shop.orders` is in wh."""
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        "name: tables\nversion: '1.0'\nprofile: tables\n"
        "models: {tables: {+materialized: table}}\n")
    server = dict(type="postgres", host=pg.host, port=pg.port, user=pg.user,
                  password="{{ env_var('%s') }}" % PASSWORD_VAR, dbname=pg.dbname, schema=schema)
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"},
        "wh2": {"type": "duckdb", "path": "wh2.duckdb", "schema": "main"},
        "pg": server,
        "pg_bad": {**server, "password": "not-the-password"},
        "pg_down": {**server, "port": refusing_port(), "connect_timeout": 5},
        "lake": {"type": "filesystem", "path": "lake", "format": "parquet"},
    }
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"tables": {"target": "wh", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n  - name: shop\n    schema: main\n    tables: [{name: orders}]\n"
        + sources)
    for name, sql in models.items():
        (root / "models" / f"{name}.sql").write_text(textwrap.dedent(sql))
    with duckdb.connect(str(root / "wh.duckdb")) as con:
        con.execute("create table orders as select i as id, 'o' || i as label "
                    "from range(1, 6) t(i)")


@pytest.fixture(scope="module")
def pg_schema(postgres_server):
    schema = f"qx_tables_{secrets.token_hex(4)}"
    postgres_server.execute(f"create schema {schema}")
    yield schema
    postgres_server.execute(f"drop schema if exists {schema} cascade")


def env(pg) -> dict:
    return {PASSWORD_VAR: pg.password}


# ---------------------------------------------------------------- one table, one node

SHARED = "{{ config(alias='%s', target='%s', schema='%s') }} select %d as id"

# DuckDB holds two names that differ only in case as one table, quoted or
# not, on any target (dbt refuses only two equal relations).
CASE_ONLY = ("{0}.Shared and {0}.shared are one table there: the target does not tell names "
             "apart by the case of their letters")


@pytest.mark.parametrize("target, aliases, table, why", [
    ("pg", ("shared", "shared"), "{schema}.shared", ""),
    ("wh2", ("shared", "shared"), "main.shared", ""),
    ("lake", ("shared", "shared"), "{root}/lake/shared.parquet", ""),
    ("wh2", ("Shared", "shared"), "main.shared", CASE_ONLY.format("main")),
    ("wh", ("Shared", "shared"), "main_x.shared", CASE_ONLY.format("main_x")),
], ids=["postgres", "duckdb-file", "bucket", "duckdb-case", "duckdb-in-force-case"])
def test_two_models_on_one_table_are_refused_before_anything_runs(
        tmp_path, postgres_server, pg_schema, target, aliases, table, why):
    require(*RUNNERS)
    root = tmp_path / "tables"
    # On the target in force each model is in its own schema: the same one.
    schemas = ("x", "x") if target == "wh" else ("xa", "xb")
    write_project(root, postgres_server, pg_schema, {
        "sa": SHARED % (aliases[0], target, schemas[0], 1),
        "sb": SHARED % (aliases[1], target, schemas[1], 2),
    })
    done = quorix(root, "run", env=env(postgres_server))
    assert done.code == 2, done.out[-3000:] + done.err
    message = done.err.strip().splitlines()[-1]
    table = table.format(schema=pg_schema, root=root)
    assert message.startswith("Error: model 'sa' (models/sa.sql) and model 'sb' (models/sb.sql) "
                              f"are both written to {table} on target '{target}'"), message
    assert why in message and "give one of them another alias or target" in message
    # Nothing ran: no model's table anywhere.
    assert not (root / "wh2.duckdb").exists() and not (root / "lake").exists()
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        assert con.execute("select table_schema, table_name from information_schema.tables"
                           ).fetchall() == [("main", "orders")]
    assert postgres_server.execute(
        "select count(*) from information_schema.tables where table_name = 'shared'") == [(0,)]


def test_two_seeds_on_one_bucket_object_are_refused(tmp_path, postgres_server, pg_schema):
    require(*RUNNERS)
    root = tmp_path / "tables"
    write_project(root, postgres_server, pg_schema, {})
    with (root / "dbt_project.yml").open("a") as project:
        project.write("seeds: {tables: {a: {+alias: shared, +schema: xa}, "
                      "b: {+alias: shared, +schema: xb}}}\n")
    (root / "seeds").mkdir()
    for name in ("a", "b"):
        (root / "seeds" / f"{name}.csv").write_text(f"id\n{ord(name)}\n")
    done = quorix(root, "seed", "--target", "lake", env=env(postgres_server))
    assert done.code == 2, done.out[-3000:] + done.err
    assert done.err.strip().splitlines()[-1].startswith(
        f"Error: seed 'a' (seeds/a.csv) and seed 'b' (seeds/b.csv) are both written to "
        f"{root}/lake/shared.parquet on target 'lake'")
    assert not (root / "lake").exists()


# ---------------------------------------------------------------- what stands in the table's place

# Source -> the output it is read from; each holds `src_orders` in the
# output's schema (None: the PostgreSQL schema of the test).
OWN_SOURCES = {"w2": ("wh2", "main"), "pgs": ("pg", None), "pg_bad_src": ("pg_bad", None),
               "pg_down_src": ("pg_down", None)}


def own_sources(pg_schema: str) -> str:
    return "".join(f"  - name: {name}\n    schema: {schema or pg_schema}\n"
                   f"    config: {{connection: {output}}}\n    tables: [{{name: src_orders}}]\n"
                   for name, (output, schema) in OWN_SOURCES.items())

FROM_SHOP = "{{ config(target='%s') }} select id, label from {{ source('shop', 'orders') }}"
FROM_OWN = "{{ config(target='%s') }} select id, label from {{ source('%s', 'src_orders') }}"
INCREMENTAL = ("{{ config(target='%s', materialized='incremental', unique_key='id') }} "
               "select id, label from {{ source('shop', 'orders') }}")

# Model -> (target, what stands in its place before the first build).
IN_PLACE = {
    "fed_wh2": ("wh2", "view"),
    "fed_pg": ("pg", "view"),
    "rem_wh2": ("wh2", "view"),
    "rem_pg": ("pg", "view"),
    "fed_wh2_left": ("wh2", "leftovers"),
    "rem_pg_left": ("pg", "leftovers"),
}
ROAD_MODELS = {
    "fed_wh2": FROM_SHOP % "wh2", "fed_pg": FROM_SHOP % "pg",
    "rem_wh2": FROM_OWN % ("wh2", "w2"), "rem_pg": FROM_OWN % ("pg", "pgs"),
    "fed_wh2_left": FROM_SHOP % "wh2", "rem_pg_left": FROM_OWN % ("pg", "pgs"),
    "bad_pw_rem": FROM_OWN % ("pg_bad", "pg_bad_src"),
    "down_rem": FROM_OWN % ("pg_down", "pg_down_src"),
    # The existence probe of an incremental model meets the failed connection
    # before any load does.
    "bad_pw_inc": INCREMENTAL % "pg_bad",
    "down_inc": INCREMENTAL % "pg_down",
}
ORDERS = [(i, f"o{i}") for i in range(1, 6)]


def in_place_statements(name: str, what: str, schema: str) -> str:
    table = f"{schema}.{name}"
    if what == "view":
        return f"create view {table} as select 0 as id"
    # What a swap that broke half-way left: the view it moved aside, and the
    # temporary table, beside the table.
    return (f"create table {table} as select 0 as id; "
            f"create view {table}__quorix_bak as select 0 as id; "
            f"create table {table}__quorix_tmp as select 0 as id")


class Targets:
    """The relations of the project's wh2 and pg targets."""

    def __init__(self, root, pg, schema):
        self.root, self.pg, self.schema = root, pg, schema

    def run(self, target: str, sql: str):
        if target == "pg":
            return self.pg.execute(sql.replace("{schema}", self.schema))
        with duckdb.connect(str(self.root / "wh2.duckdb")) as con:
            rel = con.execute(sql.replace("{schema}", "main"))
            return rel.fetchall() if rel.description else None

    def relations(self, target: str, name: str) -> list:
        """(name, type) of the table `name` and of the engine's names beside it."""
        rows = self.run(target, "select table_name, table_type from information_schema.tables "
                                "where table_schema = '{schema}' order by 1")
        return [row for row in rows if row[0] == name or row[0].startswith(f"{name}__quorix")]


@pytest.fixture(scope="module")
def roads_project(postgres_server, pg_schema, tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("roads") / "tables"
    write_project(root, postgres_server, pg_schema, ROAD_MODELS, own_sources(pg_schema))
    targets = Targets(root, postgres_server, pg_schema)
    values = ", ".join(f"({i}, '{label}')" for i, label in ORDERS)
    for target in ("wh2", "pg"):
        targets.run(target, f"create table {{schema}}.src_orders (id int, label text); "
                            f"insert into {{schema}}.src_orders values {values}")
    for name, (target, what) in IN_PLACE.items():
        targets.run(target, in_place_statements(name, what, "{schema}"))
    (root / "seeds").mkdir()
    (root / "seeds" / "seed_v.csv").write_text(
        "id,label\n" + "".join(f"{i},{label}\n" for i, label in ORDERS))
    for target in ("wh2", "pg"):
        targets.run(target, in_place_statements("seed_v", "view", "{schema}"))
    return root, targets


def test_a_view_or_leftovers_in_the_place_give_way_on_every_road(roads_project):
    root, targets = roads_project
    for attempt in (1, 2):
        done = quorix(root, "run", "--full-refresh", "-s", *IN_PLACE,
                      env=env(targets.pg))
        assert done.code == 0, f"full refresh {attempt}:\n" + done.out[-4000:] + done.err
        placed = roads(root)
        assert {name: placed[name][0] for name in IN_PLACE} == {
            name: "sling_direct" if name.startswith("fed") else "remote_delegate"
            for name in IN_PLACE}
        assert "falling back to extraction" not in done.out
    for name, (target, _) in IN_PLACE.items():
        assert targets.relations(target, name) == [(name, "BASE TABLE")], name
        assert targets.run(target, f"select id, label from {{schema}}.{name} order by id") == \
            ORDERS, name


@pytest.mark.parametrize("target", ["wh2", "pg"], ids=["duckdb-file", "postgres"])
def test_a_view_in_a_seeds_place_gives_way(roads_project, target):
    root, targets = roads_project
    for attempt in (1, 2):
        done = quorix(root, "seed", "--full-refresh", "--target", target, env=env(targets.pg))
        assert done.code == 0, f"seed {attempt}:\n" + done.out[-4000:] + done.err
    assert targets.relations(target, "seed_v") == [("seed_v", "BASE TABLE")]
    assert targets.run(target, "select id, label from {schema}.seed_v order by id") == ORDERS


# ---------------------------------------------------------------- a target that cannot be reached

WRONG_PASSWORD = 'password authentication failed for user "postgres"'


@pytest.mark.parametrize("model, cause", [
    ("bad_pw_rem", WRONG_PASSWORD),
    ("down_rem", "Connection refused"),
    ("bad_pw_inc", WRONG_PASSWORD),
    ("down_inc", "Connection refused"),
], ids=["wrong-password", "unreachable", "incremental-wrong-password", "incremental-unreachable"])
def test_a_failed_connection_reports_the_servers_cause(roads_project, model, cause):
    root, targets = roads_project
    done = quorix(root, "run", "-s", model, env=env(targets.pg))
    assert done.code == 1, done.out[-3000:] + done.err
    message = run_results(root)[model]["message"]
    # On the line the summary shows, not under a bare "Database Error".
    assert cause in message.splitlines()[0] and "NoneType" not in message, message
    assert targets.pg.password not in done.out + done.err


def test_retract_on_a_failed_connection_reports_the_servers_cause(roads_project):
    root, targets = roads_project
    done = quorix(root, "retract", "-s", "bad_pw_rem", "down_rem", env=env(targets.pg))
    assert done.code == 1, done.out[-3000:] + done.err
    lines = {name: next(line for line in done.out.splitlines() if f" {name} " in line)
             for name in ("bad_pw_rem", "down_rem")}
    assert WRONG_PASSWORD in lines["bad_pw_rem"], done.out[-3000:]
    assert "Connection refused" in lines["down_rem"], done.out[-3000:]
    assert "NoneType" not in done.out + done.err
    assert "0 dropped" in done.out and "2 errors" in done.out, done.out[-3000:]
    assert targets.pg.password not in done.out + done.err
