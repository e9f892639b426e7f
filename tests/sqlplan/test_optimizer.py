"""Extraction plans: rendering per dialect, what is pushed to each source,
and a differential check on DuckDB that pushing never changes a model's
result."""

from __future__ import annotations

import logging
from collections import Counter

import duckdb
import pytest

from quorix.federation import optimizer
from quorix.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT, OptimizedExtraction, optimize_extractions

ORDERS, CUSTOMERS = "shop__orders", "shop__customers"
TWO = {ORDERS: ORDERS, CUSTOMERS: CUSTOMERS}
ONE = {ORDERS: ORDERS}


def test_module_tables():
    assert len(ADAPTER_TO_SQLGLOT_DIALECT) == 19
    assert list(ADAPTER_TO_SQLGLOT_DIALECT.items())[:6] == [
        ("postgres", "postgres"), ("redshift", "redshift"), ("mysql", "mysql"),
        ("mariadb", "mysql"), ("mysql5", "mysql"), ("sqlserver", "tsql"),
    ]
    assert ADAPTER_TO_SQLGLOT_DIALECT["athena"] == "trino"
    assert ADAPTER_TO_SQLGLOT_DIALECT["fabric"] == "tsql"
    assert [c.__name__ for c in optimizer._SAFE_PREDICATE_TYPES] == [
        "GT", "GTE", "LT", "LTE", "EQ", "NEQ", "Is", "In", "Between", "Like", "Not"]
    assert [c.__name__ for c in optimizer._FALLIBLE_EXPRESSION_TYPES] == [
        "Func", "Anonymous", "Add", "Sub", "Mul", "Div", "Mod", "IntDiv"]


@pytest.mark.parametrize(
    "plan, schema, dialect, expected",
    [
        (([], [], None), "sales", "duckdb", "SELECT * FROM sales.orders"),
        (([], [], None), "", "duckdb", "SELECT * FROM orders"),
        (([], [], None), None, "duckdb", "SELECT * FROM orders"),
        ((["id", "status"], [], None), "sales", "duckdb", "SELECT id, status FROM sales.orders"),
        (([], ["status = 'paid'", "amount >= 100"], 50), "sales", "duckdb",
         "SELECT * FROM sales.orders WHERE status = 'paid' AND amount >= 100 LIMIT 50"),
        (([], [], 0), "sales", "duckdb", "SELECT * FROM sales.orders LIMIT 0"),
        (([], ["not valid sql ((("], None), "s", "duckdb", "SELECT * FROM s.orders WHERE not valid sql ((("),
        (([], ["status = 'paid'"], 5), "Sales", "tsql", "SELECT TOP 5 * FROM Sales.orders WHERE status = 'paid'"),
        (([], ["status = 'paid'"], 5), "Sales", "postgres", "SELECT * FROM Sales.orders WHERE status = 'paid' LIMIT 5"),
    ],
    ids=["all", "empty-schema", "no-schema", "columns", "predicates-limit", "limit-0",
         "duckdb-never-parsed", "tsql-unquoted", "postgres-unquoted"],
)
def test_build_query(plan, schema, dialect, expected):
    columns, predicates, limit = plan
    extraction = OptimizedExtraction("c", columns, predicates, limit)
    assert extraction.build_query(schema, "orders", dialect) == expected


def test_unknown_dialect_falls_back_to_duckdb_text(caplog):
    extraction = OptimizedExtraction("c", [], ["a = 1"], None)
    with caplog.at_level(logging.DEBUG, logger="quorix.federation.optimizer"):
        assert extraction.build_query("s", "t", "klingon") == "SELECT * FROM s.t WHERE a = 1"
    [record] = caplog.records
    assert record.getMessage().startswith("Optimizer: transpilation failed (")
    assert "klingon" in record.getMessage()
    assert record.getMessage().endswith("), using DuckDB SQL as-is")


