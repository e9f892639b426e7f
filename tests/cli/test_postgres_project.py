"""The quorix command on a project whose default target is PostgreSQL (the
test server), with SQLite and DuckDB connections: a failing model, the
target flag, the checks of the default target and of source connections,
and a password that never reaches a log."""

from __future__ import annotations

import sqlite3
import textwrap

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, quorix, require, roads, run_results

pytestmark = pytest.mark.postgres

SRC, OUT = "e2e_src", "e2e_out"
PASSWORD_VAR = "QUORIX_E2E_PG_PASSWORD"

SOURCES = f"""
version: 2
sources:
  - name: shop
    schema: {SRC}
    tables: [{{name: orders}}]
  - name: crm
    schema: main
    config: {{connection: lite}}
    tables: [{{name: customers}}]
  - name: mirror
    schema: {SRC}
    config: {{connection: pg_same}}
    tables: [{{name: orders}}]
"""

MODELS = {
    "orders_copy": "select id, customer_id, amount from {{ source('shop', 'orders') }}",
    "joined": """
        select o.id, o.amount, c.name from {{ source('shop', 'orders') }} o
        join {{ source('crm', 'customers') }} c on c.id = o.customer_id
    """,
    "crm_names": "select id, name from {{ source('crm', 'customers') }}",
    "bad_fed": "select no_such_column from {{ source('crm', 'customers') }}",
    "after_bad": "select * from {{ ref('bad_fed') }}",
}


def write_project(root, pg) -> None:
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        "name: pgshop\nversion: '1.0'\nprofile: pgshop\nmodels: {pgshop: {+materialized: table}}\n")
    server = dict(type="postgres", host=pg.host, port=pg.port, user=pg.user,
                  password="{{ env_var('%s') }}" % PASSWORD_VAR, dbname=pg.dbname, threads=4)
    outputs = {
        "pg": {**server, "schema": OUT},
        "pg_same": {**server, "schema": SRC},
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "keep_open": False},
        "wh2": {"type": "duckdb", "path": "wh2.duckdb", "schema": "main", "keep_open": False},
        "lite": {"type": "sqlite", "path": "lite.db"},
    }
    profile = {"target": "{{ env_var('E2E_DEFAULT', 'pg') }}", "outputs": outputs}
    (root / "profiles.yml").write_text(yaml.safe_dump({"pgshop": profile}))
    (root / "models" / "sources.yml").write_text(textwrap.dedent(SOURCES))
    for name, sql in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(textwrap.dedent(sql))
    pg.execute(f"drop schema if exists {SRC} cascade; drop schema if exists {OUT} cascade")
    pg.execute(f"create schema {SRC}")
    pg.execute(f"create table {SRC}.orders as select g as id, g % 5 + 1 as customer_id,"
               " (g * 10)::numeric(10,2) as amount from generate_series(1, 20) g")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table customers (id integer, name text)")
        con.executemany("insert into customers values (?, ?)",
                        [(i, f"customer {i}") for i in range(1, 6)])


@pytest.fixture(scope="module")
def pgshop(postgres_server, tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("pgshop") / "pgshop"
    write_project(root, postgres_server)
    env = {PASSWORD_VAR: postgres_server.password}
    first = quorix(root, "build", env=env)
    yield root, postgres_server, env, first
    postgres_server.execute(f"drop schema if exists {SRC} cascade; drop schema if exists {OUT} cascade")


def test_failing_model_fails_its_node_and_skips_its_dependants(pgshop):
    root, pg, _, first = pgshop
    assert first.code == 1, first.out[-3000:] + first.err
    results = run_results(root)
    assert {name: r["status"] for name, r in results.items()} == {
        "orders_copy": "success", "joined": "success", "crm_names": "success",
        "bad_fed": "error", "after_bad": "skipped"}
    assert results["bad_fed"]["message"].startswith(
        "Model 'bad_fed' (target: pg, adapter: postgres): ")
    assert "Check logs/quorix.log for full details." in results["bad_fed"]["message"]
    assert pg.execute(f"select count(*), sum(amount) from {OUT}.joined") == [(20, 2100)]
    assert pg.execute(f"select count(*) from {OUT}.orders_copy") == [(20,)]
    assert roads(root)["orders_copy"] == ("home_delegate", "pg")
    assert roads(root)["joined"] == ("sling_direct", "pg")


def test_source_on_the_default_instance_is_reported(pgshop):
    _, _, _, first = pgshop
    assert "[WARNING]: QUORIX113: Source 'mirror' has connection: 'pg_same'" in first.out


def test_password_reaches_no_log_and_no_output(pgshop):
    root, pg, _, first = pgshop
    log = (root / "logs" / "quorix.log").read_text()
    assert "QUORIX [bad_fed]" in log
    for text in (log, (root / "logs" / "dbt.log").read_text(), first.out, first.err):
        assert pg.password not in text


def test_target_flag_puts_every_model_on_that_target(pgshop):
    root, pg, env, _ = pgshop
    done = quorix(root, "run", "-s", "crm_names", "--target", "wh", env=env)
    assert done.code == 0, done.out[-3000:] + done.err
    assert roads(root)["crm_names"] == ("sling_direct", "wh")
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        assert con.execute("select count(*) from main.crm_names").fetchone() == (5,)


def test_default_target_changes_are_reported(pgshop):
    root, _, env, _ = pgshop
    # The build saved the PostgreSQL default target; DuckDB is another dialect.
    done = quorix(root, "parse", env={**env, "E2E_DEFAULT": "wh"})
    assert done.code == 0, done.out[-3000:] + done.err
    assert "[WARNING]: QUORIX008: Default target adapter type changed from 'postgres' to 'duckdb'" \
        in done.out
    # Same type, another file.
    done = quorix(root, "parse", env={**env, "E2E_DEFAULT": "wh2"})
    assert "[WARNING]: QUORIX009: Default target hostname changed from" in done.out
    assert "wh.duckdb' to '" in done.out
    done = quorix(root, "parse", env={**env, "E2E_DEFAULT": "wh2"})
    assert "QUORIX008" not in done.out and "QUORIX009" not in done.out
