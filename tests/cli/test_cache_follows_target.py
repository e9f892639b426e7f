"""The cache answers only for what its target holds: incremental models whose
table on the target changed since the cache followed it (another checkout
of the project writing into the same target, rows deleted by hand, a table
written by someone else), Python models reading an upstream model whose
result in the cache is of another target or left pending by a killed run,
and models with mixed-case column names whose result the cache lost. After
each, the target holds what dbt's own run would, and a result copied from
the target into the cache keeps the table's column names, order and types.

Targets: a DuckDB file other than the default (shared by the checkouts) and
PostgreSQL; the source is a SQLite file shared by the checkouts."""

from __future__ import annotations

import shutil
import sqlite3
import textwrap

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, quorix, require, run_results

pytestmark = pytest.mark.postgres

OUT = "follow_out"
PASSWORD_VAR = "QUORIX_FOLLOW_PG_PASSWORD"
ROADS = ("sql", "py")
TARGETS = ("wh2", "pg")

APPEND_SQL = """
{{{{ config(materialized='incremental', incremental_strategy='append', target='{target}') }}}}
select id, payload from {{{{ source('lite', 'src_{name}') }}}}
{{% if is_incremental() %}}
where id > (select max(id) from {{{{ this }}}})
{{% endif %}}
"""

APPEND_PY = """
def model(dbt, session):
    dbt.config(materialized="incremental", incremental_strategy="append", target="{target}")
    rows = dbt.source("lite", "src_{name}")
    if dbt.is_incremental:
        rows = rows.filter(f"id > (select max(id) from {{dbt.this}})")
    return rows.df()
"""

# Mixed-case columns, filtered through the model's own relation, merged by a
# mixed-case key, new columns appended.
CASE_SQL = """
{{{{ config(materialized='incremental', unique_key='OrderId'{target},
            on_schema_change='append_new_columns') }}}}
select id as "OrderId", payload as "PayLoad" from {{{{ source('lite', 'src_{name}') }}}}
{{% if is_incremental() %}}
where id > (select max("OrderId") from {{{{ this }}}})
{{% endif %}}
"""

CASE_PY = """
def model(dbt, session):
    dbt.config(materialized="incremental", unique_key="OrderId"{target},
               on_schema_change="append_new_columns")
    rows = dbt.source("lite", "src_{name}").project('id AS "OrderId", payload AS "PayLoad"')
    if dbt.is_incremental:
        rows = rows.filter(f'"OrderId" > (select max("OrderId") from {{dbt.this}})')
    return rows.df()
"""

UPSTREAM_SQL = "select id, payload from {{{{ source('lite', 'src_{name}') }}}}\n"

DOWNSTREAM_PY = """
def model(dbt, session):
    dbt.config(materialized="table")
    return dbt.ref("{upstream}").df()
"""

# Incremental models run by two checkouts, and rows deleted from their table.
TWO = [(road, target) for road in ROADS for target in TARGETS]
# (history of the lost cache, road, target) of a mixed-case model.
CASES = [("fresh", "sql", "pg"), ("fresh", "py", "wh2"), ("clean", "sql", "wh2"),
         ("clean", "py", "pg"), ("pending", "sql", "pg"), ("pending", "py", "wh2"),
         ("writer", "sql", "wh2"), ("writer", "py", "pg")]
# Built on the target in force wh2, then on pg, then on wh2 again: the
# result in the cache is pg's (these models configure no target).
CASES += [("other", "sql", "wh2"), ("other", "py", "wh2")]
# (history of the upstream's result in the cache, the target in force of
# the Python model that reads it).
UPSTREAMS = [("other", "wh2"), ("other", "pg"), ("pending", "wh2"), ("writer", "pg")]


def two_name(road, target):
    return f"two_{road}_{target}"


def deleted_name(road, target):
    return f"del_{road}_{target}"


def case_name(history, road, target):
    return f"case_{history}_{road}_{target}"


def upstream_names(history, target):
    return f"up_{history}_{target}", f"down_{history}_{target}"


def rows(ids):
    return [(i, f"naïve {i}") for i in ids]


