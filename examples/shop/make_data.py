"""Creates the demo's source data under data/ (run from this directory).

    python make_data.py            # the SQLite application database (1,000
                                   # customers, 100,000 orders) and the
                                   # archive warehouse (20,000 legacy orders)
    python make_data.py --add 500  # 500 new orders in the application database

The values are computed, not random: every run gives the same rows.
"""

from __future__ import annotations

import argparse
import sqlite3
from datetime import datetime, timedelta
from pathlib import Path

DATA = Path("data")
CUSTOMERS = 1_000
ORDERS = 100_000
LEGACY_ORDERS = 20_000
START = datetime(2024, 1, 1)
STATUSES = ("placed", "shipped", "delivered", "returned")


def order_row(order_id: int) -> tuple:
    ordered_at = START + timedelta(minutes=5 * order_id)
    amount = round(5 + (order_id * 7919 % 20_000) / 100, 2)
    return (order_id, order_id * 31 % CUSTOMERS + 1, amount, STATUSES[order_id % 4],
            ordered_at.isoformat(sep=" "), (ordered_at + timedelta(hours=1)).isoformat(sep=" "))


def create() -> None:
    DATA.mkdir(exist_ok=True)
    app = DATA / "app.db"
    app.unlink(missing_ok=True)
    with sqlite3.connect(app) as con:
        con.execute("create table customers (id integer primary key, name text, email text,"
                    " region_id integer, signed_up_at text)")
        con.executemany("insert into customers values (?, ?, ?, ?, ?)", [
            (i, f"Customer {i}", f"customer{i}@example.com", i % 5 + 1,
             (START - timedelta(days=i)).date().isoformat())
            for i in range(1, CUSTOMERS + 1)])
        con.execute("create table orders (id integer primary key, customer_id integer,"
                    " amount real, status text, ordered_at text, updated_at text)")
        con.executemany("insert into orders values (?, ?, ?, ?, ?, ?)",
                        (order_row(i) for i in range(1, ORDERS + 1)))
    import duckdb

    archive = DATA / "archive.duckdb"
    archive.unlink(missing_ok=True)
    with duckdb.connect(str(archive)) as con:
        con.execute(
            "create table legacy_orders as select range + 1 as id,"
            " (range * 17) % 800 + 1 as customer_id,"
            " round(10 + (range * 7919) % 15000 / 100.0, 2) as amount from range(?)",
            [LEGACY_ORDERS])
    (DATA / "lake").mkdir(exist_ok=True)


def add(count: int) -> None:
    with sqlite3.connect(DATA / "app.db") as con:
        last = con.execute("select max(id) from orders").fetchone()[0] or 0
        con.executemany("insert into orders values (?, ?, ?, ?, ?, ?)",
                        (order_row(i) for i in range(last + 1, last + count + 1)))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--add", type=int, metavar="N", help="add N new orders")
    args = parser.parse_args()
    add(args.add) if args.add else create()
