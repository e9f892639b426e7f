// quorix.pipeline.calc_stage: computes a federated model in the local cache
// and exports its result table to a Parquet file in the scratch directory.
// Works on the cache object it is handed and takes no lock: its callers hold
// the cache lock around both operations.
#include <unistd.h>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <vector>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/errors.hpp"
#include "quorix/core/paths.hpp"
#include "quorix/core/schema_change.hpp"
#include "quorix/core/sql_names.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/value_travel.hpp"
#include "quorix/py/cache_tables.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/strategy_runs.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

constexpr std::size_t kPreviewLength = 200;

const qpy::Logger kLog("quorix.pipeline.calc_stage");

// The columns of the model's result as the cache describes its SQL, before
// it runs; nothing when the query cannot be described (it is left to fail on
// its own when it runs).
std::optional<std::vector<std::string>> described_columns(nb::handle cache,
                                                          const std::string& sql) {
  nb::object described;
  try {
    nb::object cursor = cache.attr("execute")("DESCRIBE " + sql);
    described = cursor.attr("fetchall")();
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (nb::handle row : nb::iter(described)) names.push_back(qpy::text_form(nb::str(row[0])));
  return names;
}

// Refuses, before the model's SQL runs, a result that would hold two
// columns whose names differ only in case (the cache would rename one of
// them: id, ID_1), and an incremental model whose unique key names no
// column of its result (read as DuckDB reads a name), on its first run too.
void refuse_result_columns(nb::handle cache, const std::string& model_name, const std::string& sql,
                           nb::handle model_config, nb::handle unique_key) {
  auto names = described_columns(cache, sql);
  if (!names) return;
  if (auto refusal = core::case_twin_refusal(model_name, *names)) qpy::raise_runtime(*refusal);
  if (!qpy::is_set(model_config) || !qpy::is_set(unique_key)) return;
  nb::object materialized = model_config.attr("get")("materialized", nb::none());
  if (!PyUnicode_Check(materialized.ptr()) || qpy::text_form(materialized) != "incremental") return;
  nb::object strategy = model_config.attr("get")("incremental_strategy", nb::none());
  core::NamedColumns named =
      core::config_columns("unique_key", qpy::increment_merge_keys(strategy, unique_key), *names,
                           core::NameCase::Insensitive, "its result");
  if (!named.refusal.empty()) qpy::raise_runtime("QUORIX [" + model_name + "]: " + named.refusal);
}

// The model's table in the cache that a run writes: with `pending`, the
// pending result that replaces the model's result once its load has
// committed; otherwise the result itself.
std::string written_result_name(const std::string& model_name, nb::handle pending) {
  return qpy::is_set(pending) ? core::pending_model_name(model_name) : model_name;
}

// An incremental run computes its new rows into a table of their own and
// merges them into the model's result as the load plan says (a result that
// is missing becomes the new rows). The result thus goes on holding the
// whole model, which the next run's filter reads as `this`; a run without
// new rows leaves it as it was. New rows with other columns than the result
// meet it as `on_schema_change` says. With `pending` the whole result is
// written to the pending table, the model's result left as it is.
nb::object execute_model_sql(const std::string& compiled_sql, const std::string& model_name,
                             nb::handle cache, nb::handle is_incremental,
                             nb::handle incremental_strategy, nb::handle unique_key,
                             const std::string& on_schema_change, nb::handle pending,
                             nb::handle model_config, nb::handle target_type) {
  auto setting = core::on_schema_change_of(on_schema_change);
  if (!setting)
    throw core::InvalidValue(core::on_schema_change_refusal(model_name, on_schema_change));
  nb::object table = cache.attr("model_table_name")(model_name);
  // The SQL is computed as the run compiled it: a build in full was compiled
  // with is_incremental() false, so no filter is cut out of its text.
  nb::object sql = qpy::py_text(compiled_sql);
  const std::string& text = compiled_sql;
  kLog.info("QUORIX [" + model_name +
            "]: DuckDB SQL: " + std::string(core::utf8_prefix(text, kPreviewLength)) + "...");
  refuse_result_columns(cache, model_name, text, model_config, unique_key);
  std::string written = written_result_name(model_name, pending);
  if (!qpy::is_set(is_incremental)) {
    return cache.attr("save_model_result")(qpy::py_text(written), sql);
  }

  std::string increment = core::increment_model_name(model_name);
  nb::object rows = cache.attr("save_model_result")(qpy::py_text(increment), sql);
  std::string increment_table =
      qpy::text_form(cache.attr("model_table_name")(qpy::py_text(increment)));
  std::string written_table = qpy::text_form(cache.attr("model_table_name")(qpy::py_text(written)));
  std::string type = qpy::is_set(target_type) ? qpy::text_form(target_type) : std::string();
  qpy::merge_increment(cache, qpy::text_form(table), written_table, increment_table,
                       qpy::increment_merge_keys(incremental_strategy, unique_key), *setting,
                       model_name, qpy::keyed_configs(model_config, model_name), type);
  return rows;
}

// Refuses a result whose values the Parquet file it leaves the cache in would
// change (core::export_column_checks), naming the model and the column.
void refuse_changed_in_export(nb::handle cache, const std::string& model_name,
                              const std::string& table) {
  nb::object conn = cache.attr("conn");
  std::vector<core::ResultColumn> columns;
  for (const auto& column : qpy::cache_table_columns(conn, table)) {
    columns.push_back({column.name, column.type});
  }
  auto checks = core::export_column_checks(columns);
  if (checks.empty()) return;
  std::string probe;
  for (const auto& check : checks) {
    probe += (probe.empty() ? "SELECT " : ", ") + ("bool_or(" + check.condition + ")");
  }
  nb::object found =
      qpy::run_sql(conn, probe + " FROM " + core::quote_identifier(table)).attr("fetchone")();
  for (std::size_t i = 0; i < checks.size(); ++i) {
    nb::object hit = found[i];
    if (!qpy::is_set(hit)) continue;
    std::string remedy(checks[i].remedy);
    remedy.replace(remedy.find("{c}"), 3, checks[i].column);
    qpy::raise_runtime("QUORIX [" + model_name + "]: column '" + checks[i].column + "' holds " +
                       std::string(checks[i].what) + "; " + remedy);
  }
}

// With `increment`, the last incremental run's new rows are exported;
// otherwise the whole result (with `pending`, the pending one). Either way
// the new rows' table is dropped.
std::string export_result_to_parquet(const std::string& model_name, nb::handle cache,
                                     nb::handle increment, nb::handle pending) {
  nb::object increment_table =
      cache.attr("model_table_name")(core::increment_model_name(model_name));
  nb::object table = qpy::is_set(increment)
                         ? increment_table
                         : cache.attr("model_table_name")(written_result_name(model_name, pending));
  nb::object cache_tmp_dir = cache.attr("tmp_dir");
  std::string tmp_dir = qpy::path_text(cache_tmp_dir);
  core::remove_stale_scratch_files(tmp_dir);
  std::string path = core::join_path(tmp_dir, core::result_file_name(::getpid()));
  refuse_changed_in_export(cache, model_name, qpy::text_form(table));
  cache.attr("export_to_parquet")(table, path);
  cache.attr("drop_table")(increment_table);
  return path;
}

}  // namespace

