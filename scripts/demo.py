"""Main job: a short real transfer through the Sling engine.

A DuckDB table is copied to a Parquet file and from there into a SQLite
database; the connection URLs come from the engine's translation of profile
outputs. Prints the row counts read back.
"""

from __future__ import annotations

import sqlite3
import sys
import tempfile
from pathlib import Path

from quorix import runtime_env

runtime_env.apply()

import duckdb  # noqa: E402
from sling import Replication, ReplicationStream  # noqa: E402

from quorix.extraction.endpoint_translator import map_to_sling_url  # noqa: E402


def replicate(source: str, target: str, stream: str, **options) -> None:
    Replication(
        source=source,
        target=target,
        streams={stream: ReplicationStream(mode="full-refresh", **options)},
        env={"SLING_LOADED_AT_COLUMN": "false"},
    ).run(return_output=True, env={"SLING_LOADED_AT_COLUMN": "false"})


def main() -> int:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    with tempfile.TemporaryDirectory(prefix="quorix-demo-") as tmp:
        work = Path(tmp)
        warehouse = work / "warehouse.duckdb"
        with duckdb.connect(str(warehouse)) as con:
            con.execute(
                "create table orders as select range as id, 'customer ' || (range % 17) as customer,"
                " round(range * 1.25, 2) as amount from range(?)",
                [rows],
            )
        parquet = work / "orders.parquet"
        replicate(
            map_to_sling_url({"type": "duckdb", "path": str(warehouse)}),
            map_to_sling_url({"type": "filesystem", "path": str(work)}),
            "main.orders",
            object=f"file://{parquet}",
            target_options={"format": "parquet"},
        )
        lake = work / "lake.db"
        replicate(
            "file://",
            map_to_sling_url({"type": "sqlite", "path": str(lake)}),
            f"file://{parquet}",
            object="main.orders",
        )
        parquet_rows = duckdb.sql(f"select count(*) from read_parquet('{parquet}')").fetchone()[0]
        with sqlite3.connect(lake) as con:
            sqlite_rows = con.execute("select count(*) from orders").fetchone()[0]
    print(f"duckdb -> parquet -> sqlite: {rows} rows written, {parquet_rows} in parquet, {sqlite_rows} in sqlite")
    return 0 if rows == parquet_rows == sqlite_rows else 1


if __name__ == "__main__":
    sys.exit(main())
