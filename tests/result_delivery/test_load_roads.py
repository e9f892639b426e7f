"""The three roads of load_to_target, with a recording transfer driver and a
recording adapter: which transfers and statements each road makes, in which
order, what it logs, and that the result file is always removed."""

from __future__ import annotations

import logging
import os

import duckdb
import pytest

from quorix.pipeline.result_delivery import load_to_target

from .conftest import RecordingAdapter, RecordingClient, catalog_probe

LOGGER = "quorix.pipeline.result_delivery"
# A warehouse that rows reach as the Sling engine writes them (no decoding in
# a temporary table): the roads' own statements, without the decoding step.
WH = {"type": "redshift", "host": "h", "user": "u", "password": "pw", "dbname": "d"}
S3 = {"type": "s3", "bucket": "lake", "path": "out/", "access_key_id": "AK",
      "secret_access_key": "SK", "region": "eu-west-1"}
T, TMP, BAK = "analytics.orders", "analytics.orders__quorix_tmp", "analytics.orders__quorix_bak"


def transfer(target_table, mode, primary_key=None, config=WH, **extra):
    # The result's own column names go with it, whatever names it travels under.
    return dict(target_config=config, target_table=target_table, mode=mode,
                primary_key=primary_key, update_key=None, column_names=["id", "name", "amount"],
                **extra)


def calls(client):
    return [{k: v for k, v in c.items() if k != "parquet_path"} for c in client.calls]


def test_bucket_incremental_is_one_full_refresh_object(result_file, route_adapter, caplog):
    state = route_adapter(RecordingAdapter())
    client = RecordingClient()
    with caplog.at_level(logging.INFO, logger=LOGGER):
        load_to_target(result_file, S3, "analytics.orders", client, "orders", None,
                       sling_mode="incremental", primary_key=["id"])
    env = {"AWS_ACCESS_KEY_ID": "AK", "AWS_SECRET_ACCESS_KEY": "SK", "AWS_REGION": "eu-west-1"}
    assert calls(client) == [transfer("out/orders.parquet", "full-refresh", config=S3, env=env)]
    assert client.calls[0]["parquet_path"] == result_file
    assert state.asked == [] and state.adapter.log == []
    # The store (none here) is asked what stands at the object's key.
    assert [r.getMessage() for r in caplog.records] == [
        "QUORIX [orders]: bucket target \u2192 s3://lake/out/orders.parquet (format=parquet)",
        "QUORIX [orders]: the keys beside out/orders.parquet are not listed"]
    assert not result_file.exists()


@pytest.mark.parametrize("model_config, output_format, suffix", [
    ({"format": "csv"}, "json", "orders.csv"),
    ({}, "json", "orders.json"),
    (None, None, "orders.parquet"),
    ({"format": ""}, "jsonlines", "orders.jsonl"),
], ids=["model-wins", "output", "default", "empty-model-format"])
def test_bucket_format(tmp_path, result_file, model_config, output_format, suffix):
    # A local object is written beside its place and then switched into it.
    # The columns stand in name order, which a JSON object keeps.
    duckdb.sql(f"copy (select amount, id, name from '{result_file}') to '{result_file}.sorted'"
               " (format parquet)")
    os.replace(f"{result_file}.sorted", result_file)
    out = tmp_path / "out"
    out.mkdir()
    config = {"type": "filesystem", "path": str(out)}
    if output_format:
        config["format"] = output_format
    stem, ext = suffix.split(".")
    # The object as the engine writes it: a CSV or JSON object is read back
    # before it is switched in.
    options = {"csv": "(format csv, header)", "json": "(format json, array true)",
               "jsonl": "(format json)", "parquet": "(format parquet)"}[ext]
    client = RecordingClient(on_load=lambda kw: duckdb.sql(
        f"copy (select * from '{kw['parquet_path']}') to '{kw['target_table']}' {options}"))
    load_to_target(result_file, config, "orders", client, "orders", model_config)
    assert client.calls[0]["target_table"] == f"{out}/{stem}__quorix_tmp.{ext}"
    assert client.calls[0]["env"] == {}
    assert sorted(p.name for p in out.iterdir()) == [suffix]


@pytest.mark.parametrize("model_config, output", [({"format": "delta"}, S3),
                                                  (None, dict(S3, format="delta"))],
                         ids=["model", "output"])
def test_bucket_delta_is_refused_rather_than_lost(result_file, model_config, output):
    # The Sling engine "writes" Delta as an empty directory and reports success.
    client = RecordingClient()
    with pytest.raises(RuntimeError, match=r"QUORIX \[orders\]: bucket format 'delta' cannot be "
                                           "written by the Sling engine"):
        load_to_target(result_file, output, "orders", client, "orders", model_config)
    assert client.calls == []
    assert not result_file.exists()


def test_bucket_unsupported_format(result_file, caplog):
    client = RecordingClient()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(ValueError, match="Unsupported bucket format 'xml'"):
            load_to_target(result_file, dict(S3, format="xml"), "orders", client, "orders")
    assert client.calls == [] and caplog.records == []
    assert not result_file.exists()


