// quorix.pipeline.ingest_stage: the cache lock protocol of a federated model
// run. Takes the cache type's process-wide lock, opens the cache (retrying
// while another process holds the database file), loads the extraction's
// Parquet files with snake_case column names, deletes them, and returns with
// the lock held; after a failure the files are gone and the lock is free.
// An extraction's path may be a directory of Parquet files: it is loaded as
// one table and removed whole.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/files.hpp"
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
  return quorix::py::import_module("quorix.federation.local_vault")
      .attr("LocalVault")
      .attr("_file_lock");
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

std::int64_t ingest_and_normalize(nb::handle cache, nb::handle parquet_path,
                                  const std::string& table_name) {
  nb::object conn = cache.attr("conn");
  return qpy::ingest_parquet_file(conn, qpy::path_text(parquet_path), table_name);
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
      quorix::py::import_module("time").attr("sleep")(2 * attempt);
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

}  // namespace

NB_MODULE(ingest_stage, m) {
  m.def("ingest_parquets_locked", &ingest_parquets_locked, "temp_files"_a, "cache"_a.none(),
        "model_name"_a = "",
        "Takes the cache lock, opens the cache and loads each Parquet file of `temp_files` "
        "(cache table -> path) into its table; the files are deleted. Returns holding the lock; "
        "on failure the lock is released and the error propagates.");
  m.def("_ingest_and_normalize", &ingest_and_normalize, "cache"_a.none(), "parquet_path"_a,
        "table_name"_a);
  m.def("release_lock", &release_lock, "Releases the cache lock; raises RuntimeError when free.");
  m.def("release_lock_safe", &release_lock_safe, "Releases the cache lock if it is held.");
}
