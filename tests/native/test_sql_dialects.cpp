// The dialect table through the statements and literals that read it: one
// expected line per adapter type, every row of the table covered, and the
// one matching rule (exact type names).
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "quorix/core/errors.hpp"
#include "quorix/core/pushdown_sql.hpp"
#include "quorix/core/retract_plan.hpp"
#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/core/watermark_literals.hpp"

namespace core = quorix::core;

namespace {

// Everything the engine writes for one adapter type, on one line.
std::string profile(const std::string& type) {
  // The identifier limit leads the line; types without a limit in the table print 0, the same as
  // the generic profile.
  std::string out = std::to_string(core::identifier_limit(type));
  out += " | " + core::drop_table_statement(type, "s.t");
  // Most types rename with one ALTER TABLE; bigquery's row shows two statements, a copy into b and
  // a drop of s.a, each after its own separator.
  for (const auto& sql : core::rename_statements(type, "s.a", "b", "b")) out += " | " + sql;
  auto drop = core::pushdown_drop(type, "s.t");
  // The drop is marked (ignored) when its errors may be swallowed; sqlserver and fabric instead
  // guard the drop with OBJECT_ID and show no mark.
  out += " | " + drop.sql + (drop.ignore_errors ? " (ignored)" : "");
  std::string create = core::pushdown_create(type, "s.t", "q");
  // Only the text up to the first newline is kept, so the opening of the create (CREATE TABLE s.t
  // AS ( or SELECT * INTO s.t FROM () is compared and the query body is not.
  out += " | " + create.substr(0, create.find('\n'));
  // The cut at 40 characters keeps oracle's PL/SQL block comparable: BEGIN EXECUTE IMMEDIATE 'DROP
  // VIEW s.v C is exactly 40.
  out += " | " + core::drop_statement(type, "s.v", "VIEW").substr(0, 40);
  // Safe drops that the warehouse itself must not fail.
  if (core::guarded_statement(type, "DROP TABLE s.t").starts_with("\n")) out += " | guarded";
  // The timestamp form wrapped around x, for example 'x'::TIMESTAMP for postgres,
  // CONVERT(DATETIME2, 'x', 121) for sqlserver and a bare 'x' for mysql.
  out += " | " + core::wrap_literal(core::timestamp_form(type), "x");
  // A single backslash is quoted as text here. Rows whose expected C string shows four
  // backslashes, such as mysql and snowflake, double it, postgres keeps one, and sqlserver adds
  // the N prefix.
  out += " " + core::wrap_literal(core::text_form_for(type), core::quote_literal_text(type, "\\"));
  // Several types share an sqlglot name: mariadb, mysql5 and singlestore read mysql, and athena
  // reads trino. Greenplum, synapse and materialize print an empty name, seen as two spaces
  // between separators or as a trailing separator.
  out += " | " + std::string(core::sqlglot_dialect(type));
  out += core::dialect_of(type).information_schema ? " | catalog" : "";
  // 22012 belongs to the SQLSTATE data-exception class; only the postgres and snowflake rows read
  // it as a data error.
  out += core::is_data_error(type, "22012") ? " | sqlstate" : "";
  // Retract's drop, where it leaves out a CASCADE that would take views along.
  auto alone = core::drop_statement(type, "s.v", "VIEW", core::DropScope::Alone);
  // Printed only where the Alone scope changes the text: postgres, redshift and greenplum.
  // Snowflake, duckdb and vertica keep CASCADE either way.
  out += alone != core::drop_statement(type, "s.v", "VIEW") ? " | alone" : "";
  // A dependents query exists only in the postgres and greenplum rows.
  out += core::dependents_query(type, "s.t").empty() ? "" : " | dependents";
  // Case folding shows as s.Dup becoming s.dup, which happens for duckdb and sqlite.
  out += core::table_identity(type, "s.Dup") == "s.dup" ? " | folds case" : "";
  return out;
}

}  // namespace

