/*
 * Builds the object path of a model's result inside a bucket, and turns a bucket's configuration
 * into environment variables named after the S3, GCS and Azure ones. The path joins the configured
 * root, with its trailing slashes stripped, to the model name, which must not climb above that
 * root, and adds an ending chosen by the format. The variables come only from keys that the
 * configuration sets, and which keys count depends on its "type".
 */
#include "quorix/core/bucket_paths.hpp"

#include <algorithm>

#include "quorix/core/errors.hpp"
#include "quorix/core/text.hpp"

namespace quorix::core {

// Exact, case-sensitive membership in kBucketTypes.
bool is_bucket_type(std::string_view adapter_type) {
  return std::find(kBucketTypes.begin(), kBucketTypes.end(), adapter_type) != kBucketTypes.end();
}

namespace {

// Whether `name`, put under a root, stays below it: ".." never climbs above
// where it started, and nothing starts at the file system's root.
bool stays_below_root(std::string_view name, bool has_root) {
  // With a root, a leading "/" only yields an empty first part, since the name is joined after
  // "root/".
  if (!has_root && name.starts_with('/')) return false;
  // Depth counts the parts walked down so far. For "a/../../b", "a" gives 1, ".." gives 0 and the
  // next ".." gives -1, so the name is refused.
  long depth = 0;
  while (true) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string bucket_object_path(const ConfigView& c, std::string_view model_name, const Value& fmt) {
  // A root made only of slashes becomes empty, which means no root at all.
  std::string base = safe(first_given(c, {"path"}, ""));
  while (!base.empty() && base.back() == '/') base.pop_back();

  // An explicit `fmt` wins over the configured "format", which falls back to kDefaultFormat.
  std::string format = fmt.set ? fmt.text : safe(first_given(c, {"format"}, kDefaultFormat));
  if (std::find(kSupportedFormats.begin(), kSupportedFormats.end(), format) ==
      kSupportedFormats.end()) {
    // The supported formats are joined with ", " for the error message.
    std::string supported;
    for (auto name : kSupportedFormats) {
      supported += (supported.empty() ? "" : ", ") + std::string(name);
    }
    throw InvalidValue("Unsupported bucket format '" + format + "'. Supported: " + supported);
  }

  if (!stays_below_root(model_name, !base.empty())) {
    throw InvalidValue("Object path of model '" + std::string(model_name) +
                       "' leaves the bucket's root");
  }
  std::string path = base.empty() ? std::string(model_name) : base + "/" + std::string(model_name);
  // A delta table is a directory, so its path ends in "/". jsonlines takes ".jsonl", and any other
  // format its own name: "root" + "m" + "parquet" gives "root/m.parquet".
  if (format == "delta") return path + "/";
  if (format == "jsonlines") return path + ".jsonl";
  return path + "." + format;
}

namespace {

void add_if_set(EnvVars& env, const ConfigView& c, std::string_view key, std::string_view var) {
  // A key that is absent or not set adds nothing.
  if (auto v = c.get(key); v && v->set) env.emplace_back(var, v->text);
}

}  // namespace

EnvVars bucket_env_vars(const ConfigView& c) {
  EnvVars env;
  Value type = first_given(c, {"type"}, "");
  // A "type" that is not text yields no variables.
  if (!type.is_text()) return env;

  if (type.text == "s3") {
    add_if_set(env, c, "access_key_id", "AWS_ACCESS_KEY_ID");
    add_if_set(env, c, "secret_access_key", "AWS_SECRET_ACCESS_KEY");
    add_if_set(env, c, "region", "AWS_REGION");
    add_if_set(env, c, "endpoint_url", "AWS_ENDPOINT");
  } else if (type.text == "gcs") {
    add_if_set(env, c, "project", "GC_PROJECT");
    add_if_set(env, c, "keyfile", "GOOGLE_APPLICATION_CREDENTIALS");
  } else if (type.text == "azure") {
    Value account = first_given(c, {"account"}, "");
    Value access_key = first_given(c, {"access_key"}, "");
    Value endpoint = first_given(c, {"endpoint_url"});
    // A connection string wins. Without one, an endpoint builds the connection string from the
    // account and key. Without either, the account, key and container go out as separate
    // variables.
    if (auto conn = c.get("connection_string"); conn && conn->set) {
      env.emplace_back("AZURE_CONN_STR", conn->text);
    } else if (endpoint.set) {
      // The protocol follows the endpoint: plain http only for an http:// one.
      std::string protocol = starts_with_ci(endpoint.text, "http://") ? "http" : "https";
      env.emplace_back("AZURE_CONN_STR", "DefaultEndpointsProtocol=" + protocol + ";AccountName=" +
                                             safe(account) + ";AccountKey=" + safe(access_key) +
                                             ";BlobEndpoint=" + endpoint.text + ";");
    } else {
      if (account.set) env.emplace_back("AZURE_ACCOUNT", account.text);
      if (access_key.set) env.emplace_back("AZURE_KEY", access_key.text);
      add_if_set(env, c, "container", "AZURE_CONTAINER");
    }
  }
  return env;
}

}  // namespace quorix::core
