// quorix.pipeline.script_stage: a Python model's work inside the local
// cache. `extract_python_upstream` copies the model's sources, and the
// upstream models and seeds whose result the cache cannot stand in for,
// straight into the cache file through the Sling engine;
// `execute_python_model` runs the model's `model(dbt, session)` on the
// cache's DuckDB connection and stores what it returns as the model's result
// table. The caller holds the cache lock around both; nothing here logs.
//
// The model's code runs on a worker thread of the framework's pool, where an
// exception that is no Exception (SystemExit, KeyboardInterrupt,
// GeneratorExit, ...) would end the thread and leave the run waiting for it
// for ever: such an exit fails the model instead. The threads running a
// model's code are known (`stop_python_models`), so that an interruption of
// the run reaches them.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/files.hpp"
#include "quorix/core/paths.hpp"
#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/value_travel.hpp"

#include "quorix/py/buckets.hpp"
#include "quorix/py/cache_tables.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/interrupts.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/strategy_runs.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;
using qpy::attr_or_none;
using qpy::attr_text;
using qpy::is_set;
using qpy::py_text;
using qpy::text_form;

namespace {

const qpy::Logger kLog("quorix.pipeline.script_stage");

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A copy of the rows of a query into a table of the cache file
// (`engine_table`: its name as the engine takes it), planned before any copy
// runs: a source the cache cannot hold (a column the engine cannot carry,
// two columns that meet at one name) is refused before anything is copied.
// A source's columns take the cache's snake_case names; with `own_names` (a
// table an upstream model or seed wrote) every column keeps its own.
struct CacheCopy {
  nb::object source_config, engine_table, table;
  std::string what;
  bool own_names = false;
  nb::object query, as_text, empty;  // the extraction plan
  nb::object bucket_node;            // an upstream model's object, read by DuckDB
};

// A failure of a copy names what was copied, since the engine's own message
// may not ("SQL Error").
template <typename Body>
void naming_the_copy(const std::string& what, Body&& body) {
  try {
    body();
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    std::string message = "Copy of " + what + " into the cache failed: " + qpy::error_text(error);
    qpy::raise_from(error, PyExc_RuntimeError, message);
  }
}

// Columns of types the engine does not carry as they are travel in another
// form and are cast back in the cache; without the column types nothing is
// copied.
CacheCopy plan_copy(nb::handle source_config, const std::string& query, nb::handle engine_table,
                    nb::handle table, const std::string& what, bool own_names) {
  CacheCopy copy;
  copy.source_config = nb::borrow(source_config);
  copy.engine_table = nb::borrow(engine_table);
  copy.table = nb::borrow(table);
  copy.what = what;
  copy.own_names = own_names;
  naming_the_copy(what, [&] {
    nb::tuple plan = nb::cast<nb::tuple>(qpy::modules::extraction_service.attr("extraction_plan")(
        source_config, py_text(query), py_text(what), "own_names"_a = own_names));
    copy.query = plan[0];
    copy.as_text = plan[1];
    copy.empty = plan[2];
  });
  return copy;
}

// An upstream model's object in its bucket, as written there (whatever the
// cache holds of it), through a Parquet file in the cache's scratch
// directory; its columns keep their names.
void copy_object(nb::handle cache, const CacheCopy& copy) {
  nb::object tmp_dir = cache.attr("tmp_dir");
  std::string path = core::join_path(qpy::path_text(tmp_dir), core::result_file_name(::getpid()));
  try {
    qpy::copy_object_to_parquet(copy.bucket_node, copy.source_config, path, copy.what);
    nb::object connection = cache.attr("conn");
    qpy::run_sql(connection, core::create_from_parquet_sql(text_form(copy.table), path));
  } catch (...) {
    core::remove_quietly(path);
    throw;
  }
  core::remove_quietly(path);
}

// The Sling engine writes the file from its own process, so this process
// lets go of it first; the next use of the cache reconnects. A query known
// to return no rows (which the engine cannot copy from a DuckDB file) gives
// its empty table without the engine. The engine finds the file locked while
// anything of this process keeps it open (a connection left by an earlier
// model whose threads did not stop): that is said before the engine starts.
void run_copy(nb::handle cache, nb::handle client, const CacheCopy& copy) {
  nb::module_ service = qpy::modules::extraction_service.get();
  if (copy.bucket_node.is_valid()) {
    copy_object(cache, copy);
    return;
  }
  naming_the_copy(copy.what, [&] {
    if (copy.empty.is_none()) {
      nb::object db_path = cache.attr("db_path");
      cache.attr("close_and_release")();
      std::string path = text_form(db_path);
      if (core::process_locks_file(path)) {
        qpy::raise_runtime("the cache file " + path +
                           " is still open in this process (another connection to it, or one "
                           "that an earlier Python model left running)");
      }
      client.attr("extract_to_duckdb")("source_config"_a = copy.source_config,
                                       "duckdb_path"_a = db_path, "source_query"_a = copy.query,
                                       "duckdb_table"_a = copy.engine_table,
                                       "own_names"_a = copy.own_names);
      cache.attr("reopen")();
    }
    nb::object connection = cache.attr("conn");
    if (!copy.empty.is_none())
      service.attr("create_empty_table")(connection, copy.table, copy.empty);
    if (is_set(copy.as_text)) {
      service.attr("cast_back_table")(connection, copy.table, copy.as_text, py_text(copy.what));
    }
    // The names given back, and those of an empty table, written without the engine.
    if (!copy.own_names && (!copy.empty.is_none() || is_set(copy.as_text))) {
      qpy::snake_case_columns(connection, text_form(copy.table));
    }
  });
}

// Every row of a table (`table` as an extraction query names it, in
// DuckDB SQL), in its database's dialect: rendered as a federated model's
// extraction query is.
std::string select_all_of(const std::string& table_sql, nb::handle source_config,
                          nb::handle cache_table) {
  nb::str table = py_text(table_sql);
  std::string_view dialect = core::sqlglot_dialect(qpy::config_type(source_config));
  nb::str dialect_name =
      dialect.empty() ? nb::str("duckdb") : nb::str(dialect.data(), dialect.size());
  nb::object plan = qpy::modules::optimizer.get().attr("OptimizedExtraction")(
      cache_table, nb::list(), nb::list(), nb::none());
  return text_form(plan.attr("build_query")(nb::none(), table, dialect_name));
}

// Every row of a source table.
std::string select_all(nb::handle source, nb::handle source_config, nb::handle cache_table) {
  nb::object source_type = py_text(qpy::config_type(source_config));
  return select_all_of(qpy::extraction_table(source, source_type, nb::none()), source_config,
                       cache_table);
}

std::string materialization_of(nb::handle node) {
  if (nb::hasattr(node, "get_materialization")) {
    return text_form(node.attr("get_materialization")());
  }
  nb::object config = attr_or_none(node, "config");
  return is_set(config) ? text_form(config.attr("get")("materialized", "")) : std::string();
}

// Whether an upstream node's result in the cache stands for its table on
// its target: what the target holds now (qpy::cached_result_follows: that
// target's, with no pending result, in the state it last followed). An
// incremental model's result is always read from its target.
bool cached_result_usable(nb::handle cache, nb::handle node, const qpy::ResultOrigin& origin) {
  if (materialization_of(node) == "incremental") return false;
  return qpy::cached_result_follows(cache, origin);
}

// An ephemeral upstream model has no table, only SQL that dbt inlines into
// the SQL models that read it; dbt gives a Python model none of it either.
// Refused before anything is copied, naming it.
void refuse_ephemeral_upstreams(nb::handle model, nb::handle manifest) {
  nb::object nodes = manifest.attr("nodes");
  for (nb::handle uid : qpy::model_dependencies(model)) {
    nb::object node = nodes.attr("get")(uid);
    if (!is_set(node) || !qpy::is_ephemeral(node)) continue;
    qpy::raise_runtime("upstream model '" + attr_text(node, "name") +
                       "' is ephemeral: it has no table for a Python model to read (dbt does not "
                       "serve an ephemeral model to a Python model either); materialize it as a "
                       "table or a view");
  }
}

nb::tuple extract_python_upstream(nb::handle model, nb::handle manifest, nb::handle cache,
                                  nb::handle client, nb::handle origin_links,
                                  nb::handle active_target, nb::handle get_output_config) {
  nb::dict source_map, ref_map;
  std::vector<CacheCopy> copies;  // run once every copy is planned
  refuse_ephemeral_upstreams(model, manifest);

  // Sources, copied on every run.
  for (const qpy::SourceNode& source : qpy::model_sources(model, manifest)) {
    nb::object connection = origin_links.attr("get")(py_text(source.source_name), nb::none());
    if (!is_set(connection)) connection = nb::borrow(active_target);
    nb::object source_config = get_output_config(connection);
    nb::object cache_table =
        cache.attr("source_table_name")(py_text(source.source_name), py_text(source.table_name));
    // The engine takes a table name that is no plain identifier quoted.
    nb::str engine_table = py_text(core::cache_table_reference(text_form(cache_table)));
    copies.push_back(plan_copy(
        source_config, select_all(source.record, source_config, cache_table), engine_table,
        cache_table, "source '" + source.source_name + "." + source.table_name + "'", false));
    source_map[nb::make_tuple(py_text(source.source_name), py_text(source.table_name))] =
        cache_table;
  }

  // Upstream models and seeds, read from the table they were written to on
  // their own target unless the cache holds their result as that table
  // stands now.
  nb::module_ translator = qpy::modules::endpoint_translator.get();
  nb::object nodes = manifest.attr("nodes");
  for (nb::handle uid : qpy::model_dependencies(model)) {
    std::string id = text_form(uid);
    if (!starts_with(id, "model.") && !starts_with(id, "seed.")) continue;
    nb::object node = nodes.attr("get")(uid);
    if (!is_set(node)) continue;
    std::string name = attr_text(node, "name");
    nb::object config = attr_or_none(node, "config");
    nb::object target = is_set(config) ? config.attr("get")("target", nb::none()) : nb::none();
    if (!is_set(target)) target = nb::borrow(active_target);
    nb::object upstream_config;
    try {
      upstream_config = get_output_config(target);
    } catch (nb::python_error& error) {
      if (!qpy::is_ordinary(error)) throw;
      target = nb::borrow(active_target);
      upstream_config = get_output_config(target);
    }
    nb::str ref_table = py_text(name);
    if (is_set(translator.attr("is_bucket_type")(py_text(qpy::config_type(upstream_config))))) {
      // Its object, read the same whatever the cache holds.
      if (auto refusal = qpy::object_read_refusal(node, upstream_config)) {
        qpy::raise_runtime("Upstream model '" + name + "' cannot be read: " + *refusal);
      }
      CacheCopy copy;
      copy.source_config = upstream_config;
      copy.table = ref_table;
      copy.what = "upstream model '" + name + "'";
      copy.bucket_node = node;
      copies.push_back(copy);
      ref_map[ref_table] = ref_table;
      continue;
    }
    qpy::ModelTable upstream =
        qpy::ModelTable::on_target(node, target, active_target, get_output_config);
    std::string table = upstream.qualified();
    if (starts_with(id, "model.") &&
        cached_result_usable(cache, node,
                             qpy::result_origin(upstream_config, text_form(target), table, name))) {
      ref_map[py_text(name)] = cache.attr("model_table_name")(py_text(name));
      continue;
    }
    nb::str upstream_type = py_text(qpy::config_type(upstream_config));
    std::string table_sql = qpy::extraction_table(upstream.schema, upstream.name, upstream_type);
    copies.push_back(plan_copy(upstream_config,
                               select_all_of(table_sql, upstream_config, ref_table), ref_table,
                               ref_table, "upstream model '" + name + "'", true));
    ref_map[py_text(name)] = py_text(name);
  }
  for (const CacheCopy& copy : copies) run_copy(cache, client, copy);
  return nb::make_tuple(source_map, ref_map);
}

[[noreturn]] void raise_model_error(nb::python_error& cause, const char* error_class,
                                    const std::string& message) {
  nb::object cls = qpy::modules::quorix_exceptions.attr(error_class);
  qpy::raise_from(cause, cls, message);
}

// Where the model's own code raised `error`: " in <file>, line <n>" of the
// innermost frame of the model's file, or nothing when none is on its
// traceback. The whole traceback goes to the log, as the framework's own
// model failures show it.
std::string raised_at(const nb::python_error& error, const std::string& name,
                      const std::string& file_name) {
  nb::module_ traceback = qpy::modules::traceback.get();
  nb::handle type = error.type(), value = error.value();
  // A call that fails before any line of the model runs (a model() of the
  // wrong arity, a model that is no function) has no traceback at all.
  nb::handle raised_through = error.traceback();
  nb::object frames = raised_through.is_valid() ? nb::borrow(raised_through) : nb::none();
  nb::object lines = traceback.attr("format_exception")(type, value, frames);
  nb::object text = py_text("").attr("join")(lines);
  kLog.debug("Python model '" + name + "' raised:\n" + text_form(text));
  std::string where;
  for (nb::handle frame : traceback.attr("extract_tb")(frames)) {
    nb::object filename = frame.attr("filename"), line = frame.attr("lineno");
    if (text_form(filename) == file_name && !line.is_none()) {
      where = " in " + file_name + ", line " + text_form(nb::str(line));
    }
  }
  return where;
}

[[noreturn]] void raise_model_error(const char* error_class, const std::string& message) {
  nb::object cls = qpy::modules::quorix_exceptions.attr(error_class);
  PyErr_SetObject(cls.ptr(), py_text(message).ptr());
  throw nb::python_error();
}

bool is_record_batch_stream(nb::handle result) {
  nb::handle type = result.type();
  nb::object module_name = type.attr("__module__");
  nb::object type_name = type.attr("__name__");
  return text_form(module_name).rfind("pyarrow", 0) == 0 &&
         text_form(type_name) == "RecordBatchReader";
}

// Adds an incremental run's new rows to the model's result in the cache as
// the load plan merges them (the load adds them to the target the same way).
void merge_increment(nb::handle cache, nb::handle model, const std::string& name,
                     const std::string& increment, const std::string& written,
                     nb::handle target_type) {
  std::string table = text_form(cache.attr("model_table_name")(py_text(name)));
  std::string written_table = text_form(cache.attr("model_table_name")(py_text(written)));
  std::string increment_table = text_form(cache.attr("model_table_name")(py_text(increment)));
  nb::object config = attr_or_none(model, "config");
  std::vector<std::string> keys;
  if (is_set(config)) {
    nb::object strategy = config.attr("get")("incremental_strategy", "");
    nb::object unique_key = config.attr("get")("unique_key", nb::none());
    keys = qpy::increment_merge_keys(strategy, unique_key);
  }
  core::OnSchemaChange on_schema_change = qpy::on_schema_change_setting(config, name);
  core::KeyedConfigs keyed = qpy::keyed_configs(config, name);
  std::string type = is_set(target_type) ? text_form(target_type) : std::string();
  try {
    qpy::merge_increment(cache, table, written_table, increment_table, keys, on_schema_change, name,
                         keyed, type);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    std::string message = "Python model '" + name +
                          "': its new rows do not fit its previous result (a full refresh "
                          "rebuilds it): " +
                          qpy::error_text(error);
    qpy::raise_from(error, PyExc_RuntimeError, message);
  }
}

// Refuses a result frame with two columns whose names differ only in case:
// the cache would rename one of them (id, ID_1). A frame names its columns
// in `column_names` (Arrow) or `columns` (pandas, polars, DuckDB).
void refuse_case_twins(nb::handle result, const std::string& name) {
  nb::object columns = nb::none();
  if (nb::hasattr(result, "column_names")) {
    columns = result.attr("column_names");
  } else if (nb::hasattr(result, "columns")) {
    columns = result.attr("columns");
  }
  if (columns.is_none()) return;
  std::vector<std::string> names;
  for (nb::handle column : nb::iter(columns)) names.push_back(text_form(nb::str(column)));
  if (auto refusal = core::case_twin_refusal(name, names)) qpy::raise_runtime(*refusal);
}

// The error's own message, as str() renders it.
std::string own_text(const nb::python_error& error) { return text_form(nb::str(error.value())); }

// --- the threads running a model's own code

struct RunningModel {
  unsigned long thread;
  nb::object session;  // the connection the model works on
};

std::mutex running_mutex;

// Never freed: an entry left at exit must not be released after the
// interpreter is gone.
std::vector<RunningModel>& running_models() {
  static auto* models = new std::vector<RunningModel>();
  return *models;
}

// Registers the calling thread as running a model's code for its scope.
class ModelCodeScope {
 public:
  explicit ModelCodeScope(nb::handle session) : thread_(PyThread_get_thread_ident()) {
    std::lock_guard<std::mutex> held(running_mutex);
    running_models().push_back({thread_, nb::borrow(session)});
  }
  ModelCodeScope(const ModelCodeScope&) = delete;
  ModelCodeScope& operator=(const ModelCodeScope&) = delete;
  ~ModelCodeScope() {
    nb::object session;  // released after the mutex
    std::lock_guard<std::mutex> held(running_mutex);
    auto& models = running_models();
    for (auto it = models.begin(); it != models.end(); ++it) {
      if (it->thread != thread_) continue;
      session = std::move(it->session);
      models.erase(it);
      break;
    }
  }

