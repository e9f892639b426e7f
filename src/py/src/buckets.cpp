#include "quorix/py/buckets.hpp"

#include "quorix/py/errors.hpp"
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

void refuse_delta_write(const std::string& model_name, nb::handle object_path) {
  if (!text_form(object_path).ends_with("/")) return;
  raise_runtime("QUORIX [" + model_name +
                "]: bucket format 'delta' cannot be written by the Sling engine; use parquet, "
                "csv, json or jsonlines");
}

}  // namespace quorix::py
