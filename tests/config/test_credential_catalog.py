"""Credential catalog over real profiles.yml files, read through the
profiles reader (env_var rendering, DBT_PROFILES_DIR, the project's
profile)."""

from __future__ import annotations

import logging
import textwrap

import pytest

from quorix.config import credential_catalog as cc
from quorix.config.credential_catalog import CredentialCatalog

LOGGER = "quorix.config.credential_catalog"

PROFILES = """\
shop:
  target: dev
  outputs:
    dev:
      type: postgres
      host: db.internal
      port: "{{ env_var('QX_TEST_PORT', '5432') | as_number }}"
      user: app
      password: "{{ env_var('QX_TEST_PASSWORD') }}"
      options: {sslmode: require}
    untyped:
      host: somewhere
    nulltype:
      type:
    lake:
      type: s3
      bucket: b
other_project:
  target: x
  outputs:
    x:
      type: duckdb
      password: "{{ env_var('QX_TEST_UNSET_ELSEWHERE') }}"
"""


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))


@pytest.fixture
def shop(tmp_path, monkeypatch):
    monkeypatch.setenv("QX_TEST_PASSWORD", "s3cr3t-pw")
    monkeypatch.delenv("QX_TEST_PORT", raising=False)
    write(tmp_path / "profiles.yml", PROFILES)
    write(tmp_path / "proj" / "dbt_project.yml", "name: shop\nprofile: shop\n")
    return tmp_path


def catalog(root, active="dev", **kw):
    return CredentialCatalog(active, str(root), str(root / "proj"), **kw)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_scoped_rendered_profile(shop, caplog):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        c = catalog(shop)
    assert messages(caplog) == []
    # Only the project's profile; another profile's missing env var does not matter.
    assert list(c.raw_profiles) == ["shop"] and c.raw_profiles is c.raw_profiles
    assert (c.default_target, c.active_target, c.cli_target) == ("dev", "dev", None)
    dev = c.get_output_config("dev")
    assert dev["password"] == "s3cr3t-pw" and dev["port"] == 5432
    assert dev["_name"] == "dev" and dev["type"] == "postgres"
    assert list(c.all_outputs) == ["dev", "untyped", "nulltype", "lake"]


def test_copies_are_top_level_only(shop):
    c = catalog(shop)
    first = c.get_output_config("dev")
    first["host"] = "changed"
    del first["_name"]
    again = c.get_output_config("dev")
    assert again["host"] == "db.internal" and again["_name"] == "dev"
    assert again is not first and again["options"] is first["options"]
    outputs_a, outputs_b = c.all_outputs, c.all_outputs
    assert outputs_a is not outputs_b and outputs_a["dev"] is outputs_b["dev"]
    del outputs_a["dev"]
    assert "dev" in outputs_b and "dev" in c.all_outputs


def test_types_and_unknown_connections(shop):
    c = catalog(shop)
    assert c.get_output_config("untyped")["type"] == ""
    assert c.get_adapter_type("untyped") == ""
    assert c.get_output_config("nulltype")["type"] is None
    assert c.get_adapter_type("nulltype") is None
    assert c.get_adapter_type("lake") == "s3"
    with pytest.raises(RuntimeError) as err:
        c.get_output_config("nowhere")
    assert str(err.value) == "QUORIX101: Connection 'nowhere' not found in profiles.yml"
    with pytest.raises(RuntimeError) as err:
        c.get_output_config(None)
    assert str(err.value) == "QUORIX101: Connection 'None' not found in profiles.yml"
    assert c.get_adapter_type("nowhere") == ""


@pytest.mark.parametrize(
    "active, default, cli",
    [("dev", "dev", None), ("prod", "dev", "prod"), ("", "dev", "")],
    ids=["same", "override", "empty-active"],
)
def test_targets(shop, active, default, cli):
    c = catalog(shop, active)
    assert (c.default_target, c.active_target, c.cli_target) == (default, active, cli)


@pytest.mark.parametrize(
    "profiles, default",
    [
        # No project file: every profile, in file order.
        ("a:\n  outputs: {}\nb:\n  target: second\n  outputs: {}\n", "second"),
        ("a:\n  target: first\n  outputs: {}\nb:\n  target: second\n  outputs: {}\n", "first"),
        ("a:\n  target:\n  outputs: {}\nb:\n  target: second\n  outputs: {}\n", "active"),
        ("a:\n  target: ''\n  outputs: {}\n", "active"),
    ],
    ids=["second-holds-target", "first-wins", "first-null", "empty"],
)
def test_default_target_from_first_entry_holding_target(tmp_path, profiles, default):
    write(tmp_path / "profiles.yml", profiles)
    c = CredentialCatalog("active", str(tmp_path), str(tmp_path / "no-project"))
    assert c.default_target == default
    assert c.cli_target == (None if default == "active" else "active")


def test_profiles_dir_from_environment(shop, monkeypatch, tmp_path_factory):
    monkeypatch.setenv("DBT_PROFILES_DIR", str(shop))
    monkeypatch.chdir(tmp_path_factory.mktemp("elsewhere"))
    c = CredentialCatalog("dev", None, str(shop / "proj"))
    assert c.get_adapter_type("lake") == "s3"
    monkeypatch.delenv("DBT_PROFILES_DIR")
    monkeypatch.chdir(shop)  # dbt's rule: a profiles.yml in the working directory
    assert cc.default_profiles_dir() == str(shop)


