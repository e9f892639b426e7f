"""Benchmark: a remote pushdown of an aggregate-free model (half of a
PostgreSQL table, `SELECT * FROM src WHERE id % 2 = 0`) through
RemoteDelegateStrategy, against the same CREATE TABLE AS that a user would
run by hand through psycopg, in the same run.

    .venv/bin/python bench/remote_delegate.py [--rows N ...] [--rounds R]

Starts its own throwaway PostgreSQL (the test suite's cluster helper). Per
size, one warm-up round, then R rounds with the order of the two ways
rotated; prints the median, the spread (min to max) and the ratio of the
medians (target: under 1.10: the temporary table, its count and the swap
must cost little). The rows of every result table are checked.
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

from _support import execution_fixtures, strategy_rows, test_helpers

SRC, OUT = "bench_src", "bench_out"
SOURCES_YML = f"""
version: 2
sources:
  - {{name: shop, schema: {SRC}, meta: {{connection: pg}}, tables: [{{name: src}}]}}
"""
MODEL = "{{ config(target='pg') }} select * from {{ source('shop', 'src') }} where id % 2 = 0"
BY_HAND = (f"DROP TABLE IF EXISTS {OUT}.half_by_hand;"
           f" CREATE TABLE {OUT}.half_by_hand AS (SELECT * FROM {SRC}.src WHERE id % 2 = 0)")


def load_source(pg, rows: int) -> None:
    pg.execute(f"drop table if exists {SRC}.src")
    pg.execute(
        f"create table {SRC}.src as select g as id, (g * 0.25)::numeric(12,2) as amount,"
        " md5(g::text) || md5((g + 1)::text) as note,"
        " timestamp '2024-01-01' + g * interval '1 second' as updated_at"
        f" from generate_series(1, {rows}) g")
    pg.execute(f"analyze {SRC}.src")


def by_hand(pg) -> int:
    con = pg.connect()
    con.autocommit = False
    try:
        with con.cursor() as cur:
            cur.execute(BY_HAND)
            rows = cur.rowcount
        con.commit()
        return rows
    finally:
        con.close()


def table_rows(pg, table: str) -> int:
    return pg.execute(f"select count(*) from {OUT}.{table}")[0][0]


def spread(times: list[float]) -> str:
    return (f"median {statistics.median(times):7.3f} s"
            f"  (min {min(times):7.3f}, max {max(times):7.3f})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 3_000_000])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    helpers = test_helpers()
    fixtures = execution_fixtures()
    from quorix.execution.base import USAGE_RECORDS
    from quorix.execution.remote_delegate import RemoteDelegateStrategy

    with helpers.postgres_cluster() as pg, tempfile.TemporaryDirectory() as tmp:
        pg.execute(f"create schema {SRC}; create schema {OUT}")
        root = Path(tmp) / "project"
        fixtures.write_project(root, "bench", fixtures.warehouse_outputs(root, pg, OUT),
                               SOURCES_YML, {"half": MODEL})
        project = fixtures.open_project(root, pg)
        try:
            half = project.compiled("half")

            def engine() -> int:
                rows = strategy_rows(RemoteDelegateStrategy, project, "half", half)
                assert USAGE_RECORDS[-1]["kind"] == "remote_delegate"  # pushed down, no fallback
                return rows

            ways = {"RemoteDelegateStrategy.execute": (engine, "half"),
                    "CREATE TABLE AS by hand (psycopg)": (lambda: by_hand(pg), "half_by_hand")}
            for rows in args.rows:
                load_source(pg, rows)
                times = {name: [] for name in ways}
                order = list(ways)
                for n in range(args.rounds + 1):  # round 0 warms both ways up
                    for name in order:
                        way, table = ways[name]
                        start = time.perf_counter()
                        reported = way()
                        elapsed = time.perf_counter() - start
                        assert reported == rows // 2 == table_rows(pg, table), (name, reported)
                        if n:
                            times[name].append(elapsed)
                    order.reverse()
                size = pg.execute(f"select pg_size_pretty(pg_total_relation_size('{OUT}.half'))")
                print(f"{rows:,} source rows, {rows // 2:,} written ({size[0][0]}),"
                      f" rounds: {args.rounds}")
                for name in ways:
                    print(f"  {name:36s} {spread(times[name])}")
                engine_t, hand_t = times.values()
                ratio = statistics.median(engine_t) / statistics.median(hand_t)
                print(f"  ratio engine / by hand: {ratio:6.3f} of the medians (target < 1.10),"
                      f" {min(engine_t) / min(hand_t):6.3f} of the minimums")
        finally:
            fixtures.close_project(project)


if __name__ == "__main__":
    main()
