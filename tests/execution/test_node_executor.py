"""The node executor driven as dbt drives a model runner: built with the run
configuration, the adapter, the node and its index, handed its context, then
run on the compiled node and the manifest."""

from __future__ import annotations

import copy
import importlib
import logging
import subprocess
import sys
import types

import pytest

from .conftest import PUSH_DATABASES, PUSH_OUT

pytestmark = [pytest.mark.postgres, pytest.mark.sling]

LOGGER = "quorix.runners.node_executor"


@pytest.fixture(scope="module", autouse=True)
def script_engine():
    """The script engine's module; where it is not built, a stand-in that
    only shows which class the path table picks."""
    try:
        yield importlib.import_module("quorix.execution.script_engine")
        return
    except ImportError:
        pass
    from quorix.execution.base import ExecutionStrategy

    class ScriptEngineStrategy(ExecutionStrategy):
        def execute(self, model, manifest):
            raise AssertionError("stand-in of the script engine")

    stand_in = types.ModuleType("quorix.execution.script_engine")
    stand_in.__file__ = None
    stand_in.ScriptEngineStrategy = ScriptEngineStrategy
    sys.modules[stand_in.__name__] = stand_in
    yield stand_in
    del sys.modules[stand_in.__name__]


def executor_class():
    from quorix.runners.node_executor import QuorixNodeExecutor

    return QuorixNodeExecutor


def runner_for(project, name, cls=None, index=1):
    """A runner as dbt's graph runner builds it."""
    cls = cls or executor_class()
    return cls(project.config, project.adapter, project.node(name), index, len(project.manifest.nodes))


def with_context(runner, project, name, **overrides):
    context = dict(resolution=project.resolutions[project.uid(name)],
                   profiles=project.catalog.raw_profiles, cache=project.cache,
                   credential_catalog=project.catalog)
    context.update(overrides)
    runner.set_quorix_context(**context)
    return runner


def resolution(path):
    from quorix.config.placement_planner import ResolvedModel

    return ResolvedModel(model_unique_id="model.push.x", model_name="x", target="wh", execution_path=path)