def pushed(sql, table_map):
    return {k: (p.predicates, p.limit) for k, p in optimize_extractions(sql, table_map).items()}


@pytest.mark.parametrize(
    "sql, table_map, expected",
    [
        pytest.param(
            "SELECT o.id, c.name FROM shop__orders o JOIN shop__customers c ON o.customer_id = c.id "
            "WHERE o.status = 'paid' AND c.country IN ('DE', 'FR') AND o.amount > c.credit_limit "
            "AND UPPER(c.name) LIKE 'A%' LIMIT 10",
            TWO,
            {ORDERS: (["status = 'paid'"], None), CUSTOMERS: (["country IN ('DE', 'FR')"], None)},
            id="two-sources",
        ),
        pytest.param(
            "SELECT * FROM shop__orders WHERE status = 'paid' AND amount >= 100 ORDER BY created_at DESC LIMIT 50",
            ONE, {ORDERS: (["status = 'paid'", "amount >= 100"], None)}, id="order-by-keeps-the-limit",
        ),
        pytest.param(
            "SELECT * FROM shop__orders WHERE amount >= 100 AND status IS NOT NULL LIMIT 50",
            ONE, {ORDERS: (["amount >= 100", "NOT status IS NULL"], 50)}, id="plain-limit",
        ),
        pytest.param(
            "SELECT * FROM shop__orders WHERE status = 'paid' AND amount >= 100 LIMIT 50",
            ONE, {ORDERS: (["status = 'paid'", "amount >= 100"], None)}, id="text-equality-keeps-the-limit",
        ),
        pytest.param(
            "SELECT o.id FROM shop__orders o JOIN shop__customers c ON o.customer_id = c.id WHERE status = 'paid'",
            TWO, {ORDERS: ([], None), CUSTOMERS: ([], None)}, id="unqualified-with-a-join",
        ),
        pytest.param(
            "SELECT * FROM shop__orders a JOIN shop__orders b ON a.parent_id = b.id WHERE a.status = 'paid'",
            ONE, {ORDERS: ([], None)}, id="self-join",
        ),
        pytest.param(
            "SELECT * FROM shop__orders o JOIN analytics.customers m ON o.cid = m.id "
            "WHERE m.tier = 'gold' AND o.amount > m.min_amount AND o.amount > 3 LIMIT 5",
            ONE, {ORDERS: (["amount > 3"], None)}, id="other-table-in-condition",
        ),
        pytest.param(
            "SELECT * FROM shop__orders o LEFT JOIN shop__customers c ON o.customer_id = c.id "
            "WHERE c.country IS NULL AND o.amount > 1",
            TWO, {ORDERS: (["amount > 1"], None), CUSTOMERS: ([], None)}, id="left-join-nullable-side",
        ),
        pytest.param(
            "SELECT * FROM shop__orders o FULL JOIN shop__customers c ON o.customer_id = c.id "
            "WHERE c.country = 'DE' AND o.amount > 1",
            TWO, {ORDERS: ([], None), CUSTOMERS: ([], None)}, id="full-join",
        ),
        pytest.param(
            "SELECT * FROM (SELECT * FROM shop__orders WHERE status = 'paid') t",
            ONE, {ORDERS: (["status = 'paid'"], None)}, id="derived-table",
        ),
        pytest.param(
            "SELECT * FROM shop__orders o WHERE NOT o.amount = 3 AND 1 = 1 AND o.id IN (SELECT 1)",
            ONE, {ORDERS: (["NOT amount = 3"], None)}, id="not-no-columns-subquery",
        ),
        pytest.param(
            "SELECT * FROM shop__orders O JOIN shop__customers c ON O.customer_id = c.id WHERE o.amount > 1",
            TWO, {ORDERS: (["amount > 1"], None), CUSTOMERS: ([], None)}, id="alias-in-other-case",
        ),
        pytest.param(
            "SELECT * FROM shop__orders LIMIT '10'", ONE, {ORDERS: ([], 10)}, id="string-limit",
        ),
        pytest.param("SELECT * FROM shop__orders LIMIT 10 OFFSET 5", ONE, {ORDERS: ([], None)}, id="offset"),
        pytest.param("SELECT * FROM shop__orders LIMIT 10%", ONE, {ORDERS: ([], None)}, id="percent"),
        pytest.param("SELECT * FROM shop__orders LIMIT NULL", ONE, {ORDERS: ([], None)}, id="limit-null"),
        pytest.param("SELECT * FROM shop__orders LIMIT 10.5", ONE, {ORDERS: ([], None)}, id="limit-fraction"),
        pytest.param(
            "SELECT DISTINCT status FROM shop__orders LIMIT 2", ONE, {ORDERS: ([], None)}, id="distinct",
        ),
        pytest.param(
            "SELECT count(*) FROM shop__orders WHERE amount > 5 LIMIT 2", ONE,
            {ORDERS: (["amount > 5"], None)}, id="aggregate",
        ),
        pytest.param(
            "SELECT * FROM shop__orders WHERE amount > 5 OR status = 'x' LIMIT 2", ONE,
            {ORDERS: ([], None)}, id="unpushed-condition-keeps-the-limit",
        ),
        pytest.param(
            "SELECT amount * 2 AS Doubled, status FROM shop__orders WHERE doubled > 10 AND status = 'a'", ONE,
            {ORDERS: (["status = 'a'"], None)}, id="output-column-in-where",
        ),
        pytest.param(
            "SELECT * FROM shop__orders WHERE amount > 5", {ORDERS: "x", "other__t": "y"},
            {ORDERS: (["amount > 5"], None), "other__t": ([], None)}, id="unmentioned-key",
        ),
    ],
)
def test_what_is_pushed(sql, table_map, expected):
    assert pushed(sql, table_map) == expected


