"""The transfer engine probe against the real Sling executable, fake
executables on PATH, and stand-ins of the engine's client package in this
process and in the bootstrap child."""

from __future__ import annotations

import importlib.metadata
import importlib.util
import os
import sys
import textwrap
import time
from pathlib import Path

import pytest

from quorix.sync import transfer_probe as probe


def test_real_executable_through_the_client_package():
    bin_path = probe._find_sling_bin()
    assert bin_path == os.environ["SLING_BINARY"]  # as the runtime settings give it
    assert probe.check_sling() == (True, importlib.metadata.version("sling"))
    assert probe.ensure_sling(dry_run=True) == (True, importlib.metadata.version("sling"),
                                                "installed")


@pytest.fixture
def bin_dir(tmp_path, monkeypatch):
    """PATH holds only this directory (and the system's tools); the client
    package cannot be imported in this process."""
    directory = tmp_path / "bin"
    directory.mkdir()
    monkeypatch.setenv("PATH", os.pathsep.join([str(directory), "/usr/bin", "/bin"]))
    monkeypatch.setitem(sys.modules, "sling", None)
    return directory


def fake_sling(directory: Path, body: str, name: str = "sling", mode: int = 0o755) -> Path:
    path = directory / name
    path.write_text("#!/bin/sh\n" + textwrap.dedent(body))
    path.chmod(mode)
    return path


@pytest.mark.parametrize("body, version", [
    pytest.param("echo 'Version: 1.4.11'", "1.4.11", id="number-after-label"),
    pytest.param("echo 'sling v2.0.1 (linux)'", "2.0.1", id="leading-v"),
    pytest.param("echo vv1", "1", id="several-v"),
    pytest.param("echo 'V1.0 2.0'", "2.0", id="capital-V-does-not-count"),
    pytest.param("echo 'version v3.1'", "3.1", id="v-word-without-digit-does-not-count"),
    pytest.param("echo '  no number here  '", "no number here", id="whole-output"),
    pytest.param("true", "", id="prints-nothing"),
    pytest.param("echo 'Version: 5.6' >&2", "5.6", id="standard-error-alone"),
    pytest.param("echo 'v7.0'; echo 'v8.0' >&2", "7.0", id="standard-output-first"),
    pytest.param("echo 1.2.3; exit 3", "1.2.3", id="non-zero-exit"),
])
def test_version_texts(bin_dir, body, version):
    fake_sling(bin_dir, body)
    assert probe.check_sling() == (True, version)


def test_client_package_path_that_is_no_file_falls_back_to_path(bin_dir, monkeypatch, tmp_path):
    fake_sling(bin_dir, "echo 'Version: 9.9'")
    for value in ("", str(tmp_path / "missing"), str(tmp_path)):
        monkeypatch.setitem(sys.modules, "sling", type(sys)("sling"))
        sys.modules["sling"].SLING_BIN = value
        assert probe._find_sling_bin() == str(bin_dir / "sling")


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


def test_probe_that_times_out_is_ended_with_its_children(bin_dir, monkeypatch):
    # Long enough for a busy machine to start the script and its child.
    monkeypatch.setattr(probe, "_PROBE_TIMEOUT", 3)
    monkeypatch.setattr(probe, "_BOOTSTRAP_TIMEOUT", 3)
    fake_sling(bin_dir, f"""\
        /bin/sleep 60 &
        echo $! > {bin_dir}/child.pid
        wait
    """)
    assert probe.check_sling() == (False, None)
    pid = int((bin_dir / "child.pid").read_text())
    deadline = time.monotonic() + 5  # the killed group takes a moment to go
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not alive(pid)
    # A found executable that does not answer counts as missing.
    assert probe.ensure_sling(dry_run=True) == (False, None, "dry_run")


