// quorix.config.placement_planner: the target and execution path of every
// model of a manifest, with the sources and upstream models that have to be
// fetched from other connections.
//
// The planner only reads its inputs (the framework's manifest and nodes,
// the origin-link map and the flat output map) and keeps nothing between
// calls. It runs once per invocation over every model, so the attribute
// reads go through interned names and the records are built by vectorcall.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/placement.hpp"
#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/buckets.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

const qpy::Logger kLog("quorix.config.placement_planner");

// Interned names and the module's own types, made once at module init and
// kept for the life of the process.
struct Names {
  qpy::OwnedRef name, unique_id, config, depends_on, language, resource_type;
  qpy::OwnedRef target, extra, nodes, sources, source_name, schema, identifier, type;
  qpy::OwnedRef empty, sql, source_prefix, model_prefix, seed_prefix;
  qpy::OwnedRef remote_source_kw;                     // keyword names of a RemoteSource
  qpy::OwnedRef resolved_kw;                          // keyword names of a ResolvedModel
  qpy::OwnedRef remote_source;                        // the RemoteSource class
  qpy::OwnedRef resolved_model;                       // the ResolvedModel class
  qpy::OwnedRef paths[core::kExecutionPaths.size()];  // ExecutionPath members
};
Names kNames{};

qpy::OwnedRef intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (!s) throw nb::python_error();
  return qpy::OwnedRef(nb::steal(s));
}

bool same(nb::handle a, nb::handle b) {
  if (a.ptr() == b.ptr()) return true;
  int rc = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (rc < 0) throw nb::python_error();
  return rc == 1;
}