 private:
  unsigned long thread_;
};

bool on_main_thread() {
  nb::module_ threading = qpy::modules::threading.get();
  nb::object main = threading.attr("main_thread")();
  nb::object main_id = main.attr("ident");
  nb::object own_id = threading.attr("get_ident")();
  return main_id.equal(own_id);
}

[[noreturn]] void raise_stopped(const std::string& name) {
  qpy::raise_runtime("Python model '" + name + "' was stopped: the run is being interrupted");
}

// Runs a piece of the model's own code (its module body, its model()
// function) and returns what it returns; an Exception it raises passes as it
// is. When the run is being interrupted the model is stopped, whatever its
// code did (an interrupt sent to it may still be pending: it is dropped).
// Any other way out of the code (sys.exit(), a KeyboardInterrupt or another
// BaseException of its own) fails the model; only a KeyboardInterrupt on the
// main thread passes, since that is the user's Ctrl-C. What the code left
// (its frames, the relations they hold on the cache's connection) is
// collected before the cache can be closed.
template <typename Code>
nb::object run_model_code(const std::string& name, nb::handle session, Code&& code) {
  if (qpy::interrupted()) raise_stopped(name);
  std::optional<nb::python_error> failure;
  nb::object out;
  {
    ModelCodeScope scope(session);
    try {
      out = code();
    } catch (nb::python_error& error) {
      failure.emplace(std::move(error));
    }
  }
  if (qpy::interrupted()) {
    if (PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr) < 0) {
      throw nb::python_error();
    }
    failure.reset();
    out.reset();
    PyGC_Collect();
    raise_stopped(name);
  }
  if (!failure) return out;
  if (qpy::is_ordinary(*failure)) throw nb::python_error(std::move(*failure));
  if (failure->matches(PyExc_KeyboardInterrupt) && on_main_thread()) {
    throw nb::python_error(std::move(*failure));
  }
  std::string kind = qpy::error_kind(*failure);
  std::string text = own_text(*failure);
  failure.reset();
  PyGC_Collect();
  raise_model_error("QuorixPythonRuntimeError",
                    "Python model '" + name + "' tried to end the run (" + kind +
                        (text.empty() ? "" : ": " + text) +
                        "): a model's code returns its result or raises an Exception");
}

