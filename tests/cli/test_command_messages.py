"""What the command tells a dbt user: what `quorix build` leaves to dbt,
and dbt's global flags before the command."""

from __future__ import annotations

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, quorix, require, run_results

PROPERTIES = """
version: 2
models:
  - name: people
    columns:
      - name: id
        data_tests: [not_null, unique]
"""
SNAPSHOT = """
{% snapshot people_history %}
{{ config(unique_key='id', strategy='check', check_cols='all', target_schema='main') }}
select * from {{ ref('people') }}
{% endsnapshot %}
"""


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("messages") / "messages"
    for folder in ("models", "snapshots", "seeds"):
        (root / folder).mkdir(parents=True)
    (root / "dbt_project.yml").write_text(
        "name: messages\nversion: '1.0'\nprofile: messages\n"
        "models: {messages: {+materialized: table}}\n")
    outputs = {"wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"},
               "wh2": {"type": "duckdb", "path": "wh2.duckdb", "schema": "main"}}
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"messages": {"target": "wh", "outputs": outputs}}))
    (root / "seeds" / "codes.csv").write_text("id,code\n1,a\n2,b\n")
    (root / "models" / "people.sql").write_text("select id, code from {{ ref('codes') }}")
    (root / "models" / "properties.yml").write_text(PROPERTIES)
    (root / "snapshots" / "people_history.sql").write_text(SNAPSHOT)
    return root


def test_build_says_how_many_tests_and_snapshots_it_did_not_run(project):
    done = quorix(project, "build")
    assert done.code == 0, done.out[-3000:] + done.err
    assert ("quorix build did not run 2 data tests and 1 snapshot that the selection holds: it"
            " loads seeds and runs models only (dbt build runs them)") in done.out, done.out
    # A selection without them says nothing.
    done = quorix(project, "build", "--select", "codes")
    assert done.code == 0, done.out[-3000:] + done.err
    assert "did not run" not in done.out


def test_global_flags_work_before_the_command(project):
    # --target before the command: the seed and the model go to wh2;
    # --quiet: nothing but errors on the console.
    seeded = quorix(project, "--target", "wh2", "seed")
    assert seeded.code == 0, seeded.out[-3000:] + seeded.err
    done = quorix(project, "--quiet", "--target", "wh2", "run", "--select", "people")
    assert done.code == 0, done.out[-3000:] + done.err
    assert done.out.strip() == "", done.out
    with duckdb.connect(str(project / "wh2.duckdb"), read_only=True) as con:
        assert sorted(con.execute("select id, code from main.people").fetchall()) == [
            (1, "a"), (2, "b")]


# Roles of the PostgreSQL server that a model's target logs in as, and what
# the server says when the model's table is written: a role without CREATE
# on the schema, and one that does not own the table standing there.
REFUSING_ROLES = {
    "no_create": "permission denied for schema qx_locked",
    "not_owner": "must be owner of table qx_taken",
}


@pytest.fixture(scope="module")
def refused(project, postgres_server):
    server = postgres_server
    for statement in (
            "drop schema if exists qx_locked cascade", "drop schema if exists qx_open cascade",
            "drop role if exists qx_no_create", "drop role if exists qx_not_owner",
            "create role qx_no_create login password 'pw1'",
            "create role qx_not_owner login password 'pw2'",
            "create schema qx_locked", "grant usage on schema qx_locked to qx_no_create",
            "create schema qx_open", "grant usage, create on schema qx_open to qx_not_owner",
            "create table qx_open.qx_taken (id integer)"):
        server.execute(statement)
    profiles = yaml.safe_load((project / "profiles.yml").read_text())
    outputs = profiles["messages"]["outputs"]
    outputs["no_create"] = server.output(user="qx_no_create", password="pw1", schema="qx_locked")
    outputs["not_owner"] = server.output(user="qx_not_owner", password="pw2", schema="qx_open")
    (project / "profiles.yml").write_text(yaml.safe_dump(profiles))
    (project / "models" / "qx_made.sql").write_text(
        "{{ config(target='no_create') }} select id, code from {{ ref('codes') }}")
    (project / "models" / "qx_taken.sql").write_text(
        "{{ config(target='not_owner') }} select id, code from {{ ref('codes') }}")
    done = quorix(project, "seed")
    assert done.code == 0, done.out[-3000:] + done.err
    return project


