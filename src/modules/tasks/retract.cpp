// quorix.tasks.retract: the retract command's graph task. It selects models
// with the framework's selection syntax, removes each one from its own
// target, downstream first (a table or view on a warehouse, an object or a
// Delta prefix in a bucket), drops their results from the local cache and
// reports on standard output.
//
// Removals report their outcome as (status, message) pairs: "ok" (removed,
// or already absent), "skip" (nothing attempted) or "error". Drops run on
// the adapter built for the model's own output, never on the framework's
// adapter of that type, which may reach another database.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorix/core/paths.hpp"
#include "quorix/core/placement.hpp"
#include "quorix/core/retract_plan.hpp"
#include "quorix/core/text.hpp"
#include "quorix/py/adapters.hpp"
#include "quorix/py/buckets.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/logging.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/profiles.hpp"
#include "quorix/py/strategy_runs.hpp"
#include "quorix/py/values.hpp"
#include "quorix/py/warehouse_names.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
namespace qpy = quorix::py;

namespace {

const qpy::Logger kLog("quorix.tasks.retract");

constexpr size_t kS3BatchSize = 1000;
constexpr size_t kMessageLength = 200;

// ---------------------------------------------------------------- status pairs

struct Outcome {
  std::string status;
  std::string message;

  nb::tuple to_python() const { return nb::make_tuple(status, message); }
};

Outcome ok() { return {"ok", ""}; }
// Nothing of the model was there to remove (an earlier retract, or never
// built): counted apart from what was dropped.
Outcome absent() { return {"absent", ""}; }
Outcome skip(std::string message) { return {"skip", std::move(message)}; }
// The message stays on one line: it ends the model's progress line.
Outcome failure(const std::string& text) {
  return {"error", std::string(core::utf8_prefix(core::one_line(text), kMessageLength))};
}

// Runs a removal's guarded block: an ordinary Python error (or a C++ one)
// becomes the "error" pair, unless `gone` says it means the object is
// already gone. Interruptions pass.
template <typename Body, typename Gone>
Outcome guarded(Body&& body, Gone&& gone) {
  try {
    return body();
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    if (gone(error)) return absent();
    return failure(qpy::error_text(error));
  } catch (std::exception& error) {
    return failure(error.what());
  }
}

template <typename Body>
Outcome guarded(Body&& body) {
  return guarded(std::forward<Body>(body), [](nb::python_error&) { return false; });
}

nb::object os_module() { return quorix::py::modules::os.get(); }

// dict(mapping): a new plain map.
nb::dict plain_dict(nb::handle mapping) {
  return nb::borrow<nb::dict>(quorix::py::modules::builtins.attr("dict")(mapping));
}

// The client library's module, or nothing when it cannot be imported.
std::optional<nb::module_> client_library(const qpy::ModuleEntry& library) {
  try {
    return library.get();
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ImportError)) throw;
    return std::nullopt;
  }
}

// Delta tables, and Parquet objects (written by the Sling engine as part
// files), are folders of objects under "<path>/".
bool is_folder_format(nb::handle fmt) {
  std::string name = qpy::text_form(fmt);
  return name == "delta" || name == "parquet";
}

bool is_delta(nb::handle fmt) { return qpy::text_form(fmt) == "delta"; }

std::string delta_prefix(std::string obj_path) {
  while (!obj_path.empty() && obj_path.back() == '/') obj_path.pop_back();
  return obj_path + "/";
}

// ---------------------------------------------------------------- warehouses

std::string resolve_table_name(nb::handle node, nb::handle target_name, nb::handle default_target,
                               nb::handle target_config) {
  bool other = qpy::text_form(target_name) != qpy::text_form(default_target);
  return qpy::ModelTable::read(node, other ? nb::borrow(target_config) : nb::none()).qualified();
}

// The schema and the identifier of a table name: the schema, a dot and the
// model name (or the model name alone). It is split where the model name
// begins, so that a model name holding a dot stays one identifier.
std::pair<std::string, std::string> split_table(const std::string& table_name,
                                                const std::string& model_name) {
  std::string schema;
  std::string identifier = table_name;
  if (!model_name.empty() && table_name.size() > model_name.size() &&
      table_name.ends_with("." + model_name)) {
    schema = table_name.substr(0, table_name.size() - model_name.size() - 1);
    identifier = model_name;
  } else if (model_name.empty() || table_name != model_name) {
    if (size_t dot = table_name.rfind('.'); dot != std::string::npos) {
      schema = table_name.substr(0, dot);
      identifier = table_name.substr(dot + 1);
    }
  }
  return {schema, identifier};
}

// The table as the adapter names it.
std::string rendered_table(nb::handle adapter, const std::string& table_name,
                           const std::string& model_name) {
  auto [schema, identifier] = split_table(table_name, model_name);
  return qpy::render_table(adapter, schema, identifier);
}