// Calls `send()` at once and again every few tenths of a second, until
// `left()` (asked every few hundredths, the GIL released in between) is 0 or
// `grace_seconds` have passed; returns what `left()` last said.
template <typename Left, typename Send>
size_t resend_until_none_left(double grace_seconds, Left&& left, Send&& send) {
  using clock = std::chrono::steady_clock;
  constexpr auto kResend = std::chrono::milliseconds(250);
  constexpr auto kPoll = std::chrono::milliseconds(20);
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(grace_seconds));
  auto next_send = clock::now();
  for (;;) {
    size_t running = left();
    if (running == 0) return 0;
    auto now = clock::now();
    if (now >= deadline) return running;
    if (now >= next_send) {
      next_send = now + kResend;
      send();
    }
    nb::gil_scoped_release unlocked;
    std::this_thread::sleep_for(kPoll);
  }
}

void interrupt_query(nb::handle connection) {
  nb::object interrupt = connection.attr("interrupt");
  try {
    interrupt();
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;  // a connection already closed has no query
  }
}

// Interrupts every model's code under way, again every few tenths of a
// second, until none runs or `grace_seconds` have passed; the DuckDB query
// a model waits on is interrupted too. Returns how many still run.
size_t stop_python_models(double grace_seconds) {
  auto running = [] {
    std::lock_guard<std::mutex> held(running_mutex);
    return running_models().size();
  };
  auto send = [] {
    std::vector<RunningModel> targets;
    {
      std::lock_guard<std::mutex> held(running_mutex);
      for (const RunningModel& model : running_models()) {
        targets.push_back({model.thread, model.session});
      }
    }
    for (const RunningModel& model : targets) {
      interrupt_query(model.session);
      std::lock_guard<std::mutex> held(running_mutex);
      for (const RunningModel& running : running_models()) {
        if (running.thread != model.thread) continue;
        PyThreadState_SetAsyncExc(model.thread, PyExc_KeyboardInterrupt);
        break;
      }
    }
  };
  return resend_until_none_left(grace_seconds, running, send);
}

