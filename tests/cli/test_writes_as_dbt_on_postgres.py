"""What a load leaves on PostgreSQL, compared with what dbt-postgres leaves:
a seed loaded again keeps the views that read its table (its rows replaced
in place, as `dbt seed` does); an incremental load widens a string column
shorter than its new rows' text as dbt does (same type, same position),
and one that fails leaves the table and its views as dbt's one transaction
does; a change another writer commits while the engine loads is no part of
the state recorded for the cache, so that the next run reads the table as
the target holds it, as dbt's `{{ this }}` does; another session's open
INSERT holds no load that dbt's would not wait for, and a wait that dbt's
statements make too is named while it lasts; a model's columns take the
names PostgreSQL gives its select list, and on_schema_change leaves the
columns as dbt does."""

from __future__ import annotations

import os
import shutil
import sqlite3
import subprocess
import threading

import duckdb
import pytest
import yaml

from ..conftest import wait_until
from .conftest import QUORIX, RUNNERS, plain_dbt, quorix, require, run_results

pytestmark = pytest.mark.postgres

# One schema for each tool: the engine's and dbt's tables side by side.
SCHEMAS = {"quorix": "dbtlike_q", "dbt": "dbtlike_d"}

INCREMENTAL_SQL = """
{{ config(materialized='incremental', incremental_strategy='append') }}
select id, name, id * 10 as tens from {{ source('src', 'names') }}
{% if is_incremental() %}
where id > (select max(id) from {{ this }})
{% endif %}
"""

# The model a writer edits during its load: its own source table.
WRITER_SQL = """
{{ config(materialized='incremental', incremental_strategy='append') }}
select id, name from {{ source('src', 'SOURCE') }}
where id > {% if is_incremental() %}(select max(id) from {{ this }}){% else %}0{% endif %}
"""


# The models that another session writes into while the engine loads.
WRITTEN = ("held", "idle")


def write_project(root, pg, schema, source):
    """A project with a seed `people` and incremental models over the source
    table `names`, on PostgreSQL (`schema`). The source is on SQLite
    (`lite`, which the engine federates into PostgreSQL), on PostgreSQL
    beside the models (`pg`), or there while the project's default target is
    a DuckDB file (`remote`: the engine runs the models on PostgreSQL, their
    own target)."""
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(
        "name: dbtlike\nversion: '1.0'\nprofile: dbtlike\nseed-paths: [seeds]\n")
    outputs = {"pg": pg.output(schema=schema)}
    source_config, model_config = {}, ""
    if source == "lite":
        outputs["lite"] = {"type": "sqlite", "path": str(root / "lite.db")}
        source_config = {"config": {"connection": "lite"}}
    if source == "remote":
        outputs["wh"] = {"type": "duckdb", "path": str(root / "wh.duckdb"), "schema": "main"}
        source_config = {"config": {"connection": "pg"}}
        model_config = "{{ config(target='pg') }}"
    (root / "profiles.yml").write_text(yaml.safe_dump({"dbtlike": {
        "target": "wh" if source == "remote" else "pg", "outputs": outputs}}))
    tables = [{"name": "names"}] + ([{"name": f"{model}_src"} for model in WRITTEN]
                                    if source == "lite" else [])
    (root / "models" / "sources.yml").write_text(yaml.safe_dump({"version": 2, "sources": [
        {"name": "src", "schema": "main" if source == "lite" else f"{schema}_src",
         "tables": tables, **source_config}]}))
    for size in (5, 20):
        (root / "models" / f"inc{size}.sql").write_text(model_config + INCREMENTAL_SQL)


def run(tool, root, *args):
    if tool == "quorix":
        done = quorix(root, *args)
        return done.code, done.out + done.err
    done = plain_dbt(root, *args)
    return done.returncode, done.stdout + done.stderr


def on_pg(pg, sql):
    return [tuple(row) for row in pg.execute(sql) or []]


