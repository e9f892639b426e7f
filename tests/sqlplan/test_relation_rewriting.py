"""Relation rewriting of compiled model SQL: whole names only, longest first,
never inside string literals or comments."""

from __future__ import annotations

import duckdb
import pytest

from quorix.pipeline.query_reshaper import (
    apply_replacements,
    build_ref_replacements,
    build_source_replacements,
    rewrite_this,
)


@pytest.mark.parametrize(
    "sql, nodes, expected",
    [
        pytest.param(
            "select * from raw.orders join raw.orders_archive using (id)",
            [("", "raw", "orders", "crm__orders"), ("", "raw", "orders_archive", "legacy__orders_archive")],
            {"raw.orders": "crm__orders", "raw.orders_archive": "legacy__orders_archive"},
            id="two-sources-one-schema",
        ),
        pytest.param(
            'select * from "wh"."raw"."orders" o join raw.orders p using (id)',
            [("wh", "raw", "orders", "crm__orders")],
            {'"wh"."raw"."orders"': "crm__orders"},
            id="first-form-in-standard-order-wins",
        ),
        pytest.param(
            "select * from raw.orders_archive",
            [("", "raw", "orders", "crm__orders")],
            {},
            id="prefix-of-a-longer-name-is-not-found",
        ),
        pytest.param(
            'select * from other."raw"."orders"',
            [(None, "raw", "orders", "crm__orders")],
            {},
            id="tail-of-a-longer-qualified-name-is-not-found",
        ),
        pytest.param(
            "select 'raw.orders' as s -- raw.orders\n/* raw.orders */ from x",
            [("", "raw", "orders", "crm__orders")],
            {},
            id="literal-and-comments-are-not-found",
        ),
        pytest.param(
            "select * from RAW.ORDERS",
            [("", "raw", "orders", "crm__orders")],
            {},
            id="other-letter-case-is-not-found",
        ),
        pytest.param(
            "select * from raw.orders",
            [("", "", "orders", "a__orders"), (None, None, "orders", "b__orders")],
            {},
            id="no-schema-no-form",
        ),
        pytest.param(
            "select * from raw.orders",
            [(None, "raw", "orders", "a__orders"), ("", "raw", "orders", "b__orders")],
            {"raw.orders": "b__orders"},
            id="equal-forms-later-node-wins",
        ),
        pytest.param("select 1", [], {}, id="no-nodes"),
    ],
)
def test_build_source_replacements(sql, nodes, expected):
    got = build_source_replacements(sql, nodes)
    assert got == expected
    assert list(got) == list(expected)


def test_build_ref_replacements_stores_every_form_in_order():
    got = build_ref_replacements(
        "ignored", [("wh", "mart", "dim"), (None, "stage", "stg"), ("", "", "bare"), ("db", None, "x")]
    )
    assert list(got.items()) == [
        ('"wh"."mart"."dim"', "dim"),
        ("wh.mart.dim", "dim"),
        ('"mart"."dim"', "dim"),
        ("mart.dim", "dim"),
        ('"stage"."stg"', "stg"),
        ("stage.stg", "stg"),
    ]


@pytest.mark.parametrize(
    "build, node, count",
    [
        (build_source_replacements, ("", "raw", "orders"), 3),
        (build_source_replacements, ("", "raw", "orders", "c", "extra"), 5),
        (build_ref_replacements, ("db", "raw"), 2),
    ],
)
def test_nodes_with_the_wrong_number_of_items_are_refused(build, node, count):
    with pytest.raises(ValueError, match=f"got {count}"):
        build("select 1", [node])


