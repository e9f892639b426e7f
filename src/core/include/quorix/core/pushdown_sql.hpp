// Statements of a remote pushdown: the model's SQL runs on its own target
// warehouse as a create-table-as (a SELECT INTO on SQL Server and Fabric),
// after a drop of the table it writes. Table names are spliced as the caller
// gives them (rendered by the target's adapter); the forms are those of the
// adapter type's dialect (sql_dialects.hpp).
#pragma once

#include <string>
#include <string_view>

namespace quorix::core {

struct PushdownDrop {
  std::string sql;
  // Oracle and the default drop ignore their failure (the table may not
  // exist yet); SQL Server and Fabric test for the table in the statement
  // itself, so a failure there is a real one.
  bool ignore_errors = true;
};

// By the dialect's drop form: Oracle "DROP TABLE t PURGE"; SQL Server and
// Fabric "IF OBJECT_ID('t', 'U') IS NOT NULL DROP TABLE t"; every other
// type result delivery's drop ("DROP TABLE IF EXISTS t", with CASCADE where
// the dialect has it).
PushdownDrop pushdown_drop(std::string_view adapter_type, std::string_view table);

// By the dialect's create form: SQL Server and Fabric "SELECT * INTO t
// FROM (sql) AS _quorix_subq"; every other type, Oracle included, "CREATE
// TABLE t AS (sql)". The SQL sits on lines of its own, so that a trailing
// line comment cannot swallow the closing parenthesis.
std::string pushdown_create(std::string_view adapter_type, std::string_view table,
                            std::string_view sql);

// "SELECT COUNT(*) FROM t".
std::string pushdown_row_count(std::string_view table);

}  // namespace quorix::core