def columns(pg, schema, table):
    return on_pg(pg, "select column_name, data_type, character_maximum_length"
                     " from information_schema.columns"
                     f" where table_schema = '{schema}' and table_name = '{table}'"
                     " order by ordinal_position")


def source_schema(pg, schema):
    pg.execute(f"drop schema if exists {schema}_src cascade")
    pg.execute(f"create schema {schema}_src")
    pg.execute(f"create table {schema}_src.names (id integer, name text)")


@pytest.fixture(scope="module")
def projects(postgres_server, tmp_path_factory):
    """The same project for the engine and for plain dbt, each on its own
    schema, with the source on PostgreSQL (dbt can read it there)."""
    require(*RUNNERS)
    base = tmp_path_factory.mktemp("dbtlike")
    made = {}
    for tool, schema in SCHEMAS.items():
        postgres_server.execute(f"drop schema if exists {schema} cascade")
        source_schema(postgres_server, schema)
        made[tool] = base / tool
        write_project(made[tool], postgres_server, schema, "pg")
    yield made
    for schema in SCHEMAS.values():
        postgres_server.execute(f"drop schema if exists {schema} cascade")
        postgres_server.execute(f"drop schema if exists {schema}_src cascade")
    shutil.rmtree(base, ignore_errors=True)


def write_seed(root, rows, header="id,name"):
    (root / "seeds" / "people.csv").write_text(
        header + "\n" + "".join(",".join(map(str, row)) + "\n" for row in rows))


# (arguments of the second seed, its header): the view stays, as dbt keeps
# it (rows replaced in place); a file with a column the table lacks fails as
# in dbt, the table keeping its rows and its view.
SEED_CASES = {
    "in-place": ((), "id,name"),
    "new-column": ((), "id,name,extra"),
}


@pytest.mark.parametrize("case", list(SEED_CASES))
def test_a_seed_loaded_again_keeps_the_views_dbt_keeps(projects, postgres_server, case):
    args, header = SEED_CASES[case]
    pg = postgres_server
    seen, texts = {}, {}
    for tool, root in projects.items():
        schema = SCHEMAS[tool]
        write_seed(root, [(1, "ann"), (2, "bob"), (3, "cy")])
        code, text = run(tool, root, "seed", "--full-refresh")
        assert code == 0, text[-3000:]
        pg.execute(f"create view {schema}.people_view as select id, name from {schema}.people")
        extra = [",x"] * 3 if header.endswith("extra") else [""] * 3
        write_seed(root, [(4, "dee" + extra[0]), (5, "eve" + extra[1]), (6, "fay" + extra[2])],
                   header)
        code, text = run(tool, root, "seed", *args)
        views = on_pg(pg, "select table_name from information_schema.views"
                          f" where table_schema = '{schema}'")
        texts[tool] = text
        seen[tool] = (code == 0, views, on_pg(pg, f"select * from {schema}.people order by id"),
                      columns(pg, schema, "people"))
        pg.execute(f"drop view if exists {schema}.people_view")
    assert seen["quorix"] == seen["dbt"]
    kept, views, rows, _ = seen["quorix"]
    assert (kept, bool(views)) == {"in-place": (True, True), "new-column": (False, True)}[case]
    assert rows == ([(1, "ann"), (2, "bob"), (3, "cy")] if case == "new-column"
                    else [(4, "dee"), (5, "eve"), (6, "fay")])
    if case == "new-column":
        assert "do not fit table dbtlike_q.people" in texts["quorix"]