@pytest.mark.parametrize("model, output", [("qx_made", "no_create"), ("qx_taken", "not_owner")])
def test_a_refused_statement_names_the_servers_cause(refused, model, output):
    done = quorix(refused, "run", "-s", model)
    assert done.code == 1, done.out[-3000:] + done.err
    assert REFUSING_ROLES[output] in run_results(refused)[model]["message"], done.out[-3000:]
    assert REFUSING_ROLES[output] in done.out, done.out[-3000:]


def test_a_failed_append_names_the_servers_cause_on_its_line(refused, postgres_server):
    profiles = yaml.safe_load((refused / "profiles.yml").read_text())
    profiles["messages"]["outputs"]["open"] = postgres_server.output(schema="qx_open")
    (refused / "profiles.yml").write_text(yaml.safe_dump(profiles))
    (refused / "models" / "qx_grows.sql").write_text(
        "{{ config(target='open', materialized='incremental') }}"
        " select id, code from {{ ref('codes') }}")
    done = quorix(refused, "run", "-s", "qx_grows")
    assert done.code == 0, done.out[-3000:] + done.err
    postgres_server.execute("alter table qx_open.qx_grows add constraint qx_no_more"
                            " check (id < 0) not valid")
    done = quorix(refused, "run", "-s", "qx_grows")
    assert done.code == 1, done.out[-3000:] + done.err
    cause = ('append to qx_open.qx_grows failed: new row for relation "qx_grows" violates check'
             ' constraint "qx_no_more"')
    assert cause in run_results(refused)["qx_grows"]["message"], done.out[-3000:]
    assert [line for line in done.out.splitlines() if cause in line], done.out[-3000:]
    assert "Database Error" not in done.out, done.out[-3000:]


# Models whose failure names what the model itself holds (its columns, its
# upstream), never a name the engine gave them: model -> (its code, what
# the message says, what it never says).
SLIPS = {
    "py_long": ("import pandas as pd\n\ndef model(dbt, session):\n"
                "    return pd.DataFrame({'id': [1], 's': ['x' * 70000]})\n",
                ['a row of the result holds', 'column "s" up to'], ['"c2"', "result_"]),
    "py_twins": ("import pandas as pd\n\ndef model(dbt, session):\n"
                 "    return pd.DataFrame([[1, 2]], columns=['a', 'a'])\n",
                 ["two columns named 'a'"], ["differ only in case"]),
    "py_eph": ("def model(dbt, session):\n    return dbt.ref('eph').df()\n",
               ["upstream model 'eph' is ephemeral"], ["does not exist"]),
}


@pytest.fixture(scope="module")
def slips(project):
    (project / "models" / "eph.sql").write_text(
        "{{ config(materialized='ephemeral') }} select 1 as id")
    (project / "models" / "from_eph.sql").write_text("select id from {{ ref('eph') }}")
    for name, (code, _, _) in SLIPS.items():
        (project / "models" / f"{name}.py").write_text(code)
    return project


def test_a_failure_names_the_models_own_columns_and_upstreams(slips):
    done = quorix(slips, "run", "-s", *SLIPS)
    assert done.code == 1, done.out[-3000:] + done.err
    results = run_results(slips)
    for name, (_, said, unsaid) in SLIPS.items():
        message = results[name]["message"]
        assert results[name]["status"] == "error", (name, message)
        assert all(text in message for text in said), (name, message)
        assert not any(text in message for text in unsaid), (name, message)


def test_retract_lists_no_ephemeral_model(slips):
    done = quorix(slips, "run", "-s", "from_eph")
    assert done.code == 0, done.out[-3000:] + done.err
    done = quorix(slips, "retract", "-s", "eph", "from_eph")
    assert done.code == 0, done.out[-3000:] + done.err
    assert "Retracting 1 model(s)" in done.out, done.out
    assert [line for line in done.out.splitlines() if "DROP TABLE from_eph" in line], done.out
    assert not [line for line in done.out.splitlines() if " eph " in line], done.out
