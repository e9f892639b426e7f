/*
 * Runs statements and reads catalogs on a warehouse through a dbt adapter object, and changes the
 * columns of a target's table. Every statement goes through the adapter's `execute` with
 * auto_begin, and fetch_table hands back the table whose `rows` the column, kind and schema
 * readers walk. On PostgreSQL, execute_reporting_waits watches a running statement from a daemon
 * thread and logs the sessions it waits for. Column changes (widening, add, drop, retype) are
 * written by core's SQL builders and all run through execute_reporting_waits. create_schema_once
 * serialises schema creation on a process-wide lock and commits it before the lock is freed.
 */
#include "quorix/py/adapters.hpp"

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <vector>

#include "quorix/core/retract_plan.hpp"
#include "quorix/core/value_travel.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

using namespace nb::literals;

namespace {

// Seconds a statement waits before the sessions it waits for are named.
constexpr double kWaitReported = 3.0;

// The server process of the adapter's connection of this thread, where its
// driver tells it (psycopg2); nothing elsewhere.
std::optional<std::int64_t> backend_pid(nb::handle adapter) {
  // The handle may be None before the connection opens; then there is no pid to report.
  nb::object connection = adapter.attr("connections").attr("get_thread_connection")();
  nb::object handle = attr_or_none(connection, "handle");
  if (handle.is_none() || !nb::hasattr(handle, "get_backend_pid")) return std::nullopt;
  nb::object pid = handle.attr("get_backend_pid")();
  // The pid is cast to a 64-bit integer; a driver answering anything else raises here.
  return nb::cast<std::int64_t>(pid);
}

// Names, on a connection of its own, the sessions that the server process
// `pid` waits for; nothing when it waits for none.
void report_blockers(nb::handle adapter, std::int64_t pid) {
  // Built once, on the first report.
  static const Logger log("quorix.adapters");
  std::string named;
  // The query runs on a connection of its own because the thread's own connection is busy with the
  // statement that waits; the pid in its name keeps one name per watched server process.
  nb::object scope = adapter.attr("connection_named")("quorix_waits_" + std::to_string(pid));
  with_scope(scope, [&](nb::handle) {
    nb::object rows = fetch_table(adapter, core::blocking_sessions_query(pid)).attr("rows");
    for (nb::handle row : rows) {
      // Each row holds pid, state and since. Example: (123, "active", "00:00:05") gives "pid 123
      // (active for 00:00:05)"; an empty state gives "pid 123 ()", and further rows are joined
      // with "; ".
      std::string state = text_form(nb::str(row[1])), since = text_form(nb::str(row[2]));
      named += (named.empty() ? "" : "; ") + std::string("pid ") + text_form(nb::str(row[0])) +
               " (" + (state.empty() ? "" : state + (since.empty() ? "" : " for " + since)) + ")";
    }
  });
  // A wait whose blockers are already gone logs nothing.
  if (named.empty()) return;
  log.warning("QUORIX: a statement on the target waits for a lock that another session holds: " +
              named + "; it goes on waiting as dbt's would (Ctrl-C ends it)");
}

}  // namespace

// A statement on any other adapter type, or one whose pid cannot be found, runs as a plain execute
// with no watcher.
void execute_reporting_waits(nb::handle adapter, const std::string& sql) {
  std::optional<std::int64_t> pid;
  // A failure while reading the type, connecting or asking the pid leaves `pid` empty, so the
  // statement still runs.
  attempt([&] {
    nb::object type = adapter.attr("type")();
    if (text_form(type) != "postgres") return;
    // The connection is opened first so that backend_pid asks a live handle.
    open_thread_connection(adapter);
    pid = backend_pid(adapter);
  });
  if (!pid) {
    adapter.attr("execute")(sql, "auto_begin"_a = true);
    return;
  }
  nb::module_ threading = nb::module_::import_("threading");
  nb::object done = threading.attr("Event")();
  nb::object copy = nb::borrow(adapter);
  std::int64_t server = *pid;
  // The lambda runs on another thread, so it captures its own references (done, the borrowed
  // adapter, the pid) by value rather than the caller's handles.
  nb::object watch = nb::cpp_function([done, copy, server]() {
    // Event.wait returns True once set and False on timeout, so a report is made every
    // kWaitReported seconds until the statement ends; a statement ending within the first interval
    // logs nothing.
    while (!is_set(done.attr("wait")(kWaitReported))) {
      // A report that fails leaves the statement to its wait.
      try {
        attempt([&] { report_blockers(copy, server); });
      } catch (std::exception&) {
      }
    }
  });
  // Daemon, so the watcher never holds the interpreter open at exit.
  nb::object watcher =
      threading.attr("Thread")("target"_a = watch, "daemon"_a = true, "name"_a = "quorix-waits");
  watcher.attr("start")();
  try {
    adapter.attr("execute")(sql, "auto_begin"_a = true);
  } catch (...) {
    done.attr("set")();
    watcher.attr("join")();
    throw;
  }
  done.attr("set")();
  watcher.attr("join")();
}

