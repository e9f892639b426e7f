// quorix.runners.node_executor: the framework's runner for model nodes. The
// command code hands each runner the model's resolution, the raw profiles,
// the shared cache and the shared credential catalog; `execute` then hands
// the compiled node to the strategy of the model's execution path and
// returns its run result unchanged, catching nothing. A runner that never
// received a resolution is the framework's stock model runner.
//
// Loading this module loads only the framework's model runner and the
// placement planner's types; the execution base and the strategies are
// loaded at the first dispatch.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/bucket_paths.hpp"
#include "quorix/core/cache_sql.hpp"
#include "quorix/core/text.hpp"
#include "quorix/py/buckets.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/profiles.hpp"
#include "quorix/py/strategy_runs.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace qpy = quorix::py;

namespace {

namespace core = quorix::core;

const qpy::Logger kLog("quorix.runners.node_executor");

nb::module_ this_module() { return quorix::py::modules::node_executor.get(); }

// The framework's stock model execution bound to this runner: the base
// class's `execute`, reached past the executor's own.
nb::object stock_execute(nb::handle self) {
  nb::object super = quorix::py::modules::builtins.attr("super");
  nb::object executor_class = this_module().attr("QuorixNodeExecutor");
  return super(executor_class, self).attr("execute");
}

// The framework's own `get_node_representation` bound to this runner.
nb::object stock_representation(nb::handle self) {
  nb::object super = quorix::py::modules::builtins.attr("super");
  nb::object executor_class = this_module().attr("QuorixNodeExecutor");
  return super(executor_class, self).attr("get_node_representation");
}

// ---------------------------------------------------------------- stand-by catalog

// What the strategies need of a credential catalog, over the raw profiles
// map that the command code handed in: used when it injected no catalog.
// Both walks cover every profile of the map, the first in map order winning.
struct CompatProvider {
  nb::object raw;     // the raw profiles map, never written to
  nb::object active;  // the target in force
};

void init_compat_provider(CompatProvider* self, nb::handle raw, nb::handle active) {
  nb::object profiles = qpy::is_set(raw) ? nb::borrow(raw) : nb::object(nb::dict());
  new (self) CompatProvider{std::move(profiles), nb::borrow(active)};
}

nb::object compat_default_target(const CompatProvider& self) {
  auto target = qpy::first_profile_target(self.raw);
  return target ? *target : self.active;
}

nb::dict compat_get_output_config(const CompatProvider& self, nb::handle output_name) {
  auto stored = qpy::find_profile_output(self.raw, output_name);
  if (!stored) qpy::raise_unknown_output(output_name);
  return qpy::output_config_copy(*stored);
}

// ---------------------------------------------------------------- runner

void set_quorix_context(nb::handle self, nb::handle resolution, nb::handle profiles,
                        nb::handle cache, nb::handle credential_catalog) {
  nb::setattr(self, "_resolution", resolution);
  nb::setattr(self, "_profiles", profiles);
  nb::setattr(self, "_cache", cache);
  nb::setattr(self, "_credential_catalog", credential_catalog);
}

nb::object build_compat_provider(nb::handle self) {
  nb::object profiles = self.attr("_profiles");
  nb::object target_name = self.attr("config").attr("target_name");
  return this_module().attr("_CompatProvider")(profiles, target_name);
}

// A new strategy object for the path, with one execution context.
nb::object get_strategy(nb::handle self, nb::handle path) {
  nb::object context_type = quorix::py::modules::execution_base.attr("ExecutionContext");
  namespace mods = quorix::py::modules;
  nb::object home = mods::home_delegate.attr("HomeDelegateStrategy");
  nb::object remote = mods::remote_delegate.attr("RemoteDelegateStrategy");
  nb::object federated = mods::federated_engine.attr("FederatedEngineStrategy");
  nb::object script = mods::script_engine.attr("ScriptEngineStrategy");

  nb::object catalog = self.attr("_credential_catalog");
  if (catalog.is_none()) catalog = self.attr("_build_compat_provider")();
  nb::object resolution = self.attr("_resolution");
  nb::object cache = self.attr("_cache");
  nb::object config = self.attr("config");
  nb::object adapter = self.attr("adapter");
  nb::object ctx = context_type("resolution"_a = resolution, "credential_catalog"_a = catalog,
                                "cache"_a = cache, "config"_a = config, "adapter"_a = adapter,
                                "parent_execute"_a = stock_execute(self));

  nb::object paths = this_module().attr("ExecutionPath");
  nb::dict strategies;
  for (auto [member, strategy_class] : {std::pair{"HOME_DELEGATE", home},
                                        {"REMOTE_DELEGATE", remote},
                                        {"SLING_DIRECT", federated},
                                        {"FEDERATED_ENGINE", federated},
                                        {"SCRIPT_ENGINE", script}}) {
    nb::object key = paths.attr(member);
    strategies[key] = strategy_class;
  }
  return strategies.attr("get")(path, home)(ctx);
}

// A view or an ephemeral model cannot be read back from another engine:
// on the extraction paths it is built as a table; so is a view that the
// remote pushdown builds. The node's config says so, so that the progress
// line names what was built.
void coerce_to_table(nb::handle model, const std::string& why) {
  nb::object materialization = model.attr("get_materialization")();
  if (!materialization.equal(nb::str("view")) && !materialization.equal(nb::str("ephemeral"))) {
    return;
  }
  nb::object name = model.attr("name");
  kLog.warning("QUORIX001: Model '" + qpy::text_form(name) + "' is '" +
               qpy::text_form(materialization) + "' but " + why + ". Coercing to 'table'.");
  model.attr("config")["materialized"] = nb::str("table");
}

// The model's place in the framework's progress lines: the object a bucket
// model writes (named by its relation name; its schema names nothing
// there); on a target other than the one in force, the table in the schema
// that the engine writes there; else the framework's relation. A target that
// cannot be read here is left to the run, which reports it.
// The credential catalog of the run: the one handed over, else the stand-by.
nb::object run_catalog(nb::handle self) {
  nb::object catalog = self.attr("_credential_catalog");
  return catalog.is_none() ? self.attr("_build_compat_provider")() : catalog;
}

// Whether the model's target is not the target in force.
bool on_other_target(nb::handle self, nb::handle target) {
  nb::object run_config = self.attr("config");
  nb::object in_force = qpy::attr_or_none(run_config, "target_name");
  return qpy::is_set(target) && qpy::text_form(target) != qpy::text_form(in_force);
}

nb::object node_representation(nb::handle self) {
  nb::object resolution = self.attr("_resolution");
  if (!resolution.is_none()) {
    try {
      nb::object target = resolution.attr("target");
      nb::object target_config = run_catalog(self).attr("get_output_config")(target);
      nb::object node = self.attr("node");
      if (auto object = qpy::bucket_object(node, target_config)) return *object;
      if (on_other_target(self, target)) {
        return qpy::py_text(qpy::ModelTable::read(node, target_config).qualified());
      }
    } catch (nb::python_error& error) {
      if (!qpy::is_ordinary(error)) throw;
    }
  }
  return stock_representation(self)();
}

// The refusal of a model whose table (or object) on its target the engine's
// roads cannot write, or nothing.
std::optional<std::string> refused_table(nb::handle self, nb::handle model, nb::handle resolution) {
  nb::object target = resolution.attr("target");
  nb::object output = nb::none();
  if (on_other_target(self, target)) output = run_catalog(self).attr("get_output_config")(target);
  return qpy::refused_name(model, output, qpy::ModelTable::read(model, output), "model");
}

// The refusal of a model computed in the cache that reads two sources whose
// cache tables are one table (core::shared_cache_table), naming both: each
// source's extraction would replace the other's rows.
std::optional<std::string> refused_sources(nb::handle model, nb::handle manifest) {
  std::vector<qpy::SourceNode> sources = qpy::model_sources(model, manifest);
  std::vector<core::SourceNames> names;
  for (const qpy::SourceNode& source : sources) {
    names.emplace_back(source.source_name, source.table_name);
  }
  auto shared = core::shared_cache_table(names);
  if (!shared) return std::nullopt;
  // Named in the order of their texts, whatever the order of the model's
  // dependencies.
  auto [one, other] = std::minmax(names[shared->first], names[shared->second]);
  std::string first = core::source_cache_table(one.first, one.second);
  std::string second = core::source_cache_table(other.first, other.second);
  std::string text = "its sources " + one.first + "." + one.second + " and " + other.first + "." +
                     other.second + " would both be copied into the cache table " + first;
  if (first != second) {
    text += " (" + first + " and " + second +
            " are one table in the cache, whose names do not tell upper from lower case)";
  }
  return text +
         ", which holds the rows of one source: give one of them another name in its sources "
         "file (its `identifier` keeps the table it reads)";
}

// The database a target's tables are written to: its adapter's (dbt-duckdb
// names it after the file), else the output's "dbname" or "database"; empty
// when neither is known.
std::string target_database(nb::handle output) {
  try {
    nb::object adapter = quorix::py::modules::docs.attr("output_adapter")(output);
    nb::object config = qpy::attr_or_none(adapter, "config");
    nb::object credentials = qpy::attr_or_none(config, "credentials");
    nb::object database = qpy::attr_or_none(credentials, "database");
    if (qpy::is_set(database)) return qpy::text_form(database);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
  }
  for (const char* key : {"dbname", "database"}) {
    auto value = qpy::get_given(output, key);
    if (value && qpy::is_set(*value)) return qpy::text_form(*value);
  }
  return "";
}

// The refusal of a model on another target than the one in force whose
// `database` config names another database than that target's: the engine
// builds such a model in its target's own database, never elsewhere.
std::optional<std::string> refused_database(nb::handle self, nb::handle model,
                                            nb::handle resolution) {
  nb::object target = resolution.attr("target");
  if (!on_other_target(self, target)) return std::nullopt;
  nb::object config = qpy::attr_or_none(model, "config");
  nb::object database = qpy::is_set(config) ? qpy::attr_or_none(config, "database") : nb::none();
  if (!qpy::is_set(database)) return std::nullopt;
  nb::object output = run_catalog(self).attr("get_output_config")(target);
  // A bucket object has no database (nor schema): nothing to tell apart.
  if (core::is_bucket_type(qpy::config_type(output))) return std::nullopt;
  std::string wanted = qpy::text_form(database);
  std::string own = target_database(output);
  if (!own.empty() && core::ascii_lower(own) == core::ascii_lower(wanted)) return std::nullopt;
  std::string where = "target '" + qpy::text_form(target) + "'";
  if (!own.empty()) where += " (database '" + own + "')";
  return "its config sets database '" + wanted + "', but the model is built on " + where +
         ", and a model on another target than the one in force is built in that target's own "
         "database: remove the database config" +
         (own.empty() ? std::string() : " or set it to '" + own + "'");
}

// The incremental strategies the engine's roads run: an "append" model's
// rows are only ever added; "merge" and "delete+insert" replace the rows of
// the new rows' unique key (and append without one); unset (or dbt's
// "default") is the adapter's default, as dbt's.
bool runs_strategy(nb::handle strategy) {
  if (strategy.is_none()) return true;
  if (!PyUnicode_Check(strategy.ptr())) return false;
  std::string text = qpy::text_form(strategy);
  for (const char* known : {"", "default", "append", "merge", "delete+insert"}) {
    if (text == known) return true;
  }
  return false;
}

// The refusal of an incremental model whose strategy's settings the engine
// cannot run on the model's target as dbt's adapter runs them
// (core::keyed_configs_refusal), or nothing.
std::optional<std::string> refused_keyed_configs(nb::handle self, nb::handle config,
                                                 nb::handle strategy, nb::handle resolution) {
  core::KeyedConfigs keyed;
  if (auto refusal = qpy::read_keyed_configs(config, keyed)) return refusal;
  nb::object unique_key =
      qpy::is_set(config) ? config.attr("get")("unique_key", nb::none()) : nb::none();
  bool append =
      PyUnicode_Check(strategy.ptr()) && core::is_append_strategy(qpy::text_form(strategy));
  bool keyed_run = !append && qpy::is_set(unique_key);
  // The target's type matters only to a setting that narrows a keyed load.
  std::string type;
  if (keyed_run && keyed.narrowed()) {
    nb::object target = resolution.attr("target");
    nb::object output = run_catalog(self).attr("get_output_config")(target);
    type = qpy::config_type(output);
  }
  return core::keyed_configs_refusal(keyed, type, keyed_run && keyed.narrowed());
}

// The refusal of a model whose materialisation dbt does not know (as dbt's
// own model runner refuses it: no materialisation macro of that name for the
// adapter in force; an ephemeral model is the compiler's), or whose
// incremental strategy, or a setting of it, the engine does not run;
// nothing otherwise.
std::optional<std::string> refused_config(nb::handle self, nb::handle model, nb::handle manifest,
                                          nb::handle resolution) {
  nb::object materialization = model.attr("get_materialization")();
  std::string name = qpy::text_form(materialization);
  nb::object run_config = self.attr("config");
  nb::object project_name = run_config.attr("project_name");
  nb::object adapter = self.attr("adapter");
  nb::object adapter_type = adapter.attr("type")();
  // An ephemeral model has no macro: the framework puts it into its
  // dependants' SQL.
  nb::object found = name == "ephemeral" ? nb::object(nb::bool_(true))
                                         : manifest.attr("find_materialization_macro_by_name")(
                                               project_name, materialization, adapter_type);
  if (found.is_none()) {
    return "materialized='" + name + "' is no materialization that dbt knows for adapter " +
           qpy::text_form(adapter_type) + " (as dbt: \"No materialization '" + name +
           "' was found\")";
  }
  if (name != "incremental") return std::nullopt;
  nb::object config = qpy::attr_or_none(model, "config");
  nb::object strategy =
      qpy::is_set(config) ? config.attr("get")("incremental_strategy", nb::none()) : nb::none();
  if (runs_strategy(strategy)) return refused_keyed_configs(self, config, strategy, resolution);
  std::string text = PyUnicode_Check(strategy.ptr()) ? qpy::text_form(strategy)
                                                     : qpy::text_form(nb::repr(strategy));
  return "incremental_strategy='" + text +
         "' is no incremental strategy the engine runs (append, merge or delete+insert)";
}

nb::object execute(nb::handle self, nb::handle model, nb::handle manifest) {
  nb::object resolution = self.attr("_resolution");
  if (resolution.is_none()) return stock_execute(self)(model, manifest);

  nb::object path = resolution.attr("execution_path");
  nb::object paths = this_module().attr("ExecutionPath");
  nb::object sling_direct = paths.attr("SLING_DIRECT");
  nb::object federated_engine = paths.attr("FEDERATED_ENGINE");
  nb::object remote_delegate = paths.attr("REMOTE_DELEGATE");
  nb::object strategy = self.attr("_get_strategy")(path);
  if (!path.equal(paths.attr("HOME_DELEGATE"))) {
    // Refused before anything is read or computed: every try would fail the
    // same way at the load.
    auto start = std::chrono::steady_clock::now();
    auto refusal = refused_config(self, model, manifest, resolution);
    if (!refusal) refusal = refused_table(self, model, resolution);
    if (!refusal) refusal = refused_database(self, model, resolution);
    if (!refusal && !path.equal(remote_delegate)) refusal = refused_sources(model, manifest);
    if (refusal) {
      return qpy::failed_run_result(
          strategy, model, {"Model", quorix::py::modules::federated_engine, kLog}, start, *refusal);
    }
  }
  if (path.equal(sling_direct) || path.equal(federated_engine)) {
    coerce_to_table(model, "requires cross-engine extraction");
  } else if (path.equal(remote_delegate)) {
    coerce_to_table(model, "is built on its target by the engine's pushdown, which creates tables");
  }
  return strategy.attr("execute")(model, manifest);
}

}  // namespace

