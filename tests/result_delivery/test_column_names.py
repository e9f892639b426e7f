"""Column names and wide results through the quorix command: one project whose
models read a SQLite source through the cache and deliver to PostgreSQL, a
DuckDB file and a local bucket. Names a target would cut or rewrite are
refused before any transfer, naming model and column; everything else
arrives by name, in order, value for value, 1,000 columns included."""

from __future__ import annotations

import json
import sqlite3

import duckdb
import pytest
import yaml

from ..cli.conftest import RUNNERS, quorix, require, run_results

pytestmark = [pytest.mark.postgres, pytest.mark.sling]

OUT = "names_out"
AT_LIMIT = "a" * 63
PAST_LIMIT = ["a" * 63 + "_one", "a" * 63 + "_two"]
WIDE = 1000
SOURCE = "{{ source('lite', 't') }}"


def wide_column(n: int) -> str:
    """Even columns are numbers, odd ones text with a NULL in row 2."""
    if n % 2 == 0:
        return f"id * 1000 + {n} as c{n:04d}"
    return f"case when id = 2 and {n} % 10 = 9 then null else 't' || id || '_{n}' end as c{n:04d}"


def wide_value(row_id: int, n: int):
    if n % 2 == 0:
        return row_id * 1000 + n
    return None if row_id == 2 and n % 10 == 9 else f"t{row_id}_{n}"


WIDE_SQL = "select id, " + ", ".join(wide_column(n) for n in range(WIDE)) + f" from {SOURCE}"
EXPECTED_WIDE = [(i, *(wide_value(i, n) for n in range(WIDE))) for i in (1, 2, 3)]


def model(target: str, columns: str, fmt: str | None = None) -> str:
    options = f"target='{target}'" + (f", format='{fmt}'" if fmt else "")
    return f"{{{{ config({options}) }}}}\nselect {columns} from {SOURCE}"


# name -> (model SQL, the refusal's text or None when it builds)
MODELS = {
    "long_ok": (model("pg", f'id as "{AT_LIMIT}"'), None),
    "long_over": (model("pg", f'id as "{PAST_LIMIT[0]}", id as "{PAST_LIMIT[1]}"'),
                  f'column name "{PAST_LIMIT[0]}" (67 bytes) is longer than the 63-byte '
                  "identifier limit of postgres"),
    "obj_csv": (model("lake", "id as zeta, id * 2 as \"ID\", 'x' as alpha_1", "csv"), None),
    "obj_csv_awkward": (model("lake", 'id as "ok", id as "a\\b", id as "c,d"', "csv"),
                        'column name "a\\b" cannot stand in the header of a CSV object'),
    "obj_json": (model("lake", "id as \"ID\", id as \"a\\b\", id as \"c,d\", 'z' as zeta",
                       "jsonlines"), None),
    "obj_json_order": (model("lake", "id as zeta, id as alpha", "json"),
                       'column "zeta" comes before "alpha", but the Sling engine writes the keys '
                       "of a JSON object in the byte order of their names"),
    "obj_parquet": (model("lake", 'id as zeta, id as "a\\b", id as "ID"', "parquet"), None),
    "wide_duck": ("{{ config(target='wh') }}\n" + WIDE_SQL, None),
    "wide_pg": ("{{ config(target='pg') }}\n" + WIDE_SQL, None),
}
SEEDS = {
    "seed_long": (",".join(PAST_LIMIT) + "\n1,2\n",
                  f'column name "{PAST_LIMIT[0]}" (67 bytes) is longer than the 63-byte '
                  "identifier limit of postgres"),
}


