"""Origin links: connection declarations read from a real project tree, and
their validation against the default target."""

from __future__ import annotations

import logging
import os
import textwrap

import pytest

from quorix.config import origin_links as ol

LOGGER = "quorix.config.origin_links"


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))


def sources(*entries: str) -> str:
    return "sources:\n" + "".join(f"  - {e}\n" for e in entries)


@pytest.fixture
def tree(tmp_path):
    proj = tmp_path / "proj"
    write(proj / "dbt_project.yml", 'model-paths: ["models", "absent", "more"]\n')
    m = proj / "models"
    write(m / "a.yml", sources(
        "{name: s1, connection: c1}",
        "{name: s2, connection: '', meta: {connection: m2}}",
        "{name: s3, connection: own, meta: {connection: no}, config: {connection: no}}",
        "{name: s4, meta: text, config: {connection: cfg4}}",
        "{connection: nameless}",
        "{name: s5, tables: [{name: t}]}",
        "{name: '', connection: empty-name}",
        "just-a-text",
        "{name: dup, connection: first}",
    ))
    write(m / "deeper" / "d.yaml", sources("{name: deep, connection: dc}"))
    write(m / ".hidden" / "h.yml", sources("{name: hidden, connection: hc}"))
    write(m / "UPPER.YML", sources("{name: upper, connection: x}"))
    write(m / "b.yml.bak", sources("{name: bak, connection: x}"))
    (m / "dir.yml").mkdir()
    write(m / "empty.yml", "")
    write(m / "list.yml", "- a\n- b\n")
    write(m / "nosources.yml", "version: 2\n")
    write(m / "srcmap.yml", "sources: {name: mapped, connection: x}\n")
    write(m / "broken.yml", "sources:\n  - {name: bad, password: hunter2\n")
    write(m / "multi.yml", "sources: []\n---\n" + sources("{name: multi, connection: x}"))
    (m / "latin.yml").write_bytes(sources("{name: latin, connection: x}").encode() + b"# \xff\n")
    write(tmp_path / "elsewhere" / "linked.yml", sources("{name: via_dir, connection: x}"))
    write(tmp_path / "file.yml", sources("{name: via_file_link, connection: fl}"))
    os.symlink(tmp_path / "elsewhere", m / "linked_dir")
    os.symlink(tmp_path / "file.yml", m / "link.yml")
    write(proj / "more" / "c.yaml", sources("{name: dup, connection: second}",
                                            "{name: later, connection: lc}"))
    return proj


EXPECTED = {
    "s1": "c1", "s2": "m2", "s3": "own", "s4": "cfg4", "dup": "second", "deep": "dc",
    "hidden": "hc", "via_file_link": "fl", "later": "lc",
}


