// quorix.pipeline.append_stage: the decisions of an incremental run: the
// watermark read from the model's target, the Sling load mode of its result,
// the watermark filter of a source-side extraction query, and the qualified
// name of a model's table on its target. Stateless; writes no log line.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "quorix/core/load_plan.hpp"
#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/watermark_literals.hpp"
#include "quorix/py/cache_tables.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
using quorix::py::is_set;
using quorix::py::py_text;
using quorix::py::text_form;

namespace {

constexpr std::array<std::string_view, 8> kWatermarkCandidates = {
    "updated_at",  "modified_at",   "_updated_at", "last_modified",
    "update_date", "modified_date", "created_at",  "loaded_at",
};

nb::tuple no_watermark() { return nb::make_tuple(nb::none(), nb::none()); }

// PostgreSQL-family drivers (psycopg) abort the open transaction when a
// statement fails, and the connection then refuses every later statement.
// A failed watermark query (the target table does not exist yet, on the
// first incremental run) must not leave the caller's connection so: roll the
// aborted transaction back. Its work is lost already; nothing else is
// touched, and other drivers do not report this state.
void recover_aborted_transaction(nb::handle adapter) {
  constexpr int kInError = 3;  // TRANSACTION_STATUS_INERROR / TransactionStatus.INERROR
  try {
    nb::object manager = adapter.attr("connections");
    nb::object connection = manager.attr("get_thread_connection")();
    nb::object handle = connection.attr("handle");
    nb::object status = nb::none();
    if (nb::hasattr(handle, "get_transaction_status")) {
      status = handle.attr("get_transaction_status")();
    } else if (nb::hasattr(handle, "info")) {
      nb::object info = handle.attr("info");
      if (nb::hasattr(info, "transaction_status")) status = info.attr("transaction_status");
    }
    if (status.is_none() || !PyLong_Check(status.ptr()) || nb::cast<long>(status) != kInError) {
      return;
    }
    if (is_set(quorix::py::attr_or(connection, "transaction_open", nb::bool_(false)))) {
      manager.attr("rollback_if_open")();
    } else {
      handle.attr("rollback")();
    }
  } catch (nb::python_error& error) {
    if (!quorix::py::is_ordinary(error)) throw;
  }
}

nb::tuple resolve_watermark_from_target(nb::handle compiled_sql, nb::handle target_table,
                                        nb::handle adapter) {
  std::string lowered = text_form(nb::str(compiled_sql).attr("lower")());
  const std::string_view* column = nullptr;
  for (const auto& candidate : kWatermarkCandidates) {
    if (lowered.find(candidate) != std::string::npos) {
      column = &candidate;
      break;
    }
  }
  if (!column) return no_watermark();
  std::string name(*column);
  try {
    std::string query = "SELECT MAX(" + name + ") FROM " +
                        quorix::py::render_table(adapter, text_form(target_table));
    nb::object executed = adapter.attr("execute")(query, "fetch"_a = true);
    nb::list pair = nb::list(executed);
    if (pair.size() != 2) return no_watermark();
    nb::object table = pair[1];
    if (!is_set(table)) return no_watermark();
    nb::object rows = nb::hasattr(table, "rows") ? table.attr("rows") : table;
    if (nb::len(rows) < 1) return no_watermark();
    nb::object cell = rows[0][0];
    if (cell.is_none()) return no_watermark();
    return nb::make_tuple(cell, py_text(name));
  } catch (nb::python_error& error) {
    // A missing target table or a failed query means no watermark.
    if (!quorix::py::is_ordinary(error)) throw;
  } catch (std::exception&) {
  }
  recover_aborted_transaction(adapter);
  return no_watermark();
}

// The primary key of a unique key: the config's own list, or a text made a
// list of one.
nb::object primary_key_of(nb::handle unique_key) {
  if (!PyUnicode_Check(unique_key.ptr())) return nb::borrow(unique_key);
  nb::list single;
  single.append(unique_key);
  return single;
}

// The Sling load mode of a result, as the load plan of an incremental run
// decides it. With `new_rows` (the file holds the run's new rows alone) the
// plan's load: merged by the unique key, else appended (an "append" model's
// rows are only ever added). Without it (the file holds the model's whole
// result) a merge by the key stays one, and rows that would be appended
// replace the table instead ("full-refresh").
nb::tuple determine_sling_mode(nb::handle model_config, nb::handle is_incremental,
                               nb::handle new_rows) {
  if (!is_set(is_incremental)) return nb::make_tuple("full-refresh", nb::none(), nb::none());
  nb::object get = model_config.attr("get");
  nb::object unique_key = get("unique_key", nb::none());
  nb::object strategy = get("incremental_strategy", "");
  core::LoadFacts facts;
  facts.incremental_materialization = facts.previous_result = facts.new_rows_known = true;
  if (PyUnicode_Check(strategy.ptr())) facts.strategy = text_form(strategy);
  facts.unique_key = quorix::py::unique_key_columns(unique_key);
  core::LoadPlan plan = core::plan_load(facts);
  if (!is_set(new_rows) && plan.load == core::TargetLoad::append) {
    plan = plan.exporting_whole_result();
  }
  core::SlingMode mode = core::sling_mode(plan);
  nb::str mode_text(mode.mode.data(), mode.mode.size());
  if (!mode.keyed) return nb::make_tuple(mode_text, nb::none(), nb::none());
  return nb::make_tuple(mode_text, primary_key_of(unique_key), nb::none());
}

// The query wrapped as a derived table, for text that SQLGlot cannot handle.
std::string wrapped_filter(std::string query, const std::string& condition) {
  while (!query.empty() &&
         (query.back() == ';' || std::isspace(static_cast<unsigned char>(query.back())))) {
    query.pop_back();
  }
  // The line break ends a trailing line comment before the parenthesis.
  return "SELECT * FROM (" + query + "\n) quorix_wm WHERE " + condition;
}

std::string inject_watermark_filter(nb::handle extraction_query, nb::handle watermark_value,
                                    nb::handle watermark_column, nb::handle source_type) {
  nb::module_ literals =
      quorix::py::modules::cursor_literal.require("The watermark literal module");
  std::string literal =
      text_form(literals.attr("format_watermark")(watermark_value, source_type, "timestamp"));
  std::string query = text_form(extraction_query);
  std::string column = text_form(watermark_column);
  std::optional<std::string> source;
  if (PyUnicode_Check(source_type.ptr())) source = text_form(source_type);
  core::WatermarkSides sides = core::watermark_sides(source, column, literal);
  std::string condition = sides.column + " > " + sides.literal;

  std::string_view dialect;
  if (PyUnicode_Check(source_type.ptr())) dialect = core::sqlglot_dialect(text_form(source_type));
  auto sqlglot = quorix::py::modules::sqlglot.find();
  if (dialect.empty() || !sqlglot) return wrapped_filter(query, condition);
  try {
    nb::str dialect_name(dialect.data(), dialect.size());
    nb::object tree = sqlglot->attr("parse_one")(query, "dialect"_a = dialect_name);
    nb::module_ exp = quorix::py::modules::sqlglot_expressions.get();
    nb::object select = exp.attr("Select");
    if (!nb::isinstance(tree, select)) return wrapped_filter(query, condition);
    // Both sides go in verbatim; SQLGlot adds the condition to the
    // outermost WHERE, parenthesising an OR that is already there.
    nb::object filter = exp.attr("GT")("this"_a = exp.attr("var")(sides.column),
                                       "expression"_a = exp.attr("var")(sides.literal));
    nb::object filtered = tree.attr("where")(filter, "copy"_a = false);
    return text_form(filtered.attr("sql")("dialect"_a = dialect_name));
  } catch (nb::python_error& error) {
    if (!quorix::py::is_ordinary(error)) throw;
    return wrapped_filter(query, condition);
  }
}

nb::object resolve_model_table_name(nb::handle model, nb::handle resolution_target,
                                    nb::handle active_target, nb::handle get_output_config) {
  return py_text(
      quorix::py::ModelTable::on_target(model, resolution_target, active_target, get_output_config)
          .qualified());
}

// The model's table on its target as an extraction query names it there:
// its parts quoted (quorix::py::extraction_table), so that no name changes
// what the query does.
std::string model_table_sql(nb::handle model, nb::handle resolution_target,
                            nb::handle active_target, nb::handle get_output_config) {
  quorix::py::ModelTable table =
      quorix::py::ModelTable::on_target(model, resolution_target, active_target, get_output_config);
  nb::object output = get_output_config(resolution_target);
  nb::object adapter_type = py_text(quorix::py::config_type(output));
  return quorix::py::extraction_table(table.schema, table.name, adapter_type);
}

}  // namespace

