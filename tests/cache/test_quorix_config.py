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
    ("cores: 99999999999999999999", get_cores, "cores"),
], ids=["cores-text", "cores-zero", "memory-number", "cores-huge"])
def test_bad_values_name_the_key(tmp_path, block, getter, key):
    (tmp_path / "dbt_project.yml").write_text(f"vars:\n  quorix:\n    {block}\n")
    with pytest.raises(ValueError) as err:
        getter(tmp_path)
    assert str(err.value).startswith(f"{tmp_path}/dbt_project.yml, key vars.quorix.{key}: must be")


@pytest.mark.parametrize(("content", "why"), [
    (b"vars:\n  quorix: {cores: 2}\n# \xff\n", "not UTF-8 text (byte 29)"),
    (b"vars: [\n  password: hunter2\n", "ParserError at line 3, column 1"),
], ids=["not-utf8", "not-yaml"])
def test_unreadable_project_file_is_named(tmp_path, content, why):
    (tmp_path / "dbt_project.yml").write_bytes(content)
    for getter in (get_cores, get_memory_limit):
        with pytest.raises(ValueError) as err:
            getter(tmp_path)
        assert str(err.value) == f"{tmp_path}/dbt_project.yml: {why}"


def test_cache_refuses_a_project_directory_that_is_not_utf8(tmp_path):
    from quorix.federation.local_vault import LocalVault

    for project_dir in (os.fsencode(str(tmp_path)) + b"/\xff", str(tmp_path) + "/\udcff"):
        with pytest.raises(ValueError, match="is not UTF-8 text"):
            LocalVault(project_dir=project_dir)