@pytest.fixture(scope="module")
def engine_projects(postgres_server, tmp_path_factory):
    """The engine's projects whose new rows reach PostgreSQL by its own
    roads: from the cache (a SQLite source), and on PostgreSQL as the
    models' own target beside a DuckDB default target."""
    require(*RUNNERS)
    base = tmp_path_factory.mktemp("dbtlike_roads")
    made = {}
    for road, source in (("cache", "lite"), ("remote", "remote")):
        schema = f"dbtlike_{road}"
        postgres_server.execute(f"drop schema if exists {schema} cascade")
        made[road] = (base / road, schema)
        write_project(base / road, postgres_server, schema, source)
    source_schema(postgres_server, "dbtlike_remote")
    root = made["cache"][0]
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table names (id integer, name text)")
        for model in WRITTEN:
            (root / "models" / f"{model}.sql").write_text(
                WRITER_SQL.replace("SOURCE", f"{model}_src"))
            con.execute(f"create table {model}_src (id integer, name text)")
    yield made
    for road in made:
        postgres_server.execute(f"drop schema if exists dbtlike_{road} cascade")
    postgres_server.execute("drop schema if exists dbtlike_remote_src cascade")
    shutil.rmtree(base, ignore_errors=True)


def source_filler(pg, root, schema):
    """Adds rows to the source `names` of the project (SQLite or
    PostgreSQL); None empties it."""
    def fill(rows):
        if (root / "lite.db").exists():
            with sqlite3.connect(root / "lite.db") as con:
                if rows is None:
                    con.execute("delete from names")
                else:
                    con.executemany("insert into names values (?, ?)", rows)
        elif rows is None:
            pg.execute(f"delete from {schema}_src.names")
        else:
            pg.execute(f"insert into {schema}_src.names values "
                       + ", ".join(f"({i}, '{name}')" for i, name in rows))
    return fill


def widen_case(pg, tool, root, schema, size, add_rows):
    """Builds inc<size> with short names (from an empty source), makes its
    name column varchar(<size>) as a user would, and loads rows with longer
    names."""
    pg.execute(f"drop table if exists {schema}.inc{size}")
    add_rows(None)
    add_rows([(1, "ab"), (2, "cd")])
    code, text = run(tool, root, "run", "-s", f"inc{size}")
    assert code == 0, text[-3000:]
    pg.execute(f"alter table {schema}.inc{size} alter column name type varchar({size})")
    add_rows([(3, "longer!!")])  # beyond 5 characters, within 20
    code, text = run(tool, root, "run", "-s", f"inc{size}")
    assert code == 0, text[-3000:]
    return (columns(pg, schema, f"inc{size}"),
            on_pg(pg, f"select id, name, tens from {schema}.inc{size} order by id"))


@pytest.mark.parametrize("size", [5, 20])
@pytest.mark.parametrize("road", ["cache", "remote"])
def test_an_incremental_load_widens_string_columns_as_dbt(projects, engine_projects,
                                                          postgres_server, road, size):
    pg = postgres_server
    dbt_root, dbt_schema = projects["dbt"], SCHEMAS["dbt"]
    dbt_made = widen_case(pg, "dbt", dbt_root, dbt_schema, size,
                          source_filler(pg, dbt_root, dbt_schema))
    root, schema = engine_projects[road]
    made = widen_case(pg, "quorix", root, schema, size, source_filler(pg, root, schema))
    # The id of a SQLite source arrives as bigint on the cache's road: only
    # the widened column's type is compared there.
    (made_columns, made_rows), (dbt_columns, dbt_rows) = made, dbt_made
    assert [c[0] for c in made_columns] == [c[0] for c in dbt_columns] == ["id", "tens", "name"]
    assert made_columns[-1] == dbt_columns[-1] == ("name", "character varying", 256)
    assert made_rows == dbt_rows


