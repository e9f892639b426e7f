// Imports of other modules at call time.
//
// Modules of the engine reach each other, the framework and the optional
// libraries (Sling's client, DuckDB, cloud clients, the adapter factory)
// only through the entries of the table below, so that what calls what
// reads in one place and a missing library shows up where it is needed.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>

namespace quorix::py {

namespace nb = nanobind;

// A module that is always there: the standard library, the engine's own
// modules, the framework. Errors raise as Python raises them.
nb::module_ import_module(const char* module_path);

// The module, or nothing when it (or a package above it) is not installed.
// Errors raised while the module itself imports pass through.
std::optional<nb::module_> try_import(const char* module_path);

// The module; a missing one raises RuntimeError "<what> is not installed
// (<module path>)" followed by `hint` when one is given.
nb::module_ require_module(const char* module_path, const char* what, const char* hint = nullptr);

// One module the engine calls, named by its path. It is imported at its
// first use, never when a module of the engine loads; the interpreter's
// module table (sys.modules) keeps it from then on, and every use looks it
// up there again. So a module put in its place there (a stand-in, a
// reloaded module) is the one used, attributes are read at call time, and
// no entry holds a Python object: nothing outlives the interpreter.
class ModuleEntry {
 public:
  constexpr explicit ModuleEntry(const char* path) : path_(path) {}

  const char* path() const { return path_; }
  // A module that is always there.
  nb::module_ get() const { return import_module(path_); }
  nb::object attr(const char* name) const { return get().attr(name); }
  // An optional library: see try_import and require_module.
  std::optional<nb::module_> find() const { return try_import(path_); }
  nb::module_ require(const char* what, const char* hint = nullptr) const {
    return require_module(path_, what, hint);
  }

