"""Python models whose result raises while it is read, or that leave a
thread, a half-read query or a cursor behind on the cache when they return:
each fails alone (or what it left is closed), the command ends with exit 1,
and the models after it, a copy of a source into the cache among them, are
built."""

from __future__ import annotations

import os
import sqlite3
import subprocess

import duckdb
import pytest

from ..conftest import kill_group, start_group
from .conftest import QUORIX, RUNNERS, require, run_results, write_lite_project

# dbt's parser wants one return of a frame in every model function.
RETURN = "    return session.sql('select 1 as x')\n"
READER = """
import pyarrow as pa
def model(dbt, session):
    def batches():
        yield pa.record_batch({{"n": [1, 2]}})
        {stop}
        yield pa.record_batch({{"n": [3]}})
    return pa.RecordBatchReader.from_batches(pa.schema([("n", pa.int64())]), batches())
"""
KEPT = """
import builtins
QUERY = 'select * from range(10000000)'
def model(dbt, session):
{keep}
""" + RETURN
LEFT_BEHIND = {
    "reader_exits": READER.format(stop="import sys; sys.exit(7)"),
    "reader_interrupted": READER.format(stop="raise KeyboardInterrupt"),
    "columns_exit": """
import sys
import pandas as pd
class Frame(pd.DataFrame):
    @property
    def columns(self):
        sys.exit(5)
def model(dbt, session):
    return Frame({"n": [1]})
""",
    # Queries the model's connection for ever from a daemon thread.
    "daemon_thread": """
import threading
def model(dbt, session):
    def query():
        while True:
            try:
                session.sql("select count(*) from range(100000)").fetchall()
            except Exception:
                pass
    threading.Thread(target=query, daemon=True).start()
    import pandas as pd
    return pd.DataFrame({"n": [1]})
""",
    # A half-read stream, relation or cursor kept where nothing frees it: the
    # cache file stays locked by this process until it is closed.
    "kept_stream": KEPT.format(keep="""
    builtins.kept_stream = dbt.source("lite", "seeds").fetch_record_batch(1)
    builtins.kept_stream.read_next_batch()"""),
    "kept_relation": KEPT.format(keep="""
    builtins.kept_relation = session.sql(QUERY)
    builtins.kept_relation.fetchone()"""),
    "kept_cursor": KEPT.format(keep="""
    builtins.kept_cursor = session.cursor()
    builtins.kept_rows = builtins.kept_cursor.sql(QUERY)
    builtins.kept_rows.fetchone()"""),
}
# A model that raises: its failure names the line of its own file that
# raised, and the log keeps the traceback.
RAISES = """import pandas as pd
def check(n):
    if n:
        raise ValueError('boom')
def model(dbt, session):
    check(1)
    return pd.DataFrame({"n": [1]})
"""
EXPECTED = {
    "raises": "raised an error in models/raises.py, line 4: ValueError: boom",
    "reader_exits": "tried to end the run (SystemExit: 7)",
    "reader_interrupted": "tried to end the run (KeyboardInterrupt)",
    "columns_exit": "tried to end the run (SystemExit: 5)",
    "daemon_thread": "left 1 thread(s) running its code after it returned; they were stopped",
    **{name: "kept a query on the cache open after it returned"
       for name in ("kept_stream", "kept_relation", "kept_cursor")},
}
# Its thread swallows every interrupt: it runs on until the command ends.
STUBBORN = LEFT_BEHIND["daemon_thread"].replace("except Exception:", "except BaseException:")
# Named to run after the others (dbt takes nodes of one depth by name): the
# engine copies its source into the cache file, which nothing of the models
# before it may hold.
LATER = {
    "zz_copies_a_source": "def model(dbt, session):\n"
                          "    return dbt.source('lite', 'seeds').order('id')\n",
    "zz_plain": "def model(dbt, session):\n    return session.sql('select 42 as answer')\n",
}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    require(*RUNNERS, "quorix.execution.script_engine")
    root = tmp_path_factory.mktemp("leftovers") / "proj"
    write_lite_project(root, "leftovers", "seeds")
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table seeds (id integer, name text)")
        con.executemany("insert into seeds values (?, ?)", [(i, f"n{i}") for i in range(50)])
    models = {**LEFT_BEHIND, "raises": RAISES, "stubborn_thread": STUBBORN, **LATER}
    for name, code in models.items():
        (root / "models" / f"{name}.py").write_text(code)
    (root / "models" / "sql_model.sql").write_text("select 1 as n")
    return root


def bounded_run(root, *args, timeout: float = 180):
    """`quorix ARGS` in a process group of its own, ended with its group when
    it outlives `timeout`; (exit code, output)."""
    environ = {**os.environ, "DBT_USE_COLORS": "false"}
    environ.pop("DBT_PROFILES_DIR", None)
    proc = start_group([str(QUORIX), *args], cwd=root, env=environ, text=True,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill_group(proc)
        out, _ = proc.communicate(timeout=30)
        pytest.fail("the run did not end:\n" + out[-4000:])
    finally:
        kill_group(proc)
    return proc.returncode, out


def test_models_that_leave_something_behind_fail_alone_and_the_run_ends(project):
    code, out = bounded_run(project, "run", "--threads", "1", "--exclude", "stubborn_thread")
    assert code == 1, out[-4000:]
    assert "terminate called" not in out and "Traceback" not in out, out[-4000:]
    assert "Could not set lock" not in out, out[-4000:]
    results = run_results(project)
    for name, shown in EXPECTED.items():
        assert results[name]["status"] == "error", (name, results[name]["message"])
        assert f"Python model '{name}' {shown}" in results[name]["message"], results[name]
    built = {n for n, r in results.items() if r["status"] == "success"}
    assert built == {"sql_model", *LATER}, results
    with duckdb.connect(str(project / "wh.duckdb"), read_only=True) as con:
        assert con.execute("select count(*), sum(id) from main.zz_copies_a_source").fetchone() \
            == (50, sum(range(50)))
        tables = {r[0] for r in con.execute(
            "select table_name from information_schema.tables").fetchall()}
    assert not set(EXPECTED) & tables
    assert EXPECTED["raises"] in out
    log = (project / "logs" / "quorix.log").read_text()
    assert ('Traceback (most recent call last):\n'
            '  File "models/raises.py", line 6, in model\n') in log, log[-4000:]
    assert '  File "models/raises.py", line 4, in check\n' in log


def test_a_thread_that_does_not_stop_keeps_its_connection_and_the_run_ends(project):
    code, out = bounded_run(project, "run", "--threads", "1", "-s", "stubborn_thread", "zz_plain")
    assert code == 1, out[-4000:]
    assert "terminate called" not in out and "Traceback" not in out, out[-4000:]
    results = run_results(project)
    assert results["stubborn_thread"]["status"] == "error"
    assert ("Python model 'stubborn_thread' left 1 thread(s) running its code after it returned, "
            "which did not stop within 5 s: its connection to the cache stays open until the "
            "command ends") in results["stubborn_thread"]["message"], results["stubborn_thread"]
    assert results["zz_plain"]["status"] == "success", results["zz_plain"]