// Retract drops a model alone: without a CASCADE that would take the views
// that read it along, so that the server refuses such a drop instead.
std::string retract_drop_sql(const std::string& type, const std::string& table,
                             const std::string& kind) {
  return core::drop_statement(type, table, kind, core::DropScope::Alone);
}

std::string connection_name(const std::string& table, const std::string& model) {
  return "quorix_retract_" + (model.empty() ? table : model);
}

// A catalog lookup that failed (an ordinary error) leaves the drop to the
// word of the road and the server: the failure is logged and its
// transaction ended.
void lookup_failed(nb::handle adapter, const std::string& what, const std::string& table,
                   nb::python_error& error) {
  kLog.debug("quorix retract: cannot read the " + what + " of " + table + ": " +
             qpy::safe_error_text(error));
  adapter.attr("connections").attr("rollback_if_open")();
}

// The views on the target that read `rendered`, as its catalog tells them;
// none where it cannot tell. The drop itself never takes them along, so a
// view the catalog did not name still makes the server refuse it.
std::vector<core::Dependent> read_dependents(nb::handle adapter, const std::string& type,
                                             const std::string& rendered,
                                             const std::string& table) {
  std::string sql = core::dependents_query(type, rendered);
  std::vector<core::Dependent> found;
  if (sql.empty()) return found;
  try {
    nb::object rows = qpy::fetch_table(adapter, sql).attr("rows");
    for (nb::handle row : rows) {
      nb::object kind = row[0], schema = row[1], name = row[2], rule = row[3];
      found.push_back({qpy::text_form(kind), qpy::text_form(schema), qpy::text_form(name),
                       qpy::text_form(rule)});
    }
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    lookup_failed(adapter, "dependents", table, error);
    found.clear();
  }
  return found;
}

// What a drop did, and the kind of object it dropped (or would have).
struct Dropped {
  Outcome outcome;
  std::string kind;
};

// Drops what stands at the model's name by the kind the target's catalog
// gives it (a model switched between view and table left the other kind
// there); `obj_type` decides where the catalog cannot tell. A model that
// views outside the selection read is not dropped: the refusal names them
// and how to select them (`selected_as`, the model's name in a selection).
Dropped drop_model(nb::handle adapter_type, nb::handle target_config, nb::handle table_name,
                   nb::handle obj_type, nb::handle model_name, const std::string& selected_as) {
  nb::module_ docs = quorix::py::modules::docs.get();
  std::string type = qpy::text_form(adapter_type);
  Dropped dropped{{}, qpy::text_form(obj_type)};
  if (!qpy::is_set(docs.attr("_ensure_adapter_registered")(adapter_type, target_config))) {
    dropped.outcome = skip("adapter '" + type + "' not available");
    return dropped;
  }
  std::string table = qpy::text_form(table_name);
  std::string model = qpy::is_set(model_name) ? qpy::text_form(model_name) : std::string();
  std::string connection = connection_name(table, model);
  // Where the target has a catalog to ask, a model whose table was not
  // there is reported as such rather than as dropped (the drop runs all the
  // same: the catalog's word only decides the report and the kind).
  auto [qualifier, name] = split_table(table, model);
  std::string schema = qualifier.substr(qualifier.rfind('.') + 1);
  bool askable = !core::catalog_kind_query(type, schema, name).empty();
  std::vector<core::Dependent> dependents;
  dropped.outcome = guarded([&] {
    nb::object adapter = docs.attr("output_adapter")(target_config);
    std::string rendered = rendered_table(adapter, table, model);
    bool found = true;
    qpy::with_scope(adapter.attr("connection_named")(connection), [&](nb::handle) {
      // A target that refuses the connection fails the drop with the
      // server's cause, not later as a connection without a handle.
      try {
        qpy::open_thread_connection(adapter);
      } catch (nb::python_error& error) {
        if (!qpy::is_ordinary(error)) throw;
        throw core::RuntimeFailure(qpy::driver_error(error).first_line);
      }
      if (askable) {
        try {
          std::string standing = qpy::catalog_kind(adapter, type, schema, name);
          found = !standing.empty();
          if (found) dropped.kind = standing;
        } catch (nb::python_error& error) {
          if (!qpy::is_ordinary(error)) throw;
          lookup_failed(adapter, "catalog", table, error);
        }
      }
      dependents = read_dependents(adapter, type, rendered, table);
      if (!dependents.empty()) return;
      std::string sql = retract_drop_sql(type, rendered, dropped.kind);
      adapter.attr("execute")(sql, "auto_begin"_a = true);
      // Leaving the scope rolls back what is not committed: the drop
      // took effect only once the commit went through.
      qpy::commit_thread_connection(adapter);
    });
    if (!dependents.empty()) return failure(core::dependents_refusal(selected_as, dependents));
    return found ? ok() : absent();
  });
  return dropped;
}

nb::tuple drop_from_target(nb::handle adapter_type, nb::handle target_config, nb::handle table_name,
                           nb::handle obj_type, nb::handle model_name) {
  std::string selected_as = qpy::is_set(model_name) ? qpy::text_form(model_name) : std::string();
  return drop_model(adapter_type, target_config, table_name, obj_type, model_name, selected_as)
      .outcome.to_python();
}

