"""Benchmark: a Python model over a PostgreSQL table that returns its rows
unchanged, loaded into PostgreSQL through ScriptEngineStrategy (copy into
the cache, model run, export, load), against

- the floor of this design, measured in the same run: the Sling executable
  copying the table into a DuckDB file, DuckDB exporting it to Parquet, the
  Sling executable loading that file;
- what a user would write by hand instead: pandas reading the table through
  psycopg2's COPY and writing it back the same way (in its own process, its
  interpreter start and imports included).

    .venv/bin/python bench/script_engine.py [--rows N[,N...]] [--rounds R]

The model is run twice: returning the DuckDB relation it is given, and
returning it as a pandas DataFrame. Each round runs every way, in an order
that rotates from round to round; round 0 warms up and is not counted. Rows
carry about 100 bytes of incompressible text, so that a million rows make a
result file of about 100 MB. Prints per size the median, minimum and maximum
of each way with the rows that arrived (checked), the ratio of each to the
floor (target for the engine: under 1.15) and the peak memory of the
engine's process during its runs and of the pandas script.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import duckdb

from _support import execution_fixtures, measure, report, run_sling_directly, test_helpers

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
import io, sys
import pandas, psycopg2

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
# The peak of this process image (ru_maxrss would count the parent it was forked from).
peak_kb = next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(peak_kb)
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


def pandas_run(pg) -> float:
    """Runs the hand-written script; the peak memory of its process in MB."""
    env = {**os.environ, "PGPASSWORD": pg.password}
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PANDAS_SCRIPT).replace("{out}", OUT), pg.host,
         str(pg.port), pg.user, pg.dbname],
        check=True, capture_output=True, text=True, env=env)
    return int(done.stdout.split()[-1]) / 1024


LABELS = {
    "floor": "floor (Sling, DuckDB, Sling)",
    "relation": "engine, model returns the relation",
    "pandas": "engine, model returns a DataFrame",
    "by hand": "pandas by hand (own process)",
}


def measure_size(project, pg, rows: int, rounds: int, scratch: Path):
    """(times, rows seen, peak memory in MB) of every way for one table size."""
    from quorix.execution.script_engine import ScriptEngineStrategy

    peaks = dict.fromkeys(LABELS, 0.0)

    def in_process(name, table, run):
        def way(n):
            peak_reset()
            run()
            peaks[name] = max(peaks[name], peak_mb())
            return table
        return way

    def engine(model):
        def run():
            result = ScriptEngineStrategy(project.context(model)).execute(project.node(model),
                                                                          project.manifest)
            assert str(result.status) == "success", result.message
        return run

    def by_hand(n):
        peaks["by hand"] = max(peaks["by hand"], pandas_run(pg))
        return "big_pandas"

    ways = [
        ("floor", in_process("floor", "big_floor", lambda: floor_run(project, scratch))),
        ("relation", in_process("relation", "copy_relation", engine("copy_relation"))),
        ("pandas", in_process("pandas", "copy_pandas", engine("copy_pandas"))),
        ("by hand", by_hand),
    ]
    times, seen = measure(
        ways, rounds, lambda table: pg.execute(f"select count(*) from {OUT}.{table}")[0][0])
    assert all(counts == {rows} for counts in seen.values()), seen
    return times, seen, peaks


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
                results[rows] = measure_size(project, pg, rows, args.rounds, scratch)
        finally:
            fixtures.close_project(project)

    for rows, (times, seen, peaks) in results.items():
        print(f"Python model returning {rows:,} PostgreSQL rows unchanged into PostgreSQL,"
              f" {args.rounds} rounds (median, min-max)")
        report(LABELS, times, seen)
        floor = statistics.median(times["floor"])
        for name in ("relation", "pandas", "by hand"):
            ratio = statistics.median(times[name]) / floor
            print(f"  {LABELS[name] + ' / floor':44}{ratio:6.3f}"
                  f"   peak memory of its process {peaks[name]:5.0f} MB")
        print("  target: the engine with the relation under 1.15 times the floor")
    print(f"resident memory of the benchmark process before the runs: {at_rest:.0f} MB")


if __name__ == "__main__":
    main()
