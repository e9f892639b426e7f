"""Seeds loaded by the fixture loader compared with a plain `dbt seed` of the
same files: one project, one run of each into its own DuckDB file (and into
its own PostgreSQL schema), then every table column by column: names, types
and values (NULL apart from empty text, CR and backslashes exact)."""

from __future__ import annotations

import gc
import secrets
import warnings

import duckdb
import pytest
import yaml

from ..result_delivery.conftest import pg_run

# name -> CSV text. The project's configuration below gives `semi` its
# delimiter, `typed` its column types and `unquoted` its quoting.
SEEDS = {
    "plain": (
        "i,d,f,dt,ts,b,t\n"
        "1,1.5,2,2024-01-02,2024-01-02 03:04:05,true,hello\n"
        "-7,2.25,3,2023-12-31,2023-12-31 23:59:59,false, spaced \n"
        ",,,,,,\n"
    ),
    # Forms the reader parses that are no plain numbers, dates or booleans.
    "forms": (
        "code,flag,iso,sci,pct\n"
        "007,True,2024-01-02T03:04:05,1e3,5\n"
        "ab,FALSE,2024-02-29T00:00:00,-2.5E1,7\n"
    ),
    # Quoted numbers with a comma: `dbt seed` on DuckDB refuses them (the
    # file's text goes to an INTEGER column); nothing is read as 1 or 12.5.
    "numtext": 'thousands,comma_dec\n"1,000","12,5"\n"2,500","3,0"\n',
    # The engine's NULL marker, backslashes, the text NULL, '' against NULL.
    "nulls": ('id,nul,word,empty\n1,\\N,NULL,""\n2,a\\b,null,\n3,\\\\N,Null,x\n'
              '4,z,w,y\n5,\\0\\1,\\,\n'),
    "crlf": 'id,note\r\n1,"a\r\nb"\r\n2,"c\rd"\r\n3,"e\nf"\r\n4,"\r"\r\n',
    "semi": 'a;b;c\n1;x;z\n2;"y;w";q\n',
    "typed": "id,amount,big\n1,12.5,007\n2,3,NULL\n3,,\n",
    "unquoted": "MixedCase,lower\n1,2\n",
    "uni": "city,n\nZürich — 東京,1\nKraków,2\n",
    "lone": "only\n\nx\n",
    "header_only": "id,name\n",
    # A value too long for its declared varchar; numbers written with a
    # fraction of zeros, which dbt reads as integers.
    "cut": "code,n\n0042,1\n12,2\n",
    "whole": "n,m,z\n1.0,2.50,-0.0\n2,3,1.5\n",
}
PROJECT = """\
name: fidelity
version: '1.0'
profile: fidelity
seed-paths: ['seeds']
seeds:
  fidelity:
    semi:
      +delimiter: ";"
    typed:
      +column_types: {amount: "decimal(10,2)", big: varchar}
    unquoted:
      +quote_columns: false
    cut:
      +column_types: {code: "varchar(2)"}
"""
# What `dbt seed` refuses on a DuckDB target; the loader refuses it too.
REFUSED_ON_DUCKDB = {"numtext"}
# What `dbt seed` refuses on PostgreSQL, with the server's message; the
# loader refuses it with the same message and loads nothing.
REFUSED_ON_POSTGRES = {"cut": "value too long for type character varying(2)"}


def run_seed(root, target, runner=None, profiles=None, threads=4):
    """One `dbt seed` of the project: dbt's own, or with the fixture loader
    as its seed runner. Returns {seed name: (status, message)}."""
    import dbt.task.seed
    from dbt.cli.main import dbtRunner

    with pytest.MonkeyPatch.context() as patch:
        if runner:
            class LoaderSeedTask(dbt.task.seed.SeedTask):
                def get_runner_type(self, _):
                    return runner

                def get_runner(self, node):
                    loader = super().get_runner(node)
                    loader.set_quorix_context(profiles, self.config.target_name)
                    return loader

            patch.setattr(dbt.task.seed, "SeedTask", LoaderSeedTask)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            outcome = dbtRunner().invoke(["seed", "--project-dir", str(root), "--profiles-dir",
                                          str(root), "--target", target, "--threads", str(threads),
                                          "--quiet"])
            gc.collect()
    assert outcome.result is not None, outcome.exception
    return {r.node.name: (str(r.status), r.message) for r in outcome.result.results}


