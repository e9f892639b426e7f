"""Fixtures of the SQL planning tests: a real dbt-duckdb adapter on a file."""

from __future__ import annotations

import multiprocessing
from argparse import Namespace

import pytest


@pytest.fixture(scope="module")
def duckdb_adapter(tmp_path_factory):
    """A dbt-duckdb adapter of its own (not the factory's shared one), on a
    DuckDB file with a `main` schema, inside a named connection."""
    from dbt.adapters.duckdb import DuckDBAdapter
    from dbt.config.runtime import RuntimeConfig
    from dbt.flags import set_from_args

    project = tmp_path_factory.mktemp("dbt_project")
    (project / "dbt_project.yml").write_text(
        "name: sqlplan\nversion: '1.0'\nprofile: sqlplan\nconfig-version: 2\n"
    )
    (project / "profiles.yml").write_text(
        "sqlplan:\n  target: dev\n  outputs:\n    dev:\n"
        f"      type: duckdb\n      path: {project / 'target.duckdb'}\n"
    )
    args = Namespace(project_dir=str(project), profiles_dir=str(project), target=None,
                     profile=None, threads=None, vars={})
    set_from_args(args, None)
    config = RuntimeConfig.from_args(args)
    adapter = DuckDBAdapter(config, multiprocessing.get_context("spawn"))
    with adapter.connection_named("sqlplan"):
        yield adapter
    adapter.cleanup_connections()
