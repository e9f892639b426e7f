"""Local cache speed against DuckDB on its own.

Ingest: `ingest_parquets_locked` of one 5,000,000-row, 10-column Parquet file
against `CREATE TABLE ... AS SELECT * FROM read_parquet(...)` of the same file;
then the same rows as a directory of part files (what the Sling engine writes
for an extraction above its ~100 MB part size), with the rows ingested.
Export: `export_result_to_parquet` against `COPY ... TO ... (FORMAT PARQUET)`
of the same table. Both sides use a fresh database file with the same memory
limit and thread count; each figure is the best of several rounds, the two
sides taking turns. Target: both ratios under 1.1.

    .venv/bin/python bench/local_cache.py [--rows N] [--rounds N]
"""

from __future__ import annotations

import argparse
import os
import shutil
import tempfile
import time

import duckdb

from quorix.federation.local_vault import LocalVault
from quorix.pipeline.calc_stage import export_result_to_parquet
from quorix.pipeline.ingest_stage import ingest_parquets_locked, release_lock

MEMORY_LIMIT = "4GB"
THREADS = min(4, os.cpu_count() or 1)

# Ten columns, two of them in a form that the ingest renames.
COLUMNS = """
    range AS id,
    range % 1000 AS "customerId",
    (range * 7) % 100000 AS "Order Amount",
    range * 1.5 AS price,
    (range % 365)::INT AS day_no,
    'name_' || (range % 5000)::VARCHAR AS name,
    DATE '2024-01-01' + (range % 365)::INT AS order_date,
    range % 2 = 0 AS is_even,
    md5((range % 100000)::VARCHAR) AS hash,
    (range % 97)::DOUBLE / 7 AS ratio
"""


def make_input(path: str, rows: int) -> None:
    con = duckdb.connect()
    con.execute(f"COPY (SELECT {COLUMNS} FROM range({rows})) TO '{path}' (FORMAT PARQUET)")
    con.close()


def plain_connection(db_path: str) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(db_path)
    con.execute(f"SET memory_limit = '{MEMORY_LIMIT}'")
    con.execute(f"SET threads = {THREADS}")
    return con


def timed(action) -> float:
    os.sync()  # neither side pays for the other's pending writes
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def make_parts(source: str, directory: str, parts: int) -> None:
    os.mkdir(directory)
    con = duckdb.connect()
    for part in range(parts):
        con.execute(f"COPY (SELECT * FROM read_parquet('{source}') WHERE id % {parts} = {part})"
                    f" TO '{directory}/data_{part + 1:03d}.parquet' (FORMAT PARQUET)")
    con.close()


def bench_ingest(work: str, source: str, rounds: int) -> tuple[float, float, set]:
    ours, theirs, rows = [], [], set()
    files = f"{source}/*.parquet" if os.path.isdir(source) else source

    def engine(n: int) -> None:
        # the stage deletes its input, so each round ingests a copy
        project = os.path.join(work, f"ours_{n}")
        cache = LocalVault(project, memory_limit=MEMORY_LIMIT, threads=THREADS)
        cache.ensure_created()
        copy = os.path.join(cache.tmp_dir, "extract.parquet")
        if os.path.isdir(source):
            shutil.copytree(source, copy)
        else:
            shutil.copyfile(source, copy)
        ours.append(timed(lambda: ingest_parquets_locked({"src__orders": copy}, cache, "bench")))
        rows.add(cache.conn.execute("SELECT count(*) FROM src__orders").fetchone()[0])
        release_lock()
        cache.destroy()

    def plain(n: int) -> None:
        con = plain_connection(os.path.join(work, f"theirs_{n}.duckdb"))
        theirs.append(timed(lambda: con.execute(
            f"CREATE TABLE src__orders AS SELECT * FROM read_parquet('{files}')")))
        con.close()
        os.remove(os.path.join(work, f"theirs_{n}.duckdb"))

    for n in range(rounds):
        # the two sides take turns at going first
        for step in ((engine, plain) if n % 2 == 0 else (plain, engine)):
            step(n)
    return min(ours), min(theirs), rows


def bench_export(work: str, source: str, rounds: int) -> tuple[float, float]:
    cache = LocalVault(os.path.join(work, "export"), memory_limit=MEMORY_LIMIT, threads=THREADS)
    cache.execute(f'CREATE TABLE "__model__orders" AS SELECT * FROM read_parquet(\'{source}\')')
    con = plain_connection(os.path.join(work, "export_theirs.duckdb"))
    con.execute(f"CREATE TABLE orders AS SELECT * FROM read_parquet('{source}')")
    ours, theirs = [], []
    for n in range(rounds):
        paths: list[str] = []
        ours.append(timed(lambda: paths.append(export_result_to_parquet("orders", cache))))
        os.remove(paths[0])
        target = os.path.join(work, f"theirs_{n}.parquet")
        theirs.append(timed(lambda: con.execute(
            f"COPY orders TO '{target}' (FORMAT PARQUET)")))
        os.remove(target)
    con.close()
    cache.destroy()
    return min(ours), min(theirs), None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=5_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quorix_bench_") as work:
        source = os.path.join(work, "input.parquet")
        make_input(source, args.rows)
        size_mb = os.path.getsize(source) / 1e6
        print(f"input: {args.rows:,} rows, 10 columns, {size_mb:.0f} MB Parquet; "
              f"memory_limit={MEMORY_LIMIT}, threads={THREADS}, best of {args.rounds}")
        parts = os.path.join(work, "parts")
        make_parts(source, parts, 5)
        for label, (ours, theirs, rows) in (
            ("ingest (ingest_parquets_locked vs CREATE TABLE AS read_parquet)",
             bench_ingest(work, source, args.rounds)),
            ("ingest of 5 part files (the same, on a directory)",
             bench_ingest(work, parts, args.rounds)),
            ("export (export_result_to_parquet vs COPY TO)",
             bench_export(work, source, args.rounds)),
        ):
            ratio = ours / theirs
            verdict = "ok" if ratio < 1.1 else "ABOVE TARGET"
            arrived = "" if rows is None else \
                ", rows ingested " + ", ".join(f"{count:,}" for count in sorted(rows))
            print(f"{label}:\n  quorix {ours:.3f} s, duckdb {theirs:.3f} s, "
                  f"ratio {ratio:.3f} (target < 1.1: {verdict}){arrived}")


if __name__ == "__main__":
    main()