bool has_prefix(nb::handle id, const qpy::OwnedRef& prefix) {
  if (!PyUnicode_Check(id.ptr())) {
    PyErr_Format(PyExc_TypeError, "dependency id must be text, not %.100s",
                 Py_TYPE(id.ptr())->tp_name);
    throw nb::python_error();
  }
  int rc = PyUnicode_Tailmatch(id.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (rc < 0) throw nb::python_error();
  return rc == 1;
}

bool is_source_id(nb::handle id) { return has_prefix(id, kNames.source_prefix); }
bool is_model_id(nb::handle id) { return has_prefix(id, kNames.model_prefix); }
bool is_seed_id(nb::handle id) { return has_prefix(id, kNames.seed_prefix); }

nb::object call_with_keywords(const qpy::OwnedRef& cls, const qpy::OwnedRef& kwnames,
                              std::initializer_list<PyObject*> values) {
  PyObject* made = PyObject_Vectorcall(cls.ptr(), values.begin(), 0, kwnames.ptr());
  if (!made) throw nb::python_error();
  return nb::steal(made);
}

// What every model of one call shares.
struct Call {
  nb::handle manifest, default_target, origin_links, cli_target, profiles;
  bool cli_set = false;
  bool profiles_set = false;
  std::optional<nb::object> sources, nodes, is_bucket_type;

  nb::handle manifest_sources() {
    if (!sources) sources = manifest.attr(kNames.sources.get());
    return *sources;
  }
  nb::handle manifest_nodes() {
    if (!nodes) nodes = manifest.attr(kNames.nodes.get());
    return *nodes;
  }
  // Connection translation is loaded on first use, once per call.
  nb::handle bucket_test() {
    if (!is_bucket_type) {
      is_bucket_type = qpy::modules::endpoint_translator.require("Connection translation")
                           .attr("is_bucket_type");
    }
    return *is_bucket_type;
  }
};

struct Resolution {
  core::ExecutionPath path;
  nb::object record;
};

struct Inputs {
  nb::list remote_sources;
  nb::list remote_refs;
  std::vector<nb::object> source_ids;  // source_unique_id of each remote source
};

void add_remote_source(Inputs& inputs, nb::handle id, nb::handle source, nb::handle source_name,
                       nb::handle connection) {
  nb::object empty = nb::borrow(kNames.empty.get());
  nb::object table = qpy::attr_or(source, kNames.name.get(), empty);
  nb::object schema = qpy::attr_or(source, kNames.schema.get(), Py_None);
  nb::object identifier = qpy::attr_or(source, kNames.identifier.get(), Py_None);
  inputs.remote_sources.append(
      call_with_keywords(kNames.remote_source, kNames.remote_source_kw,
                         {id.ptr(), source_name.ptr(), table.ptr(), connection.ptr(), schema.ptr(),
                          identifier.ptr()}));
  inputs.source_ids.push_back(nb::borrow(id));
}

nb::object origin_link(Call& call, nb::handle source_name) {
  auto found = qpy::get_given(call.origin_links, source_name);
  return found ? std::move(*found) : nb::none();
}

// A node's `target` config: the config's own `target` when set, else the
// "target" entry of its unmodelled keys (`_extra`), where dbt keeps a
// `config(target=...)` since its node config has no such field. The same
// rule serves the model and its upstream models, so that a model sees where
// its upstream models were written.
std::optional<nb::object> configured_target(nb::handle node) {
  auto config = qpy::get_attr(node, kNames.config.get());
  if (!config || !qpy::is_set(*config)) return std::nullopt;
  nb::object own = qpy::attr_or(*config, kNames.target.get(), Py_None);
  if (qpy::is_set(own)) return own;
  nb::object extra = qpy::attr_or(*config, kNames.extra.get(), Py_None);
  if (!qpy::is_set(extra)) return std::nullopt;
  auto from_extra = qpy::get_given(extra, kNames.target.get());
  if (from_extra && qpy::is_set(*from_extra)) return from_extra;
  return std::nullopt;
}

// Steps of the regular walk: sources on another connection than the model's
// target, and upstream models on another target.
void collect_remote(Call& call, nb::handle dep_nodes, nb::handle target, Inputs& inputs) {
  bool on_default = same(target, call.default_target);
  for (nb::handle id : dep_nodes) {
    if (!is_source_id(id)) continue;
    auto source = qpy::get_given(call.manifest_sources(), id);
    if (!source || !qpy::is_set(*source)) continue;
    nb::object source_name = qpy::attr_or(*source, kNames.source_name.get(), kNames.empty.get());
    nb::object connection = origin_link(call, source_name);
    if (!qpy::is_set(connection)) {
      // Undeclared: it lives on the default target.
      if (on_default) continue;
      connection = nb::borrow(call.default_target);
    }
    if (same(connection, target)) continue;
    add_remote_source(inputs, id, *source, source_name, connection);
  }
  for (nb::handle id : dep_nodes) {
    bool seed = is_seed_id(id);
    if (!seed && !is_model_id(id)) continue;
    auto upstream = qpy::get_given(call.manifest_nodes(), id);
    if (!upstream || !qpy::is_set(*upstream)) continue;
    // With a command-line target every model lives there; seeds are loaded
    // into the target in force.
    nb::object upstream_target = nb::borrow(call.cli_set ? call.cli_target : call.default_target);
    if (!call.cli_set && !seed) {
      auto configured = configured_target(*upstream);
      if (configured) upstream_target = std::move(*configured);
    }
    if (!same(upstream_target, target)) inputs.remote_refs.append(id);
  }
}

// The model's inputs as its compiled SQL reads them: an ephemeral model it
// refs has no table, and dbt has put its SQL in front of the model's, so its
// own inputs are the model's.
nb::object sql_inputs(Call& call, nb::handle dep_nodes) {
  for (nb::handle id : dep_nodes) {
    if (PyUnicode_Check(id.ptr()) && is_model_id(id)) {
      return qpy::input_dependencies(dep_nodes, call.manifest_nodes());
    }
  }
  return nb::borrow(dep_nodes);
}

// Every source and upstream model becomes an input to fetch, also those on
// the model's own target (Python models and bucket targets compute in the
// cache).
void collect_all(Call& call, nb::handle dep_nodes, Inputs& inputs) {
  for (nb::handle id : dep_nodes) {
    if (is_model_id(id)) {
      int present = PySequence_Contains(inputs.remote_refs.ptr(), id.ptr());
      if (present < 0) throw nb::python_error();
      if (!present) inputs.remote_refs.append(id);
    } else if (is_source_id(id)) {
      bool listed = false;
      for (const auto& known : inputs.source_ids) listed = listed || same(known, id);
      if (listed) continue;
      auto source = qpy::get_given(call.manifest_sources(), id);
      if (!source || !qpy::is_set(*source)) continue;
      nb::object source_name = qpy::attr_or(*source, kNames.source_name.get(), kNames.empty.get());
      nb::object connection = origin_link(call, source_name);
      if (!qpy::is_set(connection)) connection = nb::borrow(call.default_target);
      add_remote_source(inputs, id, *source, source_name, connection);
    }
  }
}

// A model computed in the cache reads every input from the cache: the
// upstream models and seeds on its own target are fetched as well.
void collect_local_refs(Call& call, nb::handle dep_nodes, Inputs& inputs) {
  for (nb::handle id : dep_nodes) {
    if (!is_model_id(id) && !is_seed_id(id)) continue;
    int present = PySequence_Contains(inputs.remote_refs.ptr(), id.ptr());
    if (present < 0) throw nb::python_error();
    if (present) continue;
    auto upstream = qpy::get_given(call.manifest_nodes(), id);
    if (!upstream || !qpy::is_set(*upstream)) continue;
    inputs.remote_refs.append(id);
  }
}

nb::object model_target(Call& call, nb::handle node) {
  if (call.cli_set) return nb::borrow(call.cli_target);
  auto configured = configured_target(node);
  return configured ? std::move(*configured) : nb::borrow(call.default_target);
}

bool is_python(nb::handle node) {
  nb::object language = qpy::attr_or(node, kNames.language.get(), kNames.sql.get());
  if (PyUnicode_Check(language.ptr())) {
    return PyUnicode_CompareWithASCIIString(language.ptr(), "python") == 0;
  }
  return qpy::text_form(language) == "python";
}

bool is_bucket_target(Call& call, nb::handle target) {
  if (!call.profiles_set) return false;
  auto config = qpy::get_given(call.profiles, target);
  if (!config) return false;
  return qpy::is_set(call.bucket_test()(qpy::py_text(qpy::config_type(*config))));
}

Resolution resolve(Call& call, nb::handle node) {
  auto name_attr = qpy::get_attr(node, kNames.name.get());
  nb::object name = name_attr ? std::move(*name_attr) : nb::object(nb::str(node));
  nb::object unique_id = qpy::attr_or(node, kNames.unique_id.get(), name);
  nb::object target = model_target(call, node);

  nb::object dep_nodes = nb::list();
  nb::object depends_on = qpy::attr_or(node, kNames.depends_on.get(), Py_None);
  if (qpy::is_set(depends_on)) {
    nb::object listed = qpy::attr_or(depends_on, kNames.nodes.get(), Py_None);
    if (qpy::is_set(listed)) dep_nodes = std::move(listed);
  }

  core::PlacementFacts facts;
  facts.python_model = is_python(node);
  if (!facts.python_model) dep_nodes = sql_inputs(call, dep_nodes);

  Inputs inputs;
  collect_remote(call, dep_nodes, target, inputs);
  if (facts.python_model) {
    collect_all(call, dep_nodes, inputs);
    kLog.info("QUORIX [" + qpy::text_form(name) + "]: Python model → forced SCRIPT_ENGINE path");
  } else {
    facts.bucket_target = is_bucket_target(call, target);
    if (facts.bucket_target) {
      collect_all(call, dep_nodes, inputs);
      kLog.info("QUORIX [" + qpy::text_form(name) + "]: bucket target '" + qpy::text_form(target) +
                "' → forced extraction path");
    }
  }
  facts.remote_inputs = nb::len(inputs.remote_sources) + nb::len(inputs.remote_refs);
  facts.on_default_target = same(target, call.default_target);
  core::ExecutionPath path = core::choose_path(facts);
  if (!facts.python_model &&
      (path == core::ExecutionPath::SlingDirect || path == core::ExecutionPath::FederatedEngine)) {
    collect_local_refs(call, dep_nodes, inputs);
  }

  PyObject* member = kNames.paths[static_cast<int>(path)].ptr();
  return {path, call_with_keywords(kNames.resolved_model, kNames.resolved_kw,
                                   {unique_id.ptr(), name.ptr(), target.ptr(), member,
                                    inputs.remote_sources.ptr(), inputs.remote_refs.ptr()})};
}

Call make_call(nb::handle manifest, nb::handle default_target, nb::handle origin_links,
               nb::handle cli_target, nb::handle profiles) {
  return Call{manifest,
              default_target,
              origin_links,
              cli_target,
              profiles,
              qpy::is_set(cli_target),
              qpy::is_set(profiles),
              {},
              {},
              {}};
}

nb::object resolve_model_path(nb::handle model_node, nb::handle manifest, nb::handle default_target,
                              nb::handle origin_links, nb::handle cli_target, nb::handle profiles) {
  Call call = make_call(manifest, default_target, origin_links, cli_target, profiles);
  return resolve(call, model_node).record;
}

bool is_model_node(nb::handle node) {
  nb::object kind = qpy::attr_or(node, kNames.resource_type.get(), Py_None);
  if (!qpy::is_set(kind)) return false;
  std::string text = qpy::text_form(kind);
  return text == "model" || text == "ModelNode";
}

nb::dict resolve_all_models(nb::handle manifest, nb::handle default_target, nb::handle origin_links,
                            nb::handle cli_target, nb::handle profiles) {
  Call call = make_call(manifest, default_target, origin_links, cli_target, profiles);
  nb::dict resolutions;
  // Counts per path, in the order the paths first appear.
  std::vector<std::pair<core::ExecutionPath, std::size_t>> counts;
  for (nb::handle item : nb::iter(call.manifest_nodes().attr("items")())) {
    nb::object key = item[0], node = item[1];
    if (!is_model_node(node)) continue;
    Resolution resolution = resolve(call, node);
    resolutions[key] = resolution.record;
    auto seen = std::find_if(counts.begin(), counts.end(),
                             [&](const auto& entry) { return entry.first == resolution.path; });
    if (seen == counts.end()) {
      counts.emplace_back(resolution.path, 1);
    } else {
      ++seen->second;
    }
  }
  std::string line = "QUORIX resolved " + std::to_string(nb::len(resolutions)) + " models: {";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i) line += ", ";
    line += "'" + std::string(core::kExecutionPaths[static_cast<int>(counts[i].first)].value) +
            "': " + std::to_string(counts[i].second);
  }
  kLog.info(line + "}");
  return resolutions;
}