// Three passes. Each row's profile must equal its expected line. Every kDialects entry must have a
// row, so an added dialect fails until its line is written. Near-miss spellings must fall back to
// the generic profile.
CHECK_CASE(every_dialect_row) {
  struct Row {
    const char* type;
    const char* expected;
  };
  const Row rows[] = {
      {"postgres",
       "63 | DROP TABLE IF EXISTS s.t CASCADE | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS "
       "s.t CASCADE (ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v CASCADE | "
       "'x'::TIMESTAMP '\\' | postgres | catalog | sqlstate | alone | dependents"},
      {"redshift",
       "127 | DROP TABLE IF EXISTS s.t CASCADE | ALTER TABLE s.a RENAME TO b | DROP TABLE IF "
       "EXISTS s.t CASCADE (ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v CASCADE | "
       "'x'::TIMESTAMP '\\\\' | redshift | catalog | alone"},
      {"mysql",
       "64 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | 'x' '\\\\' | mysql | "
       "catalog"},
      {"mariadb",
       "64 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | 'x' '\\\\' | mysql | "
       "catalog"},
      {"mysql5",
       "64 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | 'x' '\\\\' | mysql | "
       "catalog"},
      {"sqlserver",
       "128 | DROP TABLE IF EXISTS s.t | EXEC sp_rename 's.a', 'b' | IF OBJECT_ID('s.t', 'U') IS "
       "NOT NULL DROP TABLE s.t | SELECT * INTO s.t FROM ( | DROP VIEW IF EXISTS s.v | "
       "CONVERT(DATETIME2, "
       "'x', 121) N'\\' | tsql | catalog"},
      {"oracle",
       "128 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE s.t PURGE "
       "(ignored) | CREATE TABLE s.t AS ( | BEGIN EXECUTE IMMEDIATE 'DROP VIEW s.v C | guarded | "
       "TO_TIMESTAMP('x', 'YYYY-MM-DD HH24:MI:SS.FF6') '\\' | oracle"},
      {"snowflake",
       "255 | DROP TABLE IF EXISTS s.t CASCADE | ALTER TABLE s.a RENAME TO b | DROP TABLE IF "
       "EXISTS s.t CASCADE (ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v CASCADE | "
       "TO_TIMESTAMP('x') '\\\\' | snowflake | catalog | sqlstate"},
      {"bigquery",
       "1024 | DROP TABLE IF EXISTS s.t | CREATE OR REPLACE TABLE b AS SELECT * FROM s.a | DROP "
       "TABLE s.a | DROP TABLE IF EXISTS s.t (ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF "
       "EXISTS "
       "s.v | TIMESTAMP 'x' '\\\\' | bigquery"},
      {"databricks",
       "255 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | TIMESTAMP 'x' '\\\\' | "
       "databricks"},
      {"spark",
       "255 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | 'x' '\\' | spark"},
      {"clickhouse",
       "0 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | toDateTime64('x', 6) '\\\\' "
       "| "
       "clickhouse"},
      {"trino",
       "0 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | TIMESTAMP 'x' '\\' | trino | "
       "catalog"},
      {"duckdb",
       "0 | DROP TABLE IF EXISTS s.t CASCADE | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS "
       "s.t CASCADE (ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v CASCADE | "
       "TIMESTAMP 'x' "
       "'\\' | duckdb | catalog | folds case"},
      {"sqlite",
       "0 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | 'x' '\\' | sqlite | folds "
       "case"},
      {"singlestore",
       "0 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | 'x' '\\\\' | mysql | "
       "catalog"},
      {"athena",
       "0 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | TIMESTAMP 'x' '\\' | trino | "
       "catalog"},
      {"vertica",
       "0 | DROP TABLE IF EXISTS s.t CASCADE | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS "
       "s.t CASCADE (ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v CASCADE | "
       "'x'::TIMESTAMP '\\' | postgres"},
      {"fabric",
       "128 | DROP TABLE IF EXISTS s.t | EXEC sp_rename 's.a', 'b' | IF OBJECT_ID('s.t', 'U') IS "
       "NOT NULL DROP TABLE s.t | SELECT * INTO s.t FROM ( | DROP VIEW IF EXISTS s.v | 'x' '\\' | "
       "tsql | "
       "catalog"},
      {"greenplum",
       "63 | DROP TABLE IF EXISTS s.t CASCADE | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS "
       "s.t CASCADE (ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v CASCADE | 'x' '\\' "
       "|  | "
       "catalog | alone | dependents"},
      {"materialize",
       "63 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | 'x' '\\' | "},
      {"synapse",
       "128 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
       "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | 'x' '\\' |  | catalog"},
  };
  std::set<std::string> covered;
  for (const auto& row : rows) {
    // The type is the label, so a failure names the dialect whose line differs.
    check::equal(profile(row.type), row.expected, row.type);
    covered.insert(row.type);
  }
  for (const auto& dialect : core::kDialects) {
    check::equal(covered.count(std::string(dialect.adapter_type)) ? "covered" : "missing",
                 "covered", std::string(dialect.adapter_type));
  }
  // Only the exact type name finds its row: another spelling, or a type that
  // holds a known name, gets the generic one, as a type without a row does.
  const std::string generic =
      "0 | DROP TABLE IF EXISTS s.t | ALTER TABLE s.a RENAME TO b | DROP TABLE IF EXISTS s.t "
      "(ignored) | CREATE TABLE s.t AS ( | DROP VIEW IF EXISTS s.v | 'x' '\\' | ";
  // Case differences, a longer name that holds postgres, a trailing space, a suffix on oracle, the
  // empty string and an unlisted type each get the generic line.
  for (const char* type :
       {"Postgres", "my_postgres_fork", "postgres ", "oracle_x", "", "teradata"}) {
    // The label wraps the type in quotes so the empty and trailing-space cases stay visible.
    check::equal(profile(type), generic, std::string("'") + type + "'");
  }
}