// Tells the road each model was built on, as the run command placed it:
// the placement planner over the same manifest, default target, target
// override and source connections.
struct Roads {
  nb::object manifest;
  nb::object default_target;  // the profile's default target
  nb::object cli_target;      // the target in force when it overrides that one, else None
  std::string project_dir;
  std::optional<nb::object> origin_links;  // read at the first need

  core::BuildRoad road_of(nb::handle node) {
    try {
      if (!origin_links) {
        origin_links = quorix::py::modules::origin_links.attr("load_origin_links")(project_dir);
      }
      nb::object resolve = quorix::py::modules::placement_planner.attr("resolve_model_path");
      nb::object resolved = resolve(node, manifest, default_target, *origin_links, cli_target);
      nb::object path_value = resolved.attr("execution_path").attr("value");
      std::string path = qpy::text_form(path_value);
      const auto& home = core::kExecutionPaths[static_cast<int>(core::ExecutionPath::HomeDelegate)];
      return path == home.value ? core::BuildRoad::Framework : core::BuildRoad::Engine;
    } catch (nb::python_error& error) {
      if (!qpy::is_ordinary(error)) throw;
      kLog.debug("quorix retract: cannot tell where " + qpy::attr_text(node, "name") +
                 " was built: " + qpy::safe_error_text(error));
    }
    return core::BuildRoad::Unknown;
  }
};

// The kind of object to drop where the target's catalog cannot tell: what
// the model's road built there, else what the materialisation declares.
std::string kind_to_drop(Roads& roads, nb::handle node) {
  std::string materialization = qpy::text_form(node.attr("get_materialization")());
  std::string_view kind = core::built_kind(materialization, core::BuildRoad::Unknown);
  if (kind.empty()) kind = core::built_kind(materialization, roads.road_of(node));
  return std::string(kind.empty() ? core::declared_kind(materialization) : kind);
}

// ---------------------------------------------------------------- buckets