NB_MODULE(node_executor, m) {
  nb::module_ planner = quorix::py::modules::placement_planner.get();
  nb::object execution_path = planner.attr("ExecutionPath");
  nb::object resolved_model = planner.attr("ResolvedModel");
  m.attr("ExecutionPath") = execution_path;
  m.attr("ResolvedModel") = resolved_model;

  nb::class_<CompatProvider>(m, "_CompatProvider",
                             "Stand-by credential lookup over the raw profiles map.")
      .def("__init__", &init_compat_provider, "raw"_a.none(), "active"_a.none())
      .def_prop_ro("_raw", [](const CompatProvider& p) { return p.raw; })
      .def_prop_ro("_active", [](const CompatProvider& p) { return p.active; })
      .def_prop_ro("default_target", &compat_default_target,
                   "The target of the first profile that names one, else the target in force.")
      .def_prop_ro("active_target", [](const CompatProvider& p) { return p.active; })
      .def_prop_ro("raw_profiles", [](const CompatProvider& p) { return p.raw; })
      .def("get_output_config", &compat_get_output_config, "output_name"_a.none(),
           "A new output config for the named connection (QUORIX101 when no profile has it).");

  nb::object runner = quorix::py::modules::dbt_task_run.attr("ModelRunner");
  qpy::define_class(
      m, "QuorixNodeExecutor", runner,
      {
          {"_resolution", nb::none()},
          {"_credential_catalog", nb::none()},
          {"_cache", nb::none()},
          {"_profiles", nb::none()},
          {"set_quorix_context",
           qpy::method("set_quorix_context", &set_quorix_context, "resolution"_a.none(),
                       "profiles"_a.none() = nb::none(), "cache"_a.none() = nb::none(),
                       "credential_catalog"_a.none() = nb::none())},
          {"execute", qpy::method("execute", &execute, "model"_a.none(), "manifest"_a.none())},
          {"get_node_representation", qpy::method("get_node_representation", &node_representation)},
          {"_get_strategy", qpy::method("_get_strategy", &get_strategy, "path"_a.none())},
          {"_build_compat_provider", qpy::method("_build_compat_provider", &build_compat_provider)},
      },
      "Runs a model node on the strategy of its execution path.");
}
