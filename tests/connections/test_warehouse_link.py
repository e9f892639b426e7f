"""The warehouse link with the real dbt-postgres and dbt-duckdb plugins."""

from __future__ import annotations

import logging

import pytest

from quorix.connections.warehouse_link import (get_relation_class, load_adapter_plugin,
                                               render_relation, rerender_source_refs)

LOGGER = "quorix.connections.warehouse_link"


def test_plugins_and_relation_classes():
    assert load_adapter_plugin("postgres") is True
    assert get_relation_class("postgres").__name__ == "PostgresRelation"
    assert get_relation_class("duckdb").__name__ == "DuckDBRelation"


def test_missing_plugin(caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert get_relation_class("nosuchwarehouse") is None
        assert render_relation("nosuchwarehouse", "s", "t") is None
        assert rerender_source_refs("select 1 from s.t", [("", "s", "t")], "nosuchwarehouse") == \
            "select 1 from s.t"
    assert {r.getMessage() for r in caplog.records} == {
        "Could not load adapter plugin 'nosuchwarehouse'"}


@pytest.mark.parametrize("adapter_type", ["postgres", "duckdb"])
def test_render_relation(adapter_type):
    assert render_relation(adapter_type, "public", "orders") == '"public"."orders"'
    assert render_relation(adapter_type, schema="public", identifier="orders", database="db") == \
        '"db"."public"."orders"'


SQL_CASES = [
    pytest.param('select * from "db"."raw"."orders" o join raw.orders p on 1=1',
                 [("db", "raw", "orders")],
                 'select * from "raw"."orders" o join raw.orders p on 1=1',
                 id="quoted-three-part-wins-plain-two-part-stays"),
    pytest.param("select * from db.raw.orders", [("db", "raw", "orders")],
                 'select * from "raw"."orders"', id="plain-three-part-whole"),
    pytest.param("select * from raw.orders", [("", "raw", "orders")],
                 'select * from "raw"."orders"', id="no-database-two-part"),
    pytest.param("select * from raw.orders", [(None, None, "orders")],
                 "select * from raw.orders", id="no-schema-no-candidates"),
    pytest.param("select * from RAW.orders", [("", "raw", "orders")],
                 "select * from RAW.orders", id="other-case-not-matched"),
    pytest.param("select * from raw.orders_archive, raw.orders", [("", "raw", "orders")],
                 'select * from raw.orders_archive, "raw"."orders"', id="longer-name-untouched"),
    pytest.param("select 'raw.orders' as s, x from raw.orders -- raw.orders\n/* raw.orders */",
                 [("", "raw", "orders")],
                 "select 'raw.orders' as s, x from \"raw\".\"orders\" -- raw.orders\n/* raw.orders */",
                 id="literals-and-comments-untouched"),
    pytest.param("select * from other.raw.orders join raw.orders", [("", "raw", "orders")],
                 'select * from other.raw.orders join "raw"."orders"', id="tail-of-longer-name"),
    pytest.param("select * from a.t join b.t", [("", "a", "t"), ("", "b", "t")],
                 'select * from "a"."t" join "b"."t"', id="two-nodes"),
    pytest.param("select * from a.t", [], "select * from a.t", id="no-nodes"),
]


@pytest.mark.parametrize("sql, nodes, expected", SQL_CASES)
@pytest.mark.parametrize("adapter_type", ["postgres", "duckdb"])
def test_rerender_source_refs(adapter_type, sql, nodes, expected):
    assert rerender_source_refs(sql, nodes, adapter_type) == expected


def test_second_node_sees_the_first_nodes_rendering():
    # The first node's rendering contains "a"."t", the second node's quoted form.
    sql = "select * from x.a.t"
    nodes = [("x", "a", "t"), ("", "a", "t")]
    assert rerender_source_refs(sql, nodes, "postgres") == 'select * from "a"."t"'


def test_bad_nodes_raise(monkeypatch):
    with pytest.raises(ValueError, match="exactly three items"):
        rerender_source_refs("select 1", [("db", "raw")], "postgres")

    from dbt.adapters.factory import FACTORY

    class Refusing:
        @classmethod
        def create(cls, **parts):
            raise RuntimeError(f"cannot render {parts}")

    monkeypatch.setattr(FACTORY, "get_relation_class_by_name", lambda name: Refusing)
    # Rendered even for a node without candidates: its error surfaces.
    with pytest.raises(RuntimeError, match="'database': None, 'schema': '', 'identifier': 't'"):
        rerender_source_refs("select 1", [("db", "", "t")], "postgres")
