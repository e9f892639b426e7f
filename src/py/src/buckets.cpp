#include "quorix/py/buckets.hpp"

#include "quorix/core/bucket_paths.hpp"
#include "quorix/core/column_names.hpp"

#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

nb::object bucket_format(nb::handle model_config, nb::handle target_config) {
  nb::object from_model = nb::none();
  if (is_map(model_config)) {
    from_model = get_or(model_config, "format", nb::none());
  } else if (is_set(model_config)) {
    from_model = model_config.attr("get")("format", nb::none());
  }
  if (is_set(from_model)) return from_model;
  if (auto from_output = get_given(target_config, "format")) return *from_output;
  return nb::str("parquet");
}

std::optional<nb::object> bucket_object(nb::handle node, nb::handle target_config) {
  nb::object translator = modules::endpoint_translator.get();
  nb::object type = py_text(config_type(target_config));
  if (!is_set(translator.attr("is_bucket_type")(type))) return std::nullopt;
  nb::object node_config = attr_or_none(node, "config");
  nb::object format = bucket_format(node_config, target_config);
  nb::object name = py_text(relation_name(node));
  return translator.attr("build_bucket_object_path")(target_config, name, format);
}

std::string bucket_object_url(nb::handle target_config, std::string_view object_path) {
  // The object's key is inside its bucket (its container in Azure).
  std::string bucket;
  for (const char* key : {"bucket", "container"}) {
    if (!bucket.empty()) break;
    if (auto value = present(get_given(target_config, key))) bucket = text_form(*value);
  }
  return config_type(target_config) + "://" + (bucket.empty() ? "" : bucket + "/") +
         std::string(object_path);
}

void refuse_delta_write(const std::string& model_name, nb::handle object_path) {
  if (!text_form(object_path).ends_with("/")) return;
  raise_runtime("QUORIX [" + model_name +
                "]: bucket format 'delta' cannot be written by the Sling engine; use parquet, "
                "csv, json or jsonlines");
}

std::optional<std::string> refused_name(nb::handle node, nb::handle target_config,
                                        const ModelTable& table, std::string_view kind) {
  std::string type = present(target_config) ? config_type(target_config) : std::string();
  if (!core::is_bucket_type(type)) {
    return core::table_name_refusal(table.schema, table.name, kind);
  }
  if (auto refusal = core::object_name_refusal(table.name, kind)) return refusal;
  try {
    bucket_object(node, target_config);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    return error_text(error);
  }
  return std::nullopt;
}

}  // namespace quorix::py
