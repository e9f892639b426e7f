"""Benchmark: how long an incremental merge into a PostgreSQL table keeps
other writers out of it, beside the MERGE statement alone.

    .venv/bin/python bench/state_lock.py [--rows N] [--new-rows M] [--rounds R]

Starts its own throwaway PostgreSQL (the test suite's cluster helper) and
builds a model of N rows (default 2,000,000) with `quorix run` from a SQLite
source (an incremental model merged on its key, so that its new rows travel
through the cache and the engine vouches for the table's state). Each round
adds M source rows (default 10,000: half of them new keys, half updates of
keys the table holds) and takes two ways, rotating, after a warm-up round:

- quorix: `quorix run` of the model; a watcher session reads pg_locks and
  pg_stat_activity every few milliseconds and times how long the engine
  holds the table's SHARE ROW EXCLUSIVE lock (the writers it keeps out)
  and how long its MERGE statement runs in there;
- merge: the same MERGE of the same M rows run alone by psycopg2 on a copy
  of the table (a user's own statement, the floor of any load), rolled back.

Prints the median and spread of each figure and the lock's hold as a
multiple of the MERGE alone. The machine may be shared: read the spread.
"""

from __future__ import annotations

import argparse
import os
import sqlite3
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import yaml

from _support import REPO, measure, test_helpers

MODEL_SQL = """
{{ config(materialized='incremental', incremental_strategy='merge', unique_key='id') }}
select id, name, amount, batch from {{ source('src', 'facts') }}
{% if is_incremental() %}where batch > (select max(batch) from {{ this }}){% endif %}
"""

COLUMNS = "id, name, amount, batch"


def write_project(root: Path, pg) -> None:
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text("name: lockbench\nversion: '1.0'\nprofile: lockbench\n")
    (root / "profiles.yml").write_text(yaml.safe_dump({"lockbench": {"target": "pg", "outputs": {
        "pg": pg.output(schema="lockbench"),
        "lite": {"type": "sqlite", "path": str(root / "lite.db")}}}}))
    (root / "models" / "sources.yml").write_text(yaml.safe_dump({"version": 2, "sources": [
        {"name": "src", "schema": "main", "config": {"connection": "lite"},
         "tables": [{"name": "facts"}]}]}))
    (root / "models" / "facts_model.sql").write_text(MODEL_SQL)


def add_batch(lite: Path, batch: int, rows: int, table_rows: int) -> None:
    """M source rows of `batch`: half updates of keys the table holds, half
    new keys above them."""
    half = rows // 2
    with sqlite3.connect(lite) as con:
        con.execute(
            "insert into facts with recursive g(n) as (select 1 union all select n + 1 from g"
            f" where n < {rows}) select case when n <= {half} then (n * 37 + {batch}) % {table_rows}"
            f" + 1 else {table_rows} + {batch} * {rows} + n end, 'batch {batch} row ' || n,"
            f" n * 0.25, {batch} from g")


def quorix_run(root: Path) -> None:
    done = subprocess.run([str(REPO / ".venv" / "bin" / "quorix"), "run", "-s", "facts_model"],
                          cwd=root, capture_output=True, text=True, timeout=1800,
                          env={**os.environ, "DBT_USE_COLORS": "false"})
    if done.returncode:
        raise SystemExit(f"quorix run failed:\n{done.stdout[-3000:]}{done.stderr[-2000:]}")


