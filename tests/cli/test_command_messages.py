"""What the command tells a dbt user: what `quorix build` leaves to dbt,
and dbt's global flags before the command."""

from __future__ import annotations

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, quorix, require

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