@pytest.mark.parametrize("content, mode", [
    pytest.param("#!/bin/sh\necho 1.0\n", 0o644, id="not-executable"),
    pytest.param("\x7fELF garbage", 0o755, id="not-a-program"),
])
def test_file_that_cannot_run(tmp_path, content, mode):
    path = tmp_path / "sling"
    path.write_text(content)
    path.chmod(mode)
    assert probe._get_sling_version(str(path)) == (False, None)
    assert probe._get_sling_version(str(tmp_path / "missing")) == (False, None)


def test_nothing_anywhere(bin_dir, standin):
    standin(child="raise RuntimeError('cannot download')")
    assert probe._find_sling_bin() is None
    assert probe.check_sling() == (False, None)
    assert probe.ensure_sling(True) == (False, None, "dry_run")
    assert probe.ensure_sling() == (False, None, "not_found")


# ---------------------------------------------------------------- bootstrap


@pytest.fixture
def standin(tmp_path, monkeypatch):
    """Writes a stand-in of the client package. `child` is the expression of
    SLING_BIN in the bootstrap child (which finds the package through
    PYTHONPATH), `parent` in this process (None: the package stays hidden
    here). The child is any process but this one (a worker of pytest-xdist
    also runs as `python -c`)."""
    root = tmp_path / "standin"

    def write(child: str, parent: str | None = None):
        (root / "sling").mkdir(parents=True, exist_ok=True)
        (root / "sling" / "__init__.py").write_text(textwrap.dedent(f"""\
            import os, sys, time
            HERE = os.path.dirname(os.path.abspath(__file__))
            def __getattr__(name):
                if name != "SLING_BIN":
                    raise AttributeError(name)
                if os.getpid() != {os.getpid()}:
                    return {child}
                return {parent!r} and eval({parent!r})
        """))
        monkeypatch.setenv("PYTHONPATH", str(root))
        if parent is not None:
            spec = importlib.util.spec_from_file_location("sling", root / "sling" / "__init__.py")
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            monkeypatch.setitem(sys.modules, "sling", module)
        return root

    return write


# The child "fetches" an executable beside the package and names it.
FETCH = ("(open(os.path.join(HERE, 'sling-bin'), 'w').write('#!/bin/sh\\necho v4.2.0\\n'),"
         " os.chmod(os.path.join(HERE, 'sling-bin'), 0o755), os.path.join(HERE, 'sling-bin'))[2]")


@pytest.mark.parametrize("child, succeeds", [
    pytest.param(FETCH, True, id="prints-an-executable"),
    pytest.param("''", False, id="prints-nothing"),
    pytest.param("HERE", False, id="prints-a-directory"),
    pytest.param("os.path.join(HERE, 'missing')", False, id="prints-a-missing-file"),
    pytest.param("(print(os.path.join(HERE, '__init__.py')), sys.exit(2))", False,
                 id="exits-non-zero"),
    pytest.param("time.sleep(60)", False, id="times-out"),
])
def test_bootstrap_outcomes(standin, monkeypatch, child, succeeds):
    monkeypatch.setattr(probe, "_BOOTSTRAP_TIMEOUT", 1 if "sleep" in child else 30)
    standin(child=child)
    assert probe._bootstrap_sling() is succeeds


def test_ensure_bootstraps_what_the_search_then_finds(bin_dir, standin):
    # The package fetches its executable in the child; this process then
    # finds it through the package.
    root = standin(child=FETCH, parent="os.path.join(HERE, 'sling-bin') if "
                                       "os.path.exists(os.path.join(HERE, 'sling-bin')) else ''")
    assert probe.check_sling() == (False, None)
    assert probe.ensure_sling() == (True, "4.2.0", "bootstrapped")
    assert probe._find_sling_bin() == str(root / "sling" / "sling-bin")


def test_bootstrap_that_leaves_nothing_runnable_is_not_found(bin_dir, standin, tmp_path):
    # The child names a file, but no executable that runs is found afterwards.
    standin(child=f"{str(tmp_path / 'standin' / 'sling' / '__init__.py')!r}", parent="''")
    assert probe._bootstrap_sling() is True
    assert probe.ensure_sling() == (False, None, "not_found")