# Text compares by the source's collation: only what cannot lose rows there
# goes to the source; an equality may keep more rows (case-insensitive,
# padded), which the model drops again, so it takes no row limit along.
COLLATION_CASES = [
    ("name < 'b'", [], None),
    ("name >= 'B'", [], None),
    ("name BETWEEN 'a' AND 'c'", [], None),
    ("name <> 'apple'", [], None),
    ("name LIKE 'a%'", [], None),
    ("NOT name = 'apple'", [], None),
    ("NOT name IN ('a', 'b')", [], None),
    ("name < other", [], None),
    ("name = 'apple'", ["name = 'apple'"], None),
    ("name IN ('a', 'b')", ["name IN ('a', 'b')"], None),
    ("name = other", ["name = other"], None),
    ("id < 3", ["id < 3"], 4),
    ("id > -5", ["id > -5"], 4),
    ("id BETWEEN 1 AND 2.5", ["id BETWEEN 1 AND 2.5"], 4),
    ("NOT id IN (1, 2)", ["NOT id IN (1, 2)"], 4),
    ("flag = TRUE", ["flag = TRUE"], 4),
    ("name IS NULL", ["name IS NULL"], 4),
]


@pytest.mark.parametrize("condition, predicates, limit", COLLATION_CASES,
                         ids=[c for c, _, _ in COLLATION_CASES])
def test_text_comparisons_that_depend_on_collation_stay_in_the_model(condition, predicates, limit):
    assert pushed(f"SELECT * FROM shop__orders WHERE {condition} LIMIT 4", ONE) == {
        ORDERS: (predicates, limit)}


