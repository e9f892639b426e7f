"""The swap, rename and safe execution, statement by statement, on a recording
adapter: one table of cases over the dialects, then the failure paths."""

from __future__ import annotations

import logging

import pytest

from quorix.pipeline.result_delivery import (_adapter_rename, _adapter_swap, _commit, _exec_safe,
                                             _pre_clean)

from .conftest import RecordingAdapter, catalog_probe

LOGGER = "quorix.pipeline.result_delivery"
T, TMP, BAK = "analytics.orders", "analytics.orders__quorix_tmp", "analytics.orders__quorix_bak"
SWAP_ARGS = (T, TMP, BAK, "orders__quorix_tmp", "orders__quorix_bak", "orders")


def oracle_block(sql):
    inner = sql.replace("'", "''")
    return (f"\n{' ' * 16}BEGIN\n{' ' * 20}EXECUTE IMMEDIATE '{inner}';\n{' ' * 16}"
            f"EXCEPTION WHEN OTHERS THEN NULL;\n{' ' * 16}END;\n{' ' * 12}")


def alter(old, new):
    return [f"ALTER TABLE {old} RENAME TO {new}"]


RENAMES = {
    "postgres": alter,
    "oracle": alter,
    "sqlserver": lambda old, new: [f"EXEC sp_rename '{old}', '{new}'"],
    "fabric": lambda old, new: [f"EXEC sp_rename '{old}', '{new}'"],
    "bigquery": lambda old, new: [f"CREATE OR REPLACE TABLE {new} AS SELECT * FROM {old}",
                                  f"DROP TABLE {old}"],
}


def kind_probe(adapter_type, table):
    """The catalog query that asks what a table is, on dialects whose catalog tells."""
    if adapter_type not in ("postgres", "sqlserver", "fabric"):
        return []
    return [catalog_probe(table, adapter_type)]


def drop(adapter_type, table):
    sql = f"DROP TABLE IF EXISTS {table}" + (" CASCADE" if adapter_type == "postgres" else "")
    return oracle_block(sql) if adapter_type == "oracle" else sql


@pytest.mark.parametrize("adapter_type", RENAMES)
def test_repeated_load_statements_per_dialect(adapter_type, caplog):
    adapter = RecordingAdapter(tables={T, TMP})
    rename = RENAMES[adapter_type]
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        _adapter_swap(adapter, adapter_type, *SWAP_ARGS)
    assert adapter.log == [
        "[open quorix_swap_orders]",
        f"SELECT 1 FROM {T} WHERE 1=0",
        *kind_probe(adapter_type, BAK),
        drop(adapter_type, BAK),
        "COMMIT",
        *kind_probe(adapter_type, T),
        *rename(T, "orders__quorix_bak"),
        *rename(TMP, "orders"),
        "COMMIT",
        drop(adapter_type, BAK),
        "COMMIT",
        "[close quorix_swap_orders]",
    ]
    assert adapter.tables == {T}
    assert caplog.records == []


def test_first_load_without_target_is_silent(caplog):
    adapter = RecordingAdapter(tables={TMP})
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        _adapter_swap(adapter, "postgres", *SWAP_ARGS)
    assert adapter.tables == {T}
    assert caplog.records == []


def test_bare_target_name():
    adapter = RecordingAdapter(tables={"orders", "orders__quorix_tmp"})
    _adapter_swap(adapter, "duckdb", "orders", "orders__quorix_tmp", "orders__quorix_bak",
                  "orders__quorix_tmp", "orders__quorix_bak", "orders")
    assert "ALTER TABLE orders__quorix_tmp RENAME TO orders" in adapter.log
    assert adapter.tables == {"orders"}


def test_failed_swap_puts_the_previous_table_back_and_raises(caplog):
    # The warehouse does not undo the move of the target to its backup.
    adapter = RecordingAdapter(tables={T, TMP}, fail=[r"__quorix_tmp RENAME TO orders$"])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(RuntimeError, match=r"adapter swap failed for analytics\.orders: .*refused"):
            _adapter_swap(adapter, "postgres", *SWAP_ARGS)
    assert adapter.tables == {T, TMP}  # previous rows back in place, new rows kept
    assert f"ALTER TABLE {BAK} RENAME TO orders" in adapter.log
    assert adapter.log[-1] == "[close quorix_swap_orders]"
    messages = [r.getMessage() for r in caplog.records]
    assert any(m.startswith(f"QUORIX: adapter swap failed for {T}: ") for m in messages)
    assert f"QUORIX: restored {T} from its backup {BAK}" in messages


def test_failed_swap_names_the_backup_when_it_cannot_be_put_back():
    adapter = RecordingAdapter(tables={T, TMP},
                               fail=[r"__quorix_tmp RENAME TO orders$", r"__quorix_bak RENAME TO orders$"])
    with pytest.raises(RuntimeError, match=r"previous rows are in analytics\.orders__quorix_bak"):
        _adapter_swap(adapter, "postgres", *SWAP_ARGS)
    assert adapter.tables == {BAK, TMP}


def test_stale_backup_is_restored_not_dropped_when_the_target_is_missing():
    # Left by a swap that failed half-way: the backup is the only copy.
    adapter = RecordingAdapter(tables={BAK, TMP})
    _adapter_swap(adapter, "postgres", *SWAP_ARGS)
    assert f"DROP TABLE IF EXISTS {BAK}" not in adapter.log[:4]
    assert adapter.log[3] == f"ALTER TABLE {BAK} RENAME TO orders"
    assert adapter.tables == {T}


