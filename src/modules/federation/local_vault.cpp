// quorix.federation.local_vault: the project's local DuckDB cache. One
// database file per project under `.quorix/`, opened lazily on one connection
// per instance, with the table naming of the cache, its table operations
// (Parquet ingest, model results, frames of Python models, export) and the
// process-wide lock that serialises its use between threads.
//
// `LocalVault` is a plain Python class whose methods are C++ functions: its
// state is ordinary instance attributes (`_project_dir`, `_conn`, ...), so the
// connection is held by the instance's attribute and by nothing else. DuckDB
// and the project configuration module are imported when first needed.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/paths.hpp"
#include "quorix/core/redact.hpp"
#include "quorix/core/sling_output.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/value_travel.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/cache_tables.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

constexpr const char* kDefaultCacheDir = ".quorix";
constexpr const char* kDefaultCacheFile = "cache.duckdb";
constexpr const char* kMissingDuckdb =
    "DuckDB is required for extraction models but is not installed. Run 'quorix sync' to "
    "install dependencies.";

const qpy::Logger kLog("quorix.federation.local_vault");

// --- state and paths -------------------------------------------------------

std::string cache_dir_of(nb::handle self) {
  return core::join_path(qpy::attr_text(self, "_project_dir"),
                         qpy::attr_text(self, "_cache_dir_name"));
}

std::string db_path_of(nb::handle self) {
  return core::join_path(cache_dir_of(self), kDefaultCacheFile);
}

// Raises the OSError (FileExistsError, PermissionError, ...) of a failed
// directory creation, as os.makedirs would.
void ensure_directory(const std::string& path) {
  std::error_code error = core::make_directories(path);
  if (!error) return;
  nb::object os_error = nb::borrow(PyExc_OSError)(error.value(), error.message(), path);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(os_error.ptr())), os_error.ptr());
  throw nb::python_error();
}

std::string tmp_dir_of(nb::handle self) {
  std::string tmp = core::join_path(cache_dir_of(self), "tmp");
  ensure_directory(tmp);
  return tmp;
}

std::int64_t threads_of(nb::handle self) {
  nb::object threads = self.attr("_threads");
  return nb::cast<std::int64_t>(threads);
}

// An integer thread count; anything else (a text, a float) is refused so
// that only digits reach the settings statement.
nb::object as_thread_count(nb::handle value) {
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  return index;
}

// --- connection ------------------------------------------------------------

nb::module_ import_duckdb() {
  try {
    return quorix::py::modules::duckdb.get();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    qpy::raise_from(error, PyExc_RuntimeError, kMissingDuckdb);
  }
}

// Closes a connection of the cache. DuckDB's worker threads may still be
// finishing a task of the last statement, on state of the connection's: the
// database destroyed under them (the last connection closing) waits for them
// while they wait on it. Shrinking the pool to the calling thread first joins
// them while all they use is there.
void close_connection(nb::handle conn) {
  try {
    qpy::run_sql(conn, core::threads_sql(1));
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;  // a connection a model closed
  }
  try {
    conn.attr("close")();
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
  }
}

// DuckDB's first line of an error that says the file is damaged; nothing for
// any other error.
std::optional<std::string> damage_of(nb::handle duckdb, const nb::python_error& error) {
  if (!qpy::is_ordinary(error)) return std::nullopt;
  nb::object io_error = duckdb.attr("IOException");
  std::string cause = qpy::error_text(error);
  if (!error.matches(io_error) || !core::names_damaged_database(cause)) return std::nullopt;
  return std::string(core::first_line(cause));
}

// Reads where every table's data lies: a file cut short, which DuckDB may
// still open, fails here (its catalog and segment lists are read) instead of
// in the middle of a model. With `every_value`, the tables' values are read
// too (a damaged block of data). Any other failure of this reading is no
// damage and is passed over.
std::optional<std::string> storage_damage(nb::handle duckdb, nb::handle conn,
                                          bool every_value = false) {
  try {
    nb::object tables = qpy::run_sql(conn, core::all_tables_sql()).attr("fetchall")();
    for (nb::handle row : tables) {
      nb::object schema_name = row[0];
      nb::object table_name = row[1];
      std::string schema = qpy::text_form(schema_name), table = qpy::text_form(table_name);
      qpy::run_sql(conn, core::storage_info_sql(schema, table)).attr("fetchall")();
      if (every_value) {
        qpy::run_sql(conn, core::read_every_value_sql(schema, table)).attr("fetchall")();
      }
    }
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    if (auto damage = damage_of(duckdb, error)) return damage;
    kLog.debug("QUORIX cache: the check of the file's storage failed: " + qpy::error_text(error));
  }
  return std::nullopt;
}

