"""An instant is the same instant under any process time zone, on every road
and hop. Before the zones of 1883 an offset has seconds (New York's local
mean time is -04:56:02, Kolkata's +05:53:28), which an instant's text in such
a zone cuts to minutes; so every instant becomes text and back in UTC: from
DuckDB, PostgreSQL (a session zone of its own) and SQLite sources into
DuckDB, PostgreSQL, Parquet and JSON lines targets, compared with the
source's own values as microseconds since the epoch."""

from __future__ import annotations

import datetime as dt
import json
import secrets
import sqlite3

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, quorix, require, roads, run_results, write_three_sources_project

PASSWORD_VAR = "QUORIX_INSTANTS_PG_PASSWORD"

# The instants, as UTC text: years 1, 1850, 1883 (the last second of New
# York's local mean time, standard time began at 17:00 UTC), 1970 and 2024;
# each also as written with offsets of both signs that have seconds.
INSTANTS = ["0001-01-01 00:00:00", "1850-01-01 00:00:00", "1850-06-30 23:59:59.999999",
            "1883-11-18 16:59:59.999999", "1883-11-18 17:00:00", "1970-01-01 00:00:00.000001",
            "1969-12-31 23:59:59", "2024-02-29 18:00:00.5", "2024-07-01 03:30:00"]
WRITTEN = [("0001-01-01 04:56:02+04:56:02", "0001-01-01 00:00:00"),
           ("1850-01-01 00:00:00-05:53:28", "1850-01-01 05:53:28")]
EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
NAIVE_EPOCH = EPOCH.replace(tzinfo=None)


def micros(utc_text: str) -> int:
    moment = dt.datetime.fromisoformat(utc_text).replace(tzinfo=dt.timezone.utc)
    return (moment - EPOCH) // dt.timedelta(microseconds=1)


# id -> (the value as the source is given it, its instant in microseconds).
ROWS = {n: (text + "+00", micros(text)) for n, text in enumerate(INSTANTS)}
ROWS |= {len(INSTANTS) + n: (text, micros(utc)) for n, (text, utc) in enumerate(WRITTEN)}

# Process time zones (and the PostgreSQL role's) whose offsets of those years
# have seconds, on both sides of UTC.
ZONES = ["America/New_York", "Asia/Kolkata"]
SOURCES = ("duck", "pgs", "lite")
TARGETS = ("wh", "pg", "lake", "lakejson")


