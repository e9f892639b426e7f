/*
 * Plans and records incremental loads of model results into targets, keeping a local cache in step
 * with them. decide_previous_result compares the cache's record of a result (its origin key and
 * the target state it followed) with the target table's current state, and
 * core::decide_incremental chooses whether to build on it. load_planned_result passes the plan to
 * the Python load_to_target. settle_pending_result or discard_pending_result then promotes or
 * drops the pending table written during the run. decide_previous_result, forget_cached_result,
 * settle_pending_result and discard_pending_result hold the cache's _file_lock through LockGuard
 * while they read or change its record.
 */
#include "quorix/py/strategy_runs.hpp"

#include <nanobind/stl/string.h>

#include <charconv>
#include <cstdint>
#include <utility>

#include "quorix/core/bucket_paths.hpp"
#include "quorix/core/cache_sql.hpp"
#include "quorix/core/errors.hpp"
#include "quorix/core/retract_plan.hpp"
#include "quorix/core/sling_output.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/adapters.hpp"
#include "quorix/py/cache_tables.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/held_files.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace quorix::py {

using namespace nb::literals;

namespace {

// A text config value; "" when unset or not a text.
std::string config_text(nb::handle config, const char* key) {
  if (!is_set(config)) return "";
  nb::object value = config.attr("get")(key, nb::none());
  return PyUnicode_Check(value.ptr()) ? text_form(value) : std::string();
}

// A list of texts (a tuple too) into `out`; false for any other value.
bool text_list(nb::handle value, std::vector<std::string>& out) {
  // Items are appended as they are checked, so on a false return out may already hold the texts
  // that came before the first non-text item.
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return false;
  for (nb::handle item : value) {
    if (!PyUnicode_Check(item.ptr())) return false;
    out.push_back(text_form(item));
  }
  return true;
}

}  // namespace

// Returns a refusal message, or nullopt when every setting reads. configs is filled as it goes, so
// after a refusal it holds the settings read before it.
std::optional<std::string> read_keyed_configs(nb::handle model_config,
                                              core::KeyedConfigs& configs) {
  if (!is_set(model_config)) return std::nullopt;
  configs.merge = config_text(model_config, "incremental_strategy") == "merge";
  nb::object unique_key = model_config.attr("get")("unique_key", nb::none());
  // text_key records only whether unique_key is a single text, as opposed to a list or unset.
  configs.text_key = PyUnicode_Check(unique_key.ptr());
  // dbt reads its older name first, as its incremental materialisations do.
  for (const char* name : {"predicates", "incremental_predicates"}) {
    nb::object value = model_config.attr("get")(name, nb::none());
    if (!is_set(value)) continue;
    // A single text counts as one predicate and a list adds each item. The first name that is set
    // ends the search, so incremental_predicates is read only when predicates is unset.
    if (PyUnicode_Check(value.ptr())) {
      configs.predicates.push_back(text_form(value));
    } else if (!text_list(value, configs.predicates)) {
      return std::string(name) + " is " + text_form(nb::repr(value)) +
             ", not a list of SQL conditions";
    }
    break;
  }
  // Both column lists are checked. A plain text is refused as well, e.g. "merge_update_columns is
  // 'id', not a list of column names".
  for (auto [name, list] : {std::pair{"merge_update_columns", &configs.update_columns},
                            std::pair{"merge_exclude_columns", &configs.exclude_columns}}) {
    nb::object value = model_config.attr("get")(name, nb::none());
    if (is_set(value) && !text_list(value, *list)) {
      return std::string(name) + " is " + text_form(nb::repr(value)) +
             ", not a list of column names";
    }
  }
  // Only the first setting in core::kUnrunMergeSettings that is set is recorded.
  for (std::string_view name : core::kUnrunMergeSettings) {
    nb::object value = model_config.attr("get")(py_text(name), nb::none());
    if (is_set(value)) {
      configs.unrun_setting = name;
      break;
    }
  }
  return std::nullopt;
}