class Watcher:
    """Times, from its own session, how long a lock on the table is held in
    SHARE ROW EXCLUSIVE mode and how long a MERGE into it runs."""

    def __init__(self, pg, relation: str):
        self.con = pg.connect()
        self.relation = relation
        self.stop = threading.Event()
        self.seen = {"hold": [], "merge": []}

    def _watch(self) -> None:
        with self.con.cursor() as cur:
            while not self.stop.is_set():
                cur.execute(
                    "select exists (select 1 from pg_locks where relation = %s::regclass"
                    " and mode = 'ShareRowExclusiveLock' and granted),"
                    " exists (select 1 from pg_stat_activity where state = 'active'"
                    " and query ilike 'merge into%%' and pid <> pg_backend_pid())",
                    (self.relation,))
                held, merging = cur.fetchone()
                now = time.perf_counter()
                for name, on in (("hold", held), ("merge", merging)):
                    if on:
                        self.seen[name].append(now)
                time.sleep(0.002)

    def __enter__(self):
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=30)

    def span(self, name: str) -> float:
        seen = self.seen[name]
        return seen[-1] - seen[0] if seen else 0.0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--new-rows", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    helpers = test_helpers()
    with helpers.postgres_cluster() as pg, tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch) / "lockbench"
        write_project(root, pg)
        lite = root / "lite.db"
        with sqlite3.connect(lite) as con:
            con.execute("create table facts (id integer, name text, amount real, batch integer)")
            con.execute(
                "insert into facts with recursive g(n) as (select 1 union all select n + 1"
                f" from g where n < {args.rows}) select n, 'customer ' || (n % 5000),"
                " (n % 1000) * 1.25, 0 from g")
        quorix_run(root)
        pg.execute("vacuum analyze lockbench.facts_model")
        figures = {"run": [], "hold": [], "merge in run": [], "merge alone": []}
        batch = [0]

        def quorix_way(_n):
            batch[0] += 1
            add_batch(lite, batch[0], args.new_rows, args.rows)
            with Watcher(pg, "lockbench.facts_model") as watcher:
                start = time.perf_counter()
                quorix_run(root)
                run = time.perf_counter() - start
            if _n:
                figures["run"].append(run)
                figures["hold"].append(watcher.span("hold"))
                figures["merge in run"].append(watcher.span("merge"))
            return pg.execute("select count(*) from lockbench.facts_model")[0][0]

        def merge_way(_n):
            # The same MERGE on a copy, with the last batch's rows.
            con = pg.connect()
            con.autocommit = False
            try:
                with con.cursor() as cur:
                    cur.execute("create temporary table new_rows (id bigint, name text,"
                                " amount double precision, batch bigint)")
                    half = args.new_rows // 2
                    cur.execute(
                        "insert into new_rows select case when n <= %s then n * 37 %% %s + 1"
                        " else %s + n end, 'alone ' || n, n * 0.25, 0"
                        " from generate_series(1, %s) n",
                        (half, args.rows, args.rows * 10, args.new_rows))
                    cur.execute("analyze new_rows")
                    start = time.perf_counter()
                    cur.execute(
                        "merge into lockbench.facts_copy as t using new_rows as s on s.id = t.id"
                        " when matched then update set id = s.id, name = s.name,"
                        " amount = s.amount, batch = s.batch when not matched then insert"
                        f" ({COLUMNS}) values (s.id, s.name, s.amount, s.batch)")
                    alone = time.perf_counter() - start
                    counted = cur.rowcount
                con.rollback()
            finally:
                con.close()
            if _n:
                figures["merge alone"].append(alone)
            return counted

        pg.execute("create table lockbench.facts_copy as select * from lockbench.facts_model")
        pg.execute("vacuum analyze lockbench.facts_copy")
        _times, rows = measure([("quorix", quorix_way), ("merge", merge_way)], args.rounds,
                               lambda counted: counted)

    print(f"table rows: {args.rows:,}, new rows per run: {args.new_rows:,},"
          f" rounds: {args.rounds} (median, min-max)")
    labels = {"run": "quorix run (whole command):",
              "hold": "  its lock on the table held:",
              "merge in run": "  its MERGE, in that hold:",
              "merge alone": "the same MERGE alone (psycopg2):"}
    for name, label in labels.items():
        values = figures[name]
        print(f"  {label:38}{statistics.median(values):8.3f} s  "
              f"({min(values):.3f}-{max(values):.3f})")
    ratio = statistics.median(figures["hold"]) / statistics.median(figures["merge alone"])
    print(f"  {'lock held / MERGE alone:':38}{ratio:8.1f}x")
    print(f"  rows after the runs: {sorted(rows['quorix'])[-1]:,}")


if __name__ == "__main__":
    main()