# A condition that may raise an error on the source where DuckDB answers
# (a division by zero, a double's overflow, a cast) stays in the model.
FALLIBLE_CASES = [
    ("amount / qty > 1", False),
    ("amount % qty = 0", False),
    ("amount // qty = 1", False),
    ("amount * 1e300 > 1", False),
    ("amount + qty > 1", False),
    ("amount - 1 < 0", False),
    ("CAST(amount AS INTEGER) = 1", False),
    ("amount::INTEGER = 1", False),
    ("TRY_CAST(amount AS INTEGER) = 1", False),
    ("NOT amount / qty > 1", False),
    ("amount IN (1, 2 / 0)", False),
    ("amount > -1", True),
    ("-amount > 1", True),
    ("amount IN (1, -2)", True),
    ("amount BETWEEN -1 AND 1", True),
    ("amount IS NOT NULL", True),
]


@pytest.mark.parametrize("condition, kept", FALLIBLE_CASES, ids=[c for c, _ in FALLIBLE_CASES])
def test_conditions_that_may_fail_on_the_source_stay_in_the_model(condition, kept):
    [predicates] = [p for p, _ in pushed(f"SELECT * FROM shop__orders WHERE {condition}", ONE).values()]
    assert len(predicates) == kept


@pytest.mark.parametrize(
    "sql",
    ["SELECT * FROM SHOP__ORDERS", "SELECT 1 UNION ALL SELECT 2 FROM shop__orders", "SELECT * FROM other"],
)
def test_nothing_to_plan(sql):
    assert optimize_extractions(sql, ONE) == {}


def test_unparsable_sql_gives_no_plans_and_a_debug_line(caplog):
    with caplog.at_level(logging.DEBUG, logger="quorix.federation.optimizer"):
        assert optimize_extractions("SELECT (((", ONE) == {}
    [record] = caplog.records
    assert record.getMessage().startswith("Federation optimizer: SQL parse failed: ")


def test_helpers():
    import sqlglot

    condition = sqlglot.parse_one("o.a = 1 AND (o.b > 2 OR o.c < 3) AND o.d IS NULL", dialect="duckdb")
    parts = optimizer._split_and(condition)
    assert [p.sql() for p in parts] == ["o.a = 1", "(o.b > 2 OR o.c < 3)", "o.d IS NULL"]
    assert [optimizer._is_safe_predicate(p) for p in parts] == [True, False, True]
    assert optimizer._strip_table_alias(parts[0]) == "a = 1"
    assert parts[0].sql() == "o.a = 1"
    parsed = sqlglot.parse_one('SELECT * FROM "shop__orders" o JOIN shop__customers', dialect="duckdb")
    assert optimizer._build_alias_map(parsed, TWO) == {"o": ORDERS, CUSTOMERS: CUSTOMERS}
    assert optimizer._extract_limit(sqlglot.parse_one("SELECT 1 LIMIT ' +007 '")) == 7
    # More digits than Python converts: no limit, not an error.
    assert optimizer._extract_limit(sqlglot.parse_one("SELECT 1 LIMIT " + "9" * 5000)) is None


# --- Differential check ----------------------------------------------------

DATA = {
    ORDERS: """
        SELECT i AS id, i % 7 AS customer_id,
               ['paid', 'void', 'open', NULL][1 + i % 4] AS status,
               (i * 37) % 100 AS amount,
               CASE WHEN i % 5 = 0 THEN NULL ELSE i - 1 END AS parent_id,
               TIMESTAMP '2024-01-01' + INTERVAL (i) HOUR AS created_at
        FROM range(1, 41) t(i)""",
    CUSTOMERS: """
        SELECT i AS id, 'name' || i AS name, ['DE', 'FR', 'US', NULL][1 + i % 4] AS country,
               i * 15 AS credit_limit, CASE WHEN i % 2 = 0 THEN 'gold' ELSE 'basic' END AS tier
        FROM range(1, 7) t(i)""",
    "analytics_customers": "SELECT i AS id, i * 10 AS min_amount FROM range(0, 7) t(i)",
}

