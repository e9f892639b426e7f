"""The retract task end to end: a dbt project parsed by real dbt-core, models
on a DuckDB warehouse, on two PostgreSQL databases, in a directory bucket
and in moto S3, selected with dbt's selection syntax."""

from __future__ import annotations

import concurrent.futures
import gc
import logging
import re
import secrets

import boto3
import duckdb
import pytest

from .conftest import close_project, open_project, write_project

pytestmark = pytest.mark.postgres

SCHEMA = "retract_out"

MODELS = {
    "base": "{{ config(materialized='table') }} select 1 as id",
    "mid": "{{ config(materialized='view') }} select * from {{ ref('base') }}",
    "top": "{{ config(materialized='table') }} select * from {{ ref('mid') }}",
    "pg_view": "{{ config(target='pg', materialized='view') }} select 1 as id",
    "shared": "{{ config(target='pg2', materialized='table') }} select 1 as id",
    "to_lake": "{{ config(target='lake') }} select 1 as id",
    "to_s3": "{{ config(target='lake_s3') }} select 1 as id",
    "to_s3_delta": "{{ config(target='lake_s3', format='delta') }} select 1 as id",
    "lost": "{{ config(target='nowhere') }} select 1 as id",
}


class Retract:
    """The project, its targets, and a way to run the task with dbt's flags."""

    def __init__(self, project, pg, db_b, s3, bucket, lake):
        self.project, self.pg, self.db_b = project, pg, db_b
        self.s3, self.bucket, self.lake = s3, bucket, lake
        self.root = project.root

    def task(self, *selection, profiles_dir=None):
        from dbt.cli.flags import Flags, args_to_context

        from quorix.tasks.retract import QuorixRetractTask

        args = ["run", *selection, "--project-dir", str(self.root),
                "--profiles-dir", str(profiles_dir or self.root)]
        flags = Flags(args_to_context(args))
        return QuorixRetractTask(flags, self.project.config, self.project.manifest)

    # -- the places the models live
    def wh(self, sql):
        with duckdb.connect(str(self.root / "wh.duckdb")) as con:
            rel = con.execute(sql)
            return rel.fetchall() if rel.description else None

    def wh_objects(self):
        return {r[0] for r in self.wh("select table_name from information_schema.tables"
                                      " where table_schema = 'main'")}

    def pg_objects(self, dbname):
        return {r[0] for r in self.pg.execute(
            "select table_name from information_schema.tables"
            f" where table_schema = '{SCHEMA}'", dbname=dbname)}

    def build_all(self):
        """Every model's result in its target, as a run would have left it."""
        self.wh("create or replace table main.base as select 1 as id;"
                " create or replace view main.mid as select * from main.base;"
                " create or replace table main.top as select * from main.mid")
        # A view model on another target: the remote pushdown built a table.
        self.pg.execute(f"drop table if exists {SCHEMA}.pg_view;"
                        f" create table {SCHEMA}.pg_view as select 1 as id")
        # One table name on both databases: only the second one's is the model's.
        for db in ("postgres", self.db_b):
            self.pg.execute(f"drop table if exists {SCHEMA}.shared;"
                            f" create table {SCHEMA}.shared as select 1 as id", dbname=db)
        (self.lake / "to_lake.parquet").write_bytes(b"PAR1")
        client = self.s3.client()
        client.put_object(Bucket=self.bucket, Key="models/to_s3.parquet", Body=b"PAR1")
        keys = [f"models/to_s3_delta/part-{i:05d}.parquet" for i in range(2500)]
        keys.append("models/to_s3_delta_other.parquet")  # shares the name, not the prefix
        server_log = logging.getLogger("werkzeug")  # one line per request otherwise
        level = server_log.level
        server_log.setLevel(logging.WARNING)
        try:
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                list(pool.map(lambda k: client.put_object(Bucket=self.bucket, Key=k, Body=b"x"),
                              keys))
        finally:
            server_log.setLevel(level)

    def cache(self, *tables):
        path = self.root / ".quorix" / "cache.duckdb"
        path.parent.mkdir(exist_ok=True)
        with duckdb.connect(str(path)) as con:
            for table in tables:
                con.execute(f'create or replace table "{table}" as select 1 as id')

    def cache_tables(self):
        with duckdb.connect(str(self.root / ".quorix" / "cache.duckdb")) as con:
            return {r[0] for r in con.execute("show tables").fetchall()}


