"""Seeds loaded by the fixture loader into a DuckDB warehouse file, the test
PostgreSQL and a directory bucket, from a project parsed by real dbt-core."""

from __future__ import annotations

import copy
import hashlib
import json
import logging
import re
import threading
from types import SimpleNamespace

import duckdb
import pytest

from quorix.tasks import docs

from ..conftest import rows_in_order

AWKWARD_ROWS = [(1, 'say "hi"', "a, b"), (2, "two\nlines", None), (3, "Zürich — 東京", None),
                (4, None, "x")]


def leftovers(project, target):
    """Temporary and backup tables left in the seeds' schemas."""
    sql = ("select table_schema || '.' || table_name from information_schema.tables"
           " where table_name like '%quorix%'")
    rows = project.duck(sql) if target == "wh" else project.pg(sql)
    return sorted(r[0] for r in rows)


def query(project, target, sql):
    return rows_in_order(project.duck(sql) if target == "wh" else project.pg(sql))


@pytest.mark.parametrize("target", ["wh", "pg"])
def test_csv_text_arrives_whole(seed_project, target):
    for name, rows in (("awkward", AWKWARD_ROWS), ("header_only", [])):
        result = seed_project.seed(name, target)
        assert (result.status, result.message) == ("success", f"INSERT {len(rows)}")
        assert query(seed_project, target, f"select * from main.{name}") == rows
    assert query(seed_project, target,
                 "select column_name from information_schema.columns"
                 " where table_name = 'header_only'") == [("id",), ("name",)]
    assert leftovers(seed_project, target) == []


@pytest.mark.parametrize("target", ["wh", "pg", "lake"])
def test_carriage_returns_and_backslashes_arrive_exactly_or_are_refused_in_buckets(
        seed_project, target, tmp_path):
    # Line ends between rows are not values: a file written with CR LF loads
    # byte for byte (tabs, quotes, non-ASCII text).
    loaded = seed_project.seed_from('id,label\r\n1,"tab\there ""q"" Zürich"\r\n2,plain\r\n',
                                    tmp_path / "rows", name="crlf_rows", target=target)
    assert (loaded.status, loaded.message) == ("success", "INSERT 2")
    if target == "lake":
        got = duckdb.sql(f"select id, label from read_csv('{seed_project.lake}/crlf_rows.csv',"
                         " all_varchar=true) order by id").fetchall()
        assert got == [("1", 'tab\there "q" Zürich'), ("2", "plain")]
    else:
        assert query(seed_project, target, "select id, label from main.crlf_rows") == [
            (1, 'tab\there "q" Zürich'), (2, "plain")]
    # A carriage return or a backslash inside a value: a warehouse reads the
    # escape back in its temporary table; a bucket object is refused before
    # anything is written.
    values = {1: "a\r\nb", 2: "a\rb", 3: "\\N", 4: "c:\\x\\01"}
    csv_text = "id,label\n" + "".join(f'{k},"{v}"\n' for k, v in values.items())
    folder = tmp_path / "values"
    result = seed_project.seed_from(csv_text, folder, name="cr_values", target=target)
    if target != "lake":
        assert (result.status, result.message) == ("success", "INSERT 4"), result.message
        assert query(seed_project, target, "select id, label from main.cr_values") == sorted(
            values.items())
        assert leftovers(seed_project, target) == []
        return
    assert result.status == "error"
    assert result.message.startswith(
        f"QUORIX [cr_values]: column 'label' of {folder / 'cr_values.csv'} holds a carriage return"
        " (chr(13)) inside a value, which a bucket object cannot carry"), result.message
    assert not list(seed_project.lake.glob("cr_values*"))


@pytest.mark.parametrize("target", ["wh", "pg"])
def test_reload_replaces_every_row_and_column_in_a_full_refresh(seed_project, target, tmp_path):
    # As `dbt seed`: a reload fills the table as it stands, so a file with
    # other columns fails (the table keeps its rows) until a full refresh
    # builds the table again from the file.
    first = seed_project.seed_from("code,name\nDE,Germany\nFR,France\nJP,Japan\n", tmp_path / "a",
                                   name="reloaded", target=target)
    assert first.message == "INSERT 3"
    changed = "code,population\nIT,59\n"
    second = seed_project.seed_from(changed, tmp_path / "b", name="reloaded", target=target)
    assert second.status == "error"
    assert "do not fit table main.reloaded as it stands, which keeps its previous rows " \
        "(--full-refresh builds it again from the file)" in second.message, second.message
    assert len(query(seed_project, target, "select * from main.reloaded")) == 3
    third = seed_project.seed_from(changed, tmp_path / "b", name="reloaded", target=target,
                                   full_refresh=True)
    assert third.message == "INSERT 1"
    assert query(seed_project, target, "select * from main.reloaded") == [("IT", 59)]
    assert leftovers(seed_project, target) == []


