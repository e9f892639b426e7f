"""Benchmark: a result loaded into PostgreSQL through load_to_target (full
load: temporary table, the row count check, then the swap on the output's own
adapter) against the Sling executable loading the same file straight into a
table, in the same run.

    .venv/bin/python bench/result_delivery.py [--sizes N,N] [--rounds R]

Starts its own throwaway PostgreSQL (the test suite's cluster helper); the
default sizes are one below and one above the engine's ~100 MB part size.
Prints, per size, the median time and spread of each way, the rows that
arrived, and their ratio (target: under 1.15).
Needs the transfer driver (quorix.extraction.transfer_driver).
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

import duckdb

from _support import measure, report, run_sling_directly, test_helpers

def load_direct(target_url: str, parquet: Path, table: str, env: dict) -> None:
    """The same file straight into a table, by the Sling executable."""
    config = {
        "source": "file://",
        "target": target_url,
        "streams": {f"file://{parquet}": {"object": table, "mode": "full-refresh"}},
    }
    run_sling_directly(config, env)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="200000,2500000",
                        help="row counts, comma-separated (default: below and above the part size)")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    helpers = test_helpers()
    try:
        from quorix.extraction.transfer_driver import TransferDriver
    except ImportError as exc:
        sys.exit(f"transfer driver not available: {exc}")
    from quorix.extraction.endpoint_translator import map_to_sling_url
    from quorix.pipeline.result_delivery import load_to_target
    from quorix.tasks import docs

    with helpers.postgres_cluster() as server, tempfile.TemporaryDirectory() as work:
        work = Path(work)
        output = server.output()
        url = map_to_sling_url(output)
        env = dict(TransferDriver.SLING_ENV)
        for size in (int(n) for n in args.sizes.split(",")):
            source = work / "source.parquet"
            duckdb.sql(
                f"copy (select i::bigint as id, 'customer ' || (i % 5000) as name,"
                f" (i % 1000) * 1.25 as amount, date '2024-01-01' + (i % 365)::int as day"
                f" from range({size}) t(i)) to '{source}' (format parquet)")

            def swap(n):
                # load_to_target removes its file: each round gets a fresh copy.
                result = work / f"result_{n:032x}.parquet"
                shutil.copyfile(source, result)
                load_to_target(result, output, "public.bench_swap", TransferDriver(), "bench_swap")
                return "public.bench_swap"

            def direct(n):
                load_direct(url, source, "public.bench_direct", env)
                return "public.bench_direct"

            ways = [("swap", swap), ("direct", direct)]
            times, rows = measure(
                ways, args.rounds,
                lambda table: server.execute(f"select count(*) from {table}")[0][0])
            docs.release_output_adapters()

            print(f"rows: {size:,}, rounds: {args.rounds} (median, min-max; rows that arrived)")
            report({"swap": "load_to_target (full load + swap):",
                    "direct": "sling executable, straight load:"}, times, rows)
            ratio = statistics.median(times["swap"]) / statistics.median(times["direct"])
            print(f"  {'ratio:':38}{ratio:8.3f}  (target < 1.15)")


if __name__ == "__main__":
    main()