# (model SQL, whether only the row count is deterministic)
MODELS = [
    ("SELECT o.id, c.name FROM shop__orders o JOIN shop__customers c ON o.customer_id = c.id "
     "WHERE o.status = 'paid' AND c.country IN ('DE', 'FR') AND o.amount > c.credit_limit "
     "AND UPPER(c.name) LIKE 'N%' ORDER BY o.id LIMIT 10", False),
    ("SELECT * FROM shop__orders WHERE status = 'paid' AND amount >= 10 ORDER BY amount DESC, id LIMIT 3", False),
    ("SELECT * FROM shop__orders WHERE status <> 'void' LIMIT 4", True),
    ("SELECT * FROM shop__orders WHERE status = 'paid' LIMIT 2 OFFSET 1", True),
    ("SELECT * FROM shop__orders a JOIN shop__orders b ON a.parent_id = b.id WHERE a.status = 'paid'", False),
    ("SELECT * FROM shop__orders o LEFT JOIN shop__customers c ON o.customer_id = c.id "
     "WHERE c.country IS NULL AND o.amount > 20", False),
    ("SELECT * FROM shop__orders o RIGHT JOIN shop__customers c ON o.customer_id = c.id "
     "WHERE o.id IS NULL AND c.tier = 'gold'", False),
    ("SELECT * FROM shop__orders o FULL JOIN shop__customers c ON o.customer_id = c.id "
     "WHERE c.country IS NOT DISTINCT FROM NULL OR o.amount > 90", False),
    ("WITH paid AS (SELECT * FROM shop__orders WHERE status = 'paid') "
     "SELECT p.id, c.tier FROM paid p JOIN shop__customers c ON p.customer_id = c.id WHERE c.tier = 'gold'", False),
    ("WITH o AS (SELECT * FROM shop__orders WHERE amount > 50) "
     "SELECT * FROM o WHERE o.id IN (SELECT parent_id FROM shop__orders WHERE status = 'void')", False),
    ("SELECT * FROM shop__customers c WHERE c.id IN (SELECT customer_id FROM shop__orders WHERE amount > 50) "
     "AND c.credit_limit > (SELECT avg(amount) FROM shop__orders)", False),
    ("SELECT * FROM shop__customers c WHERE EXISTS "
     "(SELECT 1 FROM shop__orders o WHERE o.customer_id = c.id AND o.status = 'void' AND o.amount < 60)", False),
    ("SELECT * FROM shop__orders o JOIN analytics_customers m ON o.customer_id = m.id "
     "WHERE m.min_amount > 10 AND o.amount > m.min_amount", False),
    ("SELECT status, count(*) AS n FROM shop__orders WHERE amount > 10 GROUP BY status ORDER BY status LIMIT 2", False),
    ("SELECT DISTINCT customer_id FROM shop__orders WHERE status = 'paid' ORDER BY 1 LIMIT 3", False),
    ("SELECT id, row_number() OVER (ORDER BY id) AS rn FROM shop__orders WHERE status = 'open'", False),
    ("SELECT * FROM (SELECT * FROM shop__orders WHERE status = 'paid' LIMIT 3) t WHERE t.amount > 0", True),
    ("SELECT * FROM (SELECT id, amount FROM shop__orders) t WHERE t.amount > 30 AND id < 20", False),
    ("SELECT * FROM shop__orders WHERE status IS NULL AND NOT amount BETWEEN 10 AND 50", False),
    ("SELECT o.id, c.id FROM shop__orders o, shop__customers c WHERE o.customer_id = c.id AND c.id > 2 AND o.id < 30",
     False),
    ("SELECT amount * 2 AS doubled FROM shop__orders WHERE doubled > 100 AND status = 'paid'", False),
    ("SELECT * FROM shop__orders WHERE amount > 5 UNION ALL SELECT * FROM shop__orders WHERE amount < 3", False),
]


@pytest.fixture(scope="module")
def databases():
    full, cut = duckdb.connect(), duckdb.connect()
    cut.execute("CREATE SCHEMA src")
    for name, query in DATA.items():
        full.execute(f"CREATE TABLE {name} AS {query}")
        cut.execute(f"CREATE TABLE src.{name} AS {query}")
    return full, cut