// --- what a model leaves behind when its code is over

// How long the threads a model left running get to stop.
constexpr double kLeftThreadsGraceSeconds = 5;

// Connections whose model left threads on them that did not stop: never
// closed nor freed (closing a DuckDB connection while another thread runs a
// statement on it brings the process down, at once or at exit).
std::vector<nb::object>& abandoned() {
  static auto* kept = new std::vector<nb::object>();
  return *kept;
}

// The threads other than this one whose stack runs code of the model's file:
// what the model left running when its code returned.
std::vector<unsigned long> threads_in_model_code(const std::string& file_name) {
  std::vector<unsigned long> found;
  nb::object frames = qpy::modules::sys.attr("_current_frames")();
  unsigned long own = PyThread_get_thread_ident();
  for (auto [ident, top] : nb::cast<nb::dict>(frames)) {
    unsigned long thread = nb::cast<unsigned long>(ident);
    if (thread == own) continue;
    for (nb::object frame = nb::borrow(top); !frame.is_none(); frame = frame.attr("f_back")) {
      nb::object code = frame.attr("f_code");
      nb::object code_file = code.attr("co_filename");
      if (text_form(code_file) == file_name) {
        found.push_back(thread);
        break;
      }
    }
  }
  return found;
}

bool thread_alive(unsigned long thread) {
  nb::object frames = qpy::modules::sys.attr("_current_frames")();
  nb::object key = nb::int_(thread);
  return nb::cast<nb::dict>(frames).contains(key);
}

