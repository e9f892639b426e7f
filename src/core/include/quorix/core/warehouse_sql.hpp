// Statements that result delivery runs on warehouses: the names of a full
// load, the per-dialect renames, the guarded drop, and table creation from a
// Parquet schema. Table names are spliced as the caller gives them: callers
// pass them as the target's adapter renders them (quorix/py/warehouse_names.hpp),
// so that reserved words, mixed case and other characters survive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::core {

// A name part that any SQL dialect reads as an identifier without quotes:
// an ASCII letter or underscore, then letters, digits, underscores or "$".
bool is_plain_identifier(std::string_view part);

// Every name the engine makes for itself holds this mark: scratch tables and
// objects beside a node's own (kTmpSuffix, kBakSuffix, a seed's text table),
// those the Sling engine stages after them (lower-cased, with a suffix of its
// own) and the cache's tables beside a model's result.
inline constexpr std::string_view kEngineNameMark = "__quorix_";

// Whether a node's name holds the mark, in any case: a table of that name
// could be one of the engine's own, which its loads drop.
bool is_engine_name(std::string_view name);

inline constexpr std::string_view kTmpSuffix = "__quorix_tmp";
inline constexpr std::string_view kBakSuffix = "__quorix_bak";
// The Sling engine stages a load into a table in another table, named after
// the target with this suffix.
inline constexpr std::string_view kEngineStageSuffix = "_tmp";

// The longest table name, in bytes, that a warehouse of this adapter type
// keeps whole (PostgreSQL silently cuts longer ones); 0 when there is no
// practical limit.
std::size_t identifier_limit(std::string_view adapter_type);

// Names of a full load of `target_table` ("schema.table", "db.schema.table"
// or a bare table) on a warehouse of `adapter_type`. The temporary and backup
// tables sit beside the target: they are qualified by everything before the
// target's last dot, and named after the table with a suffix. The temporary
// table is loaded by the Sling engine, whose staging table adds its own
// suffix: when the names would not leave room for it within the warehouse's
// identifier limit, the table name is cut and a digest of the whole name
// comes before the suffix, so the names stay whole, apart from each other and
// from the target, and recognisable; a table name holding a brace, which the
// engine would expand, gets the digest too, its braces made underscores. A
// table name that itself passes the limit is refused (InvalidValue): the
// warehouse would cut it.
struct FullLoadNames {
  std::string table_name;  // the last dotted part
  std::string qualifier;   // everything before the last dot, or empty
  std::string tmp_name;
  std::string bak_name;
  std::string tmp_fqn;
  std::string bak_fqn;
};
FullLoadNames full_load_names(std::string_view target_table, std::string_view adapter_type);

// `table` and the Sling engine's staging table beside it (`kEngineStageSuffix`),
// which a load into `table` that was killed or interrupted may leave.
std::vector<std::string> engine_loaded_tables(std::string_view table);

// What a load through the temporary table of `names` may leave on the target
// when it stops half-way: the temporary table and the engine's staging table.
std::vector<std::string> scratch_tables(const FullLoadNames& names);

// Refuses (InvalidValue) a target table that the Sling engine cannot load
// directly: one whose name passes the identifier limit, or fills it, so that
// the engine's staging table would be cut back to the target's own name, and
// one holding a {...}, which the engine expands.
void check_engine_target(std::string_view target_table, std::string_view adapter_type);

// The statements that rename `from` to `to`, in order, in the rename form of
// the adapter type's dialect (sql_dialects.hpp): ALTER TABLE ... RENAME TO,
// sp_rename (SQL Server, Fabric), or a copy and a drop (BigQuery). `to` is the
// new bare name as the adapter renders it; sp_rename takes `to_bare`, which
// it reads literally.
std::vector<std::string> rename_statements(std::string_view adapter_type, std::string_view from,
                                           std::string_view to, std::string_view to_bare);

// The statement that safe execution runs for `sql`: where drops take the
// Oracle form, a DROP is wrapped in a PL/SQL block that ignores its
// failure; otherwise `sql` itself.
std::string guarded_statement(std::string_view adapter_type, std::string_view sql);

// "DROP TABLE IF EXISTS " followed by the name, and " CASCADE" on the
// dialects whose drops take it (sql_dialects.hpp), as dbt drops relations
// there: views that depend on the table go with it instead of keeping it
// alive.
std::string drop_table_statement(std::string_view adapter_type, std::string_view table);

