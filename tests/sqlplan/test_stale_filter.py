"""Removal of a stale incremental filter: only the conditions that read the
missing result table go; everything else stays, or the run fails clearly."""

from __future__ import annotations

import logging

import duckdb
import pytest

from quorix.pipeline.query_reshaper import strip_stale_incremental

T = "__model__orders"
LOG = f"QUORIX [orders]: stale is_incremental() detected \u2014 cache has no {T}, stripping WHERE clause"


def strip(sql: str) -> str:
    return strip_stale_incremental(sql, T, "orders", False)


@pytest.mark.parametrize(
    "sql, expected",
    [
        pytest.param(
            f"select * from src\nwhere updated_at > (select max(updated_at) from {T})",
            "select * from src\n",
            id="whole-where-at-the-end",
        ),
        pytest.param(
            f"select id, count(*) from src\nWhere u > (select max(u) from {T})\ngroup by id\norder by id\nlimit 5;",
            "select id, count(*) from src\n\ngroup by id\norder by id\nlimit 5;",
            id="later-clauses-kept",
        ),
        pytest.param(
            f"select * from src where a = 1 and u > (select max(u) from {T}) and b between 1 and 3",
            "select * from src where a = 1 and b between 1 and 3",
            id="other-conditions-kept",
        ),
        pytest.param(
            f"select * from src where u >= coalesce((select max(u) from {T}), '1900-01-01') and a = 1",
            "select * from src where a = 1",
            id="first-condition",
        ),
        pytest.param(
            f"select * from (select * from src wHeRe u > (select max(u) from {T})) s union all select * from other",
            "select * from (select * from src ) s union all select * from other",
            id="subquery-and-union-branch-kept",
        ),
        pytest.param(
            f"select * from src where id not in (select id from {T}) and case when a and b then true else false end",
            "select * from src where case when a and b then true else false end",
            id="and-inside-case-is-not-a-split",
        ),
        pytest.param(
            f"select * from src where u > (select max(u) from __MODEL__ORDERS) and w > (select max(w) from \"{T}\")",
            "select * from src ",
            id="every-reading-condition-goes",
        ),
        pytest.param(
            f"-- where {T}\nselect 'where {T}' as note from src",
            f"-- where {T}\nselect 'where {T}' as note from src",
            id="comment-and-literal-only",
        ),
        pytest.param(
            f"select * from src where nowhere_ok = 1 and u > (select max(u) from {T})",
            "select * from src where nowhere_ok = 1",
            id="where-inside-a-word-is-no-where",
        ),
    ],
)
def test_stale_filter_is_removed(sql, expected, caplog):
    with caplog.at_level(logging.INFO, logger="quorix.pipeline.query_reshaper"):
        assert strip(sql) == expected
    assert [r.getMessage() for r in caplog.records] == [LOG]


@pytest.mark.parametrize(
    "sql",
    [
        pytest.param(f"select * from src where a = 1 or u > (select max(u) from {T})", id="or"),
        pytest.param(f"select * from src where a = 1 and (b = 2 or u > (select max(u) from {T}))", id="or-group"),
        pytest.param(f"select * from src where (a = 1 and u > (select max(u) from {T}))", id="and-group"),
        pytest.param(f"select s.* from src s left join {T} t on s.id = t.id where t.id is null", id="join"),
        pytest.param(f"select *, (select max(u) from {T}) as m from src", id="select-list"),
        pytest.param(f"with prev as (select max(u) m from {T}) select * from src where u > (select m from prev)", id="cte"),
        pytest.param(f"select * from {T}", id="no-where"),
    ],
)
def test_unsafe_removal_fails_naming_the_model_and_the_fix(sql):
    with pytest.raises(RuntimeError, match=r"QUORIX \[orders\]: .*__model__orders.*--full-refresh"):
        strip(sql)


@pytest.mark.parametrize(
    "sql, has_result",
    [
        pytest.param(f"select * from src where u > (select max(u) from {T})", True, id="cache-has-result"),
        pytest.param("select * from src where u > 1", False, id="table-not-named"),
        pytest.param("select * from src where u > (select max(u) from __MODEL__orders)", False, id="other-case"),
    ],
)
def test_unchanged_and_silent(sql, has_result, caplog):
    with caplog.at_level(logging.INFO, logger="quorix.pipeline.query_reshaper"):
        assert strip_stale_incremental(sql, T, "orders", has_result) == sql
    assert caplog.records == []


def test_regex_characters_of_the_table_name_match_themselves():
    sql = "select * from src where u > (select max(u) from t$x) and v > (select max(v) from \"t.x\")"
    assert strip_stale_incremental(sql, "t.x", "m", False) == "select * from src where u > (select max(u) from t$x)"


def test_stripped_sql_computes_the_first_run_on_duckdb():
    con = duckdb.connect()
    con.execute("create table src as select i as id, i % 3 as grp, i as u from range(10) t(i)")
    first_run = "select grp, count(*) as n from src group by grp order by grp"
    incremental = (
        "select grp, count(*) as n from src\n"
        f"where u > (select coalesce(max(u), -1) from {T}) and grp >= 0\n"
        "group by grp order by grp"
    )
    assert con.execute(strip(incremental)).fetchall() == con.execute(first_run).fetchall()