// Ends the threads a model left on its connection: the query each waits on is
// interrupted and SystemExit raised in it (which ends a thread quietly), again
// every few tenths of a second, for at most `grace_seconds`. Returns how many
// still run.
size_t stop_left_threads(std::vector<unsigned long> threads, nb::handle session,
                         double grace_seconds) {
  auto running = [&] {
    std::erase_if(threads, [](unsigned long thread) { return !thread_alive(thread); });
    return threads.size();
  };
  auto send = [&] {
    for (unsigned long thread : threads) PyThreadState_SetAsyncExc(thread, PyExc_SystemExit);
    interrupt_query(session);
  };
  return resend_until_none_left(grace_seconds, running, send);
}

void close_quietly(nb::handle object) {
  nb::object close_it = object.attr("close");
  try {
    close_it();
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;  // one whose connection is already gone
  }
}

// A query result that holds its connection's database while it is open: a
// DuckDB relation, or a stream of record batches read from one.
bool is_open_query(PyObject* object) {
  std::string_view type = Py_TYPE(object)->tp_name;
  return type == "_duckdb.DuckDBPyRelation" || type == "duckdb.DuckDBPyRelation" ||
         type == "pyarrow.lib.RecordBatchReader";
}

int collect_open_query(PyObject* object, void* found) {
  if (object != nullptr && is_open_query(object)) {
    static_cast<std::vector<nb::object>*>(found)->push_back(nb::borrow(object));
  }
  return 0;
}

