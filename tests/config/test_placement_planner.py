"""Placement planner: targets and execution paths of the models of a real
dbt manifest, and the rules that a real project cannot show on its own."""

from __future__ import annotations

import logging
from types import SimpleNamespace as NS

import pytest

from quorix.config import placement_planner as pp
from quorix.config.credential_catalog import CredentialCatalog
from quorix.config.origin_links import load_origin_links

P = pp.ExecutionPath
LOGGER = "quorix.config.placement_planner"


def _src(table, source, connection, schema=None, identifier=None):
    return pp.RemoteSource(
        source_unique_id=f"source.proj.{source}.{table}",
        source_name=source,
        table_name=table,
        connection=connection,
        schema=schema or source,
        identifier=identifier or table,
    )


T1 = _src("t1", "src_top", "other")
T2 = _src("t2", "src_meta", "other")
T3 = _src("t3", "src_cfg", "other", identifier="t3_raw")
T4_DEV = _src("t4", "src_local", "dev", schema="raw")
HOME = "model.proj.m_home"


@pytest.fixture(scope="module")
def project(dbt_project):
    root, manifest = dbt_project
    catalog = CredentialCatalog("dev", profiles_dir=str(root), project_dir=str(root))
    links = load_origin_links(str(root))
    return manifest, links, catalog.all_outputs


def test_origin_links_of_the_project_hold_all_three_declaration_places(project):
    _, links, _ = project
    assert links == {"src_meta": "other", "src_cfg": "other", "src_top": "other"}


# model -> (target, path, remote sources, remote refs)
DEFAULT_RUN = {
    "m_home": ("dev", P.HOME_DELEGATE, [], []),
    "m_seed": ("dev", P.HOME_DELEGATE, [], []),
    "m_one": ("dev", P.SLING_DIRECT, [T1], []),
    "m_two": ("dev", P.FEDERATED_ENGINE, [T3, T2], []),
    "m_other": ("other", P.REMOTE_DELEGATE, [], []),
    "m_lake": ("lake", P.FEDERATED_ENGINE, [], [HOME]),
    "m_py": ("dev", P.SCRIPT_ENGINE, [T1], [HOME]),
    "m_after_other": ("dev", P.SLING_DIRECT, [], ["model.proj.m_other"]),
}
CLI_OTHER = {
    "m_home": ("other", P.SLING_DIRECT, [T4_DEV], []),
    "m_seed": ("other", P.REMOTE_DELEGATE, [], []),
    "m_one": ("other", P.REMOTE_DELEGATE, [], []),
    "m_two": ("other", P.REMOTE_DELEGATE, [], []),
    "m_other": ("other", P.REMOTE_DELEGATE, [], []),
    "m_lake": ("other", P.REMOTE_DELEGATE, [], []),
    "m_py": ("other", P.SCRIPT_ENGINE, [T1], [HOME]),
    "m_after_other": ("other", P.REMOTE_DELEGATE, [], []),
}
CLI_DEV = {
    **DEFAULT_RUN,
    "m_other": ("dev", P.SLING_DIRECT, [T3], []),
    "m_lake": ("dev", P.HOME_DELEGATE, [], []),
    "m_after_other": ("dev", P.HOME_DELEGATE, [], []),
}
NO_PROFILES = {**DEFAULT_RUN, "m_lake": ("lake", P.SLING_DIRECT, [], [HOME])}


@pytest.mark.parametrize(
    "cli_target, with_profiles, expected",
    [
        (None, True, DEFAULT_RUN),
        ("other", True, CLI_OTHER),
        ("dev", True, CLI_DEV),
        (None, False, NO_PROFILES),
    ],
    ids=["default", "cli-other", "cli-default", "no-output-map"],
)
def test_resolve_all_models_on_a_parsed_project(project, cli_target, with_profiles, expected):
    manifest, links, outputs = project
    resolved = pp.resolve_all_models(
        manifest, "dev", links, cli_target, outputs if with_profiles else None
    )
    # Every model node, keyed by unique id; the seed is left out.
    assert set(resolved) == {f"model.proj.{name}" for name in expected}
    for name, (target, path, sources, refs) in expected.items():
        got = resolved[f"model.proj.{name}"]
        # The order of the remote sources is the model's dependency order.
        order = manifest.nodes[got.model_unique_id].depends_on.nodes
        sources = sorted(sources, key=lambda s: order.index(s.source_unique_id))
        assert (got.model_name, got.target, got.execution_path) == (name, target, path), name
        assert (got.remote_sources, got.remote_refs) == (sources, refs), name
        assert type(got) is pp.ResolvedModel
        assert all(type(s) is pp.RemoteSource for s in got.remote_sources)


