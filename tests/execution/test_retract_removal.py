"""Removing one model from its target: drop statements, table names, drops on
real warehouses, bucket deletions (moto S3, directories, recording Google
Cloud Storage and Azure clients), the credential environment, the cache
cleaning and the ordering of the selected models."""

from __future__ import annotations

import gc
import http
import logging
import os
import sys
import types
from contextlib import contextmanager
from dataclasses import dataclass, field
from types import SimpleNamespace

import duckdb
import pytest
from dbt.adapters.base.relation import BaseRelation
from dbt.adapters.contracts.relation import Policy

from quorix.tasks import docs, retract
from quorix.tasks.retract import QuorixRetractTask as Task

# ---------------------------------------------------------------- statements


@pytest.mark.parametrize("adapter_type, table, obj_type, expected", [
    # No CASCADE where it would take the views that read the model along.
    ("postgres", "analytics.orders", "VIEW", "DROP VIEW IF EXISTS analytics.orders"),
    ("redshift", "analytics.orders", "TABLE", "DROP TABLE IF EXISTS analytics.orders"),
    ("duckdb", "orders", "TABLE", "DROP TABLE IF EXISTS orders CASCADE"),
    ("trino", "analytics.orders", "TABLE", "DROP TABLE IF EXISTS analytics.orders"),
    ("Postgres", "analytics.orders", "TABLE", "DROP TABLE IF EXISTS analytics.orders"),
    ("oracle", "analytics.orders", "TABLE",
     "BEGIN EXECUTE IMMEDIATE 'DROP TABLE analytics.orders CASCADE CONSTRAINTS PURGE'; "
     "EXCEPTION WHEN OTHERS THEN IF SQLCODE != -942 THEN RAISE; END IF; END;"),
    ("oracle", "analytics.orders", "VIEW",
     "BEGIN EXECUTE IMMEDIATE 'DROP VIEW analytics.orders CASCADE CONSTRAINTS'; "
     "EXCEPTION WHEN OTHERS THEN IF SQLCODE != -942 THEN RAISE; END IF; END;"),
    # The name sits inside a string literal there: its quote cannot end it.
    ("oracle", "a.\"o'x\"", "VIEW",
     "BEGIN EXECUTE IMMEDIATE 'DROP VIEW a.\"o''x\" CASCADE CONSTRAINTS'; "
     "EXCEPTION WHEN OTHERS THEN IF SQLCODE != -942 THEN RAISE; END IF; END;"),
], ids=["postgres-view", "redshift", "duckdb", "trino", "case-sensitive-type", "oracle-table", "oracle-view",
        "oracle-literal"])
def test_build_drop_sql(adapter_type, table, obj_type, expected):
    assert retract._build_drop_sql(adapter_type, table, obj_type) == expected


NODE = SimpleNamespace(name="orders", schema="analytics")


@pytest.mark.parametrize("node, target, output, expected", [
    (NODE, "dev", {"schema": "raw"}, "analytics.orders"),
    (SimpleNamespace(name="orders", schema=""), "dev", {}, "orders"),
    (NODE, "other", {"schema": "raw", "database": "db1"}, "raw.orders"),
    (NODE, "other", {"database": "db1"}, "db1.orders"),
    (NODE, "other", {}, "analytics.orders"),
    (NODE, "other", {"schema": "", "database": "db1"}, "analytics.orders"),
], ids=["target-in-force", "no-schema", "output-schema", "output-database", "neither",
        "empty-schema-key"])
def test_resolve_table_name(node, target, output, expected):
    assert Task._resolve_table_name(node, target, "dev", output) == expected


# ---------------------------------------------------------------- drops


class Boom(RuntimeError):
    pass


