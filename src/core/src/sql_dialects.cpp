#include "quorix/core/sql_dialects.hpp"

namespace quorix::core {

namespace {

using enum RenameForm;
using enum DropForm;
using enum CreateForm;
using enum RetractForm;
using L = LiteralForms;

constexpr bool kCascade = true, kNoCascade = false;
constexpr bool kNational = true, kPlainText = false;
constexpr bool kBackslash = true, kNoBackslash = false;
constexpr bool kCatalog = true, kNoCatalog = false;

}  // namespace

// CASCADE: the PostgreSQL family (PostgreSQL, Redshift, Greenplum), Snowflake,
// DuckDB and Vertica, whose drops take it for tables and views alike.
const std::array<Dialect, 22> kDialects = {{
    // clang-format off
    // type         limit cascade     rename       drop          create         retract
    //              literals       text        backslashes   sqlglot       catalog
    {"postgres",    63,   kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Postgres,   kPlainText, kNoBackslash, "postgres",   kCatalog},
    {"redshift",    127,  kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Redshift,   kPlainText, kBackslash,   "redshift",   kCatalog},
    {"mysql",       64,   kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Mysql,      kPlainText, kBackslash,   "mysql",      kCatalog},
    {"mariadb",     64,   kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Mysql,      kPlainText, kBackslash,   "mysql",      kCatalog},
    // The same engine as "mysql", without literal forms of its own.
    {"mysql5",      64,   kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Fallback,   kPlainText, kBackslash,   "mysql",      kCatalog},
    {"sqlserver",   128,  kNoCascade, SpRename,    ObjectIdTest, SelectInto,    Plain,
                    L::Sqlserver,  kNational,  kNoBackslash, "tsql",       kCatalog},
    {"oracle",      128,  kNoCascade, AlterTable,  Oracle,       CreateTableAs, OracleBlock,
                    L::Oracle,     kPlainText, kNoBackslash, "oracle",     kNoCatalog},
    {"snowflake",   255,  kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Snowflake,  kPlainText, kBackslash,   "snowflake",  kCatalog},
    {"bigquery",    1024, kNoCascade, CopyAndDrop, IfExists,     CreateTableAs, Plain,
                    L::Bigquery,   kPlainText, kBackslash,   "bigquery",   kNoCatalog},
    {"databricks",  255,  kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Databricks, kPlainText, kBackslash,   "databricks", kNoCatalog},
    {"spark",       255,  kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Fallback,   kPlainText, kNoBackslash, "spark",      kNoCatalog},
    {"clickhouse",  0,    kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Clickhouse, kPlainText, kBackslash,   "clickhouse", kNoCatalog},
    {"trino",       0,    kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Trino,      kPlainText, kNoBackslash, "trino",      kCatalog},
    {"duckdb",      0,    kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Duckdb,     kPlainText, kNoBackslash, "duckdb",     kCatalog},
    {"sqlite",      0,    kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Sqlite,     kPlainText, kNoBackslash, "sqlite",     kNoCatalog},
    {"singlestore", 0,    kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Mysql,      kPlainText, kBackslash,   "mysql",      kCatalog},
    {"athena",      0,    kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Trino,      kPlainText, kNoBackslash, "trino",      kCatalog},
    {"vertica",     0,    kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Postgres,   kPlainText, kNoBackslash, "postgres",   kNoCatalog},
    {"fabric",      128,  kNoCascade, SpRename,    ObjectIdTest, SelectInto,    Plain,
                    L::Fallback,   kPlainText, kNoBackslash, "tsql",       kCatalog},
    {"greenplum",   63,   kCascade,   AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Fallback,   kPlainText, kNoBackslash, "",           kCatalog},
    {"materialize", 63,   kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Fallback,   kPlainText, kNoBackslash, "",           kNoCatalog},
    {"synapse",     128,  kNoCascade, AlterTable,  IfExists,     CreateTableAs, Plain,
                    L::Fallback,   kPlainText, kNoBackslash, "",           kCatalog},
    // clang-format on
}};

const Dialect kGenericDialect = {
    "",    0,           kNoCascade, AlterTable,   IfExists, CreateTableAs,
    Plain, L::Fallback, kPlainText, kNoBackslash, "",       kNoCatalog};

const Dialect& dialect_of(std::string_view adapter_type) {
  for (const auto& row : kDialects) {
    if (row.adapter_type == adapter_type) return row;
  }
  return kGenericDialect;
}

std::string_view sqlglot_dialect(std::string_view adapter_type) {
  return dialect_of(adapter_type).sqlglot;
}

}  // namespace quorix::core