// An HTTP status given as a number (an http.HTTPStatus among them) or text.
bool is_404(nb::handle status) {
  if (PyLong_Check(status.ptr())) {
    int overflow = 0;
    long number = PyLong_AsLongAndOverflow(status.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0 && number == 404;
  }
  return PyUnicode_Check(status.ptr()) && qpy::text_form(status) == "404";
}

// The store's own not-found answer (NoSuchKey, or a 404 status). A missing
// bucket is a misconfigured target, not an absent object.
bool s3_not_found(nb::python_error& error) {
  nb::object response = quorix::py::attr_or_none(error.value(), "response");
  if (!qpy::is_map(response)) return false;
  nb::object details = response.attr("get")("Error", nb::dict());
  std::string code = qpy::is_map(details) ? qpy::text_form(details.attr("get")("Code", "")) : "";
  if (code == "NoSuchBucket") return false;
  if (code == "NoSuchKey" || code == "404" || code == "NotFound") return true;
  nb::object meta = response.attr("get")("ResponseMetadata", nb::dict());
  return qpy::is_map(meta) && is_404(meta.attr("get")("HTTPStatusCode", nb::none()));
}

nb::tuple delete_s3(nb::handle target_config, nb::handle obj_path, nb::handle fmt) {
  auto boto3 = client_library(qpy::modules::boto3);
  if (!boto3) return skip("boto3 not installed \u2014 run: pip install boto3").to_python();
  std::string bucket = qpy::given_text(target_config, "bucket");
  if (bucket.empty()) return skip("no bucket configured in target").to_python();
  std::string path = qpy::text_form(obj_path);
  auto body = [&]() -> Outcome {
    nb::object client = qpy::s3_client(*boto3, target_config);
    bool found = false;
    // A Parquet object may also be one file, written before it had parts.
    if (!is_delta(fmt)) {
      try {
        client.attr("head_object")("Bucket"_a = bucket, "Key"_a = path);
        found = true;
      } catch (nb::python_error& error) {
        if (!qpy::is_ordinary(error) || !s3_not_found(error)) throw;
      }
      if (found) client.attr("delete_object")("Bucket"_a = bucket, "Key"_a = path);
    }
    if (!is_folder_format(fmt)) return found ? ok() : absent();
    std::string prefix = delta_prefix(path);
    std::vector<nb::object> keys;
    nb::object pages = client.attr("get_paginator")("list_objects_v2")
                           .attr("paginate")("Bucket"_a = bucket, "Prefix"_a = prefix);
    for (nb::handle page : pages) {
      for (nb::handle entry : page.attr("get")("Contents", nb::list())) {
        nb::dict key;
        nb::object name = entry["Key"];
        key["Key"] = name;
        keys.push_back(key);
      }
    }
    size_t refused = 0;
    std::string first_refusal;
    for (size_t start = 0; start < keys.size(); start += kS3BatchSize) {
      nb::list batch;
      for (size_t i = start; i < keys.size() && i < start + kS3BatchSize; ++i)
        batch.append(keys[i]);
      nb::dict request;
      request["Objects"] = batch;
      nb::object answer = client.attr("delete_objects")("Bucket"_a = bucket, "Delete"_a = request);
      for (nb::handle item : answer.attr("get")("Errors", nb::list())) {
        if (refused++ == 0) {
          first_refusal = qpy::text_form(item.attr("get")("Key", "")) + ": " +
                          qpy::text_form(item.attr("get")("Code", "")) + " " +
                          qpy::text_form(item.attr("get")("Message", ""));
        }
      }
    }
    if (refused > 0) {
      return failure(std::to_string(refused) + " object(s) under " + prefix +
                     " not deleted; first " + first_refusal);
    }
    return found || !keys.empty() ? ok() : absent();
  };
  return guarded(body, s3_not_found).to_python();
}

bool gcs_not_found(nb::python_error& error) {
  return is_404(quorix::py::attr_or_none(error.value(), "code"));
}

nb::tuple delete_gcs(nb::handle target_config, nb::handle obj_path, nb::handle fmt) {
  auto storage = client_library(qpy::modules::google_cloud_storage);
  if (!storage) {
    return skip("google-cloud-storage not installed \u2014 run: pip install google-cloud-storage")
        .to_python();
  }
  std::string bucket_name = qpy::given_text(target_config, "bucket");
  if (bucket_name.empty()) return skip("no bucket configured in target").to_python();
  std::string path = qpy::text_form(obj_path);
  auto body = [&]() -> Outcome {
    nb::object bucket = storage->attr("Client")().attr("bucket")(bucket_name);
    bool found = false;
    if (is_folder_format(fmt)) {
      nb::list blobs(bucket.attr("list_blobs")("prefix"_a = delta_prefix(path)));
      for (nb::handle blob : blobs) blob.attr("delete")();
      found = nb::len(blobs) > 0;
    }
    if (!is_delta(fmt)) {
      nb::object blob = bucket.attr("blob")(path);
      if (qpy::is_set(blob.attr("exists")())) {
        blob.attr("delete")();
        found = true;
      }
    }
    return found ? ok() : absent();
  };
  return guarded(body, gcs_not_found).to_python();
}

// A blob that is gone; a missing container is a misconfigured target.
bool azure_not_found(nb::python_error& error) {
  std::string code = qpy::text_form(quorix::py::attr_or_none(error.value(), "error_code"));
  if (code == "BlobNotFound") return true;
  if (code == "ContainerNotFound") return false;
  return is_404(quorix::py::attr_or_none(error.value(), "status_code"));
}

nb::tuple delete_azure(nb::handle target_config, nb::handle obj_path, nb::handle fmt) {
  auto blob_module = client_library(qpy::modules::azure_storage_blob);
  if (!blob_module) {
    return skip("azure-storage-blob not installed \u2014 run: pip install azure-storage-blob")
        .to_python();
  }
  std::string container = qpy::given_text(target_config, "container");
  if (container.empty()) return skip("no container configured in target").to_python();
  std::string path = qpy::text_form(obj_path);
  auto body = [&]() -> Outcome {
    nb::object client = qpy::azure_service_client(*blob_module, target_config);
    nb::object container_client = client.attr("get_container_client")(container);
    bool found = false;
    if (is_folder_format(fmt)) {
      nb::list items(
          container_client.attr("list_blobs")("name_starts_with"_a = delta_prefix(path)));
      for (nb::handle item : items) {
        nb::object blob_name = item.attr("name");
        container_client.attr("delete_blob")(blob_name);
      }
      found = nb::len(items) > 0;
    }
    if (is_delta(fmt)) return found ? ok() : absent();
    try {
      container_client.attr("delete_blob")(path);
      found = true;
    } catch (nb::python_error& error) {
      // A Parquet object written as part files has no blob of its own.
      if (!is_folder_format(fmt) || !azure_not_found(error)) throw;
    }
    return found ? ok() : absent();
  };
  return guarded(body, azure_not_found).to_python();
}

// True when `path` lies strictly inside `root` (both lexically normalised).
bool inside(const std::string& root, const std::string& path) {
  std::string r = core::normal_path(root);
  std::string p = core::normal_path(path);
  if (r == ".") return p != "." && p != ".." && !p.starts_with("../") && !p.starts_with("/");
  std::string prefix = r.ends_with("/") ? r : r + "/";
  return p.starts_with(prefix) && p.size() > prefix.size();
}

nb::tuple delete_filesystem(nb::handle target_config, nb::handle obj_path, nb::handle fmt) {
  std::string path = qpy::text_form(obj_path);
  // The object path already begins with the output's `path`: the file is
  // where result delivery wrote it. A `url` is the directory it lies under.
  std::string url = qpy::given_text(target_config, "url");
  std::string root = url.empty() ? qpy::given_text(target_config, "path") : url;
  std::string full = url.empty() ? path : core::join_path(url, path);
  return guarded([&]() -> Outcome {
           if (!inside(root.empty() ? std::string(".") : root, full)) {
             return failure("object path '" + full + "' leaves the bucket's root '" + root + "'");
           }
           nb::object os_path = os_module().attr("path");
           if (is_folder_format(fmt) && qpy::is_set(os_path.attr("isdir")(full))) {
             std::string directory = full;
             while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
             if (qpy::is_set(os_path.attr("isdir")(directory))) {
               quorix::py::modules::shutil.attr("rmtree")(directory);
             }
           } else if (qpy::is_set(os_path.attr("isfile")(full))) {
             os_module().attr("remove")(full);
           } else {
             return absent();
           }
           return ok();
         })
      .to_python();
}

// Sets the credential variables of one deletion and puts the previous
// values back when the window closes, whatever way (removing those that
// were not set).
class EnvironmentWindow {
 public:
  EnvironmentWindow() = default;
  EnvironmentWindow(const EnvironmentWindow&) = delete;
  EnvironmentWindow& operator=(const EnvironmentWindow&) = delete;
  ~EnvironmentWindow() {
    if (saved_.empty()) return;
    nb::error_scope keep;
    try {
      restore();
    } catch (nb::python_error& error) {
      error.discard_as_unraisable("restoring the environment");
    }
  }

  void set(const std::string& name, nb::handle value) {
    nb::object environ = os_module().attr("environ");
    saved_.emplace_back(name, environ.attr("get")(name));
    environ[qpy::py_text(name)] = value;
  }
  void restore() {
    nb::object environ = os_module().attr("environ");
    for (const auto& [name, previous] : saved_) {
      if (previous.is_none()) {
        environ.attr("pop")(name, nb::none());
      } else {
        environ[qpy::py_text(name)] = previous;
      }
    }
    saved_.clear();
  }

 private:
  std::vector<std::pair<std::string, nb::object>> saved_;
};

nb::tuple delete_from_bucket(nb::handle adapter_type, nb::handle target_config,
                             nb::handle model_name, nb::handle model_config) {
  nb::module_ retract = quorix::py::modules::retract.get();
  nb::module_ translator = quorix::py::modules::endpoint_translator.get();

  nb::object fmt = qpy::bucket_format(model_config, target_config);
  nb::object obj_path = translator.attr("build_bucket_object_path")(target_config, model_name, fmt);

  EnvironmentWindow window;
  nb::dict env = nb::borrow<nb::dict>(translator.attr("get_bucket_env_vars")(target_config));
  for (auto [name, value] : env) window.set(qpy::text_form(name), value);

  std::string type = qpy::text_form(adapter_type);
  const char* deleter = type == "s3"           ? "_delete_s3"
                        : type == "gcs"        ? "_delete_gcs"
                        : type == "azure"      ? "_delete_azure"
                        : type == "filesystem" ? "_delete_filesystem"
                                               : nullptr;
  nb::object result = deleter ? retract.attr(deleter)(target_config, obj_path, fmt)
                              : skip("unknown bucket type '" + type + "'").to_python();
  window.restore();
  return nb::borrow<nb::tuple>(result);
}

// ---------------------------------------------------------------- cache

long clean_cache(nb::handle project_dir, nb::handle model_nodes) {
  nb::object vault_type = quorix::py::modules::local_vault.attr("LocalVault");
  nb::object os_path = os_module().attr("path");
  nb::object db_file = os_path.attr("join")(project_dir, ".quorix", "cache.duckdb");
  if (!qpy::is_set(os_path.attr("isfile")(db_file))) return 0;
  try {
    nb::object cache = vault_type(project_dir);
    nb::object tables = cache.attr("list_tables")();
    nb::set names;
    for (nb::handle node : model_nodes.attr("values")()) {
      names.add(quorix::py::attr_or(node, "name", nb::str("")));
    }
    std::vector<nb::object> matching;
    for (nb::handle table : tables) {
      std::string name = qpy::text_form(table);
      if (name.starts_with("__model__") && names.contains(qpy::py_text(name.substr(9)))) {
        matching.push_back(nb::borrow(table));
      }
    }
    for (const auto& table : matching) cache.attr("drop_table")(table);
    cache.attr("close_and_release")();
    return static_cast<long>(matching.size());
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    kLog.debug("quorix retract: cache cleanup failed: " + qpy::error_text(error));
  } catch (std::exception& error) {
    kLog.debug(std::string("quorix retract: cache cleanup failed: ") + error.what());
  }
  return 0;
}

// ---------------------------------------------------------------- selection

nb::object get_node_selector(nb::handle self) {
  nb::object manifest = quorix::py::attr_or_none(self, "manifest");
  nb::object graph = quorix::py::attr_or_none(self, "graph");
  if (manifest.is_none() || graph.is_none()) {
    nb::object error = quorix::py::modules::dbt_common_exceptions.attr("DbtInternalError");
    PyErr_SetObject(error.ptr(),
                    nb::str("manifest and graph must be set to perform node selection").ptr());
    throw nb::python_error();
  }
  nb::object selector_type = quorix::py::modules::dbt_graph_selector.attr("ResourceTypeSelector");
  nb::object model_type = quorix::py::modules::dbt_node_types.attr("NodeType").attr("Model");
  nb::list resource_types;
  resource_types.append(model_type);
  return selector_type("graph"_a = graph, "manifest"_a = manifest,
                       "previous_state"_a = quorix::py::attr_or_none(self, "previous_state"),
                       "resource_types"_a = resource_types);
}

nb::object get_selected_uids(nb::handle self) {
  nb::object spec = self.attr("get_selection_spec")();
  return self.attr("get_node_selector")().attr("get_selected")(spec);
}

nb::list reverse_topo_sort(nb::handle model_nodes) {
  std::vector<core::ModelDeps> models;
  for (auto [uid, node] : plain_dict(model_nodes)) {
    core::ModelDeps model{qpy::text_form(uid), {}};
    nb::object depends_on = quorix::py::attr_or_none(node, "depends_on");
    if (qpy::is_set(depends_on)) {
      nb::object ids = quorix::py::attr_or_none(depends_on, "nodes");
      if (qpy::is_set(ids)) {
        for (nb::handle id : ids) model.depends_on.push_back(qpy::text_form(id));
      }
    }
    models.push_back(std::move(model));
  }
  nb::list ordered;
  for (const auto& id : core::downstream_first(models)) ordered.append(id);
  return ordered;
}

bool interpret_results(nb::handle /*cls*/, nb::handle results) {
  if (!PyList_Check(results.ptr())) return true;
  for (nb::handle row : results) {
    nb::object status = qpy::is_map(row) ? row.attr("get")("status", nb::none()) : nb::none();
    if (PyUnicode_Check(status.ptr()) && qpy::text_form(status) == "error") return false;
  }
  return true;
}

// ---------------------------------------------------------------- the run

void print_line(const std::string& text) { quorix::py::modules::builtins.attr("print")(text); }

using quorix::py::seconds_since;

// What the run knows of one model once its removal is done.
struct ModelStep {
  std::string uid;
  std::string name;
  std::string target_name;
  Outcome outcome;
  std::optional<double> elapsed;  // none for a target missing from the profiles
  std::string action;
  std::string display;
};

nb::dict row_of(const ModelStep& step) {
  nb::dict row;
  row["uid"] = step.uid;
  row["status"] = step.outcome.status;
  row["msg"] = step.outcome.message;
  if (step.elapsed) row["elapsed"] = *step.elapsed;
  return row;
}

// The model's `target` config, or empty text.
std::string model_target(nb::handle config_obj) {
  if (!qpy::is_set(config_obj)) return "";
  nb::object value;
  try {
    value = config_obj[nb::str("target")];
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_KeyError) && !error.matches(PyExc_TypeError)) throw;
    value = quorix::py::attr_or_none(config_obj, "target");
  }
  return qpy::is_set(value) ? qpy::text_form(value) : std::string();
}

