"""A write that the bucket's store refuses fails the model or seed, naming the
object and the store's own answer; a write the store took is built, and is
read back as it was written wherever it lies. A write replaces only the
engine's own earlier object: whatever else stands in its place is left and
fails the model. Column names that the Sling engine folds into one, in any
alphabet, are refused before the object is touched."""

from __future__ import annotations

import csv
import hashlib
import io
import json
import secrets
import urllib.request

import boto3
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


# The rows of every model below, as an object read back holds them.
ROWS_SQL = "select 1 as id, 'south' as region union all select 2, 'west'"
ROWS = [(1, "south"), (2, "west")]

# Objects under folders named key=value, which a reader must not take for
# partition columns: model -> (output, format, object path).
PARTED = {
    "part_lp": ("lake", "parquet", "lake/dt=2024-01-01/part_lp.parquet"),
    "part_lc": ("lake", "csv", "lake/region=north/part_lc.csv"),
    "part_lj": ("lake", "jsonlines", "lake/region=north/part_lj.jsonl"),
    "part_sp": ("parted", "parquet", "exports/dt=2024-01-01/part_sp.parquet"),
    "part_sc": ("parted", "csv", "exports/region=north/part_sc.csv"),
}

# What stands in an object's place and is not the engine's: model ->
# (output, format, what the failure names).
NOT_OURS = {
    "dir_csv": ("lake", "csv", "lake/dir_csv.csv would remove a directory there"),
    "dir_parquet": ("lake", "parquet", "would remove {root}/lake/dir_parquet.parquet/notes.txt"),
    # The engine removes every key that begins with a CSV object's.
    "near_csv": ("parted", "csv", "exports/near_csv.csv would remove exports/near_csv.csv.bak"),
    # The engine writes a Parquet object as a folder of part files: a plain
    # file or key at its path is the user's.
    "file_parquet": ("lake", "parquet",
                     "lake/file_parquet.parquet would remove a plain file there"),
    "key_parquet": ("parted", "parquet",
                    "exports/key_parquet.parquet would remove exports/key_parquet.parquet"),
}
USERS_KEYS = ["exports/near_csv.csv.bak", "exports/near_csv.csv/notes.txt",
              "exports/key_parquet.parquet", "exports/key_parquet.parquet.bak",
              "exports/key_parquet.parquet/notes.txt"]
# A Parquet file of the user's own where a Parquet object goes.
USERS_PARQUET = b"PAR1 the user's own file PAR1"


# Models whose second build writes two names the engine folds into one:
# model -> (output, the columns of the first build, of the second).
TWINS = {
    "sigma_lake": ("lake", ("Σx", "other"), ("Σx", "σx")),
    "sigma_s3": ("kept", ("Σx", "other"), ("Σx", "σx")),
    "umlaut_lake": ("lake", ("Ä", "other"), ("Ä", "ä")),
    "umlaut_s3": ("kept", ("Ä", "other"), ("Ä", "ä")),
}


def model(output: str, fmt: str, tag: str, alias: str | None = None) -> str:
    named = f", alias='{alias}'" if alias else ""
    return (f"{{{{ config(target='{output}', format='{fmt}', tags=['{tag}']{named}) }}}} "
            f"{ROWS_SQL}")


def object_rows(files, fmt: str) -> list:
    reader = {"parquet": "read_parquet", "csv": "read_csv"}.get(fmt, "read_json")
    with duckdb.connect() as con:
        return con.execute(f"select * from {reader}('{files}', hive_partitioning = false)"
                           " order by 1").fetchall()


def s3_rows(s3, bucket: str, prefix: str, fmt: str, scratch) -> list:
    """The rows of an object in S3, read from a copy outside any key=value folder."""
    keys = [key for key in s3.keys(bucket) if key.startswith(prefix)]
    assert keys, (prefix, s3.keys(bucket))
    for i, key in enumerate(keys):
        body = s3.client().get_object(Bucket=bucket, Key=key)["Body"].read()
        (scratch / f"part_{i}.{fmt}").write_bytes(body)
    rows = object_rows(f"{scratch}/part_*.{fmt}", fmt)
    for file in scratch.glob("part_*"):
        file.unlink()
    return rows


