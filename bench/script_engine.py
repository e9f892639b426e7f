"""Benchmark: a Python model over a PostgreSQL table that returns its rows
unchanged, loaded into PostgreSQL through ScriptEngineStrategy (copy into
the cache, model run, export, load), against

- the floor of this design, measured in the same run: the Sling executable
  copying the table into a DuckDB file, DuckDB exporting it to Parquet, the
  Sling executable loading that file;
- what a user would write by hand instead: pandas reading the table through
  psycopg2's COPY and writing it back the same way (in its own process, timed
  after its imports).

    .venv/bin/python bench/script_engine.py [--rows N[,N...]] [--rounds R]

The model is run twice: returning the DuckDB relation it is given, and
returning it as a pandas DataFrame. Each round runs every way, in an order
that rotates from round to round; round 0 warms up and is not counted. Rows
carry about 100 bytes of incompressible text, so that a million rows make a
result file of about 100 MB. Prints per size the median, minimum and maximum
of each way, the ratio of the engine to the floor (target: under 1.15) and
the peak memory of the engine's process during its runs and of the pandas
script. Every run is checked for the rows that arrived.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import duckdb

from _support import execution_fixtures, run_sling_directly, test_helpers

SLING_ENV = {"SLING_LOADED_AT_COLUMN": "false"}
OUT = "bench_out"

SOURCES_YML = """
version: 2
sources:
  - {name: shop, schema: public, meta: {connection: pg}, tables: [{name: big}]}
"""
MODELS = {
    "copy_relation": """
        def model(dbt, session):
            dbt.config(target="pg")
            return dbt.source("shop", "big")
    """,
    "copy_pandas": """
        def model(dbt, session):
            dbt.config(target="pg")
            return dbt.source("shop", "big").df()
    """,
}

PANDAS_SCRIPT = """
import io, sys, time
import pandas, psycopg2

start = time.perf_counter()
con = psycopg2.connect(host=sys.argv[1], port=int(sys.argv[2]), user=sys.argv[3],
                       dbname=sys.argv[4])
cur = con.cursor()
buf = io.StringIO()
cur.copy_expert("COPY (SELECT * FROM public.big) TO STDOUT WITH CSV HEADER", buf)
buf.seek(0)
df = pandas.read_csv(buf, parse_dates=["updated_at"])
del buf
out = io.StringIO()
df.to_csv(out, index=False, header=False)
out.seek(0)
cur.execute("DROP TABLE IF EXISTS {out}.big_pandas")
cur.execute("CREATE TABLE {out}.big_pandas (LIKE public.big)")
cur.copy_expert("COPY {out}.big_pandas FROM STDIN WITH CSV", out)
con.commit()
elapsed = time.perf_counter() - start
# The peak of this process image (ru_maxrss would count the parent it was forked from).
peak_kb = next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(elapsed, peak_kb)
"""


def load_source(pg, rows: int) -> None:
    pg.execute("drop table if exists public.big")
    pg.execute(
        "create table public.big as select g as id, g % 1000 as customer_id,"
        " (g * 0.25)::numeric(12,2) as amount,"
        " timestamp '2024-01-01' + g * interval '1 second' as updated_at,"
        " md5(g::text) || md5((g + 1)::text) || md5((g + 2)::text) as payload"
        f" from generate_series(1, {rows}) g")
    pg.execute("analyze public.big")


def peak_reset() -> None:
    """Starts a new peak of this process's resident memory (Linux)."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def peak_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def floor_run(project, scratch: Path) -> None:
    """The same work without the engine: Sling, DuckDB, Sling."""
    from quorix.extraction.endpoint_translator import map_to_sling_url

    catalog = project.catalog
    db = scratch / "floor.duckdb"
    run_sling_directly({"source": map_to_sling_url(catalog.get_output_config("pg")),
                        "target": f"duckdb://{db}",
                        "streams": {"custom_sql": {"sql": "SELECT * FROM public.big",
                                                   "object": "main.big",
                                                   "mode": "full-refresh"}}}, SLING_ENV)
    result = scratch / "result.parquet"
    with duckdb.connect(str(db)) as con:
        con.execute(f"copy big to '{result}' (format parquet)")
    run_sling_directly({"source": "file://",
                        "target": map_to_sling_url(catalog.get_output_config("pg")),
                        "streams": {f"file://{result}": {"object": f"{OUT}.big_floor",
                                                         "mode": "full-refresh"}}}, SLING_ENV)
    result.unlink()
    db.unlink()