def failed_widen_case(pg, tool, root, schema, add_rows):
    """Builds inc5 with short names, makes its name column varchar(3) with a
    user's view reading it, and loads a name too long even for the
    varchar(256) that dbt widens it to: the run fails. What the table and
    the view are afterwards."""
    pg.execute(f"drop table if exists {schema}.inc5 cascade")
    add_rows(None)
    add_rows([(1, "ab"), (2, "cd")])
    code, text = run(tool, root, "run", "-s", "inc5")
    assert code == 0, text[-3000:]
    pg.execute(f"alter table {schema}.inc5 alter column name type varchar(3)")
    pg.execute(f"create view {schema}.inc5_names as select id, name from {schema}.inc5")
    add_rows([(3, "n" * 300)])
    code, text = run(tool, root, "run", "-s", "inc5")
    assert code != 0, text[-3000:]
    made = (columns(pg, schema, "inc5"), on_pg(pg, f"select * from {schema}.inc5_names order by id"))
    pg.execute(f"drop view {schema}.inc5_names")
    return made


@pytest.mark.parametrize("road", ["cache", "remote"])
def test_a_failed_incremental_load_leaves_the_table_as_dbt(projects, engine_projects,
                                                           postgres_server, road):
    """dbt widens the column and loads the rows in one transaction: the
    failed load leaves the column's type and place, and the user's view
    that its widening drops (DROP COLUMN ... CASCADE), as they were."""
    pg = postgres_server
    dbt_root, dbt_schema = projects["dbt"], SCHEMAS["dbt"]
    dbt_columns, dbt_rows = failed_widen_case(pg, "dbt", dbt_root, dbt_schema,
                                              source_filler(pg, dbt_root, dbt_schema))
    root, schema = engine_projects[road]
    made_columns, made_rows = failed_widen_case(pg, "quorix", root, schema,
                                                source_filler(pg, root, schema))
    assert [c[0] for c in made_columns] == [c[0] for c in dbt_columns] == ["id", "name", "tens"]
    assert made_columns[1] == dbt_columns[1] == ("name", "character varying", 3)
    assert made_rows == dbt_rows == [(1, "ab"), (2, "cd")]


def source_rows(root, model):
    """Adds rows of the given ids to the SQLite source of `model`."""
    def add_rows(ids):
        with sqlite3.connect(root / "lite.db") as con:
            con.executemany(f"insert into {model}_src values (?, ?)",
                            [(i, f"n{i}") for i in ids])
    return add_rows


def first_run(pg, root, model):
    """Builds `model` from 100 source rows, then adds 100 more; the adder
    of source rows and a session of its own, not yet committing."""
    add_rows = source_rows(root, model)
    add_rows(range(1, 101))
    done = quorix(root, "run", "-s", model)
    assert done.code == 0, done.out[-3000:] + done.err
    add_rows(range(101, 201))
    session = pg.connect()
    session.autocommit = False
    return add_rows, session


def open_insert(session, table, values):
    """Leaves the session's INSERT into `table` open (idle in transaction);
    the session's server pid."""
    with session.cursor() as cur:
        cur.execute(f"insert into {table} values {values}")
        cur.execute("select pg_backend_pid()")
        return cur.fetchone()[0]


def start_run(root, model):
    return subprocess.Popen([str(QUORIX), "run", "-s", model], cwd=root,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env={**os.environ, "DBT_USE_COLORS": "false"})


def test_a_change_committed_during_the_load_is_seen_by_the_next_run(engine_projects,
                                                                    postgres_server):
    """A transaction updated row 1 of the model's table before the load
    began and commits while the engine fills its temporary table: the next
    run's `{{ this }}` reads the table with that change, as dbt's would."""
    pg = postgres_server
    root, schema = engine_projects["cache"]
    add_rows, session = first_run(pg, root, "held")
    try:
        with session.cursor() as cur:
            cur.execute(f"update {schema}.held set id = 100000 where id = 1")
        loading = start_run(root, "held")
        try:
            # The engine's scratch tables beside the model's table appear
            # once it loads the new rows.
            wait_until(lambda: loading.poll() is not None or on_pg(
                pg, "select 1 from pg_class c join pg_namespace n on n.oid = c.relnamespace"
                    f" where n.nspname = '{schema}' and c.relname like 'held\\_\\_quorix%'"),
                120, "the engine loading held's new rows")
            session.commit()
            out, _ = loading.communicate(timeout=240)
        finally:
            if loading.poll() is None:
                loading.kill()
                loading.wait(timeout=30)
        assert loading.returncode == 0, out[-3000:]
    finally:
        session.rollback()
        session.close()
    assert on_pg(pg, f"select count(*), max(id) from {schema}.held") == [(200, 100000)]
    add_rows(range(201, 206))
    done = quorix(root, "run", "-s", "held")
    assert done.code == 0, done.out[-3000:] + done.err
    # dbt's {{ this }}: max(id) is 100000, no source row is above it.
    assert run_results(root)["held"]["message"] == "SELECT 0 (incremental)"
    assert on_pg(pg, f"select count(*), max(id) from {schema}.held") == [(200, 100000)]