def denied_user(s3, bucket: str) -> dict:
    """An IAM user of the S3 server whose writes into `bucket` are denied."""
    iam = boto3.client("iam", endpoint_url=s3.endpoint, region_name=s3.region,
                       aws_access_key_id=s3.access_key_id,
                       aws_secret_access_key=s3.secret_access_key)
    name = f"writer-{secrets.token_hex(4)}"
    iam.create_user(UserName=name)
    iam.put_user_policy(UserName=name, PolicyName="no-writes", PolicyDocument=json.dumps({
        "Version": "2012-10-17", "Statement": [
            {"Effect": "Allow", "Action": "s3:*", "Resource": "*"},
            {"Effect": "Deny", "Action": "s3:PutObject", "Resource": f"arn:aws:s3:::{bucket}/*"},
        ]}))
    key = iam.create_access_key(UserName=name)["AccessKey"]
    return s3.output(bucket, path="exports", access_key_id=key["AccessKeyId"],
                     secret_access_key=key["SecretAccessKey"])


def server_checks_credentials(s3, checked: bool) -> None:
    """The S3 server asks each request's credentials for leave (IAM), or not."""
    request = urllib.request.Request(f"{s3.endpoint}/moto-api/reset-auth",
                                     data=b"0" if checked else b"inf", method="POST",
                                     headers={"Content-Type": "application/octet-stream"})
    with urllib.request.urlopen(request, timeout=30) as answer:
        answer.read()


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
    parted = s3_server.create_bucket(f"parted-{secrets.token_hex(4)}")
    denied = s3_server.create_bucket(f"denied-{secrets.token_hex(4)}")
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"},
        "gone": s3_server.output(f"missing-{secrets.token_hex(4)}", path="exports"),
        "kept": s3_server.output(bucket, path="exports"),
        "blocked": {"type": "filesystem", "path": "blocked/lake"},
        "delta": {"type": "filesystem", "path": "delta", "format": "delta"},
        "lake": {"type": "filesystem", "path": "lake"},
        "parted": s3_server.output(parted, path="exports"),
        "denied": denied_user(s3_server, denied),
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
    for name, (output, fmt, _) in PARTED.items():
        alias = PARTED[name][2].split("/", 1)[1].rsplit(".", 1)[0]
        (root / "models" / f"{name}.sql").write_text(model(output, fmt, "parted", alias))
    for name, (output, fmt, _) in NOT_OURS.items():
        (root / "models" / f"{name}.sql").write_text(model(output, fmt, "not_ours"))
    (root / "models" / "own_parquet.sql").write_text(model("lake", "parquet", "not_ours"))
    (root / "models" / "denied_parquet.sql").write_text(model("denied", "parquet", "denied"))
    (root / "seeds" / "zones.csv").write_text("id,region\n1,south\n2,west\n")
    with (root / "dbt_project.yml").open("a") as project_file:
        project_file.write("seeds: {writes: {zones: {+alias: 'region=north/zones'}}}\n")
    return root, s3_server, bucket, parted


def test_a_refused_model_write_fails_naming_the_object_and_the_stores_answer(project):
    root, s3, bucket, _ = project
    done = quorix(root, "run", "--exclude", "tag:parted", "tag:not_ours", "tag:denied",
                  "tag:twins")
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
    root, s3, _, _ = project
    done, message = failed(root, "codes", "seed", "--target", "gone")
    assert "exports/codes.parquet" in message and "NoSuchBucket" in message, message
    assert "OK loaded" not in done.out
    assert s3.secret_access_key not in done.out + done.err