// What a file DuckDB opened is when it is no DuckDB database: another
// program's, opened through one of DuckDB's extensions (a SQLite file),
// which the cache's tables must never be written into.
std::optional<std::string> foreign_kind(nb::handle conn) {
  nb::object row = qpy::run_sql(conn, core::database_kind_sql()).attr("fetchone")();
  if (row.is_none()) return std::nullopt;
  nb::object kind = row[0];
  std::string text = qpy::text_form(nb::str(kind));
  if (text == "duckdb") return std::nullopt;
  return "is not a DuckDB database (DuckDB reads it as a " + text + " database)";
}

// Why DuckDB could not open the file when that is not damage: the file is
// another program's (a SQLite file whose extension DuckDB lacks, a text).
// Nothing for any other cause, a file another process holds above all: a
// file being created has no header yet, and the callers wait for it.
std::optional<std::string> foreign_file(const std::string& db_path, const std::string& cause) {
  if (core::held_duckdb_file(cause) || !core::foreign_database_file(db_path)) return std::nullopt;
  return "is not a DuckDB database (" + std::string(core::first_line(cause)) + ")";
}

// Moves what stands at the cache's path aside (a damaged file, a directory,
// another program's file: `what` it is) and says so once; the refusal to
// show where it cannot be moved.
std::optional<std::string> set_aside(const std::string& db_path, const std::string& what,
                                     const std::string& then) {
  std::error_code failure;
  std::string aside = core::set_aside_damaged_file(db_path, failure);
  if (failure) {
    return "the cache file " + db_path + " " + what + " and cannot be moved aside (" +
           failure.message() + "); 'quorix clean' removes it";
  }
  kLog.warning("QUORIX: the cache file " + db_path + " " + what + "; it was moved to " + aside +
               " and " + then);
  return std::nullopt;
}

// What makes a file DuckDB opened no usable cache: another program's
// database, or damage its storage shows.
std::optional<std::string> unusable_file(nb::handle duckdb, nb::handle conn) {
  if (auto foreign = foreign_kind(conn)) return foreign;
  if (auto damage = storage_damage(duckdb, conn)) return "is damaged (" + *damage + ")";
  return std::nullopt;
}

// What makes DuckDB's failure to open the file a file that is no cache:
// damage, or another program's file. Nothing for any other failure.
std::optional<std::string> unopenable_file(nb::handle duckdb, const std::string& db_path,
                                           const nb::python_error& error) {
  if (!qpy::is_ordinary(error)) return std::nullopt;
  if (auto damage = damage_of(duckdb, error)) return "is damaged (" + *damage + ")";
  return foreign_file(db_path, qpy::error_text(error));
}

// Opens the cache's file (its storage read once per cache object: a cache
// opened again between a Python model's inputs is not read each time). The
// cache follows the targets and is built again from them: whatever stands in
// its place and is no usable cache (a file that DuckDB cannot read, emptied,
// overwritten or cut; a directory; another program's database) is moved
// aside, said once, and a new cache made in its place. What cannot be moved
// fails the command, naming the path and what removes it.
nb::object open_cache_file(nb::handle duckdb, const std::string& db_path, bool check_storage) {
  std::string what = core::no_database_file(db_path);
  if (!what.empty()) {
    what = "is " + what + ", not a database file";
  } else {
    try {
      nb::object conn = qpy::connect_duckdb(duckdb, db_path);
      std::optional<std::string> unusable;
      try {
        if (check_storage) unusable = unusable_file(duckdb, conn);
      } catch (...) {
        close_connection(conn);
        throw;
      }
      if (!unusable) return conn;
      close_connection(conn);
      what = *unusable;
    } catch (nb::python_error& error) {
      std::optional<std::string> unopenable = unopenable_file(duckdb, db_path, error);
      if (!unopenable) throw;
      what = *unopenable;
    }
  }
  if (auto refusal = set_aside(db_path, what, "the cache is built again from the targets")) {
    qpy::raise_runtime(*refusal);
  }
  return qpy::connect_duckdb(duckdb, db_path);
}