def write_checkout(root, shared, pg):
    """One checkout of the project in `root`: its own default target and
    cache; wh2, wh3, pg and the source shared with the other checkouts."""
    models = root / "models"
    models.mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        "name: follow\nversion: '1.0'\nprofile: follow\n"
        "models: {follow: {+materialized: table}}\n")
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "keep_open": False,
               "threads": 4},
        "wh2": {"type": "duckdb", "path": str(shared / "wh2.duckdb"), "schema": "main",
                "keep_open": False},
        "wh3": {"type": "duckdb", "path": str(shared / "wh3.duckdb"), "schema": "main",
                "keep_open": False},
        "pg": {**pg.output(schema=OUT, threads=2),
               "password": "{{ env_var('%s') }}" % PASSWORD_VAR},
        "lite": {"type": "sqlite", "path": str(shared / "lite.db")},
    }
    (root / "profiles.yml").write_text(yaml.safe_dump({"follow": {"target": "wh",
                                                                  "outputs": outputs}}))
    for road, target in TWO:
        for name in (two_name(road, target), deleted_name(road, target)):
            text = (APPEND_SQL if road == "sql" else APPEND_PY).format(name=name, target=target)
            (models / f"{name}.{road}").write_text(textwrap.dedent(text))
    for case in CASES:
        name = case_name(*case)
        config = "" if case[0] == "other" else (f", target='{case[2]}'" if case[1] == "sql"
                                                 else f', target="{case[2]}"')
        text = (CASE_SQL if case[1] == "sql" else CASE_PY).format(name=name, target=config)
        (models / f"{name}.{case[1]}").write_text(textwrap.dedent(text))
    for case in UPSTREAMS:
        upstream, downstream = upstream_names(*case)
        (models / f"{upstream}.sql").write_text(UPSTREAM_SQL.format(name=upstream))
        (models / f"{downstream}.py").write_text(
            textwrap.dedent(DOWNSTREAM_PY.format(upstream=upstream)))
    (models / "sources.yml").write_text(yaml.safe_dump({"version": 2, "sources": [{
        "name": "lite", "schema": "main", "config": {"connection": "lite"},
        "tables": [{"name": t} for t in source_tables()]}]}))


def source_tables():
    names = [two_name(*c) for c in TWO] + [deleted_name(*c) for c in TWO]
    names += [case_name(*c) for c in CASES] + [upstream_names(*c)[0] for c in UPSTREAMS]
    return ["src_" + name for name in names]


def add_source_rows(shared, name, ids):
    with sqlite3.connect(shared / "lite.db") as con:
        con.executemany(f"insert into src_{name} values (?, ?)", rows(ids))


def on_target(shared, pg, target, sql_for):
    """Runs sql_for(table prefix) on the target; returns its rows."""
    if target == "pg":
        return [tuple(r) for r in pg.execute(sql_for(f"{OUT}.")) or []]
    with duckdb.connect(str(shared / f"{target}.duckdb")) as con:
        return con.execute(sql_for("main.")).fetchall()


def target_rows(shared, pg, target, table, id_column="id", payload="payload"):
    return on_target(shared, pg, target, lambda prefix: (
        f'select "{id_column}", "{payload}" from {prefix}{table} order by 1'))


def target_columns(shared, pg, target, table):
    """(name, type) of the table's columns in order, as DuckDB reads them."""
    if target == "pg":
        found = pg.execute("select column_name, udt_name from information_schema.columns"
                           " where table_schema = %s and table_name = %s"
                           " order by ordinal_position", (OUT, table))
        duckdb_type = {"int4": "INTEGER", "int8": "BIGINT", "text": "VARCHAR",
                       "varchar": "VARCHAR"}
        return [(name, duckdb_type.get(udt, udt)) for name, udt in found]
    with duckdb.connect(str(shared / f"{target}.duckdb"), read_only=True) as con:
        return [r[:2] for r in con.execute(f"describe main.{table}").fetchall()]


def cache_columns(checkout, model):
    with duckdb.connect(str(checkout / ".quorix" / "cache.duckdb"), read_only=True) as con:
        found = con.execute("select column_name, data_type from information_schema.columns"
                            " where table_name = ? order by ordinal_position",
                            [f"__model__{model}"]).fetchall()
        return [tuple(r) for r in found]