def test_a_model_downstream_of_an_s3_object_reads_it_before_and_after_clean(project):
    root, s3, _, _ = project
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
    root, _, _, _ = project
    _, message = failed(root, "from_delta", "run", "-s", "from_delta")
    assert "'from_delta'" in message and "'on_delta'" in message, message
    assert "format 'delta'" in message and "does not read back" in message, message
    log = (root / "logs" / "quorix.log").read_text()
    assert not [line for line in log.splitlines() if "[from_delta]" in line and "extract" in line]


def test_a_parquet_write_the_store_denies_names_the_stores_answer(project):
    root, s3, _, _ = project
    server_checks_credentials(s3, True)
    try:
        done = quorix(root, "run", "-s", "tag:denied")
    finally:
        server_checks_credentials(s3, False)
    assert done.code == 1, done.out[-4000:] + done.err
    message = run_results(root)["denied_parquet"]["message"]
    assert ("the store refused to write exports/denied_parquet.parquet/data_001.parquet: "
            "AccessDenied") in message, message
    assert "NoSuchKey" not in message, message


def test_objects_under_key_value_folders_are_read_back_as_written(project, tmp_path):
    root, s3, _, parted = project
    done = quorix(root, "run", "-s", "tag:parted")
    assert done.code == 0, done.out[-4000:] + done.err
    for output in ["lake", "parted"]:
        seeded = quorix(root, "seed", "--target", output, "-s", "zones")
        assert seeded.code == 0, (output, seeded.out[-4000:] + seeded.err)
    for name, (output, fmt, path) in PARTED.items():
        if output == "lake":
            files = f"{root / path}/*.parquet" if fmt == "parquet" else root / path
            assert object_rows(files, fmt) == ROWS, name
        else:
            assert s3_rows(s3, parted, path, fmt, tmp_path) == ROWS, name
    assert object_rows(f"{root}/lake/region=north/zones.parquet/*.parquet", "parquet") == ROWS
    assert s3_rows(s3, parted, "exports/region=north/zones.parquet/", "parquet", tmp_path) == ROWS
    # A CSV object holds the rows' text exactly.
    text = (root / PARTED["part_lc"][2]).read_text()
    assert list(csv.reader(io.StringIO(text))) == [["id", "region"], ["1", "south"], ["2", "west"]]


def test_what_the_engine_did_not_write_stays_and_fails_the_model(project):
    root, s3, _, parted = project
    for place in ["dir_csv.csv", "dir_parquet.parquet"]:
        (root / "lake" / place).mkdir(parents=True)
        (root / "lake" / place / "notes.txt").write_text("mine\n")
    (root / "lake" / "file_parquet.parquet").write_bytes(USERS_PARQUET)
    for key in USERS_KEYS:
        s3.client().put_object(Bucket=parted, Key=key, Body=b"mine\n")
    # The second run replaces the engine's own Parquet object (its part files).
    for _ in range(2):
        done = quorix(root, "run", "-s", "tag:not_ours")
        assert done.code == 1, done.out[-4000:] + done.err
        results = run_results(root)
        for name, (_, _, what) in NOT_OURS.items():
            message = results[name]["message"]
            assert results[name]["status"] == "error", (name, message)
            what = what.format(root=root)
            assert f"{what}, which the engine did not write" in message, message
        assert results["own_parquet"]["status"] == "success", results["own_parquet"]["message"]
        for place in ["dir_csv.csv", "dir_parquet.parquet"]:
            assert [p.name for p in (root / "lake" / place).iterdir()] == ["notes.txt"], place
            assert (root / "lake" / place / "notes.txt").read_text() == "mine\n"
        assert (root / "lake" / "file_parquet.parquet").read_bytes() == USERS_PARQUET
        for key in USERS_KEYS:
            assert s3.client().get_object(Bucket=parted, Key=key)["Body"].read() == b"mine\n"
        assert object_rows(f"{root}/lake/own_parquet.parquet/*.parquet", "parquet") == ROWS
    assert not (root / "lake" / "near_csv.csv").exists()
    # A seed's object too.
    (root / "lake" / "codes.parquet").write_bytes(USERS_PARQUET)
    _, message = failed(root, "codes", "seed", "--target", "lake", "-s", "codes")
    assert "lake/codes.parquet would remove a plain file there, which the engine did not write" in (
        message), message
    assert (root / "lake" / "codes.parquet").read_bytes() == USERS_PARQUET