// Closes every DuckDB relation and record batch stream that an object of the
// process refers to (the garbage collector's objects and what each refers
// to): what a model kept past its return, in `builtins`, a module or a class.
// Returns how many there were.
size_t close_open_queries() {
  nb::object objects = qpy::modules::gc.attr("get_objects")();
  std::vector<nb::object> found;
  for (nb::handle object : objects) {
    collect_open_query(object.ptr(), &found);
    traverseproc traverse = Py_TYPE(object.ptr())->tp_traverse;
    if (traverse != nullptr) traverse(object.ptr(), collect_open_query, &found);
  }
  objects.reset();
  std::sort(found.begin(), found.end(),
            [](const nb::object& a, const nb::object& b) { return a.ptr() < b.ptr(); });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const nb::object& a, const nb::object& b) { return a.is(b); }),
              found.end());
  for (const nb::object& query : found) close_quietly(query);
  return found.size();
}

// What one run of a model's code works with: its own connection to the
// cache (`session`, a cursor of the cache's connection), the `dbt` object
// and the relations it handed out, the module namespace of its code. Closed
// on every way out, in an order that lets no query outlive its connection
// and no connection be closed under a thread that runs on it: the threads
// the model left running are stopped first, then the relations it was handed
// are closed, its namespace emptied and collected, its connection closed
// (which closes the cursors the model made of it). A query the model kept
// open past its return would keep the cache file locked by this process
// after the cache's own connection closes, and the next copy into it would
// fail: it is found and closed, with the cache's connection open meanwhile,
// so that the database is never destroyed by closing it.
class ModelRun {
 public:
  ModelRun(nb::handle cache, std::string name, std::string file_name)
      : cache_(nb::borrow(cache)), name_(std::move(name)), file_name_(std::move(file_name)) {
    nb::object connection = cache_.attr("conn");
    session = connection.attr("cursor")();
  }
  ModelRun(const ModelRun&) = delete;
  ModelRun& operator=(const ModelRun&) = delete;
  ~ModelRun() {
    if (closed_) return;
    nb::error_scope keep;
    try {
      close();
    } catch (nb::python_error& error) {
      error.discard_as_unraisable("closing a Python model's connection to the cache");
    }
  }

