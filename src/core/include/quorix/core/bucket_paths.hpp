// Buckets: which adapter types are object stores, where a model's result
// lives inside one, and the environment that carries its credentials.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorix/core/value.hpp"

namespace quorix::core {

inline constexpr std::array<std::string_view, 4> kBucketTypes = {"s3", "gcs", "azure",
                                                                 "filesystem"};
// Sorted: this is also the order in which errors list them.
inline constexpr std::array<std::string_view, 5> kSupportedFormats = {"csv", "delta", "json",
                                                                      "jsonlines", "parquet"};
inline constexpr std::string_view kDefaultFormat = "parquet";

bool is_bucket_type(std::string_view adapter_type);

// `fmt` is the caller's format (null when it has none).
std::string bucket_object_path(const ConfigView& c, std::string_view model_name, const Value& fmt);

using EnvVars = std::vector<std::pair<std::string, std::string>>;
EnvVars bucket_env_vars(const ConfigView& c);

}  // namespace quorix::core