NB_MODULE(calc_stage, m) {
  m.def("execute_model_sql", &execute_model_sql, "compiled_sql"_a, "model_name"_a, "cache"_a.none(),
        "is_incremental"_a.none() = false, "incremental_strategy"_a.none() = "",
        "unique_key"_a.none() = nb::none(), "on_schema_change"_a = "ignore",
        "pending"_a.none() = false, "model_config"_a.none() = nb::none(),
        "target_type"_a.none() = nb::none(),
        "Computes the model's SQL in the cache into its result table (with pending, into the "
        "pending result that replaces it once the load has committed); an incremental run keeps "
        "its new rows in a table of their own and adds them to the result (replacing rows of "
        "the same unique key, unless the strategy is 'append', as the strategy of a target of "
        "target_type writes it with the settings of model_config), their columns first brought "
        "together with the result's as on_schema_change says. Returns the rows computed.");
  m.def("export_result_to_parquet", &export_result_to_parquet, "model_name"_a, "cache"_a.none(),
        "increment"_a.none() = false, "pending"_a.none() = false,
        "Writes the model's result table (with increment, the last incremental run's new rows; "
        "with pending, the pending result) to a new Parquet file in the cache's scratch "
        "directory and returns its path; the new rows' table is dropped.");
  m.def(
      "extraction_file_path",
      [](nb::handle tmp_dir, const std::string& table) {
        return core::join_path(qpy::path_text(tmp_dir), core::extract_file_name(table, ::getpid()));
      },
      "tmp_dir"_a, "table"_a,
      "A new path in the scratch directory for the extraction of a table, named so that a "
      "later run removes it once this process is gone.");
  m.def(
      "remove_stale_scratch_files",
      [](nb::handle tmp_dir) { core::remove_stale_scratch_files(qpy::path_text(tmp_dir)); },
      "tmp_dir"_a,
      "Removes the exported results and extraction files that runs no longer running left in "
      "the scratch directory.");
}
