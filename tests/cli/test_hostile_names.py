"""Hostile names on the engine's roads: a model or seed whose table or bucket
object would hold what the road cannot write is refused before any work,
naming the node and what its name holds; a name the road can write arrives
as it stands, and a table dbt built under such a name is read on the
engine's roads under that name. Either way nothing is written outside the
node's target or bucket, and nothing is left behind there."""

from __future__ import annotations

import sqlite3

import duckdb
import pytest
import yaml

from ..conftest import rows_in_order
from .conftest import RUNNERS, quorix, require, run_results

pytestmark = [pytest.mark.postgres, pytest.mark.sling]

PG_SCHEMA = "hostile_names"
PASSWORD_VAR = "QUORIX_HOSTILE_PG_PASSWORD"

# Road -> (target of its models, target its seeds are loaded with).
ROADS = {"lake": ("lake", "lake"), "duck": ("wh2", "wh"), "pg": ("pg", "pg")}

# Case -> (alias, {road: what the name holds, or None where it is written}).
# {node} is the node's kind and road ("m_pg", "s_lake"): no two nodes share
# a table or an object.
WAREHOUSES_ONLY = {"lake": None, "duck": "holds a dot", "pg": "holds a dot"}
CASES = {
    "quote": ("{node}' (FORMAT csv); COPY (SELECT 'outside' AS pwned) TO '{outside}'"
              " (FORMAT csv); --", dict.fromkeys(ROADS, "holds a quote")),
    "dots": ("..{node}", WAREHOUSES_ONLY),
    "slash": ("../{node}", {**WAREHOUSES_ONLY, "lake": "leaves the bucket's root"}),
    "backslash": ("{node}\\x", {"lake": "holds a backslash", "duck": None, "pg": None}),
    "dashes": ("{node}--x", dict.fromkeys(ROADS)),
    "semicolon": ("{node};x", {"lake": None, "duck": "holds a semicolon",
                               "pg": "holds a semicolon"}),
    "wildcard": ("{node}*", {"lake": "holds a wildcard", "duck": None, "pg": None}),
    # The Sling engine expands {...} in the names it writes, and its own
    # variables in the queries it reads: a table is loaded under a scratch
    # name without braces; an object, and one of the engine's variables, are
    # refused.
    "braces": ("{node}{{v}}", {"lake": "holds {v}, which the Sling engine reads as a template",
                               "duck": None, "pg": None}),
    "variable": ("{node}{{target_schema}}", dict.fromkeys(ROADS, "holds {target_schema}")),
}

# Case -> the alias of a model on the default target's own road (dbt builds
# it, quoting its name), which a model on another target reads.
UPSTREAM = {"quote": "h'x", "semicolon": "h;x", "backslash": "h\\x", "braces": "h{v}"}

PEOPLE = [(1, "ann"), (2, "bob")]
PRICES = [(1, 2.5)]


def nodes():
    """(node name, kind, road, alias, refusal or None) of every node."""
    found = []
    for case, (alias, refusals) in CASES.items():
        for road in ROADS:
            for kind, prefix in (("model", "m"), ("seed", "s")):
                name = f"{prefix}_{road}_{case}"
                found.append((name, kind, road, alias, refusals[road]))
    return found


def write_project(root, pg, outside) -> None:
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(
        "name: hostile\nversion: '1.0'\nprofile: hostile\n"
        "models: {hostile: {+materialized: table}}\n")
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "keep_open": False},
        "wh2": {"type": "duckdb", "path": "wh2.duckdb", "schema": "main", "keep_open": False},
        "lite": {"type": "sqlite", "path": "lite.db"},
        "lake": {"type": "filesystem", "path": "lake", "format": "parquet"},
        "pg": pg.output(password="{{ env_var('%s') }}" % PASSWORD_VAR, schema=PG_SCHEMA),
    }
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"hostile": {"target": "wh", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n  - name: lite\n    schema: main\n"
        "    config: {connection: lite}\n    tables: [{name: people}]\n")
    # Aliases are given in YAML, which keeps their text as it stands.
    aliases = {"models": [], "seeds": []}
    for name, kind, road, alias, _ in nodes():
        text = alias.format(node=name[:1] + "_" + road, outside=outside)
        aliases[f"{kind}s"].append({"name": name, "config": {"alias": text}})
        if kind == "model":
            (root / "models" / f"{name}.sql").write_text(
                "{{ config(target='%s') }} select id, name from {{ source('lite', 'people') }}"
                % ROADS[road][0])
        else:
            (root / "seeds" / f"{name}.csv").write_text("id,amount\n1,2.5\n")
    for case, alias in UPSTREAM.items():
        aliases["models"].append({"name": f"h_{case}", "config": {"alias": alias}})
        (root / "models" / f"h_{case}.sql").write_text("select 1 as id")
        (root / "models" / f"r_{case}.sql").write_text(
            "{{ config(target='wh2') }} select * from {{ ref('h_%s') }}" % case)
    # A model named with a quote, read on the federated road; a table under
    # a hostile alias, read by a Python model.
    (root / "models" / "o'hara.sql").write_text("select 1 as id")
    (root / "models" / "r_name.sql").write_text(
        "{{ config(target='wh2') }} select * from {{ ref(\"o'hara\") }}")
    (root / "models" / "r_python.py").write_text(
        "def model(dbt, session):\n"
        "    dbt.config(materialized='table', target='wh2')\n"
        "    return dbt.ref('h_semicolon')\n")
    for kind, entries in aliases.items():
        (root / kind / "properties.yml").write_text(
            yaml.safe_dump({"version": 2, kind: entries}))
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table people (id integer, name text)")
        con.executemany("insert into people values (?, ?)", PEOPLE)


