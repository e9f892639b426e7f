"""A federated model's result keeps DuckDB's own types on its way into a
DuckDB target: UNION (which member a value is of), STRUCT with quoted field
names, MAP, a LIST of STRUCT, ENUM, a fixed-size ARRAY, DECIMAL(p,s) and
combinations of them, full and empty, as plain dbt-duckdb builds the same
SQL. A type a target cannot hold is refused before anything is loaded,
naming the model, the column and the type, and no scratch table is left."""

from __future__ import annotations

import duckdb
import pytest

from .conftest import RUNNERS, plain_dbt, quorix, require, run_results
from .test_incremental_rows import on_duckdb, source, write_project

pytestmark = pytest.mark.postgres

U = "UNION(n UTINYINT, i INTEGER, s VARCHAR)"
U2 = "UNION(d DOUBLE, b BLOB, \"a b\" VARCHAR[])"
COLUMNS = {
    "u": f"case id when 1 then union_value(i := 3)::{U} when 2 then union_value(s := '3')::{U}"
         f" when 3 then union_value(n := 3::UTINYINT)::{U}"
         f" when 4 then union_value(i := null::INTEGER)::{U} end",
    "u2": f"case id when 1 then union_value(d := 0.1)::{U2}"
          f" when 2 then union_value(b := '\\x00\\x0D\\xFF'::BLOB)::{U2}"
          f" when 3 then union_value(\"a b\" := ['x, y', null, 'it''s'])::{U2} end",
    "s": "case when id < 5 then {'a b': id, 'x\"y': 'it''s, \"q\" ' || id, 'select': null,"
         " 'e': 'b'::ENUM('a', 'b', 'it''s')} end",
    "m": "case when id < 4 then map(['k' || id, 'NULL'], [[1.5::DECIMAL(10,2)], null]) end",
    "ls": "case when id < 5 then [{'k': id, 'v': 'it''s'}, null] end",
    "e": "case id when 1 then 'it''s'::ENUM('a', 'b', 'it''s') when 2 then"
         " 'a'::ENUM('a', 'b', 'it''s') end",
    "a": "(case when id < 4 then [id, null, 3] end)::INTEGER[3]",
    "nested": "(case when id < 5 then {'arr': [[id, 2], [3, 4]], 'm': map {'x': 'a'},"
              " 'd': -12.5::DECIMAL(18,3)} end)::STRUCT(arr INTEGER[2][2],"
              " m MAP(VARCHAR, ENUM('a', 'b')), d DECIMAL(18,3))",
    "d": "12345678.91::DECIMAL(10,2)",
}
SELECT = "select id, " + ", ".join(f"{sql} as \"{name}\"" for name, sql in COLUMNS.items())
MODELS = {
    "kinds": SELECT + " from {{ source('duck', 't') }}",
    "kinds_empty": SELECT + " from {{ source('duck', 't') }} where id < 0",
}
# Incremental models whose second run brings new columns of these types:
# added to the table (append_new_columns), or left out (ignore).
GROWING = ("{{ config(materialized='incremental', on_schema_change='SETTING') }}"
           " select id, " + COLUMNS["u"] + " as u{% if is_incremental() %}, " +
           ", ".join(f"{COLUMNS[name]} as {name}" for name in ("e", "s", "a", "nested")) +
           "{% endif %} from {{ source('duck', 't') }} where id"
           " {% if is_incremental() %}> 2{% else %}<= 2{% endif %}")
MODELS.update({"grows": GROWING.replace("SETTING", "append_new_columns"),
               "keeps": GROWING.replace("SETTING", "ignore")})
# Models refused before anything is loaded: model -> (SQL, what the refusal names).
REFUSED = {
    "union_on_pg": ("{{ config(target='pg') }} select id, union_value(i := id)::" + U +
                    " as u from {{ source('duck', 't') }}", f"column 'u' holds values of a UNION"
                    f" type ({U})"),
    "union_in_list": (f"select id, [union_value(i := id)::{U}] as \"l u\""
                      " from {{ source('duck', 't') }}",
                      f"column 'l u' holds a UNION within a LIST, ARRAY, STRUCT, MAP or UNION"
                      f" ({U}[])"),
}
ROWS = ["create table t (id integer)", "insert into t values (1), (2), (3), (4), (5)"]
PG_SCHEMA = "nested_types"


@pytest.fixture(scope="module")
def built(postgres_server, tmp_path_factory):
    """The project built by quorix and its twin by plain dbt-duckdb."""
    require(*RUNNERS)
    base = tmp_path_factory.mktemp("nested")
    root, twin = base / "quorix", base / "dbt"
    outputs = {
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "keep_open": False},
        "duck": {"type": "duckdb", "path": "src.duckdb", "schema": "main", "keep_open": False},
        "pg": postgres_server.output(schema=PG_SCHEMA),
    }
    write_project(root, "nested", outputs, [source("duck", ["t"], "duck")],
                  {**MODELS, **{name: sql for name, (sql, _) in REFUSED.items()}}, {})
    write_project(twin, "twin", {"wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main"}},
                  [source("duck", ["t"], None)], MODELS, {})
    on_duckdb(root / "src.duckdb", ROWS)
    on_duckdb(twin / "wh.duckdb", ROWS)
    for _ in range(2):  # the incremental models' second run brings new columns
        done = quorix(root, "run")
        plain = plain_dbt(twin, "run")
        assert plain.returncode == 0, plain.stdout[-3000:]
    return root, twin, done


def described(path, table: str) -> tuple[list, list]:
    """(name, type) of each column as the catalog holds it, and every row as
    text: each value's text, its md5, its type and, for a UNION, its member."""
    with duckdb.connect(str(path), read_only=True) as con:
        types = con.execute("select column_name, data_type from information_schema.columns"
                            " where table_name = ? order by ordinal_position", [table]).fetchall()
        each = ", ".join(f"\"{name}\"::varchar, md5(\"{name}\"::varchar), typeof(\"{name}\")"
                         for name, _ in types)
        tags = ", ".join(f"union_tag({name})" for name, type in types if type.startswith("UNION"))
        tags += ", " if tags else ""
        rows = con.execute(f"select {tags}{each} from main.{table} order by id").fetchall()
    return types, rows


@pytest.mark.parametrize("table", list(MODELS))
def test_the_types_and_values_arrive_as_dbt_builds_them(built, table):
    root, twin, done = built
    result = run_results(root)[table]
    assert result["status"] == "success", result["message"] + done.out[-3000:]
    got, want = described(root / "wh.duckdb", table), described(twin / "wh.duckdb", table)
    assert got == want
    types = dict(got[0])
    assert types["u"] == U and types.get("e", "ENUM('a', 'b', 'it''s')") == "ENUM('a', 'b', 'it''s')"
    assert len(got[1]) == (0 if table.endswith("empty") else 5)
    assert ("e" in types) == (table != "keeps")


@pytest.mark.parametrize("model", list(REFUSED))
def test_a_type_the_target_cannot_hold_is_refused_before_any_load(built, postgres_server, model):
    root, _, _ = built
    result = run_results(root)[model]
    assert result["status"] == "error"
    assert f"QUORIX [{model}]: {REFUSED[model][1]}" in result["message"]
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        tables = {row[0] for row in con.execute("select table_name from information_schema.tables").fetchall()}
    assert not {name for name in tables if name.startswith(model)}
    pg_tables = postgres_server.execute(
        "select table_name from information_schema.tables where table_schema = %s", (PG_SCHEMA,))
    assert not [row for row in pg_tables if row[0].startswith(model)]