// ---------------------------------------------------------------- one table, one node

// Where a node's rows go on its target, beside what names the node in a
// refusal.
struct NodePlace {
  std::string target, place;  // the output's name; the table or object there
  // What tells the place from another node's on that target: the place, the
  // case of its letters folded where the warehouse folds it.
  std::string identity;
  std::string unique_id, kind, name, file;
  // On a warehouse other than the target in force: the node's table in its
  // own schema, which the engine does not use there.
  std::optional<std::string> own_table;
};

// The output named `target` of the flat output map, an empty one when the
// map lacks it.
nb::object output_of(nb::handle outputs, const std::string& target) {
  auto given = qpy::get_given(outputs, target.c_str());
  return given ? *given : nb::dict();
}

// The place of a node written to `target`, or nothing where the framework
// already keeps its nodes apart: a table on the target in force is the
// node's own relation there, and dbt refuses two nodes with one relation,
// but not two whose names differ only in case on a warehouse that holds
// them as one table.
std::optional<NodePlace> node_place(nb::handle node, const std::string& kind,
                                    const std::string& target, nb::handle outputs,
                                    const std::string& in_force) {
  NodePlace found{target,
                  {},
                  {},
                  qpy::attr_text(node, "unique_id"),
                  kind,
                  qpy::attr_text(node, "name"),
                  qpy::attr_text(node, "original_file_path"),
                  std::nullopt};
  nb::object output = output_of(outputs, target);
  std::optional<nb::object> object;
  try {
    object = qpy::bucket_object(node, output);
  } catch (nb::python_error& error) {
    // An object path the output cannot take (one that leaves the bucket's
    // root): the node is refused on its own when it starts.
    if (!error.matches(PyExc_ValueError)) throw;
    return std::nullopt;
  }
  if (object) {
    found.place = found.identity = qpy::text_form(*object);
    return found;
  }
  std::string type = qpy::config_type(output);
  if (target == in_force) {
    if (!core::dialect_of(type).folds_case) return std::nullopt;
    found.place = qpy::ModelTable::read(node, nb::none()).qualified();
    found.identity =
        core::table_identity(type, qpy::attr_text(node, "database") + "." + found.place);
    return found;
  }
  found.place = qpy::ModelTable::read(node, output).qualified();
  found.own_table = qpy::ModelTable::read(node, nb::none()).qualified();
  found.identity = core::table_identity(type, found.place);
  return found;
}