def write_twins(root, build: int) -> None:
    """The models of TWINS as their first (0) or second (1) build has them."""
    for name, (output, *columns) in TWINS.items():
        first, second = columns[build]
        (root / "models" / f"{name}.sql").write_text(
            f"{{{{ config(target='{output}', format='parquet', tags=['twins']) }}}} "
            f'select 1 as "{first}", 2 as "{second}" union all select 3, 4')


def object_bytes(root, s3, bucket: str, output: str, name: str) -> dict:
    """The md5 of each file of the object `name` in `output`, by its path."""
    if output == "lake":
        files = sorted((root / "lake" / f"{name}.parquet").rglob("*"))
        return {str(f): hashlib.md5(f.read_bytes()).hexdigest() for f in files if f.is_file()}
    client = s3.client()
    return {key: hashlib.md5(client.get_object(Bucket=bucket, Key=key)["Body"].read())
            .hexdigest() for key in s3.keys(bucket) if key.startswith(f"exports/{name}.")}


def test_names_the_engine_folds_together_are_refused_before_the_object_changes(project):
    root, s3, bucket, _ = project
    write_twins(root, 0)
    # The DuckDB target keeps both names apart.
    (root / "models" / "sigma_duck.sql").write_text(
        "{{ config(tags=['twins']) }} select 1 as \"Σx\", 2 as \"σx\", 3 as \"Ä\", 4 as \"ä\"")
    seed = root / "seeds" / "twin_seed.csv"
    seed.write_text("Σx,other\n1,2\n")
    done = quorix(root, "run", "-s", "tag:twins")
    assert done.code == 0, done.out[-4000:] + done.err
    for output in ["lake", "kept"]:
        seeded = quorix(root, "seed", "--target", output, "-s", "twin_seed")
        assert seeded.code == 0, (output, seeded.out[-4000:] + seeded.err)
    objects = [(name, output) for name, (output, _, _) in TWINS.items()]
    before = {(name, output): object_bytes(root, s3, bucket, output, name)
              for name, output in [*objects, ("twin_seed", "lake"), ("twin_seed", "kept")]}
    assert all(before.values()), before

    write_twins(root, 1)
    seed.write_text("Σx,σx\n1,2\n")
    done = quorix(root, "run", "-s", "tag:twins")
    assert done.code == 1, done.out[-4000:] + done.err
    results = run_results(root)
    for name, (output, _, (one, other)) in TWINS.items():
        assert results[name]["status"] == "error", (name, results[name]["message"])
        assert (f'QUORIX [{name}]: columns "{one}" and "{other}" differ only in case, which the '
                "Sling engine does not tell apart") in results[name]["message"], name
        assert "rename one of them in the model" in results[name]["message"], name
    assert results["sigma_duck"]["status"] == "success", results["sigma_duck"]["message"]
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        described = con.execute("select * from main.sigma_duck")
        assert [c[0] for c in described.description] == ["Σx", "σx", "Ä", "ä"]
        assert described.fetchall() == [(1, 2, 3, 4)]
    for output in ["lake", "kept"]:
        _, message = failed(root, "twin_seed", "seed", "--target", output, "-s", "twin_seed")
        assert str(seed) in message and 'columns "Σx" and "σx" differ only in case' in message, (
            message)
        assert "rename one of them in the seed's CSV header" in message, message
    for (name, output), files in before.items():
        assert object_bytes(root, s3, bucket, output, name) == files, (name, output)
