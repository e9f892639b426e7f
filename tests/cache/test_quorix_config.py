"""The host's project configuration: machine defaults and project overrides."""

from __future__ import annotations

import os

import pytest

from quorix.config.quorix_config import get_cores, get_memory_limit


def test_machine_defaults(tmp_path):
    assert get_cores(tmp_path) == len(os.sched_getaffinity(0))
    limit = get_memory_limit(str(tmp_path))
    assert limit.endswith("MiB") and int(limit[:-3]) > 0


def test_project_overrides(tmp_path):
    (tmp_path / "dbt_project.yml").write_text(
        "name: p\nvars:\n  quorix:\n    cores: 3\n    memory_limit: 2GB\n")
    assert (get_cores(tmp_path), get_memory_limit(tmp_path)) == (3, "2GB")
    (tmp_path / "dbt_project.yml").write_text("name: p\nvars:\n  other: 1\n")
    assert get_cores(tmp_path) == len(os.sched_getaffinity(0))


@pytest.mark.parametrize(("block", "getter", "key"), [
    ("cores: many", get_cores, "cores"),
    ("cores: 0", get_cores, "cores"),
    ("memory_limit: 8", get_memory_limit, "memory_limit"),
], ids=["cores-text", "cores-zero", "memory-number"])
def test_bad_values_name_the_key(tmp_path, block, getter, key):
    (tmp_path / "dbt_project.yml").write_text(f"vars:\n  quorix:\n    {block}\n")
    with pytest.raises(ValueError, match=f"vars.quorix.{key}"):
        getter(tmp_path)