class FakeAdapter:
    """Records the connection scopes and statements of a drop; `fail` and
    `commit_fails` make the statement or the commit raise. A catalog query
    (logged as CATALOG) finds a table unless `absent` or another `kind`; a
    query of the views that read it (logged as READERS) finds `readers`."""

    def __init__(self, fail=None, commit_fails=False, relation=None, absent=False,
                 kind="BASE TABLE", readers=()):
        self.Relation = relation or BaseRelation
        self.fail, self.commit_fails, self.absent = fail, commit_fails, absent
        self.kind, self.readers = kind, list(readers)
        self.log = []
        self.connections = self

    @staticmethod
    def quote(name):
        return f'"{name}"'

    @contextmanager
    def connection_named(self, name):
        self.log.append(f"open {name}")
        try:
            yield
        finally:
            self.log.append("close")

    def execute(self, sql, auto_begin=False, fetch=False):
        if fetch and "pg_depend" in sql:
            self.log.append("READERS")
            return None, SimpleNamespace(rows=self.readers)
        if fetch:
            self.log.append("CATALOG")
            rows = [] if self.absent else [("analytics", "orders", self.kind)]
            return None, SimpleNamespace(rows=rows)
        self.log.append(sql)
        if self.fail:
            raise Boom(self.fail)

    def get_thread_connection(self):
        def commit():
            if self.commit_fails:
                raise Boom("could not commit: connection lost")
            self.log.append("COMMIT")

        return SimpleNamespace(handle=SimpleNamespace(commit=commit))


@pytest.fixture
def fake_adapter(monkeypatch):
    def use(adapter, available=True):
        monkeypatch.setattr(docs, "_ensure_adapter_registered", lambda t, c: available)
        monkeypatch.setattr(docs, "output_adapter", lambda c: adapter)
        return adapter

    return use


DROP = 'DROP TABLE IF EXISTS "analytics"."orders"'


@pytest.mark.parametrize("adapter, model, expected, log", [
    (FakeAdapter(), "orders", ("ok", ""),
     ["open quorix_retract_orders", "CATALOG", "READERS", DROP, "COMMIT", "close"]),
    (FakeAdapter(), "", ("ok", ""),
     ["open quorix_retract_analytics.orders", "CATALOG", "READERS", DROP, "COMMIT", "close"]),
    (FakeAdapter(fail="x" * 500), "orders", ("error", "x" * 200),
     ["open quorix_retract_orders", "CATALOG", "READERS", DROP, "close"]),
    # The drop is rolled back when the scope closes without a commit.
    (FakeAdapter(commit_fails=True), "orders", ("error", "could not commit: connection lost"),
     ["open quorix_retract_orders", "CATALOG", "READERS", DROP, "close"]),
    # Nothing in the catalog: reported as not found (the drop runs all the same).
    (FakeAdapter(absent=True), "orders", ("absent", ""),
     ["open quorix_retract_orders", "CATALOG", "READERS", DROP, "COMMIT", "close"]),
    # What stands at the name is dropped by its kind, whatever the caller said.
    (FakeAdapter(kind="VIEW"), "orders", ("ok", ""),
     ["open quorix_retract_orders", "CATALOG", "READERS",
      'DROP VIEW IF EXISTS "analytics"."orders"', "COMMIT", "close"]),
    # Views that read it keep it: nothing is dropped, and the first few are named.
    (FakeAdapter(readers=[("view", "analytics", f"r{i}", "") for i in range(5)]), "orders",
     ("error", "not dropped, read by view analytics.r0, view analytics.r1, view analytics.r2 and"
               " 2 more: retract them with it (-s orders+) or drop them first"),
     ["open quorix_retract_orders", "CATALOG", "READERS", "close"]),
], ids=["ok", "connection-named-after-table", "statement-error-cut-at-200", "failed-commit",
        "absent", "kind-from-catalog", "read-by-views"])
def test_drop_from_target(fake_adapter, adapter, model, expected, log):
    fake_adapter(adapter)
    assert Task._drop_from_target("postgres", {}, "analytics.orders", "TABLE", model) == expected
    assert adapter.log == log


@dataclass(frozen=True, eq=False, repr=False)
class UnquotedRelation(BaseRelation):
    """Quotes nothing by default, as Snowflake's relations do."""

    quote_policy: Policy = field(
        default_factory=lambda: Policy(database=False, schema=False, identifier=False))


