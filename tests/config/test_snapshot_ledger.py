"""Default-target state: instance identity, the state file and the change
check over a sequence of invocations."""

from __future__ import annotations

import json
import os
import stat

import pytest

from quorix.config import snapshot_ledger as sl

PG = {"type": "postgres", "host": "db1", "port": 5432}


@pytest.mark.parametrize(
    "config, identity",
    [
        (PG, "db1:5432"),
        ({"type": "mysql", "server": "s", "port": 3306}, "s:3306"),
        ({"type": "mysql", "host": "h", "server": "s"}, "h"),
        ({"type": "duckdb", "database": "d.duckdb", "port": 1}, "d.duckdb"),
        ({"type": "duckdb", "path": "", "database": "d"}, "d"),
        ({"type": "snowflake", "account": "acme", "host": "x", "port": 443}, "acme"),
        ({"type": "databricks", "host": "h", "port": 443}, "h"),
        ({"type": "fabric", "server": "s", "port": 1433}, "s"),
        ({"type": "bigquery", "project": "p"}, "p"),
        ({"type": "athena", "region_name": "eu-west-1"}, "eu-west-1"),
        ({"type": "exotic", "host": "h", "port": 99}, "h"),
        ({"host": "h", "port": 99}, "h"),
        ({"type": None, "host": "h"}, "h"),
        ({"type": "postgres", "host": "h", "port": 0}, "h"),
        ({"type": "postgres", "host": "h", "port": ""}, "h"),
        ({"type": "postgres", "host": "h", "port": "6543"}, "h:6543"),
        ({"type": "postgres", "port": 5432}, ""),
        ({"type": "postgres", "host": 7, "port": 1.5}, "7:1.5"),
        ({}, ""),
        # a token inside the path never reaches the state file or a message
        ({"type": "duckdb", "path": "md:prod?motherduck_token=eyJx"}, "md:prod?motherduck_token=***"),
    ],
    ids=lambda v: str(v) if isinstance(v, str) else None,
)
def test_get_hostname(config, identity):
    assert sl.get_hostname(config) == identity


def test_table_of_instance_keys():
    table = sl.ADAPTER_HOSTNAME_FIELD
    assert len(table) == 19 and list(table)[:3] == ["postgres", "redshift", "mysql"]
    assert table["duckdb"] == ["path", "database"] and table["mysql5"] == ["host", "server"]


def state_text(project) -> str:
    return (project / ".quorix" / "state.json").read_text()


def test_sequence_of_invocations(tmp_path):
    def check(target, config):
        return sl.check_target_changes(str(tmp_path), target, config)

    assert check("dev", PG) == []  # first run: nothing to compare, state created
    assert state_text(tmp_path) == (
        '{\n  "name": "dev",\n  "type": "postgres",\n  "hostname": "db1:5432"\n}'
    )
    mode = stat.S_IMODE(os.stat(tmp_path / ".quorix" / "state.json").st_mode)
    assert mode == 0o644
    assert os.listdir(tmp_path / ".quorix") == ["state.json"]  # no temporary left

    assert check("dev", {**PG, "port": 5433}) == [
        "QUORIX009: Default target hostname changed from 'db1:5432' to 'db1:5433' (same adapter "
        "type 'postgres'). If you have sources on the old instance, add connection: to those "
        "source definitions pointing to the old target."
    ]
    assert check("dev", {**PG, "port": 5433, "host": "db2"}) == [
        "QUORIX009: Default target hostname changed from 'db1:5433' to 'db2:5433' (same adapter "
        "type 'postgres'). If you have sources on the old instance, add connection: to those "
        "source definitions pointing to the old target."
    ]
    sf = {"type": "snowflake", "account": "acme"}
    assert check("dev", sf) == [
        "QUORIX008: Default target adapter type changed from 'postgres' to 'snowflake'. You need "
        "to migrate all pushdown models from postgres dialect to snowflake dialect."
    ]
    assert json.loads(state_text(tmp_path))["type"] == "snowflake"
    assert check("dev", sf) == []
    assert check("dev", {**sf, "port": 1}) == []  # no port in a snowflake identity
    assert check("prod", sf) == []  # only the name changed
    assert json.loads(state_text(tmp_path))["name"] == "prod"
    # A saved config without type: nothing to compare with.
    assert check("dev", {"account": "acme"}) == []
    assert check("dev", sf) == []
    # Both types empty, identities set and different: QUORIX009 with an empty type.
    assert check("dev", {"host": "a"}) == []
    assert check("dev", {"host": "b"}) == [
        "QUORIX009: Default target hostname changed from 'a' to 'b' (same adapter type ''). If "
        "you have sources on the old instance, add connection: to those source definitions "
        "pointing to the old target."
    ]
    # An empty identity on either side is no change of instance.
    assert check("dev", {"type": "postgres"}) == []
    assert check("dev", PG) == []


@pytest.mark.parametrize(
    "content, loaded",
    [("[1, 2]", None), ('"text"', None), ("{}", {}), ("not json", None), ("null", None),
     ("", None)],
    ids=repr,
)
def test_unusable_state_counts_as_none(tmp_path, content, loaded):
    (tmp_path / ".quorix").mkdir()
    (tmp_path / ".quorix" / "state.json").write_text(content)
    assert sl.load_snapshot_ledger(str(tmp_path)) == loaded
    assert sl.check_target_changes(str(tmp_path), "dev", PG) == []
    assert json.loads(state_text(tmp_path)) == {"name": "dev", "type": "postgres",
                                                "hostname": "db1:5432"}


def test_state_file_round_trip_and_escapes(tmp_path):
    assert sl.load_snapshot_ledger(str(tmp_path)) is None
    sl.save_snapshot_ledger(tmp_path, "zürich 😀", None, "h")
    text = state_text(tmp_path)
    assert text.isascii() and '"name": "z\\u00fcrich \\ud83d\\ude00"' in text
    assert '"type": null' in text
    assert sl.load_snapshot_ledger(tmp_path) == {"name": "zürich 😀", "type": None, "hostname": "h"}


def test_state_directory_that_is_a_file_raises(tmp_path):
    (tmp_path / ".quorix").write_text("x")
    with pytest.raises(OSError):
        sl.check_target_changes(str(tmp_path), "dev", PG)
    assert (tmp_path / ".quorix").read_text() == "x"


def test_unwritable_state_is_left_alone(read_only):
    project = read_only.dir
    assert read_only.call(sl.check_target_changes, str(project), "dev", PG) == []
    state = project / ".quorix" / "state.json"
    read_only.protect(state, state.parent)
    # The check still reports; the old state stays and is compared again.
    for _ in range(2):
        changes = read_only.call(sl.check_target_changes, str(project), "dev", {**PG, "host": "x"})
        assert len(changes) == 1
    assert json.loads(state.read_text())["hostname"] == "db1:5432"


def test_read_only_state_file_is_not_replaced(read_only):
    project = read_only.dir
    read_only.call(sl.save_snapshot_ledger, str(project), "dev", "postgres", "a")
    state = project / ".quorix" / "state.json"
    read_only.protect(state)
    read_only.call(sl.save_snapshot_ledger, str(project), "dev", "postgres", "b")
    assert json.loads(state.read_text())["hostname"] == "a"
