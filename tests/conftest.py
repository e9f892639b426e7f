"""Shared test setup: the offline environment and a throwaway PostgreSQL."""

from __future__ import annotations

import contextlib
import dataclasses
import glob
import os
import pickle
import secrets
import shutil
import signal
import socket
import subprocess
import sys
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


def pytest_addoption(parser):
    parser.addini("fixture_timeout", "the bound of each fixture's setup wider than one test, and"
                  " of a test's teardown, in seconds (the test's own bound is `timeout`)",
                  default="0")


def pytest_configure(config):
    # A worker of pytest-xdist writes its terminal to nothing (its standard
    # output carries nothing to the run): what pytest-timeout writes there
    # when a test outlives its bound, the stacks of every thread, goes to the
    # worker's standard error instead, which is the run's.
    if hasattr(config, "workerinput"):
        from _pytest._io import TerminalWriter

        writer = TerminalWriter(os.fdopen(os.dup(2), "w", buffering=1))
        config.get_terminal_writer = lambda: writer


# --- Time bounds (pytest-timeout) --------------------------------------------
# pytest-timeout bounds each test's call (`timeout`, `timeout_func_only`).
# A module or session fixture's work (building and running a project) is
# bounded on its own, by `fixture_timeout`, instead of counting against the
# first test that needs it; a function fixture's setup gets the test's bound,
# and a teardown (where the module's fixtures end) `fixture_timeout`. A bound
# that runs out ends the run the way pytest-timeout's does: the stacks of
# every thread, then the process ends.

_items_in_setup: list = []


@contextlib.contextmanager
def _bounded(item, seconds: float, what: str):
    import pytest_timeout

    if seconds <= 0:
        yield
        return
    settings = pytest_timeout.Settings(seconds, "thread", True, False)

    def expire():
        item.config.get_terminal_writer().sep("+", f"{what} outlived its bound of {seconds:g} s")
        pytest_timeout.timeout_timer(item, settings)

    timer = threading.Timer(seconds, expire)
    timer.name = "fixture-timeout"
    timer.daemon = True
    timer.start()
    try:
        yield
    finally:
        timer.cancel()


def _bound(config, name: str) -> float:
    return float(config.getini(name) or 0)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    _items_in_setup.append(item)
    try:
        yield
    finally:
        _items_in_setup.pop()


@pytest.hookimpl(hookwrapper=True)
def pytest_fixture_setup(fixturedef, request):
    item = _items_in_setup[-1] if _items_in_setup else None
    if item is None:
        yield
        return
    wide = fixturedef.scope != "function"
    seconds = _bound(item.config, "fixture_timeout" if wide else "timeout")
    with _bounded(item, seconds, f"fixture '{fixturedef.argname}' ({fixturedef.scope})"):
        yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    with _bounded(item, _bound(item.config, "fixture_timeout"), f"teardown of {item.nodeid}"):
        yield


# --- Workers (pytest-xdist) --------------------------------------------------
# scripts/test.sh runs the suite on workers with `--dist loadfile`: the tests
# of a file run on one worker, in the order written, and share the file's
# module fixtures. Two lists refine that (paths from the repository's root):

# Files whose tests are independent of each other and of their order: each
# test goes to whichever worker has room, and a worker that takes one of them
# builds the file's module fixtures for itself.
SPREAD_FILES = {
    "tests/execution/test_incremental_targets.py",
    "tests/result_delivery/test_end_to_end.py",
    "tests/test_boundary_fuzz.py",
}

# The longest files (their tests run many engine runs or commands), started
# first, longest first, so that none of them is left to run alone at the end.
LONG_FILES = [
    "tests/execution/test_script_engine.py",
    "tests/cli/test_demo_project.py",
    "tests/cli/test_incremental_history.py",
    "tests/cli/test_cache_follows_target.py",
    "tests/cli/test_keyed_strategies.py",
    "tests/execution/test_federated_engine.py",
    "tests/result_delivery/test_large_results.py",
    "tests/cli/test_bad_input.py",
    "tests/execution/test_schema_change.py",
    "tests/cli/test_postgres_project.py",
]