# Select lists over the source `orders` (order_id, kind, code): the columns
# PostgreSQL names from each (an alias folds unless quoted, a function's
# name, `?column?`, a star through a CTE or a subquery), whatever the SQL
# quotes elsewhere (an inner query, a literal, a comment). `twice` names two
# columns `?column?`, which PostgreSQL refuses.
SELECT_LISTS = {
    "alias_folds": 'select "OrderId" as OrderId, code as "Code"'
                   ' from (select order_id as "OrderId", code from {src}) s',
    "inner_quoted": "select kind as Kind, '\"Kind\"' as note from {src}"
                    ' where exists (select 1 as "Kind") -- "Kind"',
    "cte_star": 'with c as (select order_id as "OrderId", kind as "KIND" from {src}),'
                ' d as (select "OrderId" as OrderId, "KIND" from c) select * from d',
    "subquery_star": 'select s.*, 1 from (select code as "Code", order_id from {src}) as s(c2)',
    "table_star": "select * from {src}",
    "functions": "select count(*), upper(code), max(order_id) + 1, code::text,"
                 " coalesce(kind, 'x'), now()::date as Day, trim(kind),"
                 " extract(year from now()), (select max(order_id) from {src})"
                 " from {src} group by code, kind",
    "cases": "select case when code = 'a' then 1 end, case when code = 'a' then 1 else order_id"
             ' end, 1::int, true as "On" from {src}',
    "union": "select order_id as Id, code from {src} union all select 1, 'x'",
    "twice": "select 1, 2 from {src}",
}
ORDERS = ["create table orders (order_id integer, kind text, code text)",
          "insert into orders values (1, 'k', 'a')"]


@pytest.fixture(scope="module")
def named_projects(postgres_server, tmp_path_factory):
    """The engine's project, its source in a DuckDB file and its models on
    PostgreSQL (through the cache), and dbt's twin with the same table on
    PostgreSQL; one table model per select list, each tool on its own
    schema."""
    require(*RUNNERS)
    pg = postgres_server
    base = tmp_path_factory.mktemp("dbtnames")
    made = {}
    for tool, schema in SCHEMAS.items():
        schema = f"{schema}_names"
        pg.execute(f"drop schema if exists {schema} cascade")
        pg.execute(f"drop schema if exists {schema}_src cascade")
        root = made[tool] = base / tool
        (root / "models").mkdir(parents=True)
        (root / "dbt_project.yml").write_text(
            "name: dbtnames\nversion: '1.0'\nprofile: dbtnames\n"
            "models: {dbtnames: {+materialized: table}}\n")
        outputs = {"pg": pg.output(schema=schema)}
        source = {"name": "src", "schema": f"{schema}_src", "tables": [{"name": "orders"}]}
        if tool == "quorix":
            outputs["wh"] = {"type": "duckdb", "path": "wh.duckdb", "schema": "main"}
            outputs["duck"] = {"type": "duckdb", "path": "src.duckdb", "schema": "main"}
            source.update(schema="main", config={"connection": "duck"})
            with duckdb.connect(str(root / "src.duckdb")) as con:
                for sql in ORDERS:
                    con.execute(sql)
        else:
            pg.execute(f"create schema {schema}_src")
            for sql in ORDERS:
                pg.execute(sql.replace("orders", f"{schema}_src.orders"))
        (root / "profiles.yml").write_text(yaml.safe_dump({"dbtnames": {
            "target": "wh" if tool == "quorix" else "pg", "outputs": outputs}}))
        (root / "models" / "sources.yml").write_text(
            yaml.safe_dump({"version": 2, "sources": [source]}))
        for name, sql in SELECT_LISTS.items():
            (root / "models" / f"{name}.sql").write_text(
                "{{ config(target='pg') }}\n" + sql.format(src="{{ source('src', 'orders') }}"))
    yield made
    for schema in SCHEMAS.values():
        pg.execute(f"drop schema if exists {schema}_names cascade")
        pg.execute(f"drop schema if exists {schema}_names_src cascade")
    shutil.rmtree(base, ignore_errors=True)