def test_log_lines_of_a_parsed_project(project, caplog):
    manifest, links, outputs = project
    with caplog.at_level(logging.INFO, logger=LOGGER):
        resolved = pp.resolve_all_models(manifest, "dev", links, None, outputs)
    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    counts: dict[str, int] = {}
    for resolution in resolved.values():
        key = resolution.execution_path.value
        counts[key] = counts.get(key, 0) + 1
    assert sorted(lines[:-1]) == [
        "QUORIX [m_lake]: bucket target 'lake' → forced extraction path",
        "QUORIX [m_py]: Python model → forced SCRIPT_ENGINE path",
    ]
    assert lines[-1] == f"QUORIX resolved 8 models: {counts}"


# --- rules on small hand-made nodes ---------------------------------------


def node(name="m", deps=(), target=None, extra=None, language="sql", **kw):
    fields = dict(
        name=name,
        unique_id=f"model.p.{name}",
        resource_type="model",
        config=NS(target=target, _extra=extra or {}),
        depends_on=NS(nodes=list(deps)),
        language=language,
    )
    fields.update(kw)
    return NS(**fields)


def source(source_name, name="t", schema="s", identifier="t_id"):
    return NS(source_name=source_name, name=name, schema=schema, identifier=identifier)


def manifest(*nodes, sources=None):
    return NS(nodes={n.unique_id: n for n in nodes}, sources=sources or {})


SOURCES = {
    "source.p.decl.t": source("decl"),
    "source.p.free.t": source("free"),
    "source.p.mine.t": source("mine"),
}
LINKS = {"decl": "warehouse", "mine": "dev"}
UP_DEV = node("up_dev")
UP_WH = node("up_wh", target="warehouse")


def remote(name, connection):
    return pp.RemoteSource(
        source_unique_id=f"source.p.{name}.t",
        source_name=name,
        table_name="t",
        connection=connection,
        schema="s",
        identifier="t_id",
    )