def test_loading_the_module_loads_no_strategy():
    code = ("import sys, quorix.runners.node_executor as m;"
            "from dbt.task.run import ModelRunner;"
            "assert m.QuorixNodeExecutor.__bases__ == (ModelRunner,);"
            "print(sorted(n for n in sys.modules if n.startswith('quorix.')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         timeout=120)
    assert out.stdout.strip() == str(["quorix.config", "quorix.config.placement_planner",
                                      "quorix.runners", "quorix.runners.node_executor"])


def test_runner_without_context_is_the_stock_model_runner(push_project, caplog):
    caplog.set_level(logging.DEBUG, logger="quorix")
    runner = runner_for(push_project, "home_model")
    result = runner.run_with_hooks(push_project.manifest)
    assert result.status == "success", result.message
    assert push_project.warehouse("select count(*) from main.home_model") == [(3,)]
    assert [r for r in caplog.records if r.name.startswith("quorix")] == []


def test_each_path_runs_its_strategy(push_project, script_engine):
    from quorix.config.placement_planner import ExecutionPath
    from quorix.execution.federated_engine import FederatedEngineStrategy
    from quorix.execution.home_delegate import HomeDelegateStrategy
    from quorix.execution.remote_delegate import RemoteDelegateStrategy

    expected = {
        ExecutionPath.HOME_DELEGATE: HomeDelegateStrategy,
        ExecutionPath.REMOTE_DELEGATE: RemoteDelegateStrategy,
        ExecutionPath.SLING_DIRECT: FederatedEngineStrategy,
        ExecutionPath.FEDERATED_ENGINE: FederatedEngineStrategy,
        ExecutionPath.SCRIPT_ENGINE: script_engine.ScriptEngineStrategy,
        "no_such_path": HomeDelegateStrategy,
    }
    for path, cls in expected.items():
        runner = with_context(runner_for(push_project, "home_model"), push_project, "home_model",
                              resolution=resolution(path))
        strategy = runner._get_strategy(path)
        assert type(strategy) is cls, path
        ctx = strategy.ctx
        assert (ctx.resolution, ctx.credential_catalog, ctx.cache, ctx.config, ctx.adapter) == (
            runner._resolution, push_project.catalog, push_project.cache, push_project.config,
            push_project.adapter)
        # The stock model execution, bound to this runner.
        assert ctx.parent_execute.__self__ is runner
        assert ctx.parent_execute.__func__ is executor_class().__mro__[1].execute


@pytest.mark.parametrize("model, where, kind, rows", [
    ("home_model", "warehouse", "VIEW", 3),  # home pushdown: dbt's own view
    ("b_orders", "pg_b", "BASE TABLE", 5),  # remote pushdown on the model's own database
    ("fed_view", "warehouse", "BASE TABLE", 10),  # one remote source: a view coerced to a table
    ("fed_incr", "warehouse", "BASE TABLE", 10),  # one remote source, incremental
    ("py_model", "warehouse", "BASE TABLE", 5),  # a Python model: the script engine
])
def test_dispatch_as_the_graph_runner_runs_it(push_project, script_engine, model, where, kind,
                                              rows):
    if model == "py_model" and script_engine.__file__ is None:
        pytest.skip("the script engine is not built here")
    runner = with_context(runner_for(push_project, model), push_project, model)
    result = runner.run_with_hooks(push_project.manifest)
    assert result.status == "success", result.message
    if where == "warehouse":
        assert push_project.warehouse("select table_type from information_schema.tables"
                                      f" where table_name = '{model}'") == [(kind,)]
        assert push_project.warehouse(f"select count(*) from main.{model}") == [(rows,)]
    else:
        assert push_project.pg.execute(f"select count(*) from {PUSH_OUT}.{model}",
                                       dbname=PUSH_DATABASES[1]) == [(rows,)]


def test_ephemeral_federated_model_is_coerced_and_built(push_project, caplog):
    node = copy.deepcopy(push_project.compiled("fed_eph"))
    runner = with_context(runner_for(push_project, "fed_eph"), push_project, "fed_eph")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = runner.execute(node, push_project.manifest)
    assert result.status == "success", result.message
    assert result.message == "SELECT 4"
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "QUORIX001: Model 'fed_eph' is 'ephemeral' but requires cross-engine extraction."
        " Coercing to 'table'."]
    assert node.config["materialized"] == "table"
    assert push_project.warehouse("select count(*) from main.fed_eph") == [(4,)]


EXTRACTION = "requires cross-engine extraction"


@pytest.mark.parametrize("model, path, materialized, coerced", [
    ("fed_view", "SLING_DIRECT", "view", EXTRACTION),
    ("fed_eph", "FEDERATED_ENGINE", "ephemeral", EXTRACTION),
    ("fed_incr", "SLING_DIRECT", "incremental", None),
    # The remote pushdown builds tables too.
    ("b_view", "REMOTE_DELEGATE", "view",
     "is built on its target by the engine's pushdown, which creates tables"),
    ("b_incr", "REMOTE_DELEGATE", "incremental", None),
    ("b_view", "SCRIPT_ENGINE", "view", None),
])
def test_coercion_on_the_roads_that_build_tables(push_project, caplog, model, path, materialized,
                                                 coerced):
    from quorix.config.placement_planner import ExecutionPath

    dispatched = []

    class Recording(executor_class()):
        def _get_strategy(self, path):
            dispatched.append(path)
            return types.SimpleNamespace(execute=lambda model, manifest: "result")

    node = copy.deepcopy(push_project.node(model))
    node.config["materialized"] = materialized  # as parsed; an earlier run may have coerced it
    runner = with_context(runner_for(push_project, model, cls=Recording), push_project, model,
                          resolution=resolution(ExecutionPath[path]))
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert runner.execute(node, push_project.manifest) == "result"
    assert dispatched == [ExecutionPath[path]]
    assert node.config["materialized"] == ("table" if coerced else materialized)
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert warnings == ([f"QUORIX001: Model '{model}' is '{materialized}' but {coerced}."
                         " Coercing to 'table'."] if coerced else [])


