"""Benchmark: a PostgreSQL table extracted to Parquet through
TransferDriver.extract_to_parquet, against the same replication run directly
with the Sling executable (with the part-file option a user of the bare
engine needs above its ~100 MB part size), in the same run.

    .venv/bin/python bench/transfer_driver.py [--sizes N,N] [--rounds R]

Starts its own throwaway PostgreSQL (the test suite's cluster helper); the
default sizes are one below and one above the engine's part size. Prints, per
size, the median time and spread of each way, the rows that arrived, and
their ratio (target: under 1.05).
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import tempfile
from pathlib import Path

import duckdb

from _support import measure, report, run_sling_directly, test_helpers

def run_direct(source_url: str, query: str, parquet: Path, env: dict) -> None:
    """The driver's replication, written to a file and run by the executable."""
    config = {
        "source": source_url,
        "target": f"file://{parquet.parent}",
        "streams": {"custom_sql": {"sql": query, "object": str(parquet), "mode": "full-refresh",
                                   "target_options": {"file_max_rows": 1_000_000}}},
    }
    run_sling_directly(config, env)


def arrived(path: Path) -> int:
    files = f"{path}/*.parquet" if path.is_dir() else str(path)
    return duckdb.sql(f"select count(*) from read_parquet('{files}')").fetchone()[0]


def remove(path: Path) -> None:
    shutil.rmtree(path) if path.is_dir() else path.unlink()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="200000,2500000",
                        help="row counts, comma-separated (default: below and above the part size)")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    helpers = test_helpers()
    from quorix.extraction.endpoint_translator import map_to_sling_url
    from quorix.extraction.transfer_driver import TransferDriver

    with helpers.postgres_cluster() as pg, tempfile.TemporaryDirectory() as scratch:
        for size in (int(n) for n in args.sizes.split(",")):
            pg.execute("drop table if exists public.bench")
            pg.execute("create table public.bench as select g as id, md5(g::text) as label,"
                       " g * 0.25 as amount, now() - g * interval '1 second' as created_at"
                       f" from generate_series(1, {size}) g")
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

            def counted(path: Path) -> int:
                count = arrived(path)
                remove(path)
                return count

            ways = [("direct", direct), ("driver", through_driver)]
            times, rows = measure(ways, args.rounds, counted)
            print(f"rows: {size:,}, rounds: {args.rounds} (median, min-max; rows that arrived)")
            report({"direct": "Sling executable directly:",
                    "driver": "TransferDriver.extract_to_parquet:"}, times, rows)
            ratio = statistics.median(times["driver"]) / statistics.median(times["direct"])
            print(f"  {'ratio driver / direct:':38}{ratio:8.3f}  (target < 1.05)")


if __name__ == "__main__":
    main()
