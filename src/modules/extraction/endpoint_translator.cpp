// quorix.extraction.endpoint_translator: connection URLs of the Sling engine
// per adapter type, and the bucket helpers (bucket test, object path,
// credential environment). Pure functions over read-only tables; logs
// nothing.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "quorix/core/bucket_paths.hpp"
#include "quorix/core/endpoint_urls.hpp"
#include "quorix/core/text.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using quorix::py::PyConfigView;
namespace core = quorix::core;

namespace {

// Registers map_to_sling_url, one Python function per URL form, the _MAPPERS dict from adapter
// type to function, and the _safe and _quote helpers.
void init_url_forms(nb::module_& m) {
  m.def(
      "map_to_sling_url",
      [](nb::handle output_config) { return core::map_to_url(PyConfigView(output_config)); },
      "output_config"_a.none(), "Connection URL of the Sling engine for one profile output.");

  // One Python function per form; aliases share the very same object.
  for (const auto& entry : core::kUrlForms) {
    std::string name(entry.form_name);
    // Table entries that share a form name are aliases: only the first defines the function, and
    // later ones are skipped so the name is never redefined.
    if (nb::hasattr(m, name.c_str())) continue;
    core::UrlForm form = entry.form;
    m.def(name.c_str(), [form](nb::handle c) { return form(PyConfigView(c)); }, "c"_a.none());
  }
  nb::dict mappers;
  // This second pass must run after the first: it fetches each function back from the module by
  // name, so every aliased adapter type maps to the one object first defined for that name.
  for (const auto& entry : core::kUrlForms) {
    std::string name(entry.form_name);
    nb::object mapper = m.attr(name.c_str());
    mappers[quorix::py::py_text(entry.adapter_type)] = mapper;
  }
  m.attr("_MAPPERS") = mappers;

  m.def("supported_types", &core::supported_url_types);

  m.def(
      "_safe",
      [](nb::handle val, nb::object default_) -> nb::object {
        // None returns the given default unchanged (an empty string when omitted); any other value
        // becomes a Python str of its text form.
        if (val.is_none()) return default_;
        return quorix::py::py_text(quorix::py::text_form(val));
      },
      "val"_a.none(), "default"_a.none() = "");
  m.def(
      "_quote",
      [](nb::handle val) {
        // None gives an empty string instead of encoding the text of None.
        return val.is_none() ? std::string() : core::form_encode(quorix::py::text_form(val));
      },
      "val"_a.none());
}

// Any range of objects with data() and size() becomes a frozenset of Python str; duplicate names
// collapse into one entry.
nb::frozenset frozen(auto const& names) {
  nb::set items;
  for (auto name : names) items.add(nb::str(name.data(), name.size()));
  return nb::frozenset(items);
}

void init_bucket_helpers(nb::module_& m) {
  m.attr("BUCKET_TYPES") = frozen(core::kBucketTypes);
  m.attr("SUPPORTED_FORMATS") = frozen(core::kSupportedFormats);
  m.attr("DEFAULT_FORMAT") = std::string(core::kDefaultFormat);

  m.def(
      "is_bucket_type",
      [](nb::handle adapter_type) {
        // A value that is not a Python str gives False at once and is never converted to text.
        return PyUnicode_Check(adapter_type.ptr()) &&
               core::is_bucket_type(quorix::py::text_form(adapter_type));
      },
      "adapter_type"_a.none());
  m.def(
      "build_bucket_object_path",
      [](nb::handle output_config, nb::handle model_name, nb::handle fmt) {
        // A missing fmt arrives as None and is passed on as a value.
        return core::bucket_object_path(PyConfigView(output_config),
                                        quorix::py::text_form(model_name),
                                        quorix::py::to_value(fmt));
      },
      "output_config"_a.none(), "model_name"_a.none(), "fmt"_a.none() = nb::none());
  m.def(
      "get_bucket_env_vars",
      [](nb::handle output_config) {
        nb::dict env;
        // Each call builds a fresh dict, converting every name and value to a Python str.
        for (const auto& [name, value] : core::bucket_env_vars(PyConfigView(output_config))) {
          env[quorix::py::py_text(name)] = quorix::py::py_text(value);
        }
        return env;
      },
      "output_config"_a.none());
}

}  // namespace

NB_MODULE(endpoint_translator, m) {
  init_url_forms(m);
  init_bucket_helpers(m);
}