// The model config as a plain map of its keys and values (the framework's
// configs iterate over their keys); empty when it cannot be read that way.
nb::dict config_map(nb::handle config_obj) {
  nb::dict copy;
  if (!qpy::is_set(config_obj)) return copy;
  try {
    if (qpy::is_map(config_obj)) return plain_dict(config_obj);
    for (nb::handle key : config_obj) {
      nb::object value = config_obj[key];
      copy[key] = value;
    }
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError) &&
        !error.matches(PyExc_KeyError))
      throw;
    return nb::dict();
  }
  return copy;
}

ModelStep remove_model(nb::handle self, nb::handle uid, nb::handle node, nb::handle profiles,
                       const std::string& default_target, Roads& roads) {
  auto start = std::chrono::steady_clock::now();
  ModelStep step;
  step.uid = qpy::text_form(uid);
  nb::object node_name = node.attr("name");
  step.name = qpy::text_form(node_name);
  // The model's table or object is named as dbt names its relation.
  std::string relation = qpy::relation_name(node);
  nb::object relation_name = qpy::py_text(relation);
  nb::object config_obj = quorix::py::attr_or_none(node, "config");
  std::string target = model_target(config_obj);
  step.target_name = target.empty() ? default_target : target;

  nb::object target_config =
      quorix::py::modules::docs.attr("_get_output_config")(step.target_name, profiles);
  if (!qpy::is_set(target_config)) {
    step.outcome = skip("target '" + step.target_name + "' not found in profiles");
    return step;
  }
  nb::str adapter_type = qpy::py_text(qpy::config_type(target_config));
  nb::object translator = quorix::py::modules::endpoint_translator.get();
  auto outcome_of = [](nb::handle pair) {
    return Outcome{qpy::text_form(pair[0]), qpy::text_form(pair[1])};
  };

  if (qpy::is_set(translator.attr("is_bucket_type")(adapter_type))) {
    nb::dict config = config_map(config_obj);
    step.outcome = outcome_of(
        self.attr("_delete_from_bucket")(adapter_type, target_config, relation_name, config));
    step.elapsed = seconds_since(start);
    nb::object fmt = qpy::bucket_format(config, target_config);
    std::string object = qpy::text_form(
        translator.attr("build_bucket_object_path")(target_config, relation_name, fmt));
    step.display = qpy::bucket_object_url(target_config, object);
    step.action = "DELETE";
  } else {
    nb::object table =
        self.attr("_resolve_table_name")(node, step.target_name, default_target, target_config);
    nb::object obj_type = qpy::py_text(kind_to_drop(roads, node));
    Dropped dropped =
        drop_model(adapter_type, target_config, table, obj_type, relation_name, step.name);
    step.outcome = dropped.outcome;
    step.elapsed = seconds_since(start);
    step.display = dropped.kind + " " + relation;
    step.action = "DROP";
  }
  return step;
}