def test_a_models_columns_take_the_names_postgres_gives_its_select_list(named_projects,
                                                                        postgres_server):
    built = {}
    for tool, root in named_projects.items():
        code, text = run(tool, root, "run")
        assert code == 1, text[-3000:]
        schema = f"{SCHEMAS[tool]}_names"
        built[tool] = {name: [column[0] for column in columns(postgres_server, schema, name)]
                       for name in SELECT_LISTS}
        results = run_results(root)
        assert {name for name, result in results.items() if result["status"] != "success"} == {
            "twice"}, text[-3000:]
    assert built["quorix"] == built["dbt"]
    assert built["quorix"]["alias_folds"] == ["orderid", "Code"]
    assert built["quorix"]["twice"] == []
    message = run_results(named_projects["quorix"])["twice"]["message"]
    assert 'both take the name "?column?"' in message, message


# An incremental model per on_schema_change setting: first built from id,
# status, note and amount, then run with the columns of its second form.
LAYOUT_FIRST = "select id, status, note, amount"
LAYOUT_SECOND = {
    # note gone, twice new: dbt adds twice last and leaves status alone.
    "append_new_columns": "select id, status, amount, id * 2 as twice",
    # note dropped, twice added, amount's type changed: dbt moves amount last.
    "sync_all_columns": "select id, status, cast(amount as text) as amount, id * 2 as twice",
    "fail": "select id, status, amount, id * 2 as twice",
    "ignore": "select id, status, note, amount, id * 2 as twice",
}
LAYOUT_SQL = """
{{{{ config(materialized='incremental', incremental_strategy='append',
            on_schema_change='{setting}') }}}}
{select} from {{{{ source('src', 'orders') }}}}
{{% if is_incremental() %}} where id > (select max(id) from {{{{ this }}}}) {{% endif %}}
"""


def write_layout_models(root, step, remote):
    for setting, second in LAYOUT_SECOND.items():
        select = LAYOUT_FIRST if step == 0 else second
        (root / "models" / f"osc_{setting}.sql").write_text(
            ("{{ config(target='pg') }}" if remote else "")
            + LAYOUT_SQL.format(setting=setting, select=select))


