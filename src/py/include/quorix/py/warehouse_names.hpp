// Table names in statements for a warehouse, written as the target's dbt
// adapter writes them: its Relation class with that class's quoting policy
// (PostgreSQL and DuckDB quote every part; Snowflake quotes none by default).
// Every statement the engine writes for a target names its tables this way,
// so that reserved words (order), other characters (my-model) and mixed case
// (MyModel) reach the same table that dbt's own materialisations create.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace quorix::py {

namespace nb = nanobind;

// `dotted` is "table", "schema.table" or "database.schema.table" (further
// leading parts stay with the database), unquoted, as the model's target
// names it.
std::string render_table(nb::handle adapter, std::string_view dotted);

}  // namespace quorix::py