core::KeyedConfigs keyed_configs(nb::handle model_config, const std::string& model_name) {
  core::KeyedConfigs configs;
  if (auto refusal = read_keyed_configs(model_config, configs)) {
    // Example: model "orders" with predicates = 5 throws "QUORIX [orders]: predicates is 5, not a
    // list of SQL conditions".
    throw core::InvalidValue("QUORIX [" + model_name + "]: " + *refusal);
  }
  return configs;
}

bool full_refresh_run(nb::handle run_config) {
  // A missing args or FULL_REFRESH reads as None, and so as no full refresh.
  return is_set(attr_or_none(attr_or_none(run_config, "args"), "FULL_REFRESH"));
}

bool full_refresh_of(nb::handle node, bool flag) {
  nb::object config = attr_or_none(node, "config");
  nb::object configured =
      is_set(config) ? config.attr("get")("full_refresh", nb::none()) : nb::none();
  // The node's own full_refresh, when not None, overrides the run flag and decides by is_set; only
  // a None or missing setting defers to the flag.
  return configured.is_none() ? flag : is_set(configured);
}

core::LoadFacts read_load_facts(nb::handle model, nb::handle target_config, bool full_refresh) {
  core::LoadFacts facts;
  nb::object materialization = model.attr("get_materialization")();
  facts.incremental_materialization =
      PyUnicode_Check(materialization.ptr()) && text_form(materialization) == "incremental";
  nb::object config = attr_or_none(model, "config");
  facts.strategy = config_text(config, "incremental_strategy");
  if (is_set(config)) {
    nb::object unique_key = config.attr("get")("unique_key", nb::none());
    facts.unique_key = unique_key_columns(unique_key);
  }
  // Schema-change and keyed settings are validated only for incremental models, so a bad setting
  // on another materialization does not refuse the run.
  if (facts.incremental_materialization) {
    std::string model_name = attr_text(model, "name");
    facts.on_schema_change = on_schema_change_setting(config, model_name);
    facts.keyed = keyed_configs(config, model_name);
  }
  facts.full_refresh = full_refresh_of(model, full_refresh);
  // The target kind comes from the type of the target config alone.
  facts.target = core::is_bucket_type(config_type(target_config)) ? core::TargetKind::bucket
                                                                  : core::TargetKind::warehouse;
  return facts;
}

core::OnSchemaChange on_schema_change_setting(nb::handle model_config,
                                              const std::string& model_name) {
  if (!is_set(model_config)) return core::OnSchemaChange::ignore;
  nb::object value = model_config.attr("get")("on_schema_change", nb::none());
  if (value.is_none()) return core::OnSchemaChange::ignore;
  // A value that is not text is shown by its repr in the refusal and is always refused, even when
  // its repr names a known setting.
  std::string text = PyUnicode_Check(value.ptr()) ? text_form(value) : text_form(nb::repr(value));
  auto setting = core::on_schema_change_of(text);
  if (!setting || !PyUnicode_Check(value.ptr())) {
    throw core::InvalidValue(core::on_schema_change_refusal(model_name, text));
  }
  return *setting;
}

std::vector<std::string> increment_merge_keys(nb::handle strategy, nb::handle unique_key) {
  core::LoadFacts facts;
  // The facts are set as though a previous result exists and its new rows are known, so plan_load
  // yields the keys that such an increment would merge on.
  facts.incremental_materialization = facts.previous_result = facts.new_rows_known = true;
  if (PyUnicode_Check(strategy.ptr())) facts.strategy = text_form(strategy);
  facts.unique_key = unique_key_columns(unique_key);
  return core::plan_load(facts).keys;
}

