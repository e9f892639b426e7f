"""Benchmark: a remote pushdown of an aggregate-free model (half of a
PostgreSQL table, `SELECT * FROM src WHERE id % 2 = 0`) through
RemoteDelegateStrategy, against the same CREATE TABLE AS that a user would
run by hand through psycopg, in the same run.

    .venv/bin/python bench/remote_delegate.py [--rows N ...] [--rounds R]

Starts its own throwaway PostgreSQL (the test suite's cluster helper). Per
size, one warm-up round, then R rounds with the order of the two ways
rotated; prints the median, the spread (min to max), the rows that arrived
and the ratio of the medians (target: under 1.10: the temporary table, its
count and the swap must cost little).
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
from pathlib import Path

from _support import execution_fixtures, measure, report, strategy_rows, test_helpers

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

            def engine(n) -> str:
                rows = strategy_rows(RemoteDelegateStrategy, project, "half", half)
                assert USAGE_RECORDS[-1]["kind"] == "remote_delegate"  # pushed down, no fallback
                assert rows == written
                return "half"

            def hand(n) -> str:
                assert by_hand(pg) == written
                return "half_by_hand"

            def arrived(table: str) -> int:
                return pg.execute(f"select count(*) from {OUT}.{table}")[0][0]

            for rows in args.rows:
                load_source(pg, rows)
                written = rows // 2
                times, seen = measure([("engine", engine), ("hand", hand)], args.rounds, arrived)
                size = pg.execute(f"select pg_size_pretty(pg_total_relation_size('{OUT}.half'))")
                print(f"{rows:,} source rows, {written:,} written ({size[0][0]}),"
                      f" rounds: {args.rounds} (median, min-max; rows that arrived)")
                report({"engine": "RemoteDelegateStrategy.execute:",
                        "hand": "CREATE TABLE AS by hand (psycopg):"}, times, seen)
                assert all(got == {written} for got in seen.values()), seen
                ratio = statistics.median(times["engine"]) / statistics.median(times["hand"])
                floor = min(times["engine"]) / min(times["hand"])
                print(f"  {'ratio engine / by hand:':38}{ratio:8.3f}  (target < 1.10;"
                      f" {floor:.3f} of the minimums)")
        finally:
            fixtures.close_project(project)


if __name__ == "__main__":
    main()