@pytest.mark.parametrize(
    "model, cli, profiles, expected",
    [
        (node(), None, None, ("dev", P.HOME_DELEGATE, [], [])),
        (node(target="", extra={"target": "x"}), None, None, ("x", P.REMOTE_DELEGATE, [], [])),
        (node(target="y", extra={"target": "x"}), None, None, ("y", P.REMOTE_DELEGATE, [], [])),
        (node(target="y"), "c", None, ("c", P.REMOTE_DELEGATE, [], [])),
        (
            node(deps=["source.p.free.t", "source.p.mine.t"]),
            None, None, ("dev", P.HOME_DELEGATE, [], []),
        ),
        (
            node(deps=["source.p.decl.t", "source.p.free.t"]),
            None, None, ("dev", P.SLING_DIRECT, [remote("decl", "warehouse")], []),
        ),
        (
            node(target="warehouse", deps=["source.p.free.t"]),
            None, None, ("warehouse", P.SLING_DIRECT, [remote("free", "dev")], []),
        ),
        (
            node(target="warehouse", deps=["source.p.decl.t"]),
            None, None, ("warehouse", P.REMOTE_DELEGATE, [], []),
        ),
        (
            node(deps=["source.p.decl.t", "model.p.up_wh"]),
            None, None,
            ("dev", P.FEDERATED_ENGINE, [remote("decl", "warehouse")], ["model.p.up_wh"]),
        ),
        (
            node(deps=["source.p.decl.t", "source.p.decl.t"]),
            None, None, ("dev", P.FEDERATED_ENGINE, [remote("decl", "warehouse")] * 2, []),
        ),
        # Command-line target: undeclared sources come from the default
        # output, every upstream model lives on the target too (and is
        # fetched, as the model is computed in the cache).
        (
            node(deps=["source.p.free.t", "source.p.decl.t", "model.p.up_dev", "model.p.up_wh"]),
            "warehouse", None,
            ("warehouse", P.SLING_DIRECT, [remote("free", "dev")],
             ["model.p.up_dev", "model.p.up_wh"]),
        ),
        (node(deps=["source.p.free.t"]), "dev", None, ("dev", P.HOME_DELEGATE, [], [])),
        # Missing manifest entries and other kinds of dependency are ignored.
        (
            node(deps=["source.p.gone.t", "model.p.gone", "seed.p.s", "snapshot.p.x"]),
            None, None, ("dev", P.HOME_DELEGATE, [], []),
        ),
        # An upstream model's target set through config() sits in _extra.
        (
            node(deps=["model.p.up_extra"]),
            None, None, ("dev", P.SLING_DIRECT, [], ["model.p.up_extra"]),
        ),
        # Python models: forced collection, also a missing upstream model.
        (node(language="python"), None, None, ("dev", P.SCRIPT_ENGINE, [], [])),
        (
            node(language="python", deps=["source.p.free.t", "model.p.up_dev", "model.p.gone",
                                          "source.p.gone.t"]),
            None, None,
            ("dev", P.SCRIPT_ENGINE, [remote("free", "dev")], ["model.p.up_dev", "model.p.gone"]),
        ),
        (
            node(language="python", target="lake"), None, {"lake": {"type": "s3"}},
            ("lake", P.SCRIPT_ENGINE, [], []),
        ),
        (node(language="Python"), None, None, ("dev", P.HOME_DELEGATE, [], [])),
        # Buckets: recognised only through the output map.
        (
            node(target="lake"), None, {"lake": {"type": "s3"}},
            ("lake", P.FEDERATED_ENGINE, [], []),
        ),
        (
            node(deps=["source.p.mine.t", "source.p.decl.t", "model.p.up_dev", "model.p.up_dev"]),
            None, {"dev": {"type": "gcs"}},
            (
                "dev", P.FEDERATED_ENGINE,
                [remote("decl", "warehouse"), remote("mine", "dev")], ["model.p.up_dev"],
            ),
        ),
        (node(target="lake"), None, None, ("lake", P.REMOTE_DELEGATE, [], [])),
        (node(), None, {"dev": {"type": "S3"}}, ("dev", P.HOME_DELEGATE, [], [])),
        (node(target="lake"), None, {"dev": {}}, ("lake", P.REMOTE_DELEGATE, [], [])),
    ],
    ids=[
        "plain", "extra-target", "config-target-wins", "cli-wins", "local-sources",
        "one-declared", "undeclared-off-default", "declared-on-own-target", "source-and-ref",
        "repeated-source", "cli-other", "cli-default", "missing-and-other-kinds", "upstream-extra",
        "python-bare", "python-forced", "python-on-bucket", "language-case", "bucket-bare",
        "bucket-forced", "bucket-without-map", "type-case", "target-not-in-map",
    ],
)
def test_resolve_model_path_rules(model, cli, profiles, expected):
    up_extra = node("up_extra", extra={"target": "warehouse"})
    m = manifest(model, UP_DEV, UP_WH, up_extra, sources=SOURCES)
    got = pp.resolve_model_path(model, m, "dev", LINKS, cli, profiles)
    assert (got.target, got.execution_path, got.remote_sources, got.remote_refs) == expected
    assert (got.model_unique_id, got.model_name) == (model.unique_id, model.name)


def test_node_without_name_or_unique_id_and_absent_attributes():
    bare = NS()
    got = pp.resolve_model_path(bare, NS(), "dev", {})
    assert got.model_name == got.model_unique_id == str(bare)
    assert (got.target, got.execution_path) == ("dev", P.HOME_DELEGATE)
    named = NS(name="n", depends_on=NS(nodes=["source.p.decl.t"]))
    got = pp.resolve_model_path(named, NS(sources={"source.p.decl.t": NS()}), "dev", {})
    # A source node without attributes: empty source name, undeclared.
    assert got.model_unique_id == "n" and got.remote_sources == []


def test_read_failures_reach_the_caller():
    with pytest.raises(AttributeError):  # a source dependency, no manifest sources
        pp.resolve_model_path(node(deps=["source.p.x.t"]), NS(nodes={}), "dev", {})
    with pytest.raises(TypeError, match="dependency id must be text"):
        pp.resolve_model_path(node(deps=[42]), manifest(), "dev", {})
    with pytest.raises(AttributeError):
        pp.resolve_all_models(NS(), "dev", {})


def test_bucket_test_is_bound_at_call_time(monkeypatch):
    from quorix.extraction import endpoint_translator

    monkeypatch.setattr(endpoint_translator, "is_bucket_type", lambda t: t == "warehouse-ish")
    got = pp.resolve_model_path(node(), manifest(), "dev", {}, None, {"dev": {"type": "warehouse-ish"}})
    assert got.execution_path is P.FEDERATED_ENGINE


