"""Benchmark: the federated join of a PostgreSQL table (1,000,000 rows) and a
SQLite table (100,000 rows) delivered to a DuckDB warehouse file through
FederatedEngineStrategy, against the floor of this design measured in the
same run: the same two extractions run in parallel by the Sling executable,
the same SQL in DuckDB by hand (ingest, compute, export), and the same load
by the Sling executable.

    .venv/bin/python bench/federated_engine.py [--pg-rows N] [--lite-rows N] [--rounds R]

Starts its own throwaway PostgreSQL (the test suite's cluster helper) and
prints the median time of each way and their ratio (target: under 1.15),
then the rows a selective model extracts with and without its pushed-down
filter.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import logging
import sqlite3
import statistics
import tempfile
import time
from pathlib import Path

import duckdb

from _support import execution_fixtures, run_sling_directly, strategy_rows, test_helpers

SLING_ENV = {"SLING_LOADED_AT_COLUMN": "false"}

JOIN_SQL = """
select o.id, o.amount, o.updated_at, c.name, c.region
from {orders} o join {customers} c on c.id = o.customer_id
"""
SELECTIVE_SQL = "select id, amount from {orders} where amount < 500"


SOURCES_YML = """
version: 2
sources:
  - {name: shop, schema: public, meta: {connection: pg}, tables: [{name: orders}]}
  - {name: crm, schema: main, meta: {connection: lite}, tables: [{name: customers}]}
"""
REFS = dict(orders="{{ source('shop', 'orders') }}", customers="{{ source('crm', 'customers') }}")


def load_sources(root: Path, pg, pg_rows: int, lite_rows: int) -> None:
    pg.execute("drop table if exists public.orders")
    pg.execute(
        "create table public.orders as select g as id,"
        f" (g % {lite_rows}) + 1 as customer_id, (g * 0.25)::numeric(12,2) as amount,"
        " timestamp '2024-01-01' + g * interval '1 second' as updated_at"
        f" from generate_series(1, {pg_rows}) g")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table customers (id integer, name text, region text)")
        con.executemany("insert into customers values (?, ?, ?)",
                        ((i, f"customer {i}", f"region {i % 17}")
                         for i in range(1, lite_rows + 1)))


def floor_run(project, scratch: Path) -> int:
    """The same work without the engine: Sling, DuckDB by hand, Sling."""
    from quorix.extraction.endpoint_translator import map_to_sling_url

    catalog = project.catalog
    pg_file, lite_file = scratch / "orders.parquet", scratch / "customers.parquet"
    extractions = [
        (catalog.get_output_config("pg"), "SELECT * FROM public.orders", pg_file),
        (catalog.get_output_config("lite"), "SELECT * FROM main.customers", lite_file),
    ]
    # The engine runs a model's extractions in parallel: so does the floor.
    def extract(output, query, path):
        run_sling_directly({"source": map_to_sling_url(output), "target": f"file://{scratch}",
                            "streams": {"custom_sql": {"sql": query, "object": str(path),
                                                       "mode": "full-refresh"}}}, SLING_ENV)

    with concurrent.futures.ThreadPoolExecutor(len(extractions)) as pool:
        for done in [pool.submit(extract, *extraction) for extraction in extractions]:
            done.result()

    result = scratch / "result.parquet"
    with duckdb.connect(str(scratch / "floor.duckdb")) as con:
        con.execute(f"create or replace table shop__orders as select * from read_parquet('{pg_file}')")
        con.execute(f"create or replace table crm__customers as select * from read_parquet('{lite_file}')")
        con.execute("create or replace table joined as "
                    + JOIN_SQL.format(orders="shop__orders", customers="crm__customers"))
        rows = con.execute("select count(*) from joined").fetchone()[0]
        con.execute(f"copy joined to '{result}' (format parquet)")
    run_sling_directly({"source": "file://",
                        "target": map_to_sling_url(catalog.get_output_config("wh")),
                        "streams": {f"file://{result}": {"object": "main.joined_floor",
                                                         "mode": "full-refresh"}}}, SLING_ENV)
    for path in (pg_file, lite_file, result):
        path.unlink()
    return rows


class IngestCounter(logging.Handler):
    """Rows per cache table from the ingest stage's log lines."""

    def __init__(self):
        super().__init__(logging.INFO)
        self.rows: dict[str, int] = {}

    def emit(self, record):
        text = record.getMessage()
        if "]: ingested " in text:
            table, rows = text.split("]: ingested ", 1)[1].rsplit(" (", 1)
            self.rows[table] = int(rows.split()[0])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pg-rows", type=int, default=1_000_000)
    parser.add_argument("--lite-rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    helpers = test_helpers()
    fixtures = execution_fixtures()
    from quorix.execution.federated_engine import FederatedEngineStrategy

    counter = IngestCounter()
    ingest_log = logging.getLogger("quorix.pipeline.ingest_stage")
    ingest_log.addHandler(counter)
    ingest_log.setLevel(logging.INFO)
    ingest_log.propagate = False

    with helpers.postgres_cluster() as pg, tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "project"
        fixtures.write_project(root, "bench", fixtures.warehouse_outputs(root, pg, "public"),
                               SOURCES_YML, {"joined": JOIN_SQL.format(**REFS),
                                             "selective": SELECTIVE_SQL.format(**REFS)})
        load_sources(root, pg, args.pg_rows, args.lite_rows)
        project = fixtures.open_project(root, pg)
        scratch = Path(tmp) / "floor"
        scratch.mkdir()
        try:
            joined = project.compiled("joined")

            def engine() -> int:
                return strategy_rows(FederatedEngineStrategy, project, "joined", joined)

            times = {"engine": [], "floor": []}
            for n in range(args.rounds + 1):  # round 0 warms both ways up
                for name, way in (("floor", lambda: floor_run(project, scratch)),
                                  ("engine", engine)):
                    start = time.perf_counter()
                    rows = way()
                    elapsed = time.perf_counter() - start
                    assert rows == args.pg_rows, (name, rows)
                    if n:
                        times[name].append(elapsed)

            # The selective model, with its filter pushed down and without.
            import quorix.federation.optimizer as optimizer

            selective = project.compiled("selective")
            counter.rows.clear()
            FederatedEngineStrategy(project.context("selective")).execute(selective,
                                                                         project.manifest)
            pushed = counter.rows.get("shop__orders")
            plan = optimizer.optimize_extractions
            optimizer.optimize_extractions = lambda sql, tables: {}
            try:
                counter.rows.clear()
                FederatedEngineStrategy(project.context("selective")).execute(selective,
                                                                             project.manifest)
                unpushed = counter.rows.get("shop__orders")
            finally:
                optimizer.optimize_extractions = plan
        finally:
            fixtures.close_project(project)

    engine_s = statistics.median(times["engine"])
    floor_s = statistics.median(times["floor"])
    print(f"join of {args.pg_rows:,} PostgreSQL rows and {args.lite_rows:,} SQLite rows"
          f" into DuckDB, rounds: {args.rounds} (median)")
    print(f"floor (Sling, DuckDB by hand, Sling): {floor_s:8.3f} s")
    print(f"FederatedEngineStrategy.execute:      {engine_s:8.3f} s")
    print(f"ratio engine / floor:                 {engine_s / floor_s:8.3f}  (target < 1.15)")
    print(f"selective model ({SELECTIVE_SQL.format(orders='orders')}):")
    print(f"  rows extracted with the filter pushed down: {pushed:,}")
    print(f"  rows extracted without it:                  {unpushed:,}")


if __name__ == "__main__":
    main()