// One-row query over a Parquet file on DuckDB: for each of `conditions`
// (boolean expressions over its columns), whether some row meets it.
std::string parquet_value_probe(std::string_view parquet_path,
                                const std::vector<std::string>& conditions);

// The condition that a text column holds the character `code_point`.
std::string holds_character(std::string_view column, int code_point);

// The condition that a floating-point column holds NaN.
std::string holds_nan(std::string_view column);

// A zero-row query for a table that fails when the table does not exist.
std::string table_probe_statement(std::string_view table);

// The statements that read what identifies the state of a table on a
// warehouse of `adapter_type` (its dialect's TableStateForm): `marks`
// returns one row whose first cell is the table's row count, followed by the
// marks of its identity and last write where the dialect has them;
// `columns`, empty where the dialect's catalog cannot be asked, returns a
// row per column (name, type) in the table's order. `table` is the name as
// the target renders it, `schema` and `name` as its catalog holds them.
// `lock`, where the dialect has one, keeps every other writer out of the
// table (readers go on) to the end of the transaction that takes it, so
// that a state read in that transaction is what its own statements left. It
// is waited for a few seconds at most (`bound_wait` before it sets the
// transaction's lock_timeout so, returning the setting it had, which
// restore_lock_timeout then puts back), long enough for an autovacuum to
// give way: past that it fails (kLockBusy, the server's code) while another
// session holds a lock on the table that keeps it out, even one that dbt's
// own statements would pass (an open INSERT). `holders` lists the other
// sessions holding a lock on the table: pid, state, for how long, lock mode.
struct TableStateQueries {
  std::string marks, columns;
  std::string lock{};
  std::string bound_wait{};
  std::string holders{};
};
std::string restore_lock_timeout(std::string_view previous);

// PostgreSQL: what tells, without hashing the rows, whether another writer
// changed a table since a snapshot. One row: the table's count, identity
// and relation file ("<count> <oid> <filenode>"), whether a row stands that
// a transaction wrote which the snapshot `since` (pg_snapshot text) does not
// see, other than the transaction `own` (xid8 text) when given ("false"
// without `since`), then the statement's snapshot and the transaction's id
// (NULL before it writes). A delete shows in the count, an insert or update
// by its row's writing transaction; a rewrite in the relation file. With
// `hashed`, the row begins with the digest that table_state_queries'
// `marks` reads after its count: `marks`' cells, then the identity text,
// whether a row is newer, the snapshot and the transaction's id. Refuses a
// snapshot or transaction id that is not the server's text.
std::string table_change_marks(std::string_view table, bool hashed, std::string_view since,
                               std::string_view own);
inline constexpr std::size_t kChangeMarkCells = 4;  // the cells after `marks`' own

// PostgreSQL: the sessions that the server process `pid` waits for (a lock
// they hold), a row each: pid, state, for how long in it, the start of its
// last statement.
std::string blocking_sessions_query(std::int64_t pid);
inline constexpr std::string_view kLockBusy = "55P03";
TableStateQueries table_state_queries(std::string_view adapter_type, std::string_view table,
                                      std::string_view schema, std::string_view name);

// The statement that empties `table` (rendered) inside a transaction, as
// dbt's seed empties an existing table: TRUNCATE where the flavour's
// TRUNCATE is transactional (PostgreSQL, DuckDB), DELETE elsewhere.
std::string empty_table_statement(std::string_view adapter_type, std::string_view table);

// "INSERT INTO target (c, ...) SELECT c, ... FROM source", every name as
// given (the caller quotes them).
std::string append_statement(std::string_view target, std::string_view source,
                             const std::vector<std::string>& columns);

// Column type written into a table definition for a DuckDB type name; "TEXT"
// for every name outside the type map.
std::string_view column_type_for(std::string_view duckdb_type);

// SELECT count(*) of a table, on any warehouse.
std::string row_count_statement(std::string_view table);

// Zero-row query that reads a Parquet file's schema on DuckDB.
std::string parquet_schema_probe(std::string_view parquet_path);

// The number of rows of a Parquet file, on DuckDB (read from its metadata).
std::string parquet_row_count_query(std::string_view parquet_path);

// CREATE TABLE from (name, DuckDB type) pairs; columns whose name is empty or
// only white space are left out. Empty text when no column is left.
std::string create_table_statement(std::string_view table_fqn,
                                   const std::vector<std::pair<std::string, std::string>>& columns);

}  // namespace quorix::core