std::string described(const NodePlace& node) {
  std::string text = node.kind + " '" + node.name + "'";
  return node.file.empty() ? text : text + " (" + node.file + ")";
}

// Names the two nodes in the order of their unique ids.
std::string shared_place_refusal(const NodePlace& one, const NodePlace& other) {
  bool in_order = one.unique_id <= other.unique_id;
  const NodePlace& first = in_order ? one : other;
  const NodePlace& second = in_order ? other : one;
  std::string text = described(first) + " and " + described(second) + " are both written to " +
                     second.place + " on target '" + second.target + "'";
  if (first.place != second.place) {
    text += " (" + first.place + " and " + second.place +
            " are one table there: the target does not tell names apart by the case of their "
            "letters)";
  }
  bool schema_ignored = false;
  for (const NodePlace* node : {&first, &second}) {
    schema_ignored |= node->own_table && *node->own_table != node->place;
  }
  if (schema_ignored) {
    text +=
        " (on a target other than the one in force a model's table is in that output's "
        "schema, not in the model's own)";
  }
  return text +
         ": one table or object holds the rows of one node; give one of them another alias or "
         "target";
}

// A node that writes a table or object: a model (not ephemeral) to the
// target of its resolution, a seed to `seed_target` when given.
struct WrittenNode {
  nb::object unique_id, node, resolution;  // resolution: None for a seed
  std::string kind, target;
};

