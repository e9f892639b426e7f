"""Extraction service: the extraction tasks of one federated model, run in parallel.

Host code: this module belongs to the tool, not to the engine. The federated
engine hands it the model's source records and upstream models; every task
copies one query's rows into a Parquet path of its own (one file, or a
directory of part files) in the cache's scratch directory through the run's
transfer driver (``extract_to_parquet``).

A whole PostgreSQL table of some size with a single-column integer primary
key is extracted as several key ranges at once, each its own run of the
engine; its Parquet files go into one directory, which the ingest reads as
one table. Each range reads its own snapshot: a row whose key changes while
the ranges run may be read twice or not at all (an ordinary update keeps its
key and is read once).
"""

from __future__ import annotations

import concurrent.futures
import dataclasses
import logging
import math
import os
import re
import shutil
from typing import Any, Callable, Iterable, Sequence

logger = logging.getLogger("quorix.pipeline.extraction_service")

# Table size per key range: below twice this a table is extracted whole.
# Every range is one more start of the engine (about half a second).
RANGE_BYTES = 8 * 1024 * 1024
_INTEGER_TYPES = ("int2", "int4", "int8")


@dataclasses.dataclass(frozen=True)
class ExtractionTask:
    """One query copied into one Parquet file."""

    cache_table: str  # key of the result map: the table the file is ingested into
    # Output config of the connection the query runs on; holds credentials.
    source_config: dict = dataclasses.field(repr=False)
    query: str
    parquet_path: str  # what the ingest reads: this task's file, or the directory of its ranges
    what: str  # "source 'src.table'" or "upstream model 'name'", for messages
    # The whole table the query reads, unfiltered and unlimited (it may be
    # split into key ranges), as DuckDB SQL names it (PostgreSQL, the one
    # source split, reads that form alike); empty otherwise.
    whole_table: str = ""
    write_path: str = ""  # the file this task writes, when it is one range of parquet_path
    # Columns that travel as text or under another name: (position, name to
    # give back or "", DuckDB cast back, source type).
    as_text: tuple = ()

    @property
    def output(self) -> str:
        return self.write_path or self.parquet_path


def _scratch_path(tmp_dir, cache_table: str) -> str:
    # Unique per call: every run of the invocation shares the scratch
    # directory. The name carries this process, so that the next run removes
    # what a killed run left.
    from quorix.pipeline.calc_stage import extraction_file_path

    return extraction_file_path(tmp_dir, cache_table)


def _sweep_scratch(tmp_dir) -> None:
    from quorix.pipeline.calc_stage import remove_stale_scratch_files

    remove_stale_scratch_files(tmp_dir)


def _dialect(adapter_type: str) -> str:
    from quorix.federation.optimizer import ADAPTER_TO_SQLGLOT_DIALECT

    return ADAPTER_TO_SQLGLOT_DIALECT.get(adapter_type, "duckdb")


def build_source_extraction_tasks(source_meta: Sequence[tuple], plans: dict, tmp_dir,
                                  is_incremental: bool, watermark_value: Any,
                                  watermark_column: str | None, model_name: str
                                  ) -> list[ExtractionTask]:
    """One task per source record.

    The query is the source's plan, or a plain ``SELECT *`` without one,
    rendered in the source's dialect. It names the table by the record's
    last field, the table in DuckDB SQL with the quotes that the source's
    quoting and its database's case rules require; the rendering carries
    them into the dialect's own quotes. For an incremental run the watermark
    filter is added, but only when the model reads a single source: the
    watermark is the maximum of the model's own column, and filtering another
    input (a dimension joined to the new rows) by it would drop rows the
    model needs.
    """
    from quorix.federation.optimizer import OptimizedExtraction

    filter_sources = bool(is_incremental) and watermark_column and len(source_meta) == 1
    if source_meta:
        _sweep_scratch(tmp_dir)
    tasks = []
    for record in source_meta:
        (_uid, source_name, table_name, _schema, _identifier, _connection, output_config,
         cache_table, table_sql) = record
        source_type = str(output_config.get("type") or "")
        plan = (plans or {}).get(cache_table) or OptimizedExtraction(cache_table, [], [], None)
        query = plan.build_query(None, table_sql, _dialect(source_type))
        whole = not filter_sources and not plan.predicates and plan.limit is None
        if filter_sources:
            from quorix.pipeline.append_stage import inject_watermark_filter

            query = inject_watermark_filter(query, watermark_value, watermark_column, source_type)
        tasks.append(ExtractionTask(
            cache_table=cache_table,
            source_config=output_config,
            query=query,
            parquet_path=_scratch_path(tmp_dir, cache_table),
            what=f"source '{source_name}.{table_name}'",
            whole_table=table_sql if whole else "",
        ))
    return tasks