def test_full_load_cleans_loads_and_swaps(result_file, route_adapter):
    adapter = RecordingAdapter(tables={T, TMP, BAK})
    route_adapter(adapter)
    events = adapter.log
    client = RecordingClient(on_load=lambda kw: (events.append("LOAD " + kw["target_table"]),
                                                 adapter.tables.add(kw["target_table"])))
    load_to_target(result_file, WH, T, client, "orders")
    assert calls(client) == [transfer(TMP, "truncate")]
    assert events == [
        "[open quorix_pre_orders]",
        catalog_probe(TMP), f"DROP TABLE IF EXISTS {TMP} CASCADE",
        catalog_probe(TMP + "_tmp"), f"DROP TABLE IF EXISTS {TMP}_tmp CASCADE", "COMMIT",
        f"SELECT 1 FROM {T} WHERE 1=0",
        catalog_probe(BAK), f"DROP TABLE IF EXISTS {BAK} CASCADE", "COMMIT",
        "[close quorix_pre_orders]",
        f"LOAD {TMP}",
        "[open quorix_swap_orders]",
        f"SELECT 1 FROM {T} WHERE 1=0",
        catalog_probe(BAK), f"DROP TABLE IF EXISTS {BAK} CASCADE", "COMMIT",
        catalog_probe(T), f"ALTER TABLE {T} RENAME TO orders__quorix_bak",
        f"ALTER TABLE {TMP} RENAME TO orders", "COMMIT",
        f"DROP TABLE IF EXISTS {BAK} CASCADE", "COMMIT",
        "[close quorix_swap_orders]",
    ]
    assert adapter.tables == {T}
    assert not result_file.exists()


@pytest.mark.parametrize("target, tmp", [
    ("orders", "orders__quorix_tmp"),
    ("warehouse.analytics.orders", "warehouse.analytics.orders__quorix_tmp"),
], ids=["bare", "three-part"])
def test_temporary_table_sits_beside_the_target(result_file, route_adapter, target, tmp):
    adapter = RecordingAdapter(tables={target})
    route_adapter(adapter)
    client = RecordingClient(on_load=lambda kw: adapter.tables.add(kw["target_table"]))
    load_to_target(result_file, WH, target, client, "orders")
    assert client.calls[0]["target_table"] == tmp
    assert f"ALTER TABLE {tmp} RENAME TO orders" in adapter.log
    assert adapter.tables == {target}


@pytest.mark.parametrize("mode, key", [("incremental", ["id"]), ("snapshot", ["id"]),
                                       ("incremental", None), ("incremental", [])],
                         ids=["merge-by-key", "other-mode", "no-key", "empty-key"])
def test_non_full_modes(result_file, route_adapter, mode, key):
    adapter = RecordingAdapter(tables={T})
    route_adapter(adapter)
    client = RecordingClient(on_load=lambda kw: adapter.tables.add(kw["target_table"]))
    load_to_target(result_file, WH, T, client, "orders", sling_mode=mode, primary_key=key)
    if key:
        # The engine writes straight into the target; ours only read the
        # target's columns first (its on_schema_change).
        assert calls(client) == [transfer(T, mode, key)]
        assert [s for s in adapter.log
                if not s.startswith("[") and "information_schema" not in s] == []
    else:
        # Without a key the rows are appended from the temporary table.
        assert calls(client) == [transfer(TMP, "truncate")]
        assert adapter.log[-7:] == [
            f"SELECT 1 FROM {T} WHERE 1=0", f"SELECT * FROM {TMP} WHERE 1=0",
            f'INSERT INTO {T} ("id", "name", "amount") SELECT "id", "name", "amount" FROM {TMP}',
            "COMMIT",
            f"DROP TABLE IF EXISTS {TMP} CASCADE", "COMMIT", "[close quorix_append_orders]"]
        assert adapter.tables == {T}
    assert not result_file.exists()


def test_append_to_a_missing_target_puts_the_new_table_in_place(result_file, route_adapter):
    adapter = RecordingAdapter()
    route_adapter(adapter)
    client = RecordingClient(on_load=lambda kw: adapter.tables.add(kw["target_table"]))
    load_to_target(result_file, WH, T, client, "orders", sling_mode="incremental")
    assert f"ALTER TABLE {TMP} RENAME TO orders" in adapter.log
    assert adapter.tables == {T}


def test_failed_append_names_model_and_target_and_leaves_no_temporary_table(result_file,
                                                                            route_adapter):
    adapter = RecordingAdapter(tables={T}, fail=["^INSERT"])
    route_adapter(adapter)
    client = RecordingClient(on_load=lambda kw: adapter.tables.add(kw["target_table"]))
    with pytest.raises(RuntimeError, match=r"QUORIX \[orders\]: append to analytics\.orders failed"):
        load_to_target(result_file, WH, T, client, "orders", sling_mode="incremental")
    assert adapter.tables == {T}
    assert not result_file.exists()


