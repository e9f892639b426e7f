"""Shared test setup: the offline environment and a throwaway PostgreSQL."""

from __future__ import annotations

import dataclasses
import glob
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
from pathlib import Path

import pytest

from quorix import runtime_env

runtime_env.apply()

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

    def execute(self, sql: str, params=None):
        with self.connect() as con, con.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall() if cur.description else None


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


@pytest.fixture(scope="session")
def postgres_server():
    bindir = _postgres_bindir()
    if bindir is None:
        _unavailable("initdb not found (install Debian's postgresql package)")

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
        _unavailable(f"{' '.join(exc.cmd[-2:])} failed: {detail.strip()[-2000:]}")

    try:
        yield PostgresServer(host="127.0.0.1", port=port, user="postgres", password=password)
    finally:
        subprocess.run([*as_owner, str(bindir / "pg_ctl"), "-D", str(data), "-m", "immediate",
                        "-w", "stop"], capture_output=True)
        shutil.rmtree(base, ignore_errors=True)
