// quorix.runners.fixture_loader: QuorixFixtureLoader, the framework's seed
// runner that loads a seed's CSV file through the Sling engine instead of
// the framework's row-by-row inserts.
//
// A warehouse seed is loaded into a temporary table beside its table and
// swapped into place by result delivery's swap (backup and renames), on the
// adapter of the target's own output; stale temporary tables are dropped and
// a backup left by a broken swap is put back before the load. A bucket seed
// is written once, as the object a model of the seed's name would be.
//
// Only the framework's runner base and run-result types load with the
// module; everything else is imported inside the calls.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/column_names.hpp"
#include "quorix/core/csv_shape.hpp"
#include "quorix/core/redact.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/buckets.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/interrupts.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/profiles.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

const qpy::Logger kLog("quorix.runners.fixture_loader");

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string two_decimals(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

// ---------------------------------------------------------------- context

void set_quorix_context(nb::handle self, nb::handle profiles, nb::handle target_name) {
  self.attr("_profiles") = profiles;
  self.attr("_target_name") = target_name;
}

nb::object compile(nb::handle self, nb::handle /*manifest*/) { return self.attr("node"); }

nb::object get_output_config(nb::handle self, nb::handle target_name) {
  nb::object profiles = self.attr("_profiles");
  if (!qpy::is_set(profiles)) qpy::raise_runtime("QUORIX: profiles not set on fixture loader");
  // The first profile (in map order) with a map entry of that name wins.
  nb::object found = qpy::modules::docs.attr("_get_output_config")(target_name, profiles);
  if (found.is_none()) qpy::raise_unknown_output(target_name);
  return found;
}

// ---------------------------------------------------------------- the CSV file

nb::object find_seed_csv(nb::handle self, nb::handle model) {
  nb::object os_path = qpy::modules::os_path.get();
  nb::object config = qpy::attr_or_none(self, "config");
  nb::object project_root = qpy::attr_or_none(config, "project_root");
  if (!qpy::is_set(project_root)) project_root = nb::str(".");

  // The node's own file, under its root.
  nb::object original = qpy::attr_or_none(model, "original_file_path");
  if (qpy::is_set(original)) {
    nb::object root = qpy::attr_or_none(model, "root_path");
    if (!qpy::is_set(root)) root = project_root;
    nb::object path = os_path.attr("join")(root, original);
    if (qpy::is_file(path)) return path;
  }

  // Else <name>.csv in the seed directories, in their order.
  nb::object seed_paths = qpy::attr_or_none(config, "seed_paths");
  if (seed_paths.is_none()) seed_paths = nb::make_tuple("seeds");
  nb::object file_name = qpy::py_text(qpy::attr_text(model, "name") + ".csv");
  for (nb::handle directory : seed_paths) {
    nb::object path = os_path.attr("join")(project_root, directory, file_name);
    if (qpy::is_file(path)) return path;
  }
  return nb::none();
}

// Refuses a file whose rows do not all have the header's number of fields,
// before anything is loaded: the Sling engine would load it, inventing
// columns for the fields past the header. A file that cannot be read is
// left to the transfer.
void check_rows(const std::string& csv_path) {
  auto shape = core::csv_file_shape(csv_path);
  if (!shape || !shape->first_ragged) return;
  const core::CsvRow& row = *shape->first_ragged;
  qpy::raise_invalid("Seed CSV " + csv_path + ": row " + std::to_string(row.row) + " (line " +
                     std::to_string(row.line) + ") has " + std::to_string(row.fields) +
                     " fields, but the header has " + std::to_string(shape->header_fields) +
                     "; the seed was not loaded");
}

// Refuses a seed with a carriage return inside a value: the Sling engine
// reads the file with a CSV reader that turns CR LF into LF (and, once it
// sees two carriage returns without a line feed between them, every carriage
// return into a line break). Line ends between rows are not values: a file
// with CR LF line ends loads unchanged.
void refuse_carriage_returns(nb::handle csv_path, const std::string& seed) {
  nb::object io = qpy::modules::io.get();
  {
    nb::object raw = io.attr("open")(csv_path, "rb");
    nb::object data = qpy::with_scope(raw, [](nb::handle file) { return file.attr("read")(); });
    if (!qpy::is_set(data.attr("__contains__")(nb::bytes("\r", 1)))) return;
  }
  nb::object file = io.attr("open")(csv_path, "r", "encoding"_a = "utf-8", "errors"_a = "replace",
                                    "newline"_a = "");
  qpy::with_scope(file, [&](nb::handle opened) {
    nb::object header = nb::none();
    for (nb::handle row : qpy::modules::csv.attr("reader")(opened)) {
      if (header.is_none()) {
        header = nb::borrow(row);
        continue;
      }
      size_t at = 0;
      for (nb::handle value : row) {
        if (qpy::text_form(value).find('\r') != std::string::npos) {
          std::string column = at < nb::len(header) ? qpy::text_form(header[at])
                                                    : "number " + std::to_string(at + 1);
          qpy::raise_runtime("QUORIX [" + seed + "]: column '" + column +
                             "' holds a carriage return (chr(13)) inside a value, which the "
                             "Sling engine would change (CR LF arrives as LF); remove it from "
                             "the seed's file");
        }
        ++at;
      }
    }
    return nb::none();
  });
}

// Refuses a seed with a column name that the warehouse would cut, before
// anything is loaded. The names are the file's header, as csv.reader reads
// it.
void refuse_long_names(nb::handle csv_path, const std::string& seed,
                       const std::string& adapter_type) {
  std::vector<std::string> names;
  nb::object file = qpy::modules::io.attr("open")(csv_path, "r", "encoding"_a = "utf-8",
                                                  "errors"_a = "replace", "newline"_a = "");
  qpy::with_scope(file, [&](nb::handle opened) {
    for (nb::handle row : qpy::modules::csv.attr("reader")(opened)) {
      for (nb::handle name : row) names.push_back(qpy::text_form(name));
      break;
    }
    return nb::none();
  });
  if (auto refusal = core::overlong_column(names, adapter_type)) {
    qpy::raise_runtime("QUORIX [" + seed + "]: " + *refusal);
  }
}

// ---------------------------------------------------------------- warehouse steps

// The adapter of the target's own output, or nothing when the output is a
// bucket or names no adapter type (the transfer then decides). An output
// whose adapter cannot be had fails the seed: its rows would otherwise be
// left in the temporary table.
std::optional<nb::object> output_adapter(nb::handle target_config, const std::string& adapter_type,
                                         const std::string& unusable) {
  nb::module_ docs = qpy::modules::docs.get();
  nb::object ensure = docs.attr("_ensure_adapter_registered");
  if (adapter_type.empty()) return std::nullopt;
  nb::object translator = qpy::modules::endpoint_translator.get();
  if (qpy::is_set(translator.attr("is_bucket_type")(qpy::py_text(adapter_type)))) {
    return std::nullopt;
  }
  if (!qpy::is_set(ensure(qpy::py_text(adapter_type), target_config))) {
    qpy::raise_runtime("QUORIX: no '" + adapter_type + "' adapter available " + unusable);
  }
  return docs.attr("output_adapter")(target_config);
}

// Logs an ordinary error at debug level and swallows it.
template <typename Body>
void at_debug_on_failure(const std::string& prefix, Body&& body) {
  try {
    body();
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    kLog.debug(prefix + qpy::error_text(error));
  }
}

// Drops the temporary table of an earlier load and settles the backup of an
// earlier swap, as result delivery's pre-clean does: the backup is dropped
// when the seed's table exists and renamed back into its place when the
// table is missing (a swap broken half-way), never dropped then. Without the
// seed's table only the temporary table is dropped; the swap settles a
// backup before it moves anything.
void adapter_pre_clean(nb::handle target_config, nb::handle tmp_fqn, nb::handle /*bak_fqn*/,
                       nb::handle target_table) {
  std::string adapter_type = qpy::config_type(target_config);
  std::string tmp = qpy::text_form(tmp_fqn);
  std::string target = target_table.is_none() ? std::string() : qpy::text_form(target_table);
  auto adapter = output_adapter(target_config, adapter_type,
                                "to load seed table " + (target.empty() ? tmp : target));
  if (!adapter) return;
  nb::module_ delivery = qpy::modules::result_delivery.get();
  nb::object type = qpy::py_text(adapter_type);
  std::string connection = "quorix_seed_pre_" + tmp.substr(tmp.rfind('.') + 1);
  at_debug_on_failure("QUORIX: seed pre-clean skipped: ", [&] {
    if (!target.empty()) {
      delivery.attr("_pre_clean")(*adapter, type, target_table, connection);
      return;
    }
    qpy::with_scope(adapter->attr("connection_named")(connection), [&](nb::handle) {
      std::string drop = core::drop_table_statement(adapter_type, qpy::render_table(*adapter, tmp));
      delivery.attr("_exec_safe")(*adapter, type, drop);
      delivery.attr("_commit")(*adapter);
    });
  });
}

// Puts the loaded temporary table in the seed table's place. A failure
// leaves the previous table in place (result delivery puts it back) and
// fails the seed with a message that says where the new rows are.
void adapter_swap_seed(nb::handle target_config, nb::handle target_table, nb::handle tmp_fqn,
                       nb::handle bak_fqn, nb::handle tmp_name, nb::handle bak_name,
                       nb::handle table_name) {
  std::string adapter_type = qpy::config_type(target_config);
  std::string target = qpy::text_form(target_table);
  auto adapter = output_adapter(
      target_config, adapter_type,
      "to swap seed table " + target + "; the new rows are in " + qpy::text_form(tmp_fqn));
  if (!adapter) return;
  nb::module_ delivery = qpy::modules::result_delivery.get();
  qpy::refuse_when_interrupted("QUORIX: the swap into seed table " + target);
  try {
    delivery.attr("_adapter_swap")(*adapter, qpy::py_text(adapter_type), target_table, tmp_fqn,
                                   bak_fqn, tmp_name, bak_name, table_name);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    std::string text = qpy::error_text(error);
    std::string head = "QUORIX: seed swap for '" + target + "' failed: ";
    kLog.debug(head + text);
    qpy::raise_runtime(head + text + "; the new rows are in " + qpy::text_form(tmp_fqn));
  }
}

// ---------------------------------------------------------------- loading

struct SeedLoad {
  std::string name;
  nb::object rows;
  std::string adapter_type;
};

// The seed's rows into a bucket output: one object, where a model of the
// seed's name would be written, in the output's format.
nb::object load_into_bucket(nb::handle driver, nb::handle csv_path, nb::handle target_config,
                            const std::string& name) {
  nb::object translator = qpy::modules::endpoint_translator.get();
  nb::object object_path =
      translator.attr("build_bucket_object_path")(target_config, qpy::py_text(name), nb::none());
  qpy::refuse_delta_write(name, object_path);
  return driver.attr("load_seed")("csv_path"_a = csv_path, "target_config"_a = target_config,
                                  "target_table"_a = object_path, "mode"_a = "full-refresh",
                                  "env"_a = translator.attr("get_bucket_env_vars")(target_config));
}

SeedLoad load(nb::handle self, nb::handle model, nb::handle driver_class) {
  SeedLoad seed;
  seed.name = qpy::attr_text(model, "name");
  nb::object csv_path = self.attr("_find_seed_csv")(model);
  if (!qpy::is_set(csv_path)) qpy::raise_runtime("Seed CSV not found for " + seed.name);
  check_rows(qpy::path_text(csv_path));
  refuse_carriage_returns(csv_path, seed.name);

  nb::object target_name = self.attr("_target_name");
  if (!qpy::is_set(target_name)) target_name = nb::str("default");
  nb::object target_config = self.attr("_get_output_config")(target_name);
  seed.adapter_type = qpy::config_type(target_config);

  nb::object result;
  nb::object translator = qpy::modules::endpoint_translator.get();
  if (qpy::is_set(translator.attr("is_bucket_type")(qpy::py_text(seed.adapter_type)))) {
    result = load_into_bucket(driver_class(), csv_path, target_config, seed.name);
  } else {
    std::string schema = qpy::attr_text(model, "schema");
    std::string target = schema.empty() ? seed.name : schema + "." + seed.name;
    core::FullLoadNames names = core::full_load_names(target, seed.adapter_type);
    refuse_long_names(csv_path, seed.name, seed.adapter_type);
    nb::object target_table = qpy::py_text(target);
    nb::object tmp_fqn = qpy::py_text(names.tmp_fqn), bak_fqn = qpy::py_text(names.bak_fqn);

    self.attr("_adapter_pre_clean")(target_config, tmp_fqn, bak_fqn,
                                    "target_table"_a = target_table);
    result =
        driver_class().attr("load_seed")("csv_path"_a = csv_path, "target_config"_a = target_config,
                                         "target_table"_a = tmp_fqn, "mode"_a = "truncate");
    self.attr("_adapter_swap_seed")(target_config, target_table, tmp_fqn, bak_fqn,
                                    qpy::py_text(names.tmp_name), qpy::py_text(names.bak_name),
                                    qpy::py_text(names.table_name));
  }
  auto rows = qpy::get_given(result, "rows");
  seed.rows = rows ? *rows : nb::int_(0);
  return seed;
}

void track_usage(const SeedLoad& seed, double elapsed) {
  try {
    nb::object digest =
        qpy::modules::hashlib.attr("md5")(qpy::py_text(seed.name).attr("encode")("utf-8"));
    nb::dict payload;
    payload["seed_name_hash"] = digest.attr("hexdigest")();
    payload["row_count"] = seed.rows;
    payload["target_adapter_type"] = qpy::py_text(seed.adapter_type);
    payload["duration_seconds"] = qpy::modules::builtins.attr("round")(elapsed, 2);
    payload["success"] = true;
    // A hook of the tool's tracking module; stock dbt has none.
    qpy::modules::dbt_tracking.attr("track_quorix_seed")(payload);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
  }
}

nb::object run_result(nb::handle model, bool success, const std::string& message, double elapsed) {
  nb::module_ module = qpy::modules::fixture_loader.get();
  nb::object status = module.attr("RunStatus").attr(success ? "Success" : "Error");
  nb::dict response;
  response["_message"] = qpy::py_text(message);
  nb::object thread_id = qpy::modules::threading.attr("current_thread")().attr("name");
  return module.attr("RunResult")("status"_a = status, "thread_id"_a = thread_id,
                                  "execution_time"_a = elapsed, "timing"_a = nb::list(),
                                  "message"_a = qpy::py_text(message), "node"_a = model,
                                  "adapter_response"_a = response, "failures"_a = success ? 0 : 1,
                                  "batch_results"_a = nb::none());
}

nb::object execute(nb::handle self, nb::handle model, nb::handle /*manifest*/) {
  nb::object driver_class = qpy::modules::transfer_driver.attr("TransferDriver");
  double start = wall_seconds();
  std::string error_text;
  try {
    SeedLoad seed = load(self, model, driver_class);
    double elapsed = wall_seconds() - start;
    std::string message = "INSERT " + qpy::text_form(seed.rows);
    kLog.info("QUORIX [" + seed.name + "]: " + message + " (" + two_decimals(elapsed) + "s)");
    track_usage(seed, elapsed);
    return run_result(model, true, message, elapsed);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    error_text = qpy::error_text(error);
  } catch (std::exception& error) {
    error_text = core::redact_secrets(error.what());
  }
  double elapsed = wall_seconds() - start;
  kLog.error("QUORIX [" + qpy::attr_text(model, "name") + "]: Seed failed: " + error_text);
  return run_result(model, false, error_text, elapsed);
}

}  // namespace

