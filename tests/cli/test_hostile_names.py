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

# A result column whose name holds SQL, on each target kind: model -> (its
# config, the refusal or None where it arrives as it stands). The Sling engine
# cuts its statements at semicolons, quoted names included: nothing of the
# name may run, and the sentinel tables named in it stay.
HOSTILE_COLUMN = "x;drop table victim;y"
COLUMN_MODELS = {
    "col_pg": ("target='pg'", None),
    "col_pg_inc": ("target='pg', materialized='incremental', unique_key='id'", None),
    "col_duck": ("target='wh2'", None),
    "col_lake": ("target='lake'", None),
    "col_lite": ("target='lite'", f'column name "{HOSTILE_COLUMN}" holds a semicolon, at which'
                 " the Sling engine cuts its statements on sqlite"),
}
# Models that read the table on PostgreSQL back through the cache.
READ_BACK = {"col_read", "col_python"}
VICTIM = [(7, "kept")]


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
    for name, (config, _) in COLUMN_MODELS.items():
        (root / "models" / f"{name}.sql").write_text(
            "{{ config(%s) }} select id, name as \"%s\" from {{ source('lite', 'people') }}"
            % (config, HOSTILE_COLUMN))
    # The table on PostgreSQL read back through the cache, by SQL and by a
    # Python model.
    (root / "models" / "col_read.sql").write_text(
        "{{ config(target='wh2') }} select * from {{ ref('col_pg') }}")
    (root / "models" / "col_python.py").write_text(
        "def model(dbt, session):\n"
        "    dbt.config(materialized='table', target='wh2')\n"
        "    return dbt.ref('col_pg')\n")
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
        con.execute("create table victim (id integer, name text)")
        con.executemany("insert into victim values (?, ?)", VICTIM)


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
    postgres_server.execute(f"create schema {PG_SCHEMA}")
    postgres_server.execute(f"create table {PG_SCHEMA}.victim as"
                            " select 7 as id, 'kept'::text as name")
    # Every statement of the engine's sessions is logged from here on.
    log = postgres_server.execute("select setting from pg_settings"
                                  " where name = 'data_directory'")[0][0] + "/../server.log"
    logged_from = postgres_server.execute("select size from pg_stat_file(%s)", (log,))[0][0]
    postgres_server.execute(f"alter role {postgres_server.user} set log_statement = 'all'")
    try:
        built = quorix(root, "run", env=env)
        results = run_results(root)
        # The incremental model's second run merges into its table.
        quorix(root, "run", "--select", "col_pg_inc", env=env)
        results["col_pg_inc"] = run_results(root)["col_pg_inc"]
    finally:
        postgres_server.execute(f"alter role {postgres_server.user} reset log_statement")
    statements = postgres_server.execute("select pg_read_file(%s, %s, 1000000000)",
                                         (log, logged_from))[0][0]
    for road, (_, seed_target) in ROADS.items():
        quorix(root, "seed", "--target", seed_target, "--select",
               " ".join(f"s_{road}_{case}" for case in CASES), env=env)
        results.update(run_results(root))
    yield root, base, built, results, schemas_before, statements
    postgres_server.execute(f"drop schema if exists {PG_SCHEMA} cascade")


def test_names_a_road_cannot_write_are_refused_naming_the_node(project):
    _, _, built, results, _, _ = project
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
    _, _, built, results, _, _ = project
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
    root, base, _, _, schemas_before, _ = project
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
    expected["pg"].update(col_pg=PEOPLE, col_pg_inc=PEOPLE, victim=VICTIM)
    for table in ("col_duck", "col_read", "col_python"):
        expected["duck"][f"wh2:main.{table}"] = PEOPLE
    expected["lake"]["col_lake.parquet"] = PEOPLE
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


def test_a_column_name_never_runs_as_sql(project, postgres_server):
    root, _, built, results, _, statements = project
    for name in [*COLUMN_MODELS, *READ_BACK]:
        refusal, message = COLUMN_MODELS.get(name, (None, None))[1], results[name]["message"] or ""
        if refusal is None:
            assert results[name]["status"] == "success", (name, message, built.out[-3000:])
        else:
            assert results[name]["status"] == "error" and refusal in message, (name, message)
    # The name arrives as it stands, with its values, on every target.
    for table in ("col_pg", "col_pg_inc"):
        assert postgres_server.execute(
            "select column_name, data_type from information_schema.columns where table_schema"
            " = %s and table_name = %s order by ordinal_position", (PG_SCHEMA, table)) == [
            ("id", "bigint"), (HOSTILE_COLUMN, "text")], table
    with duckdb.connect(str(root / "wh2.duckdb"), read_only=True) as con:
        for table in ("col_duck", "col_read", "col_python"):
            assert con.execute("select column_name, data_type from information_schema.columns"
                               " where table_name = ? order by ordinal_position", [table]
                               ).fetchall() == [("id", "BIGINT"), (HOSTILE_COLUMN, "VARCHAR")]
    described = duckdb.sql("describe select * from read_parquet(?)", params=[
        str(root / "lake" / "col_lake.parquet" / "data_001.parquet")]).fetchall()
    assert [row[:2] for row in described] == [("id", "BIGINT"), (HOSTILE_COLUMN, "VARCHAR")]
    # The sentinels stand, and no statement ran a piece of the name.
    assert sorted(postgres_server.execute(f"select * from {PG_SCHEMA}.victim")) == VICTIM
    with sqlite3.connect(root / "lite.db") as con:
        assert con.execute("select * from victim").fetchall() == VICTIM
    assert f"alter role {postgres_server.user} reset log_statement" in statements
    pieces = statements.split("drop table victim")
    assert all(piece.endswith("x;") and rest.startswith(";y")
               for piece, rest in zip(pieces, pieces[1:])), statements[-5000:]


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
