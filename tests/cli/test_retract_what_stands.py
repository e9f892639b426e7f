"""Retract drops what stands at a model's name, by the kind the target's
catalog gives it (a model switched between view and table since its build),
and never takes along a view that reads a selected model: a retract of a
model that unselected models (or a user's own views) read is refused,
naming them."""

from __future__ import annotations

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, quorix, require

MODELS = {
    "m_t": "{{ config(materialized='table') }} select 1 as id",
    "m_v": "{{ config(materialized='view') }} select id from {{ ref('m_t') }}",
}


def write_project(root, output: dict) -> None:
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text("name: stands\nversion: '1.0'\nprofile: stands\n")
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"stands": {"target": "wh", "outputs": {"wh": output}}}))
    for name, sql in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(sql)


class Duck:
    schema = "main"

    def __init__(self, root):
        self.path = root / "wh.duckdb"

    def output(self) -> dict:
        return {"type": "duckdb", "path": str(self.path), "schema": self.schema,
                "keep_open": False}

    def run(self, sql: str) -> list:
        with duckdb.connect(str(self.path)) as con:
            rel = con.execute(sql)
            return rel.fetchall() if rel.description else []


class Pg:
    def __init__(self, server, schema: str):
        self.server, self.schema = server, schema
        server.execute(f"drop schema if exists {schema} cascade")

    def output(self) -> dict:
        return self.server.output(schema=self.schema, threads=1)

    def run(self, sql: str) -> list:
        return self.server.execute(sql) or []


def objects(target) -> dict[str, str]:
    return dict(target.run("select table_name, table_type from information_schema.tables"
                           f" where table_schema = '{target.schema}'"))


@pytest.fixture(params=["duckdb", pytest.param("postgres", marks=pytest.mark.postgres)])
def target(request, tmp_path):
    require(*RUNNERS, "quorix.tasks.retract")
    if request.param == "duckdb":
        return Duck(tmp_path)
    return Pg(request.getfixturevalue("postgres_server"), "retract_switched")


def test_models_switched_between_view_and_table_are_dropped_as_they_stand(tmp_path, target):
    project = tmp_path / "stands"
    write_project(project, target.output())
    built = quorix(project, "run")
    assert built.code == 0, built.out[-3000:] + built.err
    assert objects(target) == {"m_t": "BASE TABLE", "m_v": "VIEW"}

    # Each model now declares the other kind; what its build left stays.
    for name, sql in MODELS.items():
        swapped = "view" if "'table'" in sql else "table"
        (project / "models" / f"{name}.sql").write_text(
            sql.replace(sql[:sql.index("}}") + 2], f"{{{{ config(materialized='{swapped}') }}}}"))

    done = quorix(project, "retract")
    assert done.code == 0, done.out[-3000:] + done.err
    assert "DROP VIEW m_v " in done.out and "DROP TABLE m_t " in done.out, done.out
    assert "Retract complete: 2 dropped, 0 not found" in done.out and " 0 errors" in done.out
    assert objects(target) == {}


@pytest.mark.postgres
def test_a_model_that_views_read_is_not_dropped_with_them(tmp_path, postgres_server):
    require(*RUNNERS, "quorix.tasks.retract")
    target = Pg(postgres_server, "retract_read")
    project = tmp_path / "stands"
    write_project(project, target.output())
    built = quorix(project, "run")
    assert built.code == 0, built.out[-3000:] + built.err
    # A view of the user's own, outside the project, reads the model too.
    target.run("create view retract_read.own_report as select id from retract_read.m_t")
    standing = {"m_t": "BASE TABLE", "m_v": "VIEW", "own_report": "VIEW"}

    cases = [
        # (selection, line of m_t, what is left)
        ("m_t", "read by view retract_read.m_v, view retract_read.own_report", standing),
        ("m_t+", "read by view retract_read.own_report:",
         {"m_t": "BASE TABLE", "own_report": "VIEW"}),
    ]
    for selection, readers, left in cases:
        done = quorix(project, "retract", "-s", selection)
        assert done.code == 1, done.out[-3000:] + done.err
        line = next(line for line in done.out.splitlines() if "DROP TABLE m_t " in line)
        assert f"[ERROR: not dropped, {readers}" in line, line
        assert "retract them with it (-s m_t+) or drop them first]" in line, line
        assert " 1 errors" in done.out, done.out
        assert objects(target) == left, selection
    assert "DROP VIEW m_v " in done.out and "Retract complete: 1 dropped" in done.out, done.out