def test_set_quorix_context_by_position_or_keyword_replaces_all_four(push_project):
    runner = runner_for(push_project, "home_model")
    assert (runner._resolution, runner._profiles, runner._cache, runner._credential_catalog) == (
        None, None, None, None)
    runner.set_quorix_context("r", {"p": {}}, "c", "k")
    assert (runner._resolution, runner._profiles, runner._cache, runner._credential_catalog) == (
        "r", {"p": {}}, "c", "k")
    runner.set_quorix_context(resolution="r2", cache="c2")
    assert (runner._resolution, runner._profiles, runner._cache, runner._credential_catalog) == (
        "r2", None, "c2", None)
    # Another runner of the class is untouched.
    assert runner_for(push_project, "home_model")._resolution is None


class Untouchable(dict):
    def __getattribute__(self, name):
        raise AssertionError("the raw profiles must not be read")


def test_injected_catalog_is_used_and_no_stand_by_is_built(push_project):
    from quorix.config.placement_planner import ExecutionPath

    runner = with_context(runner_for(push_project, "home_model"), push_project, "home_model",
                          profiles=Untouchable())
    assert runner._get_strategy(ExecutionPath.HOME_DELEGATE).ctx.credential_catalog is \
        push_project.catalog


RAW = {
    "config": {"send_anonymous_usage_stats": False},  # a settings block: no target, no outputs
    "broken": "not a map",
    "first": {"target": "dev", "outputs": {
        "dev": {"type": "duckdb", "path": "a.duckdb", "nested": {"k": 1}},
        "odd": "not a map",
        "typeless": {"host": "h"},
    }},
    "second": {"target": "prod", "outputs": {
        "dev": {"type": "postgres"},
        "odd": {"type": "sqlite"},
        "prod_only": {"type": "postgres", "host": "p"},
    }},
}


@pytest.mark.parametrize("name, expected", [
    ("dev", {"type": "duckdb", "path": "a.duckdb", "nested": {"k": 1}}),  # the first profile wins
    ("odd", {"type": "sqlite"}),  # an output that is no map is passed over
    ("typeless", {"type": "", "host": "h"}),
    ("prod_only", {"type": "postgres", "host": "p"}),
])
def test_stand_by_catalog_walks_every_profile(push_project, name, expected):
    runner = with_context(runner_for(push_project, "home_model"), push_project, "home_model",
                          profiles=RAW, credential_catalog=None)
    standby = runner._build_compat_provider()
    assert (standby.default_target, standby.active_target) == ("dev", push_project.config.target_name)
    assert standby.raw_profiles is RAW
    found = standby.get_output_config(name)
    assert found == expected
    found["type"] = "changed"
    found["added"] = True
    assert "added" not in standby.get_output_config(name)
    # The strategies receive the stand-by when no catalog was injected.
    from quorix.config.placement_planner import ExecutionPath

    ctx = runner._get_strategy(ExecutionPath.HOME_DELEGATE).ctx
    assert ctx.credential_catalog.get_output_config(name) == expected


@pytest.mark.parametrize("profiles", [None, {}])
def test_stand_by_catalog_without_profiles(push_project, profiles):
    runner = with_context(runner_for(push_project, "home_model"), push_project, "home_model",
                          profiles=profiles, credential_catalog=None)
    standby = runner._build_compat_provider()
    in_force = push_project.config.target_name
    assert (standby.default_target, standby.active_target, standby.raw_profiles) == (
        in_force, in_force, {})
    with pytest.raises(RuntimeError, match="^QUORIX101: Connection 'wh' not found in profiles.yml$"):
        standby.get_output_config("wh")


def test_stand_by_default_target_is_the_first_profile_that_names_one(push_project):
    from quorix.runners.node_executor import _CompatProvider

    assert _CompatProvider({"a": {"outputs": {}}, "b": {"target": ""}, "c": {"target": "x"}},
                           "in_force").default_target == ""
