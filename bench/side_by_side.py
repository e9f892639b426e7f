"""Benchmark: the federated road side by side with what a user would pick
instead, on the same data in the same run.

    .venv/bin/python bench/side_by_side.py [--rows N] [--dim-rows N] [--rounds R]
                                           [--queries Q1,Q3,...]

Starts its own throwaway PostgreSQL (the test suite's cluster helper), builds
a fact table of N rows (default 1,000,000) and a wide fact table of N rows
there and a dimension table in SQLite, then runs each query with three
contenders, each writing its result into a DuckDB warehouse file:

- quorix: a dbt model run through FederatedEngineStrategy;
- attach: plain DuckDB, its PostgreSQL and SQLite scanners (ATTACH ... TYPE
  postgres / sqlite), the same SQL written into the table;
- floor: the hand-built floor of this design: the Sling executable extracts
  (the same pushed-down queries, in parallel), DuckDB computes, the Sling
  executable loads.

Queries: Q1 the join of the facts with the dimension; Q2 the same join
selecting 30 columns of the wide facts; Q3 a filter keeping 1% of the facts;
Q4 LIMIT 10 over the facts; Q5 an incremental rerun after 1% new rows
(`updated_at >` the target's maximum, merged on the key), the state a run
leaves restored before each round (target and cache together, untimed), so
that quorix checks the target's table against its cache and trusts it;
Q5R the same rerun after quorix's cache lost the model's result, which it
then copies from the target first (the other contenders have no cache: they
run Q5 again); Q6 the same rerun with nothing new. Contenders run in a rotating order, one warm-up round,
then the median (and spread) of R rounds (default 3). After every run the
target's row count and key sum are checked against the sources (Q4: the row
count only: any 10 rows are a correct answer). The last line is
`Q1 quorix/attach: <ratio>`. The machine may be shared: read the spread.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import logging
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

import duckdb

from _support import execution_fixtures, measure, run_sling_directly, test_helpers

SLING_ENV: dict = {}  # the engine's settings as the transfer driver gives them (set in main)

PART_ROWS = 1_000_000  # part files per Parquet object: the engine's one-file writer loses rows
CONTENDERS = ("quorix", "attach", "floor")
WIDE_SELECTED = 28  # wide columns selected by Q2, with id and the dimension's name: 30

SOURCES_YML = """
version: 2
sources:
  - {name: pg, schema: public, meta: {connection: pg}, tables: [{name: facts}, {name: wide_facts}]}
  - {name: lite, schema: main, meta: {connection: lite}, tables: [{name: dims}]}