def test_summary_line_counts_in_first_appearance_order(caplog):
    m = manifest(
        node("a"), node("b", target="lake"), node("c"),
        NS(unique_id="seed.p.s", resource_type="seed"), NS(unique_id="x", name="x"),
    )
    with caplog.at_level(logging.INFO, logger=LOGGER):
        resolved = pp.resolve_all_models(m, "dev", {}, None, {"lake": {"type": "filesystem"}})
        empty = pp.resolve_all_models(manifest(), "dev", {})
    assert list(resolved) == ["model.p.a", "model.p.b", "model.p.c"]
    assert empty == {}
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER][-2:] == [
        "QUORIX resolved 3 models: {'home_delegate': 2, 'federated_engine': 1}",
        "QUORIX resolved 0 models: {}",
    ]


def test_records_and_paths():
    a = pp.ResolvedModel(model_unique_id="u", model_name="m", target="t",
                         execution_path=P.SLING_DIRECT)
    b = pp.ResolvedModel(model_unique_id="u", model_name="m", target="t",
                         execution_path=P.SLING_DIRECT)
    assert a == b and a.remote_sources is not b.remote_sources
    a.remote_refs.append("model.p.x")
    assert b.remote_refs == [] and a != b
    s = pp.RemoteSource(source_unique_id="source.a.b", source_name="b", table_name="t",
                        connection="c")
    assert (s.schema, s.identifier) == (None, None)
    with pytest.raises(TypeError):
        pp.RemoteSource(source_unique_id="source.a.b", source_name="b", table_name="t")
    assert P.SLING_DIRECT != "sling_direct" and P.SLING_DIRECT.value == "sling_direct"
    assert [m.value for m in P] == [
        "home_delegate", "remote_delegate", "sling_direct", "federated_engine", "script_engine",
    ]
    assert {P.SCRIPT_ENGINE: 1}[P["SCRIPT_ENGINE"]] == 1
    assert P.__doc__ == "The execution path for a model."
    assert pp.ResolvedModel.__doc__ == "Resolution result for a single model."
    assert pp.RemoteSource.__doc__ == (
        "A source that lives on a different connection than the model's target."
    )


@pytest.mark.parametrize("deps, path, refs", [
    # Computed in the cache: the seed and the model on its own target are
    # fetched too; an ephemeral model has no table to fetch.
    (["source.p.decl.t", "seed.p.s", "model.p.up_dev", "model.p.eph"], P.SLING_DIRECT,
     ["model.p.up_dev", "seed.p.s"]),
    (["source.p.decl.t", "source.p.decl.t", "seed.p.s"], P.FEDERATED_ENGINE, ["seed.p.s"]),
    # Pushed down: nothing on its own target is fetched.
    (["source.p.free.t", "seed.p.s", "model.p.up_dev"], P.HOME_DELEGATE, []),
], ids=["direct", "federated", "home"])
def test_local_inputs_of_a_model_computed_in_the_cache(deps, path, refs):
    seed = NS(name="s", unique_id="seed.p.s", resource_type="seed", config=NS(target=None))
    eph = node("eph")
    eph.config.materialized = "ephemeral"
    model = node(deps=deps)
    got = pp.resolve_model_path(model, manifest(model, UP_DEV, eph, seed, sources=SOURCES),
                                "dev", LINKS, None, None)
    assert (got.execution_path, sorted(got.remote_refs)) == (path, refs)


@pytest.mark.parametrize("model, cli, path, sources, refs", [
    # A seed lives on the target in force: fetched by a model elsewhere.
    (node(target="warehouse", deps=["seed.p.s"]), None, P.SLING_DIRECT, [], ["seed.p.s"]),
    (node(target="warehouse", deps=["seed.p.s"]), "warehouse", P.REMOTE_DELEGATE, [], []),
    (node(deps=["seed.p.s"]), None, P.HOME_DELEGATE, [], []),
    # An ephemeral model stands for its own inputs (its SQL is inlined),
    # through ephemeral models in turn; an input reached twice counts once.
    (node(target="warehouse", deps=["model.p.eph_decl"]), None, P.REMOTE_DELEGATE, [], []),
    (node(target="warehouse", deps=["model.p.eph_seed"]), None, P.SLING_DIRECT, [],
     ["seed.p.s"]),
    (node(target="warehouse", deps=["model.p.eph_free", "source.p.free.t"]), None,
     P.SLING_DIRECT, [remote("free", "dev")], []),
    (node(deps=["model.p.eph_free"]), None, P.HOME_DELEGATE, [], []),
    (node(deps=["model.p.eph_decl", "model.p.up_dev"]), None, P.SLING_DIRECT,
     [remote("decl", "warehouse")], ["model.p.up_dev"]),
], ids=["seed-elsewhere", "seed-on-cli-target", "seed-at-home", "ephemeral-over-own-source",
        "ephemeral-over-seed", "ephemeral-input-once", "ephemeral-at-home", "ephemeral-remote"])