nb::object conn_of(nb::handle self) {
  nb::object held = self.attr("_conn");
  if (!held.is_none()) return held;
  nb::module_ duckdb = import_duckdb();
  ensure_directory(cache_dir_of(self));
  std::string db_path = db_path_of(self);
  nb::object checked = qpy::attr_or(self, "_storage_checked", nb::bool_(false));
  nb::object conn = open_cache_file(duckdb, db_path, !qpy::is_set(checked));
  self.attr("_conn") = conn;
  self.attr("_storage_checked") = true;
  std::string memory_limit = qpy::attr_text(self, "_memory_limit");
  std::int64_t threads = threads_of(self);
  qpy::run_sql(conn, core::memory_limit_sql(memory_limit));
  qpy::run_sql(conn, core::threads_sql(threads));
  kLog.info("QUORIX cache opened: " + db_path + " (memory=" + memory_limit +
            ", threads=" + std::to_string(threads) + ")");
  return conn;
}

void close(nb::handle self) {
  nb::object held = self.attr("_conn");
  if (held.is_none()) return;
  close_connection(held);
  self.attr("_conn") = nb::none();
  kLog.info("QUORIX cache: connection closed");
}

// Absent tables answer false; every other failure (no DuckDB, a file that
// cannot be opened) is raised, because a wrong "absent" would make a run
// drop its incremental filter or replace a result.
bool table_exists(nb::handle self, const std::string& table) {
  return qpy::table_exists(conn_of(self), table);
}

std::string model_table(const std::string& model_name) { return "__model__" + model_name; }

// --- construction and lifecycle --------------------------------------------

void init(nb::handle self, nb::handle project_dir, nb::handle cache_dir, nb::handle memory_limit,
          nb::handle threads) {
  nb::module_ config = quorix::py::modules::quorix_config.get();
  nb::object get_memory_limit = config.attr("get_memory_limit");
  nb::object get_cores = config.attr("get_cores");

  std::string cwd = std::filesystem::current_path().string();
  self.attr("_project_dir") = core::absolute_path(qpy::path_text(project_dir), cwd);
  self.attr("_cache_dir_name") =
      qpy::is_set(cache_dir) ? qpy::py_text(qpy::path_text(cache_dir)) : nb::str(kDefaultCacheDir);
  self.attr("_memory_limit") =
      qpy::is_set(memory_limit) ? nb::borrow(memory_limit) : get_memory_limit(project_dir);
  self.attr("_threads") = as_thread_count(qpy::is_set(threads) ? threads : get_cores(project_dir));
  self.attr("_conn") = nb::none();
  self.attr("_storage_checked") = false;
}

void ensure_created(nb::handle self) {
  conn_of(self);
  kLog.info("QUORIX cache: ensured at " + db_path_of(self));
}

void destroy(nb::handle self) {
  close(self);
  std::string cache_dir = cache_dir_of(self);
  std::error_code error;
  if (!std::filesystem::exists(cache_dir, error)) return;
  core::remove_tree_best_effort(cache_dir);
  kLog.info("QUORIX cache: destroyed " + cache_dir);
}

// Once a model failed on a damaged file (a block of data whose checksum does
// not match, which no check at opening reads): the whole file is read, and
// when DuckDB finds it damaged it is moved aside, so that the next command
// builds the cache again instead of failing the same way. A healthy file
// stays as it is.
void set_aside_if_damaged(nb::handle self) {
  close(self);
  std::string db_path = db_path_of(self);
  std::error_code probe;
  if (!std::filesystem::is_regular_file(db_path, probe)) return;
  nb::module_ duckdb = import_duckdb();
  std::optional<std::string> damage;
  try {
    nb::object conn = qpy::connect_duckdb(duckdb, db_path);
    try {
      damage = storage_damage(duckdb, conn, true);
    } catch (...) {
      close_connection(conn);
      throw;
    }
    close_connection(conn);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    damage = damage_of(duckdb, error);
    if (!damage) kLog.debug("QUORIX cache: the file could not be read: " + qpy::error_text(error));
  }
  if (!damage) return;
  if (auto refusal = set_aside(db_path, "is damaged (" + *damage + ")",
                               "the next command builds the cache again")) {
    kLog.error("QUORIX: " + *refusal);
  }
}

// --- table operations ------------------------------------------------------

