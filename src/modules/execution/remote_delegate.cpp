// quorix.execution.remote_delegate: runs a SQL model whose inputs all live on
// its own target, a warehouse other than the default target, on that
// warehouse. The model's source references are rendered in the target
// adapter's quoting, the result is created under the temporary name beside
// the model's table, counted, and swapped into place through result
// delivery's swap, so that the previous table survives every failure before
// the swap. When no adapter can be had for the target, or any step fails,
// the whole model goes to the federated engine once, with the same context;
// only a failure of the warehouse on the model's data (a division by zero, a
// violated constraint) fails the model instead.
//
// Every statement runs on the adapter built for the model's own output (the
// framework's factory holds one adapter per adapter type, which reaches
// whichever database of that type registered first), and names its tables
// as that adapter renders them.
#include <nanobind/nanobind.h>

#include <chrono>
#include <optional>
#include <string>

#include "quorix/core/pushdown_sql.hpp"
#include "quorix/core/redact.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/adapters.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/strategy_runs.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;
namespace mods = quorix::py::modules;
using qpy::attr_or_none;
using qpy::attr_text;
using qpy::py_text;
using qpy::text_form;

namespace {

const qpy::Logger kLog("quorix.execution.remote_delegate");

// ---------------------------------------------------------------- adapter

// The output config without the keys that begin with "_" (the engine's own
// annotations, which no credentials class takes), in the config's order.
nb::dict clean_config(nb::handle output_config) {
  nb::dict clean;
  for (nb::handle item : nb::iter(output_config.attr("items")())) {
    nb::object key = item[0];
    if (text_form(key).starts_with("_")) continue;
    nb::object value = item[1];
    clean[key] = value;
  }
  return clean;
}

// _get_adapter(adapter_type, output_config): the adapter of the model's own
// output, or None when none can be had.
nb::object get_adapter(nb::handle /*self*/, nb::handle adapter_type, nb::handle output_config) {
  nb::object factory = mods::dbt_adapter_factory.attr("FACTORY");
  std::string type = text_form(adapter_type);
  std::string reason;
  try {
    nb::object credentials_class = factory.attr("load_plugin")(adapter_type);
    nb::dict clean = clean_config(output_config);
    try {
      credentials_class.attr("from_dict")(clean);
    } catch (nb::python_error& error) {
      // The validation's text quotes the offending value, a password among
      // them: only the kind of error is shown.
      if (!qpy::is_ordinary(error)) throw;
      qpy::raise_runtime("the settings of this output do not make valid credentials (" +
                         qpy::error_kind(error) + ")");
    }
    return mods::docs.attr("output_adapter")(clean);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    reason = qpy::error_text(error);
  } catch (core::RuntimeFailure& error) {
    reason = error.what();
  }
  kLog.debug("Could not load adapter '" + type + "': " + reason);
  return nb::none();
}

// ---------------------------------------------------------------- statements

void run_statement(nb::handle adapter, const std::string& sql) {
  // Inside a transaction that the framework knows of, so that its commit
  // applies to it.
  adapter.attr("execute")(py_text(sql), "auto_begin"_a = true);
}

// _drop_and_create(adapter, table, sql, adapter_type), a static method.
void drop_and_create(nb::handle adapter, nb::handle table, nb::handle sql,
                     nb::handle adapter_type) {
  std::string type = text_form(adapter_type);
  std::string name = text_form(table);
  core::PushdownDrop drop = core::pushdown_drop(type, name);
  try {
    run_statement(adapter, drop.sql);
  } catch (nb::python_error& error) {
    if (!drop.ignore_errors || !qpy::is_ordinary(error)) throw;
  }
  run_statement(adapter, core::pushdown_create(type, name, text_form(sql)));
}

// The first value of the first row of a fetched (response, table) pair; 0
// for an empty table.
nb::object first_count(nb::handle answer) {
  if (!PySequence_Check(answer.ptr()) || nb::len(answer) != 2) {
    qpy::raise_runtime("the row count query gave no (response, table) pair");
  }
  nb::object table = answer[1];
  nb::object rows = quorix::py::attr_or(table, "rows", table);
  if (nb::len(rows) == 0) return nb::int_(0);
  // Warehouses answer COUNT(*) as integers or decimals.
  nb::object value = rows[0][0];
  return mods::builtins.attr("int")(value);
}

// ---------------------------------------------------------------- sources

// _collect_source_nodes(model, manifest): (database, schema, identifier) of
// every source the model reads, in the order of its dependencies.
nb::list collect_source_nodes(nb::handle /*self*/, nb::handle model, nb::handle manifest) {
  nb::list triples;
  for (const qpy::SourceNode& source : qpy::model_sources(model, manifest)) {
    triples.append(source.render_parts());
  }
  return triples;
}

// ---------------------------------------------------------------- run

nb::object fallback_to_extraction(nb::handle self, nb::handle model, nb::handle manifest) {
  nb::object federated = mods::federated_engine.attr("FederatedEngineStrategy");
  nb::object ctx = self.attr("ctx");
  return federated(ctx).attr("execute")(model, manifest);
}

// Builds the model on its target; nothing when no adapter can be had.
std::optional<nb::object> push_down(nb::handle self, nb::handle model, nb::handle manifest,
                                    nb::handle resolution, nb::handle rerender,
                                    const std::string& model_name, std::string& type,
                                    std::chrono::steady_clock::time_point start) {
  nb::object ctx = self.attr("ctx");
  nb::object target = resolution.attr("target");
  nb::object output = ctx.attr("credential_catalog").attr("get_output_config")(target);
  type = qpy::config_type(output);
  nb::str adapter_type = py_text(type);

  nb::object adapter = self.attr("_get_adapter")(adapter_type, output);
  if (adapter.is_none()) {
    kLog.info("QUORIX [" + model_name + "]: could not load adapter for '" +
              text_form(adapter_type) + "', falling back to extraction");
    return std::nullopt;
  }

  std::string compiled = attr_text(model, "compiled_code");
  if (compiled.empty()) qpy::raise_runtime("Model " + model_name + " has no compiled SQL");
  nb::object sources = self.attr("_collect_source_nodes")(model, manifest);
  nb::object sql = rerender(py_text(compiled), sources, adapter_type);

  // The new table is built beside the model's table and replaces it only
  // once it is complete.
  std::string table = text_form(self.attr("_model_table_name")(model));
  core::FullLoadNames names = core::full_load_names(table, text_form(adapter_type));
  nb::str tmp_table = py_text(qpy::render_table(adapter, names.tmp_fqn));
  nb::object swap = mods::result_delivery.attr("_adapter_swap");
  nb::object rows;
  nb::object scope = adapter.attr("connection_named")(py_text("quorix_pushdown_" + model_name));
  qpy::with_scope(scope, [&](nb::handle) {
    // The drop below may fail unheeded: a target that refuses the
    // connection fails here, with the server's cause.
    qpy::open_thread_connection(adapter);
    self.attr("_drop_and_create")(adapter, tmp_table, sql, adapter_type);
    rows =
        first_count(adapter.attr("execute")(py_text(core::pushdown_row_count(text_form(tmp_table))),
                                            "auto_begin"_a = true, "fetch"_a = true));
    // A commit that fails leaves no table behind: that is a failure.
    adapter.attr("commit_if_has_connection")();
    // The swap keeps the previous table until the new one is in place and
    // puts it back when it fails (and then raises). Its own named scope
    // takes over this connection and closes it.
    swap(adapter, adapter_type, py_text(table), py_text(names.tmp_fqn), py_text(names.bak_fqn),
         py_text(names.tmp_name), py_text(names.bak_name), py_text(names.table_name));
  });

  double elapsed = qpy::seconds_since(start);
  nb::list source_types;
  source_types.append(adapter_type);
  self.attr("_track_extraction")(model, "remote_delegate", source_types, adapter_type, false, rows,
                                 elapsed, true);
  nb::object run_status = mods::remote_delegate.attr("RunStatus");
  nb::object success = run_status.attr("Success");
  return self.attr("_make_result")(model, success, py_text("SELECT " + text_form(rows)), elapsed,
                                   rows);
}

nb::object execute(nb::handle self, nb::handle model, nb::handle manifest) {
  nb::object rerender = mods::warehouse_link.attr("rerender_source_refs");
  nb::object resolution = self.attr("ctx").attr("resolution");
  auto start = std::chrono::steady_clock::now();

  std::string model_name, adapter_type;
  std::optional<std::string> failure;
  try {
    model_name = attr_text(model, "name");
    auto result =
        push_down(self, model, manifest, resolution, rerender, model_name, adapter_type, start);
    if (result) return *result;
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    kLog.debug("QUORIX [" + model_name + "]: adapter pushdown error: " + qpy::error_text(error));
    qpy::DriverError driver = qpy::driver_error(error);
    // The warehouse ran the model and failed on its data: that is the
    // model's failure, which the cache must not answer with rows of its own.
    if (core::is_data_error(adapter_type, driver.sqlstate)) {
      return qpy::failed_run_result(self, model, {"Model", mods::remote_delegate, kLog}, start,
                                    "Database Error: " + driver.first_line);
    }
    failure = driver.first_line;
  } catch (std::exception& error) {
    failure = core::redact_secrets(error.what());
  }
  if (failure) {
    kLog.warning("QUORIX [" + model_name + "]: adapter pushdown failed (" + *failure +
                 "), falling back to extraction");
  }
  // Outside the guarded block: what the fallback raises is not followed by
  // a second fallback.
  nb::object result = self.attr("_fallback_to_extraction")(model, manifest);
  if (!failure) return result;
  // When the fallback fails as well (mostly: the cache cannot parse the
  // warehouse's SQL), the model failed on the warehouse's error; what the
  // fallback said goes to the debug log.
  nb::object status = attr_or_none(result, "status");
  nb::object run_status = mods::remote_delegate.attr("RunStatus");
  nb::object error_status = run_status.attr("Error");
  if (!status.equal(error_status)) return result;
  nb::object fallback_message = attr_or_none(result, "message");
  kLog.debug("QUORIX [" + model_name + "]: the extraction fallback failed too: " +
             (qpy::is_set(fallback_message) ? text_form(fallback_message) : std::string()));
  return qpy::failed_run_result(self, model, {"Model", mods::remote_delegate, kLog}, start,
                                "Database Error: " + *failure);
}

}  // namespace