std::optional<TargetState> load_planned_result(nb::handle result_delivery,
                                               const core::LoadPlan& plan, nb::handle result_path,
                                               nb::handle target_config, nb::handle target_table,
                                               nb::handle client, nb::handle model,
                                               nb::handle model_config,
                                               const PreviousResult& previous) {
  std::string model_name = attr_text(model, "name");
  core::SlingMode mode = core::sling_mode(plan);
  nb::object primary_key = nb::none();
  // The plan's keys become a Python list of texts only for a keyed mode; other modes pass None.
  if (mode.keyed) {
    nb::list keys;
    for (const auto& key : plan.keys) keys.append(py_text(key));
    primary_key = keys;
  }
  // A Python model's code is no SQL: its columns keep their names.
  nb::object model_sql = nb::none();
  if (attr_text(model, "language") != "python") model_sql = attr_or_none(model, "compiled_code");
  // An incremental load writes into the table as it stands, which must
  // still be in the state the cache's previous result follows.
  nb::object followed = plan.incremental ? py_text(previous.state.text) : nb::none();
  nb::object load = result_delivery.attr("load_to_target");
  nb::object written = load(
      "parquet_path"_a = result_path, "target_config"_a = target_config,
      "target_table"_a = target_table, "client"_a = client, "model_name"_a = py_text(model_name),
      "model_config"_a = model_config, "sling_mode"_a = nb::str(mode.mode.data(), mode.mode.size()),
      "primary_key"_a = primary_key, "update_key"_a = nb::none(),
      "relation_name"_a = py_text(relation_name(model)), "model_sql"_a = model_sql,
      "watch_state"_a = previous.origin.readable, "followed_state"_a = followed);
  // A None answer from the load gives no state. Otherwise written must hold "rows" and "state",
  // and casting rows to a 64-bit int throws if it is not an integer.
  if (written.is_none()) return std::nullopt;
  TargetState state;
  nb::object rows = written["rows"], text = written["state"];
  state.rows = nb::cast<std::int64_t>(rows);
  state.text = text_form(text);
  return state;
}