KINDS_SOURCES = """
version: 2
sources:
  - name: far
    schema: main
    config: {connection: far}
    tables: [{name: numbers}]
"""


@pytest.mark.postgres
def test_materialized_views_and_rules_are_dropped_and_named_by_their_kind(tmp_path,
                                                                          postgres_server):
    require(*RUNNERS, "quorix.tasks.retract")
    target = Pg(postgres_server, "retract_kinds")
    project = tmp_path / "kinds"
    (project / "models").mkdir(parents=True)
    (project / "dbt_project.yml").write_text("name: kinds\nversion: '1.0'\nprofile: kinds\n")
    outputs = {"wh": target.output(),
               "far": {"type": "duckdb", "path": str(project / "far.duckdb"), "schema": "main"}}
    (project / "profiles.yml").write_text(
        yaml.safe_dump({"kinds": {"target": "wh", "outputs": outputs}}))
    (project / "models" / "sources.yml").write_text(KINDS_SOURCES)
    # m_t comes through the cache, which keeps its result.
    (project / "models" / "m_t.sql").write_text(
        "{{ config(materialized='table') }} select n as id from {{ source('far', 'numbers') }}")
    (project / "models" / "m_mv.sql").write_text(
        "{{ config(materialized='materialized_view') }} select id from {{ ref('m_t') }}")
    with duckdb.connect(str(project / "far.duckdb")) as con:
        con.execute("create table main.numbers as select range as n from range(3)")
    built = quorix(project, "run")
    assert built.code == 0, built.out[-3000:] + built.err
    assert target.run("select matviewname from pg_matviews"
                      " where schemaname = 'retract_kinds'") == [("m_mv",)]
    # A table of the user's own whose rule writes into m_t.
    target.run("create table retract_kinds.log3 (id int)")
    target.run("create rule log3_r as on insert to retract_kinds.log3"
               " do also insert into retract_kinds.m_t (id) values (new.id)")

    cases = [
        # (selection, line of m_t, summary)
        ("m_t", "depended on by rule log3_r on retract_kinds.log3, materialized view "
                "retract_kinds.m_mv: drop them first]",
         "0 dropped, 0 not found, 0 cache cleared, 0 skipped, 1 errors"),
        ("m_t+", "depended on by rule log3_r on retract_kinds.log3: drop them first]",
         "1 dropped, 0 not found, 0 cache cleared, 0 skipped, 1 errors"),
    ]
    for selection, refusal, summary in cases:
        done = quorix(project, "retract", "-s", selection)
        assert done.code == 1, done.out[-3000:] + done.err
        line = next(line for line in done.out.splitlines() if "DROP TABLE m_t " in line)
        assert f"[ERROR: not dropped, {refusal}" in line, line
        assert f"Retract complete: {summary}" in done.out, done.out
    assert "DROP MATERIALIZED VIEW m_mv " in done.out and "[OK" in done.out, done.out
    assert target.run("select count(*) from pg_matviews where schemaname = 'retract_kinds'") == [
        (0,)]
    assert objects(target) == {"m_t": "BASE TABLE", "log3": "BASE TABLE"}

    target.run("drop rule log3_r on retract_kinds.log3")
    done = quorix(project, "retract", "-s", "m_t")
    assert done.code == 0, done.out[-3000:] + done.err
    assert "Retract complete: 1 dropped, 0 not found, 1 cache cleared" in done.out, done.out
    assert objects(target) == {"log3": "BASE TABLE"}
