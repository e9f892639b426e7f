// quorix.federation.optimizer.postgres_output_names: the names PostgreSQL gives the
// columns of a query's output, read from SQLGlot's tree of the query as the
// target's dialect parses it: each item of the outermost select list (of a
// set operation's first branch) names its column as PostgreSQL's parser
// names a target entry (FigureColname): its alias, a column reference's
// last name, a function's name, the type of a cast of what has no name,
// `?column?` for an operator or a constant. An unquoted name folds to lower
// case (ASCII letters only, as a UTF-8 server folds it). A star expands to
// the select lists of the query's own CTEs and subqueries it reads; a table's
// columns the engine does not know. What the tree does not tell is left
// unknown, for the caller to keep the result's own name.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/sql_names.hpp"
#include "quorix/core/text.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
using quorix::py::is_set;
using quorix::py::text_form;

namespace {

using Names = std::vector<core::OutputName>;

// The CTEs in scope, the latest last: a name's select list.
using Scope = std::vector<std::pair<std::string, Names>>;

// A name as PostgreSQL's parser figures it, and how sure it is of it (0: an
// operator or a constant, `?column?`; 1: a cast's type or `case`; 2: a name
// written in the SQL); no name when the engine cannot tell.
struct Figured {
  std::optional<std::string> name;
  int strength = 2;
};

const Figured kUnknown{std::nullopt, 2};
const Figured kNoName{"?column?", 0};

class Walker {
 public:
  explicit Walker(nb::handle sql)
      : sql_(nb::borrow(sql)), exp_(quorix::py::modules::sqlglot_expressions.get()) {}

  // The output of a query node: nothing when the engine cannot tell it.
  std::optional<Names> query(nb::handle node, Scope scope) {
    nb::object with = arg(node, "with_");
    if (is_set(with)) {
      nb::object ctes = with.attr("expressions");
      for (nb::handle cte : nb::iter(ctes)) {
        nb::object body = cte.attr("this");
        std::optional<Names> names = query(body, scope);
        nb::object alias = arg(cte, "alias");
        if (names) names = renamed(std::move(*names), alias);
        scope.emplace_back(identifier(arg(alias, "this")).value_or(""),
                           names.value_or(Names{{std::nullopt, true}}));
      }
    }
    if (is(node, "Subquery")) {
      nb::object inner = node.attr("this");
      return query(inner, scope);
    }
    if (is(node, "SetOperation")) {
      nb::object first = node.attr("this");
      return query(first, scope);
    }
    if (!is(node, "Select")) return std::nullopt;
    Names out;
    nb::object items = node.attr("expressions");
    for (nb::handle item : nb::iter(items)) {
      if (is(item, "Star")) {
        append(out, every_source(node, scope));
      } else if (is(item, "Column") && is(item.attr("this"), "Star")) {
        std::optional<std::string> table = identifier(arg(item, "table"));
        append(out, one_source(node, scope, table.value_or("")));
      } else {
        out.push_back({figure(item, scope).name, false});
      }
    }
    return out;
  }

 private:
  nb::object sql_;
  nb::module_ exp_;

  bool is(nb::handle node, const char* cls) {
    if (!nb::hasattr(exp_, cls)) return false;
    nb::object type = exp_.attr(cls);
    return nb::isinstance(node, type);
  }

  static nb::object arg(nb::handle node, const char* name) {
    if (!is_set(node)) return nb::none();
    nb::object args = node.attr("args");
    return args.attr("get")(name);
  }

  // An identifier node's name as PostgreSQL reads it.
  std::optional<std::string> identifier(nb::handle node) {
    if (!is_set(node) || !is(node, "Identifier")) return std::nullopt;
    nb::object quoted = arg(node, "quoted");
    nb::object name = node.attr("this");
    return core::postgres_name(text_form(name), is_set(quoted));
  }

  static void append(Names& out, const Names& more) {
    out.insert(out.end(), more.begin(), more.end());
  }

  // A select list under the column names of a table alias (`as s(a, b)`):
  // its first columns renamed, as PostgreSQL does.
  Names renamed(Names names, nb::handle alias) {
    nb::object columns = arg(alias, "columns");
    if (!is_set(columns)) return names;
    std::size_t at = 0;
    for (nb::handle column : nb::iter(columns)) {
      if (at >= names.size() || names[at].star) return {{std::nullopt, true}};
      names[at++].name = identifier(column);
    }
    return names;
  }