@pytest.mark.parametrize("target", ["wh", "pg"])
def test_dotted_schema_is_refused_and_nothing_is_written(seed_project, target):
    # dbt names one schema "wh.raw"; the Sling engine would read a database
    # and a schema in it, and write into the schema raw.
    database = "wh" if target == "wh" else seed_project.pg_db
    if target == "wh":
        seed_project.duck("create schema if not exists raw")
    node = copy.deepcopy(seed_project.node("countries"))
    node.schema = f"{database}.raw"
    result = seed_project.seed("countries", target, node=node)
    assert result.status == "error"
    assert result.message.startswith(
        f"QUORIX [countries]: its table {database}.raw.countries is in the schema "
        f"{database}.raw, which holds a dot, which the Sling engine reads as the end of a "
        "database's name; give the seed a schema without dots"), result.message
    assert query(seed_project, target, "select table_name from information_schema.tables"
                 " where table_schema = 'raw'") == []
    assert leftovers(seed_project, target) == []


def test_names_dbt_would_quote_or_the_warehouse_would_cut(seed_project, tmp_path):
    # Mixed case, a reserved word, a dash, and a name whose temporary table
    # would pass PostgreSQL's 63-byte limit: each loads, and reloads over
    # itself, under exactly its own name.
    names = ["MixedCase", "order", "my-seed", "x" * 60]
    for name in names:
        for rows in ("id\n1\n", "id\n1\n2\n"):
            result = seed_project.seed_from(rows, tmp_path / name, name=name, target="pg")
            assert result.message == f"INSERT {rows.count(chr(10)) - 1}", (name, result.message)
        assert seed_project.pg(f'select count(*) from main."{name}"') == [(2,)]
    assert leftovers(seed_project, "pg") == []


@pytest.mark.parametrize("fmt, reader", [
    ("csv", "read_csv('{}')"),
    ("parquet", "read_parquet('{}/*.parquet')"),  # part files, as a model's object
])
def test_bucket_seed_is_one_object_under_its_own_name(seed_project, tmp_path, fmt, reader):
    lake = tmp_path / "lake"
    profiles = copy.deepcopy(seed_project.profiles)
    profiles["seeds_demo"]["outputs"]["lake"] = {"type": "filesystem", "path": str(lake / "ref"),
                                                 "format": fmt}
    for _ in range(2):
        result = seed_project.seed("awkward", "lake", profiles=profiles)
        assert (result.status, result.message) == ("success", "INSERT 4")
    assert [p.name for p in (lake / "ref").iterdir()] == [f"awkward.{fmt}"]
    import duckdb

    rows = duckdb.sql("select * from " + reader.format(lake / "ref" / f"awkward.{fmt}")).fetchall()
    assert rows_in_order(rows) == AWKWARD_ROWS


# One seed of every kind dbt's type tester tells apart, its columns in name
# order (a JSON object keeps only that order); `b` is left out of JSON
# objects, which cannot carry booleans.
TYPED_SEED = ("b,d,f,i,n,t,ts\n"
              "true,2024-01-02,1.5,1,,hello,2024-01-02 03:04:05\n"
              "false,2023-12-31,-2.25,-7,x, spaced ,2023-12-31 23:59:59\n")


