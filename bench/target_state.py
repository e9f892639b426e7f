"""Benchmark: what reading a PostgreSQL table's state costs, the check the
cache makes before it trusts a model's result (its row count with a digest
of every row, the table's identity and its columns), against a bare
`count(*)`, the cheapest look a user would take instead, and against the
count with the newest writing transaction (a check that misses a writer
whose transaction began before the last load).

    .venv/bin/python bench/target_state.py [--rows N] [--rounds R]

Starts its own throwaway PostgreSQL (the test suite's cluster helper) and
fills a table of id, text, timestamp and numeric columns. Prints the median
time and spread of each way, the rows each counted, and the state's cost as
a multiple of the count. Needs quorix.federation.local_vault (the engine's
own statements).
"""

from __future__ import annotations

import argparse
import statistics
import sys

from _support import measure, report, test_helpers


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    helpers = test_helpers()
    try:
        from quorix.federation.local_vault import table_state_queries
    except ImportError as exc:
        sys.exit(f"the cache module is not available: {exc}")

    marks, columns = table_state_queries("postgres", "public.bench_state", "public",
                                         "bench_state")
    with helpers.postgres_cluster() as server:
        con = server.connect()
        with con.cursor() as cur:
            cur.execute(
                "create table public.bench_state as select g::bigint as id,"
                " 'customer ' || (g % 5000) as name,"
                " timestamp '2024-01-01' + g * interval '1 second' as updated_at,"
                " (g % 1000) * 1.25 as amount"
                f" from generate_series(1, {args.rows}) g")
            cur.execute("vacuum analyze public.bench_state")

        def run(*statements):
            def way(_n):
                with con.cursor() as cur:
                    first = None
                    for sql in statements:
                        cur.execute(sql)
                        rows = cur.fetchall()
                        first = rows[0][0] if first is None else first
                return first
            return way

        ways = [("count", run("select count(*) from public.bench_state")),
                ("xmin", run("select count(*), max(xmin::text::bigint)"
                             " from public.bench_state")),
                ("state", run(marks, columns))]
        times, rows = measure(ways, args.rounds, lambda counted: counted)
        con.close()

    print(f"rows: {args.rows:,}, rounds: {args.rounds} (median, min-max; rows counted)")
    report({"count": "count(*):",
            "xmin": "count and newest transaction:",
            "state": "the cache's state check:"}, times, rows)
    ratio = statistics.median(times["state"]) / statistics.median(times["count"])
    extra = statistics.median(times["state"]) - statistics.median(times["count"])
    print(f"  {'state / count(*):':38}{ratio:8.1f}x  (+{extra:.3f} s)")


if __name__ == "__main__":
    main()