  // The columns one source of a FROM or JOIN gives, and the name that
  // qualifies them.
  std::pair<std::string, Names> source(nb::handle node, const Scope& scope) {
    nb::object alias = arg(node, "alias");
    std::string name = identifier(arg(alias, "this")).value_or("");
    std::optional<Names> names;
    if (is(node, "Table")) {
      std::string table = identifier(arg(node, "this")).value_or("");
      if (name.empty()) name = table;
      if (!is_set(arg(node, "db"))) {
        for (auto cte = scope.rbegin(); cte != scope.rend(); ++cte) {
          if (cte->first != table) continue;
          names = cte->second;
          break;
        }
      }
    } else if (is(node, "Subquery")) {
      nb::object inner = node.attr("this");
      names = query(inner, scope);
    }
    if (!names) return {name, {{std::nullopt, true}}};
    return {name, renamed(std::move(*names), alias)};
  }

  std::vector<std::pair<std::string, Names>> sources(nb::handle select, const Scope& scope,
                                                     bool* merged) {
    std::vector<std::pair<std::string, Names>> out;
    nb::object from = arg(select, "from_");
    if (is_set(from)) out.push_back(source(from.attr("this"), scope));
    nb::object joins = arg(select, "joins");
    if (!is_set(joins)) return out;
    for (nb::handle join : nb::iter(joins)) {
      // A USING or NATURAL join gives its shared columns once.
      nb::object method = arg(join, "method");
      if (is_set(arg(join, "using")) || (is_set(method) && text_form(method) == "NATURAL")) {
        *merged = true;
      }
      out.push_back(source(join.attr("this"), scope));
    }
    return out;
  }

  Names every_source(nb::handle select, const Scope& scope) {
    bool merged = false;
    Names out;
    for (auto& [name, names] : sources(select, scope, &merged)) append(out, names);
    if (merged || out.empty()) return {{std::nullopt, true}};
    return out;
  }

  Names one_source(nb::handle select, const Scope& scope, const std::string& qualifier) {
    bool merged = false;
    for (auto& [name, names] : sources(select, scope, &merged)) {
      if (name == qualifier) return names;
    }
    return {{std::nullopt, true}};
  }

  // A function's name as written, where the tree keeps where it stands.
  std::optional<std::string> written_function(nb::handle node) {
    nb::object meta = node.attr("meta");
    nb::object start = meta.attr("get")("start");
    nb::object end = meta.attr("get")("end");
    if (start.is_none() || end.is_none()) return std::nullopt;
    nb::object stop = end + nb::int_(1);
    nb::object slice = nb::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    if (!slice.is_valid()) throw nb::python_error();
    core::ConfigName written = core::read_config_name(text_form(sql_[slice]));
    return core::postgres_name(written.name, written.quoted);
  }

  // The name PostgreSQL gives the type of a cast (its own name of a
  // built-in type: int4 for integer); nothing for a type not listed.
  static std::optional<std::string> cast_type_name(nb::handle data_type) {
    static constexpr std::pair<const char*, const char*> kTypes[] = {
        {"INT", "int4"},          {"BIGINT", "int8"},         {"SMALLINT", "int2"},
        {"FLOAT", "float4"},      {"DOUBLE", "float8"},       {"DECIMAL", "numeric"},
        {"VARCHAR", "varchar"},   {"CHAR", "bpchar"},         {"TEXT", "text"},
        {"BOOLEAN", "bool"},      {"DATE", "date"},           {"TIME", "time"},
        {"TIMETZ", "timetz"},     {"TIMESTAMP", "timestamp"}, {"TIMESTAMPTZ", "timestamptz"},
        {"INTERVAL", "interval"}, {"JSON", "json"},           {"JSONB", "jsonb"},
        {"UUID", "uuid"},         {"MONEY", "money"}};
    nb::object type = data_type.attr("this");
    std::string name = text_form(type.attr("name"));
    for (const auto& [sqlglot, postgres] : kTypes) {
      if (name == sqlglot) return std::string(postgres);
    }
    return std::nullopt;
  }