def build_ref_extraction_tasks(remote_refs: Iterable[str] | None, manifest, target_name: str,
                               get_output_config: Callable[[str], dict], tmp_dir
                               ) -> tuple[list[ExtractionTask], list[tuple]]:
    """One task per upstream model on another target, and its relation record.

    An upstream model is read from the target of its own config, else from
    the target in force, as the table it was written to there. The records
    are (database, schema, model name) as the model's SQL names the relation.
    """
    from quorix.extraction.endpoint_translator import is_bucket_type
    from quorix.pipeline.append_stage import resolve_model_table_name

    tasks, ref_nodes = [], []
    if remote_refs:
        _sweep_scratch(tmp_dir)
    for unique_id in remote_refs or ():
        node = manifest.nodes.get(unique_id)
        if not node:
            continue
        config = getattr(node, "config", None)
        ref_target = (config.get("target") if config is not None else None) or target_name
        output_config = get_output_config(ref_target)
        name = node.name
        if is_bucket_type(output_config.get("type") or ""):
            raise RuntimeError(
                f"Upstream model '{name}' lives on bucket target '{ref_target}', "
                "which cannot be read back as a table")
        table = resolve_model_table_name(node, ref_target, target_name, get_output_config)
        tasks.append(ExtractionTask(
            cache_table=name,
            source_config=output_config,
            query=f"SELECT * FROM {table}",
            parquet_path=_scratch_path(tmp_dir, name),
            what=f"upstream model '{name}'",
        ))
        ref_nodes.append((getattr(node, "database", None) or "", getattr(node, "schema", None) or "",
                          name))
    return tasks, ref_nodes


def _remove_quietly(path: str) -> None:
    # A large extraction is a directory of part files.
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
        return
    try:
        os.remove(path)
    except OSError:
        pass


def _literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def _pg_rows(adapter, sql: str) -> list[tuple]:
    with adapter.connection_named("quorix_key_ranges"):
        _, table = adapter.execute(sql, auto_begin=True, fetch=True)
        adapter.commit_if_has_connection()
    return [tuple(row) for row in table.rows]


