"""Relative paths of local files in profiles are taken from the working directory."""

from __future__ import annotations

import os

import pytest

from quorix.sync.profiles_reader import absolute_paths


@pytest.mark.parametrize("output, absolute", [
    ({"type": "duckdb", "path": "data/wh.duckdb"}, True),
    ({"type": "sqlite", "path": "app.db"}, True),
    ({"type": "filesystem", "path": "lake/"}, True),
    ({"type": "duckdb", "path": ":memory:"}, False),
    ({"type": "duckdb", "path": "md:analytics"}, False),
    ({"type": "duckdb", "path": "s3://bucket/wh.duckdb"}, False),
    ({"type": "duckdb", "path": "/srv/wh.duckdb"}, False),
    ({"type": "postgres", "path": "rel"}, False),
    ({"type": "duckdb", "path": ""}, False),
])
def test_relative_local_paths(tmp_path, monkeypatch, output, absolute):
    monkeypatch.chdir(tmp_path)
    before = output["path"]
    after = absolute_paths(dict(output))["path"]
    if absolute:
        assert after == os.path.join(str(tmp_path), before.rstrip("/"))
    else:
        assert after == before