@pytest.mark.parametrize("table, model, rendered", [
    ("analytics.orders", "orders", "analytics.orders"),
    ("analytics.my-model", "my-model", 'analytics."my-model"'),
    ("my schema.a.b", "a.b", '"my schema"."a.b"'),
], ids=["plain-names-stay-bare", "other-names-quoted", "dotted-model-name-is-one-part"])
def test_names_without_default_quoting(fake_adapter, table, model, rendered):
    adapter = fake_adapter(FakeAdapter(relation=UnquotedRelation))
    assert Task._drop_from_target("trino", {}, table, "TABLE", model) == ("ok", "")
    assert adapter.log[2] == f"DROP TABLE IF EXISTS {rendered}"


def test_drop_skips_an_unavailable_adapter(fake_adapter):
    adapter = fake_adapter(FakeAdapter(), available=False)
    assert Task._drop_from_target("nosuch", {}, "orders", "TABLE", "orders") == \
        ("skip", "adapter 'nosuch' not available")
    assert adapter.log == []


@pytest.fixture
def duck_output(tmp_path, per_output_adapters):
    path = tmp_path / "wh.duckdb"

    def run(sql):
        with duckdb.connect(str(path)) as con:
            rel = con.execute(sql)
            return rel.fetchall() if rel.description else None

    run("create schema analytics")
    output = {"type": "duckdb", "path": str(path), "schema": "analytics"}
    return output, run


@pytest.fixture
def per_output_adapters():
    yield docs
    docs.release_output_adapters()
    # The adapters' multiprocessing locks are finalised here rather than by a
    # later collection inside the resource tracker (which cannot re-enter).
    gc.collect()


def test_model_names_cannot_change_the_statement(duck_output):
    output, run = duck_output
    odd = 'odd" CASCADE; DROP TABLE analytics.keep; --'
    run(f'create table analytics."{odd.replace(chr(34), chr(34) * 2)}" (id int);'
        ' create table analytics."My Model" (id int); create table analytics.keep (id int)')
    for name in (odd, "My Model"):
        assert Task._drop_from_target("duckdb", output, f"analytics.{name}", "TABLE", name) == \
            ("ok", "")
    assert run("select table_name from information_schema.tables"
               " where table_schema = 'analytics'") == [("keep",)]


# ---------------------------------------------------------------- buckets


@pytest.fixture
def lake(tmp_path):
    root = tmp_path / "lake"
    (root / "orders").mkdir(parents=True)
    (root / "orders" / "part-0.parquet").write_bytes(b"x")
    (root / "orders.parquet").write_bytes(b"x")
    (root / "orders.csv").write_bytes(b"x")
    return root


@pytest.mark.parametrize("output_format, model_config, removed", [
    ("delta", {}, "orders"),
    ("delta", {"format": "parquet"}, "orders.parquet"),
    ("csv", {"format": ""}, "orders.csv"),
    (None, None, "orders.parquet"),
], ids=["output-delta", "model-format-wins", "empty-model-format", "default-parquet"])
def test_bucket_format_decides_what_goes(lake, output_format, model_config, removed):
    output = {"type": "filesystem", "path": str(lake)}
    if output_format:
        output["format"] = output_format
    assert Task._delete_from_bucket("filesystem", output, "orders", model_config) == ("ok", "")
    assert sorted(p.name for p in lake.iterdir()) == \
        sorted({"orders", "orders.parquet", "orders.csv"} - {removed})