nb::object fetch_table(nb::handle adapter, const std::string& sql) {
  // The adapter answers a pair (response, table); only the table is kept, and an answer that is
  // not a pair raises in the cast.
  nb::object answer = adapter.attr("execute")(sql, "auto_begin"_a = true, "fetch"_a = true);
  auto [response, table] = nb::cast<std::pair<nb::object, nb::object>>(answer);
  return table;
}

std::vector<core::TableColumn> warehouse_table_columns(nb::handle adapter,
                                                       const std::string& table) {
  // The schema is the part before the last dot, cut to its own last part. Example: "db.sch.t"
  // gives name "t" and schema "sch"; "t" alone gives an empty schema, since rfind's npos plus one
  // wraps to 0 and substr(0) of "" stays "".
  std::size_t dot = table.rfind('.');
  std::string name = dot == std::string::npos ? table : table.substr(dot + 1);
  std::string schema = dot == std::string::npos ? "" : table.substr(0, dot);
  schema = schema.substr(schema.rfind('.') + 1);  // "database.schema"
  nb::object found = fetch_table(adapter, core::table_columns_query(schema, name));
  nb::object rows = found.attr("rows");
  std::vector<core::TableColumn> columns;
  for (nb::handle row : rows) {
    nb::object column_name = row[0];
    nb::object type = row[1];
    nb::object size = row[2];
    core::TableColumn column{text_form(column_name), text_form(type)};
    // The family is derived from the type text alone.
    column.family = core::warehouse_family(column.type);
    // A None size, precision or scale leaves that field unset; int_() first turns values such as
    // Decimals into integers.
    if (!size.is_none()) column.char_size = nb::cast<std::int64_t>(nb::int_(size));
    nb::object precision = row[3];
    nb::object scale = row[4];
    if (!precision.is_none())
      column.numeric_precision = nb::cast<std::int64_t>(nb::int_(precision));
    if (!scale.is_none()) column.numeric_scale = nb::cast<std::int64_t>(nb::int_(scale));
    columns.push_back(std::move(column));
  }
  return columns;
}

std::string catalog_kind(nb::handle adapter, std::string_view adapter_type, std::string_view schema,
                         std::string_view name) {
  std::string sql = core::catalog_kind_query(adapter_type, schema, name);
  // An empty query means core has none for this adapter type, and the kind is reported as empty.
  if (sql.empty()) return "";
  std::vector<core::CatalogEntry> rows;
  nb::object found = fetch_table(adapter, sql).attr("rows");
  for (nb::handle row : found) {
    nb::object row_schema = row[0], row_name = row[1], row_type = row[2];
    rows.push_back({text_form(row_schema), text_form(row_name), text_form(row_type)});
  }
  return std::string(core::kind_in_catalog(rows, schema, name));
}

void open_thread_connection(nb::handle adapter) {
  nb::object connections = adapter.attr("connections");
  nb::object connection = connections.attr("get_thread_connection")();
  // Reading the handle resolves the framework's lazy handle: it connects.
  nb::object handle = connection.attr("handle");
}

// Commits with the driver handle's own commit where it has one; otherwise through the connection
// manager only while a transaction is marked open. With no connection or handle nothing is done.
void commit_thread_connection(nb::handle adapter) {
  nb::object connections = adapter.attr("connections");
  nb::object connection = connections.attr("get_thread_connection")();
  if (connection.is_none()) return;
  nb::object handle = attr_or_none(connection, "handle");
  if (handle.is_none()) return;
  if (nb::hasattr(handle, "commit")) {
    handle.attr("commit")();
  } else if (is_set(attr_or_none(connection, "transaction_open"))) {
    connections.attr("commit")();
  }
}

namespace {

bool contract_enforced(nb::handle model_config) {
  if (!is_set(model_config)) return false;
  nb::object contract = model_config.attr("get")("contract", nb::none());
  if (contract.is_none()) return false;
  // The contract may be a dict or an object carrying `enforced`; a missing config or contract
  // counts as not enforced.
  if (PyDict_Check(contract.ptr())) return is_set(contract.attr("get")("enforced", false));
  return is_set(attr_or_none(contract, "enforced"));
}

}  // namespace