@pytest.fixture(scope="module")
def retract(postgres_server, s3_server, tmp_path_factory):
    root = tmp_path_factory.mktemp("retract") / "project"
    lake = root.parent / "lake"
    lake.mkdir()
    db_b = f"qx_retract_{secrets.token_hex(4)}"
    postgres_server.execute(f"create database {db_b}")
    for db in ("postgres", db_b):
        postgres_server.execute(f"drop schema if exists {SCHEMA} cascade; create schema {SCHEMA}",
                                dbname=db)
    bucket = s3_server.create_bucket(f"retract-{secrets.token_hex(4)}")
    outputs = {
        "wh": {"type": "duckdb", "path": str(root / "wh.duckdb"), "schema": "main",
               "keep_open": False},
        "pg": postgres_server.output(schema=SCHEMA),
        "pg2": postgres_server.output(dbname=db_b, schema=SCHEMA),
        "lake": {"type": "filesystem", "path": str(lake)},
        "lake_s3": s3_server.output(bucket, path="models"),
    }
    write_project(root, "retract", outputs, "version: 2\n", MODELS)
    project = open_project(root, postgres_server)
    yield Retract(project, postgres_server, db_b, s3_server, bucket, lake)
    close_project(project)
    gc.collect()  # finalise the adapters' multiprocessing locks now, not inside a later test
    postgres_server.execute(f"drop schema if exists {SCHEMA} cascade")
    postgres_server.execute(f"drop database {db_b} with (force)")


@pytest.fixture
def usage(monkeypatch):
    """The usage records sent through the framework's tracking module."""
    import dbt.tracking

    records = []
    monkeypatch.setattr(dbt.tracking, "track_quorix_retract", records.append, raising=False)
    return records


def lines_of(out):
    # Elapsed times vary; everything else is compared exactly.
    return [re.sub(r"\d+\.\ds", "#s", line) for line in out.split("\n")]


def test_retracts_every_model_from_its_own_target(retract, usage, capsys, monkeypatch):
    retract.build_all()
    retract.cache("__model__base", "__model__to_s3", "__model__top", "shop__orders")
    batches = []
    real_client = boto3.client

    def recording_client(*args, **kwargs):
        client = real_client(*args, **kwargs)
        client.meta.events.register(
            "before-parameter-build.s3.DeleteObjects",
            lambda params, **_: batches.append(len(params["Delete"]["Objects"])))
        return client

    monkeypatch.setattr(boto3, "client", recording_client)

    task = retract.task("--exclude", "top")
    rows = task.run()

    uid = retract.project.uid
    by_uid = {row["uid"]: row for row in rows}
    assert [row["uid"] for row in rows].index(uid("mid")) < \
        [row["uid"] for row in rows].index(uid("base"))
    assert {u: (r["status"], r["msg"]) for u, r in by_uid.items()} == {
        uid("base"): ("ok", ""), uid("mid"): ("ok", ""), uid("pg_view"): ("ok", ""),
        uid("shared"): ("ok", ""), uid("to_lake"): ("ok", ""), uid("to_s3"): ("ok", ""),
        uid("to_s3_delta"): ("ok", ""),
        uid("lost"): ("skip", "target 'nowhere' not found in profiles"),
    }
    assert "elapsed" not in by_uid[uid("lost")]
    assert all(isinstance(r["elapsed"], float) for u, r in by_uid.items() if u != uid("lost"))
    assert task.interpret_results(rows) is True

    # Every model is gone from its own target, and nothing else.
    assert retract.wh_objects() == {"top"}
    assert retract.pg_objects("postgres") == {"shared"}
    assert retract.pg_objects(retract.db_b) == set()
    assert not (retract.lake / "to_lake.parquet").exists()
    assert retract.s3.keys(retract.bucket) == ["models/to_s3_delta_other.parquet"]
    assert batches == [1000, 1000, 500]
    assert retract.cache_tables() == {"__model__top", "shop__orders"}

    out = capsys.readouterr().out
    lines = lines_of(out)
    assert lines[:3] == ["", "  Retracting 8 model(s) (reverse DAG order)...", ""]
    progress = dict(zip([r["uid"] for r in rows], lines[3:11]))
    total = "of 8  "

    def dots(n):
        return "." * n

    def bucket_line(name, display, target):
        return f"DELETE {display} {dots(max(50 - len(name) - len(display), 1))} [OK in #s]  ({target})"

    expected = {
        "base": f"DROP TABLE base {dots(42)} [OK in #s]",
        "mid": f"DROP VIEW mid {dots(44)} [OK in #s]",
        "pg_view": f"DROP TABLE pg_view {dots(36)} [OK in #s]  (pg)",
        "shared": f"DROP TABLE shared {dots(38)} [OK in #s]  (pg2)",
        "to_lake": bucket_line("to_lake", f"filesystem://{retract.lake}/to_lake.parquet",
                               "lake"),
        "to_s3": bucket_line("to_s3", f"s3://{retract.bucket}/models/to_s3.parquet", "lake_s3"),
        "to_s3_delta": bucket_line("to_s3_delta", f"s3://{retract.bucket}/models/to_s3_delta/",
                                   "lake_s3"),
        "lost": "SKIP lost (target 'nowhere' not found in profiles)",
    }
    for idx, row in enumerate(rows, start=1):
        name = row["uid"].rsplit(".", 1)[1]
        assert progress[row["uid"]] == f"  {idx} {total}{expected[name]}"
    assert lines[11:] == ["", "  Retract complete: 7 dropped, 0 not found, 2 cache cleared,"
                          " 1 skipped, 0 errors in #s", "", ""]

    assert len(usage) == 1
    record = usage[0]
    assert record["duration_seconds"] == pytest.approx(sum(r.get("elapsed", 0) for r in rows))
    assert {k: v for k, v in record.items() if k != "duration_seconds"} == {
        "model_count": 8, "ok_count": 7, "error_count": 0, "success": True}