// What identifies a table's state: the PostgreSQL and DuckDB forms read
// their marks in the count's own scan; the name reaches a literal escaped.
CHECK_CASE(table_state_forms) {
  auto pg = core::table_state_queries("postgres", R"("s"."it's")", "s", "it's");
  // For regclass the relation text goes into a string literal with its quote doubled (it's becomes
  // it''s), while FROM uses it unchanged. Count, row-text hash sum, oid and filenode all come from
  // one scan aliased quorix_row.
  check::equal(pg.marks,
               R"(SELECT count(*), sum(hashtextextended(ROW(quorix_row.*)::text, 0)), )"
               R"('"s"."it''s"'::regclass::oid, pg_relation_filenode('"s"."it''s"'::regclass) )"
               R"(FROM "s"."it's" AS quorix_row)",
               "postgres marks");
  check::equal(pg.lock, R"(LOCK TABLE "s"."it's" IN SHARE ROW EXCLUSIVE MODE)", "postgres lock");
  // Saves the current lock_timeout and sets 3s; set_config's true makes the change local to the
  // transaction.
  check::equal(pg.bound_wait,
               "SELECT current_setting('lock_timeout'), set_config('lock_timeout', '3s', true)",
               "waited for a few seconds at most");
  // The saved value goes back as a literal with its quote doubled: 1min' becomes '1min'''.
  check::equal(core::restore_lock_timeout("1min'"),
               "SELECT set_config('lock_timeout', '1min''', true)",
               "the previous setting put back");
  // Only the opening 72 characters are fixed: a column list read from pg_attribute through
  // format_type.
  check::equal(pg.columns.substr(0, 72),
               "SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute WHERE",
               "postgres columns");
  auto duck = core::table_state_queries("duckdb", R"("main"."t")", "main", "t");
  // DuckDB hashes each whole row and casts the sum to VARCHAR.
  check::equal(duck.marks,
               R"(SELECT count(*), CAST(sum(hash(quorix_row)) AS VARCHAR) FROM "main"."t" AS )"
               "quorix_row",
               "duckdb marks");
  check::equal(duck.columns, R"(SELECT column_name, column_type FROM (DESCRIBE "main"."t"))",
               "duckdb columns");
  check::equal(duck.lock, "", "duckdb takes no lock");
  auto generic = core::table_state_queries("snowflake", "S.T", "S", "T");
  // Other types get only a row count, and they look columns up in information_schema with both
  // sides lowered, in ordinal order.
  check::equal(generic.marks, "SELECT COUNT(*) FROM S.T", "generic marks");
  check::equal(generic.columns,
               "SELECT column_name, data_type FROM information_schema.columns WHERE "
               "lower(table_name) = lower('T') AND lower(table_schema) = lower('S') ORDER BY "
               "ordinal_position",
               "generic columns");
  // Bigquery has no catalog flag in its profile and gets no columns query.
  check::equal(core::table_state_queries("bigquery", "s.t", "s", "t").columns, "",
               "no catalog, no columns");
}

// The change marks of a PostgreSQL table: the hashed form begins with the
// state's own marks; a snapshot or transaction id reaches the statement only
// as the server writes it.
CHECK_CASE(table_change_marks) {
  auto marks = core::table_state_queries("postgres", "s.t", "s", "t").marks;
  // Takes the cells before FROM in the state marks. The change marks must begin with exactly these
  // and a comma, so both read the same values.
  std::string state_cells = marks.substr(0, marks.find(" FROM "));
  std::string hashed = core::table_change_marks("s.t", true, "", "");
  check::equal(hashed.substr(0, state_cells.size() + 2), state_cells + ", ",
               "the state's marks first");
  auto holds = [](const std::string& text, const std::string& part) {
    // Returns the part itself when it is present, or a marked copy, so a failure shows which piece
    // is absent.
    return text.find(part) != std::string::npos ? part : "(missing) " + part;
  };
  // With no snapshot, the statement carries a literal false before pg_current_snapshot().
  check::equal(holds(hashed, ", false, pg_current_snapshot()"), ", false, pg_current_snapshot()",
               "no snapshot: no newer row");
  // The snapshot is in PostgreSQL's xmin:xmax:in-progress text form, 730 to 735 with 731 and 733
  // in progress; 730 is given as the load's own transaction.
  std::string since = core::table_change_marks("s.t", false, "730:735:731,733", "730");
  for (std::string part :
       {std::string("pg_visible_in_snapshot("), std::string("'730:735:731,733'::pg_snapshot"),
        std::string("<> '730'::xid8")}) {
    // Rows are tested against the snapshot, and the load's own transaction id is excluded with <>.
    check::equal(holds(since, part), part, "rows newer than the snapshot, not the load's own");
  }
  // Only InvalidValue counts as a refusal; any other exception escapes and fails the case.
  auto refused = [](const std::string& snapshot, const std::string& own) {
    try {
      core::table_change_marks("s.t", false, snapshot, own);
    } catch (const core::InvalidValue&) {
      return std::string("refused");
    }
    return std::string("written");
  };
  // Both values reach the statement as literals, so text outside the server's forms is refused
  // rather than written.
  check::equal(refused("1:2:'; drop table t; --", ""), "refused", "a snapshot of other text");
  check::equal(refused("1:2:", "1 OR true"), "refused", "a transaction id of other text");
}