"""

FACTS, WIDE, DIMS = "{{ source('pg', 'facts') }}", "{{ source('pg', 'wide_facts') }}", \
    "{{ source('lite', 'dims') }}"
WIDE_COLUMNS = ", ".join(f"w.c{i:02d}" for i in range(1, WIDE_SELECTED + 1))

# Query name -> (SQL with {facts} {wide} {dims}, extraction queries of the
# floor as (output, SQL), whether the target is merged incrementally).
QUERIES = {
    "Q1": ("select f.id, f.amount, f.updated_at, d.name, d.region"
           " from {facts} f join {dims} d on d.id = f.dim_id",
           [("pg", "SELECT * FROM public.facts"), ("lite", "SELECT * FROM main.dims")], False),
    "Q2": (f"select w.id, {WIDE_COLUMNS}, d.name"
           " from {wide} w join {dims} d on d.id = w.dim_id",
           [("pg", "SELECT * FROM public.wide_facts"), ("lite", "SELECT * FROM main.dims")],
           False),
    "Q3": ("select id, amount, updated_at from {facts} where amount < 10",
           [("pg", "SELECT * FROM public.facts WHERE amount < 10")], False),
    "Q4": ("select id, dim_id, amount, updated_at from {facts} limit 10",
           [("pg", "SELECT * FROM public.facts LIMIT 10")], False),
    "Q5": ("select id, dim_id, amount, updated_at from {facts}"
           " where updated_at > (select max(updated_at) from {this})",
           [("pg", "SELECT * FROM public.facts WHERE updated_at > {watermark}")], True),
}
QUERIES["Q5R"] = QUERIES["Q5"]
QUERIES["Q6"] = QUERIES["Q5"]
RESET = ("Q5", "Q5R")  # queries whose every round starts from the state before the new rows

INCREMENTAL_MODEL = """
{{ config(materialized='incremental', unique_key='id') }}
select id, dim_id, amount, updated_at from {{ source('pg', 'facts') }}
{% if is_incremental() %}
where updated_at > (select max(updated_at) from {{ this }})
{% endif %}
"""


def model_name(query: str) -> str:
    return "inc" if QUERIES[query][2] else query.lower()


def models() -> dict:
    out = {"inc": INCREMENTAL_MODEL}
    for query, (sql, _, incremental) in QUERIES.items():
        if not incremental:
            out[model_name(query)] = sql.format(facts=FACTS, wide=WIDE, dims=DIMS)
    return out


# --- data -----------------------------------------------------------------

def load_sources(root: Path, pg, rows: int, dim_rows: int) -> None:
    pg.execute("drop table if exists public.facts; drop table if exists public.wide_facts")
    # amount < 10 keeps 1% of the rows; updated_at grows with the key.
    pg.execute(
        "create table public.facts as select g::bigint as id,"
        f" (g % {dim_rows}) + 1 as dim_id,"
        " (((g::bigint * 7919) % 100000) / 100.0)::numeric(12,2) as amount,"
        " timestamp '2024-01-01' + g * interval '1 second' as updated_at"
        f" from generate_series(1, {rows}) g")
    wide = [f"g + {i} as c{i:02d}" for i in range(1, 11)]
    wide += [f"(g * {i})::float8 / 7 as c{i:02d}" for i in range(11, 19)]
    wide += [f"substr(md5((g + {i})::text), 1, 16) as c{i:02d}" for i in range(19, 25)]
    wide += [f"timestamp '2024-01-01' + (g + {i}) * interval '1 minute' as c{i:02d}"
             for i in range(25, 29)]
    wide += [f"(g % {i * 10})::int as c{i:02d}" for i in range(29, 33)]
    pg.execute(f"create table public.wide_facts as select g::bigint as id,"
               f" (g % {dim_rows}) + 1 as dim_id, {', '.join(wide)}"
               f" from generate_series(1, {rows}) g")
    pg.execute("alter table public.facts add primary key (id);"
               " alter table public.wide_facts add primary key (id);"
               " analyze public.facts; analyze public.wide_facts")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table dims (id integer primary key, name text, region text)")
        con.executemany("insert into dims values (?, ?, ?)",
                        ((i, f"dim {i}", f"region {i % 17}") for i in range(1, dim_rows + 1)))


def add_new_rows(pg, rows: int) -> str:
    """1% new facts, later than every row; returns the old maximum as a
    timestamp literal (the targets are reset to it before each Q5 round)."""
    before = pg.execute("select max(updated_at)::text from public.facts")[0][0]
    new = max(1, rows // 100)
    pg.execute(
        "insert into public.facts select g, (g % 7) + 1,"
        " (((g::bigint * 7919) % 100000) / 100.0)::numeric(12,2),"
        " timestamp '2024-01-01' + g * interval '1 second'"
        f" from generate_series({rows + 1}, {rows + new}) g")
    return f"timestamp '{before}'"


def expected(pg, query: str) -> tuple:
    table = "wide_facts" if query == "Q2" else "facts"
    where = " where amount < 10" if query == "Q3" else ""
    count, total = pg.execute(f"select count(*), sum(id) from public.{table}{where}")[0]
    return (10, None) if query == "Q4" else (count, int(total or 0))


# --- contenders -----------------------------------------------------------

class Quorix:
    """The model run through FederatedEngineStrategy; times its phases from
    the engine's own log lines."""

    MARKS = (("quorix.extraction.transfer_driver", "Parquet \u2192 Sling", "load"),
             ("quorix.pipeline.ingest_stage", "]: ingested ", "cache"),
             ("quorix.federation.local_vault", "cache: ensured", "cache"))

    def __init__(self, project):
        self.project = project
        self.compiled = {}
        self.marks: dict[str, float] = {}
        handler = logging.Handler(logging.INFO)
        handler.emit = self._mark
        for logger_name, _, _ in self.MARKS:
            logger = logging.getLogger(logger_name)
            logger.addHandler(handler)
            logger.setLevel(logging.INFO)
            logger.propagate = False

    def _mark(self, record):
        text = record.getMessage()
        for logger_name, needle, phase in self.MARKS:
            if record.name == logger_name and needle in text:
                self.marks.setdefault(phase, time.perf_counter())

    def compile(self, name: str):
        self.compiled[name] = self.project.compiled(name)

    def run(self, name: str) -> dict:
        from quorix.execution.federated_engine import FederatedEngineStrategy

        if name not in self.compiled:
            self.compile(name)
        self.marks.clear()
        start = time.perf_counter()
        result = FederatedEngineStrategy(self.project.context(name)).execute(
            self.compiled[name], self.project.manifest)
        end = time.perf_counter()
        if str(result.status) != "success":
            raise RuntimeError(result.message)
        cache = self.marks.get("cache", end)
        load = self.marks.get("load", end)
        return {"extract": cache - start, "cache": load - cache, "load": end - load}

    def target(self, name: str) -> tuple:
        return tuple(self.project.warehouse(f"select count(*), sum(id) from main.{name}")[0])

    def keep_state(self, name: str) -> None:
        """Keeps the model's result in the cache and the record of the
        target state it follows, as the run before the new rows left them."""
        cache = self.project.cache
        table = cache.model_table_name(name)
        cache.execute(f'create or replace table "bench_kept_{name}" as select * from "{table}"')
        self.kept_origin = cache.execute_fetchone(
            "select target, target_state from __quorix_result_origins"
            f" where model = '{name}'")

    def reset(self, name: str, cutoff: str, refill: bool = False) -> None:
        self.project.warehouse(f"delete from main.{name} where updated_at > {cutoff}", fetch=False)
        cache = self.project.cache
        table = cache.model_table_name(name)
        if refill:  # the cache lost the result: the next run copies it from the target
            cache.drop_table(table)
            return
        # Back to the state the run before the new rows left: the target's
        # rows, the cache's result and the target state it follows.
        cache.execute(f'create or replace table "{table}" as select * from "bench_kept_{name}"')
        values = ", ".join("NULL" if v is None else "'" + v.replace("'", "''") + "'"
                           for v in (name, *self.kept_origin))
        cache.execute("insert or replace into __quorix_result_origins"
                      f" (model, target, target_state) values ({values})")


