"""Shared test setup: the offline environment and a throwaway PostgreSQL."""

from __future__ import annotations

import contextlib
import dataclasses
import glob
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from quorix import runtime_env

runtime_env.apply()
# The Sling engine can lose a statement to the DuckDB process it drives and
# then wait for ever; the driver ends and repeats such a run once it has been
# quiet this long. The suite's transfers never stay quiet for two minutes.
os.environ.setdefault("QUORIX_SLING_STALL_SECONDS", "120")

IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")


@dataclasses.dataclass(frozen=True)
class PostgresServer:
    host: str
    port: int
    user: str
    password: str
    dbname: str = "postgres"

    def output(self, **overrides) -> dict:
        """A profile output pointing at this server."""
        config = {
            "type": "postgres",
            "host": self.host,
            "port": self.port,
            "user": self.user,
            "password": self.password,
            "dbname": self.dbname,
            "schema": "public",
        }
        config.update(overrides)
        return config

    def connect(self, **overrides):
        import psycopg2

        params = dict(host=self.host, port=self.port, user=self.user,
                      password=self.password, dbname=self.dbname)
        params.update(overrides)
        con = psycopg2.connect(**params)
        con.autocommit = True
        return con

    def execute(self, sql: str, params=None, dbname: str | None = None):
        """Runs one statement (autocommit) on `dbname`, else the server's database."""
        con = self.connect(**({"dbname": dbname} if dbname else {}))
        try:
            with con.cursor() as cur:
                cur.execute(sql, params)
                return cur.fetchall() if cur.description else None
        finally:
            con.close()


def _postgres_bindir() -> Path | None:
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin"),
                        key=lambda p: int(Path(p).parent.name) if Path(p).parent.name.isdigit() else 0)
    for candidate in reversed(candidates):
        if (Path(candidate) / "initdb").is_file():
            return Path(candidate)
    pg_config = shutil.which("pg_config")
    if pg_config:
        bindir = Path(subprocess.check_output([pg_config, "--bindir"], text=True).strip())
        if (bindir / "initdb").is_file():
            return bindir
    return None


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _unavailable(reason: str):
    # Under CI a server that cannot start is a failure, never a silent skip.
    if IN_CI:
        pytest.fail(f"PostgreSQL test server unavailable: {reason}", pytrace=False)
    pytest.skip(f"PostgreSQL test server unavailable: {reason}")


class PostgresUnavailable(RuntimeError):
    """The throwaway cluster could not be started here."""


@contextlib.contextmanager
def postgres_cluster():
    """A throwaway PostgreSQL cluster on 127.0.0.1 and a free port, removed
    afterwards. Also used by the benchmarks under bench/."""
    bindir = _postgres_bindir()
    if bindir is None:
        raise PostgresUnavailable("initdb not found (install Debian's postgresql package)")

    # initdb refuses root: run the cluster as the postgres user then.
    as_owner: list[str] = []
    owner = None
    if os.geteuid() == 0:
        as_owner = ["runuser", "-u", "postgres", "--"]
        import pwd

        owner = pwd.getpwnam("postgres")

    base = Path(tempfile.mkdtemp(prefix="quorix-pg-"))
    if owner:
        os.chown(base, owner.pw_uid, owner.pw_gid)
    data, sockets, log = base / "data", base / "sock", base / "server.log"
    sockets.mkdir()
    if owner:
        os.chown(sockets, owner.pw_uid, owner.pw_gid)
    password = secrets.token_hex(16)
    pwfile = base / "pw"
    pwfile.write_text(password)
    pwfile.chmod(0o600)
    if owner:
        os.chown(pwfile, owner.pw_uid, owner.pw_gid)
    port = _free_port()

    def run(*cmd: str) -> None:
        subprocess.run([*as_owner, *cmd], check=True, capture_output=True, text=True)

    try:
        run(str(bindir / "initdb"), "-D", str(data), "-U", "postgres", "-E", "UTF8",
            "--no-sync", "--auth-local=trust", "--auth-host=scram-sha-256",
            f"--pwfile={pwfile}")
        pwfile.unlink()
        run(str(bindir / "pg_ctl"), "-D", str(data), "-l", str(log), "-w", "-t", "60",
            "-o", f"-p {port} -k {sockets} -c listen_addresses=127.0.0.1 -c fsync=off",
            "start")
    except subprocess.CalledProcessError as exc:
        detail = (exc.stderr or "") + (log.read_text() if log.exists() else "")
        shutil.rmtree(base, ignore_errors=True)
        raise PostgresUnavailable(
            f"{' '.join(exc.cmd[-2:])} failed: {detail.strip()[-2000:]}") from None

    try:
        yield PostgresServer(host="127.0.0.1", port=port, user="postgres", password=password)
    finally:
        subprocess.run([*as_owner, str(bindir / "pg_ctl"), "-D", str(data), "-m", "immediate",
                        "-w", "stop"], capture_output=True)
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres_server():
    with contextlib.ExitStack() as stack:
        try:
            server = stack.enter_context(postgres_cluster())
        except PostgresUnavailable as exc:
            _unavailable(str(exc))
        yield server


@pytest.fixture
def silent_port():
    """A loopback port that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    accepted = []
    done = threading.Event()

    def accept():
        listener.settimeout(0.2)
        while not done.is_set():
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                continue

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield listener.getsockname()[1]
    done.set()
    thread.join()
    for sock in accepted:
        sock.close()
    listener.close()


# What boto3 and Sling need against a local S3 server: no checksums the
# server does not speak, and no look-up of an instance's metadata service.
S3_CLIENT_ENV = {
    "AWS_REQUEST_CHECKSUM_CALCULATION": "when_required",
    "AWS_RESPONSE_CHECKSUM_VALIDATION": "when_required",
    "AWS_EC2_METADATA_DISABLED": "true",
}


@dataclasses.dataclass(frozen=True)
class S3Server:
    endpoint: str
    access_key_id: str = "quorix-test-key"
    secret_access_key: str = "quorix-test-secret"
    region: str = "us-east-1"

    def client(self):
        import boto3

        return boto3.client("s3", endpoint_url=self.endpoint, region_name=self.region,
                            aws_access_key_id=self.access_key_id,
                            aws_secret_access_key=self.secret_access_key)

    def create_bucket(self, name: str) -> str:
        self.client().create_bucket(Bucket=name)
        return name

    def keys(self, bucket: str) -> list[str]:
        listed = self.client().list_objects_v2(Bucket=bucket)
        return sorted(item["Key"] for item in listed.get("Contents", []))

    def output(self, bucket: str, **overrides) -> dict:
        """An s3 profile output for a bucket of this server."""
        config = {
            "type": "s3",
            "bucket": bucket,
            "region": self.region,
            "access_key_id": self.access_key_id,
            "secret_access_key": self.secret_access_key,
            "endpoint": self.endpoint,
            "endpoint_url": self.endpoint,
        }
        config.update(overrides)
        return config


@pytest.fixture(scope="session")
def s3_server():
    """A moto S3 server on 127.0.0.1 (buckets are created by the tests)."""
    from moto.server import ThreadedMotoServer

    saved = {name: os.environ.get(name) for name in S3_CLIENT_ENV}
    os.environ.update(S3_CLIENT_ENV)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=_free_port(), verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        yield S3Server(endpoint=f"http://{host}:{port}")
    finally:
        server.stop()
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