@pytest.mark.parametrize("fmt", ["parquet", "csv", "json"])
def test_bucket_seed_carries_the_types_dbt_reads(seed_project, tmp_path, fmt):
    lake = tmp_path / "lake"
    profiles = copy.deepcopy(seed_project.profiles)
    profiles["seeds_demo"]["outputs"]["typed_lake"] = {"type": "filesystem", "path": str(lake),
                                                       "format": fmt}
    text = TYPED_SEED if fmt != "json" else "\n".join(
        line.split(",", 1)[1] for line in TYPED_SEED.splitlines()) + "\n"
    result = seed_project.seed_from(text, tmp_path / "seed", name="typed", target="typed_lake",
                                    profiles=profiles)
    assert (result.status, result.message) == ("success", "INSERT 2"), result.message
    written = lake / f"typed.{fmt}"
    assert [p.name for p in lake.iterdir()] == [written.name]
    if fmt == "parquet":
        parts = f"read_parquet('{written}/*.parquet')"
        assert [(r[0], r[1]) for r in duckdb.sql(f"describe select * from {parts}").fetchall()] == [
            ("b", "BOOLEAN"), ("d", "DATE"), ("f", "DOUBLE"), ("i", "INTEGER"), ("n", "VARCHAR"),
            ("t", "VARCHAR"), ("ts", "TIMESTAMP")]
        assert duckdb.sql(f"select b, d::varchar, f, i, n, t, ts::varchar from {parts}"
                          " order by i").fetchall() == [
            (False, "2023-12-31", -2.25, -7, "x", " spaced ", "2023-12-31 23:59:59"),
            (True, "2024-01-02", 1.5, 1, None, "hello", "2024-01-02 03:04:05")]
    elif fmt == "csv":
        # The text as the file has it; a value with blanks around it quoted.
        assert written.read_text(encoding="utf-8") == TYPED_SEED.replace(" spaced ", '" spaced "')
    else:
        assert json.loads(written.read_text(encoding="utf-8")) == [
            {"d": "2024-01-02", "f": 1.5, "i": 1, "n": None, "t": "hello",
             "ts": "2024-01-02 03:04:05"},
            {"d": "2023-12-31", "f": -2.25, "i": -7, "n": "x", "t": " spaced ",
             "ts": "2023-12-31 23:59:59"}]
        # Booleans cannot be carried: refused naming the file and the column.
        refused = seed_project.seed_from(TYPED_SEED, tmp_path / "bool", name="typed",
                                         target="typed_lake", profiles=profiles)
        assert refused.status == "error"
        assert refused.message.startswith(
            f"QUORIX [typed]: {tmp_path / 'bool' / 'typed.csv'}: column 'b' holds booleans"), \
            refused.message
        assert json.loads(written.read_text(encoding="utf-8"))[0]["i"] == 1


@pytest.mark.parametrize("fmt, text, remedy", [
    ("json", "zeta,alpha\n1,2\n",
     "order the seed's columns by name in its CSV header, or write the object as csv or parquet"),
    ("csv", "id,a b\n1,2\n",
     "rename the column in the seed's CSV header, or write the object as parquet"),
    ("json", "b,i\ntrue,1\n",
     "change the value in the seed's file, or give the column another type in the seed's"
     " column_types, or write the object as parquet or csv"),
], ids=["json-key-order", "csv-header", "json-boolean"])
def test_bucket_seed_refusals_say_what_to_change_in_the_seed(seed_project, tmp_path, fmt, text,
                                                              remedy):
    profiles = copy.deepcopy(seed_project.profiles)
    profiles["seeds_demo"]["outputs"]["refusing_lake"] = {
        "type": "filesystem", "path": str(tmp_path / "lake"), "format": fmt}
    refused = seed_project.seed_from(text, tmp_path / "seed", name="refused",
                                     target="refusing_lake", profiles=profiles)
    assert refused.status == "error"
    assert refused.message.startswith(f"QUORIX [refused]: {tmp_path / 'seed' / 'refused.csv'}: "), \
        refused.message
    assert refused.message.endswith(remedy), refused.message
    assert "model" not in refused.message
    assert not (tmp_path / "lake").exists() or not list((tmp_path / "lake").iterdir())


def test_s3_seed_gets_the_outputs_credentials(seed_project, s3_server):
    # The output's credentials reach the engine for this one load only.
    bucket = s3_server.create_bucket("quorix-seeds")
    profiles = copy.deepcopy(seed_project.profiles)
    output = s3_server.output(bucket, path="ref", format="jsonlines")
    del output["endpoint"]  # the endpoint only as the credential variables name it
    profiles["seeds_demo"]["outputs"]["lake_s3"] = output
    result = seed_project.seed("countries", "lake_s3", profiles=profiles)
    assert (result.status, result.message) == ("success", "INSERT 3"), result.message
    assert s3_server.keys(bucket) == ["ref/countries.jsonl"]