@pytest.mark.parametrize(
    "sql, replacements, expected",
    [
        pytest.param(
            "select * from raw.orders join raw.orders_archive using (id)",
            {"raw.orders": "crm__orders", "raw.orders_archive": "legacy__orders_archive"},
            "select * from crm__orders join legacy__orders_archive using (id)",
            id="longer-name-is-its-own",
        ),
        pytest.param(
            "select * from raw.orders_archive",
            {"raw.orders": "crm__orders"},
            "select * from raw.orders_archive",
            id="name-going-on-is-kept",
        ),
        pytest.param(
            'select * from "wh"."raw"."orders", "raw"."orders"',
            {'"raw"."orders"': "short", '"wh"."raw"."orders"': "long"},
            "select * from long, short",
            id="three-part-before-its-tail",
        ),
        pytest.param(
            "select raw.orders.id, \"raw\".\"orders\".\"id\" from raw.orders",
            {"raw.orders": "o", '"raw"."orders"': "o"},
            "select o.id, o.\"id\" from o",
            id="column-qualified-by-the-relation",
        ),
        pytest.param(
            "select 'raw.orders', $$raw.orders$$, E'it\\'s raw.orders' /* raw.orders /* nested */ raw.orders */ "
            "from raw.orders -- raw.orders",
            {"raw.orders": "o"},
            "select 'raw.orders', $$raw.orders$$, E'it\\'s raw.orders' /* raw.orders /* nested */ raw.orders */ "
            "from o -- raw.orders",
            id="literals-and-comments-untouched",
        ),
        pytest.param(
            'select * from "raw.orders", `raw`.orders, xraw.orders',
            {"raw.orders": "o"},
            'select * from "raw.orders", `raw`.orders, xraw.orders',
            id="inside-other-identifiers",
        ),
        pytest.param(
            "select * from mart.dim d join mart.dim_x x on d.id = x.id",
            {"mart.dim": "dim", "mart.dim_x": "dim_x"},
            "select * from dim d join dim_x x on d.id = x.id",
            id="values-are-not-rewritten-again",
        ),
        pytest.param("select 1", {}, "select 1", id="empty-map"),
        pytest.param("sélect * from ünï.cödé", {"ünï.cödé": "u"}, "sélect * from u", id="non-ascii"),
    ],
)
def test_apply_replacements(sql, replacements, expected):
    assert apply_replacements(sql, replacements) == expected


@pytest.mark.parametrize(
    "sql, database, schema, expected",
    [
        pytest.param(
            'select * from "wh"."analytics"."orders" where x > (select max(x) from analytics.orders)',
            "wh",
            "analytics",
            "select * from __model__orders where x > (select max(x) from analytics.orders)",
            id="first-found-form-only",
        ),
        pytest.param(
            "select * from analytics.orders, analytics.orders_archive",
            None,
            "analytics",
            "select * from __model__orders, analytics.orders_archive",
            id="longer-relation-kept",
        ),
        pytest.param("select * from analytics.orders", None, None, None, id="no-schema"),
        pytest.param("select * from analytics.orders", "wh", "", None, id="empty-schema"),
        pytest.param("select * from ANALYTICS.ORDERS", None, "analytics", None, id="other-case"),
        pytest.param(
            "select 'analytics.orders' from analytics.orders -- analytics.orders",
            None,
            "analytics",
            "select 'analytics.orders' from __model__orders -- analytics.orders",
            id="literal-and-comment-kept",
        ),
        pytest.param("select * from orders", "wh", "analytics", None, id="bare-name-never"),
    ],
)
def test_rewrite_this(sql, database, schema, expected):
    got = rewrite_this(sql, "orders", database, schema, "__model__orders")
    assert got == (sql if expected is None else expected)


def test_rewritten_sql_runs_on_duckdb():
    sql = (
        "select o.id, a.note, 'raw.orders' as tag from raw.orders o "
        "join raw.orders_archive a on a.id = o.id -- reads raw.orders"
    )
    nodes = [("", "raw", "orders", "crm__orders"), ("", "raw", "orders_archive", "legacy__orders_archive")]
    rewritten = apply_replacements(sql, build_source_replacements(sql, nodes))
    con = duckdb.connect()
    con.execute("create table crm__orders as select 1 as id")
    con.execute("create table legacy__orders_archive as select 1 as id, 'old' as note")
    assert con.execute(rewritten).fetchall() == [(1, "old", "raw.orders")]



class _Items(dict):
    """A mapping whose items() yields the pairs it was given, as they are."""

    def __init__(self, pairs):
        super().__init__()
        self.pairs = pairs

    def items(self):
        return self.pairs


def test_apply_replacements_takes_any_pair_and_refuses_malformed_items():
    assert apply_replacements("select * from raw.orders", _Items([["raw.orders", "x"]])) == \
        "select * from x"
    for bad in ([["only one"]], [7]):
        with pytest.raises(ValueError, match="A replacement"):
            apply_replacements("select 1", _Items(bad))