def test_filesystem_paths(tmp_path, monkeypatch):
    # A relative output path: the file is where result delivery wrote it,
    # relative to the working directory, not under the path twice.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "rel").mkdir()
    (tmp_path / "rel" / "orders.parquet").write_bytes(b"x")
    (tmp_path / "rel" / "rel").mkdir()
    (tmp_path / "rel" / "rel" / "orders.parquet").write_bytes(b"x")
    assert Task._delete_from_bucket("filesystem", {"type": "filesystem", "path": "rel"},
                                    "orders") == ("ok", "")
    assert not (tmp_path / "rel" / "orders.parquet").exists()
    assert (tmp_path / "rel" / "rel" / "orders.parquet").exists()

    # A url without a path: the object lies under it.
    (tmp_path / "u").mkdir()
    (tmp_path / "u" / "orders.parquet").write_bytes(b"x")
    assert retract._delete_filesystem({"url": str(tmp_path / "u")}, "orders.parquet",
                                      "parquet") == ("ok", "")
    assert not (tmp_path / "u" / "orders.parquet").exists()

    # A Parquet object written as part files is a directory.
    (tmp_path / "u" / "orders.parquet").mkdir()
    (tmp_path / "u" / "orders.parquet" / "data_001.parquet").write_bytes(b"x")
    assert retract._delete_filesystem({"url": str(tmp_path / "u")}, "orders.parquet",
                                      "parquet") == ("ok", "")
    assert not (tmp_path / "u" / "orders.parquet").exists()

    # Nothing to remove is no failure: the object is reported as not found.
    assert retract._delete_filesystem({"path": "rel"}, "rel/orders.parquet", "parquet") == \
        ("absent", "")


@pytest.mark.parametrize("obj_path, fmt", [
    ("lake/../outside.parquet", "parquet"),
    ("lake/../", "delta"),
    ("lake/", "delta"),
], ids=["file-above-root", "directory-above-root", "the-root-itself"])
def test_filesystem_never_leaves_the_bucket_root(tmp_path, monkeypatch, obj_path, fmt):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "lake").mkdir()
    (tmp_path / "outside.parquet").write_bytes(b"x")
    status, message = retract._delete_filesystem({"path": "lake"}, obj_path, fmt)
    assert status == "error" and "leaves the bucket's root" in message
    assert (tmp_path / "outside.parquet").exists() and (tmp_path / "lake").is_dir()


S3_VARS = ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_ENDPOINT")


@pytest.mark.parametrize("deleter_fails", [False, True], ids=["returns", "raises"])
def test_credentials_live_only_for_one_deletion(monkeypatch, deleter_fails):
    for name in S3_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("AWS_REGION", "eu-west-1")
    seen = {}

    def deleter(config, obj_path, fmt):
        seen.update({name: os.environ.get(name) for name in S3_VARS})
        if deleter_fails:
            raise Boom("store unreachable")
        return ("ok", "")

    monkeypatch.setattr(retract, "_delete_s3", deleter)
    output = {"type": "s3", "bucket": "b", "access_key_id": "AK", "secret_access_key": "SK",
              "region": "us-east-2"}
    if deleter_fails:
        with pytest.raises(Boom):
            Task._delete_from_bucket("s3", output, "orders")
    else:
        assert Task._delete_from_bucket("s3", output, "orders") == ("ok", "")
    assert seen == {"AWS_ACCESS_KEY_ID": "AK", "AWS_SECRET_ACCESS_KEY": "SK",
                    "AWS_REGION": "us-east-2", "AWS_ENDPOINT": None}
    assert os.environ.get("AWS_REGION") == "eu-west-1"
    assert "AWS_ACCESS_KEY_ID" not in os.environ and "AWS_SECRET_ACCESS_KEY" not in os.environ


def test_unknown_bucket_type_and_bad_format(monkeypatch):
    monkeypatch.delenv("AWS_ACCESS_KEY_ID", raising=False)
    output = {"type": "s3", "bucket": "b", "access_key_id": "AK"}
    assert Task._delete_from_bucket("ftp", output, "orders") == \
        ("skip", "unknown bucket type 'ftp'")
    with pytest.raises(ValueError, match="Unsupported bucket format 'xml'"):
        Task._delete_from_bucket("s3", output, "orders", {"format": "xml"})
    assert "AWS_ACCESS_KEY_ID" not in os.environ


# ---------------------------------------------------------------- S3