std::vector<core::WidenedColumn> widened_columns(std::string_view adapter_type,
                                                 nb::handle model_config,
                                                 const std::vector<core::TableColumn>& new_rows,
                                                 const std::vector<core::TableColumn>& existing,
                                                 const std::string& model,
                                                 const std::string& table) {
  core::StringWidening widening = core::string_widening(adapter_type);
  // Adapter types that widen nothing, and models whose contract is enforced, get no widening at
  // all.
  if (widening == core::StringWidening::none || contract_enforced(model_config)) return {};
  std::vector<core::WidenedColumn> widened = core::widened_string_columns(new_rows, existing);
  // In refuse mode the first column that would need widening stops the run with a message naming
  // it; otherwise the list goes to widen_columns.
  if (widening == core::StringWidening::refuse && !widened.empty()) {
    raise_runtime("QUORIX [" + model +
                  "]: " + core::widening_refusal(model, widened.front(), table));
  }
  return widened;
}

bool create_schema_once(nb::handle adapter, const std::string& rendered,
                        const std::string& exists_query) {
  // The lock is held across the existence check and the create, so two threads of this process
  // cannot both create the same schema.
  nb::object lock = modules::docs.attr("SCHEMA_LOCK");
  LockGuard held(lock);
  // An empty exists_query skips the check and goes straight to the create.
  if (!exists_query.empty()) {
    nb::object rows = fetch_table(adapter, exists_query).attr("rows");
    if (nb::len(rows) > 0) return false;
  }
  try {
    adapter.attr("execute")(py_text(core::create_schema_statement(rendered)),
                            "auto_begin"_a = true);
    commit_thread_connection(adapter);
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
    std::string sqlstate = driver_error(error).sqlstate;
    // Any other SQLSTATE passes on. For the two listed, the failed transaction is rolled back so
    // the connection can run again, and false is returned as for a schema the check found.
    if (sqlstate != "42P06" && sqlstate != "23505") throw;
    nb::object connections = adapter.attr("connections");
    connections.attr("rollback_if_open")();
    return false;
  }
  return true;
}

namespace {

std::string quoted_column(nb::handle adapter, const std::string& name) {
  return text_form(adapter.attr("quote")(py_text(name)));
}

// Every column change goes through the wait-reporting execute.
void run_on(nb::handle adapter, const std::string& sql) { execute_reporting_waits(adapter, sql); }

// dbt's alter_column_type: the column moves last.
void alter_column_type(nb::handle adapter, const std::string& table, const std::string& column,
                       const std::string& type) {
  std::string scratch = quoted_column(adapter, std::string(core::kWideningColumn));
  for (const auto& sql :
       core::widen_column_statements(table, quoted_column(adapter, column), scratch, type)) {
    run_on(adapter, sql);
  }
}

}  // namespace

void widen_columns(nb::handle adapter, const std::string& table,
                   const std::vector<core::WidenedColumn>& widened, const std::string& model) {
  static const Logger log("quorix.adapters");
  for (const auto& column : widened) {
    // Each column is altered before its log line, so a failure leaves the columns already widened
    // logged.
    alter_column_type(adapter, table, column.name, column.type);
    log.info("QUORIX [" + model + "]: column " + column.name + " of " + table + " widened from " +
             column.previous + " to " + column.type + " for its new rows");
  }
}

void change_columns(nb::handle adapter, std::string_view adapter_type, const std::string& table,
                    const core::SchemaSteps& steps, const std::string& model,
                    const std::string& where) {
  // Steps run in a fixed order: added columns, then dropped ones, then retyped ones.
  for (const auto& column : steps.add) {
    run_on(adapter,
           core::add_column_statement(table, quoted_column(adapter, column.name), column.type));
  }
  for (const auto& name : steps.drop) {
    run_on(adapter, core::drop_column_statement(table, quoted_column(adapter, name)));
  }
  // Adapter types that widen by altering retype through alter_column_type's statements; others get
  // a single ALTER COLUMN statement per column.
  bool as_dbt_postgres = core::string_widening(adapter_type) == core::StringWidening::alter;
  for (const auto& column : steps.retype) {
    try {
      if (as_dbt_postgres) {
        alter_column_type(adapter, table, column.name, column.type);
      } else {
        run_on(adapter, core::alter_column_type_statement(
                            table, quoted_column(adapter, column.name), column.type));
      }
    } catch (nb::python_error& error) {
      if (!is_ordinary(error)) throw;
      // An ordinary driver error becomes a RuntimeError chained to it, naming the model, the
      // column, its new type, `where` and the driver's first line.
      raise_from(error, PyExc_RuntimeError,
                 "QUORIX [" + model + "]: " +
                     core::retype_failure(model, column.name, column.type, where,
                                          driver_error(error).first_line));
    }
  }
}

}  // namespace quorix::py