namespace {

void run_cache_sql(nb::handle cache, const std::string& sql) { cache.attr("execute")(sql); }

bool has_cache_result(nb::handle cache, const std::string& model_name) {
  return is_set(cache.attr("has_model_result")(py_text(model_name)));
}

std::string cache_table_of(nb::handle cache, const std::string& model_name) {
  return text_form(cache.attr("model_table_name")(py_text(model_name)));
}

// The cache's table of result origins, with the target state column that an
// older cache's table lacks.
void ensure_result_origins(nb::handle cache) {
  // The table statement runs first, then the state column is added only when the query's first
  // cell counts 0.
  run_cache_sql(cache, core::result_origins_table_sql());
  nb::object row = cache.attr("execute_fetchone")(core::result_origins_state_column_query());
  nb::object found = row[0];
  if (nb::cast<std::int64_t>(found) == 0) {
    run_cache_sql(cache, core::add_result_origins_state_column_sql());
  }
}

// The cache's record of a model's result: whether it is there with no
// pending result beside it (a pending result left behind by a run that ended
// during its load means the cache cannot tell what its target committed),
// the origin and the target state it follows. The caller holds the lock.
struct CachedRecord {
  bool present = false;
  std::string origin, state;
};

CachedRecord read_cached_record(nb::handle cache, const std::string& model_name) {
  CachedRecord record;
  // A pending result beside the model's result, or no result at all, gives a record that is not
  // present, so there is nothing to build on.
  if (has_cache_result(cache, core::pending_model_name(model_name)) ||
      !has_cache_result(cache, model_name)) {
    return record;
  }
  ensure_result_origins(cache);
  nb::object row = cache.attr("execute_fetchone")(core::result_origin_query(model_name));
  // A result with no origin row also reads as not present; a NULL state leaves state empty.
  if (row.is_none()) return record;
  nb::object target = row[0], state = row[1];
  record.present = true;
  record.origin = text_form(nb::str(target));
  if (!state.is_none()) record.state = text_form(nb::str(state));
  return record;
}

// The catalog's schema of a table named "[database.]schema.name", and its
// name.
std::pair<std::string, std::string> split_table(const std::string& table) {
  size_t dot = table.rfind('.');
  std::string schema = dot == std::string::npos ? "" : table.substr(0, dot);
  std::string name = dot == std::string::npos ? table : table.substr(dot + 1);
  // npos + 1 wraps to 0, so a schema with no dot is kept whole. Example: "db.sch.tbl" gives
  // ("sch", "tbl"); "tbl" gives ("", "tbl").
  return {schema.substr(schema.rfind('.') + 1), name};
}

std::int64_t count_of(const std::string& text) {
  std::int64_t value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only text that parses whole converts: "12" gives 12, while "12 " or "" gives -1.
  return error == std::errc() && end == text.data() + text.size() ? value : -1;
}

const Logger kLog("quorix.execution.strategy_runs");

// Runs `ask`, a question to a target through its adapter, waiting while
// another process holds the target's DuckDB file as a load into it waits
// (`what` names the wait); a failure raises with `failure` before its cause.
template <typename Ask>
void ask_target(Ask&& ask, const std::string& what, const std::string& failure) {
  try {
    // The inner function returns nullopt when ask succeeds. Only an ordinary error whose text
    // names a held DuckDB file becomes a HeldFile for wait_while_held; any other error propagates.
    wait_while_held(
        [&]() -> std::optional<HeldFile> {
          try {
            ask();
            return std::nullopt;
          } catch (nb::python_error& error) {
            if (!is_ordinary(error)) throw;
            std::optional<core::HeldFile> held = core::held_duckdb_file(error_text(error));
            if (!held) throw;
            return HeldFile{"the DuckDB file " + held->path, held->cause};
          }
        },
        what, kLog);
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
    // The driver's own words (a refused password, a refused connection),
    // not the adapter's "Database Error" heading above them.
    raise_from(error, PyExc_RuntimeError, failure + driver_error(error).first_line);
  } catch (FileStillHeld& held) {
    raise_runtime(failure + held.what());
  }
}

// Whether the model's table exists on its own target, asked of that output's
// adapter as dbt's is_incremental() asks the adapter in force: through the
// target's catalog, where its dialect has one; elsewhere a query of the
// table answers. A catalog that cannot be read fails the run: a wrong
// "absent" would rebuild the model from its sources alone. A DuckDB file
// that another process holds is waited for as a load into it waits.
bool table_on_target(nb::handle target_config, const std::string& target_name,
                     const std::string& table, const std::string& model_name) {
  // split_table drops any database part, so the catalog is asked by schema and name alone.
  auto [schema, name] = split_table(table);
  std::string type = config_type(target_config);
  std::string catalog_query = core::catalog_kind_query(type, schema, name);
  auto ask = [&] {
    nb::object adapter = modules::docs.attr("output_adapter")(target_config);
    nb::object scope = adapter.attr("connection_named")(py_text("quorix_exists_" + model_name));
    return with_scope(scope, [&](nb::handle) {
      // With no catalog query for this type, any ordinary error from the probe statement reads as
      // the table being absent.
      if (catalog_query.empty()) {
        try {
          fetch_table(adapter, core::table_probe_statement(render_table(adapter, table)));
          return true;
        } catch (nb::python_error& error) {
          if (!is_ordinary(error)) throw;
          return false;
        }
      }
      // Only a catalog kind of "TABLE" counts; any other kind reads as absent.
      return catalog_kind(adapter, type, schema, name) == "TABLE";
    });
  };
  // exists stays false unless ask runs to completion.
  bool exists = false;
  ask_target([&] { exists = ask(); }, "target '" + target_name + "' (whether " + table + " exists)",
             "QUORIX [" + model_name + "]: cannot tell whether " + table + " exists on target '" +
                 target_name + "': ");
  return exists;
}

}  // namespace

