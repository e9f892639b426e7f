/*
 * Reads manifest nodes through nanobind: a model's dependency ids, whether a node is ephemeral,
 * the source nodes a model reads, and the schema and name of a model's table on a chosen target.
 * input_dependencies is the core: it replaces each ephemeral model id with that model's own
 * dependencies, recursively, so model_sources sees the sources that sit behind ephemerals.
 * Attributes are read through attr_or_none, so a missing config or depends_on gives an empty or
 * false result rather than an error.
 */
#include "quorix/py/nodes.hpp"

#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

// Gives an empty list when depends_on or its nodes is not set; otherwise a new list built from
// nodes.
nb::list model_dependencies(nb::handle model) {
  nb::object depends_on = attr_or_none(model, "depends_on");
  nb::object nodes = is_set(depends_on) ? attr_or_none(depends_on, "nodes") : nb::none();
  return is_set(nodes) ? nb::list(nodes) : nb::list();
}

bool is_ephemeral(nb::handle node) {
  nb::object config = attr_or_none(node, "config");
  if (!is_set(config)) return false;
  nb::object materialized = attr_or_none(config, "materialized");
  // Only a text materialized value equal to "ephemeral" counts; a value that is not text gives
  // false rather than being converted.
  return PyUnicode_Check(materialized.ptr()) && text_form(materialized) == "ephemeral";
}

namespace {

bool listed(nb::handle list, nb::handle id) {
  // PySequence_Contains returns -1 on a Python error, which is rethrown instead of being read as
  // absent.
  int found = PySequence_Contains(list.ptr(), id.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

// What one walk of the dependencies has listed. `walked` holds the ids that
// an ephemeral model's dependencies added (listed once, also when the model
// depends on them itself), `expanded` the ephemeral models walked (a cycle
// ends there).
struct InputWalk {
  nb::handle manifest_nodes;
  nb::list inputs, walked, expanded;

  // Traced: with deps [model.e, source.a], where e is ephemeral and depends on source.a, e expands
  // first and adds a indirectly (walked=[a], inputs=[a]), and the direct a is then skipped as
  // walked. With [source.a, model.e], the direct a goes in first and the indirect a is skipped as
  // already in inputs. Either way a is listed once. Direct ids are not checked against inputs, so
  // a repeat in the model's own list stays.
  void add(nb::handle ids, bool direct) {
    for (nb::handle id : ids) {
      if (PyUnicode_Check(id.ptr()) && text_form(id).starts_with("model.")) {
        auto node = get_given(manifest_nodes, id);
        if (node && is_set(*node) && is_ephemeral(*node)) {
          // An ephemeral model already expanded is skipped, so a cycle or a shared ephemeral is
          // walked once.
          if (listed(expanded, id)) continue;
          expanded.append(id);
          add(model_dependencies(*node), false);
          continue;
        }
      }
      if (listed(walked, id) || (!direct && listed(inputs, id))) continue;
      if (!direct) walked.append(id);
      inputs.append(id);
    }
  }
};

}  // namespace

// With no manifest nodes the ids are copied as given: ephemerals stay and nothing is expanded.
nb::list input_dependencies(nb::handle dependencies, nb::handle manifest_nodes) {
  if (manifest_nodes.is_none()) {
    nb::list inputs;
    for (nb::handle id : dependencies) inputs.append(id);
    return inputs;
  }
  InputWalk walk{manifest_nodes, {}, {}, {}};
  walk.add(dependencies, true);
  return walk.inputs;
}

// The identifier falls back to the table name when empty. held_database and held_schema keep the
// raw Python values, or an empty str when the attribute is missing, for render_parts. database and
// schema keep their text forms.
SourceNode SourceNode::read(nb::handle unique_id, nb::handle node) {
  SourceNode source;
  source.unique_id = nb::borrow(unique_id);
  source.record = nb::borrow(node);
  source.source_name = attr_text(node, "source_name");
  source.table_name = attr_text(node, "name");
  source.schema = attr_text(node, "schema");
  source.identifier = attr_text(node, "identifier");
  if (source.identifier.empty()) source.identifier = source.table_name;
  source.database = attr_text(node, "database");
  nb::str empty("");
  source.held_database = attr_or(node, "database", empty);
  source.held_schema = attr_or(node, "schema", empty);
  return source;
}

nb::tuple SourceNode::render_parts() const {
  return nb::make_tuple(held_database, held_schema, py_text(identifier));
}

std::vector<SourceNode> model_sources(nb::handle model, nb::handle manifest) {
  std::vector<SourceNode> sources;
  nb::list dependencies = model_dependencies(model);
  // Returns early, so manifest.sources is never read for a model with no dependencies.
  if (nb::len(dependencies) == 0) return sources;
  nb::object manifest_sources = manifest.attr("sources");
  dependencies = input_dependencies(dependencies, attr_or_none(manifest, "nodes"));
  for (nb::handle uid : dependencies) {
    // Only ids starting with "source." are kept, and a source id that the manifest's sources do
    // not hold is skipped.
    if (!text_form(uid).starts_with("source.")) continue;
    nb::object node = manifest_sources.attr("get")(uid);
    if (node.is_none()) continue;
    sources.push_back(SourceNode::read(uid, node));
  }
  return sources;
}

std::string relation_name(nb::handle model) {
  std::string alias = attr_text(model, "alias");
  // An empty alias falls back to the model's name.
  return alias.empty() ? attr_text(model, "name") : alias;
}

// Another output's schema replaces the model's, and its database is used when it has no schema
// key. For example, output {"database": "main"} gives main.<name>. A schema key that is present
// but not set keeps the model's schema, and database is not tried.
ModelTable ModelTable::read(nb::handle model, nb::handle other_output) {
  ModelTable table{attr_text(model, "schema"), relation_name(model)};
  if (!present(other_output)) return table;
  auto value = get_given(other_output, "schema");
  if (!value) value = get_given(other_output, "database");
  if (value && is_set(*value)) table.schema = text_form(*value);
  return table;
}

ModelTable ModelTable::on_target(nb::handle model, nb::handle target, nb::handle in_force,
                                 nb::handle get_output_config) {
  // Only a set target whose text differs from the one in force reads that target's output config;
  // otherwise read gets None and the model's own schema stands.
  bool other = is_set(target) && text_form(target) != text_form(in_force);
  nb::object output = other ? get_output_config(target) : nb::none();
  return read(model, output);
}

// Example: schema "analytics" and name "orders" give "analytics.orders"; an empty schema gives
// "orders".
std::string ModelTable::qualified() const { return schema.empty() ? name : schema + "." + name; }

}  // namespace quorix::py