def _key_ranges(task: ExtractionTask, max_ranges: int) -> list[str]:
    """Conditions that split the task's table into key ranges, every key in
    exactly one; empty when the table is to be extracted whole."""
    if max_ranges < 2 or not task.whole_table:
        return []
    if str(task.source_config.get("type") or "") != "postgres":
        return []
    adapter = _probe_adapter(task.source_config)
    relation = _literal(task.whole_table)
    found = _pg_rows(adapter, (
        "SELECT a.attname, t.typname, pg_relation_size(c.oid) FROM pg_class c"
        " JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary AND i.indnkeyatts = 1"
        " JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[0]"
        " JOIN pg_type t ON t.oid = a.atttypid"
        f" WHERE c.oid = to_regclass({relation})"))
    if not found:
        return []
    key, key_type, size = found[0][0], found[0][1], int(found[0][2])
    count = min(max_ranges, size // RANGE_BYTES)
    if key_type not in _INTEGER_TYPES or count < 2:
        return []
    column = '"' + str(key).replace('"', '""') + '"'
    low, high = _pg_rows(adapter, f"SELECT min({column}), max({column}) FROM {task.whole_table}")[0]
    if low is None:
        return []
    low, high = int(low), int(high)
    count = min(count, high - low + 1)
    if count < 2:
        return []
    step = (high - low + 1) / count
    bounds = [low + math.floor(step * n) for n in range(1, count)]
    # Open at both ends: keys added beyond the range seen above still arrive.
    conditions = [f"{column} < {bounds[0]}"]
    conditions += [f"{column} >= {a} AND {column} < {b}" for a, b in zip(bounds, bounds[1:])]
    conditions.append(f"{column} >= {bounds[-1]}")
    return conditions


# Source types that the transfer engine does not carry as they are (of
# PostgreSQL: a time fails its DuckDB load, a time with time zone arrives as
# NULL, bytea arrives as text, an unbounded numeric becomes DECIMAL(24,6),
# which fails on wider values and loses digits and NaN). Such a column
# travels as text and is cast back once the file has arrived.
_PG_AS_TEXT = {
    "time without time zone": ("{c}::text", "CAST({c} AS TIME)"),
    # In UTC: a Parquet file keeps a time's instant, not its offset.
    "time with time zone": ("({c} AT TIME ZONE 'UTC')::text", "CAST({c} AS TIMETZ)"),
    "bytea": ("encode({c}, 'hex')", "unhex({c})"),
}
_NUMERIC = re.compile(r"numeric(?:\((\d+),(\d+)\))?$")


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _pg_column_types(adapter, query: str) -> list[tuple[str, str]]:
    """(name, type) of each column the query returns, as PostgreSQL names
    the type (``numeric(10,2)``, ``time without time zone``)."""
    with adapter.connection_named("quorix_column_types"):
        adapter.execute(f"CREATE TEMPORARY VIEW quorix_column_types AS {query}", auto_begin=True)
        try:
            _, table = adapter.execute(
                "SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute"
                " WHERE attrelid = 'quorix_column_types'::regclass AND attnum > 0"
                " AND NOT attisdropped ORDER BY attnum", fetch=True)
        finally:  # the view goes with the transaction
            adapter.connections.rollback_if_open()
    return [(str(row[0]), str(row[1])) for row in table.rows]


def _pg_as_text(type_name: str) -> tuple[str, str] | None:
    """(source expression, cast back) for a type that travels as text; the
    cast back of an unbounded numeric is chosen from its values (""): a
    wide decimal, or a double."""
    if type_name in _PG_AS_TEXT:
        return _PG_AS_TEXT[type_name]
    numeric = _NUMERIC.match(type_name)
    if not numeric:
        return None
    if numeric.group(1) is None or int(numeric.group(1)) > 38:
        return "{c}::text", ""
    return None


def _sqlite_column_types(source_config: dict, query: str) -> list[tuple[str, str]]:
    """(name, declared type) of each column the query returns."""
    import sqlite3

    from quorix.extraction.endpoint_translator import map_to_sling_url

    path = str(map_to_sling_url(source_config)).removeprefix("sqlite://")
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        con.execute(f"CREATE TEMPORARY VIEW quorix_column_types AS {query}")
        return [(str(row[1]), str(row[2] or "")) for row in
                con.execute("PRAGMA temp.table_info(quorix_column_types)")]
    finally:
        con.close()


def _sqlite_as_text(type_name: str) -> tuple[str, str] | None:
    """A column of REAL affinity: the engine types it from its values (a
    DECIMAL that cannot hold both 1e20 and 0.000123456789), so it travels
    as text of 17 significant digits, which a double reads back exactly."""
    upper = type_name.upper()
    if "INT" in upper or not any(part in upper for part in ("REAL", "FLOA", "DOUB")):
        return None
    return ("CASE WHEN typeof({c}) = 'real' THEN printf('%!.17g', {c}) ELSE CAST({c} AS TEXT) END",
            "CAST({c} AS DOUBLE)")


def _duckdb_column_types(source_config: dict, query: str) -> list[tuple[str, str]]:
    """(name, type) of each column the query returns on a DuckDB file."""
    import duckdb

    from quorix.extraction.endpoint_translator import map_to_sling_url

    path = str(map_to_sling_url(source_config)).removeprefix("duckdb://")
    if path == ":memory:" or path.startswith("md:"):
        return []
    with duckdb.connect(path, read_only=True) as con:
        return [(str(row[0]), str(row[1])) for row in con.execute(f"DESCRIBE {query}").fetchall()]


def _duckdb_as_text(type_name: str) -> tuple[str, str] | None:
    """Text read from a DuckDB file: the engine reads what DuckDB prints as
    CSV, with a reader that turns CR LF into LF (and, after two carriage
    returns without a line feed between them, every one into a line break).
    Text travels with each carriage return written as \\1 and each backslash
    as \\0, and is read back exactly."""
    if type_name != "VARCHAR":
        return None
    return ("replace(replace({c}, '\\', '\\0'), chr(13), '\\1')",
            "replace(replace({c}, '\\1', chr(13)), '\\0', '\\')")


class SourceUnreachable(RuntimeError):
    """The source's database could not be connected to: the extraction
    gives up on it instead of trying again with the transfer engine."""


def _probe_adapter(source_config: dict):
    """The adapter the probes of a source (its column types, its key ranges)
    run on: one connect attempt unless the output asks for retries, so that
    a host that never answers costs one connect_timeout."""
    from quorix.tasks.docs import output_adapter

    return output_adapter({**source_config, "retries": source_config.get("retries", 0)})


def _unreachable(source_config: dict, exc: BaseException) -> SourceUnreachable | None:
    """The error to report when ``exc`` is a failed connect to the source."""
    from dbt.adapters.exceptions.connection import FailedToConnectError

    if not isinstance(exc, FailedToConnectError):
        return None
    where = f"{source_config.get('host') or 'localhost'}:{source_config.get('port') or 5432}"
    text = " ".join(str(getattr(exc, "msg", "") or exc).split())
    if "timeout expired" in text or "timed out" in text:
        seconds = source_config.get("connect_timeout") or 10
        return SourceUnreachable(f"{where} did not answer within connect_timeout ({seconds} s)")
    return SourceUnreachable(f"cannot connect to {where}: {text}")


def _pg_types(source_config: dict, query: str) -> list[tuple[str, str]]:
    return _pg_column_types(_probe_adapter(source_config), query)


# Source type -> (column types of a query, how a column of a type travels).
_AS_TEXT = {"postgres": (_pg_types, _pg_as_text), "sqlite": (_sqlite_column_types, _sqlite_as_text),
            "duckdb": (_duckdb_column_types, _duckdb_as_text)}


def query_with_text_columns(source_config: dict, query: str, what: str) -> tuple[str, tuple]:
    """The query with the columns the engine cannot carry as they are read as
    text, and those columns: (position, name to give back or "", cast back,
    source type). A column whose name holds a quote (which the engine writes
    into its statements without doubling it) travels under a plain name and
    gets its own back. When the source's column types cannot be read, the
    query is left as it is."""
    source_type = str(source_config.get("type") or "")
    if source_type not in _AS_TEXT:
        return query, ()
    column_types, as_text_of = _AS_TEXT[source_type]
    try:
        columns = column_types(source_config, query)
    except Exception as exc:  # the engine then reads the columns as they are
        unreachable = _unreachable(source_config, exc)
        if unreachable is not None:  # ... unless it could not connect either
            raise unreachable from None
        logger.debug("QUORIX: column types of %s not read: %s", what, type(exc).__name__)
        return query, ()
    select, as_text = [], []
    for position, (name, type_name) in enumerate(columns):
        carried = as_text_of(type_name)
        quoted = "'" in name or '"' in name
        if carried is None and not quoted:
            select.append(_quote(name))
            continue
        expression = carried[0].format(c=_quote(name)) if carried else _quote(name)
        select.append(f"{expression} AS {_quote(f'quorix_column_{position}' if quoted else name)}")
        as_text.append((position, name if quoted else "", carried[1] if carried else "{c}",
                        type_name))
    if not as_text:
        return query, ()
    return f"SELECT {', '.join(select)} FROM ({query}) AS quorix_typed", tuple(as_text)


def _numeric_cast(con, relation: str, column: str, type_name: str, what: str) -> str:
    """The cast back of an unbounded numeric that arrived as text: a decimal
    of 38 digits when every value fits one, else a double when every value
    has at most 15 significant digits; otherwise the column is refused."""
    c = _quote(column)
    digits = f"ltrim({c}, '-')"
    specials, whole, scale, significant = con.execute(
        f"SELECT bool_or({c} IN ('NaN', 'Infinity', '-Infinity')),"
        f" max(length(split_part({digits}, '.', 1))), max(length(split_part({digits}, '.', 2))),"
        f" max(length(trim(replace({digits}, '.', ''), '0'))) FILTER"
        f" (WHERE {c} NOT IN ('NaN', 'Infinity', '-Infinity'))"
        f" FROM {relation}").fetchone()
    whole, scale, significant = whole or 0, scale or 0, significant or 0
    if not specials and whole + scale <= 38:
        return f"CAST({c} AS DECIMAL(38,{scale}))"
    if significant <= 15 and whole <= 308:
        return f"CAST({c} AS DOUBLE)"
    raise RuntimeError(
        f"column {c} ({type_name}) of {what} holds "
        + ("NaN or Infinity beside values" if specials else "values")
        + f" of up to {max(significant, whole + scale)} digits, which neither DECIMAL(38) nor"
        " DOUBLE holds exactly; read the table through a view that casts the column to the"
        " type the model needs")


def cast_back_select(con, relation: str, as_text: tuple, what: str) -> str:
    """The select list over `relation` (on the DuckDB connection `con`) that
    casts the columns that travelled as text back to their own types. The
    columns are found by position: the engine may have renamed them."""
    names = [row[0] for row in con.execute(f"DESCRIBE SELECT * FROM {relation}").fetchall()]
    select = [_quote(name) for name in names]
    for position, own_name, cast, type_name in as_text:
        name = names[position]
        expression = cast.format(c=_quote(name)) if cast else _numeric_cast(
            con, relation, name, type_name, what)
        select[position] = f"{expression} AS {_quote(own_name or name)}"
    return ", ".join(select)


def cast_back_table(con, table: str, as_text: tuple, what: str) -> None:
    """Casts the columns of a table on the DuckDB connection `con` that
    travelled as text back to their own types."""
    relation = _quote(table)
    select = cast_back_select(con, relation, as_text, what)
    con.execute(f"CREATE OR REPLACE TABLE {relation} AS SELECT {select} FROM {relation}")


def _with_text_columns(task: ExtractionTask) -> ExtractionTask:
    query, as_text = query_with_text_columns(task.source_config, task.query, task.what)
    return dataclasses.replace(task, query=query, as_text=as_text)


def _cast_back(task: ExtractionTask) -> None:
    """Rewrites the task's file with the columns that travelled as text cast
    back to their own types."""
    if not task.as_text:
        return
    import duckdb

    path = task.output
    files = _literal(os.path.join(path, "**", "*.parquet") if os.path.isdir(path) else path)
    relation = f"read_parquet({files})"
    typed = path + ".typed"
    with duckdb.connect() as con:
        select = cast_back_select(con, relation, task.as_text, task.what)
        con.execute(f"COPY (SELECT {select} FROM {relation}) TO {_literal(typed)}"
                    " (FORMAT PARQUET)")
    _remove_quietly(path)
    os.replace(typed, path)


def _split(tasks: Sequence[ExtractionTask], max_ranges: int, model_name: str
           ) -> list[ExtractionTask]:
    """Each large whole table as its key ranges: tasks writing the files of
    one directory (the table's path), which the ingest reads as one table."""
    out = []
    for task in tasks:
        try:
            conditions = _key_ranges(task, max_ranges)
        except Exception as exc:  # the table is then extracted whole
            logger.debug("QUORIX [%s]: no key ranges for %s: %s", model_name, task.what,
                         type(exc).__name__)
            conditions = []
        if not conditions:
            out.append(task)
            continue
        logger.info("QUORIX [%s]: extracting %s as %d key ranges", model_name, task.what,
                    len(conditions))
        for n, condition in enumerate(conditions):
            out.append(dataclasses.replace(
                task, query=f"SELECT * FROM ({task.query}) AS quorix_range WHERE {condition}",
                write_path=os.path.join(task.parquet_path, f"range_{n:03d}.parquet"),
                what=f"{task.what} (key range {n + 1} of {len(conditions)})"))
    return out


def run_parallel_extractions(tasks: Sequence[ExtractionTask], client, model_name: str,
                             max_workers: int | None = None) -> dict[str, str]:
    """Run the tasks, at most ``max_workers`` at a time, through one driver.

    Returns cache table -> Parquet path. When a task fails, the tasks not yet
    started are cancelled, every file of the call is removed and the error
    names the table and the model.
    """
    tasks = list(tasks)
    if not tasks:
        return {}
    typed = []
    for task in tasks:
        try:
            typed.append(_with_text_columns(task))
        except SourceUnreachable as exc:
            raise RuntimeError(
                f"Extraction of {task.what} for model '{model_name}' failed: {exc}") from None
    tasks = typed
    tasks = _split(tasks, int(max_workers or 1), model_name)
    workers = max(1, min(int(max_workers or 1), len(tasks)))
    for task in tasks:
        if task.write_path:
            os.makedirs(task.parquet_path, exist_ok=True)

    def run(task: ExtractionTask) -> None:
        logger.debug("QUORIX [%s]: extracting %s: %s", model_name, task.what, task.query)
        client.extract_to_parquet(task.source_config, task.query, task.output)
        _cast_back(task)

    failure: tuple[ExtractionTask, BaseException] | None = None
    interrupted: BaseException | None = None
    with concurrent.futures.ThreadPoolExecutor(
            max_workers=workers, thread_name_prefix="quorix-extract") as pool:
        futures = {pool.submit(run, task): task for task in tasks}
        try:
            for future in concurrent.futures.as_completed(futures):
                if future.cancelled():  # not started after another task failed
                    continue
                error = future.exception()
                if error is not None and failure is None:
                    failure = (futures[future], error)
                    for other in futures:
                        other.cancel()
        except BaseException as exc:  # an interrupt: stop what has not started
            interrupted = exc
            for other in futures:
                other.cancel()
            # ... and end the engine runs under way, which would otherwise
            # finish (or stall) before the pool lets the interrupt through.
            stop = getattr(client, "_stop_transfers", None)
            if stop is not None:
                stop()
    # The pool has finished every running task: no file is written after this.
    if failure is not None or interrupted is not None:
        for task in tasks:
            _remove_quietly(task.parquet_path)
    if interrupted is not None:
        raise interrupted
    if failure is not None:
        task, error = failure
        raise RuntimeError(
            f"Extraction of {task.what} for model '{model_name}' failed: {error}") from error
    for task in tasks:
        logger.debug("QUORIX [%s]: extracted %s", model_name, task.what)
    return {task.cache_table: task.parquet_path for task in tasks}
