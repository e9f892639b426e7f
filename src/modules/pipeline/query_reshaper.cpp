// quorix.pipeline.query_reshaper: rewrites compiled model SQL for the local
// cache: source and upstream-model relations to cache table names, the
// model's own relation to its result table, and, for callers of the module
// (the engine compiles a full build without its incremental branch instead),
// removal of a stale incremental filter. The text work is the core's whole-name rewriting; this
// file reads the Python arguments and writes the one log line.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "quorix/core/relation_text.hpp"
#include "quorix/core/stale_filter.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
using quorix::py::text_form;

namespace {

// Built on first call as a function-local static, so every call shares one logger named after the
// module.
const quorix::py::Logger& logger() {
  static const quorix::py::Logger instance("quorix.pipeline.query_reshaper");
  return instance;
}

// Maps Python None to an empty part, so a relation without a database or schema still yields its
// shorter forms; anything else becomes its text.
core::RelationPart part(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_form(value);
}

// The items of one node, which must number `expected` (or `or_expected`
// when that is not 0).
std::vector<nb::object> node_items(nb::handle node, std::size_t expected, const char* what,
                                   std::size_t or_expected = 0) {
  std::vector<nb::object> items;
  // A str is itself a Python sequence, so it is refused explicitly; otherwise "abc" would pass as
  // a three-item node.
  if (PyUnicode_Check(node.ptr()) || !PySequence_Check(node.ptr())) {
    quorix::py::raise_invalid(std::string(what) + " must be a sequence of " +
                              std::to_string(expected) + " items, got " +
                              nb::type_name(node.type()).c_str());
  }
  // Any sequence is copied into a tuple we own; a null result means Python already raised, so that
  // error is rethrown as it stands.
  nb::object seq = nb::steal(PySequence_Tuple(node.ptr()));
  if (!seq.is_valid()) throw nb::python_error();
  std::size_t size = static_cast<std::size_t>(PyTuple_GET_SIZE(seq.ptr()));
  // A size passes when it equals `expected`, or `or_expected` when that is nonzero. Example:
  // expected 3, or_expected 4: sizes 3 and 4 pass, and 5 raises "must have 3 or 4 items, got 5".
  if (size != expected && (or_expected == 0 || size != or_expected)) {
    std::string counts = std::to_string(expected);
    if (or_expected != 0) counts += " or " + std::to_string(or_expected);
    quorix::py::raise_invalid(std::string(what) + " must have " + counts + " items, got " +
                              std::to_string(size));
  }
  // Items are borrowed into owned references, so they stay alive after `seq` is released.
  for (std::size_t i = 0; i < size; ++i)
    items.push_back(nb::borrow(PyTuple_GET_ITEM(seq.ptr(), i)));
  return items;
}

// Releases the GIL only for the duration of `work`, which must touch no Python object; callers
// convert their inputs to C++ strings beforehand.
std::string with_gil_released(auto&& work) {
  nb::gil_scoped_release release;
  return work();
}

nb::dict build_source_replacements(const std::string& compiled_sql, nb::handle source_nodes) {
  struct Node {
    std::vector<std::string> forms;
    std::string cache_table;
  };
  std::vector<Node> nodes;
  // Every node is read into C++ strings first; the SQL is then indexed once for all nodes.
  for (nb::handle node : nb::iter(source_nodes)) {
    auto items = node_items(node, 4, "A source node (database, schema, identifier, cache table)");
    nodes.push_back(Node{core::relation_forms(part(items[0]), part(items[1]), text_form(items[2])),
                         text_form(items[3])});
  }
  nb::dict replacements;
  core::WholeNameIndex index(compiled_sql);
  // Only the first of a source's forms that the SQL names as a whole name is mapped; `break` skips
  // the rest. When two sources share a form, the later one's cache table overwrites the earlier
  // one's.
  for (const Node& node : nodes) {
    for (const std::string& form : node.forms) {
      if (!index.contains(form)) continue;
      replacements[nb::str(form.data(), form.size())] = node.cache_table;
      break;
    }
  }
  return replacements;
}

// The SQL is ignored here: every form of every ref is mapped whether or not the SQL names it.
nb::dict build_ref_replacements(nb::handle /*compiled_sql*/, nb::handle ref_nodes) {
  nb::dict replacements;
  for (nb::handle node : nb::iter(ref_nodes)) {
    auto items =
        node_items(node, 3, "A ref node (database, schema, relation name[, cache table])", 4);
    std::string relation = text_form(items[2]);
    // With three items the cache table is the relation name itself: ("db", "sch", "orders") maps
    // each form to "orders", while a fourth item "c_orders" maps them to "c_orders".
    std::string cache_table = text_form(items.size() == 4 ? items[3] : items[2]);
    for (const std::string& form : core::relation_forms(part(items[0]), part(items[1]), relation)) {
      replacements[nb::str(form.data(), form.size())] = cache_table;
    }
  }
  return replacements;
}

std::string apply_replacements(const std::string& sql, nb::handle replacements) {
  core::Replacements entries;
  // The argument only needs an `items()` method; each pair it yields must have exactly two items.
  nb::object items = replacements.attr("items")();
  for (nb::handle item : nb::iter(items)) {
    auto pair = node_items(item, 2, "A replacement (relation, new name)");
    entries.emplace_back(text_form(pair[0]), text_form(pair[1]));
  }
  // Every entry is already a C++ string before the GIL is released for the rewrite.
  return with_gil_released([&] { return core::replace_whole_names(sql, entries); });
}

std::string rewrite_this(const std::string& compiled_sql, nb::handle model_name,
                         nb::handle model_database, nb::handle model_schema,
                         nb::handle cache_model_table) {
  std::vector<std::string> forms =
      core::relation_forms(part(model_database), part(model_schema), text_form(model_name));
  // A model whose name yields no forms leaves the SQL unchanged.
  if (forms.empty()) return compiled_sql;
  std::string table = text_form(cache_model_table);
  return with_gil_released([&] {
    core::WholeNameIndex index(compiled_sql);
    for (const std::string& form : forms) {
      // Only the first form found is rewritten; any other form of the same relation stays as it
      // is.
      if (index.contains(form)) return core::replace_whole_names(compiled_sql, {{form, table}});
    }
    return compiled_sql;
  });
}

std::string strip_stale_incremental(const std::string& compiled_sql,
                                    const std::string& cache_model_table, nb::handle model_name,
                                    nb::handle cache_has_result) {
  // A plain substring search, not a whole-name match: when the table name appears nowhere in the
  // SQL, there is nothing to strip.
  if (compiled_sql.find(cache_model_table) == std::string::npos) return compiled_sql;
  // When the cache holds a result, the incremental filter can read it, so the SQL is kept.
  if (quorix::py::is_set(cache_has_result)) return compiled_sql;
  std::string name = text_form(model_name);
  // The log line is written before the strip is attempted, so it appears even when the strip
  // raises.
  logger().info("QUORIX [" + name + "]: stale is_incremental() detected \u2014 cache has no " +
                cache_model_table + ", stripping WHERE clause");
  return with_gil_released(
      [&] { return core::strip_stale_filter(compiled_sql, cache_model_table, name); });
}

}  // namespace