@pytest.fixture(scope="module")
def layout_projects(postgres_server, tmp_path_factory):
    """The models of LAYOUT_SECOND in four projects, each on its own schema
    of PostgreSQL: plain dbt with the source `orders` on PostgreSQL (status
    varchar(10)), and the engine's remote road from there (a DuckDB default
    target); plain dbt with the status as text, and the engine's cache road
    from a SQLite source (whose text the cache holds without a length)."""
    require(*RUNNERS)
    base = tmp_path_factory.mktemp("dbtlike_layout")
    pg = postgres_server
    made = {}
    for name, source, status in (("dbt", "pg", "varchar(10)"), ("remote", "remote", "varchar(10)"),
                                 ("dbt_text", "pg", "text"), ("cache", "lite", "text")):
        schema = f"osc_{name}"
        root = base / name
        pg.execute(f"drop schema if exists {schema} cascade")
        pg.execute(f"drop schema if exists {schema}_src cascade")
        write_project(root, pg, schema, source)
        for model in ("inc5", "inc20"):
            (root / "models" / f"{model}.sql").unlink()
        (root / "models" / "sources.yml").write_text(
            (root / "models" / "sources.yml").read_text().replace("names", "orders"))
        columns = f"id integer, status {status}, note text, amount integer"
        if source == "lite":
            with sqlite3.connect(root / "lite.db") as con:
                con.execute(f"create table orders ({columns})")
        else:
            pg.execute(f"create schema {schema}_src")
            pg.execute(f"create table {schema}_src.orders ({columns})")
        made[name] = (root, schema)
    yield made
    for name in made:
        pg.execute(f"drop schema if exists osc_{name} cascade")
        pg.execute(f"drop schema if exists osc_{name}_src cascade")
    shutil.rmtree(base, ignore_errors=True)


def add_orders(pg, root, schema, rows):
    if (root / "lite.db").exists():
        with sqlite3.connect(root / "lite.db") as con:
            con.executemany("insert into orders values (?, ?, ?, ?)", rows)
    else:
        pg.execute(f"insert into {schema}_src.orders values "
                   + ", ".join(f"({i}, '{s}', '{n}', {a})" for i, s, n, a in rows))


def layout_runs(pg, name, root, schema):
    """Builds the models, adds a row and runs their second form: what each
    left (the second run's success, the columns as information_schema
    tells them, the rows)."""
    tool = "dbt" if name.startswith("dbt") else "quorix"
    write_layout_models(root, 0, name == "remote")
    add_orders(pg, root, schema, [(1, "new", "a", 10), (2, "paid", "b", 20)])
    code, text = run(tool, root, "run")
    assert code == 0, text[-3000:]
    write_layout_models(root, 1, name == "remote")
    add_orders(pg, root, schema, [(3, "shipped", "c", 30)])
    run(tool, root, "run")
    results = run_results(root)
    return {setting: (results[f"osc_{setting}"]["status"],
                      columns(pg, schema, f"osc_{setting}"),
                      on_pg(pg, f"select * from {schema}.osc_{setting} order by id"))
            for setting in LAYOUT_SECOND}


def test_on_schema_change_leaves_the_columns_as_dbt(layout_projects, postgres_server):
    """Each setting leaves the table's columns, their types and their places
    as dbt-postgres leaves them: on the remote road compared with dbt over
    the same source; on the cache's road, whose integers from SQLite are
    bigint, with dbt over a source whose status is text."""
    pg = postgres_server
    left = {name: layout_runs(pg, name, *layout_projects[name]) for name in layout_projects}

    def integers_as_dbt(seen):
        return {setting: (status, [(c, "integer" if t == "bigint" else t, n) for c, t, n in cols],
                          rows) for setting, (status, cols, rows) in seen.items()}

    assert left["remote"] == left["dbt"]
    assert integers_as_dbt(left["cache"]) == left["dbt_text"]
    appended, synced = left["dbt"]["append_new_columns"], left["dbt"]["sync_all_columns"]
    assert [c[:2] for c in appended[1]] == [
        ("id", "integer"), ("status", "character varying"), ("note", "text"),
        ("amount", "integer"), ("twice", "integer")]
    assert appended[1][1][2] == 10
    assert [c[:2] for c in synced[1]] == [
        ("id", "integer"), ("status", "character varying"), ("twice", "integer"),
        ("amount", "text")]
    assert left["dbt"]["fail"][0] == "error"