std::int64_t save_model_result(nb::handle self, const std::string& model_name,
                               const std::string& sql, nb::handle append) {
  std::string table = model_table(model_name);
  bool insert = qpy::is_set(append) && table_exists(self, table);
  nb::object conn = conn_of(self);
  qpy::run_sql(conn, core::save_query_sql(table, sql, insert));
  std::int64_t rows = qpy::count_rows(conn, table);
  kLog.info("QUORIX cache: model result '" + table + "' saved (" + std::to_string(rows) + " rows)");
  return rows;
}

std::int64_t export_to_parquet(nb::handle self, const std::string& table,
                               const std::string& parquet_path) {
  nb::object conn = conn_of(self);
  std::vector<core::ResultColumn> columns;
  for (const auto& column : qpy::cache_table_columns(conn, table)) {
    columns.push_back({column.name, column.type});
  }
  qpy::run_sql(conn,
               core::copy_to_parquet_sql(table, parquet_path, core::export_select_list(columns),
                                         core::parquet_type_metadata(columns)));
  std::int64_t rows = qpy::count_rows(conn, table);
  kLog.info("QUORIX cache: exported " + table + " → " + parquet_path + " (" + std::to_string(rows) +
            " rows)");
  return rows;
}

// --- results of Python models ----------------------------------------------

// A model's result that cannot be stored, for a reason other than its type.
struct ResultFailure {
  std::string message;
};

// Whether `error` is DuckDB's error class `name` (or one under it).
bool is_duckdb_error(const nb::python_error& error, const char* name) {
  nb::object type = import_duckdb().attr(name);
  return error.matches(type);
}

// The connection a model's result is stored through, open: the model's own
// when one is given, else the cache's. A model may have closed it (it is the
// model's `session`): the result is refused then, and a closed connection of
// the cache's is forgotten, so that the next model opens the cache again.
nb::object result_connection(nb::handle self, nb::handle given) {
  nb::object conn = given.is_none() ? conn_of(self) : nb::borrow(given);
  try {
    qpy::run_sql(conn, "SELECT 1");
    return conn;
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error) || !is_duckdb_error(error, "ConnectionException")) throw;
    if (given.is_none()) self.attr("_conn") = nb::none();
    throw ResultFailure{"the model closed `session`, the " +
                        std::string(given.is_none() ? "cache's" : "model's") +
                        " connection its result is stored through (" + qpy::error_text(error) +
                        "); a model leaves `session` open"};
  }
}

bool is_relation(nb::handle df) {
  return nb::hasattr(df, "fetchall") && nb::hasattr(df, "create_view");
}

// Registers `df` on the cache's connection as `view`. A relation of another
// DuckDB connection (`duckdb.sql(...)` runs on DuckDB's default one) cannot
// be read there: it is computed on its own connection into an Arrow table,
// which is registered instead. A failure of that computation is the
// result's own.
void register_frame(nb::handle conn, nb::handle df, const std::string& view) {
  nb::object name = qpy::py_text(view);
  nb::object register_ = conn.attr("register");
  try {
    register_(name, df);
    return;
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error) || !is_relation(df) ||
        !is_duckdb_error(error, "InvalidInputException")) {
      throw;
    }
  }
  nb::object table;
  try {
    table = df.attr("to_arrow_table")();
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    throw ResultFailure{"the model's result could not be read: " + qpy::error_text(error)};
  }
  register_(name, table);
}

// Copies the registered result into `table`; the registration goes on
// every way out.
void copy_registered(nb::handle conn, const std::string& table, const std::string& view) {
  std::optional<std::string> failure;
  try {
    qpy::run_sql(conn, core::copy_from_view_sql(table, view));
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) {
      conn.attr("unregister")(qpy::py_text(view));
      throw;
    }
    failure = "the model's result could not be read: " + qpy::error_text(error);
  }
  conn.attr("unregister")(qpy::py_text(view));
  if (failure) throw ResultFailure{*failure};
}

// Stores the frame through `connection` when one is given (a relation is
// read on the connection that made it), else through the cache's own.
std::int64_t store_frame(nb::handle self, nb::handle df, const std::string& table,
                         const std::string& view, nb::handle connection) {
  nb::object conn = result_connection(self, connection);
  register_frame(conn, df, view);
  copy_registered(conn, table, view);
  std::int64_t rows = qpy::count_rows(conn, table);
  kLog.info("QUORIX cache: registered DataFrame as '" + table + "' (" + std::to_string(rows) +
            " rows)");
  return rows;
}