@pytest.mark.parametrize("mode", [None, "incremental"])
def test_a_target_without_its_adapter_is_refused_before_any_load(result_file, route_adapter,
                                                                 mode):
    adapter = RecordingAdapter(tables={T})
    route_adapter(adapter, available=False)
    client = RecordingClient()
    what = "an incremental load into" if mode else "the swap into"
    with pytest.raises(RuntimeError, match=r"QUORIX \[orders\]: the dbt adapter plugin for "
                                           r"'redshift' outputs is not installed, and "
                                           + what + r" analytics\.orders needs it; nothing was"
                                           r" written"):
        load_to_target(result_file, WH, T, client, "orders",
                       **({"sling_mode": mode} if mode else {}))
    assert calls(client) == []
    assert adapter.log == []
    assert not result_file.exists()


def test_pre_clean_that_cannot_connect_is_ignored(result_file, route_adapter, caplog):
    adapter = RecordingAdapter(tables={T}, scope_fails=True)
    route_adapter(adapter)
    client = RecordingClient()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(RuntimeError, match=r"QUORIX \[orders\]: adapter swap failed for "
                                               r"analytics\.orders: cannot connect"):
            load_to_target(result_file, WH, T, client, "orders")
    assert len(client.calls) == 1  # the load still ran
    assert [r.getMessage() for r in caplog.records] == [
        f"QUORIX: adapter swap failed for {T}: cannot connect"]


def test_failed_swap_fails_the_load_and_keeps_the_previous_table(result_file, route_adapter):
    adapter = RecordingAdapter(tables={T}, fail=[r"__quorix_tmp RENAME TO orders$"])
    route_adapter(adapter)
    client = RecordingClient(on_load=lambda kw: adapter.tables.add(kw["target_table"]))
    with pytest.raises(RuntimeError, match=r"QUORIX \[orders\]: adapter swap failed for "
                                           r"analytics\.orders: .*new rows stay in "
                                           r"analytics\.orders__quorix_tmp"):
        load_to_target(result_file, WH, T, client, "orders")
    assert adapter.tables == {T, TMP}
    assert not result_file.exists()


@pytest.mark.parametrize("error", [RuntimeError("QUORIX106: sling missing"), KeyboardInterrupt()],
                         ids=["transfer-error", "interrupt"])
def test_failed_transfer_reaches_the_caller_and_nothing_is_swapped(result_file, route_adapter,
                                                                   error):
    adapter = RecordingAdapter(tables={T})
    route_adapter(adapter)

    def fail(kw):
        raise error

    with pytest.raises(type(error)):
        load_to_target(result_file, WH, T, RecordingClient(on_load=fail), "orders")
    assert not any("swap" in line for line in adapter.log)
    assert not result_file.exists()


def test_missing_file_at_removal_is_ignored(result_file):
    client = RecordingClient(on_load=lambda kw: result_file.unlink())
    load_to_target(result_file, WH, T, client, "orders", sling_mode="incremental",
                   primary_key=["id"])
    assert len(client.calls) == 1


@pytest.mark.parametrize("mode, key", [("full-refresh", None), ("incremental", ["id"])],
                         ids=["swap", "merge-by-key"])
def test_floats_reach_a_warehouse_that_decodes_nothing_as_their_exact_text(
        tmp_path, route_adapter, mode, key):
    # The engine reads a result file's doubles as DuckDB's text of them, which
    # is another number for 2^81: they travel as printf's digits, declared
    # numbers, on the swap and on the engine's own merge.
    values = [2.0 ** 81, -2.0 ** 91, 2.0 ** 807, 0.1, 5e-324, -0.0]
    path = tmp_path / "result_0123456789abcdef0123456789abcdef.parquet"
    duckdb.sql(f"copy (select i::bigint as id, r, TRY_CAST(r AS FLOAT) as f from (select "
               f"unnest(range(6)) i, unnest({values}::double[]) r)) to '{path}' (format parquet)")
    expected = [tuple(None if v is None else v.hex() for v in row)
                for row in duckdb.sql(f"select r, f::double from '{path}' order by id").fetchall()]
    adapter = RecordingAdapter(tables={T})
    route_adapter(adapter)
    travelled = []

    def read(kw):
        adapter.tables.add(kw["target_table"])
        travelled.extend(duckdb.sql(f"select id, r, f from '{kw['parquet_path']}' order by id")
                         .fetchall())

    client = RecordingClient(on_load=read)
    load_to_target(path, WH, T, client, "orders", sling_mode=mode, primary_key=key)
    assert client.calls[0]["columns"] == {"r": "float", "f": "float"}
    assert [tuple(None if v is None else float(v).hex() for v in (r, f))
            for _, r, f in travelled] == expected
    assert expected[0][0] == (2.0 ** 81).hex() and len(expected) == len(values)
    assert not path.exists() and list(tmp_path.iterdir()) == []