std::string progress_line(const ModelStep& step, size_t idx, size_t total,
                          const std::string& default_target) {
  std::string head = "  " + std::to_string(idx) + " of " + std::to_string(total) + "  ";
  if (!step.elapsed) return head + "SKIP " + step.name + " (" + step.outcome.message + ")";
  std::string label = step.target_name != default_target ? "  (" + step.target_name + ")" : "";
  std::string line =
      head + step.action + " " + step.display + " " + core::progress_dots(step.name, step.display);
  if (step.outcome.status == "ok")
    return line + " [OK in " + core::tenths(*step.elapsed) + "s]" + label;
  if (step.outcome.status == "skip") return line + " [SKIP]" + label;
  if (step.outcome.status == "absent") return line + " [NOT FOUND]" + label;
  return line + " [ERROR: " + core::one_line(step.outcome.message) + "]" + label;
}

void send_usage(const std::vector<ModelStep>& steps, long ok_count, long err_count,
                double total_time) {
  try {
    nb::object hook = quorix::py::modules::dbt_tracking.attr("track_quorix_retract");
    nb::dict record;
    record["model_count"] = steps.size();
    record["ok_count"] = ok_count;
    record["error_count"] = err_count;
    record["duration_seconds"] = total_time;
    record["success"] = err_count == 0;
    hook(record);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
  }
}