  // Stops the threads the model left running its code; returns the sentence
  // that fails the model for it, or nothing. Threads that do not stop keep
  // the model's connection and everything made on it, never closed.
  std::string stop_left_threads() {
    if (abandoned_) return "";
    std::vector<unsigned long> threads = threads_in_model_code(file_name_);
    if (threads.empty()) return "";
    std::string left = "Python model '" + name_ + "' left " + std::to_string(threads.size()) +
                       " thread(s) running its code after it returned";
    if (::stop_left_threads(threads, session, kLeftThreadsGraceSeconds) == 0) {
      return left +
             "; they were stopped: a model's code returns its result and leaves nothing "
             "running";
    }
    // Closing the cache's connection would close the cursors made of it, this
    // one too: the cache goes on with another.
    abandoned_ = true;
    abandoned().push_back(session);
    abandoned().push_back(dbt);
    abandoned().push_back(cache_.attr("detach")());
    return left + ", which did not stop within " +
           std::to_string(static_cast<int>(kLeftThreadsGraceSeconds)) +
           " s: its connection to the cache stays open until the command ends";
  }

  // Closes everything (the threads the model left are stopped first);
  // returns the sentence that fails the model for a query it kept open, or
  // nothing.
  std::string close() {
    closed_ = true;
    stop_left_threads();
    if (abandoned_) {
      names.clear();
      return "";
    }
    if (dbt.is_valid()) dbt.attr("close")();
    names.clear();
    PyGC_Collect();
    close_quietly(session);
    PyGC_Collect();
    if (!kept_queries_closed()) return "";
    return "Python model '" + name_ +
           "' kept a query on the cache open after it returned (a relation or a record batch "
           "stream); it was closed: a model's code returns its result and leaves nothing open";
  }

  nb::object session;
  nb::object dbt;
  nb::dict names;  // the namespace of the model's code

 private:
  // Whether the cache file stays locked by this process once the cache's own
  // connection is closed because of queries the model kept, now closed.
  // Another connection of the process to the file holds no query of the
  // model's: the file stays open then, and nothing is the model's doing.
  bool kept_queries_closed() {
    // The connections of a model whose threads still run hold the file;
    // their queries are not closed under those threads.
    if (!abandoned().empty()) return false;
    std::string db_path = text_form(cache_.attr("db_path"));
    cache_.attr("close")();
    if (!core::process_locks_file(db_path)) return false;
    cache_.attr("conn");  // the database stays open while what held it goes
    size_t closed = close_open_queries();
    cache_.attr("close")();
    return closed > 0;
  }

  nb::object cache_;
  std::string name_, file_name_;
  bool closed_ = false;
  bool abandoned_ = false;  // threads of the model still run on its connection
};

// Stores what the model returned as `table_name`'s result in the cache,
// through the model's own connection; reading, checking and converting the
// result runs the model's code too (a stream's batches, a frame's columns).
nb::object store_result(nb::handle cache, nb::handle session, nb::handle result,
                        const std::string& name, const std::string& table_name) {
  nb::object frame = nb::borrow(result);
  // DuckDB's `.arrow()` gives a stream of record batches read lazily from
  // the same connection, which registering on that connection cannot drain:
  // read it into a table first.
  if (is_record_batch_stream(frame)) frame = frame.attr("read_all")();
  refuse_case_twins(frame, name);
  return cache.attr("register_dataframe")(py_text(table_name), frame, session);
}

// The model's table in the cache that a run writes its whole result to:
// with `pending`, the pending result that replaces the model's result once
// its load has committed.
std::string written_name(const std::string& name, nb::handle pending) {
  return is_set(pending) ? core::pending_model_name(name) : name;
}