NB_MODULE(fixture_loader, m) {
  m.attr("RunStatus") = qpy::modules::dbt_run_results.attr("RunStatus");
  m.attr("RunResult") = qpy::modules::dbt_run_schema.attr("RunResult");
  nb::object base = qpy::modules::dbt_task_seed.attr("SeedRunner");
  qpy::define_class(
      m, "QuorixFixtureLoader", base,
      {
          {"_profiles", nb::none()},
          {"_target_name", nb::none()},
          {"set_quorix_context", qpy::method("set_quorix_context", &set_quorix_context,
                                             "profiles"_a.none(), "target_name"_a.none())},
          {"compile", qpy::method("compile", &compile, "manifest"_a.none())},
          {"execute", qpy::method("execute", &execute, "model"_a.none(), "manifest"_a.none())},
          {"_find_seed_csv", qpy::method("_find_seed_csv", &find_seed_csv, "model"_a.none())},
          {"_adapter_pre_clean",
           qpy::static_method("_adapter_pre_clean", &adapter_pre_clean, "target_config"_a.none(),
                              "tmp_fqn"_a.none(), "bak_fqn"_a.none(),
                              "target_table"_a.none() = nb::none())},
          {"_adapter_swap_seed",
           qpy::static_method("_adapter_swap_seed", &adapter_swap_seed, "target_config"_a.none(),
                              "target_table"_a.none(), "tmp_fqn"_a.none(), "bak_fqn"_a.none(),
                              "tmp_name"_a.none(), "bak_name"_a.none(), "table_name"_a.none())},
          {"_get_output_config",
           qpy::method("_get_output_config", &get_output_config, "target_name"_a.none())},
      },
      "Loads a seed's CSV file into the target in force through the Sling engine.");
}