def in_cache(checkout, *statements):
    with duckdb.connect(str(checkout / ".quorix" / "cache.duckdb")) as con:
        for sql in statements:
            con.execute(sql)


def leave_pending(checkout, model):
    """The cache as a run killed during its load leaves it: the model's
    next result waiting beside its result."""
    in_cache(checkout, f'create table "__model__{model}__quorix_pending" as'
                       f' select * from "__model__{model}"')


class Checkouts:
    """Two checkouts of one project, `a` and `b`, over the shared directory
    and the server; what the last run of each model gave, and the columns
    of results in the cache."""

    def __init__(self, base, pg):
        self.shared, self.pg = base / "shared", pg
        self.a, self.b = base / "a", base / "b"
        self.results, self.cached = {}, {}
        self.shared.mkdir()
        write_checkout(self.a, self.shared, pg)
        write_checkout(self.b, self.shared, pg)

    def run(self, checkout, *args):
        done = quorix(checkout, *args, env={PASSWORD_VAR: self.pg.password})
        if args[0] != "clean":
            self.results.update(run_results(checkout))
        return done

    def on_target(self, target, sql_for):
        return on_target(self.shared, self.pg, target, sql_for)


def cases(history):
    return [case_name(*c) for c in CASES if c[0] == history]


@pytest.fixture(scope="module")
def project(postgres_server, tmp_path_factory):
    require(*RUNNERS)
    base = tmp_path_factory.mktemp("follow")
    postgres_server.execute(f"drop schema if exists {OUT} cascade")
    checkouts = Checkouts(base, postgres_server)
    with sqlite3.connect(checkouts.shared / "lite.db") as con:
        for table in source_tables():
            con.execute(f"create table {table} (id integer, payload text)")
            con.executemany(f"insert into {table} values (?, ?)", rows(range(1, 4)))
    for road, target in TWO:
        add_source_rows(checkouts.shared, deleted_name(road, target), range(4, 11))
    yield checkouts
    postgres_server.execute(f"drop schema if exists {OUT} cascade")
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(scope="module")
def histories(project):
    """Checkout a builds, checkout b runs the same models; rows deleted by
    hand, which the models take again; mixed-case models whose cache lost
    their result: a fresh checkout, a pending result left by a killed load,
    a target another writer took rows into."""
    p, a, b = project, project.a, project.b
    twos = [two_name(*c) for c in TWO]
    deleted = [deleted_name(*c) for c in TWO]
    p.run(a, "run", "-s", *twos, *deleted, *[case_name(*c) for c in CASES if c[0] != "other"])
    p.run(b, "run", "-s", *twos)
    for name in twos:
        add_source_rows(p.shared, name, [4])
    p.run(a, "run", "-s", *twos)
    for name in twos:
        add_source_rows(p.shared, name, [5])
    for road, target in TWO:
        p.on_target(target, lambda prefix, name=deleted_name(road, target): (
            f"delete from {prefix}{name} where id > 5"))
    for name in cases("pending"):
        leave_pending(a, name)
    for history, road, target in [c for c in CASES if c[0] != "other"]:
        if history == "writer":  # another writer took id 4 already, as it was then
            p.on_target(target, lambda prefix, name=case_name(history, road, target): (
                f"""insert into {prefix}{name} ("OrderId", "PayLoad") values (4, 'then 4')"""))
        add_source_rows(p.shared, case_name(history, road, target), [4, 5])
    p.run(b, "run", "-s", *twos, *cases("fresh"))
    p.run(a, "run", "-s", *deleted, *cases("pending"), *cases("writer"))
    p.cached.update({name: cache_columns(a, name) for name in cases("pending") + cases("writer")})
    p.cached.update({name: cache_columns(b, name) for name in cases("fresh")})
    return p


@pytest.fixture(scope="module")
def cleaned(histories):
    """Checkout a's cache cleaned (it loses every result of the checkout)."""
    p = histories
    p.run(p.a, "clean")
    p.run(p.a, "run", "-s", *cases("clean"))
    p.cached.update({name: cache_columns(p.a, name) for name in cases("clean")})
    return p


