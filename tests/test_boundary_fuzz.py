"""Every public callable of the engine's extension modules, fed wrong types and
odd text (None, bytes, numbers, maps, NUL, lone surrogates, a 10 MB text):
each call returns or raises an ordinary Python error, and the interpreter
neither dies nor hangs.

The modules and their callables are found at run time, so modules added
later are covered without a change here. Each module is fuzzed in a child
process (this file run as a script), so that a crash fails the test that
names the module and the call in progress instead of ending the test run.
"""

from __future__ import annotations

import faulthandler
import importlib
import importlib.machinery
import importlib.util
import inspect
import logging
import os
import pkgutil
import subprocess
import sys
from pathlib import Path

import pytest

FUZZ_TIMEOUT_SECONDS = 300

# Classes whose methods need an instance built with arguments; other classes
# of a module are built without arguments when they allow it.
FACTORIES = {
    "quorix.config.credential_catalog.CredentialCatalog": lambda: _cls(
        "quorix.config.credential_catalog", "CredentialCatalog")("dev", profiles_dir="."),
    "quorix.federation.local_vault.LocalVault": lambda: _cls(
        "quorix.federation.local_vault", "LocalVault")(project_dir="."),
    "quorix.federation.optimizer.OptimizedExtraction": lambda: _cls(
        "quorix.federation.optimizer", "OptimizedExtraction")("c", [], [], None),
}

# Callables left out, with the reason.
SKIPPED: dict[str, str] = {}

# What must follow a call that succeeded, by the callable's contract.
AFTER_CALL = {
    # Returns holding the cache lock.
    "quorix.pipeline.ingest_stage.ingest_parquets_locked": lambda: _cls(
        "quorix.pipeline.ingest_stage", "release_lock_safe")(),
}


def _cls(module: str, name: str):
    return getattr(importlib.import_module(module), name)


def extension_modules() -> list[str]:
    import quorix

    names = []
    for info in pkgutil.walk_packages(quorix.__path__, "quorix."):
        spec = importlib.util.find_spec(info.name)
        if spec is not None and isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            names.append(info.name)
    return sorted(names)


def declared_modules() -> list[str]:
    """The modules the build declares: src/modules/CMakeLists.txt makes one
    of each src/modules/<subpackage>/<module>.cpp."""
    modules = Path(__file__).resolve().parents[1] / "src" / "modules"
    assert "${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp" in (modules / "CMakeLists.txt").read_text()
    return sorted(f"quorix.{path.parent.name}.{path.stem}" for path in modules.glob("*/*.cpp"))


def test_extension_modules_are_found():
    assert extension_modules() == declared_modules()


