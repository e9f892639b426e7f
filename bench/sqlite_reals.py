"""Benchmark: a SQLite table of REAL columns copied into a DuckDB file by
`quorix run`, beside the same table with INTEGER columns (the engine's floor
for this table's shape: whole numbers travel as their text) and DuckDB's own
SQLite scanner (ATTACH ... TYPE sqlite, then CREATE TABLE AS), in the same
run.

    .venv/bin/python bench/sqlite_reals.py [--rows N] [--rounds R]

Every real arrives bit for bit (the script checks it once per way); the
target is a REAL table at no more than about 1.2 times the INTEGER one. The
values are those of ordinary data (prices, measures, ratios) with a share of
far exponents and subnormals, which take the engine's long exact form.
Prints the median time and spread of each way, the rows that arrived and the
ratio of REAL to INTEGER.
"""

from __future__ import annotations

import argparse
import math
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import duckdb
import yaml

from _support import measure, report

QUORIX = Path(sys.executable).parent / "quorix"
EXT_DIR = Path(sys.prefix) / "duckdb" / "extensions"


def real_values(rnd: random.Random) -> tuple[float, float, float]:
    """A price, a measure and a ratio; one row in a thousand far out."""
    if rnd.random() < 0.001:
        return (rnd.uniform(1, 2) * 10.0 ** rnd.randrange(-300, 300), 5e-324 * rnd.randrange(1, 9),
                -1.7976931348623157e308)
    return (round(rnd.uniform(0, 10_000), 2), rnd.gauss(50.0, 15.0), rnd.random())


def make_project(root: Path, kind: str, rows: int) -> Path:
    """A project whose model copies the SQLite table `t` (three `kind`
    columns) into wh.duckdb on the engine's road for one remote input."""
    project = root / kind.lower()
    (project / "models").mkdir(parents=True)
    (project / "dbt_project.yml").write_text(
        "name: bench\nversion: '1.0'\nprofile: bench\nmodels: {bench: {+materialized: table}}\n")
    outputs = {"wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"},
               "lite": {"type": "sqlite", "path": str(root / f"{kind.lower()}.db")}}
    (project / "profiles.yml").write_text(
        yaml.safe_dump({"bench": {"target": "wh", "outputs": outputs}}))
    (project / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n  - name: lite\n    schema: main\n"
        "    config: {connection: lite}\n    tables: [{name: t}]\n")
    (project / "models" / "copied.sql").write_text("select * from {{ source('lite', 't') }}")
    rnd = random.Random(7)
    con = sqlite3.connect(root / f"{kind.lower()}.db")
    with con:
        con.execute(f"create table t (id integer, a {kind}, b {kind}, c {kind})")
        if kind == "REAL":
            con.executemany("insert into t values (?, ?, ?, ?)",
                            ((i, *real_values(rnd)) for i in range(rows)))
        else:
            con.executemany("insert into t values (?, ?, ?, ?)",
                            ((i, rnd.randrange(10**6), rnd.randrange(10**9), rnd.randrange(10**12))
                             for i in range(rows)))
    con.close()
    return project


def by_quorix(project: Path):
    def way(_round: int) -> Path:
        shutil.rmtree(project / ".quorix", ignore_errors=True)
        (project / "wh.duckdb").unlink(missing_ok=True)
        subprocess.run([str(QUORIX), "run"], cwd=project, check=True, capture_output=True)
        return project / "wh.duckdb"
    return way


def by_scanner(root: Path, lite: Path):
    def way(_round: int) -> Path:
        target = root / "scanner.duckdb"
        target.unlink(missing_ok=True)
        with duckdb.connect(str(target), config={"extension_directory": str(EXT_DIR)}) as con:
            con.execute("LOAD sqlite")
            con.execute(f"ATTACH '{lite}' AS lite (TYPE sqlite, READ_ONLY)")
            con.execute("create table copied as select * from lite.t")
        return target
    return way


def arrived(path: Path) -> int:
    with duckdb.connect(str(path), read_only=True) as con:
        return con.execute("select count(*) from copied").fetchone()[0]


def check_exact(path: Path, lite: Path) -> None:
    """Every real of the copy has the source's bits."""
    con = sqlite3.connect(lite)
    want = {row[0]: row[1:] for row in con.execute("select id, a, b, c from t")}
    con.close()
    with duckdb.connect(str(path), read_only=True) as con:
        got = {row[0]: row[1:] for row in con.execute("select id, a, b, c from copied").fetchall()}
    same = lambda x, y: x == y and math.copysign(1, x) == math.copysign(1, y)
    wrong = [i for i, row in want.items() if not all(map(same, row, got[i]))]
    assert not wrong and len(got) == len(want), f"{path}: {len(wrong)} reals differ"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="quorix-bench-") as scratch:
        root = Path(scratch)
        real, whole = make_project(root, "REAL", args.rows), make_project(root, "INTEGER", args.rows)
        ways = [("real", by_quorix(real)), ("integer", by_quorix(whole)),
                ("scanner", by_scanner(root, root / "real.db"))]
        check_exact(ways[0][1](0), root / "real.db")
        check_exact(ways[2][1](0), root / "real.db")
        times, rows = measure(ways, args.rounds, arrived)
        print(f"SQLite table of {args.rows:,} rows, 3 columns, into a DuckDB file "
              f"(median of {args.rounds}, min-max):")
        report({"real": "quorix run, REAL columns", "integer": "quorix run, INTEGER columns",
                "scanner": "DuckDB's SQLite scanner, REAL"}, times, rows)
        ratio = statistics.median(times["real"]) / statistics.median(times["integer"])
        print(f"  REAL / INTEGER: {ratio:.2f}")


if __name__ == "__main__":
    main()