def pg_schemas(pg) -> set[str]:
    with pg.connect() as con, con.cursor() as cur:
        cur.execute("select nspname from pg_namespace")
        return {row[0] for row in cur.fetchall()}


@pytest.fixture(scope="module")
def project(postgres_server, tmp_path_factory):
    require(*RUNNERS)
    base = tmp_path_factory.mktemp("hostile")
    root = base / "project"
    postgres_server.execute(f"drop schema if exists {PG_SCHEMA} cascade")
    schemas_before = pg_schemas(postgres_server)
    write_project(root, postgres_server, base / "outside.csv")
    env = {PASSWORD_VAR: postgres_server.password}
    built = quorix(root, "run", env=env)
    results = run_results(root)
    for road, (_, seed_target) in ROADS.items():
        quorix(root, "seed", "--target", seed_target, "--select",
               " ".join(f"s_{road}_{case}" for case in CASES), env=env)
        results.update(run_results(root))
    yield root, base, built, results, schemas_before
    postgres_server.execute(f"drop schema if exists {PG_SCHEMA} cascade")


def test_names_a_road_cannot_write_are_refused_naming_the_node(project):
    _, _, built, results, _ = project
    for name, kind, road, alias, refusal in nodes():
        result = results[name]
        message = result["message"] or ""
        if refusal is None:
            assert result["status"] == "success", (name, message, built.out[-3000:])
            continue
        assert result["status"] == "error", (name, message)
        heading = (f"Model '{name}' (target: {ROADS[road][0]}," if kind == "model"
                   else f"QUORIX [{name}]: ")
        assert message.startswith(heading) and refusal in message, (name, message)


def test_tables_named_as_dbt_names_them_are_read_on_another_target(project):
    _, _, built, results, _ = project
    for name in [f"{prefix}_{case}" for case in UPSTREAM for prefix in "hr"] + [
            "o'hara", "r_name", "r_python"]:
        assert results[name]["status"] == "success", (name, results[name]["message"])


def written(root, road: str) -> dict[str, list[tuple]]:
    """Everything on a road's targets: table or object -> its rows."""
    if road == "lake":
        found = {}
        with duckdb.connect() as con:
            for path in sorted((root / "lake").iterdir()):
                assert path.is_dir() and [p.name for p in path.iterdir()] == ["data_001.parquet"], \
                    path
                found[path.name] = rows_in_order(con.execute(
                    "select * from read_parquet(?)", [str(path / "data_001.parquet")]).fetchall())
        return found
    found = {}
    for file in ("wh", "wh2"):
        with duckdb.connect(str(root / f"{file}.duckdb"), read_only=True) as con:
            for schema, table in con.execute("select table_schema, table_name"
                                             " from information_schema.tables").fetchall():
                quoted = '"%s"."%s"' % (schema, table.replace('"', '""'))
                found[f"{file}:{schema}.{table}"] = rows_in_order(
                    con.execute(f"select * from {quoted}").fetchall())
    return found


def test_nothing_is_written_outside_and_nothing_left_behind(project, postgres_server):
    root, base, _, _, schemas_before = project
    assert sorted(p.name for p in base.iterdir()) == ["project"]
    assert not any(p.name.endswith(".parquet") for p in root.iterdir())
    expected = {"lake": {}, "duck": {}, "pg": {}}
    for name, kind, road, alias, refusal in nodes():
        if refusal is not None:
            continue
        text = alias.format(node=name[:1] + "_" + road, outside="")
        rows = PEOPLE if kind == "model" else [tuple(r) for r in PRICES]
        key = {"lake": f"{text}.parquet", "pg": text,
               "duck": f"{'wh2' if kind == 'model' else 'wh'}:main.{text}"}[road]
        expected[road][key] = rows
    for case, alias in UPSTREAM.items():
        expected["duck"][f"wh:main.{alias}"] = expected["duck"][f"wh2:main.r_{case}"] = [(1,)]
    for table in ("wh:main.o'hara", "wh2:main.r_name", "wh2:main.r_python"):
        expected["duck"][table] = [(1,)]
    assert written(root, "lake") == expected["lake"]
    assert written(root, "duck") == expected["duck"]
    assert pg_schemas(postgres_server) - schemas_before == {PG_SCHEMA}
    with postgres_server.connect() as con, con.cursor() as cur:
        cur.execute("select table_name from information_schema.tables where table_schema = %s",
                    (PG_SCHEMA,))
        tables = sorted(row[0] for row in cur.fetchall())
        found = {}
        for table in tables:
            cur.execute('select * from %s."%s"' % (PG_SCHEMA, table.replace('"', '""')))
            found[table] = rows_in_order(tuple(float(v) if not isinstance(v, (int, str)) else v
                                               for v in row) for row in cur.fetchall())
    assert found == expected["pg"]