def pandas_run(pg) -> tuple[float, float]:
    """(seconds after its imports, peak memory in MB) of the hand-written script."""
    env = {**os.environ, "PGPASSWORD": pg.password}
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PANDAS_SCRIPT).replace("{out}", OUT), pg.host,
         str(pg.port), pg.user, pg.dbname],
        check=True, capture_output=True, text=True, env=env)
    seconds, peak_kb = done.stdout.split()
    return float(seconds), int(peak_kb) / 1024


def measure(project, pg, rows: int, rounds: int, scratch: Path) -> dict:
    from quorix.execution.script_engine import ScriptEngineStrategy

    def engine(name):
        def run():
            node = project.node(name)
            result = ScriptEngineStrategy(project.context(name)).execute(node, project.manifest)
            assert str(result.status) == "success", result.message
            assert result.adapter_response["rows_affected"] == rows, result.message
        return run

    ways = {
        "floor": (lambda: floor_run(project, scratch), "big_floor"),
        "engine, relation": (engine("copy_relation"), "copy_relation"),
        "engine, pandas": (engine("copy_pandas"), "copy_pandas"),
        "pandas by hand": (None, "big_pandas"),
    }
    names = list(ways)
    times = {name: [] for name in names}
    peaks = {name: 0.0 for name in names}
    for n in range(rounds + 1):  # round 0 warms every way up
        order = names[n % len(names):] + names[:n % len(names)]
        for name in order:
            way, table = ways[name]
            if way is None:
                elapsed, peak = pandas_run(pg)
            else:
                peak_reset()
                start = time.perf_counter()
                way()
                elapsed = time.perf_counter() - start
                peak = peak_mb()
            arrived = pg.execute(f"select count(*) from {OUT}.{table}")[0][0]
            assert arrived == rows, (name, arrived)
            if n:
                times[name].append(elapsed)
                peaks[name] = max(peaks[name], peak)
    return {"times": times, "peaks": peaks}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="1000000",
                        help="comma-separated table sizes (default 1000000)")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(size) for size in args.rows.split(",")]

    helpers = test_helpers()
    fixtures = execution_fixtures()
    with helpers.postgres_cluster() as pg, tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "project"
        fixtures.write_project(root, "bench", fixtures.warehouse_outputs(root, pg, OUT),
                               SOURCES_YML, {})
        for name, code in MODELS.items():
            (root / "models" / f"{name}.py").write_text(textwrap.dedent(code))
        pg.execute(f"create schema if not exists {OUT}")
        load_source(pg, sizes[0])
        project = fixtures.open_project(root, pg)
        scratch = Path(tmp) / "floor"
        scratch.mkdir()
        results = {}
        peak_reset()
        at_rest = peak_mb()
        try:
            for rows in sizes:
                load_source(pg, rows)
                results[rows] = measure(project, pg, rows, args.rounds, scratch)
        finally:
            fixtures.close_project(project)

    for rows, found in results.items():
        times, peaks = found["times"], found["peaks"]
        floor = statistics.median(times["floor"])
        print(f"Python model returning {rows:,} PostgreSQL rows unchanged into PostgreSQL,"
              f" {args.rounds} rounds (median, min-max; peak memory of the process)")
        for name, values in times.items():
            median = statistics.median(values)
            ratio = f"  ratio to floor {median / floor:5.3f}" if name != "floor" else ""
            memory = f"  peak {peaks[name]:7.0f} MB" if name != "floor" else ""
            print(f"  {name:17s} {median:7.3f} s ({min(values):.3f}-{max(values):.3f})"
                  f"{ratio}{memory}")
        print("  target: engine, relation under 1.15 times the floor")
    print(f"resident memory of the benchmark process before the runs: {at_rest:.0f} MB")


if __name__ == "__main__":
    main()
