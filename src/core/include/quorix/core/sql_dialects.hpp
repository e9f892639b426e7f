// What the engine knows of each warehouse dialect, one row per adapter type:
// the identifier limit, the forms of its drops and renames, its watermark
// literals, its SQLGlot name, whether its catalog can say what kind of
// object a name is and whether its driver reports SQLSTATEs. Every rule that depends on the adapter
// type reads this table, and finds its row in one way: the exact type name, as the framework's
// adapters spell it (lower case). A type without a row takes the generic row.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorix::core {

// How a table is renamed: "ALTER TABLE a RENAME TO b", SQL Server's
// sp_rename, or BigQuery's copy under the new name and drop of the old.
enum class RenameForm { AlterTable, SpRename, CopyAndDrop };

// How a table that is about to be replaced is dropped.
//   IfExists: "DROP TABLE IF EXISTS t", with " CASCADE" where the row says.
//   Oracle: "DROP TABLE t PURGE", its failure ignored; the engine's other
//     drops run inside a PL/SQL block that ignores their failure.
//   ObjectIdTest: "IF OBJECT_ID('t', 'U') IS NOT NULL DROP TABLE t".
enum class DropForm { IfExists, Oracle, ObjectIdTest };

// How a table is created from a query: "CREATE TABLE t AS (q)", or
// "SELECT * INTO t FROM (q) AS _quorix_subq".
enum class CreateForm { CreateTableAs, SelectInto };

// How retract drops a model's table or view: plainly, "DROP <kind> IF EXISTS t"
// (with " CASCADE" where the row says), or Oracle's PL/SQL block that
// ignores only a missing object.
enum class RetractForm { Plain, OracleBlock };

// What a warehouse tells of a table's state, beyond its row count and
// columns (read by core::table_state_queries):
//   Generic: the row count, and the columns where its catalog has them.
//   Postgres: also a digest of every row (the sum of 64-bit hashes of the
//     rows' text forms), in the same scan as the count, and the table's
//     identity (its oid and file node, new when the table is replaced or
//     truncated).
//   Duckdb: also a digest of every row (sum of DuckDB's row hashes), in the
//     same scan as the count.
enum class TableStateForm { Generic, Postgres, Duckdb };

// What a drop with CASCADE does to the views that read the dropped object,
// and how the engine lists them:
//   Kept: CASCADE takes no view along, only the object's own parts or the
//     constraints on it (DuckDB, Snowflake, Vertica), or the dialect has none.
//   PgDepend: CASCADE drops them; PostgreSQL's pg_depend lists them.
//   Unlisted: CASCADE drops them; the engine does not list them, and a drop
//     without CASCADE leaves the refusal to the server.
enum class CascadeViews { Kept, PgDepend, Unlisted };

// How an incremental run's new rows enter the model's table by its unique
// key, as the target's dbt adapter writes its strategies
// (core::keyed_load_statements):
//   Generic: the rows of the same key deleted, then the new rows inserted;
//     no setting beyond the key and the strategy is honoured.
//   DbtDefault: dbt-core's own delete+insert and merge macros, which
//     dbt-postgres uses.
//   Duckdb: dbt-duckdb's.
enum class IncrementalForm { Generic, DbtDefault, Duckdb };

// How the target reads a column's name in SQL:
//   Insensitive: any name, quoted or not, matches its column regardless of
//     case, and a new column keeps the case it is written in (DuckDB).
//   FoldsLower: an unquoted name is folded to lower case, a quoted one
//     keeps its case and matches only a column of that exact name
//     (PostgreSQL).
enum class NameCase { Insensitive, FoldsLower };

// The watermark literal forms of the dialect: the position of its formatter
// in the literal tables of watermark_literals.hpp. Fallback is the last
// position there: a type without forms of its own.
enum class LiteralForms {
  Postgres,
  Redshift,
  Mysql,
  Sqlserver,
  Oracle,
  Snowflake,
  Bigquery,
  Databricks,
  Clickhouse,
  Trino,
  Duckdb,
  Sqlite,
  Fallback
};

struct Dialect {
  std::string_view adapter_type;
  std::size_t identifier_limit;  // bytes a table name keeps whole; 0: no practical limit
  bool cascade;                  // drops take CASCADE (dependent views go with the table)
  RenameForm rename;
  DropForm drop;
  CreateForm create;
  RetractForm retract;
  LiteralForms literals;
  bool national_text;        // text literals are N'...'
  bool backslash_escapes;    // a backslash in a string literal escapes the next character
  std::string_view sqlglot;  // SQLGlot dialect name; empty: none
  // information_schema.tables answers what kind of object a name is.
  bool information_schema;
  // The driver reports SQLSTATEs with its errors (psycopg2's pgcode, the
  // Snowflake connector's sqlstate): classes 22 and 23 then mark a failure
  // on the data of the statement that ran (is_data_error).
  bool sqlstate;
  // The engine's connection URL takes `connect_timeout` (libpq's setting):
  // the output's, else the engine's default.
  bool connect_timeout;
  // The parameter of the engine's connection URL, in milliseconds, that
  // bounds a read's wait for a lock another session or process holds:
  // PostgreSQL's `lock_timeout` (a server setting sent when the session
  // starts), the SQLite driver's `_busy_timeout`; empty: none.
  std::string_view lock_wait = {};
  TableStateForm table_state = TableStateForm::Generic;
  CascadeViews cascade_views = CascadeViews::Kept;
  IncrementalForm incremental = IncrementalForm::Generic;
  // Two names that differ only in the case of ASCII letters name one
  // object, quoted or not (DuckDB, SQLite): "Dup" and "dup" are one table.
  bool folds_case = false;
  NameCase names = NameCase::Insensitive;
};

// In table order; the watermark literal tables and the SQLGlot map keep it.
extern const std::array<Dialect, 22> kDialects;

// The row of the type without one of its own.
extern const Dialect kGenericDialect;

// The row of an adapter type (exact match), or kGenericDialect.
const Dialect& dialect_of(std::string_view adapter_type);

// What tells one table (or schema) of the adapter type's warehouse from
// another: the qualified name, its ASCII letters lower-cased where the
// dialect folds case.
std::string table_identity(std::string_view adapter_type, std::string_view qualified);

// The SQLGlot dialect of an adapter type, or an empty view.
std::string_view sqlglot_dialect(std::string_view adapter_type);

}  // namespace quorix::core
