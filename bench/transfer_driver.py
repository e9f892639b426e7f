"""Benchmark: a 1,000,000-row PostgreSQL table extracted to Parquet through
TransferDriver.extract_to_parquet, against the same replication run directly
with the Sling executable, in the same run.

    .venv/bin/python bench/transfer_driver.py [--rows N] [--rounds R]

Starts its own throwaway PostgreSQL (the test suite's cluster helper) and
prints the median time of each way and their ratio (target: under 1.05).
"""

from __future__ import annotations

import argparse
import statistics
import tempfile
import time
from pathlib import Path

import duckdb

from _support import run_sling_directly, test_helpers

def run_direct(source_url: str, query: str, parquet: Path, env: dict) -> None:
    """The driver's replication, written to a file and run by the executable."""
    config = {
        "source": source_url,
        "target": f"file://{parquet.parent}",
        "streams": {"custom_sql": {"sql": query, "object": str(parquet), "mode": "full-refresh"}},
    }
    run_sling_directly(config, env)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    helpers = test_helpers()
    from quorix.extraction.endpoint_translator import map_to_sling_url
    from quorix.extraction.transfer_driver import TransferDriver

    with helpers.postgres_cluster() as pg, tempfile.TemporaryDirectory() as scratch:
        pg.execute("create table public.bench as select g as id, md5(g::text) as label,"
                   " g * 0.25 as amount, now() - g * interval '1 second' as created_at"
                   f" from generate_series(1, {args.rows}) g")
        query = "select * from public.bench"
        driver = TransferDriver()
        env = dict(TransferDriver.SLING_ENV)
        out = Path(scratch)

        def through_driver(n):
            path = out / f"driver_{n}.parquet"
            driver.extract_to_parquet(pg.output(), query, str(path))
            return path

        def direct(n):
            path = out / f"direct_{n}.parquet"
            run_direct(map_to_sling_url(pg.output()), query, path, env)
            return path

        times = {"driver": [], "direct": []}
        for n in range(args.rounds + 1):  # round 0 warms both ways up
            for name, way in (("direct", direct), ("driver", through_driver)):
                start = time.perf_counter()
                path = way(n)
                elapsed = time.perf_counter() - start
                rows = duckdb.sql(f"select count(*) from read_parquet('{path}')").fetchone()[0]
                assert rows == args.rows, (name, rows)
                path.unlink()
                if n:
                    times[name].append(elapsed)

    driver_s = statistics.median(times["driver"])
    direct_s = statistics.median(times["direct"])
    print(f"rows: {args.rows:,}, rounds: {args.rounds} (median)")
    print(f"Sling executable directly:          {direct_s:8.3f} s")
    print(f"TransferDriver.extract_to_parquet:  {driver_s:8.3f} s")
    print(f"ratio driver / direct:              {driver_s / direct_s:8.3f}  (target < 1.05)")

if __name__ == "__main__":
    main()
