// Texts of extraction and loading: source table names, the shape of a seed's
// CSV file, and which warehouse errors are the data's.
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "quorix/core/cache_sql.hpp"
#include "quorix/core/csv_shape.hpp"
#include "quorix/core/pushdown_sql.hpp"
#include "quorix/core/relation_text.hpp"
#include "quorix/core/text.hpp"

namespace core = quorix::core;

// Names are joined with a dot, and an empty schema is left out. A part flagged true is always
// quoted. A part flagged false stays bare only if it starts with a letter or underscore and holds
// only ASCII letters, digits and underscores, so "1t", "t$x", "tä" and "weird src" are quoted.
// Embedded quotes are doubled.
CHECK_CASE(extraction_names_quote_what_a_database_would_fold) {
  struct Row {
    const char* schema;
    std::optional<bool> quote_schema;
    const char* table;
    std::optional<bool> quote_table;
    const char* want;
  };
  // std::nullopt converts to an empty optional<bool> in each Row. An empty flag keeps a part bare
  // only when it is plain and lower-case.
  const auto unknown = std::nullopt;  // the source adapter's default quoting is not known
  const Row rows[] = {
      // Quoting off (Snowflake's default): a plain name stays bare, whatever its case.
      {"public", false, "orders", false, "public.orders"},
      {"Sales", false, "Orders", false, "Sales.Orders"},
      {"public", false, "orders", true, "public.\"orders\""},
      {"public", true, "orders", false, "\"public\".orders"},
      {"Sales", false, "weird src", false, "Sales.\"weird src\""},
      {"", false, "a\"b", false, "\"a\"\"b\""},
      {"", false, "_t1", false, "_t1"},
      {"s", false, "1t", false, "s.\"1t\""},
      {"s", false, "t$x", false, "s.\"t$x\""},
      {"s", false, "tä", false, "s.\"tä\""},
      // Quoting on (PostgreSQL's default): every part quoted.
      {"public", true, "orders", true, "\"public\".\"orders\""},
      {"Sales", true, "Orders", true, "\"Sales\".\"Orders\""},
      // Unknown default: only a plain lower-case name stays bare.
      {"public", unknown, "orders", unknown, "public.orders"},
      {"public", unknown, "Orders", unknown, "public.\"Orders\""},
      {"Sales", unknown, "weird src", unknown, "\"Sales\".\"weird src\""},
  };
  for (const Row& row : rows) {
    check::equal(
        core::extraction_table_name(row.schema, row.quote_schema, row.table, row.quote_table),
        row.want, row.table);
  }
  // A mixed-case name with no blank stays bare, while "odd__Weird Src" needs quotes because of its
  // blank.
  check::equal(core::cache_table_reference("shop__Orders"), "shop__Orders", "cache, plain");
  check::equal(core::cache_table_reference("odd__Weird Src"), "\"odd__Weird Src\"", "cache, blank");
}

// A cache table is named schema, two underscores, table. shared_cache_table returns the places of
// the first two sources whose names collide after ASCII case folding. For example "a_"+"__"+"_x"
// and "a__"+"__"+"x" both give a____x.
CHECK_CASE(two_sources_never_share_a_cache_table) {
  struct Row {
    std::vector<core::SourceNames> sources;
    // The pair is printed as "first,second", and "none" means no two sources collide.
    const char* want;  // the positions of the first pair, or "none"
  };
  const Row rows[] = {
      {{{"shop", "orders"}, {"shop", "customers"}, {"crm", "orders"}}, "none"},
      {{{"shop", "orders__eu"}, {"shop__orders", "eu"}}, "0,1"},
      {{{"a", "x"}, {"a_", "x"}, {"b", "_x"}}, "none"},
      {{{"a_", "_x"}, {"a__", "x"}}, "0,1"},            // a____x
      {{{"a", "b"}, {"a_", "b"}, {"a", "_b"}}, "1,2"},  // a___b
      {{{"crm", "Accounts"}, {"x", "y"}, {"CRM", "accounts"}}, "0,2"},
      {{{"s", "\xc3\x89t\xc3\xa9"}, {"s", "\xc3\xa9t\xc3\xa9"}},
       "none"},  // DuckDB folds ASCII only
  };
  for (const Row& row : rows) {
    auto pair = core::shared_cache_table(row.sources);
    std::string got = pair ? std::to_string(pair->first) + "," + std::to_string(pair->second)
                           : std::string("none");
    // The first source serves as the row's label in a failure message.
    check::equal(got, row.want, row.sources.front().first + "." + row.sources.front().second);
  }
  // Case is kept in the cache table name; only the comparison folds it.
  check::equal(core::source_cache_table("crm", "Accounts"), "crm__Accounts", "cache table");
}

CHECK_CASE(seed_csv_shape_finds_the_first_ragged_row) {
  struct Row {
    const char* text;
    // The expected text has the form "H R/L/F", or "H -" when every row matches the header.
    const char* want;  // header fields, then row/line/fields of the first ragged row
  };
  // Blank lines are not rows. A CR before LF is not counted into a field. A tab does not separate
  // fields. An unterminated quote runs to the end of the text as a single field. Empty text has
  // zero header fields.
  const Row rows[] = {
      {"a,b,c\n1,x,y\n2,z\n3,p,q,r\n", "3 2/3/2"},
      {"a,b,c\r\n1,x,y\r\n3,p,q,r\r\n", "3 2/3/4"},
      {"a,b\n\n1,2\n\n", "2 -"},
      {"a,b\n\"x\ny\",\"q\"\"r,s\"\n1,2,3\n", "2 2/4/3"},
      {"a,b\n\"unterminated,1\n", "2 1/2/1"},
      {"a\tb\n1,5\tx\n", "1 1/2/2"},
      {"a,b\nx\"y,\"z\"w\",v\n", "2 1/2/3"},
      {"", "0 -"},
      {"only\n\n1\n", "1 -"},
  };
  for (const Row& row : rows) {
    core::CsvShape shape = core::csv_shape(row.text);
    std::string got = std::to_string(shape.header_fields);
    if (shape.first_ragged) {
      got += " " + std::to_string(shape.first_ragged->row) + "/" +
             std::to_string(shape.first_ragged->line) + "/" +
             std::to_string(shape.first_ragged->fields);
    } else {
      got += " -";
    }
    check::equal(got, row.want, row.text);
  }
}

// Only the "postgres" type reads a SQLSTATE. Classes 22 (data exception) and 23 (integrity
// constraint) count as the data's, while 42703, an empty code and another type's code do not.
CHECK_CASE(data_errors_by_sqlstate_class) {
  check::equal(std::to_string(core::is_data_error("postgres", "22012")), "1", "division");
  check::equal(std::to_string(core::is_data_error("postgres", "23505")), "1", "unique");
  check::equal(std::to_string(core::is_data_error("postgres", "42703")), "0", "column");
  check::equal(std::to_string(core::is_data_error("postgres", "")), "0", "none");
  check::equal(std::to_string(core::is_data_error("mysql", "22012")), "0", "no sqlstate");
  // first_line skips lines that are blank or only whitespace, then trims the spaces and CR around
  // the first real line. An all-blank text gives "".
  check::equal(std::string(core::first_line("\n  \n  ERROR: x  \r\nLINE 1\n")), "ERROR: x",
               "first line");
  check::equal(std::string(core::first_line(" \n ")), "", "blank");
}