NB_MODULE(append_stage, m) {
  nb::list candidates;
  for (const auto& candidate : kWatermarkCandidates) {
    candidates.append(nb::str(candidate.data(), candidate.size()));
  }
  m.attr("WATERMARK_CANDIDATES") = candidates;
  m.def("resolve_watermark_from_target", &resolve_watermark_from_target, "compiled_sql"_a,
        "target_table"_a.none(), "adapter"_a.none(),
        "(value, column) of the model's watermark read from its target table, or (None, None).");
  m.def("determine_sling_mode", &determine_sling_mode, "model_config"_a.none(),
        "is_incremental"_a.none(), "new_rows"_a.none() = false,
        "Sling load mode (mode, primary key, update key) of a result (with new_rows, of an "
        "incremental run's new rows alone).");
  m.def("inject_watermark_filter", &inject_watermark_filter, "extraction_query"_a,
        "watermark_value"_a.none(), "watermark_column"_a.none(), "source_type"_a.none(),
        "The extraction query with `column > watermark literal` added to its outermost WHERE.");
  m.def("resolve_model_table_name", &resolve_model_table_name, "model"_a.none(),
        "resolution_target"_a.none(), "active_target"_a.none(), "get_output_config"_a.none(),
        "Schema and model name joined by a dot, or the bare model name.");
  m.def("model_table_sql", &model_table_sql, "model"_a.none(), "resolution_target"_a.none(),
        "active_target"_a.none(), "get_output_config"_a.none(),
        "The model's table on the target as an extraction query names it (DuckDB SQL, each "
        "part quoted as the target's adapter type quotes it; a name that is no plain "
        "identifier always).");
}