ResultOrigin result_origin(nb::handle target_config, const std::string& target_name,
                           const std::string& table, const std::string& model_name) {
  ResultOrigin origin;
  origin.target_config = nb::borrow(target_config);
  origin.target_name = target_name;
  origin.table = table;
  origin.model_name = model_name;
  std::string type = config_type(target_config);
  // Readability is set only for a non-bucket type, and only when registering its adapter returns a
  // value that is_set accepts.
  if (!core::is_bucket_type(type)) {
    nb::object type_text = py_text(type);
    origin.readable =
        is_set(modules::docs.attr("_ensure_adapter_registered")(type_text, target_config));
  }
  return origin;
}

TargetState read_table_state(nb::handle adapter, const std::string& adapter_type,
                             const std::string& table, const std::string& marks,
                             std::vector<std::string>* changes) {
  auto [schema, name] = split_table(table);
  TargetState state;
  core::TableStateQueries queries =
      core::table_state_queries(adapter_type, render_table(adapter, table), schema, name);
  // With no marks given, the type's own marks query runs. With marks given, the last
  // kChangeMarkCells cells of each row are change marks, not state.
  nb::object rows = fetch_table(adapter, marks.empty() ? queries.marks : marks).attr("rows");
  std::string text;
  // Only the first row is read, since the loop breaks after it. Its own cells join into one text
  // and the first gives the row count: cells 42 and 7 give rows 42 and "rows 42 7".
  for (nb::handle row : rows) {
    std::size_t own = nb::len(row) - (marks.empty() ? 0 : core::kChangeMarkCells);
    for (nb::handle cell : row) {
      std::string value = text_form(nb::str(cell));
      if (own == 0) {
        // Change-mark cells go to changes when it is given, and never into the state text.
        if (changes) changes->push_back(std::move(value));
        continue;
      }
      --own;
      if (text.empty()) state.rows = count_of(value);
      text += (text.empty() ? "rows " : " ") + value;
    }
    break;
  }
  // Each column appends " name type,", e.g. "rows 42; columns id INTEGER, name VARCHAR,", so a
  // changed column changes the text the cache compares.
  if (!queries.columns.empty()) {
    text += "; columns";
    nb::object columns = fetch_table(adapter, queries.columns).attr("rows");
    for (nb::handle row : columns) {
      nb::object column = row[0], type = row[1];
      text += " " + text_form(nb::str(column)) + " " + text_form(nb::str(type)) + ",";
    }
  }
  state.text = text;
  return state;
}

TargetState read_target_state(const ResultOrigin& origin) {
  TargetState state;
  auto ask = [&] {
    nb::object adapter = modules::docs.attr("output_adapter")(origin.target_config);
    nb::object scope =
        adapter.attr("connection_named")(py_text("quorix_state_" + origin.model_name));
    with_scope(scope, [&](nb::handle) {
      state = read_table_state(adapter, config_type(origin.target_config), origin.table);
      return nb::none();
    });
  };
  ask_target(ask, "target '" + origin.target_name + "' (the state of " + origin.table + ")",
             "QUORIX [" + origin.model_name + "]: cannot read the state of " + origin.table +
                 " on target '" + origin.target_name + "': ");
  return state;
}

// A result from another origin never follows. On an unreadable target the origin alone decides; on
// a readable one a non-empty recorded state must equal the target's current state.
bool cached_result_follows(nb::handle cache, const ResultOrigin& origin) {
  CachedRecord cached = read_cached_record(cache, origin.model_name);
  if (!cached.present || cached.origin != origin.key()) return false;
  if (!origin.readable) return true;
  return !cached.state.empty() && cached.state == read_target_state(origin).text;
}