def test_s3_deletions(s3_server, monkeypatch):
    bucket = s3_server.create_bucket("retract-s3")
    client = s3_server.client()
    client.put_object(Bucket=bucket, Key="m/orders.parquet", Body=b"x")
    client.put_object(Bucket=bucket, Key="m/keep.parquet", Body=b"x")
    for part in ("data_001.parquet", "data_002.parquet"):  # its part files
        client.put_object(Bucket=bucket, Key=f"m/orders.parquet/{part}", Body=b"x")
    output = s3_server.output(bucket)
    # The client reaches the output's endpoint whatever the environment says.
    monkeypatch.setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9")
    assert retract._delete_s3(output, "m/orders.parquet", "parquet") == ("ok", "")
    assert retract._delete_s3(output, "m/orders.parquet", "parquet") == ("absent", "")
    assert retract._delete_s3(output, "m/empty/", "delta") == ("absent", "")
    assert s3_server.keys(bucket) == ["m/keep.parquet"]

    status, message = retract._delete_s3(s3_server.output("no-such-bucket"), "m/x.parquet",
                                         "parquet")
    assert status == "error" and "NoSuchBucket" in message
    assert retract._delete_s3({"type": "s3"}, "m/x.parquet", "parquet") == \
        ("skip", "no bucket configured in target")


class RecordingS3:
    """An S3 client that answers a listing and fails or refuses as told."""

    def __init__(self, keys=(), error=None, refused=()):
        self.keys, self.error, self.refused = list(keys), error, set(refused)
        self.calls = []

    def get_paginator(self, name):
        return SimpleNamespace(paginate=lambda **kw: [{"Contents": [{"Key": k} for k in
                                                                    self.keys]}, {}])

    def delete_objects(self, Bucket, Delete):
        keys = [o["Key"] for o in Delete["Objects"]]
        self.calls.append(keys)
        errors = [{"Key": k, "Code": "AccessDenied", "Message": "Access Denied"}
                  for k in keys if k in self.refused]
        return {"Errors": errors} if errors else {}

    def head_object(self, Bucket, Key):
        if self.error:
            raise self.error

    def delete_object(self, Bucket, Key):
        if self.error:
            raise self.error


def client_error(code, status):
    from botocore.exceptions import ClientError

    return ClientError({"Error": {"Code": code, "Message": "m"},
                        "ResponseMetadata": {"HTTPStatusCode": status}}, "DeleteObject")


@pytest.mark.parametrize("client, fmt, expected", [
    (RecordingS3(error=client_error("NoSuchKey", 404)), "parquet", ("absent", "")),
    (RecordingS3(error=client_error("NotFound", 404)), "parquet", ("absent", "")),
    (RecordingS3(error=Boom("proxy at 10.0.404.1 refused the connection")), "parquet",
     ("error", "proxy at 10.0.404.1 refused the connection")),
    (RecordingS3(keys=["d/a", "d/b", "d/c"], refused=["d/b"]), "delta",
     ("error", "1 object(s) under d/ not deleted; first d/b: AccessDenied Access Denied")),
], ids=["no-such-key", "404-status", "404-only-in-text", "batch-refusal"])
def test_s3_outcomes(monkeypatch, client, fmt, expected):
    import boto3

    monkeypatch.setattr(boto3, "client", lambda *a, **kw: client)
    assert retract._delete_s3({"bucket": "b"}, "d/" if fmt == "delta" else "d/x", fmt) == \
        expected


# ---------------------------------------------------------------- other stores


def test_missing_client_libraries_skip():
    # Neither library is installed here: the real import fails.
    assert retract._delete_gcs({"bucket": "b"}, "x.parquet", "parquet") == (
        "skip", "google-cloud-storage not installed \u2014 run: pip install google-cloud-storage")
    assert retract._delete_azure({"container": "c"}, "x.parquet", "parquet") == (
        "skip", "azure-storage-blob not installed \u2014 run: pip install azure-storage-blob")


class Store:
    """What a recording client of Google Cloud Storage or Azure saw."""

    def __init__(self, names=(), error=None):
        self.names, self.error = list(names), error
        self.log = []


def install(monkeypatch, path, **attrs):
    parts = path.split(".")
    for i in range(1, len(parts) + 1):
        name = ".".join(parts[:i])
        module = sys.modules.get(name) if i < len(parts) else None
        if module is None or not hasattr(module, "__path__"):
            module = types.ModuleType(name)
            module.__path__ = []
        monkeypatch.setitem(sys.modules, name, module)
    for key, value in attrs.items():
        setattr(module, key, value)