  // Functions the tree knows by another name than PostgreSQL gives, and
  // keywords PostgreSQL reads as functions.
  std::optional<std::string> function_name(nb::handle node) {
    static constexpr std::pair<const char*, const char*> kNames[] = {
        {"CurrentDate", "current_date"},
        {"CurrentTime", "current_time"},
        {"CurrentTimestamp", "current_timestamp"},
        {"Localtime", "localtime"},
        {"Localtimestamp", "localtimestamp"},
        {"CurrentUser", "current_user"},
        {"CurrentSchema", "current_schema"},
        {"Extract", "extract"},
        {"Substring", "substring"},
        {"AtTimeZone", "timezone"},
        {"Exists", "exists"},
        {"Array", "array"}};
    if (is(node, "Trim")) {
      nb::object position = arg(node, "position");
      std::string where = is_set(position) ? text_form(position) : "";
      return where == "LEADING" ? "ltrim" : where == "TRAILING" ? "rtrim" : "btrim";
    }
    for (const auto& [cls, name] : kNames) {
      if (is(node, cls)) return std::string(name);
    }
    return std::nullopt;
  }

  Figured figure(nb::handle node, const Scope& scope) {
    if (is(node, "Alias")) return {identifier(arg(node, "alias")), 2};
    if (is(node, "Column")) return {identifier(arg(node, "this")), 2};
    if (is(node, "Dot")) {
      nb::object last = node.attr("expression");
      if (is(last, "Identifier")) return {identifier(last), 2};
      return figure(last, scope);
    }
    if (is(node, "Paren") || is(node, "Window") || is(node, "Filter") || is(node, "Bracket")) {
      return figure(node.attr("this"), scope);
    }
    if (is(node, "Cast")) {
      Figured of = figure(node.attr("this"), scope);
      if (!of.name || of.strength > 1) return of;
      return {cast_type_name(node.attr("to")), 1};
    }
    if (is(node, "Case")) {
      nb::object otherwise = arg(node, "default");
      Figured of = is_set(otherwise) ? figure(otherwise, scope) : kNoName;
      if (!of.name || of.strength > 1) return of;
      return {"case", 1};
    }
    if (is(node, "Subquery")) {
      nb::object inner = node.attr("this");
      std::optional<Names> names = query(inner, scope);
      if (!names || names->empty() || names->front().star) return kUnknown;
      return {names->front().name, 2};
    }
    if (is(node, "Boolean")) return {"bool", 1};
    if (is(node, "Interval")) return {"interval", 1};
    if (is(node, "Func")) {
      if (auto written = written_function(node)) return {written, 2};
    }
    if (auto known = function_name(node)) return {known, 2};
    if (is(node, "Func")) return kUnknown;
    if (is(node, "Literal") || is(node, "Null") || is(node, "Binary") || is(node, "Unary") ||
        is(node, "Predicate")) {
      return kNoName;
    }
    return kUnknown;
  }
};

const quorix::py::Logger& logger() {
  static const quorix::py::Logger instance("quorix.federation.optimizer");
  return instance;
}

// The names, as [(name or None, star)], or None when the SQL does not parse
// as one query.
nb::object postgres_output_names(nb::handle sql) {
  if (!PyUnicode_Check(sql.ptr())) return nb::none();
  std::optional<Names> names;
  try {
    nb::object tree = quorix::py::modules::sqlglot.attr("parse_one")(sql, "dialect"_a = "postgres");
    names = Walker(sql).query(tree, {});
  } catch (nb::python_error& error) {
    if (!quorix::py::is_ordinary(error)) throw;
    logger().debug("Output names: the SQL does not read as one query (" +
                   quorix::py::error_text(error) + "); the result's own names are kept");
    return nb::none();
  }
  if (!names) return nb::none();
  nb::list out;
  for (const auto& name : *names) {
    nb::object text = name.name ? nb::object(quorix::py::py_text(*name.name)) : nb::none();
    out.append(nb::make_tuple(text, name.star));
  }
  return out;
}

}  // namespace

void init_output_names(nb::module_& m) {
  m.def("postgres_output_names", &postgres_output_names, "sql"_a.none(),
        "The columns of the query's output (PostgreSQL SQL) as PostgreSQL names them: a list of "
        "(name, star), "
        "name None where the engine cannot tell it, star True for the columns of a table a "
        "star expands, how many unknown; None when the SQL does not parse as one query.");
}
