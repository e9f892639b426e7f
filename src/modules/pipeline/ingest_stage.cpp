// quorix.pipeline.ingest_stage: the cache lock protocol of a federated model
// run. Takes the cache type's process-wide lock, opens the cache (retrying
// while another process holds the database file), loads the extraction's
// Parquet files (a source's columns under snake_case names, an upstream
// model's or seed's under their own), deletes them, and returns with
// the lock held; after a failure the files are gone and the lock is free.
// An extraction's path may be a directory of Parquet files: it is loaded as
// one table and removed whole.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/files.hpp"
#include "quorix/core/value_travel.hpp"
#include "quorix/py/buckets.hpp"
#include "quorix/py/cache_tables.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace qpy = quorix::py;
namespace core = quorix::core;

namespace {

constexpr int kOpenAttempts = 5;
constexpr const char* kLockConflict = "Could not set lock";

const qpy::Logger kLog("quorix.pipeline.ingest_stage");

// The cache type's lock, through the type and never through a cache object.
nb::object file_lock() {
  return quorix::py::modules::local_vault.attr("LocalVault").attr("_file_lock");
}

void release_lock() { file_lock().attr("release")(); }

void release_lock_safe() {
  try {
    release_lock();
  } catch (nb::python_error& error) {
    // threading.Lock reports the release of a free lock as RuntimeError.
    if (!error.matches(PyExc_RuntimeError)) throw;
  }
}

// Columns that travelled in another form (the extraction's path says which)
// are cast back to their own types as the table is created in the cache,
// which holds every DuckDB type (a Parquet file does not).
std::int64_t ingest_and_normalize(nb::handle cache, nb::handle parquet_path,
                                  const std::string& table_name) {
  nb::object conn = cache.attr("conn");
  std::string path = qpy::path_text(parquet_path);
  nb::object as_text = qpy::attr_or_none(parquet_path, "as_text");
  // A model's table copied from its target keeps its columns' names.
  bool keep_names = qpy::is_set(qpy::attr_or_none(parquet_path, "keep_names"));
  if (!qpy::is_set(as_text)) {
    if (!keep_names) return qpy::ingest_parquet_file(conn, path, table_name);
    qpy::run_sql(conn, core::create_from_parquet_sql(table_name, path));
    return qpy::count_rows(conn, table_name);
  }
  // Read and cast back in one pass: the table is written once.
  nb::object what = qpy::attr_or_none(parquet_path, "what");
  nb::str table = qpy::py_text(table_name);
  nb::str relation = qpy::py_text(core::read_parquet_path(path));
  qpy::modules::extraction_service.attr("create_cast_back_table")(conn, table, relation, as_text,
                                                                  what);
  if (!keep_names) qpy::snake_case_columns(conn, table_name);
  return qpy::count_rows(conn, table_name);
}

// ensure_created, up to five attempts while DuckDB reports the file lock of
// another process. The waits go through time.sleep, which lets the
// interpreter's other threads run (and lets tests shorten them).
void open_cache(nb::handle cache, const std::string& prefix) {
  for (int attempt = 1;; ++attempt) {
    try {
      cache.attr("ensure_created")();
      return;
    } catch (nb::python_error& error) {
      bool conflict = qpy::error_text(error).find(kLockConflict) != std::string::npos;
      if (!conflict || attempt >= kOpenAttempts) throw;
      kLog.info(prefix + "DuckDB locked, retrying (" + std::to_string(attempt) + "/" +
                std::to_string(kOpenAttempts) + ")...");
      quorix::py::modules::time.attr("sleep")(2 * attempt);
    }
  }
}

void delete_files(const std::vector<nb::object>& paths) {
  for (const auto& path : paths) {
    try {
      // A missing file or no permission: ignored.
      core::remove_quietly(qpy::path_text(path));
    } catch (nb::python_error& error) {
      if (!error.matches(PyExc_Exception)) throw;  // not a path at all: nothing to delete
    }
  }
}

void ingest_parquets_locked(nb::handle temp_files, nb::handle cache,
                            const std::string& model_name) {
  std::string prefix = "QUORIX [" + model_name + "]: ";
  std::vector<std::pair<nb::object, nb::object>> items;
  for (nb::handle item : temp_files.attr("items")()) {
    items.emplace_back(nb::borrow(item[0]), nb::borrow(item[1]));
  }
  std::vector<nb::object> paths;
  for (nb::handle path : temp_files.attr("values")()) paths.push_back(nb::borrow(path));

  // On failure the guard frees the lock after the files are deleted.
  qpy::LockGuard held(file_lock());
  try {
    open_cache(cache, prefix);
    for (const auto& [table, path] : items) {
      std::string table_name = qpy::text_form(table);
      std::int64_t rows = ingest_and_normalize(cache, path, table_name);
      kLog.info(prefix + "ingested " + table_name + " (" + std::to_string(rows) + " rows)");
    }
  } catch (...) {
    delete_files(paths);
    throw;
  }
  delete_files(paths);
  held.hand_over();  // the caller releases it (release_lock)
}

// How a source column of `type_name` travels (source expression, DuckDB cast
// back, "{c}" the quoted column in both; the rule of values that decide the
// cast back, or ""; the refusal of a column the engine cannot carry, or "";
// whether the signs of its real zeros are probed first), or None when it
// travels as it is.
nb::object source_travel(const std::string& adapter_type, const std::string& type_name,
                         bool negative_zeros, bool positive_zeros) {
  auto travel = core::source_travel(adapter_type, type_name, {negative_zeros, positive_zeros});
  if (!travel) return nb::none();
  return nb::make_tuple(qpy::py_text(travel->source_sql), qpy::py_text(travel->cast_back),
                        qpy::py_text(core::cast_rule_name(travel->rule)),
                        qpy::py_text(travel->refusal), travel->probes_real_zeros);
}

nb::str unmarked_sql(const std::string& column_sql) {
  return qpy::py_text(core::unmarked_sql(column_sql));
}

nb::str declared_decimal_cast(const std::string& column_sql, const std::string& type_name) {
  return qpy::py_text(core::declared_decimal_cast(column_sql, type_name));
}

nb::tuple numeric_cast_back(const std::string& column_sql, const std::string& type_name,
                            bool specials, int whole, int scale, int significant) {
  core::NumericCast cast =
      core::numeric_cast_back(column_sql, type_name, {specials, whole, scale, significant});
  return nb::make_tuple(qpy::py_text(cast.cast), qpy::py_text(cast.refusal));
}

nb::tuple storage_class_cast_back(const std::string& column_sql, bool integer, bool real, bool text,
                                  bool blob, bool wide_integer, const std::string& type_name) {
  core::NumericCast cast = core::storage_class_cast_back(
      column_sql, {integer, real, text, blob, wide_integer}, type_name);
  return nb::make_tuple(qpy::py_text(cast.cast), qpy::py_text(cast.refusal));
}

nb::object case_twin_columns(nb::handle names) {
  std::vector<core::ResultColumn> columns;
  for (nb::handle name : nb::iter(names)) columns.push_back({qpy::text_form(name), ""});
  auto twins = core::case_twin_columns(columns);
  if (!twins) return nb::none();
  return nb::make_tuple(qpy::py_text(twins->first), qpy::py_text(twins->second));
}

nb::object snake_twin_columns(nb::handle names) {
  std::vector<std::string> columns;
  for (nb::handle name : nb::iter(names)) columns.push_back(qpy::text_form(name));
  auto twins = core::snake_twin_columns(columns, qpy::unicode_lower);
  if (!twins) return nb::none();
  return nb::make_tuple(qpy::py_text(twins->first), qpy::py_text(twins->second),
                        qpy::py_text(twins->form));
}

}  // namespace