def _extensions_dir() -> str:
    import duckdb_ext

    return str(Path(duckdb_ext.__path__[0]) / "extensions")


class DuckDBFileTarget:
    """A contender whose results are tables of its own DuckDB file."""

    target_path: Path

    def target(self, name: str) -> tuple:
        with duckdb.connect(str(self.target_path)) as con:
            return con.execute(f"select count(*), sum(id) from main.{name}").fetchone()

    def reset(self, name: str, cutoff: str, refill: bool = False) -> None:
        with duckdb.connect(str(self.target_path)) as con:
            con.execute(f"delete from main.{name} where updated_at > {cutoff}")


class Attach(DuckDBFileTarget):
    """Plain DuckDB: its own scanners read PostgreSQL and SQLite."""

    def __init__(self, path: Path, pg, lite: Path):
        self.path = self.target_path = path
        self.pg_dsn = (f"host={pg.host} port={pg.port} user={pg.user}"
                       f" password={pg.password} dbname={pg.dbname}")
        self.lite = lite
        with duckdb.connect(str(path)) as con:
            for extension in ("postgres", "sqlite"):
                try:
                    con.execute(f"LOAD {extension}")
                except duckdb.Error:  # not installed yet: from the wheel, offline
                    con.execute(f"INSTALL {extension} FROM '{_extensions_dir()}'")

    def _connect(self):
        con = duckdb.connect(str(self.path))
        con.execute("LOAD postgres; LOAD sqlite")
        con.execute(f"ATTACH '{self.pg_dsn}' AS pg (TYPE postgres, READ_ONLY)")
        con.execute(f"ATTACH '{self.lite}' AS lite (TYPE sqlite, READ_ONLY)")
        return con

    def run(self, query: str, name: str) -> None:
        sql, _, incremental = QUERIES[query]
        refs = dict(facts="pg.public.facts", wide="pg.public.wide_facts", dims="lite.dims",
                    this=f"main.{name}")
        with self._connect() as con:
            if not incremental:
                con.execute(f"create or replace table main.{name} as {sql.format(**refs)}")
                return
            con.execute(f"create or replace temp table new_rows as {sql.format(**refs)}")
            con.execute(f"delete from main.{name} where id in (select id from new_rows)")
            con.execute(f"insert into main.{name} select * from new_rows")

    def build(self, name: str, path: Path) -> None:
        """The facts as they are now, as table `name` of the DuckDB file."""
        with self._connect() as con:
            table = f"main.{name}"
            if path != self.path:
                con.execute(f"attach '{path}' as out")
                table = f"out.main.{name}"
            con.execute(f"create or replace table {table} as"
                        " select id, dim_id, amount, updated_at from pg.public.facts")