def test_load_from_a_project_tree(tree, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        links = ol.load_origin_links(str(tree))
    assert links == EXPECTED
    # A name keeps the position of its first declaration and the last connection.
    names = list(links)
    assert names.index("dup") < names.index("later")
    lines = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    warnings = sorted(m for level, m in lines if level == logging.WARNING)
    assert warnings == [
        f"QUORIX: Skipping schema file {tree}/models/broken.yml: ParserError at line 3, column 1; "
        "its source connection declarations are ignored",
        f"QUORIX: Skipping schema file {tree}/models/latin.yml: UnicodeDecodeError at byte 44; "
        "its source connection declarations are ignored",
        f"QUORIX: Skipping schema file {tree}/models/multi.yml: ComposerError at line 2, "
        "column 1; its source connection declarations are ignored",
    ]
    assert lines[-1] == (
        logging.INFO,
        "QUORIX: Found 9 origin links: deep=dc, dup=second, hidden=hc, later=lc, s1=c1, s2=m2, "
        "s3=own, s4=cfg4, via_file_link=fl",
    )


def test_relative_project_dir_and_absolute_model_path(tree, monkeypatch):
    write(tree / "dbt_project.yml", f"model-paths: ['{tree / 'more'}']\n")
    monkeypatch.chdir(tree.parent)
    assert ol.load_origin_links("proj") == {"dup": "second", "later": "lc"}


@pytest.mark.parametrize(
    "project_file",
    [None, "", "model-paths: [unclosed\n", "name: x\n", "- a list\n", "a: 1\n---\nb: 2\n",
     "model-paths:\n"],
    ids=["none", "empty", "invalid", "no-key", "list", "two-docs", "null"],
)
def test_default_model_path(tmp_path, project_file):
    if project_file is not None:
        write(tmp_path / "dbt_project.yml", project_file)
    write(tmp_path / "models" / "s.yml", sources("{name: s, connection: c}"))
    write(tmp_path / "other" / "s.yml", sources("{name: o, connection: c}"))
    assert ol.load_origin_links(str(tmp_path)) == {"s": "c"}


def test_empty_model_paths_logs_nothing(tmp_path, caplog):
    write(tmp_path / "dbt_project.yml", "model-paths: []\n")
    write(tmp_path / "models" / "s.yml", sources("{name: s, connection: c}"))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert ol.load_origin_links(str(tmp_path)) == {}
    assert caplog.records == []


def test_extract_replaces_into_the_given_map(tmp_path):
    write(tmp_path / "s.yml", sources("{name: a, connection: new}", "{name: n, connection: 7}"))
    links = {"z": "kept", "a": "old"}
    assert ol._extract_connections_from_file(str(tmp_path / "s.yml"), links) is None
    assert list(links.items()) == [("z", "kept"), ("a", "new"), ("n", "7")]
    ol._extract_connections_from_file(str(tmp_path / "missing.yml"), links)
    assert len(links) == 3


def pg(host, port=5432):
    return {"type": "postgres", "host": host, "port": port}


PROFILES = {
    "junk": "not-a-map",
    "proj": {
        "target": "dev",
        "outputs": {
            "dev": pg("h1"), "dev_alias": pg("h1"), "dev_port": pg("h1", 5433),
            "other_host": pg("h2"), "sf": {"type": "snowflake", "account": "h1"},
            "empty": {},
        },
    },
}


def test_validate_reports_links_to_the_default_instance():
    links = {"a": "dev", "b": "dev_alias", "c": "dev_port", "d": "other_host", "e": "sf",
             "f": "nowhere", "g": "empty"}
    assert ol.validate_origin_links(links, PROFILES, "dev") == [
        f"QUORIX113: Source '{name}' has connection: '{conn}' which points to the same adapter "
        "type ('postgres') and hostname ('h1:5432') as the default target. Remove the "
        "connection: property — sources on the default adapter follow --target automatically "
        "for environment switching."
        for name, conn in [("a", "dev"), ("b", "dev_alias")]
    ]


def test_validate_same_type_without_identities_counts_as_same_instance():
    profiles = {"p": {"outputs": {"d": {"type": "duckdb"}, "e": {"type": "duckdb"}}}}
    assert len(ol.validate_origin_links({"s": "e"}, profiles, "d")) == 1


@pytest.mark.parametrize(
    "links, profiles, default",
    [
        ({}, PROFILES, "dev"),
        ({"a": "dev"}, PROFILES, "nowhere"),
        ({"a": "empty"}, PROFILES, "empty"),
        ({"a": "x"}, {"p": {"outputs": {"x": {"host": "h"}}}}, "x"),
        ({"a": "x"}, {"p": {"outputs": None}, "q": {}}, "x"),
    ],
    ids=["no-links", "default-undefined", "default-empty", "default-untyped", "no-outputs"],
)
def test_validate_without_findings(links, profiles, default):
    assert ol.validate_origin_links(links, profiles, default) == []


def test_get_origin_link():
    assert ol.get_origin_link("a", {"a": "c"}) == "c"
    assert ol.get_origin_link("b", {"a": "c"}) is None


def test_concurrent_loads_build_their_own_maps(tree, caplog):
    from concurrent.futures import ThreadPoolExecutor

    with caplog.at_level(logging.ERROR, logger=LOGGER), ThreadPoolExecutor(8) as pool:
        maps = list(pool.map(lambda _: ol.load_origin_links(str(tree)), range(16)))
    assert all(m == EXPECTED for m in maps)
    assert len({id(m) for m in maps}) == 16


def test_validate_passes_over_outputs_that_are_no_map():
    profiles = {"p": {"outputs": {"dev": {"type": "postgres", "host": "h"}, "text": "postgres://h",
                                  "listed": ["a"]}}}
    assert ol.validate_origin_links({"s": "text", "t": "listed"}, profiles, "dev") == []
    assert ol.validate_origin_links({"s": "dev"}, {"p": {"outputs": {"dev": "x"}}}, "dev") == []