def pytest_xdist_make_scheduler(config, log):
    if config.getvalue("dist") != "loadfile":
        return None
    from xdist.scheduler import LoadFileScheduling

    class Scheduling(LoadFileScheduling):
        """Files as units of work (a test of SPREAD_FILES is a unit of its
        own), handed out LONG_FILES first, then the other files (most tests
        first), then the spread tests, which fill the workers' last gaps."""

        ordered = False

        def _split_scope(self, nodeid: str) -> str:
            path = nodeid.split("::", 1)[0]
            return nodeid if path in SPREAD_FILES else path

        def _rank(self, scope: str) -> tuple[int, int]:
            if scope in LONG_FILES:
                return 0, LONG_FILES.index(scope)
            return (2 if "::" in scope else 1), 0

        def _assign_work_unit(self, node) -> None:
            if not self.ordered:
                self.ordered = True
                units = sorted(self.workqueue.items(), key=lambda unit: self._rank(unit[0]))
                self.workqueue.clear()
                self.workqueue.update(units)
            super()._assign_work_unit(node)

    return Scheduling(config, log)


@pytest.fixture(autouse=True)
def dbt_reads_the_environment_of_the_test():
    """dbt's env_var() reads the environment through dbt's invocation
    context: a copy made when an invocation starts, which stays in the
    thread after the invocation ends. An in-process dbt run of an earlier
    test on this worker (a fixture's parse or seed) would hand its copy to
    this test, whatever the test sets: the context reads the process
    environment itself while the test runs. (No monkeypatch here: it would
    be set up before, and undone after, every fixture of the test.)"""
    from dbt_common.context import get_invocation_context

    try:
        context = get_invocation_context()
    except LookupError:
        yield
        return
    saved, context._env = context._env, os.environ
    yield
    context._env = saved


# --- Signals and waits -------------------------------------------------------
# A suite started as a background job of a non-interactive shell starts with
# SIGINT ignored, and Python installs no KeyboardInterrupt handler then; its
# children inherit the ignored signal. A test that relies on SIGINT sets the
# handler itself, and every wait of a test is bounded.


