"""A dbt project with seeds, parsed by real dbt-core, whose outputs are a
DuckDB warehouse file (the default target), a database of the test
PostgreSQL server and a directory bucket; and loaders built for its seeds as
the framework builds its seed runners."""

from __future__ import annotations

import copy
import dataclasses
import secrets
from pathlib import Path
from typing import Any

import pytest
import yaml

from ..execution.conftest import close_project, open_project
from ..result_delivery.conftest import pg_run

SEEDS = {
    "countries": "code,name\nDE,Germany\nFR,France\nJP,Japan\n",
    # Quotes, embedded commas and line breaks, non-ASCII text, empty fields.
    "awkward": (
        'id,label,note\n'
        '1,"say ""hi""","a, b"\n'
        '2,"two\nlines",\n'
        '3,Zürich — 東京,\n'
        '4,,"x"\n'
    ),
    "header_only": "id,name\n",
    "in_other_dir": "id\n7\n",
}


@dataclasses.dataclass
class SeedProject:
    root: Path
    lake: Path
    pg_db: str
    profiles: dict
    fed: Any  # the parsed project (manifest, run configuration, adapter)

    @property
    def manifest(self):
        return self.fed.manifest

    def node(self, name: str):
        return self.manifest.nodes[f"seed.seeds_demo.{name}"]

    def loader(self, name: str, target: str | None = "wh", node=None, context: bool = True,
               profiles: dict | None = None):
        """A loader of one seed, built as the framework builds a seed runner,
        with the context the seed command gives it."""
        from quorix.runners.fixture_loader import QuorixFixtureLoader

        loader = QuorixFixtureLoader(self.fed.config, self.fed.adapter, node or self.node(name),
                                     1, 1)
        if context:
            loader.set_quorix_context(profiles or self.profiles, target)
        return loader

    def seed(self, name: str, target: str | None = "wh", **loader_args):
        """Compiles and executes one seed as the framework does."""
        loader = self.loader(name, target, **loader_args)
        return loader.execute(loader.compile(self.manifest), self.manifest)

    def seed_from(self, csv_text: str, folder: Path, name: str = "countries",
                  full_refresh: bool = False, **loader_args):
        """Loads a seed of that name from a CSV file of this text in `folder`
        (built in full with `full_refresh`, the seed's own config)."""
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{name}.csv").write_text(csv_text, encoding="utf-8")
        node = copy.deepcopy(self.node("countries"))
        node.name, node.alias = name, name  # dbt names the relation after the seed
        if full_refresh:
            node.config.full_refresh = True
        node.root_path, node.original_file_path = str(folder), f"{name}.csv"
        return self.seed(name, node=node, **loader_args)

    def pg(self, sql: str):
        return pg_run(self.fed.pg, sql, self.pg_db)

    def duck(self, sql: str):
        import duckdb

        with duckdb.connect(str(self.root / "wh.duckdb")) as con:
            rel = con.execute(sql)
            return rel.fetchall() if rel.description else None


def write_seed_project(root: Path, outputs: dict) -> None:
    (root / "seeds").mkdir(parents=True)
    (root / "more_seeds").mkdir()
    (root / "models").mkdir()
    (root / "dbt_project.yml").write_text(
        "name: seeds_demo\nversion: '1.0'\nprofile: seeds_demo\nmodel-paths: ['models']\n"
        "seed-paths: ['seeds', 'more_seeds']\n")
    (root / "profiles.yml").write_text(
        yaml.safe_dump({"seeds_demo": {"target": "wh", "outputs": outputs}}))
    (root / "models" / "sources.yml").write_text("version: 2\n")
    for name, text in SEEDS.items():
        folder = "more_seeds" if name == "in_other_dir" else "seeds"
        (root / folder / f"{name}.csv").write_text(text, encoding="utf-8")


@pytest.fixture(scope="module")
def seed_project(postgres_server, tmp_path_factory):
    root = tmp_path_factory.mktemp("seeds") / "project"
    lake = root.parent / "lake"
    lake.mkdir()
    pg_db = f"qx_seed_{secrets.token_hex(4)}"
    pg_run(postgres_server, f"create database {pg_db}")
    # The seeds' schema is the default target's, "main", on every output.
    pg_run(postgres_server, "create schema main; create schema raw", pg_db)
    outputs = {
        "wh": {"type": "duckdb", "path": str(root / "wh.duckdb"), "schema": "main",
               "keep_open": False},
        "pg": postgres_server.output(dbname=pg_db, schema="main"),
        "lake": {"type": "filesystem", "path": str(lake), "format": "csv"},
    }
    write_seed_project(root, outputs)
    fed = open_project(root, postgres_server)
    profiles = yaml.safe_load((root / "profiles.yml").read_text())
    yield SeedProject(root=root, lake=lake, pg_db=pg_db, profiles=profiles, fed=fed)
    close_project(fed)
    pg_run(postgres_server, f"drop database {pg_db} with (force)")
