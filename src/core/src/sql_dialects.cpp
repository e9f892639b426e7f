/*
 * Holds one fixed row of SQL settings per adapter type and answers lookups against it.
 * `dialect_of` picks a row, and the other two functions each read one field of that row. Each row
 * fills the `Dialect` fields by position, in the order the column comment inside the table gives.
 * Trailing fields a row leaves out take the defaults that comment names. Matching on the adapter
 * type is exact and case-sensitive, and a type with no row gets the generic row rather than an
 * error.
 */
#include "quorix/core/sql_dialects.hpp"

#include <string>

#include "quorix/core/text.hpp"

namespace quorix::core {

namespace {

using enum RenameForm;
using enum DropForm;
using enum CreateForm;
using enum RetractForm;
using L = LiteralForms;

// Each name is just a `bool`, so nothing ties it to a field. A flag written in the wrong column of
// a row still compiles, and only its position decides what it sets.
constexpr bool kCascade = true, kNoCascade = false;
constexpr bool kNational = true, kPlainText = false;
constexpr bool kBackslash = true, kNoBackslash = false;
constexpr bool kCatalog = true, kNoCatalog = false;
constexpr bool kSqlstate = true, kNoSqlstate = false;
constexpr bool kTimeout = true, kNoTimeout = false;
constexpr bool kFoldsCase = true, kKeepsCase = false;

}  // namespace

// CASCADE: the PostgreSQL family (PostgreSQL, Redshift, Greenplum), Snowflake,
// DuckDB and Vertica, whose drops take it for tables and views alike.
const std::array<Dialect, 22> kDialects = {{
    // clang-format off
    // type         limit cascade     rename       drop          create         retract
    //              literals       text        backslashes   sqlglot       catalog     sqlstate     connect_timeout
    //              lock_wait (none unless given), table_state (Generic unless given),
    //              cascade_views (Kept unless given), incremental (Generic unless given),
    //              folds_case (kKeepsCase unless given), names (Insensitive unless given)
    {"postgres",    63,   kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Postgres,   kPlainText, kNoBackslash, "postgres",   kCatalog,   kSqlstate,   kTimeout,
                    "lock_timeout", TableStateForm::Postgres, CascadeViews::PgDepend, IncrementalForm::DbtDefault,
                    kKeepsCase,     NameCase::FoldsLower},
    {"redshift",    127,  kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Redshift,   kPlainText, kBackslash,   "redshift",   kCatalog,   kNoSqlstate, kTimeout,
                    {},             TableStateForm::Generic, CascadeViews::Unlisted},
    {"mysql",       64,   kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Mysql,      kPlainText, kBackslash,   "mysql",      kCatalog,   kNoSqlstate, kNoTimeout},
    {"mariadb",     64,   kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Mysql,      kPlainText, kBackslash,   "mysql",      kCatalog,   kNoSqlstate, kNoTimeout},
    // The same engine as "mysql", without literal forms of its own.
    {"mysql5",      64,   kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Fallback,   kPlainText, kBackslash,   "mysql",      kCatalog,   kNoSqlstate, kNoTimeout},
    {"sqlserver",   128,  kNoCascade, SpRename,    ObjectIdTest, SelectInto,    Plain,
                    L::Sqlserver,  kNational,  kNoBackslash, "tsql",       kCatalog,   kNoSqlstate, kNoTimeout},
    {"oracle",      128,  kNoCascade, AlterTable,  Oracle,       CreateTableAs, OracleBlock,
                    L::Oracle,     kPlainText, kNoBackslash, "oracle",     kNoCatalog, kNoSqlstate, kNoTimeout},
    {"snowflake",   255,  kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Snowflake,  kPlainText, kBackslash,   "snowflake",  kCatalog,   kSqlstate,   kNoTimeout},
    {"bigquery",    1024, kNoCascade, CopyAndDrop, IfExists,     CreateTableAs, Plain,
                    L::Bigquery,   kPlainText, kBackslash,   "bigquery",   kNoCatalog, kNoSqlstate, kNoTimeout},
    {"databricks",  255,  kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Databricks, kPlainText, kBackslash,   "databricks", kNoCatalog, kNoSqlstate, kNoTimeout},
    {"spark",       255,  kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Fallback,   kPlainText, kNoBackslash, "spark",      kNoCatalog, kNoSqlstate, kNoTimeout},
    {"clickhouse",  0,    kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Clickhouse, kPlainText, kBackslash,   "clickhouse", kNoCatalog, kNoSqlstate, kNoTimeout},
    {"trino",       0,    kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Trino,      kPlainText, kNoBackslash, "trino",      kCatalog,   kNoSqlstate, kNoTimeout},
    {"duckdb",      0,    kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Duckdb,     kPlainText, kNoBackslash, "duckdb",     kCatalog,   kNoSqlstate, kNoTimeout,
                    {},             TableStateForm::Duckdb,   CascadeViews::Kept, IncrementalForm::Duckdb,
                    kFoldsCase},
    {"sqlite",      0,    kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Sqlite,     kPlainText, kNoBackslash, "sqlite",     kNoCatalog, kNoSqlstate, kNoTimeout,
                    "_busy_timeout", TableStateForm::Generic, CascadeViews::Kept, IncrementalForm::Generic,
                    kFoldsCase},
    {"singlestore", 0,    kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Mysql,      kPlainText, kBackslash,   "mysql",      kCatalog,   kNoSqlstate, kNoTimeout},
    {"athena",      0,    kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Trino,      kPlainText, kNoBackslash, "trino",      kCatalog,   kNoSqlstate, kNoTimeout},
    {"vertica",     0,    kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Postgres,   kPlainText, kNoBackslash, "postgres",   kNoCatalog, kNoSqlstate, kNoTimeout},
    {"fabric",      128,  kNoCascade, SpRename,    ObjectIdTest, SelectInto,    Plain,
                    L::Fallback,   kPlainText, kNoBackslash, "tsql",       kCatalog,   kNoSqlstate, kNoTimeout},
    {"greenplum",   63,   kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Fallback,   kPlainText, kNoBackslash, "",           kCatalog,   kNoSqlstate, kNoTimeout,
                    {},             TableStateForm::Generic, CascadeViews::PgDepend},
    {"materialize", 63,   kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Fallback,   kPlainText, kNoBackslash, "",           kNoCatalog, kNoSqlstate, kNoTimeout},
    {"synapse",     128,  kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Fallback,   kPlainText, kNoBackslash, "",           kCatalog,   kNoSqlstate, kNoTimeout},
    // clang-format on
}};

// This row is returned for any adapter type missing from `kDialects`. It has every flag off, the
// plain rename, drop and create forms, fallback literals, no catalog and no `sqlglot` name, and
// its trailing fields keep their defaults.
const Dialect kGenericDialect = {
    "",          0,          kNoCascade,   AlterTable, IfExists,   CreateTableAs, Plain,
    L::Fallback, kPlainText, kNoBackslash, "",         kNoCatalog, kNoSqlstate,   kNoTimeout};

// Scans the rows in order and returns the first whose adapter type equals the argument byte for
// byte. For example, "Postgres" matches no row and gets the generic row. The reference points into
// static storage, so callers may keep it.
const Dialect& dialect_of(std::string_view adapter_type) {
  for (const auto& row : kDialects) {
    if (row.adapter_type == adapter_type) return row;
  }
  // Because unknown types fall back here, callers always get a usable row and never need to check
  // for a missing one.
  return kGenericDialect;
}

// Builds the key for comparing table names. It lowercases only on rows with `folds_case` set,
// which in this table are duckdb and sqlite. There, spellings that differ only in ASCII case give
// one identity. Every other adapter keeps the qualified name exactly as written.
std::string table_identity(std::string_view adapter_type, std::string_view qualified) {
  return dialect_of(adapter_type).folds_case ? ascii_lower(qualified) : std::string(qualified);
}

// Rows that give no `sqlglot` name (greenplum, materialize, synapse) and unknown adapter types
// yield an empty view. The view refers to the static table, so it outlives the call.
std::string_view sqlglot_dialect(std::string_view adapter_type) {
  return dialect_of(adapter_type).sqlglot;
}

}  // namespace quorix::core