def _parquet_glob(path: Path) -> str:
    return f"{path}/*.parquet" if path.is_dir() else str(path)


class Floor(DuckDBFileTarget):
    """The design by hand: Sling extracts (in parallel), DuckDB computes,
    Sling loads."""

    def __init__(self, scratch: Path, catalog, target: Path):
        from quorix.extraction.endpoint_translator import map_to_sling_url

        self.scratch = scratch
        self.urls = {name: map_to_sling_url(catalog.get_output_config(name))
                     for name in ("pg", "lite")}
        self.target_url = map_to_sling_url({"type": "duckdb", "path": str(target)})
        self.target_path = target

    def _extract(self, output: str, query: str, path: Path) -> None:
        run_sling_directly({"source": self.urls[output], "target": f"file://{self.scratch}",
                            "streams": {"custom_sql": {
                                "sql": query, "object": str(path), "mode": "full-refresh",
                                "target_options": {"file_max_rows": PART_ROWS}}}}, SLING_ENV)

    def run(self, query: str, name: str) -> None:
        sql, extractions, incremental = QUERIES[query]
        watermark = None
        if incremental:
            with duckdb.connect(str(self.target_path)) as con:
                latest = con.execute(f"select max(updated_at)::text from main.{name}").fetchone()[0]
            watermark = f"'{latest}'"
        files = {}
        with concurrent.futures.ThreadPoolExecutor(len(extractions)) as pool:
            jobs = []
            for output, extraction in extractions:
                table = "dims" if output == "lite" else "facts"
                files[table] = self.scratch / f"{table}.parquet"
                jobs.append(pool.submit(self._extract, output,
                                        extraction.format(watermark=watermark), files[table]))
            for job in jobs:
                job.result()
        result = self.scratch / "result.parquet"
        with duckdb.connect() as con:
            for table, path in files.items():
                con.execute(f"create table {table} as select * from read_parquet('{_parquet_glob(path)}')")
            if incremental:
                con.execute("create table result as select * from facts")
            else:
                con.execute("create table result as"
                            f" {sql.format(facts='facts', wide='facts', dims='dims')}")
            rows = con.execute("select count(*) from result").fetchone()[0]
            con.execute(f"copy result to '{result}' (format parquet)")
        stream = {"object": f"main.{name}", "mode": "full-refresh"}
        if incremental:
            stream.update(mode="incremental", primary_key=["id"])
        if rows or not incremental:  # nothing new: nothing to merge (the engine cannot read it)
            run_sling_directly({"source": "file://", "target": self.target_url,
                                "streams": {f"file://{result}": stream}}, SLING_ENV)
        for path in [*files.values(), result]:
            shutil.rmtree(path) if path.is_dir() else path.unlink(missing_ok=True)