PreviousResult decide_previous_result(nb::handle cache, const core::LoadFacts& facts,
                                      nb::handle target_config, const std::string& target_name,
                                      const std::string& target_table,
                                      const std::string& model_name) {
  PreviousResult previous;
  core::IncrementalFacts known;
  known.incremental_materialization = facts.incremental_materialization;
  known.full_refresh = facts.full_refresh;
  // Only a warehouse target asks whether its adapter is readable; a bucket origin leaves readable
  // at its default.
  if (facts.target == core::TargetKind::warehouse) {
    previous.origin = result_origin(target_config, target_name, target_table, model_name);
  } else {
    previous.origin.target_config = nb::borrow(target_config);
    previous.origin.target_name = target_name;
    previous.origin.table = target_table;
    previous.origin.model_name = model_name;
  }
  known.readable_target = previous.origin.readable;
  // The cache and target are consulted only for an incremental model without a full refresh;
  // otherwise known keeps its defaults for decide_incremental.
  if (known.incremental_materialization && !known.full_refresh) {
    CachedRecord cached;
    if (!cache.is_none()) {
      // The lock is held just for reading the record and released before any target is asked.
      nb::object file_lock = cache.attr("_file_lock");
      LockGuard held(file_lock);
      cached = read_cached_record(cache, model_name);
      held.release();
    }
    bool same_origin = cached.present && cached.origin == previous.origin.key();
    if (!known.readable_target) {
      // With an unreadable target, a cached result of the same origin stands both for the cache's
      // result and for the target's table.
      known.result_in_cache = known.table_on_target = same_origin;
    } else {
      known.table_on_target = table_on_target(target_config, target_name, target_table, model_name);
      if (known.table_on_target && !cache.is_none()) {
        // Read before a copy from the target too, which records it: a write
        // between them then shows as a difference at the next run.
        previous.state = read_target_state(previous.origin);
        known.result_in_cache =
            same_origin && !cached.state.empty() && cached.state == previous.state.text;
        // distrust explains a same-origin record that is not built on, e.g. "analytics.orders
        // changed since the cache followed it (rows 10 ..., now rows 12 ...)".
        if (same_origin && !known.result_in_cache) {
          previous.distrust = cached.state.empty()
                                  ? "the state of " + target_table + " it follows is not known"
                                  : target_table + " changed since the cache followed it (" +
                                        cached.state + ", now " + previous.state.text + ")";
        }
      }
    }
  }
  previous.decision = core::decide_incremental(known);
  return previous;
}

void compile_is_incremental(nb::handle run_config, nb::handle model, nb::handle manifest,
                            bool incremental) {
  nb::object compiler = modules::dbt_compilation.attr("Compiler")(run_config);
  nb::dict context;
  // The compiler's is_incremental() returns the decided value rather than asking an adapter.
  context["is_incremental"] = nb::cpp_function([incremental] { return incremental; });
  // Ephemeral models are put in front of the SQL again.
  nb::setattr(model, "extra_ctes_injected", nb::bool_(false));
  compiler.attr("compile_node")(model, manifest, context, "write"_a = false);
}

bool compile_as_decided(nb::handle run_config, nb::handle model, nb::handle manifest,
                        const std::string& target, bool incremental) {
  nb::object in_force = attr_or_none(run_config, "target_name");
  // Returns false, compiling nothing, only when the decision is incremental and the target is the
  // one in force or none is named. Every other case recompiles; a non-incremental decision always
  // does.
  if (incremental && (!is_set(in_force) || text_form(in_force) == target)) return false;
  compile_is_incremental(run_config, model, manifest, incremental);
  return true;
}

void forget_cached_result(nb::handle cache, const std::string& model_name) {
  nb::object file_lock = cache.attr("_file_lock");
  LockGuard held(file_lock);
  // Both the result and its pending table are dropped, and the origin row is removed, within one
  // hold of the lock.
  cache.attr("drop_table")(py_text(cache_table_of(cache, model_name)));
  cache.attr("drop_table")(py_text(cache_table_of(cache, core::pending_model_name(model_name))));
  ensure_result_origins(cache);
  run_cache_sql(cache, core::forget_result_origin_sql(model_name));
  held.release();
}

