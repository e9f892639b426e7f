"""Bad input to the quorix command: one line that names the fault, exit 2."""

from __future__ import annotations

import pytest
import yaml

from .conftest import quorix


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = tmp_path_factory.mktemp("bad") / "proj"
    (root / "models").mkdir(parents=True)
    (root / "dbt_project.yml").write_text("name: proj\nversion: '1.0'\nprofile: proj\n")
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb"},
        "snow": {"type": "snowflake", "account": "x", "user": "u", "password": "p4ss-w0rd"},
        "untyped": {"path": "x"},
    }
    (root / "profiles.yml").write_text(yaml.safe_dump({"proj": {"target": "wh", "outputs": outputs}}))
    # An output with `port:` and nothing after it.
    empty_port = root.parent / "empty_port"
    empty_port.mkdir()
    (empty_port / "dbt_project.yml").write_text((root / "dbt_project.yml").read_text())
    pg = {"type": "postgres", "host": "localhost", "port": None, "user": "u", "dbname": "d"}
    (empty_port / "profiles.yml").write_text(
        yaml.safe_dump({"proj": {"target": "wh", "outputs": {**outputs, "pg": pg}}}))
    # Outputs beside the target in force: a misspelt type, and settings that
    # name environment variables nobody set.
    pg = {"type": "postgres", "host": "localhost", "user": "u", "password": "p4ss-w0rd",
          "dbname": "d", "schema": "public"}
    for name, extra in {"typo": {"type": "postgrs"},
                        "env_password": {"password": "{{ env_var('QX_TEST_UNSET_PW') }}"},
                        "env_schema": {"schema": "{{ env_var('QX_TEST_UNSET_SCHEMA') }}"}}.items():
        variant = root.parent / name
        variant.mkdir()
        (variant / "dbt_project.yml").write_text((root / "dbt_project.yml").read_text())
        (variant / "profiles.yml").write_text(
            yaml.safe_dump({"proj": {"target": "wh", "outputs": {**outputs, "pg": {**pg, **extra}}}}))
    (root / "models" / "fine.sql").write_text("select 1 as id")
    (root / "models" / "lost.sql").write_text("{{ config(target='nowhere') }} select 1 as id")
    (root.parent / "empty").mkdir()
    # A source on a connection the profiles lack.
    lost_source = root.parent / "lost_source"
    (lost_source / "models").mkdir(parents=True)
    for name in ("dbt_project.yml", "profiles.yml"):
        (lost_source / name).write_text((root / name).read_text())
    (lost_source / "models" / "sources.yml").write_text(
        "version: 2\nsources:\n  - name: raw\n    meta: {connection: nowhere_db}\n"
        "    tables:\n      - name: orders\n")
    (lost_source / "models" / "fine.sql").write_text("select * from {{ source('raw', 'orders') }}")
    # A project file the YAML parser refuses (line 4 cannot follow line 3).
    broken = root.parent / "broken_project"
    broken.mkdir()
    (broken / "profiles.yml").write_text((root / "profiles.yml").read_text())
    (broken / "dbt_project.yml").write_text("name: proj\nprofile: proj\nmodels:\n- x\n  y: 1\n")
    return root


@pytest.mark.parametrize("where, args, expected", [
    ("empty", ["run"], "no dbt_project.yml in"),
    ("project", ["run", "--project-dir", "../missing"], "no dbt_project.yml in"),
    ("project", ["run", "--profiles-dir", "../empty"], "no profiles.yml in"),
    ("project", ["build", "--profile", "nope"], "profile 'nope' not found in"),
    ("project", ["seed", "-t", "nowhere"],
     "target 'nowhere' not found in profile 'proj' (outputs: snow, untyped, wh)"),
    ("project", ["run", "--target", "untyped"], "output 'untyped' of profile 'proj' has no type"),
    ("project", ["run", "-t", "snow"],
     "no dbt adapter plugin installed for type 'snowflake' of target 'snow'"),
    ("project", ["build", "-s", "fine"],
     "model 'lost' (models/lost.sql) names target 'nowhere', which profiles.yml does not define"),
    ("lost_source", ["parse"], "source 'raw' names connection 'nowhere_db', which profiles.yml "
     "does not define (outputs: snow, untyped, wh)"),
    ("lost_source", ["run"], "source 'raw' names connection 'nowhere_db'"),
    ("broken_project", ["run"], "cannot read the project file: "),
    ("empty_port", ["run"], "output 'pg' of profile 'proj' has an empty port: give the port or "
     "leave the key out for the default"),
    ("typo", ["run"], "output 'pg' of profile 'proj' has type 'postgrs', for which no dbt "
     "adapter plugin is installed and which the engine does not reach otherwise"),
    ("env_password", ["run"], "cannot read profiles: profile proj, key outputs.pg.password: Env "
     "var required but not provided: 'QX_TEST_UNSET_PW'"),
    ("env_schema", ["seed"], "cannot read profiles: profile proj, key outputs.pg.schema: Env var "
     "required but not provided: 'QX_TEST_UNSET_SCHEMA'"),
], ids=["no-project", "missing-project-dir", "no-profiles", "unknown-profile", "unknown-target",
        "untyped-target", "no-plugin", "model-target-missing", "parse-source-connection-missing",
        "run-source-connection-missing", "malformed-project-file", "empty-port",
        "misspelt-type-of-another-output", "unset-variable-in-password", "unset-variable-in-schema"])
def test_bad_input_gives_one_line_and_exit_2(project, where, args, expected):
    cwd = project if where == "project" else project.parent / where
    done = quorix(cwd, *args)
    assert done.code == 2, done.out[-2000:] + done.err
    assert done.err.startswith("Error: ") and expected in done.err, done.err
    assert done.err.count("\n") == 1, done.err
    assert "Traceback" not in done.out + done.err
    assert "p4ss-w0rd" not in done.out + done.err


def test_bad_input_is_logged_without_running_anything(project):
    done = quorix(project, "run")
    assert done.code == 2
    log = (project / "logs" / "quorix.log").read_text()
    assert "names target 'nowhere'" in log
    assert not (project / "wh.duckdb").exists()


def test_malformed_project_file_is_named_with_the_parsers_problem(project):
    done = quorix(project.parent / "broken_project", "parse")
    assert done.code == 2, done.err
    path = project.parent / "broken_project" / "dbt_project.yml"
    assert done.err == (f"Error: cannot read the project file: {path}: line 5, column 4: "
                        "ScannerError: mapping values are not allowed here\n"), done.err