# --- the run ----------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="PostgreSQL fact rows")
    parser.add_argument("--dim-rows", type=int, default=100_000, help="SQLite dimension rows")
    parser.add_argument("--rounds", type=int, default=3, help="measured rounds (median)")
    parser.add_argument("--queries", default=",".join(QUERIES), help="e.g. Q1,Q3")
    args = parser.parse_args()
    queries = [q.strip().upper() for q in args.queries.split(",") if q.strip()]
    unknown = [q for q in queries if q not in QUERIES]
    if unknown:
        parser.error(f"unknown queries: {', '.join(unknown)}")
    if args.rounds < 1 or args.rows < 100 or args.dim_rows < 1:
        parser.error("--rounds must be at least 1, --rows at least 100, --dim-rows at least 1")

    helpers = test_helpers()
    from quorix.extraction.transfer_driver import TransferDriver

    SLING_ENV.update(TransferDriver.SLING_ENV)
    fixtures = execution_fixtures()

    times = {}
    phases = {q: [] for q in queries}
    failures = []
    with helpers.postgres_cluster() as pg, tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "project"
        fixtures.write_project(root, "bench", fixtures.warehouse_outputs(root, pg, "public"),
                               SOURCES_YML, models())
        print(f"building {args.rows:,} fact rows (and as many wide ones) and"
              f" {args.dim_rows:,} dimension rows ...", flush=True)
        load_sources(root, pg, args.rows, args.dim_rows)
        project = fixtures.open_project(root, pg)
        scratch = Path(tmp) / "floor"
        scratch.mkdir()
        try:
            quorix = Quorix(project)
            attach = Attach(Path(tmp) / "attach.duckdb", pg, root / "lite.db")
            floor = Floor(scratch, project.catalog, Path(tmp) / "floor.duckdb")
            ways = {
                "quorix": lambda q, name: phases[q].append(quorix.run(name)),
                "attach": attach.run,
                "floor": floor.run,
            }
            targets = {"quorix": quorix, "attach": attach, "floor": floor}
            cutoff = None
            for query in queries:
                name = model_name(query)
                if QUERIES[query][2] and cutoff is None:
                    # The incremental targets hold the facts as they are now;
                    # then 1% new rows arrive.
                    quorix.run(name)
                    quorix.keep_state(name)
                    attach.build(name, attach.path)
                    attach.build(name, floor.target_path)
                    cutoff = add_new_rows(pg, args.rows)
                    quorix.compile(name)  # compiled as the incremental run
                want = expected(pg, query)

                def way(contender):
                    return lambda n: (ways[contender](query, name), contender)[1]

                def arrived(contender):
                    got = targets[contender].target(name)
                    if query in RESET:  # back to the state before the new rows, untimed
                        targets[contender].reset(name, cutoff, refill=query == "Q5R")
                    return got[0], (int(got[1] or 0) if want[1] is not None else None)

                times[query], rows = measure([(c, way(c)) for c in CONTENDERS], args.rounds,
                                             arrived)
                del phases[query][0]  # the warm-up round
                failures += [f"{query} {c}: rows and key sum {sorted(rows[c])}, expected {want}"
                             for c in CONTENDERS if rows[c] != {want}]
                print(f"{query} done", flush=True)
        finally:
            fixtures.close_project(project)

    print()
    print(f"facts: {args.rows:,} PostgreSQL rows, dimension: {args.dim_rows:,} SQLite rows;"
          f" median of {args.rounds} rounds after a warm-up, [min-max]")
    print(f"{'query':5} {'quorix s':>20} {'attach s':>20} {'floor s':>20}"
          f" {'quorix/attach':>14} {'floor/attach':>13}   quorix extract/cache/load s")
    for query in queries:
        med = {c: statistics.median(times[query][c]) for c in CONTENDERS}
        cells = " ".join(f"{med[c]:8.3f} [{min(times[query][c]):.2f}-{max(times[query][c]):.2f}]"
                         .rjust(20) for c in CONTENDERS)
        split = "/".join(f"{statistics.median(p[k] for p in phases[query]):.2f}"
                         for k in ("extract", "cache", "load"))
        print(f"{query:5} {cells} {med['quorix'] / med['attach']:14.2f}"
              f" {med['floor'] / med['attach']:13.2f}   {split}")
    for failure in failures:
        print(f"CHECK FAILED: {failure}")
    if "Q1" in queries:
        q1 = {c: statistics.median(times["Q1"][c]) for c in CONTENDERS}
        print(f"Q1 quorix/attach: {q1['quorix'] / q1['attach']:.2f}")
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