std::vector<WrittenNode> written_nodes(nb::handle manifest, nb::handle resolutions,
                                       nb::handle seed_target) {
  std::string seeds_to = qpy::is_set(seed_target) ? qpy::text_form(seed_target) : std::string();
  std::vector<WrittenNode> found;
  nb::object nodes = manifest.attr("nodes");
  for (nb::handle item : nb::iter(nodes.attr("items")())) {
    nb::object unique_id = item[0], node = item[1];
    if (is_model_node(node)) {
      nb::object resolution = resolutions.attr("get")(unique_id);
      if (resolution.is_none() || qpy::is_ephemeral(node)) continue;
      std::string target = qpy::attr_text(resolution, "target");
      found.push_back({unique_id, node, resolution, "model", target});
    } else if (qpy::attr_text(node, "resource_type") == "seed" && !seeds_to.empty()) {
      found.push_back({unique_id, node, nb::none(), "seed", seeds_to});
    }
  }
  return found;
}

// shared_table_refusal(manifest, resolutions, outputs, target_in_force,
// seed_target): the refusal of two nodes that would write one table (or
// bucket object) on one target, naming both and the table; None when every
// node has a place of its own. Models go to the target of their resolution
// (ephemeral models write nothing), seeds to `seed_target` when given.
nb::object shared_table_refusal(nb::handle manifest, nb::handle resolutions, nb::handle outputs,
                                nb::handle target_in_force, nb::handle seed_target) {
  std::string in_force = qpy::text_form(target_in_force);
  std::map<std::pair<std::string, std::string>, NodePlace> taken;
  for (const WrittenNode& written : written_nodes(manifest, resolutions, seed_target)) {
    auto place = node_place(written.node, written.kind, written.target, outputs, in_force);
    if (!place) continue;
    auto [seen, added] = taken.emplace(std::make_pair(place->target, place->identity), *place);
    if (!added) return qpy::py_text(shared_place_refusal(seen->second, *place));
  }
  return nb::none();
}

