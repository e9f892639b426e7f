"""Benchmark: a CSV seed (200,000 rows, 8 columns by default) loaded into
PostgreSQL three ways in one run: the fixture loader (Sling into a temporary
table, then the swap); the Sling executable loading the same file straight
into a table; dbt's own `dbt seed` with dbt-postgres.

    .venv/bin/python bench/fixture_loader.py [--rows N] [--rounds R]
                                             [--dbt-rounds D | --skip-dbt]

Starts its own throwaway PostgreSQL (the test suite's cluster helper). The
contenders run in a rotating order after one warm-up round each; every load
is checked for the rows that arrived. Prints the median and the spread of
each way and the ratios (targets: loader / Sling under 1.15, loader / dbt
seed under 0.2). For dbt seed, the time of its seed node is compared (the
command's own start-up and parse are printed beside it); at the default size
one such run takes minutes, so it runs once (--dbt-rounds) and without a
warm-up round.
"""

from __future__ import annotations

import argparse
import copy
import gc
import statistics
import tempfile
import time
import warnings
from pathlib import Path

import duckdb
import yaml

from _support import run_sling_directly, test_helpers

SCHEMA = "bench"


def write_csv(path: Path, rows: int) -> None:
    """8 columns: numbers, dates, booleans, and text with commas, quotes and
    non-ASCII characters."""
    duckdb.sql(f"""
        copy (select i as id,
                     'customer ' || (i % 5000) || case when i % 7 = 0 then ', "vip"' else '' end
                         as customer,
                     case i % 3 when 0 then 'Zürich' when 1 then 'Kraków' else 'Paris' end as city,
                     round((i % 1000) * 1.25, 2) as amount,
                     i % 17 as quantity,
                     date '2024-01-01' + (i % 365)::int as day,
                     timestamp '2024-01-01 08:00:00' + to_seconds(i) as created_at,
                     i % 2 = 0 as active
              from range(1, {rows} + 1) t(i))
        to '{path}' (header, delimiter ',')""")


def write_project(root: Path, output: dict) -> dict:
    (root / "seeds").mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        "name: bench_seeds\nversion: '1.0'\nprofile: bench_seeds\nseed-paths: ['seeds']\n")
    profiles = {"bench_seeds": {"target": "pg", "outputs": {"pg": output}}}
    (root / "profiles.yml").write_text(yaml.safe_dump(profiles))
    return profiles


def quiet_dbt(argv: list[str]):
    from dbt.cli.main import dbtRunner

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        outcome = dbtRunner().invoke(argv)
        gc.collect()
    if not outcome.success:
        raise RuntimeError(f"dbt {argv[0]} failed: {outcome.exception}")
    return outcome


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dbt-rounds", type=int, default=1)
    parser.add_argument("--skip-dbt", action="store_true", help="leave dbt seed out")
    args = parser.parse_args()

    helpers = test_helpers()
    from dbt.config.runtime import RuntimeConfig
    from dbt.flags import get_flags

    from quorix.extraction.endpoint_translator import map_to_sling_url
    from quorix.extraction.transfer_driver import TransferDriver
    from quorix.runners.fixture_loader import QuorixFixtureLoader
    from quorix.tasks import docs

    with helpers.postgres_cluster() as server, tempfile.TemporaryDirectory() as work:
        root = Path(work) / "project"
        output = server.output(schema=SCHEMA)
        server.execute(f"create schema {SCHEMA}")
        profiles = write_project(root, output)
        csv_path = root / "seeds" / "bench_rows.csv"
        write_csv(csv_path, args.rows)
        size_mb = csv_path.stat().st_size / 1e6
        dirs = ["--project-dir", str(root), "--profiles-dir", str(root)]

        manifest = quiet_dbt(["parse", *dirs, "--quiet"]).result
        config = RuntimeConfig.from_args(get_flags())
        node = copy.deepcopy(manifest.nodes["seed.bench_seeds.bench_rows"])
        node.name = "bench_loader"  # the same file, into a table of its own

        def count(table: str) -> int:
            return server.execute(f"select count(*) from {SCHEMA}.{table}")[0][0]

        def loader() -> dict:
            runner = QuorixFixtureLoader(config, None, node, 1, 1)
            runner.set_quorix_context(profiles, "pg")
            started = time.perf_counter()
            result = runner.execute(node, manifest)
            elapsed = time.perf_counter() - started
            assert result.status == "success", result.message
            assert count("bench_loader") == args.rows
            return {"time": elapsed}

        sling_config = {
            "source": "file://.",
            "target": map_to_sling_url(output),
            # The loader's own options, so that only its temporary table and
            # swap differ.
            "defaults": {"source_options": {"flatten": True, "empty_as_null": True},
                         "target_options": {"column_casing": "snake",
                                            "adjust_column_type": True}},
            "streams": {f"file://{csv_path}": {"object": f"{SCHEMA}.bench_direct",
                                               "mode": "full-refresh"}},
        }

        def sling() -> dict:
            started = time.perf_counter()
            run_sling_directly(sling_config, dict(TransferDriver.SLING_ENV))
            elapsed = time.perf_counter() - started
            assert count("bench_direct") == args.rows
            return {"time": elapsed}

        def dbt_seed() -> dict:
            started = time.perf_counter()
            outcome = quiet_dbt(["seed", *dirs, "--full-refresh", "--quiet"])
            command = time.perf_counter() - started
            (result,) = outcome.result.results
            assert count("bench_rows") == args.rows
            return {"time": result.execution_time, "command": command}

        contenders = {"fixture loader": loader, "sling executable": sling}
        if not args.skip_dbt:
            contenders["dbt seed"] = dbt_seed
        names = list(contenders)
        rounds = {name: args.rounds for name in names}
        rounds["dbt seed"] = min(args.dbt_rounds, args.rounds)
        for name in names:  # warm-up
            if name != "dbt seed":
                contenders[name]()
        runs: dict[str, list[dict]] = {name: [] for name in names}
        for round_no in range(args.rounds):
            shift = round_no % len(names)
            for name in names[shift:] + names[:shift]:
                if len(runs[name]) < rounds[name]:
                    runs[name].append(contenders[name]())
        docs.release_output_adapters()

    medians = {name: statistics.median(r["time"] for r in runs[name]) for name in names}
    print(f"rows: {args.rows:,}, columns: 8, CSV {size_mb:.1f} MB")
    for name in names:
        times = [r["time"] for r in runs[name]]
        line = (f"{name:<17} {medians[name]:8.3f} s  ({len(times)} runs, min {min(times):.3f},"
                f" max {max(times):.3f})")
        if name == "dbt seed":
            line += f"  whole command {statistics.median(r['command'] for r in runs[name]):.3f} s"
        print(line)
    loader_time = medians["fixture loader"]
    print(f"loader / sling executable: {loader_time / medians['sling executable']:.3f}"
          " (target < 1.15)")
    if "dbt seed" in medians:
        print(f"loader / dbt seed:         {loader_time / medians['dbt seed']:.3f} (target < 0.2)")


if __name__ == "__main__":
    main()