 private:
  const char* path_;
};

// Imports the entries in order, so that one that cannot be loaded raises
// here, before the work that needs it begins.
void load_modules(std::initializer_list<const ModuleEntry*> entries);

// Every module the engine calls.
namespace modules {

// The engine's own modules.
inline constexpr ModuleEntry credential_catalog{"quorix.config.credential_catalog"};
inline constexpr ModuleEntry origin_links{"quorix.config.origin_links"};
inline constexpr ModuleEntry placement_planner{"quorix.config.placement_planner"};
inline constexpr ModuleEntry snapshot_ledger{"quorix.config.snapshot_ledger"};
inline constexpr ModuleEntry warehouse_link{"quorix.connections.warehouse_link"};
inline constexpr ModuleEntry federated_engine{"quorix.execution.federated_engine"};
inline constexpr ModuleEntry home_delegate{"quorix.execution.home_delegate"};
inline constexpr ModuleEntry object_store_engine{"quorix.execution.object_store_engine"};
inline constexpr ModuleEntry remote_delegate{"quorix.execution.remote_delegate"};
inline constexpr ModuleEntry script_engine{"quorix.execution.script_engine"};
inline constexpr ModuleEntry cursor_literal{"quorix.extraction.cursor_literal"};
inline constexpr ModuleEntry endpoint_translator{"quorix.extraction.endpoint_translator"};
inline constexpr ModuleEntry transfer_driver{"quorix.extraction.transfer_driver"};
inline constexpr ModuleEntry local_vault{"quorix.federation.local_vault"};
inline constexpr ModuleEntry optimizer{"quorix.federation.optimizer"};
inline constexpr ModuleEntry append_stage{"quorix.pipeline.append_stage"};
inline constexpr ModuleEntry calc_stage{"quorix.pipeline.calc_stage"};
inline constexpr ModuleEntry ingest_stage{"quorix.pipeline.ingest_stage"};
inline constexpr ModuleEntry query_reshaper{"quorix.pipeline.query_reshaper"};
inline constexpr ModuleEntry result_delivery{"quorix.pipeline.result_delivery"};
inline constexpr ModuleEntry script_stage{"quorix.pipeline.script_stage"};
inline constexpr ModuleEntry fixture_loader{"quorix.runners.fixture_loader"};
inline constexpr ModuleEntry node_executor{"quorix.runners.node_executor"};
inline constexpr ModuleEntry transfer_probe{"quorix.sync.transfer_probe"};
inline constexpr ModuleEntry retract{"quorix.tasks.retract"};

// The tool's host modules.
inline constexpr ModuleEntry quorix_config{"quorix.config.quorix_config"};
inline constexpr ModuleEntry execution_base{"quorix.execution.base"};
inline constexpr ModuleEntry quorix_exceptions{"quorix.exceptions"};
inline constexpr ModuleEntry python_context{"quorix.federation.python_context"};
inline constexpr ModuleEntry extraction_service{"quorix.pipeline.extraction_service"};
inline constexpr ModuleEntry profiles_reader{"quorix.sync.profiles_reader"};
inline constexpr ModuleEntry docs{"quorix.tasks.docs"};

// The framework.
inline constexpr ModuleEntry dbt_adapter_factory{"dbt.adapters.factory"};
inline constexpr ModuleEntry dbt_compilation{"dbt.compilation"};
inline constexpr ModuleEntry dbt_duckdb_adapter{"dbt.adapters.duckdb"};
inline constexpr ModuleEntry dbt_run_results{"dbt.artifacts.schemas.results"};
inline constexpr ModuleEntry dbt_run_schema{"dbt.artifacts.schemas.run"};
inline constexpr ModuleEntry dbt_graph_selector{"dbt.graph.selector"};
inline constexpr ModuleEntry dbt_node_types{"dbt.node_types"};
inline constexpr ModuleEntry dbt_task_run{"dbt.task.run"};
inline constexpr ModuleEntry dbt_task_runnable{"dbt.task.runnable"};
inline constexpr ModuleEntry dbt_task_seed{"dbt.task.seed"};
inline constexpr ModuleEntry dbt_tracking{"dbt.tracking"};
inline constexpr ModuleEntry dbt_common_exceptions{"dbt_common.exceptions"};
inline constexpr ModuleEntry dbt_agate_helper{"dbt_common.clients.agate_helper"};

// Libraries, optional ones among them.
inline constexpr ModuleEntry agate{"agate"};
inline constexpr ModuleEntry duckdb{"duckdb"};
inline constexpr ModuleEntry duckdb_ext{"duckdb_ext"};
inline constexpr ModuleEntry sling{"sling"};
inline constexpr ModuleEntry sqlglot{"sqlglot"};
inline constexpr ModuleEntry sqlglot_expressions{"sqlglot.expressions"};
inline constexpr ModuleEntry yaml{"yaml"};
inline constexpr ModuleEntry boto3{"boto3"};
inline constexpr ModuleEntry google_cloud_storage{"google.cloud.storage"};
inline constexpr ModuleEntry azure_storage_blob{"azure.storage.blob"};

// The standard library.
inline constexpr ModuleEntry builtins{"builtins"};
inline constexpr ModuleEntry collections_abc{"collections.abc"};
inline constexpr ModuleEntry csv{"csv"};
inline constexpr ModuleEntry dataclasses{"dataclasses"};
inline constexpr ModuleEntry decimal{"decimal"};
inline constexpr ModuleEntry enum_{"enum"};
inline constexpr ModuleEntry gc{"gc"};
inline constexpr ModuleEntry hashlib{"hashlib"};
inline constexpr ModuleEntry importlib_util{"importlib.util"};
inline constexpr ModuleEntry io{"io"};
inline constexpr ModuleEntry json{"json"};
inline constexpr ModuleEntry logging{"logging"};
inline constexpr ModuleEntry os{"os"};
inline constexpr ModuleEntry os_path{"os.path"};
inline constexpr ModuleEntry shutil{"shutil"};
inline constexpr ModuleEntry signal{"signal"};
inline constexpr ModuleEntry sqlite3{"sqlite3"};
inline constexpr ModuleEntry subprocess{"subprocess"};
inline constexpr ModuleEntry sys{"sys"};
inline constexpr ModuleEntry tempfile{"tempfile"};
inline constexpr ModuleEntry threading{"threading"};
inline constexpr ModuleEntry time{"time"};
inline constexpr ModuleEntry traceback{"traceback"};
inline constexpr ModuleEntry types{"types"};
inline constexpr ModuleEntry typing{"typing"};

}  // namespace modules

}  // namespace quorix::py