def test_an_idle_writer_holds_no_load(engine_projects, postgres_server):
    """Another session's INSERT into the model's table stays open (idle in
    transaction) while the engine appends: dbt's INSERT does not wait for
    it, and neither does the load. It records no state for the cache, so
    that the next run copies the table from the target (where the open
    rows may yet arrive). A reader goes on meanwhile."""
    pg = postgres_server
    root, schema = engine_projects["cache"]
    add_rows, session = first_run(pg, root, "idle")
    reader = pg.connect(options="-c statement_timeout=20000")
    try:
        writer_pid = open_insert(session, f"{schema}.idle", "(100000, 'open')")
        loading = start_run(root, "idle")
        try:
            def read():
                with reader.cursor() as cur:
                    cur.execute(f"select count(*) from {schema}.idle")
                    return cur.fetchone()[0]
            # The run ends while the session stays open (a load that waits
            # for it would not: the bound ends the test then).
            wait_until(lambda: read() >= 100 and loading.poll() is not None, 120,
                       "the run ending while another session's INSERT stays open")
        finally:
            if loading.poll() is None:
                loading.kill()
            out, _ = loading.communicate(timeout=60)
        assert loading.returncode == 0, out[-3000:]
    finally:
        session.rollback()
        session.close()
        reader.close()
    log = (root / "logs" / "quorix.log").read_text(errors="replace")
    assert f"pid {writer_pid} (idle in transaction" in log
    assert on_pg(pg, f"select count(*), max(id), md5(string_agg(name, ',' order by id))"
                     f" from {schema}.idle") == on_pg(
        pg, "select 200, 200, md5(string_agg('n' || g, ',' order by g))"
            " from generate_series(1, 200) g")
    add_rows(range(201, 206))
    done = quorix(root, "run", "-s", "idle")
    assert done.code == 0, done.out[-3000:] + done.err
    assert "its result is copied from target" in (root / "logs" / "quorix.log").read_text(
        errors="replace").split(f"pid {writer_pid} (idle in transaction")[-1]
    assert on_pg(pg, f"select count(*), max(id) from {schema}.idle") == [(205, 205)]


def test_a_wait_for_another_session_is_named(engine_projects, postgres_server):
    """The widening of a column waits, as dbt's ALTER TABLE does, for a
    session whose INSERT into the table stays open: within seconds the
    console names that session; once it ends, the load goes on."""
    pg = postgres_server
    root, schema = engine_projects["cache"]
    add_rows = source_filler(pg, root, schema)
    pg.execute(f"drop table if exists {schema}.inc20 cascade")
    add_rows(None)
    add_rows([(1, "ab")])
    done = quorix(root, "run", "-s", "inc20")
    assert done.code == 0, done.out[-3000:] + done.err
    pg.execute(f"alter table {schema}.inc20 alter column name type varchar(3)")
    add_rows([(2, "longer!!")])
    session = pg.connect()
    session.autocommit = False
    lines = []
    try:
        writer_pid = open_insert(session, f"{schema}.inc20", "(100, 'abc', 1000)")
        loading = start_run(root, "inc20")
        try:
            named = f"pid {writer_pid} (idle in transaction"
            reading = threading.Thread(target=lambda: lines.extend(loading.stdout), daemon=True)
            reading.start()
            wait_until(lambda: loading.poll() is not None or any(named in l for l in lines),
                       120, "the wait being named")
            assert any(named in line for line in lines), "".join(lines)[-3000:]
            session.rollback()
            loading.wait(timeout=120)
            reading.join(timeout=30)
        finally:
            if loading.poll() is None:
                loading.kill()
                loading.wait(timeout=30)
            loading.stdout.close()
        assert loading.returncode == 0, "".join(lines)[-3000:]
    finally:
        session.rollback()
        session.close()
    assert columns(pg, schema, "inc20")[-1] == ("name", "character varying", 256)
    assert on_pg(pg, f"select id, name from {schema}.inc20 order by id") == [
        (1, "ab"), (2, "longer!!")]
