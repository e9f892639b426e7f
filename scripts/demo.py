"""Main job: the demo project (examples/shop) built twice with ``quorix build``.

A fresh copy of the project goes to build/demo/shop; its SQLite application
database (100,000 orders) and archive warehouse are created there. The first
build loads the seed and runs every model on its road; then new orders are
added to the SQLite source and the project is built again, so that the
incremental model extracts only those. After each build, one line per node:
its road, its target and the rows that the target now holds.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
PROJECT = REPO / "examples" / "shop"
WORK = REPO / "build" / "demo" / "shop"
NEW_ORDERS = 1_000
ROAD_LINE = re.compile(r"QUORIX \[(?P<name>[^\]]+)\]: road (?P<road>\S+), target (?P<target>\S+)")


def quorix(*args: str, output: Path) -> int:
    """Runs the quorix command in the project; its console output goes to a file."""
    command = [str(Path(sys.executable).parent / "quorix"), *args]
    env = {**os.environ, "DBT_USE_COLORS": "false"}
    with output.open("w") as out:
        return subprocess.run(command, cwd=WORK, env=env, stdout=out,
                              stderr=subprocess.STDOUT).returncode


def roads() -> dict[str, tuple[str, str]]:
    """Model name -> (road, target), from the last command in the engine's log."""
    lines = (WORK / "logs" / "quorix.log").read_text().splitlines()
    start = max(i for i, line in enumerate(lines) if "QUORIX: quorix build started" in line)
    found = {}
    for line in lines[start:]:
        match = ROAD_LINE.search(line)
        if match:
            found[match["name"]] = (match["road"], match["target"])
    return found


def count_rows(target: str, name: str) -> int:
    import duckdb

    if target == "lake":
        (path,) = (WORK / "data" / "lake").glob(f"{name}.*")
        reader = "read_parquet" if path.suffix == ".parquet" else "read_csv"
        return duckdb.sql(f"select count(*) from {reader}('{path}')").fetchone()[0]
    with duckdb.connect(str(WORK / "data" / f"{target}.duckdb"), read_only=True) as con:
        return con.execute(f'select count(*) from main."{name}"').fetchone()[0]


def report(title: str) -> None:
    results = json.loads((WORK / "target" / "run_results.json").read_text())["results"]
    placed = roads()
    ok = sum(1 for r in results if r["status"] == "success")
    print(f"{title}: {ok} of {len(results)} nodes built")
    print(f"  {'node':<17}{'road':<18}{'target':<11}{'rows':>8}")
    rows = []
    for result in results:
        name = result["unique_id"].split(".")[-1]
        if result["unique_id"].startswith("seed."):
            road, target = "seed", "warehouse"
        else:
            road, target = placed[name]
        note = ""
        if "(incremental)" in (result.get("message") or ""):
            extracted = int(result["message"].split()[1])
            note = f"  {extracted:,} new rows"
        rows.append((road != "seed", name, road, target, note))
    for _, name, road, target, note in sorted(rows):
        print(f"  {name:<17}{road:<18}{target:<11}{count_rows(target, name):>8,}{note}")
    print()


def main() -> int:
    shutil.rmtree(WORK, ignore_errors=True)
    shutil.copytree(PROJECT, WORK)
    subprocess.run([sys.executable, "make_data.py"], cwd=WORK, check=True)
    print(f"Quorix demo: {WORK.relative_to(REPO)}, 100,000 orders in its SQLite source\n")
    for run, title in ((1, "First build"), (2, "Second build")):
        if run == 2:
            subprocess.run([sys.executable, "make_data.py", "--add", str(NEW_ORDERS)], cwd=WORK,
                           check=True)
            print(f"Added {NEW_ORDERS:,} orders to the SQLite source.\n")
        output = WORK / "logs" / f"build-{run}.txt"
        output.parent.mkdir(exist_ok=True)
        code = quorix("build", output=output)
        if code != 0:
            sys.stdout.write(output.read_text()[-4000:])
            print(f"\nquorix build failed (exit {code}); see {output.relative_to(REPO)}")
            return 1
        report(f"{title} (quorix build)")
    print(f"Console output and logs: {(WORK / 'logs').relative_to(REPO)}/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
