// quorix.federation.optimizer: plans, per cache table of a federated model,
// what its source can already filter and limit, and renders the extraction
// query in the source's dialect. Works on SQLGlot's expression trees through
// SQLGlot's own Python API; SQLGlot is imported when this module loads.
//
// A condition or a row limit goes to a source only when that cannot change
// the model's result: the condition comes from the WHERE of the one SELECT
// that reads the source's table, reads that table alone, holds no subquery,
// no function and no arithmetic (which may fail on the source where DuckDB
// answers), cannot lose rows under the source's text collation, and
// the table is read once and is not on the nullable side of an outer join;
// the limit belongs to a plain SELECT over that one table whose every
// condition went to the source too and keeps exactly the rows DuckDB keeps.
//
// An incremental run's own filter compares a source column with a scalar
// subquery over the model's previous result (`updated_at >= (select
// max(updated_at) from {{ this }})`). Such a comparison, under the same rules
// for the column, is a watermark: the engine computes the subquery in the
// cache, and the extraction service puts the comparison with that value on
// the source only where the source column compares it exactly as the cache
// does (cursor_literal.watermark_condition).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/text.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
using quorix::py::attr_text;
using quorix::py::is_set;
using quorix::py::text_form;

namespace {

const quorix::py::Logger& logger() {
  static const quorix::py::Logger instance("quorix.federation.optimizer");
  return instance;
}

nb::module_ expressions() { return quorix::py::modules::sqlglot_expressions.get(); }

bool is_a(nb::handle node, const nb::module_& exp, const char* cls) {
  nb::object type = exp.attr(cls);
  return nb::isinstance(node, type);
}

// ---------------------------------------------------------------------------
// OptimizedExtraction.build_query

std::string duckdb_query(nb::handle self, nb::handle source_schema, nb::handle source_table) {
  std::string table = text_form(source_table);
  if (!source_schema.is_none()) {
    std::string schema = text_form(source_schema);
    if (!schema.empty()) table = schema + "." + table;
  }
  std::string columns;
  nb::object column_list = self.attr("columns");
  for (nb::handle column : nb::iter(column_list)) {
    if (!columns.empty()) columns += ", ";
    columns += text_form(column);
  }
  std::string sql = "SELECT " + (columns.empty() ? std::string("*") : columns) + " FROM " + table;
  std::string predicates;
  nb::object predicate_list = self.attr("predicates");
  for (nb::handle predicate : nb::iter(predicate_list)) {
    if (!predicates.empty()) predicates += " AND ";
    predicates += text_form(predicate);
  }
  if (!predicates.empty()) sql += " WHERE " + predicates;
  nb::object limit = self.attr("limit");
  if (!limit.is_none()) sql += " LIMIT " + text_form(limit);
  return sql;
}

std::string build_query(nb::handle self, nb::handle source_schema, nb::handle source_table,
                        nb::handle source_dialect) {
  std::string sql = duckdb_query(self, source_schema, source_table);
  if (PyUnicode_Check(source_dialect.ptr()) && text_form(source_dialect) == "duckdb") return sql;
  try {
    nb::object statements = quorix::py::modules::sqlglot.attr("transpile")(
        sql, "read"_a = "duckdb", "write"_a = source_dialect);
    return text_form(statements[0]);
  } catch (nb::python_error& error) {
    if (!quorix::py::is_ordinary(error)) throw;
    logger().debug("Optimizer: transpilation failed (" + quorix::py::error_text(error) +
                   "), using DuckDB SQL as-is");
    return sql;
  }
}

// ---------------------------------------------------------------------------
// Helpers named by the planning steps

nb::list split_and(nb::handle expr) {
  nb::module_ exp = expressions();
  nb::list out;
  // Iterative, left before right, so that long AND chains need no deep stack.
  std::vector<nb::object> stack{nb::borrow(expr)};
  while (!stack.empty()) {
    nb::object node = stack.back();
    stack.pop_back();
    if (is_a(node, exp, "And")) {
      nb::object right = node.attr("right");
      nb::object left = node.attr("left");
      stack.push_back(right);
      stack.push_back(left);
    } else {
      out.append(node);
    }
  }
  return out;
}

// A condition of one of the safe kinds, holding no function (a cast among
// them) and no arithmetic: a source raises errors where DuckDB gives a value
// (PostgreSQL divides by zero and overflows a double with an error, DuckDB
// answers NULL or an infinity), and a condition that fails on the source
// would fail a model that runs in the cache.
bool is_safe_predicate(nb::handle condition) {
  nb::object safe = quorix::py::modules::optimizer.attr("_SAFE_PREDICATE_TYPES");
  if (!nb::isinstance(condition, safe)) return false;
  nb::object refused = quorix::py::modules::optimizer.attr("_FALLIBLE_EXPRESSION_TYPES");
  for (nb::handle node : nb::iter(condition.attr("walk")())) {
    if (nb::isinstance(node, refused)) return false;
  }
  return true;
}

std::string strip_table_alias(nb::handle condition) {
  nb::module_ exp = expressions();
  nb::object copy = condition.attr("copy")();
  nb::object column_type = exp.attr("Column");
  for (nb::handle column : nb::iter(copy.attr("find_all")(column_type))) {
    column.attr("set")("table", nb::none());
    column.attr("set")("db", nb::none());
    column.attr("set")("catalog", nb::none());
  }
  return text_form(copy.attr("sql")("dialect"_a = "duckdb"));
}

bool contains(nb::handle map, nb::handle key) {
  int found = PySequence_Contains(map.ptr(), key.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

std::string strip_quotes(std::string name) {
  for (char quote : {'"', '\'', '`'}) {
    std::size_t begin = name.find_first_not_of(quote);
    if (begin == std::string::npos) {
      name.clear();
      continue;
    }
    std::size_t end = name.find_last_not_of(quote);
    name = name.substr(begin, end - begin + 1);
  }
  return name;
}

nb::dict build_alias_map(nb::handle parsed, nb::handle source_table_map) {
  nb::module_ exp = expressions();
  nb::dict aliases;
  nb::object table_type = exp.attr("Table");
  for (nb::handle table : nb::iter(parsed.attr("find_all")(table_type))) {
    nb::object name = table.attr("name");
    std::string alias = attr_text(table, "alias");
    nb::str key = alias.empty() ? nb::str(name) : quorix::py::py_text(alias);
    if (contains(source_table_map, name)) aliases[key] = name;
    nb::str stripped = quorix::py::py_text(strip_quotes(text_form(name)));
    if (contains(source_table_map, stripped)) aliases[key] = stripped;
  }
  return aliases;
}

// The SQL name of a table node as the alias map keys it.
std::optional<std::string> mapped_name(nb::handle table, const std::vector<std::string>& keys) {
  std::string name = attr_text(table, "name");
  std::string stripped = strip_quotes(name);
  for (const std::string& key : keys) {
    if (key == stripped) return key;
  }
  for (const std::string& key : keys) {
    if (key == name) return key;
  }
  return std::nullopt;
}

// What a condition's result may owe to the source's collation. Text
// compares by the source's collation (case- or accent-insensitive, padded,
// a language's order), DuckDB by bytes. Where a comparison may be on text:
// an equality (or IN) on the source keeps every row that is byte-equal and
// maybe more, which the model's own WHERE removes again; an order, an
// inequality or a pattern may drop rows the model wants.
enum class TextEffect {
  kExact,   // cannot compare text: the same rows on every source
  kWider,   // the rows DuckDB keeps, and maybe more
  kUnsafe,  // may lose rows
};

// A value that makes a comparison numeric or boolean whatever the other
// side is: a number, a truth value, NULL, or arithmetic on a number.
bool is_plain_value(nb::handle node, const nb::module_& exp) {
  if (is_a(node, exp, "Paren") || is_a(node, exp, "Neg")) {
    nb::object inner = node.attr("this");
    return is_plain_value(inner, exp);
  }
  if (is_a(node, exp, "Literal")) return !is_set(node.attr("args").attr("get")("is_string"));
  if (is_a(node, exp, "Boolean") || is_a(node, exp, "Null")) return true;
  for (const char* cls : {"Add", "Sub", "Mul", "Div", "Mod", "IntDiv"}) {
    if (is_a(node, exp, cls)) {
      nb::object left = node.attr("this");
      nb::object right = node.attr("expression");
      return is_plain_value(left, exp) || is_plain_value(right, exp);
    }
  }
  return false;
}

TextEffect text_effect(nb::handle condition) {
  nb::module_ exp = expressions();
  if (is_a(condition, exp, "Paren")) {
    nb::object inner = condition.attr("this");
    return text_effect(inner);
  }
  if (is_a(condition, exp, "Not")) {
    nb::object negated = condition.attr("this");
    return text_effect(negated) == TextEffect::kExact ? TextEffect::kExact : TextEffect::kUnsafe;
  }
  if (is_a(condition, exp, "Is")) return TextEffect::kExact;
  auto either_plain = [&] {
    nb::object left = condition.attr("this");
    nb::object right = condition.attr("expression");
    return is_plain_value(left, exp) || is_plain_value(right, exp);
  };
  if (is_a(condition, exp, "EQ")) return either_plain() ? TextEffect::kExact : TextEffect::kWider;
  for (const char* cls : {"NEQ", "GT", "GTE", "LT", "LTE"}) {
    if (is_a(condition, exp, cls)) return either_plain() ? TextEffect::kExact : TextEffect::kUnsafe;
  }
  if (is_a(condition, exp, "Between")) {
    nb::object args = condition.attr("args");
    return is_plain_value(args.attr("get")("low"), exp) &&
                   is_plain_value(args.attr("get")("high"), exp)
               ? TextEffect::kExact
               : TextEffect::kUnsafe;
  }
  if (is_a(condition, exp, "In")) {
    nb::object items = condition.attr("expressions");
    for (nb::handle item : nb::iter(items)) {
      if (!is_plain_value(item, exp)) return TextEffect::kWider;
    }
    return TextEffect::kExact;
  }
  return TextEffect::kUnsafe;  // LIKE and anything else
}

// What may go to one source.
// A comparison of a column of the table with a subquery over the model's
// previous result, the column on the left.
struct Watermark {
  std::string column;     // the column's name as the model writes it
  std::string op;         // ">", ">=", "<", "<=" or "="
  std::string subquery;   // the subquery as DuckDB SQL (SQLGlot's text of it)
  std::string condition;  // the whole comparison as DuckDB SQL, as the log names it
};

struct Pushdown {
  std::vector<std::string> predicates;
  std::vector<Watermark> watermarks;
  bool all_pushed = false;  // every WHERE condition of its SELECT went to the source
  nb::object select;        // the SELECT that reads the table, when there is one
  nb::object table;
};

bool join_is_plain(nb::handle join) {
  std::string method = attr_text(join, "method");
  return method.empty() || core::ascii_lower(method) == "natural";
}

// Whether the rows of `table` inside `select` can be filtered before the
// SELECT without changing what it computes.
bool filterable_in(nb::handle select, nb::handle table) {
  nb::module_ exp = expressions();
  if (is_set(table.attr("args").attr("get")("sample"))) return false;
  if (is_set(select.attr("args").attr("get")("sample"))) return false;
  if (is_set(select.attr("args").attr("get")("laterals"))) return false;
  nb::object joins = select.attr("args").attr("get")("joins");
  nb::handle parent = table.attr("parent");
  std::vector<nb::object> join_list;
  if (is_set(joins)) {
    for (nb::handle join : nb::iter(joins)) join_list.push_back(nb::borrow(join));
  }
  long own = -1;
  for (std::size_t i = 0; i < join_list.size(); ++i) {
    if (!join_is_plain(join_list[i])) return false;
    if (join_list[i].is(parent)) own = static_cast<long>(i);
  }
  if (own < 0 && !is_a(parent, exp, "From")) return false;
  if (own >= 0) {
    std::string side = core::ascii_lower(attr_text(join_list[own], "side"));
    std::string kind = core::ascii_lower(attr_text(join_list[own], "kind"));
    if (side == "left" || side == "full" || kind == "semi" || kind == "anti") return false;
  }
  // A later RIGHT or FULL join makes every relation before it nullable.
  for (std::size_t i = static_cast<std::size_t>(own + 1); i < join_list.size(); ++i) {
    std::string side = core::ascii_lower(attr_text(join_list[i], "side"));
    if (side == "right" || side == "full") return false;
  }
  return true;
}

bool only_relation(nb::handle select, nb::handle table) {
  nb::object joins = select.attr("args").attr("get")("joins");
  if (is_set(joins)) return false;
  nb::object from = select.attr("args").attr("get")("from_");
  return !from.is_none() && from.attr("this").is(table);
}

// Names of the SELECT's output columns given with AS, lower-cased.
std::vector<std::string> select_aliases(nb::handle select) {
  nb::module_ exp = expressions();
  std::vector<std::string> names;
  nb::object expressions_list = select.attr("expressions");
  for (nb::handle expression : nb::iter(expressions_list)) {
    if (is_a(expression, exp, "Alias"))
      names.push_back(core::ascii_lower(attr_text(expression, "alias")));
  }
  return names;
}

bool contains_name(const std::vector<std::string>& names, const std::string& name) {
  std::string wanted = core::ascii_lower(name);
  for (const auto& n : names) {
    if (n == wanted) return true;
  }
  return false;
}

// Whether a table node names the model's previous result in the cache (no
// schema or catalog: the cache's tables have none).
bool is_own_table(nb::handle table, const std::string& own_table) {
  return attr_text(table, "name") == own_table && attr_text(table, "db").empty() &&
         attr_text(table, "catalog").empty();
}

// Whether a subquery computes one value from the model's previous result
// alone, the same each time it runs: every table it reads is `own_table`,
// and it calls nothing that the engine does not know to be deterministic.
bool reads_own_result_alone(nb::handle subquery, const std::string& own_table) {
  nb::module_ exp = expressions();
  nb::object select = subquery.attr("this");
  if (!is_a(select, exp, "Select")) return false;
  nb::object outputs = select.attr("expressions");
  if (nb::len(outputs) != 1) return false;
  bool any_table = false;
  nb::object refused = quorix::py::modules::optimizer.attr("_VARYING_EXPRESSION_TYPES");
  for (nb::handle node : nb::iter(subquery.attr("walk")())) {
    if (nb::isinstance(node, refused)) return false;
    if (is_a(node, exp, "Table")) {
      any_table = true;
      if (!is_own_table(node, own_table)) return false;
    }
  }
  return any_table;
}

// The comparison as a watermark, the column on the left, when one side is a
// column and the other a subquery over the model's previous result.
std::optional<std::pair<nb::object, Watermark>> watermark_of(nb::handle condition,
                                                             const std::string& own_table) {
  if (own_table.empty()) return std::nullopt;
  nb::module_ exp = expressions();
  // (class, operator with the column on the left, operator with it on the right)
  static const std::array<std::array<const char*, 3>, 5> kComparisons = {{
      {"GT", ">", "<"},
      {"GTE", ">=", "<="},
      {"LT", "<", ">"},
      {"LTE", "<=", ">="},
      {"EQ", "=", "="},
  }};
  for (const auto& [cls, left_op, right_op] : kComparisons) {
    if (!is_a(condition, exp, cls)) continue;
    nb::object left = condition.attr("this");
    nb::object right = condition.attr("expression");
    bool column_left = is_a(left, exp, "Column");
    nb::object column = column_left ? left : right;
    nb::object subquery = column_left ? right : left;
    if (!is_a(column, exp, "Column") || !is_a(subquery, exp, "Subquery")) return std::nullopt;
    if (!reads_own_result_alone(subquery, own_table)) return std::nullopt;
    Watermark found{attr_text(column, "name"), column_left ? left_op : right_op,
                    text_form(subquery.attr("sql")("dialect"_a = "duckdb")),
                    text_form(condition.attr("sql")("dialect"_a = "duckdb"))};
    return std::make_pair(column, std::move(found));
  }
  return std::nullopt;
}

// Plans the conditions of every mapped table of the statement; comparisons
// with a subquery over `own_table` (the model's previous result in the
// cache, empty for none) are its watermarks.
std::vector<std::pair<std::string, Pushdown>> analyse(nb::handle parsed,
                                                      const std::vector<std::string>& keys,
                                                      const std::string& own_table = "") {
  nb::module_ exp = expressions();
  std::vector<std::pair<std::string, std::vector<nb::object>>> reads;
  for (const std::string& key : keys) reads.push_back({key, {}});
  nb::object table_type = exp.attr("Table");
  for (nb::handle table : nb::iter(parsed.attr("find_all")(table_type))) {
    auto name = mapped_name(table, keys);
    if (!name) continue;
    for (auto& [key, tables] : reads) {
      if (key == *name) tables.push_back(nb::borrow(table));
    }
  }

  std::vector<std::pair<std::string, Pushdown>> plans;
  for (auto& [key, tables] : reads) {
    Pushdown plan;
    // A table read twice (a self-join, a CTE and the main query) gets
    // nothing: a condition of one read would also filter the other.
    if (tables.size() == 1) {
      nb::object table = tables.front();
      nb::object parent = table.attr("parent");
      nb::object select = parent.is_none() ? nb::none() : parent.attr("parent");
      bool direct = !parent.is_none() && (is_a(parent, exp, "From") || is_a(parent, exp, "Join")) &&
                    !select.is_none() && is_a(select, exp, "Select");
      if (direct && filterable_in(select, table)) {
        plan.select = select;
        plan.table = table;
        // DuckDB binds names without regard to letter case.
        std::string alias = core::ascii_lower(attr_text(table, "alias_or_name"));
        bool alone = only_relation(select, table);
        std::vector<std::string> output_names = select_aliases(select);
        nb::object where = select.attr("args").attr("get")("where");
        plan.all_pushed = true;
        if (!where.is_none()) {
          nb::object where_condition = where.attr("this");
          nb::object query_type = exp.attr("Query");
          nb::object column_type = exp.attr("Column");
          // A column of this table: an unqualified name may be an output
          // column of the SELECT, which DuckDB lets a WHERE use and the
          // source lacks, or a column of another relation of the SELECT.
          auto usable = [&](nb::handle column) {
            std::string qualifier = attr_text(column, "table");
            return qualifier.empty()
                       ? alone && !contains_name(output_names, attr_text(column, "name"))
                       : core::ascii_lower(qualifier) == alias;
          };
          for (nb::handle conjunct : split_and(where_condition)) {
            if (auto watermark = watermark_of(conjunct, own_table)) {
              if (usable(watermark->first)) plan.watermarks.push_back(std::move(watermark->second));
              plan.all_pushed = false;
              continue;
            }
            bool pushable =
                is_safe_predicate(conjunct) && conjunct.attr("find")(query_type).is_none();
            bool any_column = false;
            if (pushable) {
              for (nb::handle column : nb::iter(conjunct.attr("find_all")(column_type))) {
                any_column = true;
                if (!usable(column)) {
                  pushable = false;
                  break;
                }
              }
            }
            TextEffect effect = pushable ? text_effect(conjunct) : TextEffect::kUnsafe;
            if (pushable && any_column && effect != TextEffect::kUnsafe) {
              plan.predicates.push_back(strip_table_alias(conjunct));
            }
            // A wider condition leaves rows for the model to drop: its row
            // limit cannot go to the source.
            if (!pushable || !any_column || effect != TextEffect::kExact) plan.all_pushed = false;
          }
        }
      }
    }
    plans.emplace_back(key, std::move(plan));
  }
  return plans;
}

std::vector<std::string> mapped_keys(nb::handle alias_to_cache) {
  std::vector<std::string> keys;
  for (nb::handle value : nb::iter(alias_to_cache.attr("values")())) {
    std::string key = text_form(value);
    bool seen = false;
    for (const auto& k : keys) seen = seen || k == key;
    if (!seen) keys.push_back(key);
  }
  return keys;
}

nb::dict extract_predicates(nb::handle parsed, nb::handle alias_to_cache) {
  nb::dict out;
  for (auto& [key, plan] : analyse(parsed, mapped_keys(alias_to_cache))) {
    nb::list predicates;
    for (const auto& text : plan.predicates) predicates.append(text);
    out[quorix::py::py_text(key)] = predicates;
  }
  return out;
}

// A decimal integer with an optional sign, leading zeros and surrounding
// blanks; nothing for any other text.
nb::object integer_of(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  std::size_t end = text.find_last_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return nb::none();
  std::string digits = text.substr(begin, end - begin + 1);
  std::size_t i = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
  if (i == digits.size()) return nb::none();
  for (std::size_t j = i; j < digits.size(); ++j) {
    if (digits[j] < '0' || digits[j] > '9') return nb::none();
  }
  PyObject* number = PyLong_FromString(digits.c_str(), nullptr, 10);
  if (!number) {
    // More digits than Python converts (sys.set_int_max_str_digits): no
    // usable limit.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
  }
  return nb::steal(number);
}

// The row count of the SELECT's own LIMIT clause, when it is a plain
// integer literal with no OFFSET and no PERCENT; nothing otherwise.
nb::object extract_limit(nb::handle parsed) {
  nb::module_ exp = expressions();
  nb::object args = parsed.attr("args");
  nb::object limit = args.attr("get")("limit");
  if (limit.is_none() || !is_a(limit, exp, "Limit")) return nb::none();
  if (is_set(args.attr("get")("offset"))) return nb::none();
  nb::object options = limit.attr("args").attr("get")("limit_options");
  if (!options.is_none() && (is_set(options.attr("args").attr("get")("percent")) ||
                             is_set(options.attr("args").attr("get")("with_ties")))) {
    return nb::none();
  }
  nb::object count = limit.attr("expression");
  if (count.is_none() || !is_a(count, exp, "Literal")) return nb::none();
  return integer_of(attr_text(count, "this"));
}

// A SELECT whose output rows are some of its input rows, one for one, in no
// particular order: a LIMIT on it may go to its one table.
bool passes_rows_through(nb::handle select) {
  nb::module_ exp = expressions();
  nb::object args = select.attr("args");
  for (const char* clause : {"joins", "laterals", "group", "having", "qualify", "distinct", "order",
                             "offset", "windows", "sample"}) {
    if (is_set(args.attr("get")(clause))) return false;
  }
  nb::object expressions_list = select.attr("expressions");
  for (nb::handle expression : nb::iter(expressions_list)) {
    for (nb::handle node : nb::iter(expression.attr("walk")())) {
      for (const char* cls : {"AggFunc", "Window", "UDTF", "Anonymous", "GenerateSeries"}) {
        if (is_a(node, exp, cls)) return false;
      }
    }
  }
  return true;
}

// The statement's expression tree; none when the SQL does not parse.
std::optional<nb::object> parse_statement(nb::handle compiled_sql) {
  try {
    return quorix::py::modules::sqlglot.attr("parse_one")(compiled_sql, "dialect"_a = "duckdb");
  } catch (nb::python_error& error) {
    if (!quorix::py::is_ordinary(error)) throw;
    logger().debug("Federation optimizer: SQL parse failed: " + quorix::py::error_text(error));
    return std::nullopt;
  }
}

// The plans of the statement's SELECT, mapped table by mapped table; none
// when the SQL does not parse, is no SELECT or reads none of the tables.
std::optional<std::vector<std::pair<std::string, Pushdown>>> plan_statement(
    nb::handle compiled_sql, nb::handle source_table_map, const std::string& own_table) {
  nb::module_ exp = expressions();
  std::optional<nb::object> statement = parse_statement(compiled_sql);
  if (!statement) return std::nullopt;
  nb::object parsed = *statement;
  if (!is_a(parsed, exp, "Select")) return std::nullopt;
  nb::dict aliases = build_alias_map(parsed, source_table_map);
  if (aliases.size() == 0) return std::nullopt;
  return analyse(parsed, mapped_keys(aliases), own_table);
}

std::string optional_text(nb::handle value) { return value.is_none() ? "" : text_form(value); }

nb::dict optimize_extractions(nb::handle compiled_sql, nb::handle source_table_map,
                              nb::handle own_table, nb::handle watermark_values) {
  nb::dict result;
  auto plans = plan_statement(compiled_sql, source_table_map, optional_text(own_table));
  if (!plans) return result;
  std::size_t map_size = nb::len(source_table_map);
  nb::object record = quorix::py::modules::optimizer.attr("OptimizedExtraction");
  nb::object watermark_record = quorix::py::modules::optimizer.attr("Watermark");
  for (nb::handle key : nb::iter(source_table_map)) {
    std::string name = text_form(key);
    nb::list predicates, watermarks;
    nb::object limit = nb::none();
    for (const auto& [mapped, plan] : *plans) {
      if (mapped != name) continue;
      for (const auto& text : plan.predicates) predicates.append(text);
      for (const Watermark& watermark : plan.watermarks) {
        nb::object subquery = quorix::py::py_text(watermark.subquery);
        if (!is_set(watermark_values) || !contains(watermark_values, subquery)) continue;
        nb::object computed = watermark_values[subquery];
        nb::object value = computed["value"];
        nb::object value_type = computed["value_type"];
        watermarks.append(watermark_record(quorix::py::py_text(watermark.column),
                                           quorix::py::py_text(watermark.op), value, value_type,
                                           quorix::py::py_text(watermark.condition)));
      }
      if (map_size == 1 && plan.all_pushed && plan.select.is_valid() &&
          only_relation(plan.select, plan.table) && passes_rows_through(plan.select)) {
        limit = extract_limit(plan.select);
      }
    }
    result[key] = record(key, nb::list(), predicates, limit, watermarks);
  }
  return result;
}

// The subqueries over the model's previous result that the incremental
// filter compares source columns with, each once, in the order met.
nb::list watermark_subqueries(nb::handle compiled_sql, nb::handle source_table_map,
                              nb::handle own_table) {
  nb::list found;
  auto plans = plan_statement(compiled_sql, source_table_map, optional_text(own_table));
  if (!plans) return found;
  std::vector<std::string> seen;
  for (const auto& [mapped, plan] : *plans) {
    for (const Watermark& watermark : plan.watermarks) {
      if (std::find(seen.begin(), seen.end(), watermark.subquery) != seen.end()) continue;
      seen.push_back(watermark.subquery);
      found.append(quorix::py::py_text(watermark.subquery));
    }
  }
  return found;
}

// Whether `node` lies inside one of `conditions`.
bool inside_any(nb::handle node, const std::vector<nb::object>& conditions) {
  for (nb::object up = nb::borrow(node); !up.is_none(); up = up.attr("parent")) {
    for (const nb::object& condition : conditions) {
      if (up.is(condition)) return true;
    }
  }
  return false;
}

// The conditions of the statement's WHERE clauses that read the model's
// previous result `own_table` (a subquery over it, or a column of it where it
// is joined): the conditions of its incremental filter, each once, as DuckDB
// SQL, in the order met. A WHERE inside one of them is part of that one.
nb::list filter_conditions(nb::handle compiled_sql, nb::handle own_table) {
  nb::list found;
  std::string own = optional_text(own_table);
  if (own.empty()) return found;
  nb::module_ exp = expressions();
  std::optional<nb::object> statement = parse_statement(compiled_sql);
  if (!statement) return found;
  nb::object parsed = *statement;
  std::vector<std::string> own_names;  // the names the statement reads it by
  nb::object table_type = exp.attr("Table");
  for (nb::handle table : nb::iter(parsed.attr("find_all")(table_type))) {
    if (is_own_table(table, own))
      own_names.push_back(core::ascii_lower(attr_text(table, "alias_or_name")));
  }
  if (own_names.empty()) return found;
  std::vector<nb::object> conditions;
  std::vector<std::string> seen;
  nb::object where_type = exp.attr("Where");
  for (nb::handle where : nb::iter(parsed.attr("find_all")(where_type))) {
    if (inside_any(where, conditions)) continue;
    nb::object where_condition = where.attr("this");
    for (nb::handle conjunct : split_and(where_condition)) {
      bool reads = false;
      for (nb::handle node : nb::iter(conjunct.attr("walk")())) {
        if (is_a(node, exp, "Table") && is_own_table(node, own)) reads = true;
        if (is_a(node, exp, "Column")) {
          std::string qualifier = attr_text(node, "table");
          reads = reads || (!qualifier.empty() && contains_name(own_names, qualifier));
        }
        if (reads) break;
      }
      if (!reads) continue;
      conditions.push_back(nb::borrow(conjunct));
      std::string text = text_form(conjunct.attr("sql")("dialect"_a = "duckdb"));
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
      found.append(quorix::py::py_text(text));
    }
  }
  return found;
}

// ---------------------------------------------------------------------------

void init_record(nb::module_& m) {
  nb::module_ dataclasses = quorix::py::modules::dataclasses.get();
  nb::module_ typing = quorix::py::modules::typing.get();
  nb::object builtins = quorix::py::modules::builtins.get();
  nb::list fields;
  nb::object str_type = builtins.attr("str");
  nb::object list_type = builtins.attr("list");
  nb::object int_type = builtins.attr("int");
  nb::object optional_int = typing.attr("Optional")[int_type];
  fields.append(nb::make_tuple("cache_table", str_type));
  fields.append(nb::make_tuple("columns", list_type));
  fields.append(nb::make_tuple("predicates", list_type));
  fields.append(nb::make_tuple("limit", optional_int));
  nb::object field = dataclasses.attr("field");
  fields.append(nb::make_tuple("watermarks", list_type, field("default_factory"_a = list_type)));
  nb::dict ns;
  ns["build_query"] = quorix::py::method(
      "build_query", &build_query, "source_schema"_a.none(), "source_table"_a.none(),
      "source_dialect"_a.none() = "duckdb",
      "The extraction query for the source table, in the source's SQLGlot dialect.");
  ns["__doc__"] =
      "Plan of what one cache table needs from its source: columns (empty: all), conditions "
      "(DuckDB SQL, combined with AND), a row limit, and the watermarks of an incremental "
      "run (Watermark records) that the source may apply once its column types are known.";
  nb::object module_name = m.attr("__name__");
  m.attr("OptimizedExtraction") = dataclasses.attr("make_dataclass")(
      "OptimizedExtraction", fields, "namespace"_a = ns, "module"_a = module_name);

  nb::object any_type = typing.attr("Any");
  nb::list watermark_fields;
  watermark_fields.append(nb::make_tuple("column", str_type));
  watermark_fields.append(nb::make_tuple("operator", str_type));
  watermark_fields.append(nb::make_tuple("value", any_type));
  watermark_fields.append(nb::make_tuple("value_type", str_type));
  watermark_fields.append(nb::make_tuple("condition", str_type, nb::str("")));
  nb::dict watermark_ns;
  watermark_ns["__doc__"] =
      "A comparison of the model's incremental filter, the column on the left: the source "
      "column as the model names it, the operator, the value of its subquery over the "
      "model's previous result as the cache computed it, with its DuckDB type, and the "
      "comparison as the model's SQL writes it (DuckDB SQL, for the log).";
  m.attr("Watermark") = dataclasses.attr("make_dataclass")(
      "Watermark", watermark_fields, "namespace"_a = watermark_ns, "module"_a = module_name,
      "frozen"_a = true);
}

void init_tables(nb::module_& m) {
  nb::dict dialects;
  for (const auto& row : core::kDialects) {
    if (row.sqlglot.empty()) continue;
    dialects[nb::str(row.adapter_type.data(), row.adapter_type.size())] =
        nb::str(row.sqlglot.data(), row.sqlglot.size());
  }
  m.attr("ADAPTER_TO_SQLGLOT_DIALECT") = dialects;
  nb::module_ exp = quorix::py::modules::sqlglot_expressions.get();
  nb::list safe;
  for (const char* cls :
       {"GT", "GTE", "LT", "LTE", "EQ", "NEQ", "Is", "In", "Between", "Like", "Not"}) {
    nb::object type = exp.attr(cls);
    safe.append(type);
  }
  m.attr("_SAFE_PREDICATE_TYPES") = nb::tuple(safe);
  nb::list fallible;
  for (const char* cls : {"Func", "Anonymous", "Add", "Sub", "Mul", "Div", "Mod", "IntDiv"}) {
    nb::object type = exp.attr(cls);
    fallible.append(type);
  }
  m.attr("_FALLIBLE_EXPRESSION_TYPES") = nb::tuple(fallible);
  // What may give another value each time a subquery runs: the clock, chance,
  // sequences and every function SQLGlot does not know.
  nb::list varying;
  for (const char* cls : {"Anonymous", "Rand", "Randn", "Uuid", "CurrentDate", "CurrentDatetime",
                          "CurrentTime", "CurrentTimestamp", "CurrentTimestampLTZ", "Localtime",
                          "Localtimestamp", "Placeholder", "Parameter"}) {
    if (!nb::hasattr(exp, cls)) continue;
    nb::object type = exp.attr(cls);
    varying.append(type);
  }
  m.attr("_VARYING_EXPRESSION_TYPES") = nb::tuple(varying);
}

}  // namespace

// optimizer/output_names.cpp
void init_output_names(nb::module_& m);

NB_MODULE(optimizer, m) {
  // The transpiler is needed as soon as the module loads.
  nb::module_ sqlglot = quorix::py::modules::sqlglot.get();
  m.attr("sqlglot") = sqlglot;
  m.attr("exp") = quorix::py::modules::sqlglot_expressions.get();
  init_tables(m);
  init_record(m);
  init_output_names(m);
  m.def("optimize_extractions", &optimize_extractions, "compiled_sql"_a.none(),
        "source_table_map"_a.none(), "own_table"_a.none() = nb::none(),
        "watermark_values"_a.none() = nb::none(),
        "One extraction plan per cache table of the source-table map: the conditions and the row "
        "limit that its source can apply without changing the model's result, and the "
        "watermarks: comparisons of a source column with a subquery over `own_table` (the "
        "model's previous result in the cache) whose value `watermark_values` holds "
        "(subquery text -> {'value': ..., 'value_type': DuckDB type}).");
  m.def("watermark_subqueries", &watermark_subqueries, "compiled_sql"_a.none(),
        "source_table_map"_a.none(), "own_table"_a.none(),
        "The subqueries over `own_table` (DuckDB SQL) that the model's WHERE compares a source "
        "column with, where that column could be filtered on its source: the values to compute "
        "for optimize_extractions' watermark_values.");
  m.def("filter_conditions", &filter_conditions, "compiled_sql"_a.none(), "own_table"_a.none(),
        "The conditions of the SQL's WHERE clauses that read `own_table` (the model's previous "
        "result in the cache), each once, as DuckDB SQL: what the log accounts for, condition "
        "by condition, on an incremental run.");
  m.def(
      "source_table_sql",
      [](nb::handle source_node, nb::handle adapter_type, nb::handle project_quoting) {
        return quorix::py::extraction_table(source_node, adapter_type, project_quoting);
      },
      "source_node"_a.none(), "adapter_type"_a.none(), "project_quoting"_a.none() = nb::none(),
      "The source node's table as an extraction query names it (DuckDB SQL), quoted as dbt "
      "renders the source relation: the source's quoting, else the project's, else the default "
      "of the source adapter type's Relation class; a name that is no plain identifier always.");
  m.def("_build_alias_map", &build_alias_map, "parsed"_a, "source_table_map"_a);
  m.def("_extract_predicates", &extract_predicates, "parsed"_a, "alias_to_cache"_a);
  m.def("_extract_limit", &extract_limit, "parsed"_a);
  m.def("_is_safe_predicate", &is_safe_predicate, "condition"_a);
  m.def("_split_and", &split_and, "expr"_a);
  m.def("_strip_table_alias", &strip_table_alias, "condition"_a);
}