std::int64_t register_dataframe(nb::handle self, const std::string& model_name, nb::handle df,
                                nb::handle connection) {
  std::string table = model_table(model_name);
  std::string view = "_quorix_tmp_" + model_name;
  auto message = [&](const std::string& cause) {
    nb::object type_name_object = df.type().attr("__name__");
    std::string type_name = qpy::text_form(type_name_object);
    return core::redact_secrets(
        "QUORIX122: Python model returned unsupported type (" + type_name +
        "). Must return pandas.DataFrame, polars.DataFrame, pyarrow.Table, or "
        "duckdb.DuckDBPyRelation. Error: " +
        cause);
  };
  try {
    return store_frame(self, df, table, view, connection);
  } catch (ResultFailure& failure) {
    qpy::raise_runtime(failure.message);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    std::string text = message(qpy::text_form(error.value()));
    qpy::raise_from(error, PyExc_RuntimeError, text);
  } catch (std::exception& error) {
    qpy::raise_runtime(message(error.what()));
  }
}

nb::list list_tables(nb::handle self) {
  nb::list names;
  for (nb::handle row : qpy::run_sql(conn_of(self), "SHOW TABLES").attr("fetchall")()) {
    nb::object name = row[0];
    names.append(name);
  }
  return names;
}

void drop_table(nb::handle self, const std::string& table) {
  qpy::run_sql(conn_of(self), core::drop_table_sql(table));
}

void destroy_tables(nb::handle self) {
  nb::list names = list_tables(self);
  for (nb::handle name : names) drop_table(self, qpy::text_form(name));
  kLog.info("QUORIX cache: dropped " + std::to_string(nb::len(names)) + " tables");
}

// --- class assembly --------------------------------------------------------

using qpy::method;

template <typename Func>
nb::object property(const char* name, Func&& func, const char* doc) {
  nb::object getter = method(name, std::forward<Func>(func));
  return quorix::py::modules::builtins.attr("property")(getter, nb::none(), nb::none(), doc);
}

qpy::Namespace lifecycle_members() {
  return {
      {"__init__",
       method("__init__", &init, "project_dir"_a.none() = ".", "cache_dir"_a.none() = nb::none(),
              "memory_limit"_a.none() = nb::none(), "threads"_a.none() = nb::none())},
      {"cache_dir", property(
                        "cache_dir", [](nb::handle self) { return cache_dir_of(self); },
                        "The cache directory (nothing is created).")},
      {"db_path", property(
                      "db_path", [](nb::handle self) { return db_path_of(self); },
                      "The database file in the cache directory (nothing is created).")},
      {"tmp_dir", property(
                      "tmp_dir", [](nb::handle self) { return tmp_dir_of(self); },
                      "The scratch directory for Parquet files; created on every read.")},
      {"conn", property("conn", &conn_of,
                        "The DuckDB connection, opened on first read with the memory limit and "
                        "thread count of this cache.")},
      {"close", method("close", &close)},
      {"close_and_release", method("close_and_release", &close)},
      // Dropped without close(), a connection whose last result is still being
      // computed can take the database down under the tasks computing it, and
      // DuckDB then waits on itself for ever: it is always closed.
      {"reopen", method("reopen", &close)},
      {"detach", method(
                     "detach",
                     [](nb::handle self) {
                       nb::object held = self.attr("_conn");
                       self.attr("_conn") = nb::none();
                       return held;
                     },
                     "Lets go of the connection without closing it and returns it (None when "
                     "none is open); the next use opens another.")},
      {"ensure_created", method("ensure_created", &ensure_created)},
      {"set_aside_if_damaged", method("set_aside_if_damaged", &set_aside_if_damaged)},
      {"destroy", method("destroy", &destroy)},
      {"__enter__", method("__enter__", [](nb::handle self) { return nb::borrow(self); })},
      {"__exit__",
       method(
           "__exit__", [](nb::handle self, nb::handle, nb::handle, nb::handle) { close(self); },
           "exc_type"_a.none(), "exc"_a.none(), "tb"_a.none())},
  };
}

