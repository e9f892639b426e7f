// The pure side of the retract task: the per-dialect drop statements, the
// downstream-first order of the selected models, and the pieces of its
// progress lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::core {

// The drop statement of `table` ("TABLE" or "VIEW" as `obj_type`) for the
// adapter type (exact, case-sensitive). Both texts are written as given,
// except that Oracle's statement sits inside a string literal, where a
// quote of the name is doubled.
std::string drop_statement(std::string_view adapter_type, std::string_view table,
                           std::string_view obj_type);

// One selected model: its id and the ids it depends on (anything outside
// the selection is ignored).
struct ModelDeps {
  std::string id;
  std::vector<std::string> depends_on;
};

// Dependents before their dependencies. A cycle among the models gives them
// in the order given, unordered.
std::vector<std::string> downstream_first(const std::vector<ModelDeps>& models);

// Seconds in fixed-point notation with one decimal, rounded to nearest.
std::string tenths(double seconds);

// The dots between a progress line's subject and its status: 50 less the
// name's length and that of the last blank-separated word of `display`, at
// least one. Lengths count code points.
std::string progress_dots(std::string_view name, std::string_view display);

}  // namespace quorix::core
