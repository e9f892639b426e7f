// quorix.pipeline.calc_stage: computes a federated model in the local cache
// and exports its result table to a Parquet file in the scratch directory.
// Works on the cache object it is handed and takes no lock: its callers hold
// the cache lock around both operations.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/paths.hpp"
#include "quorix/core/text.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

constexpr std::size_t kPreviewLength = 200;

const qpy::Logger kLog("quorix.pipeline.calc_stage");

nb::object execute_model_sql(const std::string& compiled_sql, const std::string& model_name,
                             nb::handle cache, nb::handle is_incremental,
                             nb::handle incremental_strategy) {
  nb::object table = cache.attr("model_table_name")(model_name);
  nb::object has_result = cache.attr("has_model_result")(model_name);
  nb::module_ reshaper = quorix::py::import_module("quorix.pipeline.query_reshaper");
  nb::object sql =
      reshaper.attr("strip_stale_incremental")(compiled_sql, table, model_name, has_result);
  // Append only for "append" exactly; any other strategy replaces the table.
  bool append = qpy::is_set(is_incremental) && PyUnicode_Check(incremental_strategy.ptr()) &&
                qpy::text_form(incremental_strategy) == "append";
  std::string text = qpy::text_form(sql);
  kLog.info("QUORIX [" + model_name +
            "]: DuckDB SQL: " + std::string(core::utf8_prefix(text, kPreviewLength)) + "...");
  return cache.attr("save_model_result")(model_name, sql, "append"_a = append);
}

std::string export_result_to_parquet(const std::string& model_name, nb::handle cache) {
  nb::object table = cache.attr("model_table_name")(model_name);
  std::string tmp_dir = qpy::path_text(cache.attr("tmp_dir"));
  std::string path = core::join_path(tmp_dir, core::result_file_name());
  cache.attr("export_to_parquet")(table, path);
  return path;
}

}  // namespace

NB_MODULE(calc_stage, m) {
  m.def("execute_model_sql", &execute_model_sql, "compiled_sql"_a, "model_name"_a, "cache"_a.none(),
        "is_incremental"_a.none() = false, "incremental_strategy"_a.none() = "",
        "Computes the model's SQL in the cache into its result table (appending for an "
        "incremental run with the strategy 'append'); returns the table's row count.");
  m.def("export_result_to_parquet", &export_result_to_parquet, "model_name"_a, "cache"_a.none(),
        "Writes the model's result table to a new Parquet file in the cache's scratch directory "
        "and returns its path.");
}