@pytest.fixture(scope="module")
def compared(postgres_server, tmp_path_factory):
    from quorix.runners.fixture_loader import QuorixFixtureLoader

    root = tmp_path_factory.mktemp("fidelity")
    (root / "seeds").mkdir()
    (root / "dbt_project.yml").write_text(PROJECT)
    for name, text in SEEDS.items():
        (root / "seeds" / f"{name}.csv").write_bytes(text.encode("utf-8"))
    pg_db = f"qx_fid_{secrets.token_hex(4)}"
    pg_run(postgres_server, f"create database {pg_db}")
    pg_run(postgres_server, "create schema ours; create schema ref", pg_db)
    outputs = {
        "ours": {"type": "duckdb", "path": str(root / "ours.duckdb"), "schema": "main",
                 "keep_open": False},
        "ref": {"type": "duckdb", "path": str(root / "ref.duckdb"), "schema": "main",
                "keep_open": False},
        "pg_ours": postgres_server.output(dbname=pg_db, schema="ours"),
        "pg_ref": postgres_server.output(dbname=pg_db, schema="ref"),
    }
    profiles = {"fidelity": {"target": "ours", "outputs": outputs}}
    (root / "profiles.yml").write_text(yaml.safe_dump(profiles))
    from quorix.tasks import docs

    try:
        results = {
            # One DuckDB file takes one writer at a time.
            "ref": run_seed(root, "ref", threads=1),
            "ours": run_seed(root, "ours", QuorixFixtureLoader, profiles, threads=1),
            "pg_ref": run_seed(root, "pg_ref"),
            "pg_ours": run_seed(root, "pg_ours", QuorixFixtureLoader, profiles),
        }
    finally:
        docs.release_output_adapters()
    try:
        yield root, results, lambda sql: pg_run(postgres_server, sql, pg_db)
    finally:
        pg_run(postgres_server, f"drop database {pg_db} with (force)")


def duck_table(path, name):
    with duckdb.connect(str(path)) as con:
        columns = con.execute("select column_name, data_type from information_schema.columns"
                              " where table_name = ? order by ordinal_position", [name]).fetchall()
        rows = con.execute(f'select * from main."{name}"').fetchall() if columns else None
    return columns, sorted(rows, key=repr) if rows is not None else None


def pg_table(pg, schema, name):
    columns = pg("select column_name, data_type, numeric_precision, numeric_scale"
                 " from information_schema.columns"
                 f" where table_schema = '{schema}' and table_name = '{name}'"
                 " order by ordinal_position")
    rows = pg(f'select * from {schema}."{name}"') if columns else None
    return columns, sorted(rows, key=repr) if rows is not None else None


@pytest.mark.parametrize("name", sorted(SEEDS))
def test_duckdb_seed_equals_dbt_seed(compared, name):
    root, results, _ = compared
    ours, ref = results["ours"][name], results["ref"][name]
    if name in REFUSED_ON_DUCKDB:
        assert ref[0] == "error" and ours[0] == "error", (ours, ref)
        assert ours[1].startswith(f"QUORIX [{name}]: the values of "), ours[1]
        assert "1,000" in ours[1], ours[1]
        # The value is named under the seed's own column name.
        assert ours[1].endswith("Conversion Error: Could not convert string '1,000' to INT32 when "
                                "casting from source column thousands"), ours[1]
        assert duck_table(root / "ours.duckdb", name) == ([], None)
        return
    assert ref[0] == "success", ref
    assert ours[0] == "success", ours
    assert duck_table(root / "ours.duckdb", name) == duck_table(root / "ref.duckdb", name)


# A carriage return inside a value: dbt's reader (universal newlines) turns
# it into a line feed where the adapter inserts its values; the loader keeps
# the file's text. A value of blanks alone is NULL to that reader.
PG_CR_KEPT = {"crlf": [(1, "a\r\nb"), (2, "c\rd"), (3, "e\nf"), (4, None)]}


@pytest.mark.parametrize("name", sorted(SEEDS))
def test_postgres_seed_equals_dbt_seed(compared, name):
    _, results, pg = compared
    ours, ref = results["pg_ours"][name], results["pg_ref"][name]
    if name in REFUSED_ON_POSTGRES:
        message = REFUSED_ON_POSTGRES[name]
        assert (ours[0], ref[0]) == ("error", "error"), (ours, ref)
        assert message in ref[1], ref
        assert ours[1].startswith(f"QUORIX [{name}]: the values of "), ours[1]
        assert ours[1].endswith(message), ours[1]
        assert pg_table(pg, "ours", name) == ([], None)
        return
    assert (ours[0], ref[0]) == ("success", "success"), (ours, ref)
    got, want = pg_table(pg, "ours", name), pg_table(pg, "ref", name)
    if name in PG_CR_KEPT:
        assert got[0] == want[0]
        assert got[1] == PG_CR_KEPT[name]
        return
    assert got == want


def test_no_tables_are_left_beside_the_seeds(compared):
    root, _, pg = compared
    with duckdb.connect(str(root / "ours.duckdb")) as con:
        assert con.execute("select table_name from information_schema.tables"
                           " where table_name like '%quorix%'").fetchall() == []
    assert pg("select table_name from information_schema.tables"
              " where table_name like '%quorix%'") == []