def test_two_outputs_of_one_type_each_get_their_own_seed(seed_project, postgres_server):
    # The swap runs on the adapter of the output it loads into, not on one
    # adapter per type.
    from ..result_delivery.conftest import pg_run

    other_db = f"{seed_project.pg_db}_other"
    pg_run(postgres_server, f"create database {other_db}")
    try:
        pg_run(postgres_server, "create schema main", other_db)
        profiles = copy.deepcopy(seed_project.profiles)
        profiles["seeds_demo"]["outputs"]["pg_other"] = postgres_server.output(
            dbname=other_db, schema="main")
        seed_project.pg("drop table if exists main.in_other_dir")
        result = seed_project.seed("in_other_dir", "pg_other", profiles=profiles)
        assert result.message == "INSERT 1"
        assert pg_run(postgres_server, "select id from main.in_other_dir", other_db) == [(7,)]
        assert seed_project.pg("select to_regclass('main.in_other_dir')") == [(None,)]
    finally:
        docs.release_output_adapters()
        pg_run(postgres_server, f"drop database {other_db} with (force)")


# ---------------------------------------------------------------- run result


@pytest.fixture
def usage_hook(monkeypatch):
    import dbt.tracking

    def install(kind):
        sent = []
        if kind == "records":
            monkeypatch.setattr(dbt.tracking, "track_quorix_seed", sent.append, raising=False)
        elif kind == "fails":
            def refuse(payload):
                raise ConnectionError("no network")

            monkeypatch.setattr(dbt.tracking, "track_quorix_seed", refuse, raising=False)
        else:
            monkeypatch.delattr(dbt.tracking, "track_quorix_seed", raising=False)
        return sent

    return install


@pytest.mark.parametrize("hook", ["records", "fails", "absent"])
def test_success_result_log_line_and_usage_record(seed_project, usage_hook, hook, caplog):
    sent = usage_hook(hook)
    node = seed_project.node("countries")
    with caplog.at_level(logging.INFO, logger="quorix.runners.fixture_loader"):
        result = seed_project.seed("countries", "pg")

    assert result.status == "success"
    assert result.message == "INSERT 3"
    assert result.adapter_response == {"_message": "INSERT 3"}
    assert (result.failures, result.timing, result.batch_results) == (0, [], None)
    assert result.thread_id == threading.current_thread().name
    assert result.node is node
    assert 0 < result.execution_time < 60
    lines = [r.getMessage() for r in caplog.records if r.name == "quorix.runners.fixture_loader"]
    assert len(lines) == 1 and re.fullmatch(r"QUORIX \[countries\]: INSERT 3 \(\d+\.\d\ds\)",
                                            lines[0])
    if hook == "records":
        (payload,) = sent
        assert payload == {
            "seed_name_hash": hashlib.md5(b"countries").hexdigest(),
            "row_count": 3,
            "target_adapter_type": "postgres",
            "duration_seconds": round(payload["duration_seconds"], 2),
            "success": True,
        }
        assert payload["duration_seconds"] <= round(result.execution_time, 2) + 0.01


@pytest.mark.parametrize("loader_args, message", [
    pytest.param(dict(context=False), "QUORIX: profiles not set on fixture loader",
                 id="no-context"),
    pytest.param(dict(target="nowhere"), "QUORIX101: Connection 'nowhere' not found in profiles.yml",
                 id="unknown-output"),
    pytest.param(dict(target=""), "QUORIX101: Connection 'default' not found in profiles.yml",
                 id="no-target-looks-up-default"),
])
def test_failures_become_error_results(seed_project, loader_args, message, caplog):
    loader = seed_project.loader("countries", **loader_args)
    with caplog.at_level(logging.ERROR, logger="quorix.runners.fixture_loader"):
        result = loader.execute(seed_project.node("countries"), seed_project.manifest)
    assert (result.status, result.message, result.failures) == ("error", message, 1)
    assert result.adapter_response == {"_message": message}
    assert [r.getMessage() for r in caplog.records] == [f"QUORIX [countries]: Seed failed: {message}"]