def gcs_library(store):
    class Blob:
        def __init__(self, name):
            self.name = name

        def exists(self):
            return self.name in store.names

        def delete(self):
            if store.error:
                raise store.error
            store.log.append(f"delete {self.name}")

    class Bucket:
        def __init__(self, name):
            store.log.append(f"bucket {name}")

        def blob(self, name):
            return Blob(name)

        def list_blobs(self, prefix):
            return iter([Blob(n) for n in store.names if n.startswith(prefix)])

    class Client:
        def __init__(self):
            store.log.append("client")

        def bucket(self, name):
            return Bucket(name)

    return Client


class NotFound(Exception):
    code = http.HTTPStatus.NOT_FOUND  # as the Google client library declares it


@pytest.mark.parametrize("store, obj_path, fmt, expected, log", [
    (Store(["o/a", "o/b", "other"]), "o/", "delta", ("ok", ""),
     ["client", "bucket b", "delete o/a", "delete o/b"]),
    (Store(["x.parquet"]), "x.parquet", "parquet", ("ok", ""),
     ["client", "bucket b", "delete x.parquet"]),
    (Store([]), "x.parquet", "parquet", ("absent", ""), ["client", "bucket b"]),
    (Store(["x.parquet"], error=NotFound("gone")), "x.parquet", "parquet", ("absent", ""),
     ["client", "bucket b"]),
    (Store(["x.parquet"], error=Boom("403 " + "y" * 300)), "x.parquet", "parquet",
     ("error", ("403 " + "y" * 300)[:200]), ["client", "bucket b"]),
], ids=["delta-prefix", "object", "absent-object", "not-found-error", "error"])
def test_gcs_deleter(monkeypatch, store, obj_path, fmt, expected, log):
    install(monkeypatch, "google.cloud.storage", Client=gcs_library(store))
    assert retract._delete_gcs({"bucket": "b"}, obj_path, fmt) == expected
    assert store.log == log
    assert retract._delete_gcs({}, obj_path, fmt) == ("skip", "no bucket configured in target")


def azure_library(store):
    class ContainerClient:
        def list_blobs(self, name_starts_with):
            return iter([SimpleNamespace(name=n) for n in store.names
                         if n.startswith(name_starts_with)])

        def delete_blob(self, name):
            if store.error:
                raise store.error
            store.log.append(f"delete {name}")

    class BlobServiceClient:
        def __init__(self, account_url, credential):
            store.log.append(f"account {account_url} {credential}")

        @classmethod
        def from_connection_string(cls, conn):
            store.log.append(f"connection string {conn}")
            return cls.__new__(cls)

        def get_container_client(self, name):
            store.log.append(f"container {name}")
            return ContainerClient()

    return BlobServiceClient


class BlobMissing(Exception):
    error_code = "BlobNotFound"
    status_code = 404


class ContainerMissing(Exception):
    error_code = "ContainerNotFound"
    status_code = 404


AZURE = {"type": "azure", "account": "acct", "access_key": "KEY", "container": "c"}


@pytest.mark.parametrize("env, store, obj_path, fmt, expected, log", [
    (None, Store(["o/a", "o/b", "p"]), "o/", "delta", ("ok", ""),
     ["account https://acct.blob.core.windows.net KEY", "container c", "delete o/a",
      "delete o/b"]),
    ("UseDevelopmentStorage=true", Store(), "x.parquet", "parquet", ("ok", ""),
     ["connection string UseDevelopmentStorage=true", "container c", "delete x.parquet"]),
    (None, Store(error=BlobMissing("gone")), "x.parquet", "parquet", ("absent", ""),
     ["account https://acct.blob.core.windows.net KEY", "container c"]),
    (None, Store(error=ContainerMissing("no container")), "x.parquet", "parquet",
     ("error", "no container"), ["account https://acct.blob.core.windows.net KEY",
                                 "container c"]),
], ids=["delta-with-account-key", "connection-string-from-environment", "blob-not-found",
        "container-not-found"])
