// Table names in statements for a warehouse, written as the target's dbt
// adapter writes them: its Relation class with that class's quoting policy
// (PostgreSQL and DuckDB quote every part; Snowflake quotes none by default).
// Every statement the engine writes for a target names its tables this way,
// so that reserved words (order), other characters (my-model) and mixed case
// (MyModel) reach the same table that dbt's own materialisations create. A
// part that is not a plain identifier is quoted even where the policy leaves
// parts bare, so that no name changes what a statement does.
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

// The same for a table whose schema and identifier are known apart (an
// identifier may hold a dot); an empty schema is left out.
std::string render_table(nb::handle adapter, std::string_view schema, std::string_view identifier);

// A source node's table as an extraction query names it on the source
// database, in DuckDB SQL, which the extraction renders into the source's
// dialect: core::extraction_table_name with the node's schema, its
// identifier (else its name) and each part's quoting as dbt renders the
// source relation: the source's `quoting`, else the project's `quoting:`
// config (`project_quoting`, a map or None), else the default quote policy
// of the Relation class of the source's adapter type (`adapter_type`, the
// type of the output the source is read from).
std::string extraction_table(nb::handle source_node, nb::handle adapter_type,
                             nb::handle project_quoting);

// A model's table on a target (`schema` may be empty), as an extraction
// query names it there (DuckDB SQL), quoted by the default quote policy of
// the Relation class of the target's adapter type, as the engine's own
// statements name it; a name that is no plain identifier always.
std::string extraction_table(std::string_view schema, std::string_view identifier,
                             nb::handle adapter_type);

}  // namespace quorix::py
