"""Fixtures of the local cache tests: a cache in tmp_path, Parquet files
written by DuckDB, and a second process that holds the cache file."""

from __future__ import annotations

import logging
import subprocess
import sys
import textwrap

import duckdb
import pytest

from quorix.federation.local_vault import LocalVault


@pytest.fixture
def vault(tmp_path):
    cache = LocalVault(str(tmp_path), memory_limit="1GB", threads=2)
    yield cache
    cache.close()


@pytest.fixture
def cache_log(caplog):
    """Info lines of the engine, as texts."""
    caplog.set_level(logging.INFO, logger="quorix")

    def lines(logger_name: str | None = None) -> list[str]:
        return [r.getMessage() for r in caplog.records
                if logger_name is None or r.name == logger_name]

    return lines


@pytest.fixture
def lock_free():
    """Every test leaves the process-wide cache lock free."""
    yield
    lock = LocalVault._file_lock
    assert not lock.locked(), "a test left the cache lock held"


@pytest.fixture
def write_parquet(tmp_path):
    """Writes a Parquet file with DuckDB from a SELECT and returns its path."""
    scratch = duckdb.connect()
    counter = iter(range(10**6))

    def write(select_sql: str, name: str | None = None) -> str:
        path = tmp_path / (name or f"input_{next(counter)}.parquet")
        quoted = str(path).replace("'", "''")
        scratch.execute(f"COPY ({select_sql}) TO '{quoted}' (FORMAT PARQUET)")
        return str(path)

    yield write
    scratch.close()


class FileHolder:
    """Another process with the cache file open, until release()."""

    def __init__(self, db_path: str):
        script = textwrap.dedent("""
            import sys, duckdb
            con = duckdb.connect(sys.argv[1])
            print("open", flush=True)
            sys.stdin.readline()
            con.close()
            print("closed", flush=True)
            sys.stdin.readline()
        """)
        self.proc = subprocess.Popen(
            [sys.executable, "-c", script, db_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "open"

    def release(self) -> None:
        if self.proc.poll() is None and not getattr(self, "released", False):
            self.released = True
            self.proc.stdin.write("\n")
            self.proc.stdin.flush()
            assert self.proc.stdout.readline().strip() == "closed"

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.communicate("\n\n", timeout=30)


@pytest.fixture
def hold_file():
    holders: list[FileHolder] = []

    def start(db_path: str) -> FileHolder:
        holder = FileHolder(db_path)
        holders.append(holder)
        return holder

    yield start
    for holder in holders:
        holder.stop()
