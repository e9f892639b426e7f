"""quorix seed and quorix sync on a copy of the demo project (no model is run)."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import duckdb
import pytest

from .conftest import copy_demo, quorix, require, run_results


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    return copy_demo(tmp_path_factory.mktemp("seed"))


def test_seed_loads_into_the_target_in_force(shop):
    require("quorix.runners.fixture_loader")
    for target in ("warehouse", "archive"):
        done = quorix(shop, "seed", "--target", target)
        assert done.code == 0, done.out[-3000:] + done.err
        assert run_results(shop)["regions"]["message"] == "INSERT 5"
        with duckdb.connect(str(shop / "data" / f"{target}.duckdb"), read_only=True) as con:
            rows = con.execute("select count(*), max(region_name) from main.regions").fetchall()
        assert rows == [(5, "West")]
    # The Sling engine's lines are relayed into the log as plain text.
    log = (shop / "logs" / "quorix.log").read_text()
    assert "Sling CLI" in log and "\x1b" not in log


# A seed file emptied after its first load: (what it holds, the target,
# what the failure says of it). A warehouse seed of a header only loads an
# empty table, as dbt's does.
EMPTIED = {
    "zero bytes": ("", "warehouse", "regions.csv is empty (0 bytes): it has no header naming"
                   " the seed's columns; the seed was not loaded"),
    "empty lines": ("\n\n", "warehouse", "regions.csv holds only empty lines: it has no header"),
    "a header into a bucket": ("region_id,region_name\n", "lake",
                               "regions.csv holds a header but no rows"),
}


def seeded(shop, target: str) -> list:
    """What the regions seed left on a target: its rows, or its object's files."""
    if target == "lake":
        return sorted((p.name, p.read_bytes())
                      for p in (shop / "data" / "lake" / "regions.parquet").iterdir())
    with duckdb.connect(str(shop / "data" / f"{target}.duckdb"), read_only=True) as con:
        return con.execute("select * from main.regions order by all").fetchall()


@pytest.mark.parametrize("case", list(EMPTIED))
def test_an_emptied_seed_file_fails_naming_what_it_lacks_and_its_table_stays(shop, case):
    require("quorix.runners.fixture_loader")
    text, target, lack = EMPTIED[case]
    seed = shop / "seeds" / "regions.csv"
    done = quorix(shop, "seed", "--target", target)
    assert done.code == 0, done.out[-3000:] + done.err
    before, kept = seeded(shop, target), seed.read_bytes()
    seed.write_text(text)
    try:
        done = quorix(shop, "seed", "--target", target)
    finally:
        seed.write_bytes(kept)
    assert done.code == 1, done.out[-3000:] + done.err
    message = run_results(shop)["regions"]["message"]
    assert lack in message, message
    assert before and seeded(shop, target) == before
    # Refused before the engine ran.
    assert "no stream columns" not in done.out and "runs again" not in done.out, done.out[-3000:]


def test_sync_reports_tools_and_extensions(shop, tmp_path):
    require("quorix.sync.transfer_probe", "quorix.sync.engine_plugins")
    done = quorix(shop, "sync", "--dry-run", env={"HOME": str(tmp_path)})
    assert done.code == 0, done.out + done.err
    lines = done.out.splitlines()
    assert lines[0].startswith("sling: installed (")
    # duckdb, sqlite and filesystem outputs: the extensions every project
    # needs and SQLite's scanner, each reported, nothing installed; json and
    # parquet are built into DuckDB, nothing to install.
    assert lines[1:] == [f"duckdb extension {name}: {status}" for name, status in [
        ("delta", "dry_run"), ("excel", "dry_run"), ("json", "already_installed"),
        ("parquet", "already_installed"), ("sqlite_scanner", "dry_run")]]
    assert not (tmp_path / ".duckdb").exists()


def other_extension() -> bytes:
    """A valid extension file of another name: the wheel's PostgreSQL scanner."""
    import duckdb_ext

    platform = duckdb.sql("PRAGMA platform").fetchone()[0]
    return (Path(duckdb_ext.__path__[0]) / "extensions" / f"v{duckdb.__version__}" / platform
            / "postgres_scanner.duckdb_extension").read_bytes()


@pytest.mark.parametrize("installed", [lambda: b"", other_extension],
                         ids=["emptied", "another-extension"])
def test_sync_installs_a_damaged_extension_again(shop, tmp_path, installed):
    # A scanner in a home of the test's own that DuckDB lists as installed
    # and cannot load: emptied, or the file of another extension.
    home = tmp_path / "home"
    platform = duckdb.sql("PRAGMA platform").fetchone()[0]
    damaged = (home / ".duckdb" / "extensions" / f"v{duckdb.__version__}" / platform
               / "sqlite_scanner.duckdb_extension")
    damaged.parent.mkdir(parents=True)
    damaged.write_bytes(installed())
    done = quorix(shop, "sync", env={"HOME": str(home)})
    assert done.code == 0, done.out + done.err
    assert "duckdb extension sqlite_scanner: damaged_reinstalled" in done.out.splitlines(), done.out
    loaded = subprocess.run([sys.executable, "-c", "import duckdb; duckdb.connect().execute("
                             "'LOAD sqlite_scanner')"], env={**os.environ, "HOME": str(home)},
                            capture_output=True, text=True, timeout=120)
    assert loaded.returncode == 0, loaded.stderr
