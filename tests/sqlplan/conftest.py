"""Fixtures of the SQL planning tests: a real dbt-duckdb adapter on a file."""

from __future__ import annotations

import multiprocessing
from argparse import Namespace

import pytest


def _adapter(project, adapter_class, output: dict):
    """A dbt adapter of its own (not the factory's shared one) for one output."""
    import yaml
    from dbt.config.runtime import RuntimeConfig
    from dbt.flags import set_from_args

    (project / "dbt_project.yml").write_text(
        "name: sqlplan\nversion: '1.0'\nprofile: sqlplan\nconfig-version: 2\n"
    )
    profiles = {"sqlplan": {"target": "dev", "outputs": {"dev": dict(output, threads=1)}}}
    (project / "profiles.yml").write_text(yaml.safe_dump(profiles))
    args = Namespace(project_dir=str(project), profiles_dir=str(project), target=None,
                     profile=None, threads=None, vars={})
    set_from_args(args, None)
    return adapter_class(RuntimeConfig.from_args(args), multiprocessing.get_context("spawn"))


@pytest.fixture(scope="module")
def duckdb_adapter(tmp_path_factory):
    """dbt-duckdb on a DuckDB file, inside a named connection."""
    from dbt.adapters.duckdb import DuckDBAdapter

    project = tmp_path_factory.mktemp("dbt_duckdb")
    adapter = _adapter(project, DuckDBAdapter, {"type": "duckdb", "path": str(project / "t.duckdb")})
    with adapter.connection_named("sqlplan"):
        yield adapter
    adapter.cleanup_connections()


@pytest.fixture
def postgres_adapter(postgres_server, tmp_path):
    """dbt-postgres on the test server, inside a named connection."""
    from dbt.adapters.postgres import PostgresAdapter

    adapter = _adapter(tmp_path, PostgresAdapter, postgres_server.output())
    with adapter.connection_named("sqlplan"):
        yield adapter
    adapter.cleanup_connections()