NB_MODULE(remote_delegate, m) {
  m.attr("RunStatus") = mods::dbt_run_results.attr("RunStatus");
  m.attr("RunResult") = mods::dbt_run_schema.attr("RunResult");
  nb::object base = mods::execution_base.attr("ExecutionStrategy");
  quorix::py::define_class(
      m, "RemoteDelegateStrategy", base,
      {
          {"execute",
           quorix::py::method("execute", &execute, "model"_a.none(), "manifest"_a.none())},
          {"_get_adapter", quorix::py::method("_get_adapter", &get_adapter, "adapter_type"_a.none(),
                                              "output_config"_a.none())},
          {"_fallback_to_extraction",
           quorix::py::method("_fallback_to_extraction", &fallback_to_extraction, "model"_a.none(),
                              "manifest"_a.none())},
          {"_collect_source_nodes",
           quorix::py::method("_collect_source_nodes", &collect_source_nodes, "model"_a.none(),
                              "manifest"_a.none())},
          {"_drop_and_create",
           quorix::py::static_method("_drop_and_create", &drop_and_create, "adapter"_a.none(),
                                     "table"_a.none(), "sql"_a.none(), "adapter_type"_a.none())},
      },
      "Runs a model on its own target warehouse, falling back to the federated engine.");
}