nb::object refill_task(nb::handle model, nb::handle target, nb::handle in_force,
                       nb::handle get_output_config, nb::handle cache) {
  std::string model_name = attr_text(model, "name");
  nb::object tmp_dir = cache.attr("tmp_dir");
  nb::object build = modules::extraction_service.attr("build_refill_task");
  return build(model, target, in_force, get_output_config, tmp_dir,
               py_text(cache_table_of(cache, model_name)));
}

namespace {

// The state to record beside a result of `rows` rows: the target's, when
// its table holds as many (a write between the load, or the copy, and the
// reading of the state would otherwise be taken for the cache's own).
std::string state_to_record(const TargetState& state, std::int64_t rows) {
  // Example: a target holding 100 rows with a result of 100 keeps the state text; 101 against 100
  // records "", which the next run cannot match.
  return state.rows == rows ? state.text : std::string();
}

}  // namespace

void record_refilled_result(nb::handle cache, const PreviousResult& previous) {
  const std::string& model_name = previous.origin.model_name;
  const TargetState& state = previous.state;
  // The pending table is dropped, then the model's cache table is counted; its origin is recorded
  // with the state only when the row counts agree.
  cache.attr("drop_table")(py_text(cache_table_of(cache, core::pending_model_name(model_name))));
  nb::object conn = cache.attr("conn");
  std::int64_t rows = count_rows(conn, cache_table_of(cache, model_name));
  ensure_result_origins(cache);
  run_cache_sql(cache, core::record_result_origin_sql(model_name, previous.origin.key(),
                                                      state_to_record(state, rows)));
}

void settle_pending_result(CacheRun& run, const PreviousResult& previous, bool changed,
                           const Logger& log, const std::optional<TargetState>& loaded) {
  // Nothing to settle when no pending result was started.
  if (run.pending_model.empty()) return;
  nb::handle cache = run.cache;
  std::string pending = cache_table_of(cache, core::pending_model_name(run.pending_model));
  bool followed = true;
  // Only a changed target is checked; a pending table that is gone counts as a load the cache did
  // not follow.
  if (changed) {
    nb::object file_lock = cache.attr("_file_lock");
    LockGuard held(file_lock);
    followed = has_cache_result(cache, core::pending_model_name(run.pending_model));
    held.release();
  }
  if (!followed) {
    // The run's rows entered the target by statements the cache could not
    // follow (core::cache_follows_keyed_load).
    forget_cached_result(cache, run.pending_model);
    log.info("QUORIX [" + run.pending_model + "]: the cache does not follow " +
             previous.origin.table + " on target '" + previous.origin.target_name +
             "' through its incremental_predicates (run on the target alone); the next run "
             "copies it from there first");
    run.pending_model.clear();
    return;
  }
  TargetState state;
  // The state comes from the load's own report when there is one, else from reading a readable
  // target. A failed read only logs, so the result is promoted with no recorded state.
  if (changed && loaded) {
    state = *loaded;
    if (state.text.empty()) {
      log.info("QUORIX [" + run.pending_model + "]: another writer changed " +
               previous.origin.table + " on target '" + previous.origin.target_name +
               "' during the run; the next run copies it from there first");
    }
  } else if (changed && previous.origin.readable) {
    try {
      state = read_target_state(previous.origin);
    } catch (nb::python_error& error) {
      if (!is_ordinary(error)) throw;
      log.warning(error_text(error) + "; the next run copies it from there first");
    } catch (core::RuntimeFailure& failure) {  // the target's file still held
      log.warning(std::string(failure.what()) + "; the next run copies it from there first");
    }
  }
  nb::object file_lock = cache.attr("_file_lock");
  LockGuard held(file_lock);
  if (changed) {
    std::string recorded;
    if (!state.text.empty()) {
      nb::object conn = cache.attr("conn");
      std::int64_t rows = count_rows(conn, pending);
      recorded = state_to_record(state, rows);
      // A row-count mismatch records no state, so the next run sees the target as changed.
      if (recorded.empty()) {
        log.info("QUORIX [" + run.pending_model + "]: " + previous.origin.table + " on target '" +
                 previous.origin.target_name + "' holds " + std::to_string(state.rows) +
                 " rows where its result holds " + std::to_string(rows) +
                 "; the next run copies it from there first");
      }
    }
    ensure_result_origins(cache);
    try {
      // The promote statements run in order. On an ordinary failure a ROLLBACK is tried, with its
      // own ordinary failure ignored, and the first error is rethrown.
      for (const auto& sql :
           core::promote_pending_sql(cache_table_of(cache, run.pending_model), pending,
                                     run.pending_model, previous.origin.key(), recorded)) {
        run_cache_sql(cache, sql);
      }
    } catch (nb::python_error& error) {
      if (is_ordinary(error)) {
        try {
          run_cache_sql(cache, "ROLLBACK");
        } catch (nb::python_error& rollback_error) {
          if (!is_ordinary(rollback_error)) throw;
        }
      }
      throw;
    }
  } else {
    // With no change, only the pending table is dropped and the cache's existing result stays.
    cache.attr("drop_table")(py_text(pending));
  }
  held.release();
  run.pending_model.clear();
}