// name_refused_nodes(manifest, resolutions, outputs, target_in_force,
// seed_target): the unique ids of the models on the engine's roads and the
// seeds (loaded into `seed_target` when given) whose table or object the
// engine refuses for its name (qpy::refused_name), as the node executor and
// the fixture loader refuse them when they start. The host leaves them out
// of the schemas that dbt creates before the graph runs: a node refused for
// its name creates nothing, its schema included.
nb::list name_refused_nodes(nb::handle manifest, nb::handle resolutions, nb::handle outputs,
                            nb::handle target_in_force, nb::handle seed_target) {
  std::string in_force = qpy::text_form(target_in_force);
  nb::handle home = kNames.paths[static_cast<int>(core::ExecutionPath::HomeDelegate)].ptr();
  nb::list refused;
  for (const WrittenNode& written : written_nodes(manifest, resolutions, seed_target)) {
    const std::string &kind = written.kind, &target = written.target;
    nb::handle node = written.node;
    // dbt's own road builds any name.
    if (kind == "model") {
      nb::object path = written.resolution.attr("execution_path");
      if (same(path, home)) continue;
    }
    // A model on the target in force is in its own schema; a seed always is.
    nb::object output =
        kind == "seed" || target != in_force ? output_of(outputs, target) : nb::none();
    qpy::ModelTable table =
        kind == "seed" ? qpy::ModelTable{qpy::attr_text(node, "schema"), qpy::relation_name(node)}
                       : qpy::ModelTable::read(node, output);
    if (qpy::refused_name(node, output, table, kind)) refused.append(written.unique_id);
  }
  return refused;
}

// engine_name_refusal(manifest): the refusal of every model, seed or
// snapshot whose name or table name holds the mark of the engine's own
// names, whichever target it is on, or None. A load drops the scratch
// tables beside its table before it begins, and the cache keeps tables
// beside a model's result, named after the model with that mark: such a
// node's table would be dropped or taken by another node's build.
nb::object engine_name_refusal(nb::handle manifest) {
  std::vector<std::string> named;
  nb::object nodes = manifest.attr("nodes");
  for (nb::handle item : nb::iter(nodes.attr("items")())) {
    nb::object node = item[1];
    std::string kind = qpy::attr_text(node, "resource_type");
    if (kind != "model" && kind != "seed" && kind != "snapshot") continue;
    std::string name = qpy::attr_text(node, "name"), table = qpy::relation_name(node);
    if (!core::is_engine_name(name) && !core::is_engine_name(table)) continue;
    std::string file = qpy::attr_text(node, "original_file_path");
    named.push_back(kind + " '" + name + "'" + (file.empty() ? "" : " (" + file + ")") +
                    (table == name ? "" : " (table " + table + ")"));
  }
  if (named.empty()) return nb::none();
  std::sort(named.begin(), named.end());
  std::string text;
  for (const std::string& one : named) text += (text.empty() ? "" : ", ") + one;
  bool one = named.size() == 1;
  return qpy::py_text(text + (one ? " is" : " are") + " named with " +
                      std::string(core::kEngineNameMark) +
                      ", which marks the names the engine keeps for its own scratch tables "
                      "(the builds of other nodes drop them); rename " +
                      (one ? "it" : "them") + " (or give another alias)");
}

nb::dict doc_only(const char* doc) {
  nb::dict ns;
  ns["__doc__"] = doc;
  return ns;
}