@pytest.mark.parametrize("sql, count_only", MODELS, ids=[f"model{i}" for i in range(len(MODELS))])
def test_model_result_is_the_same_over_prefiltered_sources(databases, sql, count_only):
    full, cut = databases
    table_map = {k: k for k in (ORDERS, CUSTOMERS) if k in sql}
    plans = optimize_extractions(sql, table_map)
    for key in table_map:
        plan = plans.get(key) or OptimizedExtraction(key, [], [], None)
        cut.execute(f"CREATE OR REPLACE TABLE main.{key} AS {plan.build_query('src', key)}")
    cut.execute("CREATE OR REPLACE VIEW main.analytics_customers AS SELECT * FROM src.analytics_customers")
    want, got = full.execute(sql).fetchall(), cut.execute(sql).fetchall()
    if count_only:
        assert len(got) == len(want)
    elif "ORDER BY" in sql and "LIMIT" in sql:
        assert got == want
    else:
        assert Counter(got) == Counter(want)


def test_differential_models_do_push(databases):
    # The check above means something only if plans filter or limit.
    total = sum(
        len(p.predicates) + (p.limit is not None)
        for sql, _ in MODELS
        for p in optimize_extractions(sql, {k: k for k in (ORDERS, CUSTOMERS) if k in sql}).values()
    )
    assert total >= 15


@pytest.mark.postgres
def test_transpiled_query_runs_on_postgresql(postgres_server):
    postgres_server.execute("CREATE SCHEMA IF NOT EXISTS Shop")
    postgres_server.execute(
        "CREATE TABLE Shop.Orders AS SELECT g AS id, CASE WHEN g % 2 = 0 THEN 'paid' ELSE 'void' END AS status, "
        "TIMESTAMP '2024-01-01' + g * INTERVAL '1 day' AS created_at FROM generate_series(1, 20) g"
    )
    try:
        plans = optimize_extractions(
            "SELECT * FROM shop__orders WHERE id <> 4 AND created_at >= '2024-01-10' "
            "AND id BETWEEN 1 AND 18 LIMIT 100",
            ONE,
        )
        query = plans[ORDERS].build_query("Shop", "Orders", ADAPTER_TO_SQLGLOT_DIALECT["postgres"])
        assert query == "SELECT * FROM Shop.Orders WHERE id <> 4 AND id BETWEEN 1 AND 18"
        # Shop.Orders unquoted: PostgreSQL folds it like the user's own SQL
        rows = postgres_server.execute(f"SELECT * FROM ({query}) q ORDER BY id")
        assert [r[0] for r in rows] == [i for i in range(1, 19) if i != 4]
    finally:
        postgres_server.execute("DROP SCHEMA Shop CASCADE")


# --- Differential check on sources whose text order is not byte order ------

WORDS = ["apple", "Apple", "APPLE", "Banana", "banana", "b", "B", "Zebra", "zebra", "apple ",
         "\u00e4pfel", "Ähre", "-b", "b-", "10", "9", None]

COLLATED_MODELS = [
    "SELECT * FROM shop__words WHERE name < 'b'",
    "SELECT * FROM shop__words WHERE name >= 'B' AND id > 2",
    "SELECT * FROM shop__words WHERE name BETWEEN 'a' AND 'c'",
    "SELECT * FROM shop__words WHERE name <> 'apple'",
    "SELECT * FROM shop__words WHERE NOT name = 'Apple'",
    "SELECT * FROM shop__words WHERE name LIKE 'a%'",
    "SELECT * FROM shop__words WHERE name = 'apple'",
    "SELECT * FROM shop__words WHERE name = 'apple' LIMIT 1",
    "SELECT * FROM shop__words WHERE name IN ('b', 'zebra') LIMIT 2",
    "SELECT * FROM shop__words WHERE name > '9' AND name < 'a'",
    "SELECT * FROM shop__words WHERE id < 6 LIMIT 3",
]