qpy::Namespace naming_members() {
  return {
      {"source_table_name",
       method(
           "source_table_name",
           [](nb::handle, const std::string& source_name, const std::string& table_name) {
             return core::source_cache_table(source_name, table_name);
           },
           "source_name"_a, "table_name"_a)},
      {"has_source_table",
       method(
           "has_source_table",
           [](nb::handle self, const std::string& source_name, const std::string& table_name) {
             return table_exists(self, core::source_cache_table(source_name, table_name));
           },
           "source_name"_a, "table_name"_a)},
      {"model_table_name",
       method(
           "model_table_name",
           [](nb::handle, const std::string& name) { return model_table(name); }, "model_name"_a)},
      {"has_model_result", method(
                               "has_model_result",
                               [](nb::handle self, const std::string& name) {
                                 return table_exists(self, model_table(name));
                               },
                               "model_name"_a)},
      {"_table_exists", method("_table_exists", &table_exists, "table_name"_a)},
  };
}

qpy::Namespace table_members() {
  return {
      {"ingest_parquet",
       method(
           "ingest_parquet",
           [](nb::handle self, nb::handle parquet_path, const std::string& table) {
             return qpy::ingest_parquet_file(conn_of(self), qpy::path_text(parquet_path), table);
           },
           "parquet_path"_a, "table_name"_a)},
      {"save_model_result", method("save_model_result", &save_model_result, "model_name"_a, "sql"_a,
                                   "append"_a.none() = false)},
      {"export_to_parquet", method(
                                "export_to_parquet",
                                [](nb::handle self, const std::string& table, nb::handle path) {
                                  return export_to_parquet(self, table, qpy::path_text(path));
                                },
                                "table_name"_a, "parquet_path"_a)},
      {"register_dataframe", method("register_dataframe", &register_dataframe, "model_name"_a,
                                    "df"_a.none(), "connection"_a.none() = nb::none())},
      {"execute",
       method(
           "execute",
           [](nb::handle self, const std::string& sql) { return qpy::run_sql(conn_of(self), sql); },
           "sql"_a)},
      {"execute_fetchone", method(
                               "execute_fetchone",
                               [](nb::handle self, const std::string& sql) {
                                 nb::object row =
                                     qpy::run_sql(conn_of(self), sql).attr("fetchone")();
                                 return row.is_none() ? row : nb::object(nb::tuple(row));
                               },
                               "sql"_a)},
      {"list_tables", method("list_tables", &list_tables)},
      {"drop_table", method("drop_table", &drop_table, "table_name"_a)},
      {"destroy_tables", method("destroy_tables", &destroy_tables)},
  };
}

}  // namespace

NB_MODULE(local_vault, m) {
  m.attr("DEFAULT_CACHE_DIR") = kDefaultCacheDir;
  m.attr("DEFAULT_CACHE_FILE") = kDefaultCacheFile;
  m.def(
      "names_damaged_database",
      [](const std::string& text) { return core::names_damaged_database(text); }, "text"_a,
      "Whether a DuckDB error text says that a database file is damaged.");
  m.def(
      "connect_duckdb",
      [](nb::handle path, bool read_only) {
        return qpy::connect_duckdb(import_duckdb(), qpy::path_text(path), read_only);
      },
      "path"_a = ":memory:", "read_only"_a = false,
      "A DuckDB connection to `path` on which DuckDB never installs or loads an extension on its "
      "own (it would download one from the internet): how the engine opens a database.");
  m.def(
      "table_state_queries",
      [](const std::string& adapter_type, const std::string& table, const std::string& schema,
         const std::string& name) {
        core::TableStateQueries queries =
            core::table_state_queries(adapter_type, table, schema, name);
        return nb::make_tuple(queries.marks, queries.columns);
      },
      "adapter_type"_a, "table"_a, "schema"_a, "name"_a,
      "The statements that read what identifies a target table's state, which the cache "
      "records beside a model's result: (marks, columns), columns empty where the warehouse's "
      "catalog cannot be asked. `table` as the target renders it, `schema` and `name` as its "
      "catalog holds them.");

  qpy::Namespace members = lifecycle_members();
  for (auto& entry : naming_members()) members.push_back(std::move(entry));
  for (auto& entry : table_members()) members.push_back(std::move(entry));
  // The one lock of the process that serialises use of the cache between
  // threads; a Python lock, so any thread may release it, releasing it while
  // free raises RuntimeError, and a waiting thread lets the others run.
  members.emplace_back("_file_lock", quorix::py::modules::threading.attr("Lock")());
  qpy::define_class(m, "LocalVault", nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)),
                    members,
                    "The project's local DuckDB cache: its file, lazy connection, table naming "
                    "and table operations.");
}