@contextlib.contextmanager
def sigint_raises():
    """SIGINT raises KeyboardInterrupt in this process while the block runs;
    the handler before it afterwards."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def default_sigint() -> None:
    """preexec_fn of a child that must be interruptible: SIGINT and SIGTERM
    at their defaults, whatever this process ignores (a Python child then
    installs its KeyboardInterrupt handler)."""
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


def start_group(argv, **popen) -> subprocess.Popen:
    """A child in a process group of its own, SIGINT and SIGTERM at their
    defaults."""
    return subprocess.Popen(argv, start_new_session=True, preexec_fn=default_sigint, **popen)


def kill_group(proc: subprocess.Popen, seconds: float = 30) -> None:
    """Kills the process group of `proc` (started by `start_group`) and reaps
    it, waiting at most `seconds`."""
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(timeout=seconds)


def join_all(threads, seconds: float) -> None:
    """Joins `threads` within `seconds` in all; fails naming those still running."""
    import time

    deadline = time.monotonic() + seconds
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    running = [thread.name for thread in threads if thread.is_alive()]
    if running:
        pytest.fail(f"threads still running after {seconds} s: {', '.join(running)}",
                    pytrace=False)


def rows_in_order(rows) -> list[tuple]:
    """Rows sorted whatever they hold: a NULL (None) after every value of its
    column, never compared with one (which raises TypeError)."""
    return sorted((tuple(row) for row in rows),
                  key=lambda row: [(value is None, value) for value in row])


def wait_until(condition, seconds: float, what: str):
    """Polls `condition` until it holds; fails naming `what` after `seconds`."""
    import time

    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen within {seconds} s", pytrace=False)
        time.sleep(0.05)


def wait_or_kill(proc: subprocess.Popen, seconds: float, what: str = "the child"):
    """`proc.communicate()` bounded by `seconds`: on time-out the child's
    group is killed and the test fails with what the child wrote."""
    try:
        return proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        kill_group(proc)
        written = "".join(text if isinstance(text, str) else text.decode(errors="replace")
                          for text in proc.communicate(timeout=30) if text)
        pytest.fail(f"{what} did not end within {seconds} s; its output:\n{written[-8000:]}",
                    pytrace=False)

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

    def run(*cmd: str) -> None:
        subprocess.run([*as_owner, *cmd], check=True, capture_output=True, text=True, timeout=120)

    try:
        run(str(bindir / "initdb"), "-D", str(data), "-U", "postgres", "-E", "UTF8",
            "--no-sync", "--auth-local=trust", "--auth-host=scram-sha-256",
            f"--pwfile={pwfile}")
        pwfile.unlink()
        # A port free a moment ago can be taken before the server binds it
        # (by the server of another worker of the suite, or a connection's
        # local port): the server then starts again on another one.
        for attempt in range(3):
            port = _free_port()
            try:
                run(str(bindir / "pg_ctl"), "-D", str(data), "-l", str(log), "-w", "-t", "60",
                    "-o", f"-p {port} -k {sockets} -c listen_addresses=127.0.0.1 -c fsync=off",
                    "start")
                break
            except subprocess.CalledProcessError:
                taken = log.exists() and "Address already in use" in log.read_text()
                if attempt == 2 or not taken:
                    raise
                log.unlink()
    except subprocess.CalledProcessError as exc:
        detail = (exc.stderr or "") + (log.read_text() if log.exists() else "")
        shutil.rmtree(base, ignore_errors=True)
        raise PostgresUnavailable(
            f"{' '.join(exc.cmd[-2:])} failed: {detail.strip()[-2000:]}") from None

    try:
        yield PostgresServer(host="127.0.0.1", port=port, user="postgres", password=password)
    finally:
        subprocess.run([*as_owner, str(bindir / "pg_ctl"), "-D", str(data), "-m", "immediate",
                        "-w", "stop"], capture_output=True, timeout=120)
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
def silent_listener():
    """A loopback port that accepts connections and never answers, and the
    connections it accepted: (port, list of sockets)."""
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
    yield listener.getsockname()[1], accepted
    done.set()
    join_all([thread], 30)
    for sock in accepted:
        sock.close()
    listener.close()


@pytest.fixture
def silent_port(silent_listener):
    """A loopback port that accepts connections and never answers."""
    return silent_listener[0]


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
    # Port 0: the server binds a free port itself (a port picked beforehand
    # could be taken before it binds, and its start would then wait for ever).
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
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


# --- Paths that the code under test cannot write, root included -------------

CAP_SETGID, CAP_SETUID, CAP_LINUX_IMMUTABLE = 6, 7, 9
UNPRIVILEGED_ID = 65534  # nobody / nogroup

# Runs `module.name(*args)` and writes back ("ok", result) or ("error", exc).
_CALL_IN_CHILD = """
import importlib, pickle, sys
module, name, args = pickle.load(sys.stdin.buffer)
try:
    outcome = ("ok", getattr(importlib.import_module(module), name)(*args))
except Exception as exc:
    outcome = ("error", exc)
sys.stdout.buffer.write(pickle.dumps(outcome))
"""


def _holds_capability(cap: int) -> bool:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("CapEff:"):
            return bool(int(line.split()[1], 16) >> cap & 1)
    return False


def _chattr(flag: str, path: Path) -> str | None:
    """Sets or clears the immutable attribute; the refusal's text, or None."""
    try:
        done = subprocess.run(["chattr", flag, str(path)], capture_output=True, text=True,
                              timeout=120)
    except FileNotFoundError:
        return "chattr is not installed"
    return None if done.returncode == 0 else (done.stderr.strip() or f"exit {done.returncode}")