def test_project_profile_missing_from_profiles_gives_empty_catalog(shop):
    write(shop / "proj" / "dbt_project.yml", "name: x\nprofile: absent\n")
    c = catalog(shop)
    assert c.raw_profiles == {} and c.all_outputs == {} and c.default_target == "dev"


@pytest.mark.parametrize(
    "content, expected",
    [
        (None, "{dir}/profiles.yml: No such file or directory"),
        ("p:\n  outputs:\n    o: {password: hunter2\n", "{dir}/profiles.yml: line 4, column 1: "),
        ("p:\n  password: 'hunter2\n", "{dir}/profiles.yml: line 3, column 1: ScannerError"),
        ("- hunter2\n", "{dir}/profiles.yml: the file holds no map of profiles"),
        (
            "p:\n  outputs:\n    o:\n      user: \"hunter2{{ env_var('QX_TEST_NOPE') }}\"\n",
            "profile p, key outputs.o.user: Env var required but not provided: 'QX_TEST_NOPE'",
        ),
        (
            "p:\n  outputs:\n    o:\n      host: \"hunter2{{ oops( }}\"\n",
            "profile p, key outputs.o.host: CompilationError",
        ),
    ],
    ids=["missing", "unclosed-flow", "unclosed-quote", "not-a-map", "env-var-unset", "bad-jinja"],
)
def test_unreadable_profiles_warn_without_file_text(tmp_path, caplog, content, expected):
    if content is not None:
        write(tmp_path / "profiles.yml", content)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        c = CredentialCatalog("dev", str(tmp_path), str(tmp_path))
    (line,) = messages(caplog)
    assert line.startswith("QUORIX: Could not read profiles.yml: " + expected.format(dir=tmp_path))
    assert "hunter2" not in line
    assert (c.raw_profiles, c.all_outputs, c.default_target, c.cli_target) == ({}, {}, "dev", None)
    assert c.get_adapter_type("o") == ""
    with pytest.raises(RuntimeError, match="QUORIX101"):
        c.get_output_config("o")


@pytest.mark.parametrize(
    "profiles, project, why",
    [
        ("shop: [a, b]\n", "profile: shop\n", "{dir}/profiles.yml, key shop: must be a map with `outputs`, got list"),
        ("shop:\n  outputs: [dev]\n", "profile: shop\n",
         "{dir}/profiles.yml, key shop.outputs: must be a map of outputs, got list"),
        ("shop:\n  outputs:\n    dev: postgres://u@h/db\n", "profile: shop\n",
         "{dir}/profiles.yml, key shop.outputs.dev: must be a map of settings, got str"),
        ("5:\n  outputs:\n    dev: {type: duckdb}\n", "profile: 5\n",
         "Could not read profiles.yml: {dir}/proj/dbt_project.yml, key profile: must be the name "
         "of a profile, got int"),
    ],
    ids=["profile-list", "outputs-list", "output-text", "profile-number"],
)
def test_malformed_profiles_name_file_and_key(tmp_path, profiles, project, why):
    write(tmp_path / "profiles.yml", profiles)
    write(tmp_path / "proj" / "dbt_project.yml", project)
    with pytest.raises(RuntimeError) as err:
        catalog(tmp_path).get_output_config("dev")
    assert str(err.value) == (
        "QUORIX101: Connection 'dev' not found in profiles.yml (" + why.format(dir=tmp_path) + ")")


def test_reader_functions_are_looked_up_on_the_module(shop, monkeypatch):
    configs = [{"_name": "a", "type": "x"}, {"type": "no-name"}, {"_name": "a", "type": "y"},
               {"_name": "empty"}]
    monkeypatch.setattr(cc, "extract_outputs", lambda raw: configs)
    monkeypatch.setattr(cc, "scope_to_project", lambda parsed, project: {
        "p": {"target": "a", "outputs": {"a": {"type": "raw"}, "hidden": {"type": "h"},
                                         "empty": {}, "bad": "not-a-map"}},
        "junk": "not-a-map",
    })
    c = catalog(shop)
    assert c.all_outputs == {"a": configs[2], "empty": configs[3]}
    assert c.all_outputs["a"] is configs[2]
    # Not in the index (no _name): found by the scan of the raw profiles.
    assert c.get_output_config("hidden") == {"type": "h"}
    assert c.get_output_config("empty") == {"_name": "empty", "type": ""}
    with pytest.raises(RuntimeError, match="QUORIX101"):
        c.get_output_config("bad")


def test_errors_outside_the_guarded_read_pass_out(shop, monkeypatch):
    def broken(*_):
        raise ValueError("boom")

    monkeypatch.setattr(cc, "extract_outputs", broken)
    with pytest.raises(ValueError, match="boom"):
        catalog(shop)
    monkeypatch.setattr(cc, "default_profiles_dir", broken)
    with pytest.raises(ValueError, match="boom"):
        CredentialCatalog("dev")