@pytest.fixture(scope="module")
def collated_sources(postgres_server):
    """The same words under PostgreSQL collations whose order is a
    language's (ICU en-US) or that ignore case (a nondeterministic ICU
    collation), and all rows in DuckDB for the model's reference result."""
    tables = {"icu_en_us": '"en-US-x-icu"', "icu_case_insensitive": "quorix_ci"}
    postgres_server.execute(
        "CREATE COLLATION IF NOT EXISTS quorix_ci "
        "(provider = icu, locale = 'und-u-ks-level2', deterministic = false)")
    for table, collation in tables.items():
        postgres_server.execute(f"DROP TABLE IF EXISTS {table}")
        postgres_server.execute(f"CREATE TABLE {table} (id int, name text COLLATE {collation})")
        for i, word in enumerate(WORDS, start=1):
            postgres_server.execute(f"INSERT INTO {table} VALUES (%s, %s)", (i, word))
    full = duckdb.connect()
    full.execute("CREATE TABLE shop__words (id INTEGER, name VARCHAR)")
    full.executemany("INSERT INTO shop__words VALUES (?, ?)", list(enumerate(WORDS, start=1)))
    yield tables, full
    for table in tables:
        postgres_server.execute(f"DROP TABLE {table}")


@pytest.mark.postgres
@pytest.mark.parametrize("table", ["icu_en_us", "icu_case_insensitive"])
@pytest.mark.parametrize("sql", COLLATED_MODELS, ids=[f"model{i}" for i in range(len(COLLATED_MODELS))])
def test_model_result_is_the_same_over_sources_with_other_collations(postgres_server, collated_sources,
                                                                     table, sql):
    _, full = collated_sources
    plan = optimize_extractions(sql, {"shop__words": "shop__words"})["shop__words"]
    query = plan.build_query("public", table, ADAPTER_TO_SQLGLOT_DIALECT["postgres"])
    rows = postgres_server.execute(query)
    cut = duckdb.connect()
    cut.execute("CREATE TABLE shop__words (id INTEGER, name VARCHAR)")
    if rows:
        cut.executemany("INSERT INTO shop__words VALUES (?, ?)", rows)
    want, got = full.execute(sql).fetchall(), cut.execute(sql).fetchall()
    if "LIMIT" in sql:
        assert len(got) == len(want)
    else:
        assert Counter(got) == Counter(want)


# --- Watermarks: the incremental filter's comparisons with the model's result -

OWN = "m__model__"
WATERMARK_MODELS = [
    ("SELECT * FROM shop__orders WHERE loaded_at >= (SELECT max(loaded_at) FROM m__model__)",
     [("loaded_at", ">=")]),
    ("SELECT * FROM shop__orders o WHERE (SELECT max(id) FROM m__model__) < o.id AND amount > 1",
     [("id", ">")]),
    ("SELECT * FROM shop__orders WHERE id = (SELECT max(id) FROM m__model__ t WHERE t.id < 9)",
     [("id", "=")]),
    ("SELECT * FROM shop__orders WHERE coalesce(updated_at, created_at) > (SELECT max(c) FROM m__model__)",
     []),
    ("SELECT * FROM shop__orders WHERE CAST(updated_at AS TIMESTAMPTZ) > (SELECT max(u) FROM m__model__)",
     []),
    # The output column of that name, not the source's.
    ("SELECT changed AS updated_at FROM shop__orders WHERE updated_at > (SELECT max(updated_at) FROM m__model__)",
     []),
    ("SELECT * FROM shop__orders o JOIN shop__customers c ON c.id = o.customer_id"
     " WHERE updated_at > (SELECT max(updated_at) FROM m__model__)", []),
    ("SELECT * FROM shop__customers c LEFT JOIN shop__orders o ON c.id = o.customer_id"
     " WHERE o.updated_at > (SELECT max(updated_at) FROM m__model__)", []),
    ("SELECT * FROM shop__orders WHERE id > (SELECT max(id) FROM other)", []),
    ("SELECT * FROM shop__orders WHERE id > (SELECT max(id) FROM m__model__ WHERE at < now())", []),
    ("SELECT * FROM shop__orders WHERE id > (SELECT max(id) FROM m__model__) OR amount > 1", []),
    ("SELECT * FROM shop__orders WHERE id > (SELECT max(id) FROM m__model__, shop__customers)", []),
]