class ReadOnly:
    """Paths made read-only for the code under test, root included.

    Files get mode 0444 and directories 0555, which stop any user but root.
    As root, `call` runs the code under test in a child process as the user
    nobody (CAP_SETUID, and a checkout others can read), in a directory of
    nobody's; where that cannot be had, each protected path also gets the
    immutable attribute (`chattr +i`: CAP_LINUX_IMMUTABLE and a file system
    that keeps it), which also refuses renaming over the path.
    """

    def __init__(self, base: Path, how: str):
        self.dir = base  # where the test keeps its files
        self.how = how  # "modes", "unprivileged" or "immutable"
        self._immutable: list[Path] = []

    def protect(self, *paths: Path) -> None:
        for path in paths:
            path.chmod(0o555 if path.is_dir() else 0o444)
            if self.how == "immutable":
                refused = _chattr("+i", path)
                assert refused is None, f"chattr +i {path}: {refused}"
                self._immutable.append(path)

    def call(self, func, *args):
        """func(*args), as nobody where that is how paths are read-only here."""
        if self.how != "unprivileged":
            return func(*args)
        request = pickle.dumps((func.__module__, func.__name__, args))
        child = subprocess.run([sys.executable, "-c", _CALL_IN_CHILD], input=request,
                               capture_output=True, cwd=self.dir, user=UNPRIVILEGED_ID,
                               group=UNPRIVILEGED_ID, extra_groups=[],
                               env=dict(os.environ, HOME=str(self.dir)), timeout=120)
        assert child.returncode == 0, child.stderr.decode(errors="backslashreplace")
        kind, value = pickle.loads(child.stdout)
        if kind == "error":
            raise value
        return value

    def close(self) -> None:
        for path in reversed(self._immutable):
            _chattr("-i", path)
        for path in self.dir.rglob("*"):
            if path.is_dir() and not path.is_symlink():
                path.chmod(0o755)


def _readable_by_others(path: Path) -> bool:
    """Whether the user nobody can reach `path` (every directory above it
    searchable by others, the path itself readable)."""
    for part in [*reversed(path.parents), path]:
        mode = part.stat().st_mode
        if not mode & (0o001 if part != path else 0o004):
            return False
    return True


def _unprivileged_refusal() -> str | None:
    """Why a child process cannot run the engine as nobody here, or None."""
    if not (_holds_capability(CAP_SETUID) and _holds_capability(CAP_SETGID)):
        return "no CAP_SETUID/CAP_SETGID to run a child as nobody"
    import quorix

    interpreter = Path(os.path.realpath(sys.executable))
    for needed in (interpreter, Path(quorix.__path__[0]) / "__init__.py"):
        if not _readable_by_others(needed):
            return f"the user nobody cannot read {needed}"
    return None


@pytest.fixture
def read_only(tmp_path):
    """A `ReadOnly` for the test; skips, naming why, where this machine has no
    way to keep root from writing (under CI it fails instead where the
    process holds CAP_LINUX_IMMUTABLE)."""
    probe = tmp_path / "probe"
    probe.write_text("")
    probe.chmod(0o444)
    if not os.access(probe, os.W_OK):
        how = "modes"
    elif (setuid_refusal := _unprivileged_refusal()) is None:
        how = "unprivileged"
    elif (chattr_refusal := _chattr("+i", probe)) is None:
        _chattr("-i", probe)
        how = "immutable"
    else:
        reason = (f"root writes read-only files here: {setuid_refusal}; "
                  f"chattr +i refused ({chattr_refusal})")
        # A process that holds the capability should be able to set the
        # attribute: under CI its refusal is a fault of the machine to look
        # at, not a reason to leave the test out.
        if IN_CI and _holds_capability(CAP_LINUX_IMMUTABLE):
            pytest.fail(reason, pytrace=False)
        pytest.skip(reason)
    probe.unlink()
    if how == "unprivileged":
        # The test's own tmp_path sits under a directory only root can enter.
        base = Path(tempfile.mkdtemp(prefix="quorix-ro-"))
        os.chown(base, UNPRIVILEGED_ID, UNPRIVILEGED_ID)
    else:
        base = tmp_path
    guard = ReadOnly(base, how)
    try:
        yield guard
    finally:
        guard.close()
        if base != tmp_path:
            shutil.rmtree(base, ignore_errors=True)