def test_missing_csv_fails_before_any_statement(seed_project, monkeypatch):
    touched = []
    monkeypatch.setattr(docs, "_ensure_adapter_registered", lambda *a: touched.append(a))
    node = copy.deepcopy(seed_project.node("countries"))
    node.name, node.original_file_path = "nowhere", "seeds/nowhere.csv"
    result = seed_project.seed("nowhere", "pg", node=node)
    assert (result.status, result.message) == ("error", "Seed CSV not found for nowhere")
    assert touched == []


def test_output_without_type_fails_in_the_transfer(seed_project):
    profiles = copy.deepcopy(seed_project.profiles)
    profiles["seeds_demo"]["outputs"]["typeless"] = {"path": "x.duckdb"}
    result = seed_project.seed("countries", "typeless", profiles=profiles)
    assert result.status == "error"
    assert result.message == "Output config must have a 'type' field", result.message


def test_no_adapter_for_the_target_fails_without_loading(seed_project, monkeypatch):
    seed_project.pg("drop table if exists main.in_other_dir")
    monkeypatch.setattr(docs, "_ensure_adapter_registered", lambda adapter_type, config: False)
    result = seed_project.seed("in_other_dir", "pg")
    assert (result.status, result.failures) == ("error", 1)
    assert result.message == ("QUORIX: no 'postgres' adapter available to load seed table "
                              "main.in_other_dir")
    assert leftovers(seed_project, "pg") == []
    assert seed_project.pg("select to_regclass('main.in_other_dir')") == [(None,)]


# ---------------------------------------------------------------- broken swaps


@pytest.fixture
def refuse_renames_of_new_rows(seed_project):
    """The PostgreSQL database refuses to rename a temporary table (a
    server-side failure of the swap's second rename)."""
    seed_project.pg("""
        create function refuse_tmp_rename() returns event_trigger language plpgsql as $$
        begin
          if current_query() ilike '%quorix_tmp%rename to%' then
            raise exception 'renames of new rows refused';
          end if;
        end $$;
        create event trigger refuse_tmp_rename on ddl_command_start
          when tag in ('ALTER TABLE') execute function refuse_tmp_rename();
    """)
    yield
    seed_project.pg("drop event trigger refuse_tmp_rename; drop function refuse_tmp_rename()")


def test_failed_swap_keeps_the_old_rows_and_says_where_the_new_ones_are(
        seed_project, tmp_path, refuse_renames_of_new_rows):
    # A full refresh swaps the new table in (a reload fills the table in place).
    seed_project.pg("drop table if exists main.kept; create table main.kept as select 1 as id")
    result = seed_project.seed_from("id\n2\n3\n", tmp_path, name="kept", target="pg",
                                    full_refresh=True)
    assert (result.status, result.failures) == ("error", 1)
    assert result.message.startswith("QUORIX: seed swap for 'main.kept' failed: ")
    assert "renames of new rows refused" in result.message
    assert result.message.endswith("; the new rows are in main.kept__quorix_tmp")
    assert seed_project.pg("select id from main.kept") == [(1,)]
    assert seed_project.pg("select id from main.kept__quorix_tmp order by id") == [(2,), (3,)]


def test_backup_of_a_broken_swap_is_put_back_not_dropped(
        seed_project, tmp_path, refuse_renames_of_new_rows):
    # An earlier swap stopped after moving the table to its backup: the
    # backup holds the only copy of the previous rows.
    seed_project.pg("drop table if exists main.moved; drop table if exists main.moved__quorix_bak;"
                    " create table main.moved__quorix_bak as select 1 as id")
    result = seed_project.seed_from("id\n2\n", tmp_path, name="moved", target="pg",
                                    full_refresh=True)
    assert result.status == "error"  # this swap fails too
    assert seed_project.pg("select id from main.moved") == [(1,)]
    assert seed_project.pg("select to_regclass('main.moved__quorix_bak')") == [(None,)]


# ---------------------------------------------------------------- finding the CSV file


@pytest.fixture
def csv_tree(tmp_path):
    """A project with two seed directories and a node root elsewhere."""
    for path, text in {
        "project/seeds/a.csv": "seeds",
        "project/extra/a.csv": "extra",
        "project/extra/b.csv": "extra",
        "elsewhere/seeds/a.csv": "elsewhere",
    }.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    return tmp_path