// The text form of an argument, or `fallback` when it is missing or empty.
std::string arg_text(nb::handle args, const char* name, const std::string& fallback) {
  nb::object value = quorix::py::attr_or_none(args, name);
  return qpy::is_set(value) ? qpy::text_form(value) : fallback;
}

nb::list run(nb::handle self) {
  self.attr("_runtime_initialize")();
  nb::object selected_uids = self.attr("_get_selected_uids")();

  nb::object args = self.attr("args");
  std::string project_dir = arg_text(args, "PROJECT_DIR", ".");
  nb::module_ reader = quorix::py::modules::profiles_reader.get();
  nb::object profiles;
  try {
    std::string profiles_dir = arg_text(args, "PROFILES_DIR", "");
    nb::object dir =
        profiles_dir.empty() ? reader.attr("default_profiles_dir")() : qpy::py_text(profiles_dir);
    profiles = reader.attr("scope_to_project")(reader.attr("read_profiles_yml")(dir), project_dir);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    std::string text = qpy::safe_error_text(error);
    kLog.error("quorix retract: cannot read profiles.yml: " + text);
    // Nothing was removed, and the command must not report success.
    nb::dict row;
    row["uid"] = "";
    row["status"] = "error";
    row["msg"] = "cannot read profiles.yml: " + text;
    nb::list rows;
    rows.append(row);
    return rows;
  }
  nb::object target_name = self.attr("config").attr("target_name");
  std::string default_target = qpy::text_form(target_name);

  // An ephemeral model has no table or object: nothing to act on.
  nb::dict model_nodes;
  nb::object nodes = self.attr("manifest").attr("nodes");
  for (nb::handle uid : selected_uids) {
    nb::object node = nodes.attr("get")(uid, nb::none());
    if (node.is_none() || qpy::is_ephemeral(node)) continue;
    if (qpy::text_form(quorix::py::attr_or(node, "resource_type", nb::str(""))) == "model") {
      model_nodes[uid] = node;
    }
  }
  if (nb::len(model_nodes) == 0) {
    print_line("\n  No models selected for retraction.\n");
    return nb::list();
  }

  nb::object ordered = self.attr("_reverse_topo_sort")(model_nodes);
  size_t total = nb::len(ordered);
  print_line("");
  print_line("  Retracting " + std::to_string(total) + " model(s) (reverse DAG order)...");
  print_line("");

  nb::object in_force = qpy::py_text(default_target);
  nb::object profile_default = qpy::first_profile_target(profiles).value_or(in_force);
  nb::object manifest = self.attr("manifest");
  Roads roads{manifest, profile_default, in_force.equal(profile_default) ? nb::none() : in_force,
              project_dir, std::nullopt};
  std::vector<ModelStep> steps;
  nb::list rows;
  for (size_t i = 0; i < total; ++i) {
    nb::object uid = ordered[i];
    steps.push_back(remove_model(self, uid, model_nodes[uid], profiles, default_target, roads));
    print_line(progress_line(steps.back(), i + 1, total, default_target));
    rows.append(row_of(steps.back()));
  }

  // A model's result leaves the cache only with the model: one whose drop
  // failed or was skipped still stands on its target.
  nb::dict gone_nodes;
  for (const auto& step : steps) {
    if (step.outcome.status != "ok" && step.outcome.status != "absent") continue;
    nb::object uid = qpy::py_text(step.uid);
    nb::object node = model_nodes[uid];
    gone_nodes[uid] = node;
  }
  long cache_cleared = nb::cast<long>(self.attr("_clean_cache")(project_dir, gone_nodes));
  long ok_count = 0, absent_count = 0, err_count = 0, skip_count = 0;
  double total_time = 0;
  for (const auto& step : steps) {
    ok_count += step.outcome.status == "ok";
    absent_count += step.outcome.status == "absent";
    err_count += step.outcome.status == "error";
    skip_count += step.outcome.status == "skip";
    total_time += step.elapsed.value_or(0.0);
  }
  print_line("");
  print_line("  Retract complete: " + std::to_string(ok_count) + " dropped, " +
             std::to_string(absent_count) + " not found, " + std::to_string(cache_cleared) +
             " cache cleared, " + std::to_string(skip_count) + " skipped, " +
             std::to_string(err_count) + " errors in " + core::tenths(total_time) + "s");
  print_line("");
  send_usage(steps, ok_count, err_count, total_time);
  return rows;
}

