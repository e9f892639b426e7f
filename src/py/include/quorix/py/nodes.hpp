// Framework records of a model's inputs and output, read once: the unique
// ids a model depends on, the source nodes it reads and the table it is
// written to on its target.
//
// One rule for their values: an attribute the node lacks reads as empty
// text, and so do None and an empty value wherever a value is taken as text.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace quorix::py {

namespace nb = nanobind;

// The unique ids the model depends on (its `depends_on.nodes`), in order;
// empty when it has none.
nb::list model_dependencies(nb::handle model);

// Whether a model node is materialised as "ephemeral": it has no table; dbt
// puts its SQL in front of every model that refs it, as a CTE.
bool is_ephemeral(nb::handle node);

// The inputs that a model's SQL reads, from its dependency ids: each
// ephemeral model among them (looked up in `manifest_nodes`, the manifest's
// `nodes`) stands for the dependencies of its own SQL, followed through
// ephemeral models in turn; an id that such a walk would list again is
// listed once. Every other id stays as given, in order, repeats included.
// With `manifest_nodes` None the ids are returned as given.
nb::list input_dependencies(nb::handle dependencies, nb::handle manifest_nodes);

// A source node of the manifest.
struct SourceNode {
  nb::object unique_id;
  nb::object record;  // the node itself
  std::string source_name, table_name, schema, identifier, database;
  // The node's own `database` and `schema` (None stays None; "" when the
  // node lacks them): the warehouse link renders a relation from those.
  nb::object held_database, held_schema;

  // `identifier` is the node's identifier, its name when that is empty.
  static SourceNode read(nb::handle unique_id, nb::handle node);

  // (database, schema, identifier) as the warehouse link's rendering takes
  // them.
  nb::tuple render_parts() const;
};

// The sources the model reads, in the order of its dependencies (those of
// the ephemeral models it refs included: input_dependencies); a dependency
// that the manifest's sources lack is passed over.
std::vector<SourceNode> model_sources(nb::handle model, nb::handle manifest);

// The name dbt gives the model's relation: its `alias` (set from its config
// or its file name), else its name.
std::string relation_name(nb::handle model);

// A model's table on the target it is written to. On the target in force
// the model's own schema applies; on another target the schema comes from
// that output: its "schema", else (when the output has no "schema" key) its
// "database"; an empty value keeps the model's own schema.
struct ModelTable {
  std::string schema, name;  // `name` is the relation name

  // `other_output` is the output of the model's target when that is not the
  // target in force, else None.
  static ModelTable read(nb::handle model, nb::handle other_output);
  // The output of `target` is looked up (`get_output_config`, whose errors
  // pass) only when the target is set and is not `in_force`.
  static ModelTable on_target(nb::handle model, nb::handle target, nb::handle in_force,
                              nb::handle get_output_config);

  // "schema.name", or the name alone without a schema.
  std::string qualified() const;
};

}  // namespace quorix::py