def test_scope_that_cannot_open_runs_nothing(caplog):
    adapter = RecordingAdapter(tables={T, TMP}, scope_fails=True)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(RuntimeError, match="adapter swap failed for analytics.orders: cannot connect"):
            _adapter_swap(adapter, "postgres", *SWAP_ARGS)
    assert adapter.log == []
    assert [r.getMessage() for r in caplog.records] == [
        f"QUORIX: adapter swap failed for {T}: cannot connect"]


def test_bigquery_keeps_the_source_when_the_copy_fails():
    adapter = RecordingAdapter(tables={"x"}, fail=[r"^CREATE OR REPLACE"])
    with pytest.raises(RuntimeError, match="refused"):
        _adapter_rename(adapter, "bigquery", "x", "y")
    assert adapter.log == ["CREATE OR REPLACE TABLE y AS SELECT * FROM x"]


def test_sp_rename_doubles_single_quotes():
    # A name that is not a plain identifier is quoted even where the policy
    # leaves names bare.
    adapter = RecordingAdapter(tables={'dbo."o\'x"'})
    _adapter_rename(adapter, "sqlserver", "dbo.o'x", "o'y")
    assert adapter.log == ["EXEC sp_rename 'dbo.\"o''x\"', 'o''y'"]


@pytest.mark.parametrize("adapter_type, sql, ran", [
    ("oracle", "DROP TABLE IF EXISTS it's", oracle_block("DROP TABLE IF EXISTS it's")),
    ("oracle", "drop table x", "drop table x"),
    ("postgres", "DROP TABLE x", "DROP TABLE x"),
], ids=["oracle-drop-wrapped", "oracle-lowercase-unwrapped", "other-dialect"])
def test_exec_safe_statement(adapter_type, sql, ran):
    adapter = RecordingAdapter()
    _exec_safe(adapter, adapter_type, sql)
    assert adapter.log == [ran]


def test_exec_safe_swallows_failures_silently(caplog):
    adapter = RecordingAdapter(fail=["."])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        _exec_safe(adapter, "postgres", "DROP TABLE x")
    assert caplog.records == []


def test_exec_safe_lets_an_interrupt_pass():
    class Interrupting(RecordingAdapter):
        def execute(self, sql, auto_begin=False, fetch=False):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _exec_safe(Interrupting(), "postgres", "DROP TABLE x")


def test_commit_paths():
    adapter = RecordingAdapter()
    _commit(adapter)  # no thread connection: nothing happens
    assert adapter.log == []
    with adapter.connection_named("c"):
        adapter._conn.handle = None
        _commit(adapter)  # no handle: nothing happens
    assert adapter.log == ["[open c]", "[close c]"]

    # A handle without commit (dbt-duckdb): the connection manager commits.
    adapter = RecordingAdapter(handle_commit=False)
    with adapter.connection_named("c"):
        _commit(adapter)
    assert adapter.log == ["[open c]", "MANAGER COMMIT", "[close c]"]


def test_pre_clean_for_other_loaders_derives_its_names():
    # A table name of 60 bytes: the temporary and backup names are shortened.
    table = "t" * 60
    adapter = RecordingAdapter(tables={f"s.{table}"})
    _pre_clean(adapter, "postgres", f"s.{table}", "quorix_seed_pre_x")
    opened, _, drop_tmp, _, drop_stage, _, probe, _, drop_bak, *_ = adapter.log
    assert opened == "[open quorix_seed_pre_x]" and probe == f"SELECT 1 FROM s.{table} WHERE 1=0"
    tmp = drop_tmp.removeprefix("DROP TABLE IF EXISTS s.").removesuffix(" CASCADE")
    # The Sling engine's staging table beside it, which a killed load leaves.
    assert drop_stage == f"DROP TABLE IF EXISTS s.{tmp}_tmp CASCADE"
    bak = drop_bak.removeprefix("DROP TABLE IF EXISTS s.").removesuffix(" CASCADE")
    assert tmp.endswith("__quorix_tmp") and bak.endswith("__quorix_bak")
    assert len(tmp) <= 59 and tmp[:-4] == bak[:-4] and tmp.startswith("t" * 30)


@pytest.mark.parametrize("adapter_type", ["postgres", "sqlserver"])
def test_view_in_the_place_gives_way_to_the_table(adapter_type):
    # The model was a view before: the view is dropped as a view, in the
    # swap, and the new table takes its name.
    adapter = RecordingAdapter(tables={TMP}, views={T})
    _adapter_swap(adapter, adapter_type, *SWAP_ARGS)
    assert (adapter.tables, adapter.views) == ({T}, set())
    dropped = adapter.log.index(f"DROP VIEW IF EXISTS {T}" + (" CASCADE" if adapter_type ==
                                                                "postgres" else ""))
    assert adapter.log[dropped + 1:dropped + 2] == RENAMES[adapter_type](TMP, "orders")


def test_leftovers_of_a_broken_swap_are_dropped_by_their_kind():
    # A view moved aside as the backup by an earlier swap, and its temporary table.
    adapter = RecordingAdapter(tables={T, TMP}, views={BAK})
    _pre_clean(adapter, "postgres", T)
    assert (adapter.tables, adapter.views) == ({T}, set())
    assert f"DROP VIEW IF EXISTS {BAK} CASCADE" in adapter.log