void discard_pending_result(CacheRun& run) {
  // Does nothing when no cache is given or nothing is pending.
  if (run.pending_model.empty() || run.cache.is_none()) return;
  try {
    nb::handle cache = run.cache;
    nb::object file_lock = cache.attr("_file_lock");
    LockGuard held(file_lock);
    cache.attr("drop_table")(
        py_text(cache_table_of(cache, core::pending_model_name(run.pending_model))));
    // Once a load has started, the origin record is forgotten too, so no later run builds on the
    // cached result.
    if (run.load_started) {
      ensure_result_origins(cache);
      run_cache_sql(cache, core::forget_result_origin_sql(run.pending_model));
    }
    held.release();
  } catch (nb::python_error& error) {
    // The pending result left behind is read by the next run as a cache that
    // cannot tell what its target holds.
    if (!is_ordinary(error)) throw;
  }
  // pending_model is cleared even when the cleanup failed with an ordinary error.
  run.pending_model.clear();
}

nb::object run_project_dir(nb::handle run_config) {
  nb::object dir = attr_or_none(attr_or_none(run_config, "args"), "PROJECT_DIR");
  // Defaults to "." when PROJECT_DIR is not set.
  return is_set(dir) ? dir : nb::object(nb::str("."));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  // Seconds on the steady clock, as a double, unaffected by changes to the wall clock.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

nb::object failed_run_result(nb::handle self, nb::handle model, const StrategyLabel& who,
                             std::chrono::steady_clock::time_point start,
                             const std::string& error_text) {
  double elapsed = seconds_since(start);
  nb::object ctx = self.attr("ctx");
  nb::object resolution = attr_or_none(ctx, "resolution");
  nb::object resolved_target = attr_or_none(resolution, "target");
  // A missing resolution or target reads as "unknown". A failing adapter lookup leaves adapter
  // empty, so the run's own error is still reported.
  std::string target = resolved_target.is_none() ? "unknown" : text_form(resolved_target);
  std::string adapter_type;
  try {
    nb::object catalog = attr_or_none(ctx, "credential_catalog");
    adapter_type = config_type(catalog.attr("get_output_config")(py_text(target)));
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
  }
  std::string message = std::string(who.label) + " '" + attr_text(model, "name") +
                        "' (target: " + target + ", adapter: " + adapter_type + "): " + error_text +
                        "\n    Check logs/quorix.log for full details.";
  // A set _quiet_failure logs the message at debug level; otherwise it is logged as an error.
  if (is_set(attr_or_none(self, "_quiet_failure"))) {
    who.log.debug(message);
  } else {
    who.log.error(message);
  }
  // RunStatus.Error is taken from who.module, the module named by the caller's label.
  nb::object run_status = who.module.attr("RunStatus");
  nb::object error = run_status.attr("Error");
  return self.attr("_make_result")(model, error, py_text(message), elapsed);
}

}  // namespace quorix::py