NB_MODULE(query_reshaper, m) {
  m.def("build_source_replacements", &build_source_replacements, "compiled_sql"_a, "source_nodes"_a,
        "Replacement map: for each source the first of its relation forms that the SQL names as "
        "a whole name, mapped to its cache table name.");
  // `compiled_sql` accepts None here because the function never reads it.
  m.def("build_ref_replacements", &build_ref_replacements, "compiled_sql"_a.none(), "ref_nodes"_a,
        "Replacement map: every relation form of every upstream model (database, schema and "
        "relation name), mapped to its cache table (the fourth item; else the relation name).");
  m.def("apply_replacements", &apply_replacements, "sql"_a, "replacements"_a,
        "The SQL with every whole-name occurrence of a key replaced by its value, longest key "
        "first; string literals and comments are left alone.");
  m.def("rewrite_this", &rewrite_this, "compiled_sql"_a, "model_name"_a.none(),
        "model_database"_a.none(), "model_schema"_a.none(), "cache_model_table"_a.none(),
        "The SQL with the model's own relation (its first form found) replaced by its result "
        "table in the cache.");
  m.def("strip_stale_incremental", &strip_stale_incremental, "compiled_sql"_a,
        "cache_model_table"_a, "model_name"_a.none(), "cache_has_result"_a.none(),
        "The SQL without the WHERE conditions that read the model's result table when the cache "
        "holds no result; RuntimeError advising a full refresh when that cannot be done safely.");
}