@pytest.mark.parametrize("sql, found", WATERMARK_MODELS,
                         ids=[f"model{i}" for i in range(len(WATERMARK_MODELS))])
def test_watermarks_are_the_source_columns_own_comparisons(sql, found):
    subqueries = optimizer.watermark_subqueries(sql, TWO, OWN)
    assert len(subqueries) == len(found)
    values = {text: {"value": 7, "value_type": "INTEGER"} for text in subqueries}
    plans = optimize_extractions(sql, TWO, OWN, values)
    got = [(w.column, w.operator, w.value, w.value_type) for w in plans[ORDERS].watermarks] \
        if plans else []
    assert got == [(column, op, 7, "INTEGER") for column, op in found]
    # Without the model's result no comparison is one, and with it the
    # conditions and the limit that go to the source do not change.
    without = optimize_extractions(sql, TWO)
    assert all(not p.watermarks for p in without.values())
    assert {k: p.predicates for k, p in without.items()} == \
        {k: p.predicates for k, p in plans.items()}


# Every condition that reads the model's result, whether a watermark or not,
# once: what the log accounts for.
FILTER_CONDITIONS = [
    ("SELECT * FROM shop__orders WHERE id = (SELECT max(id) FROM m__model__ t WHERE t.id < 9)"
     " AND amount > 1", ["id = (SELECT MAX(id) FROM m__model__ AS t WHERE t.id < 9)"]),
    ("SELECT o.* FROM shop__orders o LEFT JOIN m__model__ t ON o.id = t.id WHERE t.id IS NULL",
     ["t.id IS NULL"]),
    ("WITH n AS (SELECT * FROM shop__orders WHERE NOT id IN (SELECT id FROM m__model__))"
     " SELECT * FROM n WHERE amount > 1 UNION ALL SELECT * FROM shop__orders"
     " WHERE NOT id IN (SELECT id FROM m__model__)",
     ["NOT id IN (SELECT id FROM m__model__)"]),
    ("SELECT * FROM shop__orders WHERE id > (SELECT max(id) FROM m__model__) OR amount > 1",
     ["id > (SELECT MAX(id) FROM m__model__) OR amount > 1"]),
    ("SELECT * FROM shop__orders WHERE id > (SELECT max(id) FROM other.m__model__)", []),
    ("SELECT * FROM shop__orders WHERE", []),
]


@pytest.mark.parametrize("sql, conditions", FILTER_CONDITIONS,
                         ids=[f"filter{i}" for i in range(len(FILTER_CONDITIONS))])
def test_filter_conditions_name_each_condition_over_the_result_once(sql, conditions):
    assert optimizer.filter_conditions(sql, OWN) == conditions
    assert optimizer.filter_conditions(sql, None) == []


@pytest.mark.parametrize("sql", [sql for sql, _ in WATERMARK_MODELS])
def test_a_watermark_is_named_as_its_condition(sql):
    values = {text: {"value": 7, "value_type": "INTEGER"}
              for text in optimizer.watermark_subqueries(sql, TWO, OWN)}
    plans = optimize_extractions(sql, TWO, OWN, values)
    named = optimizer.filter_conditions(sql, OWN)
    for plan in plans.values():
        assert all(w.condition in named for w in plan.watermarks)