@pytest.fixture(scope="module", params=ZONES)
def built(request, tmp_path_factory, postgres_server):
    """One project run under the zone: a model per source and target, one
    joining two sources (the cache's road) into each target, a Python model
    working on a frame, and models reading another model's table from one
    warehouse into the other."""
    require(*RUNNERS)
    zone = request.param
    pg = postgres_server
    tag = secrets.token_hex(4)
    schema, role, password = f"qx_instants_{tag}", f"qx_instants_{tag}", secrets.token_hex(12)
    # The PostgreSQL sessions start in a zone of their own too.
    pg.execute(f"create role {role} login password '{password}'")
    pg.execute(f"alter role {role} set timezone = '{zone}'")
    pg.execute(f"create schema {schema} authorization {role}")
    root = tmp_path_factory.mktemp("instants") / "instants"
    server = dict(type="postgres", host=pg.host, port=pg.port, user=role,
                  password="{{ env_var('%s') }}" % PASSWORD_VAR, dbname=pg.dbname, schema=schema)
    write_three_sources_project(root, "instants", "instants", server, {
        "lake": {"type": "filesystem", "path": "lake", "format": "parquet"},
        "lakejson": {"type": "filesystem", "path": "lakejson", "format": "jsonlines"},
    })
    models = {}
    for target in TARGETS:
        for source in SOURCES:
            models[f"{source}_to_{target}"] = (
                target, f"select id, ts from {{{{ source('{source}', 'instants') }}}}")
        # SQLite holds date-times as UTC text: made an instant in the cache.
        models[f"joined_to_{target}"] = (
            target, "select p.id, cast(l.ts as timestamptz) as lts, p.ts "
                    "from {{ source('pgs', 'instants') }} p "
                    "join {{ source('lite', 'instants') }} l on l.id = p.id")
    # Hops: a model's table read from one warehouse into the other.
    models["pg_hop_to_wh"] = ("wh", "select id, ts from {{ ref('pgs_to_pg') }}")
    models["wh_hop_to_pg"] = ("pg", "select id, ts from {{ ref('duck_to_wh') }}")
    models["second_hop_to_pg"] = ("pg", "select id, ts from {{ ref('pg_hop_to_wh') }}")
    for name, (target, sql) in models.items():
        (root / "models" / f"{name}.sql").write_text(f"{{{{ config(target='{target}') }}}} {sql}")
    (root / "models" / "frame_to_wh.py").write_text(
        "def model(dbt, session):\n"
        "    dbt.config(materialized='table')\n"
        "    return dbt.source('duck', 'instants').df()\n")
    with duckdb.connect(str(root / "src.duckdb")) as con:
        con.execute("set timezone = 'UTC'")
        con.execute("create table instants (id bigint, ts timestamptz)")
        con.executemany("insert into instants values (?, ?::timestamptz)",
                        [(i, text) for i, (text, _) in ROWS.items()])
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table instants (id integer, ts datetime)")
        con.executemany("insert into instants values (?, ?)",
                        [(i, (NAIVE_EPOCH + dt.timedelta(microseconds=us)).isoformat(" "))
                         for i, (_, us) in ROWS.items()])
    pg.execute(f"create table {schema}.instants (id bigint, ts timestamptz)")
    pg.execute(f"insert into {schema}.instants select * from"
               " unnest(%s::bigint[], %s::timestamptz[])",
               (list(ROWS), [text for text, _ in ROWS.values()]))
    pg.execute(f"alter table {schema}.instants owner to {role}")
    try:
        done = quorix(root, "run", env={PASSWORD_VAR: password, "TZ": zone})
        yield root, schema, zone, models, done
    finally:
        pg.execute(f"drop schema if exists {schema} cascade")
        pg.execute(f"drop role if exists {role}")


def arrived(root, pg, schema: str, target: str, model: str, column: str) -> dict[int, object]:
    """id -> the value that arrived, in microseconds since the epoch (an
    instant, or a date and time read as UTC); a JSON lines object's text."""
    if target == "pg":
        return dict(pg.execute(f"select id, (extract(epoch from {column}) * 1000000)::bigint "
                               f"from {schema}.{model}"))
    if target == "lakejson":
        return {row["id"]: row[column]
                for row in map(json.loads, (root / "lakejson" / f"{model}.jsonl").read_text()
                               .splitlines())}
    relation = (f"main.{model}" if target == "wh" else
                "read_parquet('%s')" % (root / "lake" / f"{model}.parquet" / "*.parquet"))
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        return dict(con.execute(f"select id, epoch_us({column}) from {relation}").fetchall())


def json_micros(text: str, instant: bool) -> int | str:
    """A JSON lines value in microseconds: an instant only in UTC, written
    with 'Z'; a date and time without a zone read as UTC. Any other text as
    it is."""
    if instant and not text.endswith("Z"):
        return text
    moment = dt.datetime.fromisoformat(text)
    return (moment.replace(tzinfo=moment.tzinfo or dt.timezone.utc) - EPOCH) // dt.timedelta(
        microseconds=1)


@pytest.mark.postgres
def test_instants_arrive_exactly_under_any_process_time_zone(built, postgres_server):
    root, schema, zone, models, done = built
    assert done.code == 0, done.out[-4000:] + done.err[-2000:]
    expected = {i: us for i, (_, us) in ROWS.items()}
    wrong = {}
    cases = [(name, target, "ts") for name, (target, _) in models.items()]
    cases += [(f"joined_to_{t}", t, "lts") for t in TARGETS] + [("frame_to_wh", "wh", "ts")]
    for model, target, column in cases:
        got = arrived(root, postgres_server, schema, target, model, column)
        if target == "lakejson":
            instant = not model.startswith("lite_")
            got = {i: json_micros(text, instant) for i, text in got.items()}
        off = {i: (expected[i], got.get(i)) for i in expected if got.get(i) != expected[i]}
        if off or len(got) != len(expected):
            wrong[f"{model}.{column}"] = (roads(root).get(model), off)
    assert not wrong, (zone, wrong)
    assert all(r["status"] == "success" for r in run_results(root).values())