@pytest.fixture(scope="module")
def upstreams(project):
    """Upstream models whose result in the cache is not what the target in
    force holds: of another target, pending after a load killed before the
    cache's swap, or changed on the target by hand."""
    p, a = project, project.a

    def names(history_target, index=0):
        return [upstream_names(*c)[index] for c in UPSTREAMS if c in history_target]

    other = cases("other")  # mixed-case models back on a target after another
    p.run(a, "run", "-s", *names([("other", "wh2"), ("pending", "wh2")]), *other,
          "--target", "wh2")
    p.run(a, "run", "-s", *names([("other", "pg"), ("writer", "pg")]), *other, "--target", "pg")
    for case in UPSTREAMS:
        add_source_rows(p.shared, upstream_names(*case)[0], [4])
    for name in other:
        add_source_rows(p.shared, name, [4, 5])
    p.run(a, "run", "-s", *names([("other", "wh2")]), "--target", "wh3")
    p.run(a, "run", "-s", *names([("other", "pg"), ("pending", "wh2")]), *other,
          "--target", "wh2")
    p.cached.update({name: cache_columns(a, name) for name in other})
    pending = upstream_names("pending", "wh2")[0]
    leave_pending(a, pending)
    in_cache(a, f'delete from "__model__{pending}" where id = 4')
    p.on_target("pg", lambda prefix, name=upstream_names("writer", "pg")[0]: (
        f"delete from {prefix}{name} where id = 2"))
    p.run(a, "run", "-s", *names([("other", "wh2"), ("pending", "wh2")], 1), "--target", "wh2")
    p.run(a, "run", "-s", *names([("other", "pg"), ("writer", "pg")], 1), "--target", "pg")
    return p


# (model, the rows its last run takes, what the target then holds): dbt reads
# the target's maximum, 4 after the other checkout's run, 5 after the
# deletion, and takes what lies above it.
TAKEN = [(two_name(*c), 1, range(1, 6)) for c in TWO]
TAKEN += [(deleted_name(*c), 5, range(1, 11)) for c in TWO]


@pytest.mark.parametrize("name, taken, held", TAKEN, ids=[case[0] for case in TAKEN])
def test_a_run_takes_what_the_target_lacks(histories, name, taken, held):
    road, target = name.split("_")[1:]
    assert histories.results[name]["message"] == (f"SELECT {taken} (incremental)"
                                                  if road == "sql" else f"PYTHON {taken} rows")
    assert target_rows(histories.shared, histories.pg, target, name) == rows(held)


@pytest.mark.parametrize("history, road, target", CASES, ids=[case_name(*c) for c in CASES])
def test_a_result_copied_from_the_target_keeps_its_columns(cleaned, upstreams, history, road,
                                                          target):
    p, name = cleaned, case_name(history, road, target)
    assert p.results[name]["status"] == "success", p.results[name]["message"]
    # dbt reads the target's maximum and takes 5 alone: another writer's 4 stays.
    taken = rows(range(1, 6)) if history != "writer" else [*rows(range(1, 4)), (4, "then 4"),
                                                            *rows([5])]
    assert target_rows(p.shared, p.pg, target, name, "OrderId", "PayLoad") == taken
    columns = target_columns(p.shared, p.pg, target, name)
    assert [c[0] for c in columns] == ["OrderId", "PayLoad"]
    assert p.cached[name] == columns


@pytest.mark.parametrize("history, target", UPSTREAMS, ids=["-".join(c) for c in UPSTREAMS])
def test_a_python_model_reads_its_upstream_as_the_target_holds_it(upstreams, history, target):
    p = upstreams
    upstream, downstream = upstream_names(history, target)
    assert p.results[downstream]["status"] == "success", p.results[downstream]["message"]
    expected = target_rows(p.shared, p.pg, target, upstream)
    assert expected == {"other": rows(range(1, 4)), "pending": rows(range(1, 5)),
                        "writer": rows([1, 3])}[history]
    assert target_rows(p.shared, p.pg, target, downstream) == expected