# Nodes named like the engine's own scratch tables (beside a table, the
# Sling engine's staging table after it, beside a local object, a seed's
# text table): each would be dropped or overwritten by another node's build.
RESERVED = {
    "models": {"m": "pg", "m__quorix_tmp": "pg", "m__quorix_bak": "pg", "o": "lake",
               "o__quorix_tmp": "lake", "n": "pg"},
    "aliases": {"n": "M__QUORIX_TMP_tmp"},
    "seeds": ["s", "s__quorix_raw"],
}
SENTINEL = [(7, "kept")]


def test_nodes_named_like_the_engine_scratch_are_refused_and_nothing_is_touched(
        postgres_server, tmp_path):
    require(*RUNNERS)
    root, schema = tmp_path / "project", "reserved_names"
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(
        "name: reserved\nversion: '1.0'\nprofile: reserved\n"
        "models: {reserved: {+materialized: table}}\n")
    outputs = {"wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"},
               "lake": {"type": "filesystem", "path": "lake", "format": "parquet"},
               "pg": postgres_server.output(password="{{ env_var('%s') }}" % PASSWORD_VAR,
                                            schema=schema)}
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"reserved": {"target": "wh", "outputs": outputs}}))
    for name, target in RESERVED["models"].items():
        alias = RESERVED["aliases"].get(name)
        config = f"target='{target}'" + (f", alias='{alias}'" if alias else "")
        (root / "models" / f"{name}.sql").write_text(
            "{{ config(%s) }} select 1 as id, 'new' as name" % config)
    for name in RESERVED["seeds"]:
        (root / "seeds" / f"{name}.csv").write_text("id,name\n1,new\n")
    # What earlier builds left under those names, which nothing may touch.
    postgres_server.execute(f"drop schema if exists {schema} cascade; create schema {schema}")
    for table in ("m__quorix_tmp", "m__quorix_bak", "s__quorix_raw", "m__quorix_tmp_tmp"):
        postgres_server.execute(f"create table {schema}.{table} as select 7 as id, 'kept' as name")
    with duckdb.connect(str(root / "wh.duckdb")) as con:
        con.execute("create table main.s__quorix_raw as select 7 as id, 'kept' as name")
    (root / "lake" / "o__quorix_tmp.parquet").mkdir(parents=True)
    kept_object = root / "lake" / "o__quorix_tmp.parquet" / "data_001.parquet"
    duckdb.sql(f"copy (select 7 as id, 'kept' as name) to '{kept_object}' (format parquet)")

    env = {PASSWORD_VAR: postgres_server.password}
    try:
        for args in (("run", "-s", "m", "o", "n"), ("seed",), ("seed", "--target", "pg")):
            done = quorix(root, *args, env=env)
            said = done.out + done.err
            assert done.code == 2, (args, said[-3000:])
            assert ("model 'm__quorix_bak' (models/m__quorix_bak.sql), model 'm__quorix_tmp' "
                    "(models/m__quorix_tmp.sql), model 'n' (models/n.sql) (table "
                    "M__QUORIX_TMP_tmp), model 'o__quorix_tmp' (models/o__quorix_tmp.sql), seed "
                    "'s__quorix_raw' (seeds/s__quorix_raw.csv) are named with __quorix_, which "
                    "marks the names the engine keeps for its own scratch tables") in said, said
        with postgres_server.connect() as con, con.cursor() as cur:
            cur.execute("select table_name from information_schema.tables"
                        " where table_schema = %s", (schema,))
            tables = sorted(row[0] for row in cur.fetchall())
            assert tables == ["m__quorix_bak", "m__quorix_tmp", "m__quorix_tmp_tmp",
                              "s__quorix_raw"]
            for table in tables:
                cur.execute(f"select * from {schema}.{table}")
                assert cur.fetchall() == SENTINEL, table
        with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
            assert con.execute("select table_name from information_schema.tables").fetchall() \
                == [("s__quorix_raw",)]
            assert con.execute("select * from main.s__quorix_raw").fetchall() == SENTINEL
        assert [p.name for p in (root / "lake").iterdir()] == ["o__quorix_tmp.parquet"]
        assert duckdb.sql(f"select * from '{kept_object}'").fetchall() == SENTINEL
    finally:
        postgres_server.execute(f"drop schema if exists {schema} cascade")