// ---------------------------------------------------------------- assembly

}  // namespace

NB_MODULE(retract, m) {
  // What every run needs loads with the task: connection translation, the
  // profiles reader and the documentation task module.
  namespace mods = quorix::py::modules;
  quorix::py::load_modules({&mods::endpoint_translator, &mods::profiles_reader, &mods::docs});

  m.attr("AZURE_BLOB_HOST_SUFFIX") = qpy::kAzureBlobHostSuffix;
  m.def(
      "_build_drop_sql",
      [](nb::handle adapter_type, nb::handle table_name, nb::handle obj_type) {
        return retract_drop_sql(qpy::text_form(adapter_type), qpy::text_form(table_name),
                                qpy::text_form(obj_type));
      },
      "adapter_type"_a.none(), "table_name"_a.none(), "obj_type"_a.none(),
      "The drop statement of a table or view in the adapter type's dialect.");
  m.def("_delete_s3", &delete_s3, "target_config"_a.none(), "obj_path"_a.none(), "fmt"_a.none());
  m.def("_delete_gcs", &delete_gcs, "target_config"_a.none(), "obj_path"_a.none(), "fmt"_a.none());
  m.def("_delete_azure", &delete_azure, "target_config"_a.none(), "obj_path"_a.none(),
        "fmt"_a.none());
  m.def("_delete_filesystem", &delete_filesystem, "target_config"_a.none(), "obj_path"_a.none(),
        "fmt"_a.none());

  nb::object base = quorix::py::modules::dbt_task_runnable.attr("GraphRunnableTask");
  using qpy::method;
  using qpy::static_method;
  qpy::define_class(
      m, "QuorixRetractTask", base,
      {
          {"get_node_selector", method("get_node_selector", &get_node_selector)},
          {"run", method("run", &run)},
          {"interpret_results",
           qpy::class_method("interpret_results", &interpret_results, "cls"_a, "results"_a.none())},
          {"_get_selected_uids", method("_get_selected_uids", &get_selected_uids)},
          {"_reverse_topo_sort",
           static_method("_reverse_topo_sort", &reverse_topo_sort, "model_nodes"_a.none())},
          {"_resolve_table_name",
           static_method("_resolve_table_name", &resolve_table_name, "node"_a.none(),
                         "target_name"_a.none(), "default_target"_a.none(),
                         "target_config"_a.none())},
          {"_drop_from_target",
           static_method("_drop_from_target", &drop_from_target, "adapter_type"_a.none(),
                         "target_config"_a.none(), "table_name"_a.none(), "obj_type"_a.none(),
                         "model_name"_a.none() = "")},
          {"_delete_from_bucket",
           static_method("_delete_from_bucket", &delete_from_bucket, "adapter_type"_a.none(),
                         "target_config"_a.none(), "model_name"_a.none(),
                         "model_config"_a.none() = nb::none())},
          {"_clean_cache", static_method("_clean_cache", &clean_cache, "project_dir"_a.none(),
                                         "model_nodes"_a.none())},
      },
      "Removes the selected models from their targets, downstream first, and their results "
      "from the local cache.");
}
