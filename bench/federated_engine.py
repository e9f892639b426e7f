"""Benchmark: the federated join of a PostgreSQL table and a SQLite table
(100,000 rows) delivered to a DuckDB warehouse file through
FederatedEngineStrategy, against the floor of this design measured in the
same run: the same two extractions run in parallel by the Sling executable,
the same SQL in DuckDB by hand (ingest, compute, export), and the same load
by the Sling executable.

    .venv/bin/python bench/federated_engine.py [--pg-rows N,N] [--lite-rows N] [--rounds R]

Starts its own throwaway PostgreSQL (the test suite's cluster helper). The
default PostgreSQL sizes are one below and one above the Sling engine's
~100 MB Parquet part size. Prints, per size, the median time and spread of
each way, the rows that arrived in the warehouse and their ratio (target:
under 1.15), then the rows a selective model extracts with and without its
pushed-down filter.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import logging
import shutil
import sqlite3
import statistics
import tempfile
from pathlib import Path

import duckdb

from _support import (execution_fixtures, measure, report, run_sling_directly, strategy_rows,
                      test_helpers)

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
    # Above the engine's ~100 MB part, only part files keep every row.
    def extract(output, query, path):
        run_sling_directly({"source": map_to_sling_url(output), "target": f"file://{scratch}",
                            "streams": {"custom_sql": {
                                "sql": query, "object": str(path), "mode": "full-refresh",
                                "target_options": {"file_max_rows": 1_000_000}}}}, SLING_ENV)

    with concurrent.futures.ThreadPoolExecutor(len(extractions)) as pool:
        for done in [pool.submit(extract, *extraction) for extraction in extractions]:
            done.result()

    result = scratch / "result.parquet"
    with duckdb.connect(str(scratch / "floor.duckdb")) as con:
        con.execute("create or replace table shop__orders as"
                    f" select * from read_parquet('{pg_file}/*.parquet')")
        con.execute("create or replace table crm__customers as"
                    f" select * from read_parquet('{lite_file}/*.parquet')")
        con.execute("create or replace table joined as "
                    + JOIN_SQL.format(orders="shop__orders", customers="crm__customers"))
        rows = con.execute("select count(*) from joined").fetchone()[0]
        con.execute(f"copy joined to '{result}' (format parquet)")
    run_sling_directly({"source": "file://",
                        "target": map_to_sling_url(catalog.get_output_config("wh")),
                        "streams": {f"file://{result}": {"object": "main.joined_floor",
                                                         "mode": "full-refresh"}}}, SLING_ENV)
    shutil.rmtree(pg_file)
    shutil.rmtree(lite_file)
    result.unlink()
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


def bench_size(pg, base: Path, pg_rows: int, args, fixtures, counter, selective_too: bool):
    from quorix.execution.federated_engine import FederatedEngineStrategy

    root = base / f"project_{pg_rows}"
    fixtures.write_project(root, "bench", fixtures.warehouse_outputs(root, pg, "public"),
                           SOURCES_YML, {"joined": JOIN_SQL.format(**REFS),
                                         "selective": SELECTIVE_SQL.format(**REFS)})
    load_sources(root, pg, pg_rows, args.lite_rows)
    project = fixtures.open_project(root, pg)
    scratch = base / f"floor_{pg_rows}"
    scratch.mkdir()
    warehouse = project.catalog.get_output_config("wh")["path"]
    try:
        joined = project.compiled("joined")

        def engine(n) -> str:
            strategy_rows(FederatedEngineStrategy, project, "joined", joined)
            return "main.joined"

        def floor(n) -> str:
            floor_run(project, scratch)
            return "main.joined_floor"

        def arrived(table: str) -> int:
            with duckdb.connect(str(warehouse), read_only=True) as con:
                return con.execute(f"select count(*) from {table}").fetchone()[0]

        times, rows = measure([("floor", floor), ("engine", engine)], args.rounds, arrived)
        print(f"join of {pg_rows:,} PostgreSQL rows and {args.lite_rows:,} SQLite rows"
              f" into DuckDB, rounds: {args.rounds} (median, min-max; rows that arrived)")
        report({"floor": "floor (Sling, DuckDB by hand, Sling):",
                "engine": "FederatedEngineStrategy.execute:"}, times, rows)
        ratio = statistics.median(times["engine"]) / statistics.median(times["floor"])
        print(f"  {'ratio engine / floor:':38}{ratio:8.3f}  (target < 1.15)")
        if not selective_too:
            return

        # The selective model, with its filter pushed down and without.
        import quorix.federation.optimizer as optimizer

        selective = project.compiled("selective")
        counter.rows.clear()
        FederatedEngineStrategy(project.context("selective")).execute(selective, project.manifest)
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
        print(f"selective model ({SELECTIVE_SQL.format(orders='orders')}):")
        print(f"  rows extracted with the filter pushed down: {pushed:,}")
        print(f"  rows extracted without it:                  {unpushed:,}")
    finally:
        fixtures.close_project(project)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pg-rows", default="200000,2500000",
                        help="PostgreSQL row counts, comma-separated")
    parser.add_argument("--lite-rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    helpers = test_helpers()
    fixtures = execution_fixtures()

    counter = IngestCounter()
    ingest_log = logging.getLogger("quorix.pipeline.ingest_stage")
    ingest_log.addHandler(counter)
    ingest_log.setLevel(logging.INFO)
    ingest_log.propagate = False

    sizes = [int(n) for n in args.pg_rows.split(",")]
    with helpers.postgres_cluster() as pg, tempfile.TemporaryDirectory() as tmp:
        for index, size in enumerate(sizes):
            bench_size(pg, Path(tmp), size, args, fixtures, counter, index == len(sizes) - 1)


if __name__ == "__main__":
    main()
