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
    # The columns (name, DuckDB type) of a query known to return no rows,
    # written without the engine; None otherwise.
    empty: tuple | None = None
    # The query without the conditions and the limit pushed to the source
    # (the model applies them in the cache too), for a source that refuses
    # them; empty when nothing was pushed.
    unpushed_query: str = ""
    # The watermarks of an incremental run (optimizer.Watermark records): the
    # source applies those its column types let it compare exactly as the
    # cache does (_with_watermarks); the model's SQL filters in the cache.
    watermarks: tuple = ()
    # The copy keeps the columns' own names (a table a model or seed wrote on
    # its target): every column is given its name back by position, and the
    # ingest leaves the names as they are, where a source's get snake_case.
    own_names: bool = False
    # An upstream model written to a bucket: its object is read by DuckDB
    # (ingest_stage.copy_bucket_object), not by the engine; the query is empty.
    bucket_node: Any = None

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
    them into the dialect's own quotes. An incremental run's watermarks,
    the comparisons of its own filter that the plan holds, go with the task
    (applied once the source's column types are read). A watermark given by
    value and column (an older caller's) is added as `column > value`, but
    only when the model reads a single source: filtering another input (a
    dimension joined to the new rows) by it would drop rows the model needs.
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
        pushed = bool(plan.predicates) or plan.limit is not None
        queries = [plan.build_query(None, table_sql, _dialect(source_type))]
        if pushed:
            queries.append(OptimizedExtraction(cache_table, [], [], None).build_query(
                None, table_sql, _dialect(source_type)))
        watermarks = tuple(getattr(plan, "watermarks", ()) or ()) if is_incremental else ()
        whole = not filter_sources and not pushed and not watermarks
        if filter_sources:
            from quorix.pipeline.append_stage import inject_watermark_filter

            try:
                queries = [inject_watermark_filter(q, watermark_value, watermark_column,
                                                   source_type) for q in queries]
            except (ValueError, TypeError) as exc:
                raise ValueError(f"Model '{model_name}': the watermark of column "
                                 f"'{watermark_column}' cannot be compared on source "
                                 f"'{source_name}.{table_name}': {exc}") from None
        tasks.append(ExtractionTask(
            cache_table=cache_table,
            source_config=output_config,
            query=queries[0],
            parquet_path=_scratch_path(tmp_dir, cache_table),
            what=f"source '{source_name}.{table_name}'",
            whole_table=table_sql if whole else "",
            unpushed_query=queries[1] if pushed else "",
            watermarks=watermarks,
        ))
    return tasks


def build_ref_extraction_tasks(remote_refs: Iterable[str] | None, manifest, target_name: str,
                               get_output_config: Callable[[str], dict], tmp_dir
                               ) -> tuple[list[ExtractionTask], list[tuple]]:
    """One task per upstream model on another target, and its relation record.

    An upstream model is read from the target of its own config, else from
    the target in force, as the table it was written to there; a seed from
    the target in force, where seeds are loaded. The records
    are (database, schema, relation name, cache table): the relation as the
    model's SQL names it and the model name under which the copy is cached.
    """
    tasks, ref_nodes = [], []
    if remote_refs:
        _sweep_scratch(tmp_dir)
    for node, ref_target, record in upstream_relations(remote_refs, manifest, target_name):
        name = node.name
        tasks.append(_model_table_task(node, ref_target, target_name, get_output_config, tmp_dir,
                                       name, f"upstream model '{name}'"))
        ref_nodes.append(record)
    return tasks, ref_nodes


def upstream_relations(remote_refs: Iterable[str] | None, manifest, target_name: str
                       ) -> list[tuple]:
    """Each upstream model read into the cache (build_ref_extraction_tasks)
    as (node, the target it is read from, its relation record)."""
    found = []
    for unique_id in remote_refs or ():
        node = manifest.nodes.get(unique_id)
        if not node:
            continue
        config = getattr(node, "config", None)
        ref_target = target_name
        if not unique_id.startswith("seed.") and config is not None:
            ref_target = config.get("target") or target_name
        name = node.name
        found.append((node, ref_target, (getattr(node, "database", None) or "",
                                         getattr(node, "schema", None) or "",
                                         getattr(node, "alias", None) or name, name)))
    return found


def build_refill_task(model, target: str, target_name: str,
                      get_output_config: Callable[[str], dict], tmp_dir,
                      cache_table: str) -> ExtractionTask:
    """The task that copies an incremental model's own table on its target
    into its result table of the cache as it stands there: its columns keep
    their names, order and types."""
    _sweep_scratch(tmp_dir)
    return _model_table_task(model, target, target_name, get_output_config, tmp_dir, cache_table,
                             f"the table of model '{model.name}' on its target '{target}'")


def _model_table_task(node, target: str, target_name: str,
                      get_output_config: Callable[[str], dict], tmp_dir, cache_table: str,
                      what: str) -> ExtractionTask:
    """A model's table on `target` (`target_name` being the target in
    force), read whole into `cache_table`. Its columns keep the names the
    model's SQL or the seed's file gave them: only a source's take the
    cache's snake_case."""
    from quorix.extraction.endpoint_translator import is_bucket_type
    from quorix.federation.optimizer import OptimizedExtraction
    from quorix.pipeline.append_stage import model_table_sql

    output_config = get_output_config(target)
    source_type = str(output_config.get("type") or "")
    if is_bucket_type(source_type):
        from quorix.pipeline.ingest_stage import bucket_object_refusal

        refusal = bucket_object_refusal(node, output_config)
        if refusal:
            raise RuntimeError(f"{what[0].upper()}{what[1:]} cannot be read: {refusal}")
        # Its object, as written there: the same whatever the cache holds.
        return ExtractionTask(cache_table=cache_table, source_config=output_config, query="",
                              parquet_path=_scratch_path(tmp_dir, cache_table), what=what,
                              own_names=True, bucket_node=node)
    table = model_table_sql(node, target, target_name, get_output_config)
    return ExtractionTask(
        cache_table=cache_table,
        source_config=output_config,
        query=OptimizedExtraction(cache_table, [], [], None).build_query(
            None, table, _dialect(source_type)),
        parquet_path=_scratch_path(tmp_dir, cache_table),
        what=what,
        own_names=True,
    )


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
        adapter.execute(_pg_lock_timeout(), auto_begin=True)
        _, table = adapter.execute(sql, fetch=True)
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


# How each source column travels (the expression its source computes, the
# cast back in the cache) is the engine's table: ingest_stage.source_travel.


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


# The columns of the probe's view with each domain (a domain over a domain,
# the elements of an array of a domain) followed down to its base type: a
# column travels as the type that holds its values.
_PG_COLUMN_TYPES = """
WITH RECURSIVE resolved(attnum, attname, typ, mod, arr, depth) AS (
  SELECT attnum, attname, atttypid, atttypmod, false, 0 FROM pg_attribute
   WHERE attrelid = 'quorix_column_types'::regclass AND attnum > 0 AND NOT attisdropped
  UNION ALL
  SELECT r.attnum, r.attname,
         CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.typelem END,
         CASE WHEN t.typtype = 'd' AND r.mod = -1 THEN t.typtypmod ELSE r.mod END,
         r.arr OR t.typtype <> 'd', r.depth + 1
    FROM resolved r JOIN pg_type t ON t.oid = r.typ
   WHERE r.depth < 32 AND (t.typtype = 'd' OR (NOT r.arr AND t.typcategory = 'A'
         AND EXISTS (SELECT 1 FROM pg_type e WHERE e.oid = t.typelem AND e.typtype = 'd')))
)
SELECT DISTINCT ON (attnum) attname,
       format_type(typ, mod) || CASE WHEN arr THEN '[]' ELSE '' END
  FROM resolved ORDER BY attnum, depth DESC"""


def _pg_lock_timeout() -> str:
    """The statement that bounds the waits of a probe's transaction for a
    lock another session holds."""
    return f"SET LOCAL lock_timeout = '{int(LOCK_WAIT_SECONDS * 1000)}ms'"


def _pg_column_types(adapter, query: str) -> list[tuple[str, str]]:
    """(name, type) of each column the query returns, as PostgreSQL names
    the type (``numeric(10,2)``, ``time without time zone``, ``integer[]``),
    a domain as its base type. A lock on a table the query reads is waited
    for at most LOCK_WAIT_SECONDS."""
    with adapter.connection_named("quorix_column_types"):
        adapter.execute(_pg_lock_timeout(), auto_begin=True)
        try:
            adapter.execute(f"CREATE TEMPORARY VIEW quorix_column_types AS {query}")
            _, table = adapter.execute(_PG_COLUMN_TYPES, fetch=True)
        finally:  # the view and the setting go with the transaction
            adapter.connections.rollback_if_open()
    return [(str(row[0]), str(row[1])) for row in table.rows]


def _sqlite_file(source_config: dict) -> str:
    """The file of a SQLite source; a missing one is reported, never created."""
    path = _local_file(source_config)
    if not os.path.isfile(path):
        raise FileNotFoundError("the file does not exist" if path else "the output names no file")
    return path


def _sqlite_view(path: str, query: str):
    """A read-only connection to the SQLite file holding the temporary view
    quorix_probe of the query; the caller closes it. A lock of another
    connection fails it at once (_sqlite_probe waits)."""
    import sqlite3
    import urllib.request

    con = sqlite3.connect(f"file:{urllib.request.pathname2url(path)}?mode=ro", uri=True,
                          timeout=0)
    try:
        con.execute(f"CREATE TEMPORARY VIEW quorix_probe AS {query}")
    except BaseException:
        con.close()
        raise
    return con


def _sqlite_locked(exc: BaseException) -> bool:
    import sqlite3

    return isinstance(exc, sqlite3.OperationalError) and "locked" in str(exc)


def _sqlite_probe(source_config: dict, query: str, what: str, read: Callable[[Any], Any]):
    """What `read` returns on the view of the query in the SQLite source,
    waiting while another connection locks the file (see _when_free)."""
    path = _sqlite_file(source_config)

    def attempt():
        con = _sqlite_view(path, query)
        try:
            return read(con)
        finally:
            con.close()

    return _when_free(attempt, _sqlite_locked, f"the SQLite file {path}", what)


def _sqlite_column_types(source_config: dict, query: str, what: str) -> list[tuple[str, str]]:
    """(name, declared type) of each column the query returns."""
    return _sqlite_probe(source_config, query, what, lambda con: [
        (str(row[1]), str(row[2] or "")) for row in
        con.execute("PRAGMA temp.table_info(quorix_probe)")])


def _zero_sign(value) -> float | None:
    return math.copysign(1.0, value) if isinstance(value, float) else None


def _sqlite_real_zeros(source_config: dict, query: str, names: list[str], what: str
                       ) -> list[tuple[bool, bool]]:
    """(-0.0 among them, 0.0 among them) of the real values of each of the
    columns `names` the query returns. SQLite writes both as 0.0 and no
    function of its SQL tells them apart: the value read here does."""
    def read(con) -> tuple:
        con.create_function("quorix_zero_sign", 1, _zero_sign, deterministic=True)
        signs = []
        for name in names:
            zero = f"CASE WHEN typeof({_quote(name)}) = 'real' AND {_quote(name)} = 0 THEN" \
                   f" quorix_zero_sign({_quote(name)}) END"
            signs.append(f"min({zero}), max({zero})")
        return con.execute(f"SELECT {', '.join(signs)} FROM temp.quorix_probe").fetchone()

    row = _sqlite_probe(source_config, query, what, read)
    return [(row[2 * n] == -1.0, row[2 * n + 1] == 1.0) for n in range(len(names))]


class _Empty(list):
    """The columns of a query known to return no rows."""


# How long a source, or a DuckDB file the engine opens, is waited for while
# another process (or, for a DuckDB file, a connection of this process
# outside the turns of DuckdbFileUse) holds it; also the lock_timeout of the
# engine's and the probes' reads of a PostgreSQL source.
LOCK_WAIT_SECONDS = 10.0
# What DuckDB says when the file is held: another process's lock, or another
# connection of this process in another configuration.
_DUCKDB_FILE_HELD = ("Could not set lock", "different configuration",
                     "Unique file handle conflict")


def _when_free(read: Callable[[], Any], held: Callable[[BaseException], bool], where: str,
               what: str) -> Any:
    """What `read` returns, tried again while it fails because `where` is
    held (`held` tells), at most LOCK_WAIT_SECONDS: the engine's one bounded
    wait for a held file (``transfer_driver.wait_while_held``), logged here.
    A file still held then fails naming the source, the file and the cause."""
    from quorix.extraction.transfer_driver import FileStillHeld, wait_while_held

    try:
        return wait_while_held(read, lambda exc: _first_line(exc) if held(exc) else None,
                               where, what, logger.name)
    except FileStillHeld as exc:
        raise SourceUnreadable(f"column types of {what} not read: {exc}") from None


def _duckdb_column_types(source_config: dict, query: str, what: str) -> list[tuple[str, str]]:
    """(name, type) of each column the query returns on a DuckDB file; an
    ``_Empty`` list when it returns no rows (which the engine cannot copy).
    The probe's read-only connection takes its turn with this process's other
    uses of the file (dbt's connections, engine runs) and waits while the
    file is held elsewhere (see _when_free)."""
    import duckdb

    from quorix.extraction.transfer_driver import DuckdbFileUse
    from quorix.federation.local_vault import connect_duckdb

    path = _local_file(source_config)
    if path == ":memory:" or path.startswith("md:"):
        return []

    def read() -> list[tuple[str, str]]:
        with DuckdbFileUse(path, alone=True), connect_duckdb(path, read_only=True) as con:
            columns = [(str(row[0]), str(row[1]))
                       for row in con.execute(f"DESCRIBE {query}").fetchall()]
            (has_rows,) = con.execute(f"SELECT EXISTS (SELECT 1 FROM ({query}))").fetchone()
        return columns if has_rows else _Empty(columns)

    def held(exc: BaseException) -> bool:
        return isinstance(exc, duckdb.Error) and any(
            mark in _first_line(exc) for mark in _DUCKDB_FILE_HELD)

    return _when_free(read, held, f"the DuckDB file {path}", what)


def _local_file(source_config: dict) -> str:
    """The database file of a DuckDB or SQLite output, as the engine opens it."""
    from quorix.extraction.endpoint_translator import map_to_sling_url

    url = str(map_to_sling_url(source_config))
    return url.partition("://")[2]


def _first_line(exc: BaseException) -> str:
    """The first line of an error's own text (a database's error may go on
    with the statement; a dbt error's text is under its heading), or its
    type's name when it has none."""
    text = str(getattr(exc, "msg", "") or exc)
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return lines[0] if lines else type(exc).__name__


class SourceUnreadable(RuntimeError):
    """The column types of a source could not be read: its rows are not
    copied without them (values would change on the way, or the copy fail)."""


class SourceUnreachable(RuntimeError):
    """The source's database could not be connected to: the extraction
    gives up on it instead of trying again with the transfer engine."""


class SourceRefused(RuntimeError):
    """A source column the engine cannot carry: refused before any transfer,
    naming the table, the column and its type."""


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


def _pg_types(source_config: dict, query: str, _what: str) -> list[tuple[str, str]]:
    return _pg_column_types(_probe_adapter(source_config), query)


def _source_place(source_type: str, source_config: dict) -> str:
    """Where the column types of a source are read, for messages."""
    if source_type == "postgres":
        return (f"{source_config.get('host') or 'localhost'}:{source_config.get('port') or 5432}"
                f"/{source_config.get('dbname') or source_config.get('database') or ''}")
    kind = "DuckDB" if source_type == "duckdb" else "SQLite"
    path = _local_file(source_config)
    return f"the {kind} file {path}" if path else f"the {kind} output"


def _read_source(source_type: str, source_config: dict, what: str, read: Callable[[], Any]):
    """What `read` returns of the source; a failure raises SourceUnreadable
    naming the source, where it was read and the cause (SourceUnreachable
    when the source could not be connected to)."""
    try:
        return read()
    except SourceUnreadable:
        raise
    except Exception as exc:
        unreachable = _unreachable(source_config, exc)
        if unreachable is not None:
            raise unreachable from None
        raise SourceUnreadable(
            f"column types of {what} not read from {_source_place(source_type, source_config)}:"
            f" {_first_line(exc)}") from exc


# Source type -> the column types of a query.
_COLUMN_TYPES = {"postgres": _pg_types, "sqlite": _sqlite_column_types,
                 "duckdb": _duckdb_column_types}


def extraction_plan(source_config: dict, query: str, what: str, unpushed: str = "",
                    own_names: bool = False) -> tuple[str, tuple, tuple | None]:
    """The query with the columns the engine cannot carry as they are read in
    the form the engine's travel table gives, those columns (position, name to
    give back or "", cast back, source type, rule of the values that decide
    the cast back or ""), and, for a query known to
    return no rows, its columns as they arrive ((name, DuckDB type), to be
    written without the engine), else None. A column whose name holds a quote
    (which the engine writes into its statements without doubling it) travels
    under a plain name and gets its own back. When the source's column types
    cannot be read, SourceUnreadable names the source, where it was read and
    the cause: its rows never travel untyped. A column the engine cannot
    carry, and two columns whose names differ only in case (which the cache
    does not hold apart) or, without `own_names`, that take one snake_case
    name, raise SourceRefused.

    `unpushed` is the query without the conditions pushed to the source: when
    the source refuses the query (a comparison it cannot type, such as a
    boolean with a number, or a text that is no number for an integer, where
    DuckDB converts) and takes `unpushed`, the plan is that of `unpushed`,
    and the model's own WHERE does the filtering in the cache.

    With `own_names`, every column gets its own name back (the engine
    writes names of its own into the file: "OrderId" arrives as "orderid")."""
    from quorix.pipeline.ingest_stage import case_twin_columns, snake_twin_columns, source_travel

    source_type = str(source_config.get("type") or "")
    if source_type not in _COLUMN_TYPES:
        return query, (), None
    read_types = _COLUMN_TYPES[source_type]
    try:
        columns = _read_source(source_type, source_config, what,
                               lambda: read_types(source_config, query, what))
    except SourceUnreadable as refused:
        # The source's own failure of the query (not a file held past the
        # wait) may be its refusal of the pushed conditions.
        if refused.__cause__ is None or not unpushed or unpushed == query:
            raise
        try:
            columns = _read_source(source_type, source_config, what,
                                   lambda: read_types(source_config, unpushed, what))
        except SourceUnreadable:
            raise refused from None
        logger.info("QUORIX: %s refuses the conditions pushed to it (%s); they apply in the"
                    " cache", what, _first_line(refused.__cause__))
        query = unpushed
    names = [name for name, _type in columns]
    twins = case_twin_columns(names)
    if twins is not None:
        pair = (f"two columns named {_quote(twins[0])} in {what}" if twins[0] == twins[1]
                else f"columns {_quote(twins[0])} and {_quote(twins[1])} of {what} differ only "
                "in case")
        raise SourceRefused(f"{pair}, which the cache does not hold apart; rename one of them in "
                            "the source")
    twins = None if own_names else snake_twin_columns(names)
    if twins is not None:
        raise SourceRefused(f"columns {_quote(twins[0])} and {_quote(twins[1])} of {what} both "
                            f"take the name {_quote(twins[2])} under the cache's snake_case rule, "
                            "which does not hold them apart; rename one of them in the source")
    travels = [source_travel(source_type, type_name) for _, type_name in columns]
    probed = [n for n, travel in enumerate(travels) if travel is not None and travel[4]]
    if probed:
        names = [columns[n][0] for n in probed]
        zeros = _read_source(source_type, source_config, what,
                             lambda: _sqlite_real_zeros(source_config, query, names, what))
        for n, (negative, positive) in zip(probed, zeros):
            travels[n] = source_travel(source_type, columns[n][1], negative, positive)
    select, as_text, arriving = [], [], []
    for position, ((name, type_name), travel) in enumerate(zip(columns, travels)):
        if travel is not None and travel[3]:
            raise SourceRefused(f"column {_quote(name)} ({_type_text(type_name)}) of {what}"
                                f" {travel[3]}")
        quoted = "'" in name or '"' in name
        travelled = f"quorix_column_{position}" if quoted else name
        arriving.append((travelled, "VARCHAR" if travel else type_name))
        if travel is None and not quoted:
            select.append(_quote(name))
            if own_names:
                as_text.append((position, name, "{c}", type_name, ""))
            continue
        expression = travel[0].replace("{c}", _quote(name)) if travel else _quote(name)
        select.append(f"{expression} AS {_quote(travelled)}")
        as_text.append((position, name if quoted or own_names else "",
                        travel[1] if travel else "{c}", type_name, travel[2] if travel else ""))
    empty = tuple(arriving) if isinstance(columns, _Empty) else None
    if not as_text:
        return query, (), empty
    if all(part == _quote(name) for (name, _type), part in zip(columns, select)):
        return query, tuple(as_text), empty  # only names to give back: the query as it was
    return (f"SELECT {', '.join(select)} FROM ({query}) AS quorix_typed", tuple(as_text),
            empty)


def query_with_text_columns(source_config: dict, query: str, what: str) -> tuple[str, tuple]:
    """The query and the columns that travel in another form (extraction_plan
    without the empty case)."""
    query, as_text, _empty = extraction_plan(source_config, query, what)
    return query, as_text


def write_empty_parquet(path: str, columns: Sequence[tuple[str, str]]) -> None:
    """A Parquet file without rows, of the columns (name, DuckDB type) of an
    extraction the engine did not run."""
    from quorix.federation.local_vault import connect_duckdb

    select = ", ".join(f"CAST(NULL AS {type_name}) AS {_quote(name)}"
                       for name, type_name in columns)
    with connect_duckdb() as con:
        con.execute(f"COPY (SELECT {select} LIMIT 0) TO {_literal(path)} (FORMAT PARQUET)")


def create_empty_table(con, table: str, columns: Sequence[tuple[str, str]]) -> None:
    """A table without rows on the DuckDB connection `con`, of the columns
    (name, DuckDB type) of a copy the engine did not run."""
    select = ", ".join(f"CAST(NULL AS {type_name}) AS {_quote(name)}"
                       for name, type_name in columns)
    con.execute(f"CREATE OR REPLACE TABLE {_quote(table)} AS SELECT {select} LIMIT 0")


def _numeric_cast(con, relation: str, column: str, type_name: str, what: str,
                  declared_only: bool = False) -> str:
    """The cast back of a numeric that arrived as text, from what its values
    hold (the engine's rule: ingest_stage.numeric_cast_back); a column no
    DuckDB type holds exactly is refused. With `declared_only`, the cast to
    the column's declared DECIMAL(p,s) without reading the values (the rule's
    answer when no NaN or infinity is among them, which that cast refuses),
    or "" when the column declares none that DuckDB holds."""
    from quorix.pipeline.ingest_stage import declared_decimal_cast, numeric_cast_back, unmarked_sql

    c = unmarked_sql(_quote(column))
    if declared_only:
        return declared_decimal_cast(c, type_name)
    digits = f"ltrim({c}, '-')"
    specials, whole, scale, significant = con.execute(
        f"SELECT bool_or({c} IN ('NaN', 'Infinity', '-Infinity')),"
        f" max(length(split_part({digits}, '.', 1))), max(length(split_part({digits}, '.', 2))),"
        f" max(length(trim(replace({digits}, '.', ''), '0'))) FILTER"
        f" (WHERE {c} NOT IN ('NaN', 'Infinity', '-Infinity'))"
        f" FROM {relation}").fetchone()
    cast, refusal = numeric_cast_back(c, type_name, bool(specials), int(whole or 0),
                                      int(scale or 0), int(significant or 0))
    if refusal:
        refusal += ("; read the table through a view that casts the column to the type the"
                    " model needs")
    return _decided(cast, refusal, column, type_name, what)


def _storage_class_cast(con, relation: str, column: str, type_name: str, what: str) -> str:
    """The cast back of a SQLite column whose values decide its type, from
    the storage classes that arrived (each value led by i, r, t or b; the
    engine's rule: ingest_stage.storage_class_cast_back)."""
    from quorix.pipeline.ingest_stage import storage_class_cast_back, unmarked_sql

    c = unmarked_sql(_quote(column))
    found = con.execute(
        f"SELECT bool_or(left({c}, 1) = 'i'), bool_or(left({c}, 1) = 'r'),"
        f" bool_or(left({c}, 1) = 't'), bool_or(left({c}, 1) = 'b'),"
        f" bool_or(CASE WHEN left({c}, 1) = 'i' THEN"
        f" abs(CAST(substr({c}, 2) AS HUGEINT)) > 9007199254740992 END)"
        f" FROM {relation}").fetchone()
    cast, refusal = storage_class_cast_back(c, *(bool(flag) for flag in found), type_name)
    return _decided(cast, refusal, column, type_name, what)


def _type_text(type_name: str) -> str:
    return type_name or "no declared type"


def _decided(cast: str, refusal: str, column: str, type_name: str, what: str) -> str:
    if refusal:
        raise RuntimeError(f"column {_quote(column)} ({_type_text(type_name)}) of {what}"
                           f" {refusal}")
    return cast


# The rule of the values that decide a cast back -> what reads them.
_VALUES_DECIDE = {"numeric": _numeric_cast, "storage classes": _storage_class_cast}


def _travelled(entry: tuple) -> tuple:
    """(position, name to give back, cast back, source type, rule) of an
    entry of ``as_text``; an empty cast back without a rule is a numeric's."""
    position, own_name, cast, type_name, *rest = entry
    rule = (rest[0] if rest else "") or ("" if cast else "numeric")
    return position, own_name, cast, type_name, rule


def cast_back_select(con, relation: str, as_text: tuple, what: str,
                     declared_numerics: bool = False) -> str | None:
    """The select list over `relation` (on the DuckDB connection `con`) that
    casts the columns that travelled as text back to their own types. The
    columns are found by position: the engine may have renamed them. With
    `declared_numerics`, numerics are cast to their declared DECIMAL(p,s)
    without reading their values; None when a numeric declares none."""
    names = [row[0] for row in con.execute(f"DESCRIBE SELECT * FROM {relation}").fetchall()]
    select = [_quote(name) for name in names]
    for entry in as_text:
        position, own_name, cast, type_name, rule = _travelled(entry)
        name = names[position]
        if not rule:
            expression = cast.replace("{c}", _quote(name))
        elif rule == "numeric":
            expression = _numeric_cast(con, relation, name, type_name, what, declared_numerics)
        else:
            expression = _VALUES_DECIDE[rule](con, relation, name, type_name, what)
        if not expression:
            return None
        select[position] = f"{expression} AS {_quote(own_name or name)}"
    return ", ".join(select)


def create_cast_back_table(con, table: str, relation: str, as_text: tuple, what: str) -> None:
    """Creates (or replaces) `table` on the DuckDB connection `con` from
    `relation` (the table itself, or ``read_parquet(...)`` of what arrived),
    the columns that travelled as text cast back to their own types, in one
    pass. Numerics are first cast to their declared DECIMAL(p,s) unread; a
    NaN or an infinity fails that cast, and the values then decide it."""
    target = _quote(table)
    guessed = None
    if any(_travelled(entry)[4] == "numeric" for entry in as_text):  # its declared type first
        guessed = cast_back_select(con, relation, as_text, what, declared_numerics=True)
    if guessed is not None:
        try:
            con.execute(f"CREATE OR REPLACE TABLE {target} AS SELECT {guessed} FROM {relation}")
            return
        except Exception:  # noqa: BLE001 - the values decide, and name what fails
            pass
    select = cast_back_select(con, relation, as_text, what)
    try:
        con.execute(f"CREATE OR REPLACE TABLE {target} AS SELECT {select} FROM {relation}")
    except Exception as exc:
        _name_failed_column(con, relation, as_text, what, exc)
        raise


def cast_back_table(con, table: str, as_text: tuple, what: str) -> None:
    """Casts the columns of a table on the DuckDB connection `con` that
    travelled as text back to their own types."""
    create_cast_back_table(con, table, _quote(table), as_text, what)


def _name_failed_column(con, relation: str, as_text: tuple, what: str, error) -> None:
    """Raises the error of a cast back that failed naming the column (and its
    source type) whose values did not cast back."""
    names = [row[0] for row in con.execute(f"DESCRIBE SELECT * FROM {relation}").fetchall()]
    for entry in as_text:
        position, own_name, cast, type_name, rule = _travelled(entry)
        if rule:
            continue
        try:
            con.execute(f"SELECT count({cast.replace('{c}', _quote(names[position]))})"
                        f" FROM {relation}").fetchone()
        except Exception as own:
            # A cast back refuses a value with a sentence that follows the
            # column's name and type ("holds the text 'x', which is no date").
            refusal = str(own).partition("Invalid Input Error: ")[2]
            sentence = (refusal if refusal.startswith("holds ")
                        else f"does not arrive as its own type: {error}")
            raise RuntimeError(
                f"column {_quote(own_name or names[position])} ({_type_text(type_name)}) of"
                f" {what} {sentence}") from error


class ExtractedPath(str):
    """The Parquet path of one cache table, and what the ingest casts back
    once the table is in the cache (the cache holds every DuckDB type; a
    Parquet file does not: HUGEINT would become DOUBLE)."""

    as_text: tuple = ()
    what: str = ""
    keep_names: bool = False  # the ingest keeps the column names as they are

    def __new__(cls, path: str, as_text: tuple = (), what: str = "", keep_names: bool = False):
        self = super().__new__(cls, path)
        self.as_text, self.what, self.keep_names = as_text, what, keep_names
        return self


def _log_condition(model_name: str, task: ExtractionTask, watermark, where: str) -> None:
    condition = getattr(watermark, "condition", "") or f"on {watermark.column}"
    logger.info("QUORIX [%s]: %s: the condition %s %s", model_name, task.what, condition, where)


def _with_watermarks(task: ExtractionTask, model_name: str) -> ExtractionTask:
    """The task with the conditions of its watermarks that the source
    compares exactly as the cache does: the source column the model reads
    under the watermark's name (snake_case), of the value's kind (a whole
    number, a date, a wall time or an instant), the literal of that type and
    zone (cursor_literal.watermark_condition). The others are left to the
    model's SQL in the cache, which filters every row taken."""
    from quorix.extraction.cursor_literal import takes_watermarks, watermark_condition

    source_type = str(task.source_config.get("type") or "")
    if not task.watermarks:
        return task
    if not takes_watermarks(source_type):
        for watermark in task.watermarks:
            _log_condition(model_name, task, watermark, "applies in the cache only")
        return task

    plain = task.unpushed_query or task.query
    columns = _read_source(source_type, task.source_config, task.what,
                           lambda: _COLUMN_TYPES[source_type](task.source_config, plain,
                                                              task.what))
    conditions = []
    for watermark in task.watermarks:
        condition = watermark_condition(source_type, columns, watermark.column,
                                        watermark.operator, watermark.value,
                                        watermark.value_type)
        if condition is None:
            _log_condition(model_name, task, watermark, "applies in the cache only")
        else:
            _log_condition(model_name, task, watermark, "goes to the source")
            conditions.append(condition)
    if not conditions:
        return task
    where = " AND ".join(conditions)
    logger.info("QUORIX [%s]: %s: only rows where %s are extracted", model_name, task.what,
                where)

    def filtered(query: str) -> str:
        return f"SELECT * FROM ({query}) AS quorix_watermark WHERE {where}" if query else ""

    return dataclasses.replace(task, query=filtered(task.query),
                               unpushed_query=filtered(task.unpushed_query))


def _with_text_columns(task: ExtractionTask) -> ExtractionTask:
    query, as_text, empty = extraction_plan(task.source_config, task.query, task.what,
                                            task.unpushed_query, task.own_names)
    return dataclasses.replace(task, query=query, as_text=as_text, empty=empty)


def _split(tasks: Sequence[ExtractionTask], max_ranges: int, model_name: str
           ) -> list[ExtractionTask]:
    """Each large whole table as its key ranges: tasks writing the files of
    one directory (the table's path), which the ingest reads as one table."""
    out = []
    for task in tasks:
        try:
            conditions = _key_ranges(task, max_ranges)
        except Exception as exc:  # the table is then extracted whole
            if "due to lock timeout" in _first_line(exc):  # it waited its bound already
                raise RuntimeError(
                    f"Extraction of {task.what} for model '{model_name}' failed: a table the"
                    f" query reads stayed locked by another session for {LOCK_WAIT_SECONDS:g} s"
                    f" ({_first_line(exc)})") from None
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

    Returns cache table -> Parquet path (an ``ExtractedPath``: the columns
    that travelled in another form are cast back once ingested). When a task fails, the tasks not yet
    started are cancelled, every file of the call is removed and the error
    names the table and the model.
    """
    tasks = list(tasks)
    if not tasks:
        return {}
    typed = []
    for task in tasks:
        try:
            typed.append(_with_text_columns(_with_watermarks(task, model_name)))
        except (SourceUnreachable, SourceRefused, SourceUnreadable) as exc:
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
        if task.bucket_node is not None:
            from quorix.pipeline.ingest_stage import copy_bucket_object

            copy_bucket_object(task.bucket_node, task.source_config, task.output, task.what)
            return
        if task.empty is not None:
            write_empty_parquet(task.output, task.empty)
            return
        client.extract_to_parquet(task.source_config, task.query, task.output)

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
    return {task.cache_table: ExtractedPath(task.parquet_path, task.as_text, task.what,
                                            task.own_names)
            for task in tasks}
