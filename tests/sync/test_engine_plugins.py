"""The extension installer: required extensions per adapter type, and
installation into DuckDB from the extension wheels (again over an installed
file DuckDB cannot load), in child interpreters whose home (DuckDB's
extension directory) is a temporary directory."""

from __future__ import annotations

import ast
import os
import subprocess
import sys

import pytest

from quorix.sync.engine_plugins import (ADAPTER_TO_EXTENSIONS, ALWAYS_INSTALL,
                                        get_required_extensions, install_extensions)

ALWAYS = ["delta", "excel", "json", "parquet"]


@pytest.mark.parametrize("types, expected", [
    pytest.param([], ALWAYS, id="none"),
    pytest.param({"postgres", "s3"}, ["delta", "excel", "httpfs", "json", "parquet",
                                      "postgres_scanner"], id="postgres-s3"),
    pytest.param(["postgres", "redshift"], sorted(ALWAYS + ["postgres_scanner"]), id="once"),
    pytest.param(("azure", "sqlite", "mariadb"),
                 sorted(ALWAYS + ["azure", "sqlite_scanner", "mysql_scanner"]), id="tuple"),
    pytest.param(["snowflake", "mysql5", "Postgres", ""], ALWAYS, id="no-entry"),
])
def test_required_extensions(types, expected):
    assert get_required_extensions(types) == expected


def test_tables():
    assert list(ADAPTER_TO_EXTENSIONS) == ["postgres", "redshift", "mysql", "mariadb", "sqlite",
                                           "s3", "gcs", "azure", "filesystem"]
    assert ADAPTER_TO_EXTENSIONS["azure"] == ["azure", "parquet", "delta", "json", "excel"]
    assert ALWAYS_INSTALL == ["delta", "json", "parquet", "excel"]


def test_dry_run_touches_nothing(tmp_path):
    # What an installation would leave as it is (json, built into DuckDB)
    # is no dry_run.
    names = ["postgres_scanner", "bad name", "json"]
    assert run_child(tmp_path, f"install_extensions({names!r}, True)") == [
        ("postgres_scanner", "dry_run"), ("bad name", "dry_run"), ("json", "already_installed")]
    assert not (tmp_path / ".duckdb").exists()
    assert install_extensions([], dry_run=True) == []
    assert install_extensions([]) == []


def run_child(tmp_path, program: str, prelude: str = "") -> list:
    """Runs `program` (an expression) in a child interpreter whose home is
    `tmp_path`, and returns its value."""
    env = {**os.environ, "HOME": str(tmp_path)}
    code = (f"{prelude}\nfrom quorix.sync.engine_plugins import install_extensions\n"
            f"print(repr({program}))")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return ast.literal_eval(done.stdout.strip().splitlines()[-1])


def test_installs_from_the_wheels_then_finds_them_installed(tmp_path):
    names = ["postgres_scanner", "json", "sqlite_scanner", "postgres_scanner", "no_such_ext",
             "a;b", "x'y", ""]
    assert run_child(tmp_path, f"install_extensions({names!r})") == [
        ("postgres_scanner", "installed"),
        ("json", "already_installed"),  # built into DuckDB
        ("sqlite_scanner", "installed"),
        ("postgres_scanner", "already_installed"),
        ("no_such_ext", "failed"),
        ("a;b", "failed"),
        ("x'y", "failed"),
        ("", "failed"),
    ]
    # Offline, from the wheel of this DuckDB release, into this home.
    import duckdb
    import duckdb_ext

    sources = run_child(tmp_path, "[r for r in __import__('duckdb').sql("
                        "\"select extension_name, installed_from from duckdb_extensions()"
                        " where extension_name like '%_scanner' and installed\").fetchall()]")
    wheel_dirs = {os.path.join(p, "extensions") for p in duckdb_ext.__path__}
    assert {name for name, _ in sources} == {"postgres_scanner", "sqlite_scanner"}
    assert all(source in wheel_dirs for _, source in sources), sources
    assert (tmp_path / ".duckdb" / "extensions" / f"v{duckdb.__version__}").is_dir()
    assert run_child(tmp_path, "install_extensions(['sqlite_scanner'])") == [
        ("sqlite_scanner", "already_installed")]


def test_without_duckdb_every_name_fails(tmp_path):
    halt = "import sys; sys.modules['duckdb'] = None"
    assert run_child(tmp_path, "install_extensions(['json', 'httpfs'])", halt) == [
        ("json", "failed"), ("httpfs", "failed")]
    assert run_child(tmp_path, "install_extensions(['json'], dry_run=True)", halt) == [
        ("json", "dry_run")]


def extension_file(root, name: str):
    """Where DuckDB keeps `name` in the extension directory (or repository) `root`."""
    import duckdb

    platform = duckdb.sql("PRAGMA platform").fetchone()[0]
    return root / f"v{duckdb.__version__}" / platform / f"{name}.duckdb_extension"


NOT_AN_EXTENSION = bytes(range(256)) * 40
LOAD = "__import__('duckdb').connect().execute('LOAD sqlite_scanner').fetchall()"


@pytest.mark.parametrize("installed, wheel, statuses", [
    (b"", None, ["damaged_reinstalled", "already_installed"]),
    (NOT_AN_EXTENSION, None, ["damaged_reinstalled", "already_installed"]),
    # The wheel's own file is damaged too: installing again cannot mend it.
    (NOT_AN_EXTENSION, NOT_AN_EXTENSION, ["damaged", "damaged"]),
], ids=["emptied", "not-an-extension", "wheel-damaged-too"])
def test_an_installed_extension_that_does_not_load_is_installed_again(tmp_path, installed, wheel,
                                                                      statuses):
    home = tmp_path / "home"
    damaged = extension_file(home / ".duckdb" / "extensions", "sqlite_scanner")
    damaged.parent.mkdir(parents=True)
    damaged.write_bytes(installed)
    prelude = ""
    if wheel is not None:
        # A copy of the wheel's package stands in for it; the venv's own is never touched.
        copy = extension_file(tmp_path / "wheel" / "extensions", "sqlite_scanner")
        copy.parent.mkdir(parents=True)
        copy.write_bytes(wheel)
        prelude = f"import duckdb_ext; duckdb_ext.__path__ = [{str(tmp_path / 'wheel')!r}]"
    assert run_child(home, "install_extensions(['sqlite_scanner', 'sqlite_scanner'])",
                     prelude) == [("sqlite_scanner", status) for status in statuses]
    if wheel is None:
        assert run_child(home, LOAD) == []