@pytest.mark.parametrize("node, config, found", [
    pytest.param(dict(name="a", original_file_path="seeds/a.csv", root_path="{t}/elsewhere"),
                 dict(project_root="{t}/project", seed_paths=["extra"]),
                 "{t}/elsewhere/seeds/a.csv", id="node-root-first"),
    pytest.param(dict(name="a", original_file_path="seeds/a.csv"),
                 dict(project_root="{t}/project", seed_paths=["extra"]),
                 "{t}/project/seeds/a.csv", id="no-root-uses-project-root"),
    pytest.param(dict(name="a", original_file_path="gone/a.csv", root_path="{t}/project"),
                 dict(project_root="{t}/project", seed_paths=["seeds", "extra"]),
                 "{t}/project/seeds/a.csv", id="missing-file-first-seed-dir-wins"),
    pytest.param(dict(name="b"), dict(project_root="{t}/project", seed_paths=["seeds", "extra"]),
                 "{t}/project/extra/b.csv", id="later-seed-dir"),
    pytest.param(dict(name="a"), dict(project_root="{t}/project"),
                 "{t}/project/seeds/a.csv", id="default-seed-dir"),
    pytest.param(dict(name="a", original_file_path="seeds/a.csv"), dict(),
                 "./seeds/a.csv", id="no-project-root-is-working-dir"),
    pytest.param(dict(name="c", original_file_path="seeds/c.csv"),
                 dict(project_root="{t}/project", seed_paths=["seeds", "extra"]),
                 None, id="nowhere"),
])
def test_find_seed_csv(csv_tree, monkeypatch, node, config, found):
    from quorix.runners.fixture_loader import QuorixFixtureLoader

    monkeypatch.chdir(csv_tree / "elsewhere")
    fill = lambda d: {k: v.format(t=csv_tree) if isinstance(v, str) else v for k, v in d.items()}
    loader = QuorixFixtureLoader(SimpleNamespace(**fill(config)), None,
                                 SimpleNamespace(**fill(node)), 1, 1)
    assert loader._find_seed_csv(SimpleNamespace(**fill(node))) == (
        found and found.format(t=csv_tree))


def test_output_lookup_first_map_entry_wins():
    from quorix.runners.fixture_loader import QuorixFixtureLoader

    loader = QuorixFixtureLoader(SimpleNamespace(), None, SimpleNamespace(name="s"), 1, 1)
    loader.set_quorix_context({
        "first": {"outputs": {"x": "not a map"}},
        "second": {"target": "y", "outputs": {"x": {"host": "h"}}},
        "third": {"outputs": {"x": {"host": "later", "type": "postgres"}}},
    }, "x")
    assert loader._get_output_config("x") == {"host": "h", "type": ""}


# ---------------------------------------------------------------- ragged files


@pytest.mark.parametrize("target", ["wh", "pg", "lake"])
def test_ragged_seed_is_refused_and_the_target_keeps_its_table(seed_project, target, tmp_path):
    good = seed_project.seed_from("a,b,c\n1,x,y\n", tmp_path / "good", name="ragged",
                                  target=target)
    assert good.message == "INSERT 1"
    lake_before = {p.name: p.read_bytes() for p in seed_project.lake.glob("ragged*")}
    folder = tmp_path / "bad"
    result = seed_project.seed_from("a,b,c\n1,x,y\n2,z\n3,p,q,r\n", folder, name="ragged",
                                    target=target)
    assert (result.status, result.failures) == ("error", 1)
    assert result.message == (f"Seed CSV {folder / 'ragged.csv'}: row 2 (line 3) has 2 fields, but"
                              " the header has 3; the seed was not loaded")
    if target == "lake":
        assert lake_before
        assert {p.name: p.read_bytes() for p in seed_project.lake.glob("ragged*")} == lake_before
        return
    assert query(seed_project, target, "select * from main.ragged") == [(1, "x", "y")]
    assert [t for t in leftovers(seed_project, target) if "ragged" in t] == []


def test_empty_lines_are_no_rows(seed_project, tmp_path):
    result = seed_project.seed_from("a,b\n1,x\n\n2,y\n\n", tmp_path, name="gappy", target="wh")
    assert result.message == "INSERT 2", result.message
    assert query(seed_project, "wh", "select * from main.gappy") == [(1, "x"), (2, "y")]
