"""Fixtures of the configuration tests: a tiny dbt project parsed once by
real dbt-core with dbt-duckdb."""

from __future__ import annotations

import textwrap
import warnings
from pathlib import Path

import pytest

PROFILES_YML = """\
proj:
  target: dev
  outputs:
    dev:
      type: duckdb
      path: "{dir}/dev.duckdb"
    other:
      type: duckdb
      path: "{dir}/other.duckdb"
    lake:
      type: s3
      bucket: lake-bucket
      region: eu-west-1
"""

FILES = {
    "dbt_project.yml": """\
        name: proj
        version: "1.0"
        profile: proj
        model-paths: ["models"]
        seed-paths: ["seeds"]
        """,
    "seeds/countries.csv": "code,name\nNL,Netherlands\n",
    "models/sources.yml": """\
        version: 2
        sources:
          - name: src_top
            tables: [{name: t1}]
          - name: src_meta
            meta: {connection: other}
            tables: [{name: t2}]
          - name: src_cfg
            config: {connection: other}
            tables: [{name: t3, identifier: t3_raw}]
          - name: src_local
            schema: raw
            tables: [{name: t4}]
        """,
    # dbt-core rejects a `connection` key at the top of a source entry, so the
    # top-level declaration sits in a schema file that dbt is told to ignore;
    # the origin links still read it.
    ".dbtignore": "models/connections.yml\n",
    "models/connections.yml": """\
        sources:
          - name: src_top
            connection: other
        """,
    "models/m_home.sql": "select * from {{ source('src_local', 't4') }}",
    "models/m_seed.sql": "select * from {{ ref('countries') }}",
    "models/m_one.sql": "select * from {{ source('src_top', 't1') }}",
    "models/m_two.sql": """\
        select * from {{ source('src_meta', 't2') }}
        union all select * from {{ source('src_cfg', 't3') }}
        """,
    "models/m_other.sql": """\
        {{ config(target='other') }}
        select * from {{ source('src_cfg', 't3') }}
        """,
    "models/m_after_other.sql": "select * from {{ ref('m_other') }}",
    "models/m_lake.sql": """\
        {{ config(target='lake') }}
        select * from {{ ref('m_home') }}
        """,
    "models/m_py.py": """\
        def model(dbt, session):
            dbt.source("src_top", "t1")
            return dbt.ref("m_home")
        """,
}


def write_project(root: Path, files: dict[str, str]) -> None:
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(content))


@pytest.fixture(scope="module")
def dbt_project(tmp_path_factory):
    """(project dir, manifest) of the tiny project, parsed by dbt."""
    from dbt.cli.main import dbtRunner

    root = tmp_path_factory.mktemp("proj")
    write_project(root, FILES)
    (root / "profiles.yml").write_text(PROFILES_YML.format(dir=root))
    with warnings.catch_warnings():
        # pathspec, used by dbt for .dbtignore, warns about its own API.
        warnings.filterwarnings("ignore", "GitWildMatchPattern", DeprecationWarning)
        result = dbtRunner().invoke(
            ["parse", "--project-dir", str(root), "--profiles-dir", str(root), "--quiet"]
        )
    assert result.success, result.exception
    return root, result.result
