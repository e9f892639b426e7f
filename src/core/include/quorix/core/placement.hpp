// Execution paths of a model and the decision between them, once the facts
// about the model are known.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quorix::core {

enum class ExecutionPath {
  HomeDelegate,
  RemoteDelegate,
  SlingDirect,
  FederatedEngine,
  ScriptEngine
};

struct ExecutionPathName {
  ExecutionPath path;
  std::string_view member;  // the enumeration member's name
  std::string_view value;   // its text value
};

inline constexpr std::array<ExecutionPathName, 5> kExecutionPaths = {{
    {ExecutionPath::HomeDelegate, "HOME_DELEGATE", "home_delegate"},
    {ExecutionPath::RemoteDelegate, "REMOTE_DELEGATE", "remote_delegate"},
    {ExecutionPath::SlingDirect, "SLING_DIRECT", "sling_direct"},
    {ExecutionPath::FederatedEngine, "FEDERATED_ENGINE", "federated_engine"},
    {ExecutionPath::ScriptEngine, "SCRIPT_ENGINE", "script_engine"},
}};

struct PlacementFacts {
  bool python_model = false;
  bool bucket_target = false;
  // Remote sources plus remote upstream models, repeats counted.
  std::size_t remote_inputs = 0;
  bool on_default_target = false;
};

// Python models run as scripts wherever they live; a bucket has no SQL
// compute, so its models are always computed in the cache; otherwise the
// number of remote inputs decides.
constexpr ExecutionPath choose_path(const PlacementFacts& facts) {
  if (facts.python_model) return ExecutionPath::ScriptEngine;
  if (facts.bucket_target) return ExecutionPath::FederatedEngine;
  if (facts.remote_inputs == 0) {
    return facts.on_default_target ? ExecutionPath::HomeDelegate : ExecutionPath::RemoteDelegate;
  }
  return facts.remote_inputs == 1 ? ExecutionPath::SlingDirect : ExecutionPath::FederatedEngine;
}

}  // namespace quorix::core
