"""Doubles from a SQLite source arrive bit for bit on every road: SQLite's
own text of a real is not correctly rounded far from 1, so the engine must
not carry them as that text."""

from __future__ import annotations

import math
import random
import sqlite3
import struct

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, quorix, require, roads, run_results, write_lite_project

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