nb::tuple execute_python_model(nb::handle model, nb::handle cache, nb::handle source_map,
                               nb::handle ref_map, nb::handle is_incremental, nb::handle pending,
                               nb::handle target_type) {
  std::string name = text_form(attr_or_none(model, "name"));
  nb::object code = attr_or_none(model, "raw_code");
  if (!is_set(code)) qpy::raise_runtime("Python model " + name + " has no code");
  std::string file_name = attr_text(model, "original_file_path");
  if (file_name.empty()) file_name = "<python model " + name + ">";

  ModelRun run(cache, name, file_name);
  nb::object session = run.session;
  nb::object dbt_object_type = qpy::modules::python_context.attr("QuorixDbtObject");
  // Attributes are read before they become keyword values: an error there
  // must be raised, not met while the call is being built.
  run.dbt = dbt_object_type("session"_a = session, "model"_a = model, "source_map"_a = source_map,
                            "ref_map"_a = ref_map,
                            "is_incremental"_a = nb::bool_(is_set(is_incremental)));
  nb::object dbt = run.dbt;

  // The model's code runs as the body of a fresh module.
  nb::module_ builtins = qpy::modules::builtins.get();
  nb::dict& namespace_ = run.names;
  namespace_["__builtins__"] = builtins;
  try {
    nb::object compiled = builtins.attr("compile")(code, py_text(file_name), "exec");
    run_model_code(name, session,
                   [&] { return builtins.attr("exec")(compiled, namespace_, namespace_); });
  } catch (nb::python_error& error) {
    if (error.matches(PyExc_ImportError)) {
      nb::object missing = qpy::attr_or_none(error.value(), "name");
      raise_model_error(error, "QuorixPythonImportError",
                        "Python model '" + name + "' failed to import: " + own_text(error) +
                            ". Install the package with: pip install " + text_form(missing));
    }
    if (error.matches(PyExc_SyntaxError)) {
      raise_model_error(error, "QuorixPythonRuntimeError",
                        "Python model '" + name + "' has a syntax error: " + own_text(error));
    }
    throw;
  }

  nb::object function = namespace_.attr("get")("model");
  if (function.is_none()) {
    raise_model_error(
        "QuorixPythonRuntimeError",
        "Python model '" + name + "' must define a 'def model(dbt, session)' function");
  }
  // An incremental run keeps its new rows apart, for the caller to export
  // (or, for a bucket, the whole result) and load, and adds them to the
  // model's result below.
  std::string table_name =
      is_set(is_incremental) ? core::increment_model_name(name) : written_name(name, pending);
  nb::object result;
  // An Exception of the model's own becomes the model's error here, inside
  // the model's code (its text may run the model's code too).
  run_model_code(name, session, [&] {
    try {
      result = function(dbt, session);
    } catch (nb::python_error& error) {
      if (!qpy::is_ordinary(error)) throw;
      std::string type_name = qpy::error_kind(error);
      if (type_name.find("QUORIX") != std::string::npos) throw;
      raise_model_error(error, "QuorixPythonRuntimeError",
                        "Python model '" + name + "' raised an error" +
                            raised_at(error, name, file_name) + ": " + type_name + ": " +
                            own_text(error));
    }
    return nb::none();
  });
  if (result.is_none()) {
    raise_model_error(
        "QuorixPythonBadReturnType",
        "Python model '" + name + "' returned None. The model() function must return a DataFrame.");
  }
  // Nothing of the model's runs beside the store of its result.
  std::string left = run.stop_left_threads();
  if (!left.empty()) raise_model_error("QuorixPythonRuntimeError", left);
  nb::object rows = run_model_code(
      name, session, [&] { return store_result(cache, session, result, name, table_name); });
  if (is_open_query(result.ptr())) close_quietly(result);
  left = run.close();
  if (!left.empty()) {
    nb::object stored = cache.attr("model_table_name")(py_text(table_name));
    cache.attr("drop_table")(stored);
    raise_model_error("QuorixPythonRuntimeError", left);
  }
  if (!is_set(is_incremental)) return nb::make_tuple(result, rows);
  // The new rows join the model's result, so that the result (and
  // `dbt.this`) goes on holding the whole model, as the target does; with
  // `pending` into the pending table that replaces the result once the
  // load has committed.
  merge_increment(cache, model, name, table_name, written_name(name, pending), target_type);
  return nb::make_tuple(result, rows);
}

}  // namespace

NB_MODULE(script_stage, m) {
  m.def("extract_python_upstream", &extract_python_upstream, "model"_a.none(), "manifest"_a.none(),
        "cache"_a.none(), "client"_a.none(), "origin_links"_a.none(), "active_target"_a.none(),
        "get_output_config"_a.none(),
        "Copies the model's sources and upstream models into the cache; returns (source map, "
        "ref map).");
  m.def("execute_python_model", &execute_python_model, "model"_a.none(), "cache"_a.none(),
        "source_map"_a.none(), "ref_map"_a.none(), "is_incremental"_a.none(),
        "pending"_a.none() = false, "target_type"_a.none() = nb::none(),
        "Runs the model's model(dbt, session) on the cache; returns (result, row count). With "
        "pending the result is kept in the pending table that replaces the model's result once "
        "its load has committed; an incremental run's rows join it as the strategy of a target "
        "of target_type writes it.");
  m.def(
      "models_left_running", [] { return !abandoned().empty(); },
      "Whether a Python model left threads running its code that did not stop.");
  m.def("stop_python_models", &stop_python_models, "grace_seconds"_a,
        "Interrupts the Python models whose code is running, until none runs or grace_seconds "
        "have passed; returns how many still run.");
}
