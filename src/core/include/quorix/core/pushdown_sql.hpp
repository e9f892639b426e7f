// Statements of a remote pushdown: the model's SQL runs on its own target
// warehouse as a create-table-as (a SELECT INTO on SQL Server and Fabric),
// after a drop of the table it writes. Table names are spliced as the caller
// gives them (rendered by the target's adapter); the forms are those of the
// adapter type's dialect (sql_dialects.hpp).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Whether a warehouse of this adapter type, answering with this SQLSTATE,
// failed on the model's data while it ran the model's statement: a division
// by zero, a value that does not convert, a violated constraint (classes 22
// and 23). Such a failure is the model's own; another engine must not
// answer it with a result of its own. False for every other class (a
// statement the dialect rejects, a missing object, a lost connection), an
// empty SQLSTATE and adapter types whose drivers report none (the dialect
// table's `sqlstate`).
bool is_data_error(std::string_view adapter_type, std::string_view sqlstate);

// "SELECT COUNT(*) FROM t".
std::string pushdown_row_count(std::string_view table);

// An incremental run on the warehouse: its new rows, created as a table
// beside the model's, enter the model's table as dbt's delete+insert and
// append strategies put them there. Names are spliced as given (quoted by
// the caller).

// Each pair names one column in the table and in the new rows.
using ColumnPairs = std::vector<std::pair<std::string, std::string>>;

// "DELETE FROM t WHERE (k1, k2) IN (SELECT DISTINCT n1, n2 FROM new)": the
// rows whose unique key the new rows hold.
std::string delete_matching_keys(std::string_view table, std::string_view new_rows,
                                 const ColumnPairs& keys);

// "INSERT INTO t (a, b) SELECT x, y FROM new".
std::string insert_new_rows(std::string_view table, std::string_view new_rows,
                            const ColumnPairs& columns);

// One row when the schema exists in the connection's database, none when it
// does not (information_schema.schemata; `schema` as the output names it).
std::string schema_exists_query(std::string_view schema);

}  // namespace quorix::core
