"""The host's output configs and per-output adapters."""

from __future__ import annotations

import pytest

from quorix.tasks import docs

PROFILES = {
    "broken": "not a map",
    "shop": {"target": "dev", "outputs": {"dev": {"type": "postgres", "host": "h"},
                                          "odd": "not a map", "untyped": {"path": "x"}}},
    "other": {"outputs": {"odd": {"type": "duckdb"}, "dev": {"type": "snowflake"}}},
}


@pytest.mark.parametrize("name, expected", [
    ("dev", {"type": "postgres", "host": "h"}),
    ("odd", {"type": "duckdb"}),
    ("untyped", {"path": "x", "type": ""}),
    ("missing", None),
], ids=["first-profile-wins", "non-map-entry-passed-over", "type-always-present", "missing"])
def test_get_output_config(name, expected):
    config = docs._get_output_config(name, PROFILES)
    assert config == expected
    if config is not None:
        config["changed"] = True  # a fresh copy
        assert "changed" not in docs._get_output_config(name, PROFILES)


def test_get_output_config_without_profiles():
    assert docs._get_output_config("dev", None) is None
    assert docs._get_output_config("dev", {}) is None


def test_adapter_per_output(tmp_path, per_output_adapters):
    a = {"type": "duckdb", "path": str(tmp_path / "a.duckdb")}
    b = {"type": "duckdb", "path": str(tmp_path / "b.duckdb")}
    assert docs.find_output_adapter(a) is None
    assert docs._ensure_adapter_registered("duckdb", a) is True
    assert docs.find_output_adapter(a) is docs.output_adapter(dict(a))  # same settings, same one
    assert docs.output_adapter(b) is not docs.output_adapter(a)
    assert docs.output_adapter(b).config.credentials.path == b["path"]
    docs.release_output_adapters()
    assert docs.find_output_adapter(a) is None


def test_unavailable_and_invalid_outputs(per_output_adapters):
    assert docs._ensure_adapter_registered("nosuchwarehouse", {"type": "nosuchwarehouse"}) is False
    assert docs._ensure_adapter_registered("", {}) is False
    secret = 123456789  # a password of the wrong type: its value must not be shown
    with pytest.raises(RuntimeError, match="do not make valid credentials") as raised:
        docs._ensure_adapter_registered("postgres", {"type": "postgres", "host": "h", "port": 1,
                                                     "user": "u", "password": secret})
    assert str(secret) not in str(raised.value)
    assert raised.value.__cause__ is None and raised.value.__suppress_context__
