"""A write that the bucket's store refuses fails the model or seed, naming the
object and the store's own answer; a write the store took is built."""

from __future__ import annotations

import secrets

import duckdb
import pytest
import yaml

from .conftest import RUNNERS, quorix, require, run_results

pytestmark = pytest.mark.sling

ROW = "select 1 as id, 'a' as name"

# Model -> (output, format, what the failure names: the object and the cause).
REFUSED = {
    "to_parquet": ("gone", "parquet", "exports/to_parquet.parquet", "NoSuchBucket"),
    "to_csv": ("gone", "csv", "exports/to_csv.csv", "NoSuchBucket"),
    "to_json": ("gone", "json", "exports/to_json.json", "NoSuchBucket"),
    # A local object is written beside its place first, and named so.
    "to_local_parquet": ("blocked", "parquet", "blocked/lake/to_local_parquet", "not a directory"),
    "to_local_csv": ("blocked", "csv", "blocked/lake/to_local_csv", "not a directory"),
}


PY_READER = """
def model(dbt, session):
    dbt.config(materialized="table")
    return dbt.ref("kept_parquet").df()
"""


@pytest.fixture(scope="module")
def project(s3_server, tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("bucket_writes") / "writes"
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(
        "name: writes\nversion: '1.0'\nprofile: writes\n"
        "models: {writes: {+materialized: table}}\n")
    bucket = s3_server.create_bucket(f"kept-{secrets.token_hex(4)}")
    # A file stands where the local bucket's directory would be made.
    (root / "blocked").write_text("not a directory\n")
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"},
        "gone": s3_server.output(f"missing-{secrets.token_hex(4)}", path="exports"),
        "kept": s3_server.output(bucket, path="exports"),
        "blocked": {"type": "filesystem", "path": "blocked/lake"},
        "delta": {"type": "filesystem", "path": "delta", "format": "delta"},
    }
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"writes": {"target": "wh", "outputs": outputs}}))
    for name, (output, fmt, _, _) in REFUSED.items():
        (root / "models" / f"{name}.sql").write_text(
            f"{{{{ config(target='{output}', format='{fmt}') }}}} {ROW}")
    (root / "models" / "kept_parquet.sql").write_text(
        f"{{{{ config(target='kept', format='parquet') }}}} {ROW}")
    # Readers of the object in S3, whatever the cache holds.
    (root / "models" / "from_kept.sql").write_text("select * from {{ ref('kept_parquet') }}")
    (root / "models" / "py_from_kept.py").write_text(PY_READER)
    # ... and of an object in a format the engine does not read.
    (root / "models" / "on_delta.sql").write_text(f"{{{{ config(target='delta') }}}} {ROW}")
    (root / "models" / "from_delta.sql").write_text("select * from {{ ref('on_delta') }}")
    (root / "seeds" / "codes.csv").write_text("id,name\n1,a\n2,b\n")
    return root, s3_server, bucket


def test_a_refused_model_write_fails_naming_the_object_and_the_stores_answer(project):
    root, s3, bucket = project
    done = quorix(root, "run")
    assert done.code == 1, done.out[-4000:] + done.err
    results = run_results(root)
    for name, (_, _, obj, cause) in REFUSED.items():
        message = results[name]["message"]
        assert results[name]["status"] == "error", (name, message)
        assert obj in message and cause in message, (name, message)
        assert not [line for line in done.out.splitlines() if " OK " in line and name in line]
    assert results["kept_parquet"]["status"] == "success"
    assert s3.keys(bucket) == ["exports/kept_parquet.parquet/data_001.parquet"]
    assert s3.secret_access_key not in done.out + done.err


def failed(root, node: str, *args: str):
    """The command that fails on `node`, and the node's message."""
    done = quorix(root, *args)
    assert done.code == 1, done.out[-4000:] + done.err
    return done, run_results(root)[node]["message"]


def test_a_refused_seed_write_fails_naming_the_object_and_the_stores_answer(project):
    root, s3, _ = project
    done, message = failed(root, "codes", "seed", "--target", "gone")
    assert "exports/codes.parquet" in message and "NoSuchBucket" in message, message
    assert "OK loaded" not in done.out
    assert s3.secret_access_key not in done.out + done.err


def test_a_model_downstream_of_an_s3_object_reads_it_before_and_after_clean(project):
    root, s3, _ = project
    readers = ["from_kept", "py_from_kept"]
    for args in (["-s", "kept_parquet", *readers], ["-s", *readers]):
        done = quorix(root, "run", *args)
        assert done.code == 0, done.out[-4000:] + done.err
        with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
            for name in readers:
                assert con.execute(f"select * from main.{name}").fetchall() == [(1, "a")], name
        assert s3.secret_access_key not in done.out + done.err
        assert quorix(root, "clean").code == 0


def test_an_object_the_engine_does_not_read_is_refused_naming_both_models(project):
    root, _, _ = project
    _, message = failed(root, "from_delta", "run", "-s", "from_delta")
    assert "'from_delta'" in message and "'on_delta'" in message, message
    assert "format 'delta'" in message and "does not read back" in message, message
    log = (root / "logs" / "quorix.log").read_text()
    assert not [line for line in log.splitlines() if "[from_delta]" in line and "extract" in line]
