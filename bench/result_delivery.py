"""Benchmark: a 1,000,000-row result loaded into PostgreSQL through
load_to_target (full load: temporary table, then the swap on the output's own
adapter) against the Sling executable loading the same file straight into a
table, in the same run.

    .venv/bin/python bench/result_delivery.py [--rows N] [--rounds R]

Starts its own throwaway PostgreSQL (the test suite's cluster helper) and
prints the median time of each way and their ratio (target: under 1.15).
Needs the transfer driver (quorix.extraction.transfer_driver).
"""

from __future__ import annotations

import argparse
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import duckdb

from _support import run_sling_directly, test_helpers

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
    parser.add_argument("--rows", type=int, default=1_000_000)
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
        source = work / "source.parquet"
        duckdb.sql(
            f"copy (select i::bigint as id, 'customer ' || (i % 5000) as name,"
            f" (i % 1000) * 1.25 as amount, date '2024-01-01' + (i % 365)::int as day"
            f" from range({args.rows}) t(i)) to '{source}' (format parquet)")
        output = server.output()
        url = map_to_sling_url(output)
        env = dict(TransferDriver.SLING_ENV)

        swap_times, direct_times = [], []
        for round_no in range(args.rounds):
            # load_to_target removes its file: each round gets a fresh copy.
            result = work / f"result_{round_no:032x}.parquet"
            shutil.copyfile(source, result)
            started = time.perf_counter()
            load_to_target(result, output, "public.bench_swap", TransferDriver(), "bench_swap")
            swap_times.append(time.perf_counter() - started)

            started = time.perf_counter()
            load_direct(url, source, "public.bench_direct", env)
            direct_times.append(time.perf_counter() - started)

        counts = server.execute("select (select count(*) from public.bench_swap),"
                                " (select count(*) from public.bench_direct)")[0]
        assert counts == (args.rows, args.rows), counts
        docs.release_output_adapters()

    swap, direct = statistics.median(swap_times), statistics.median(direct_times)
    print(f"rows: {args.rows:,}, rounds: {args.rounds}")
    print(f"load_to_target (full load + swap): {swap:.3f} s  {[round(t, 3) for t in swap_times]}")
    print(f"sling executable, straight load:   {direct:.3f} s  "
          f"{[round(t, 3) for t in direct_times]}")
    print(f"ratio: {swap / direct:.3f} (target < 1.15)")

if __name__ == "__main__":
    main()
