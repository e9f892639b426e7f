"""Fixtures of the result-delivery tests: a recording warehouse adapter with a
small catalog, a recording transfer driver, and result Parquet files."""

from __future__ import annotations

import re
import secrets
from contextlib import contextmanager
from dataclasses import dataclass, field
from types import SimpleNamespace

import duckdb
import pytest
from dbt.adapters.base.relation import BaseRelation, Policy

from quorix.tasks import docs


class Boom(RuntimeError):
    pass


RESULT_COLUMNS = ("id", "name", "amount")


@dataclass(frozen=True, eq=False, repr=False)
class PlainRelation(BaseRelation):
    """dbt's relation with a policy that quotes nothing (Snowflake's default),
    so that recorded statements show names as given."""

    quote_policy: Policy = field(
        default_factory=lambda: Policy(database=False, schema=False, identifier=False))


class RecordingAdapter:
    """Records statements and keeps a catalog of table and view names.

    It understands the statements result delivery sends (drops, the renames of
    each dialect, the zero-row probe, INSERT ... SELECT) and, unlike
    PostgreSQL or DuckDB, never rolls a failed step back, as warehouses
    without transactional DDL behave. `fail` holds regular expressions: a
    statement that matches one raises.
    """

    Relation = PlainRelation

    def __init__(self, tables=(), fail=(), handle_commit=True, scope_fails=False, views=()):
        self.tables = set(tables)
        self.views = set(views)
        self.fail = [re.compile(p) for p in fail]
        self.log: list[str] = []
        self.handle_commit = handle_commit
        self.scope_fails = scope_fails
        self.connections = self
        self._conn = None

    # -- connection scope and the thread's connection
    @contextmanager
    def connection_named(self, name):
        if self.scope_fails:
            raise Boom("cannot connect")
        self.log.append(f"[open {name}]")
        handle = SimpleNamespace(commit=lambda: self.log.append("COMMIT")) if self.handle_commit \
            else SimpleNamespace()
        self._conn = SimpleNamespace(handle=handle, transaction_open=True)
        try:
            yield
        finally:
            self.log.append(f"[close {name}]")
            self._conn = None

    def get_thread_connection(self):
        if self._conn is None:
            raise Boom("no connection")
        return self._conn

    def commit(self):  # the connection manager's commit
        self.log.append("MANAGER COMMIT")

    # -- statements
    @staticmethod
    def _beside(name, like):
        return name if "." in name or "." not in like else like.rsplit(".", 1)[0] + "." + name

    def _need(self, name):
        if name not in self.tables:
            raise Boom(f"relation {name} does not exist")

    @staticmethod
    def quote(name):
        return f'"{name}"'

    def execute(self, sql, auto_begin=False, fetch=False):
        self.log.append(sql)
        for pattern in self.fail:
            if pattern.search(sql):
                raise Boom(f"refused: {sql}")
        text = sql.strip()
        if m := re.search(r"EXECUTE IMMEDIATE '(.*)';", text, re.S):
            text = m.group(1).replace("''", "'")
        if m := re.fullmatch(r"DROP TABLE IF EXISTS (\S+)(?: CASCADE)?", text):
            if m.group(1) in self.views:
                raise Boom(f"{m.group(1)} is not a table")
            self.tables.discard(m.group(1))
        elif m := re.fullmatch(r"DROP VIEW IF EXISTS (\S+)(?: CASCADE)?", text):
            if m.group(1) in self.tables:
                raise Boom(f"{m.group(1)} is not a view")
            self.views.discard(m.group(1))
        elif m := re.fullmatch(r"SELECT table_schema, table_name, table_type FROM "
                               r"information_schema\.tables WHERE lower\(table_name\) = "
                               r"lower\('(.*?)'\) AND lower\(table_schema\) = lower\('(.*?)'\)"
                               r"(?: UNION ALL SELECT schemaname, matviewname, .*)?", text):
            name = f"{m.group(2)}.{m.group(1)}"
            rows = [(m.group(2), m.group(1), kind) for kind, names in
                    (("BASE TABLE", self.tables), ("VIEW", self.views)) if name in names]
            return SimpleNamespace(), SimpleNamespace(rows=rows, column_names=[])
        elif m := re.fullmatch(r"DROP TABLE (\S+)", text):
            self._need(m.group(1))
            self.tables.discard(m.group(1))
        elif m := re.fullmatch(r"SELECT 1 FROM (\S+) WHERE 1=0", text):
            if m.group(1) not in self.views:
                self._need(m.group(1))
        elif m := re.fullmatch(r"ALTER TABLE (\S+) RENAME TO (\S+)", text):
            self._rename(m.group(1), m.group(2))
        elif m := re.fullmatch(r"EXEC sp_rename '(.*)', '(.*)'", text):
            self._rename(m.group(1).replace("''", "'"), m.group(2).replace("''", "'"))
        elif m := re.fullmatch(r"CREATE OR REPLACE TABLE (\S+) AS SELECT \* FROM (\S+)", text):
            self._need(m.group(2))
            self.tables.add(self._beside(m.group(1), m.group(2)))
        elif m := re.fullmatch(r"SELECT \* FROM (\S+) WHERE 1=0", text):
            self._need(m.group(1))
            if fetch:  # the temporary table holds the result file's columns
                return SimpleNamespace(), SimpleNamespace(column_names=RESULT_COLUMNS)
        elif m := re.fullmatch(r"INSERT INTO (\S+) \(.*\) SELECT .* FROM (\S+)", text):
            self._need(m.group(1))
            self._need(m.group(2))
        elif m := re.fullmatch(r"CREATE TABLE (\S+) \(.*\)", text, re.S):
            self.tables.add(m.group(1))
        if fetch:  # any other query (the target's columns) finds nothing
            return SimpleNamespace(), SimpleNamespace(rows=[], column_names=[])
        return SimpleNamespace(), None

    def _rename(self, old, new):
        self._need(old)
        new = self._beside(new, old)
        if new in self.tables | self.views:
            raise Boom(f"relation {new} already exists")
        self.tables.discard(old)
        self.tables.add(new)