# Above the child's own bound, which names the call in progress.
@pytest.mark.timeout(FUZZ_TIMEOUT_SECONDS + 60)
@pytest.mark.parametrize("module", extension_modules())
def test_odd_arguments_never_crash(module, tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), PYTHONFAULTHANDLER="1")
    try:
        child = subprocess.run([sys.executable, __file__, module], cwd=tmp_path, env=env,
                               capture_output=True, text=True, errors="backslashreplace",
                               timeout=FUZZ_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired as exc:
        _fail_on_timeout(module, exc)
    failures = [line for line in child.stdout.splitlines() if line.startswith("FAIL ")]
    assert child.returncode == 0, (
        f"{module}: child ended with {child.returncode}; last call: {_last_call(child.stderr)}\n"
        + _crash_report(child.stderr))
    assert failures == []
    assert "calls" in child.stdout


def strategy_and_runner_classes() -> list[str]:
    """Every strategy and runner class of the extension modules, by path."""
    from dbt.task.base import BaseRunner

    from quorix.execution.base import ExecutionStrategy

    found = []
    for module in extension_modules():
        for name, value in sorted(vars(importlib.import_module(module)).items()):
            if (isinstance(value, type) and value.__module__ == module
                    and issubclass(value, (ExecutionStrategy, BaseRunner))):
                found.append(f"{module}.{name}")
    return found


def test_strategies_and_runners_are_found():
    assert {"quorix.execution.script_engine.ScriptEngineStrategy",
            "quorix.execution.remote_delegate.RemoteDelegateStrategy",
            "quorix.runners.node_executor.QuorixNodeExecutor"} <= set(strategy_and_runner_classes())


@pytest.mark.timeout(FUZZ_TIMEOUT_SECONDS + 60)
@pytest.mark.parametrize("class_path", strategy_and_runner_classes())
def test_missing_or_none_members_never_crash(class_path, tmp_path):
    """Contexts, models and manifests whose members are missing or None: the
    run fails as an ordinary error (the federated, object-store, remote and
    Python paths as their error result), never by ending the interpreter."""
    env = dict(os.environ, HOME=str(tmp_path), PYTHONFAULTHANDLER="1")
    try:
        child = subprocess.run([sys.executable, __file__, "--members", class_path], cwd=tmp_path,
                               env=env, capture_output=True, text=True, errors="backslashreplace",
                               timeout=FUZZ_TIMEOUT_SECONDS)
    except subprocess.TimeoutExpired as exc:
        _fail_on_timeout(class_path, exc)
    assert child.returncode == 0, (
        f"{class_path}: child ended with {child.returncode}; last call: "
        f"{_last_call(child.stderr)}\n" + _crash_report(child.stderr))
    assert [line for line in child.stdout.splitlines() if line.startswith("FAIL ")] == []
    assert "calls" in child.stdout


def _crash_report(stderr: str) -> str:
    """The end of the child's error output, or, after a sanitizer's finding
    (scripts/sanitize-tests.sh), the finding and its first frames."""
    starts = [at for at in (stderr.find("==ERROR: "), stderr.find("runtime error: ")) if at >= 0]
    return stderr[min(starts):][:3000] if starts else stderr[-3000:]


def _fail_on_timeout(what: str, exc: subprocess.TimeoutExpired) -> None:
    """Fails naming the call the child was in when it was ended, with the end
    of its error output."""
    progress = exc.stderr or b""
    if isinstance(progress, bytes):
        progress = progress.decode("utf-8", "backslashreplace")
    pytest.fail(f"{what}: no end after {FUZZ_TIMEOUT_SECONDS}s; last call: "
                f"{_last_call(progress)}\n" + progress[-3000:])


def _last_call(stderr: str) -> str:
    calls = [line for line in stderr.splitlines() if line.startswith("CALL ")]
    return calls[-1] if calls else "(none)"


# --- the child --------------------------------------------------------------


class _Label:
    """A value with a short name for the progress lines."""

    def __init__(self, name, value):
        self.name, self.value = name, value


def _odd_values() -> list[_Label]:
    hostile_output = {"type": "postgres", "host": "h\ud800", "user": b"u", "password": "p\x00w",
                      "port": 10**30, "dbname": {}, "schema": None}
    return [_Label(name, value) for name, value in [
        ("None", None), ("bytes", b"b\xff"), ("zero", 0), ("-1", -1), ("huge-int", 10**30),
        ("float", 1.5), ("nan", float("nan")), ("True", True), ("empty-list", []),
        ("list-surrogate", ["a\ud800b"]), ("empty-map", {}),
        ("map-odd-type", {"type": "a\ud800b", "path": "a\x00b"}), ("map-hostile", hostile_output),
        ("map-int-keys", {1: 2}), ("empty-text", ""), ("text-nul", "a\x00b"),
        ("text-surrogate", "a\ud800b"), ("text-escaped-byte", "\udcff"),
        ("text-10MB", "x" * 10_000_000), ("object", object()),
    ]]


def _parameters(func) -> list[str] | None:
    """Parameter names (without self), or None when they cannot be read."""
    nb_signature = getattr(getattr(func, "__func__", func), "__nb_signature__", None)
    if nb_signature:
        text = nb_signature[0][0]
        inner = text[text.index("(") + 1:]
        depth, current, params = 0, "", []
        for ch in inner:
            if ch in "[(":
                depth += 1
            elif ch in "])":
                if depth == 0:
                    break
                depth -= 1
            if ch == "," and depth == 0:
                params.append(current)
                current = ""
            else:
                current += ch
        if current.strip():
            params.append(current)
        names = [p.split(":")[0].split("=")[0].strip() for p in params]
        names = [n for n in names if n and not n.startswith("*")]
        if names and names[0] == "self" and hasattr(func, "__self__"):
            names = names[1:]
        return names
    try:
        signature = inspect.signature(func)
    except (TypeError, ValueError):
        return None
    return [p.name for p in signature.parameters.values()
            if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]


def _calls(arity: int, values: list[_Label]):
    if arity == 0:
        yield []
        return
    filler = _Label("'x'", "x")
    for value in values:
        yield [value] * arity
        if arity > 1:
            for position in range(arity):
                args = [filler] * arity
                args[position] = value
                yield args


class _FormattingHandler(logging.Handler):
    """Formats every record (as a real handler would) and drops it."""

    def emit(self, record):
        self.format(record)


def _fuzz_callable(qualname: str, func, values, out) -> int:
    if qualname in SKIPPED:
        return 0
    params = _parameters(func)
    if params is None:
        return 0
    count = 0
    for args in _calls(len(params), values):
        label = f"CALL {qualname}({', '.join(a.name for a in args)})"
        print(label, file=sys.stderr, flush=True)
        count += 1
        try:
            func(*[a.value for a in args])
            if qualname in AFTER_CALL:
                AFTER_CALL[qualname]()
        except SystemError as exc:  # an error state left wrong by native code
            out.append(f"FAIL {label[5:]}: SystemError: {exc!s:.300}")
        except Exception:
            pass
        except BaseException as exc:
            out.append(f"FAIL {label[5:]}: {type(exc).__name__} escaped")
    return count


def _public_callables(namespace: dict) -> list[tuple[str, object]]:
    return [(name, value) for name, value in sorted(namespace.items())
            if not name.startswith("_") and callable(value) and not isinstance(value, type)]


def fuzz(module_name: str) -> None:
    root = logging.getLogger()
    root.handlers[:] = [_FormattingHandler()]
    root.setLevel(logging.DEBUG)
    module = importlib.import_module(module_name)
    values = _odd_values()
    failures: list[str] = []
    total = 0
    for name, func in _public_callables(vars(module)):
        total += _fuzz_callable(f"{module_name}.{name}", func, values, failures)
    for name, cls in sorted(vars(module).items()):
        if not isinstance(cls, type) or cls.__module__ != module_name or name.startswith("_"):
            continue
        qualname = f"{module_name}.{name}"
        total += _fuzz_callable(qualname, cls, values, failures)
        factory = FACTORIES.get(qualname, cls)
        try:
            instance = factory()
        except Exception:
            continue
        for method_name, _ in _public_callables(dict(vars(cls))):
            total += _fuzz_callable(f"{qualname}.{method_name}", getattr(instance, method_name),
                                    values, failures)
    for line in failures:
        print(line)
    print(f"{total} calls")


class _Catalog:
    """A catalog with one output, "dev": a DuckDB file in the working directory."""

    def get_output_config(self, name):
        if name != "dev":
            raise RuntimeError(f"QUORIX101: no output {name!r}")
        return {"type": "duckdb", "path": os.path.abspath("target.duckdb")}


def _odd_members():
    """(contexts, models, manifests) whose members are missing or None; one of
    each is whole but for the resolution, so that the run gets as far as its
    resolution's target."""
    from types import SimpleNamespace as Record

    from quorix.execution.base import ExecutionContext

    run_config = Record(args=Record(project_dir=os.getcwd(), FULL_REFRESH=False),
                        target_name="dev")
    contexts = [
        _Label("all-None", ExecutionContext()),
        _Label("all-missing", ExecutionContext(
            resolution=Record(), credential_catalog=Record(), cache=Record(), config=Record(),
            adapter=Record())),
        _Label("resolution-None", ExecutionContext(credential_catalog=_Catalog(),
                                                   config=run_config)),
        _Label("resolution-members-None", ExecutionContext(
            resolution=Record(target=None, execution_path=None, remote_sources=None,
                              name=None, unique_id=None),
            credential_catalog=_Catalog(), config=run_config)),
        # A remote source without its connection.
        _Label("remote-source-without-connection", ExecutionContext(
            resolution=Record(target="dev", execution_path=None, name="m", unique_id="model.p.m",
                              remote_sources=[Record(source_unique_id="source.p.s.t")]),
            credential_catalog=_Catalog(), config=run_config)),
    ]
    code = "def model(dbt, session):\n    return session.sql('select 1 as a')\n"
    models = [
        _Label("None", None), _Label("missing", Record()),
        _Label("members-None", Record(name=None, config=None, raw_code=None, compiled_code=None,
                                      depends_on=None, refs=None, sources=None, schema=None,
                                      unique_id=None, get_materialization=lambda: None)),
        _Label("python-model", Record(name="m", config={}, schema="main", unique_id="model.p.m",
                                      raw_code=code, compiled_code="select 1 as a",
                                      depends_on=Record(nodes=[]), refs=[], sources=[],
                                      get_materialization=lambda: "table")),
    ]
    manifests = [_Label("None", None), _Label("missing", Record()),
                 _Label("members-None", Record(nodes=None, sources=None)),
                 _Label("empty", Record(nodes={}, sources={}))]
    return contexts, models, manifests


def _odd_instances(cls, contexts):
    """Instances of a strategy (one per context) or a runner (built as the
    framework builds it, then handed each context's members)."""
    from types import SimpleNamespace as Record

    from quorix.execution.base import ExecutionStrategy

    if issubclass(cls, ExecutionStrategy):
        return [_Label(ctx.name, cls(ctx.value)) for ctx in contexts]
    instances = []
    for ctx in contexts:
        members = ctx.value
        for config in (Record(), Record(target_name=None, args=None)):
            runner = cls(config, members.adapter, Record(name=None), 1, 1)
            context_of = _parameters(runner.set_quorix_context) or []
            if "resolution" in context_of:
                runner.set_quorix_context(members.resolution, None, members.cache,
                                          members.credential_catalog)
            else:
                runner.set_quorix_context(None, getattr(config, "target_name", None))
            instances.append(_Label(ctx.name, runner))
    return instances


def fuzz_members(class_path: str) -> None:
    logging.getLogger().handlers[:] = [_FormattingHandler()]
    logging.getLogger().setLevel(logging.DEBUG)
    module_name, _, class_name = class_path.rpartition(".")
    cls = getattr(importlib.import_module(module_name), class_name)
    contexts, models, manifests = _odd_members()
    # These paths turn every failure of a model run into an error result.
    must_return = class_name in {"FederatedEngineStrategy", "ObjectStoreEngineStrategy",
                                 "RemoteDelegateStrategy", "ScriptEngineStrategy"}
    failures: list[str] = []
    total = 0
    for instance in _odd_instances(cls, contexts):
        for model in models:
            for manifest in manifests:
                label = f"{class_path}({instance.name}).execute({model.name}, {manifest.name})"
                print(f"CALL {label}", file=sys.stderr, flush=True)
                total += 1
                try:
                    instance.value.execute(model.value, manifest.value)
                except SystemError as exc:
                    failures.append(f"FAIL {label}: SystemError: {exc!s:.300}")
                except Exception as exc:
                    if must_return:
                        failures.append(f"FAIL {label}: raised {type(exc).__name__}: {exc!s:.300}")
                except BaseException as exc:
                    failures.append(f"FAIL {label}: {type(exc).__name__} escaped")
    for line in failures:
        print(line)
    print(f"{total} calls")


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from quorix import runtime_env

    runtime_env.apply()
    # The stacks of a child that hangs, written before the parent ends it.
    faulthandler.dump_traceback_later(FUZZ_TIMEOUT_SECONDS - 10)
    if sys.argv[1] == "--members":
        fuzz_members(sys.argv[2])
    else:
        fuzz(sys.argv[1])