NB_MODULE(ingest_stage, m) {
  m.def("ingest_parquets_locked", &ingest_parquets_locked, "temp_files"_a, "cache"_a.none(),
        "model_name"_a = "",
        "Takes the cache lock, opens the cache and loads each Parquet file of `temp_files` "
        "(cache table -> path) into its table; the files are deleted. Returns holding the lock; "
        "on failure the lock is released and the error propagates.");
  m.def("_ingest_and_normalize", &ingest_and_normalize, "cache"_a.none(), "parquet_path"_a,
        "table_name"_a);
  m.def("source_travel", &source_travel, "adapter_type"_a, "type_name"_a,
        "negative_zeros"_a = false, "positive_zeros"_a = false,
        "How a source column of the type travels: (source expression, DuckDB cast back, rule "
        "of the values that decide the cast back or '', refusal or '', whether the signs of "
        "its real zeros are probed and given as `negative_zeros` and `positive_zeros`), '{c}' "
        "standing for the quoted column, or None when it travels as it is.");
  m.def("case_twin_columns", &case_twin_columns, "names"_a,
        "The first two of the column names that differ only in case, which the cache does not "
        "hold apart, or None.");
  m.def("snake_twin_columns", &snake_twin_columns, "names"_a,
        "The first two of the column names that take one snake_case name in the cache, and "
        "that name, or None.");
  m.def("unmarked_sql", &unmarked_sql, "column_sql"_a,
        "What arrived in a column that travelled in another form, without its leading mark.");
  m.def("numeric_cast_back", &numeric_cast_back, "column_sql"_a, "type_name"_a, "specials"_a,
        "whole"_a, "scale"_a, "significant"_a,
        "The cast back of a numeric column that travelled as text, from what its values hold: "
        "(cast, refusal), one of them empty.");
  m.def("storage_class_cast_back", &storage_class_cast_back, "column_sql"_a, "integer"_a, "real"_a,
        "text"_a, "blob"_a, "wide_integer"_a, "type_name"_a = "",
        "The cast back of a SQLite column whose values decide its type, from the storage "
        "classes among them and its declared type: (cast, refusal), one of them empty.");
  m.def("declared_decimal_cast", &declared_decimal_cast, "column_sql"_a, "type_name"_a,
        "The cast of a numeric that travelled as text to the DECIMAL(p,s) it declares, or '' "
        "when it declares none that DuckDB holds.");
  m.def(
      "bucket_object_refusal",
      [](nb::handle node, nb::handle target_config) -> nb::object {
        auto refusal = qpy::object_read_refusal(node, target_config);
        return refusal ? nb::object(qpy::py_text(*refusal)) : nb::none();
      },
      "node"_a, "target_config"_a,
      "Why a model downstream of the model `node` cannot read its object in the bucket output "
      "`target_config`, or None.");
  m.def("copy_bucket_object", &qpy::copy_object_to_parquet, "node"_a, "target_config"_a,
        "parquet_path"_a, "what"_a,
        "Copies the object the model `node` wrote into the bucket output `target_config` into "
        "the Parquet file `parquet_path`, as DuckDB reads it; raises naming `what` and the "
        "object where it cannot be read.");
  m.def("release_lock", &release_lock, "Releases the cache lock; raises RuntimeError when free.");
  m.def("release_lock_safe", &release_lock_safe, "Releases the cache lock if it is held.");
}