def test_a_repeated_retract_counts_nothing_as_dropped(retract, usage, capsys):
    # Once retracted (by the test above, or here), nothing is left to drop.
    retract.task("--exclude", "top", "lost").run()
    capsys.readouterr()
    task = retract.task("--exclude", "top", "lost")
    again = task.run()
    assert [r["status"] for r in again] == ["absent"] * 7, again
    assert task.interpret_results(again) is True
    out = capsys.readouterr().out
    assert "  Retract complete: 0 dropped, 7 not found, 0 cache cleared, 0 skipped, 0 errors" \
        in out, out
    assert out.count("[NOT FOUND]") == 7
    assert usage[-1]["ok_count"] == 0 and usage[-1]["success"] is True


def test_graph_selection_and_a_failed_drop(retract, usage, capsys):
    # A table outside the project holds a foreign key on mid: its drop fails.
    retract.wh("create or replace table main.base as select 1 as id;"
               " drop view if exists main.mid;"
               " create or replace table main.mid (id int primary key);"
               " create or replace table main.keeps_mid (id int references main.mid (id));"
               " create or replace table main.top as select 1 as id")
    task = retract.task("--select", "+mid")
    rows = task.run()

    uid = retract.project.uid
    assert [(r["uid"], r["status"]) for r in rows] == [(uid("mid"), "error"), (uid("base"), "ok")]
    assert "mid" in rows[0]["msg"] and len(rows[0]["msg"]) <= 200
    assert "\n" not in rows[0]["msg"]  # it ends a progress line
    assert retract.wh_objects() == {"mid", "top", "keeps_mid"}
    retract.wh("drop table main.keeps_mid")
    assert task.interpret_results(rows) is False
    out = capsys.readouterr().out
    assert f"\n  1 of 2  DROP TABLE mid {'.' * 44} [ERROR: {rows[0]['msg']}]\n" in out
    lines = lines_of(out)
    assert lines[-3] == ("  Retract complete: 1 dropped, 0 not found, 0 cache cleared, 0 skipped,"
                         " 1 errors in #s")
    assert usage[0]["success"] is False and usage[0]["error_count"] == 1


def test_nothing_selected(retract, usage, capsys):
    retract.cache("__model__base")
    task = retract.task("--select", "tag:none_such")
    assert task.run() == []
    assert capsys.readouterr().out == "\n  No models selected for retraction.\n\n"
    assert usage == []
    assert retract.cache_tables() >= {"__model__base"}
    assert task.interpret_results([]) is True


def test_unreadable_profiles_fail_the_command(retract, usage, capsys, caplog, tmp_path):
    (tmp_path / "profiles.yml").write_text("retract: [unclosed\n  password: hunter2\n")
    retract.wh("create or replace table main.base as select 1 as id")
    task = retract.task("--select", "base", profiles_dir=tmp_path)
    with caplog.at_level(logging.ERROR, logger="quorix.tasks.retract"):
        rows = task.run()
    assert [r["status"] for r in rows] == ["error"]
    assert task.interpret_results(rows) is False
    messages = [r.getMessage() for r in caplog.records if r.name == "quorix.tasks.retract"]
    assert len(messages) == 1
    assert messages[0].startswith("quorix retract: cannot read profiles.yml: ")
    assert "hunter2" not in messages[0]
    assert capsys.readouterr().out == ""
    assert "base" in retract.wh_objects()
    assert usage == []


def test_selection_needs_manifest_and_graph(retract):
    from dbt_common.exceptions import DbtInternalError

    task = retract.task("--select", "base")
    task.graph = None
    with pytest.raises(DbtInternalError, match="manifest and graph must be set"):
        task.get_node_selector()