def write_project(root, pg) -> None:
    (root / "models").mkdir(parents=True)
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(
        "name: names\nversion: '1.0'\nprofile: names\nmodels: {names: {+materialized: table}}\n")
    outputs = {
        "pg": dict(type="postgres", host=pg.host, port=pg.port, user=pg.user,
                   password=pg.password, dbname=pg.dbname, schema=OUT, threads=4),
        "wh": {"type": "duckdb", "path": "wh.duckdb", "schema": "main", "keep_open": False},
        "lite": {"type": "sqlite", "path": "lite.db"},
        "lake": {"type": "filesystem", "path": str(root / "lake"), "format": "parquet"},
    }
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"names": {"target": "pg", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text(yaml.safe_dump({"version": 2, "sources": [
        {"name": "lite", "schema": "main", "config": {"connection": "lite"},
         "tables": [{"name": "t"}]}]}))
    for name, (sql, _) in MODELS.items():
        (root / "models" / f"{name}.sql").write_text(sql)
    for name, (text, _) in SEEDS.items():
        (root / "seeds" / f"{name}.csv").write_text(text)
    with sqlite3.connect(root / "lite.db") as con:
        con.execute("create table t (id integer)")
        con.executemany("insert into t values (?)", [(1,), (2,), (3,)])
    pg.execute(f"drop schema if exists {OUT} cascade")


@pytest.fixture(scope="module")
def built(postgres_server, tmp_path_factory):
    require(*RUNNERS)
    root = tmp_path_factory.mktemp("names") / "names"
    write_project(root, postgres_server)
    done = quorix(root, "build")
    yield root, postgres_server, done, run_results(root)
    postgres_server.execute(f"drop schema if exists {OUT} cascade")


def pg_columns(pg, table):
    return pg.execute("select column_name, data_type from information_schema.columns"
                      f" where table_schema = '{OUT}' and table_name = '{table}'"
                      " order by ordinal_position")


@pytest.mark.parametrize("name", [*MODELS, *SEEDS])
def test_each_node_builds_or_is_refused_by_column(built, name):
    _, pg, done, results = built
    refusal = {**MODELS, **SEEDS}[name][1]
    result = results[name]
    if refusal is None:
        assert result["status"] == "success", result["message"] + done.out[-3000:]
        return
    assert result["status"] == "error"
    assert refusal in result["message"], result["message"]
    # Refused before any transfer: nothing of the node reached its target.
    assert pg.execute(f"select count(*) from information_schema.tables where table_name like "
                      f"'{name}%'") == [(0,)]


def test_names_arrive_whole_and_in_order(built):
    root, pg, _, _ = built
    assert pg_columns(pg, "long_ok") == [(AT_LIMIT, "bigint")]
    lake = root / "lake"
    assert not list(lake.glob("obj_csv_awkward*")) and not list(lake.glob("obj_json_order*"))
    assert (lake / "obj_csv.csv").read_text().splitlines() == ["zeta,ID,alpha_1", "1,2,x",
                                                               "2,4,x", "3,6,x"]
    records = [json.loads(line) for line in (lake / "obj_json.jsonl").read_text().splitlines()]
    assert [list(r.items()) for r in records][0] == [("ID", 1), ("a\\b", 1), ("c,d", 1),
                                                      ("zeta", "z")]
    parquet = duckdb.sql(f"select * from read_parquet('{lake}/obj_parquet.parquet/*.parquet')")
    assert parquet.columns == ["zeta", "a\\b", "ID"]


def test_a_thousand_columns_arrive_value_for_value(built):
    root, pg, _, _ = built
    columns = ["id"] + [f"c{n:04d}" for n in range(WIDE)]
    select = f"select {', '.join(columns)} from {{}}.wide_{{}} order by id"
    with duckdb.connect(str(root / "wh.duckdb"), read_only=True) as con:
        assert con.execute(select.format("main", "duck")).fetchall() == EXPECTED_WIDE
        types = con.execute("select data_type from information_schema.columns where "
                            "table_name = 'wide_duck' order by ordinal_position").fetchall()
    assert [t for (t,) in types][1:5] == ["BIGINT", "VARCHAR", "BIGINT", "VARCHAR"]
    assert pg.execute(select.format(OUT, "pg")) == EXPECTED_WIDE
    assert [t for _, t in pg_columns(pg, "wide_pg")][1:5] == ["bigint", "text", "bigint", "text"]