def catalog_probe(table: str, adapter_type: str = "duckdb") -> str:
    """The query that asks the target's catalog what `table` ("schema.name") is
    (on PostgreSQL, whose information_schema leaves them out, materialized
    views too)."""
    schema, name = table.rsplit(".", 1)
    sql = ("SELECT table_schema, table_name, table_type FROM information_schema.tables WHERE "
           f"lower(table_name) = lower('{name}') AND lower(table_schema) = lower('{schema}')")
    if adapter_type == "postgres":
        sql += (" UNION ALL SELECT schemaname, matviewname, 'MATERIALIZED VIEW' FROM "
                f"pg_catalog.pg_matviews WHERE lower(matviewname) = lower('{name}') AND "
                f"lower(schemaname) = lower('{schema}')")
    return sql


class RecordingClient:
    """A transfer driver that records its loads (and may fail or act)."""

    def __init__(self, on_load=None):
        self.calls: list[dict] = []
        self.on_load = on_load

    def load_from_parquet(self, **kwargs):
        self.calls.append(kwargs)
        if self.on_load:
            self.on_load(kwargs)
        return {"status": "success", "target_table": kwargs["target_table"]}


@pytest.fixture
def result_file(tmp_path):
    """A small result Parquet file (id, name, amount)."""
    path = tmp_path / "result_0123456789abcdef0123456789abcdef.parquet"
    duckdb.sql(
        "copy (select i::bigint as id, 'n' || i as name, i * 1.5 as amount from range(1, 4) t(i))"
        f" to '{path}' (format parquet)"
    )
    return path


@pytest.fixture
def route_adapter(monkeypatch):
    """Routes the host's per-output adapter lookup to a given adapter.

    Returns a setter: route(adapter, available=True or a list of answers of
    successive registration tests). The tests made are in `.asked`.
    """
    state = SimpleNamespace(adapter=None, answers=None, asked=[])

    def ensure(adapter_type, output_config):
        state.asked.append(adapter_type)
        return state.answers.pop(0) if isinstance(state.answers, list) else state.answers

    def route(adapter, available=True):
        state.adapter = adapter
        state.answers = available
        return state

    monkeypatch.setattr(docs, "_ensure_adapter_registered", ensure)
    monkeypatch.setattr(docs, "output_adapter", lambda config: state.adapter)
    return route


@pytest.fixture
def per_output_adapters():
    """The real per-output adapters, released after the test."""
    yield docs
    docs.release_output_adapters()


class PgWarehouse:
    def __init__(self, server, dbname):
        self.server, self.dbname = server, dbname
        self.type = "postgres"
        self.output = server.output(dbname=dbname, schema="analytics")

    def run(self, sql):
        return pg_run(self.server, sql, self.dbname)

    def tables(self):
        return {f"analytics.{r[0]}" for r in self.run(
            "select table_name from information_schema.tables where table_schema = 'analytics'")}


class DuckWarehouse:
    def __init__(self, path):
        self.path = path
        self.type = "duckdb"
        self.output = {"type": "duckdb", "path": str(path), "schema": "analytics"}
        self.run("create schema if not exists analytics")

    def run(self, sql):
        with duckdb.connect(str(self.path)) as con:
            rel = con.execute(sql)
            return rel.fetchall() if rel.description else None

    def tables(self):
        return {f"analytics.{r[0]}" for r in self.run(
            "select table_name from information_schema.tables where table_schema = 'analytics'")}


def pg_run(server, sql, dbname="postgres"):
    con = server.connect(dbname=dbname)
    try:
        with con.cursor() as cur:
            cur.execute(sql)
            return cur.fetchall() if cur.description else None
    finally:
        con.close()


@pytest.fixture(scope="module")
def pg_databases(postgres_server):
    names = [f"qx_rd_{secrets.token_hex(4)}" for _ in range(2)]
    for name in names:
        pg_run(postgres_server, f"create database {name}")
        pg_run(postgres_server, "create schema analytics", name)
    yield [PgWarehouse(postgres_server, name) for name in names]
    docs.release_output_adapters()
    for name in names:
        pg_run(postgres_server, f"drop database {name} with (force)")


@pytest.fixture(params=["postgres", "duckdb"])
def two_warehouses(request, tmp_path, per_output_adapters):
    """Two outputs of one adapter type, each with an empty analytics schema."""
    if request.param == "postgres":
        pair = request.getfixturevalue("pg_databases")
        for wh in pair:
            wh.run("drop schema analytics cascade; create schema analytics")
        return pair
    return [DuckWarehouse(tmp_path / "a.duckdb"), DuckWarehouse(tmp_path / "b.duckdb")]