def test_seeds_and_ephemeral_models_as_inputs(model, cli, path, sources, refs):
    seed = NS(name="s", unique_id="seed.p.s", resource_type="seed", config=NS(target=None))

    def ephemeral(name, deps):
        eph = node(name, deps=deps)
        eph.config.materialized = "ephemeral"
        return eph

    nodes = [ephemeral("eph_decl", ["source.p.decl.t"]),
             ephemeral("eph_seed", ["model.p.eph_inner"]),
             ephemeral("eph_inner", ["seed.p.s", "model.p.eph_seed"]),  # a cycle ends
             ephemeral("eph_free", ["source.p.free.t"]), UP_DEV, seed]
    got = pp.resolve_model_path(model, manifest(model, *nodes, sources=SOURCES), "dev", LINKS, cli,
                                None)
    assert (got.execution_path, got.remote_sources, got.remote_refs) == (path, sources, refs)


# ---------------------------------------------------------------- names one target holds apart

OUTPUTS = {"dev": {"type": "duckdb", "schema": "main"}, "wh2": {"type": "duckdb", "schema": "main"},
           "pg": {"type": "postgres", "schema": "s"}, "pg2": {"type": "postgres", "schema": "s"}}


def written(name, alias, target, path=P.FEDERATED_ENGINE, schema="main"):
    model = node(name, alias=alias, schema=schema, database="db",
                 original_file_path=f"models/{name}.sql",
                 config=NS(target=target, _extra={}, materialized="table"))
    return model, pp.ResolvedModel(model.unique_id, name, target, path)


@pytest.mark.parametrize("in_force, target, refused", [
    ("dev", "dev", True),    # DuckDB holds Dup and dup as one table, the target in force too
    ("dev", "wh2", True),
    ("pg", "pg", False),     # PostgreSQL holds both: dbt quotes them
    ("dev", "pg2", False),
])
def test_aliases_that_differ_only_in_case(in_force, target, refused):
    (a, ra), (b, rb) = written("a", "Dup", target), written("b", "dup", target)
    refusal = pp.shared_table_refusal(manifest(a, b), {a.unique_id: ra, b.unique_id: rb},
                                      OUTPUTS, in_force)
    if not refused:
        assert refusal is None
        return
    table = "main" if target == "dev" else OUTPUTS[target]["schema"]
    assert refusal == (
        f"model 'a' (models/a.sql) and model 'b' (models/b.sql) are both written to {table}.dup "
        f"on target '{target}' ({table}.Dup and {table}.dup are one table there: the target does "
        "not tell names apart by the case of their letters): one table or object holds the rows "
        "of one node; give one of them another alias or target")


# A seed is loaded by the engine wherever it goes; a model on dbt's own road
# is built by dbt, whatever its name.
@pytest.mark.parametrize("schema, path, expected", [
    ("main_sch x", P.FEDERATED_ENGINE, ["model.p.m", "seed.p.s"]),
    ("main_sch.x", P.SCRIPT_ENGINE, ["model.p.m", "seed.p.s"]),
    ("main_{target_schema}", P.SLING_DIRECT, ["model.p.m", "seed.p.s"]),
    ("main_sch x", P.HOME_DELEGATE, ["seed.p.s"]),
    ("main_sch", P.FEDERATED_ENGINE, []),
])
def test_nodes_refused_for_their_names_on_the_target_in_force(schema, path, expected):
    model, resolution = written("m", "m", "dev", path=path, schema=schema)
    seed = NS(name="s", unique_id="seed.p.s", resource_type="seed", schema=schema, alias="s",
              original_file_path="seeds/s.csv", config=NS(materialized="seed"))
    assert pp.name_refused_nodes(manifest(model, seed), {model.unique_id: resolution}, OUTPUTS,
                                 "dev", "dev") == expected
