"""Doubles arrive bit for bit on every road. SQLite's own text of a real is
not correctly rounded far from 1, and DuckDB's text of a few doubles is
another double (2^81 prints as 2^82), so the engine carries neither as that
text: from SQLite, DuckDB and PostgreSQL sources into DuckDB, PostgreSQL and
bucket targets."""

from __future__ import annotations

import csv
import json
import math
import random
import sqlite3
import struct

import duckdb
import pytest
import yaml

from .conftest import (RUNNERS, pg_schema_output, quorix, require, roads, run_results,
                       write_lite_project, write_three_sources_project)

PASSWORD_VAR = "QUORIX_DOUBLES_PG_PASSWORD"

EXTREMES = [5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
            1.7976931348623157e308, -1.7976931348623157e308, 1e300, 1.23456789e205, 1e-300,
            1e23, 0.1, 1.0, 0.0]


def random_doubles(count: int) -> list[float]:
    """Doubles of every exponent (random bits, a fixed seed) and the
    extremes; no NaN or infinity (no target takes them) and no -0.0 (which
    SQLite writes as 0.0)."""
    rnd = random.Random(4103)
    values = []
    while len(values) < count - len(EXTREMES):
        value = struct.unpack("<d", rnd.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(value) and value != 0.0:
            values.append(value)
    # The values of ordinary data, and the edges of the magnitudes that
    # travel in one step rather than by the recursive query.
    edges = [sign * math.ldexp(1.0, k) * scale for k in range(-70, 71, 10) for sign in (1, -1)
             for scale in (1.0, 1.0 - 2.0 ** -53, 1.0 + 2.0 ** -52)]
    ordinary = [round(rnd.uniform(-1e6, 1e6), rnd.randrange(0, 7)) for _ in range(200)]
    ordinary += [rnd.uniform(-1, 1) * 10.0 ** rnd.randrange(-20, 20) for _ in range(200)]
    return values + EXTREMES + edges + [v for v in ordinary if v != 0.0]


def bits(value: float) -> str:
    return struct.pack("<d", value).hex()


MODELS = {
    # One remote input, two, a Python model, a Parquet object.
    "direct": "select id, r, n from {{ source('lite', 'doubles') }}",
    "federated": "select d.id, d.r, d.n from {{ source('lite', 'doubles') }} d"
                 " join {{ source('lite', 'one') }} o on o.k = 1",
    "in_lake": "{{ config(target='lake') }} select id, r, n from {{ source('lite', 'doubles') }}",
}
PY_MODEL = ("def model(dbt, session):\n"
            "    dbt.config(materialized='table')\n"
            "    return dbt.source('lite', 'doubles')\n")


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("doubles") / "doubles"
    write_lite_project(root, "doubles", "doubles")
    profiles = yaml.safe_load((root / "profiles.yml").read_text())
    profiles["doubles"]["outputs"]["lake"] = {"type": "filesystem", "path": "lake",
                                              "format": "parquet"}
    (root / "profiles.yml").write_text(yaml.safe_dump(profiles))
    (root / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n  - name: lite\n    schema: main\n"
        "    config: {connection: lite}\n    tables: [{name: doubles}, {name: one}]\n")
    for name, sql in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    (root / "models" / "in_python.py").write_text(PY_MODEL)
    values = random_doubles(2000)
    with sqlite3.connect(root / "lite.db") as con:
        # A REAL column, and one of no declared type whose values decide.
        con.execute("create table doubles (id integer, r real, n)")
        con.executemany("insert into doubles values (?, ?, ?)",
                        [(i, v, v) for i, v in enumerate(values)])
        con.execute("create table one (k integer)")
        con.execute("insert into one values (1)")
    done = quorix(root, "run")
    return root, values, done


def arrived(con, relation: str) -> dict[int, tuple[str, str]]:
    return {i: (bits(r), bits(n))
            for i, r, n in con.execute(f"select id, r, n from {relation}").fetchall()}


def test_sqlite_doubles_arrive_bit_for_bit_on_every_road(built):
    root, values, done = built
    assert done.code == 0, done.out[-4000:]
    assert {name: roads(root)[name][0] for name in ("direct", "federated", "in_python",
                                                    "in_lake")} == {
        "direct": "sling_direct", "federated": "federated_engine",
        "in_python": "script_engine", "in_lake": "federated_engine"}
    expected = {i: (bits(v), bits(v)) for i, v in enumerate(values)}
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        for name in ("direct", "federated", "in_python"):
            got = arrived(con, name)
            wrong = [(values[i], got[i]) for i in expected if got.get(i) != expected[i]]
            assert not wrong and len(got) == len(values), (name, len(wrong), wrong[:3])
    with duckdb.connect() as con:
        lake = str(root / "lake" / "in_lake.parquet" / "*.parquet")
        got = arrived(con, f"read_parquet('{lake}')")
        wrong = [(values[i], got[i]) for i in expected if got.get(i) != expected[i]]
        assert not wrong and len(got) == len(values), ("in_lake", len(wrong), wrong[:3])
    assert all(r["status"] == "success" for r in run_results(root).values())


# ---------------------------------------------------------------- every source, every target

# The doubles whose DuckDB text is another double (1.4.4), both signs.
MISPRINTED = [sign * 2.0 ** k for k in (81, 91, 807) for sign in (1, -1)]


def power_sweep() -> list[float]:
    """The misprinted doubles, then every power of two of a double and its
    neighbours above and below, both signs (subnormals included)."""
    values = []
    for k in range(-1074, 1024):
        power = math.ldexp(1.0, k)
        values += [power, math.nextafter(power, math.inf), math.nextafter(power, 0.0)]
    values = [v for v in values if math.isfinite(v) and v != 0.0]
    return MISPRINTED + values + [-v for v in values]


SOURCES = ("lite", "duck", "pgs")
TARGETS = ("wh", "pg", "lake", "lakecsv", "lakejson")


@pytest.fixture(scope="module")
def swept(tmp_path_factory, postgres_server):
    """One model per source and target copying `sweep` (id, r DOUBLE), and
    one that joins two sources (the cache's road) into each target."""
    require(*RUNNERS)
    pg = postgres_server
    schema, server = pg_schema_output(pg, "qx_doubles", PASSWORD_VAR)
    root = tmp_path_factory.mktemp("sweep") / "sweep"
    write_three_sources_project(root, "sweep", "sweep", server, {
        "lake": {"type": "filesystem", "path": "lake", "format": "parquet"},
        "lakecsv": {"type": "filesystem", "path": "lakecsv", "format": "csv"},
        "lakejson": {"type": "filesystem", "path": "lakejson", "format": "json"},
    })
    for source in SOURCES:
        for target in TARGETS:
            (root / "models" / f"{source}_to_{target}.sql").write_text(
                f"{{{{ config(target='{target}') }}}} "
                f"select id, r from {{{{ source('{source}', 'sweep') }}}}")
    for target in TARGETS:
        (root / "models" / f"joined_to_{target}.sql").write_text(
            f"{{{{ config(target='{target}') }}}} select d.id, d.r, d.side as side_d, "
            "l.side as side_l from {{ source('duck', 'sweep') }} d "
            "join {{ source('lite', 'sweep') }} l on l.id = d.id")
    values = power_sweep()
    rows = list(enumerate(values))
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table sweep (id integer, r real, side text)")
        con.executemany("insert into sweep values (?, ?, 'lite')", rows)
    with duckdb.connect(str(root / "src.duckdb")) as con:
        con.execute("create table sweep (id bigint, r double, side varchar)")
        con.executemany("insert into sweep values (?, ?, 'duck')", rows)
    pg.execute(f"create table {schema}.sweep (id bigint, r double precision)")
    pg.execute(f"insert into {schema}.sweep select * from unnest(%s::bigint[], %s::float8[])",
               ([i for i, _ in rows], values))
    try:
        done = quorix(root, "run", env={PASSWORD_VAR: pg.password})
        yield root, schema, values, done
    finally:
        pg.execute(f"drop schema if exists {schema} cascade")


def arrived_at(root, pg, schema: str, target: str, model: str) -> dict[int, str]:
    """id -> the bits of the double that arrived in the model's table or object."""
    if target == "pg":
        rows = pg.execute(f"select id, r from {schema}.{model}")
    elif target == "lakecsv":
        with open(root / "lakecsv" / f"{model}.csv", newline="") as handle:
            rows = [(int(row["id"]), float(row["r"])) for row in csv.DictReader(handle)]
    elif target == "lakejson":
        rows = [(row["id"], row["r"])
                for row in json.loads((root / "lakejson" / f"{model}.json").read_text())]
    else:
        relation = (f"main.{model}" if target == "wh" else
                    "read_parquet('%s')" % (root / "lake" / f"{model}.parquet" / "*.parquet"))
        with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
            rows = con.execute(f"select id, r from {relation}").fetchall()
    return {i: bits(r) for i, r in rows}


@pytest.mark.postgres
def test_doubles_arrive_bit_for_bit_from_every_source_into_every_target(swept, postgres_server):
    root, schema, values, done = swept
    assert done.code == 0, done.out[-4000:] + done.err[-2000:]
    expected = {i: bits(v) for i, v in enumerate(values)}
    wrong = {}
    for source in (*SOURCES, "joined"):
        for target in TARGETS:
            model = f"{source}_to_{target}"
            got = arrived_at(root, postgres_server, schema, target, model)
            off = [(float.hex(values[i]), got.get(i)) for i in expected if got.get(i) != expected[i]]
            if off or len(got) != len(values):
                wrong[model] = (roads(root).get(model), len(off), off[:3])
    assert not wrong, wrong
    assert all(r["status"] == "success" for r in run_results(root).values())
    # The join read each of its two sources.
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        assert con.execute("select distinct side_d, side_l from main.joined_to_wh"
                           ).fetchall() == [("duck", "lite")]