def test_azure_deleter(monkeypatch, env, store, obj_path, fmt, expected, log):
    install(monkeypatch, "azure.storage.blob", BlobServiceClient=azure_library(store))
    if env:
        monkeypatch.setenv("AZURE_CONN_STR", env)
    else:
        monkeypatch.delenv("AZURE_CONN_STR", raising=False)
    assert Task._delete_from_bucket("azure", AZURE, obj_path.rstrip("/").split(".")[0],
                                    {"format": fmt}) == expected
    assert store.log == log
    assert os.environ.get("AZURE_CONN_STR") == env  # the output's variables are gone again
    assert "AZURE_KEY" not in os.environ
    assert retract._delete_azure({}, obj_path, fmt) == \
        ("skip", "no container configured in target")


# ---------------------------------------------------------------- cache


def model_nodes(*names):
    return {f"model.p.{n}": SimpleNamespace(name=n) for n in names}


def test_clean_cache(tmp_path):
    from quorix.federation.local_vault import LocalVault

    assert Task._clean_cache(str(tmp_path), model_nodes("orders")) == 0
    assert not (tmp_path / ".quorix").exists()

    vault = LocalVault(str(tmp_path))
    for table in ("__model__orders", "__model__customers", "shop__orders", "orders"):
        vault.conn.execute(f'create table "{table}" (id int)')
    vault.close_and_release()
    assert Task._clean_cache(str(tmp_path), model_nodes("orders")) == 1
    vault = LocalVault(str(tmp_path))
    assert set(vault.list_tables()) == {"__model__customers", "shop__orders", "orders"}
    vault.close_and_release()


def test_clean_cache_failure_is_a_debug_line(tmp_path, caplog, monkeypatch):
    # A cache that cannot be opened (a damaged file is set aside when it opens,
    # so the failure is made here: another process holding it, say).
    (tmp_path / ".quorix").mkdir()
    (tmp_path / ".quorix" / "cache.duckdb").write_bytes(b"")

    def held(*args, **kwargs):
        raise duckdb.IOException("Could not set lock on file: Conflicting lock is held")

    from quorix.federation import local_vault
    monkeypatch.setattr(local_vault, "LocalVault", held)
    with caplog.at_level(logging.DEBUG, logger="quorix.tasks.retract"):
        assert Task._clean_cache(str(tmp_path), model_nodes("orders")) == 0
    assert [r.getMessage().startswith("quorix retract: cache cleanup failed: ")
            for r in caplog.records if r.name == "quorix.tasks.retract"] == [True]


# ---------------------------------------------------------------- order and verdict


def deps_of(**graph):
    return {f"model.p.{name}": SimpleNamespace(
        name=name, depends_on=SimpleNamespace(nodes=[f"model.p.{d}" for d in deps]))
        for name, deps in graph.items()}


def test_reverse_topo_sort():
    order = Task._reverse_topo_sort(deps_of(c=["b", "source.p.s"], a=[], b=["a", "seed.p.x"]))
    assert order == ["model.p.c", "model.p.b", "model.p.a"]
    # A reaches C only through an unselected B: the two are not ordered.
    assert sorted(Task._reverse_topo_sort(deps_of(a=["b"], c=[]))) == ["model.p.a", "model.p.c"]
    # A cycle: every model once, in no particular order.
    assert sorted(Task._reverse_topo_sort(deps_of(a=["b"], b=["a"], c=[]))) == \
        ["model.p.a", "model.p.b", "model.p.c"]
    nodes = {"model.p.x": SimpleNamespace(name="x"), "model.p.y": SimpleNamespace(
        name="y", depends_on=None)}
    assert sorted(Task._reverse_topo_sort(nodes)) == ["model.p.x", "model.p.y"]


@pytest.mark.parametrize("results, verdict", [
    (None, True),
    ("error", True),
    ([], True),
    ([{"status": "ok"}, {"status": "skip"}, {"uid": "x"}], True),
    ([{"status": "ok"}, {"status": "error"}], False),
], ids=["none", "not-a-list", "empty", "ok-and-skip", "one-error"])
def test_interpret_results(results, verdict):
    assert Task.interpret_results(results) is verdict