// The three types are plain Python types (an enumeration and two data
// classes), so that readers compare members by identity, use them as map
// keys, and get keyword construction and field-wise equality.
void define_types(nb::module_& m) {
  nb::object module_name = m.attr("__name__");
  nb::module_ dataclasses = quorix::py::modules::dataclasses.get();
  nb::object field = dataclasses.attr("field");
  nb::object make_dataclass = dataclasses.attr("make_dataclass");
  nb::handle str_type(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  nb::handle list_type(reinterpret_cast<PyObject*>(&PyList_Type));
  nb::object optional_str = nb::steal(PyNumber_Or(str_type.ptr(), Py_None));
  if (!optional_str.is_valid()) throw nb::python_error();

  nb::list members;
  for (const auto& entry : core::kExecutionPaths) {
    members.append(nb::make_tuple(nb::str(entry.member.data(), entry.member.size()),
                                  nb::str(entry.value.data(), entry.value.size())));
  }
  nb::object path_enum = quorix::py::modules::enum_.attr("Enum")(
      "ExecutionPath", members, "module"_a = module_name, "qualname"_a = "ExecutionPath");
  path_enum.attr("__doc__") = "The execution path for a model.";
  m.attr("ExecutionPath") = path_enum;

  nb::object remote_source = make_dataclass(
      "RemoteSource",
      nb::make_tuple(nb::make_tuple("source_unique_id", str_type),
                     nb::make_tuple("source_name", str_type),
                     nb::make_tuple("table_name", str_type), nb::make_tuple("connection", str_type),
                     nb::make_tuple("schema", optional_str, field("default"_a = nb::none())),
                     nb::make_tuple("identifier", optional_str, field("default"_a = nb::none()))),
      "namespace"_a =
          doc_only("A source that lives on a different connection than the model's target."),
      "module"_a = module_name);
  m.attr("RemoteSource") = remote_source;

  nb::object new_list = nb::borrow(list_type);
  nb::object list_of_sources = list_type[remote_source];
  nb::object list_of_texts = list_type[str_type];
  nb::object resolved_model = make_dataclass(
      "ResolvedModel",
      nb::make_tuple(
          nb::make_tuple("model_unique_id", str_type), nb::make_tuple("model_name", str_type),
          nb::make_tuple("target", str_type), nb::make_tuple("execution_path", path_enum),
          nb::make_tuple("remote_sources", list_of_sources, field("default_factory"_a = new_list)),
          nb::make_tuple("remote_refs", list_of_texts, field("default_factory"_a = new_list))),
      "namespace"_a = doc_only("Resolution result for a single model."), "module"_a = module_name);
  m.attr("ResolvedModel") = resolved_model;

  // Held for the life of the process: the planner builds records of these
  // very types.
  kNames.remote_source = qpy::OwnedRef(remote_source);
  kNames.resolved_model = qpy::OwnedRef(resolved_model);
  for (std::size_t i = 0; i < core::kExecutionPaths.size(); ++i) {
    const auto& member = core::kExecutionPaths[i].member;
    nb::object path = path_enum.attr(std::string(member).c_str());
    kNames.paths[i] = qpy::OwnedRef(path);
  }
}

void intern_names() {
  kNames.name = intern("name");
  kNames.unique_id = intern("unique_id");
  kNames.config = intern("config");
  kNames.depends_on = intern("depends_on");
  kNames.language = intern("language");
  kNames.resource_type = intern("resource_type");
  kNames.target = intern("target");
  kNames.extra = intern("_extra");
  kNames.nodes = intern("nodes");
  kNames.sources = intern("sources");
  kNames.source_name = intern("source_name");
  kNames.schema = intern("schema");
  kNames.identifier = intern("identifier");
  kNames.empty = intern("");
  kNames.sql = intern("sql");
  kNames.source_prefix = intern("source.");
  kNames.model_prefix = intern("model.");
  kNames.seed_prefix = intern("seed.");
  kNames.remote_source_kw = qpy::OwnedRef(nb::make_tuple(
      "source_unique_id", "source_name", "table_name", "connection", "schema", "identifier"));
  kNames.resolved_kw =
      qpy::OwnedRef(nb::make_tuple("model_unique_id", "model_name", "target", "execution_path",
                                   "remote_sources", "remote_refs"));
}

}  // namespace

NB_MODULE(placement_planner, m) {
  intern_names();
  define_types(m);
  m.def("resolve_model_path", &resolve_model_path, "model_node"_a, "manifest"_a,
        "default_target"_a.none(), "origin_links"_a, "cli_target"_a.none() = nb::none(),
        "profiles"_a.none() = nb::none(), "The target and execution path of one model node.");
  m.def("resolve_all_models", &resolve_all_models, "manifest"_a, "default_target"_a.none(),
        "origin_links"_a, "cli_target"_a.none() = nb::none(), "profiles"_a.none() = nb::none(),
        "Unique id -> ResolvedModel for every model node of the manifest.");
  m.def("shared_table_refusal", &shared_table_refusal, "manifest"_a, "resolutions"_a, "outputs"_a,
        "target_in_force"_a.none(), "seed_target"_a.none() = nb::none(),
        "The refusal of two nodes written to one table (or object) on one target, or None.");
  m.def("name_refused_nodes", &name_refused_nodes, "manifest"_a, "resolutions"_a, "outputs"_a,
        "target_in_force"_a.none(), "seed_target"_a.none() = nb::none(),
        "The unique ids of the models and seeds the engine refuses for their names.");
  m.def("engine_name_refusal", &engine_name_refusal, "manifest"_a,
        "The refusal of the models, seeds and snapshots named with the mark of the engine's "
        "own scratch names, or None.");
}
