/*
 * Finds, reads and checks the objects that models write to bucket outputs (a local directory, S3,
 * GCS or Azure). bucket_object asks the endpoint translator whether an output is a bucket and
 * builds the object's path from the node's relation name and format. object_read_refusal decides
 * whether the engine can read that object back, and copy_object_to_parquet rewrites it as a local
 * parquet file through DuckDB: a private connection for a local bucket, an in-memory one with
 * httpfs and an S3 secret for S3. The other functions talk to the stores through boto3,
 * google-cloud-storage and azure-storage-blob, turning their errors into one redacted line through
 * store_answer.
 */
#include "quorix/py/buckets.hpp"

#include <nanobind/stl/string.h>

#include <utility>
#include <vector>

#include <initializer_list>
#include <mutex>

#include "quorix/core/bucket_paths.hpp"
#include "quorix/core/cache_sql.hpp"
#include "quorix/core/column_names.hpp"
#include "quorix/core/files.hpp"
#include "quorix/core/redact.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/value_travel.hpp"

#include "quorix/py/cache_tables.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/nodes.hpp"
#include "quorix/py/objects.hpp"
#include "quorix/py/values.hpp"

namespace quorix::py {

using namespace nb::literals;

// The model's format wins when set (its config may be a mapping or an object with `get`); an empty
// format counts as unset and falls to the output's `format`, taken whatever its value, and only
// then to "parquet".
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
  // A non-bucket output gives nothing; a ValueError from building the path passes to the caller
  // (refused_name turns it into a refusal).
  if (!is_set(translator.attr("is_bucket_type")(type))) return std::nullopt;
  nb::object node_config = attr_or_none(node, "config");
  nb::object format = bucket_format(node_config, target_config);
  nb::object name = py_text(relation_name(node));
  return translator.attr("build_bucket_object_path")(target_config, name, format);
}

S3Reader s3_reader(nb::handle env) {
  std::vector<std::pair<std::string, std::string>> vars;
  // The environment must be a dict; every name and value is taken in text form.
  for (auto [name, value] : nb::cast<nb::dict>(env)) {
    vars.emplace_back(text_form(name), text_form(value));
  }
  std::optional<std::string> secret = core::s3_secret_statement(vars);
  // Without keys in the environment there is no secret statement, and no connection is made.
  if (!secret) return {nb::none(), "the output names no keys"};
  nb::module_ duckdb = modules::duckdb.require("DuckDB");
  nb::object con = connect_duckdb(duckdb, ":memory:");
  // httpfs is first loaded from DuckDB's default place; on failure it is tried again from the
  // directory under sys.prefix.
  bool loaded = attempt([&] { con.attr("execute")("LOAD httpfs"); });
  if (!loaded) {
    // Where the set-up installs extensions: the environment's own directory.
    nb::object prefix = modules::sys.attr("prefix");
    std::string directory = path_text(prefix) + "/duckdb/extensions";
    loaded = attempt([&] {
      con.attr("execute")("SET extension_directory = " + core::quote_literal(directory));
      con.attr("execute")("LOAD httpfs");
    });
  }
  // The secret runs only once httpfs is loaded; either failure closes the connection, and the
  // refusal names the step that failed.
  bool ready = loaded && attempt([&] { con.attr("execute")(*secret); });
  if (!ready) {
    con.attr("close")();
    return {nb::none(), loaded ? "DuckDB refused the output's S3 settings" : "no httpfs extension"};
  }
  return {con, ""};
}

std::optional<std::string> object_read_refusal(nb::handle node, nb::handle target_config) {
  std::string type = config_type(target_config);
  std::optional<nb::object> object_path = bucket_object(node, target_config);
  if (!object_path) return "it is not written to a bucket";
  nb::object node_config = attr_or_none(node, "config");
  std::string format_name = text_form(bucket_format(node_config, target_config));
  bool readable_format = core::object_format(format_name).has_value();
  // Readable only when core knows the format and the output is a local bucket or S3; the refusal
  // names the object's URL and, for an unknown format, the format.
  if (readable_format && (core::is_local_bucket(type) || type == "s3")) return std::nullopt;
  return "it is written to " + bucket_object_url(target_config, text_form(*object_path)) +
         (readable_format ? "" : " in format '" + format_name + "'") +
         ", which the engine does not read back: it reads parquet, csv, json and jsonlines "
         "objects from a local directory or from S3";
}

void copy_object_to_parquet(nb::handle node, nb::handle target_config,
                            const std::string& parquet_path, const std::string& what) {
  // The refusal check runs first, so the object path and format below always hold values.
  if (auto refusal = object_read_refusal(node, target_config)) {
    raise_runtime(what + " cannot be read: " + *refusal);
  }
  std::string type = config_type(target_config);
  std::optional<nb::object> object_path = bucket_object(node, target_config);
  std::string object = text_form(*object_path);
  nb::object node_config = attr_or_none(node, "config");
  std::optional<core::ObjectFormat> format =
      core::object_format(text_form(bucket_format(node_config, target_config)));
  bool local = core::is_local_bucket(type);
  bool parquet = format == core::ObjectFormat::Parquet;
  std::string files;
  S3Reader remote{nb::none(), ""};
  if (local) {
    // A local parquet object is read through core's literal of its parquet files; other local
    // formats through the object's own path.
    files = parquet ? core::parquet_files_literal(object) : core::quote_literal(object);
  } else {
    std::string location = "s3://" + given_text(target_config, "bucket") + "/" + object;
    files = core::quote_literal(parquet ? location + "/**/*.parquet" : location);
    nb::object env = modules::endpoint_translator.attr("get_bucket_env_vars")(target_config);
    remote = s3_reader(env);
    if (remote.connection.is_none()) {
      raise_runtime(what + " cannot be read from " + bucket_object_url(target_config, object) +
                    ": " + remote.refusal);
    }
  }
  // The object, in whatever readable format it has, is copied into a single parquet file at
  // parquet_path.
  std::string copy = "COPY (SELECT * FROM " + core::object_reader_sql(files, *format) + ") TO " +
                     core::quote_literal(parquet_path) + " (FORMAT PARQUET)";
  try {
    if (local) {
      with_private_duckdb([&](nb::handle con) { return con.attr("execute")(copy); });
    } else {
      remote.connection.attr("execute")(copy);
      remote.connection.attr("close")();
    }
  } catch (nb::python_error& error) {
    // The S3 connection is closed before anything else, including before an interrupt passes on.
    if (!remote.connection.is_none()) remote.connection.attr("close")();
    if (!is_ordinary(error)) throw;
    // A partly written parquet file is removed, and only the error's first line is reported.
    core::remove_quietly(parquet_path);
    std::string text = error_text(error);
    raise_runtime(what + " could not be read from " + bucket_object_url(target_config, object) +
                  ": " + text.substr(0, text.find('\n')));
  }
}

std::string bucket_object_url(nb::handle target_config, std::string_view object_path) {
  // The object's key is inside its bucket (its container in Azure).
  std::string bucket = given_text(target_config, "bucket");
  if (bucket.empty()) bucket = given_text(target_config, "container");
  return config_type(target_config) + "://" + (bucket.empty() ? "" : bucket + "/") +
         std::string(object_path);
}

void refuse_delta_write(const std::string& model_name, nb::handle object_path) {
  // Only an object path ending in "/" is refused; any other path returns.
  if (!text_form(object_path).ends_with("/")) return;
  raise_runtime("QUORIX [" + model_name +
                "]: bucket format 'delta' cannot be written by the Sling engine; use parquet, "
                "csv, json or jsonlines");
}

std::optional<std::string> refused_name(nb::handle node, nb::handle target_config,
                                        const ModelTable& table, std::string_view kind) {
  // A missing output config counts as no type, so the table-name rules apply.
  std::string type = present(target_config) ? config_type(target_config) : std::string();
  if (!core::is_bucket_type(type)) {
    return core::table_name_refusal(table.schema, table.name, kind);
  }
  if (auto refusal = core::object_name_refusal(table.name, kind)) return refusal;
  try {
    // The path is built only to see whether the translator refuses it with a ValueError, whose
    // text becomes the refusal; other errors pass.
    bucket_object(node, target_config);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    return error_text(error);
  }
  return std::nullopt;
}

namespace {

// The store's answer in an error of its client library: its error code
// before the first line of its message, where the library gives one.
std::string store_answer(const nb::python_error& error) {
  nb::handle value = error.value();
  std::string code, message;
  // botocore's error carries a response map whose "Error" entry holds the code and message.
  nb::object response = attr_or_none(value, "response");  // botocore's ClientError
  if (is_map(response)) {
    nb::object details = response.attr("get")("Error", nb::dict());
    if (is_map(details)) {
      code = text_form(details.attr("get")("Code", ""));
      message = text_form(details.attr("get")("Message", ""));
    }
  }
  if (code.empty()) {
    // Azure's code may be a member of its StorageErrorCode enumeration.
    nb::object azure_code = attr_or_none(value, "error_code");
    nb::object named = attr_or_none(azure_code, "value");
    // An enumeration member is replaced by its value, so its code text is the store's own.
    if (is_set(named)) azure_code = named;
    if (is_set(azure_code)) code = text_form(azure_code);
  }
  if (message.empty()) message = error_text(error);
  std::string line(core::first_line(message));
  // The code is put before the line unless the line already holds it. Example: code "NoSuchKey"
  // and message "The specified key does not exist." give "NoSuchKey: The specified key does not
  // exist."
  if (!code.empty() && line.find(code) == std::string::npos) line = code + ": " + line;
  return core::redact_secrets(line);
}

}  // namespace

nb::object s3_client(nb::handle boto3, nb::handle target_config) {
  nb::dict settings;
  // Each setting takes the first non-empty key of its list ("endpoint_url" before "endpoint"); a
  // setting with no key set is not passed, leaving boto3's own default.
  auto add = [&](const char* name, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      if (std::string value = given_text(target_config, key); !value.empty()) {
        settings[name] = value;
        return;
      }
    }
  };
  add("endpoint_url", {"endpoint_url", "endpoint"});
  add("region_name", {"region"});
  add("aws_access_key_id", {"access_key_id"});
  add("aws_secret_access_key", {"secret_access_key"});
  // The library's default session is not safe to make clients from on
  // several threads at once: one is made at a time (waited for without the
  // GIL, which the thread making one may need).
  static std::mutex making;
  // The lock is kept until the function returns, covering the client's creation.
  std::unique_lock<std::mutex> one_at_a_time(making, std::defer_lock);
  {
    // The GIL is released only while waiting for the mutex, so a thread holding it can take the
    // GIL to finish its client.
    nb::gil_scoped_release unlocked;
    one_at_a_time.lock();
  }
  nb::object client = boto3.attr("client");
  // The settings go as keyword arguments; a null result carries the Python error, which is raised.
  PyObject* made = PyObject_Call(client.ptr(), nb::make_tuple("s3").ptr(), settings.ptr());
  if (!made) throw nb::python_error();
  return nb::steal(made);
}

nb::object azure_service_client(nb::handle blob_module, nb::handle target_config) {
  nb::object service = blob_module.attr("BlobServiceClient");
  nb::object engine_env = modules::endpoint_translator.attr("get_bucket_env_vars")(target_config);
  // A connection string from the engine's environment wins, then the process's AZURE_CONN_STR,
  // then the account URL with the access key.
  nb::object conn = engine_env.attr("get")("AZURE_CONN_STR", nb::none());
  if (!is_set(conn)) conn = modules::os.attr("environ").attr("get")("AZURE_CONN_STR", "");
  if (is_set(conn)) return service.attr("from_connection_string")(conn);
  std::string url = "https://" + given_text(target_config, "account") + "." + kAzureBlobHostSuffix;
  return service("account_url"_a = url, "credential"_a = given_text(target_config, "access_key"));
}

// Nothing when the object is found, and for any type but s3, gcs and azure; otherwise the store's
// one-line answer.
std::optional<std::string> object_not_stored(nb::handle target_config, const std::string& key) {
  std::string type = config_type(target_config);
  try {
    if (type == "s3") {
      nb::object client = s3_client(modules::boto3.get(), target_config);
      std::string bucket = given_text(target_config, "bucket");
      // A ranged read, not a HEAD: its answer carries the store's error code.
      nb::object answer =
          client.attr("get_object")("Bucket"_a = bucket, "Key"_a = key, "Range"_a = "bytes=0-0");
      // The body is closed so the one-byte answer does not hold its connection.
      answer["Body"].attr("close")();
    } else if (type == "gcs") {
      nb::module_ storage = modules::google_cloud_storage.require(
          "google-cloud-storage", "run: pip install google-cloud-storage");
      std::string keyfile = given_text(target_config, "keyfile");
      std::string project = given_text(target_config, "project");
      nb::object client_type = storage.attr("Client");
      nb::object client =
          !keyfile.empty() ? client_type.attr("from_service_account_json")(keyfile)
                           : (project.empty() ? client_type() : client_type("project"_a = project));
      std::string bucket_name = given_text(target_config, "bucket");
      nb::object bucket = client.attr("bucket")(bucket_name);
      // reload() fetches the blob's metadata and raises when the object is missing.
      bucket.attr("blob")(key).attr("reload")();
    } else if (type == "azure") {
      nb::module_ blob_module = modules::azure_storage_blob.require(
          "azure-storage-blob", "run: pip install azure-storage-blob");
      nb::object service = azure_service_client(blob_module, target_config);
      std::string container = given_text(target_config, "container");
      nb::object blob = service.attr("get_blob_client")(container, key);
      blob.attr("get_blob_properties")();
    }
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
    return store_answer(error);
  } catch (std::exception& error) {
    // A C++ failure is reduced to its first line, redacted.
    return core::redact_secrets(std::string(core::first_line(error.what())));
  }
  return std::nullopt;
}

std::vector<std::string> keys_beginning(nb::handle target_config, const std::string& prefix) {
  std::vector<std::string> keys;
  // Only S3 is listed; every other type gives no keys.
  if (config_type(target_config) != "s3") return keys;
  nb::object client = s3_client(modules::boto3.get(), target_config);
  std::string bucket = given_text(target_config, "bucket");
  nb::object paginator = client.attr("get_paginator")("list_objects_v2");
  nb::object pages = paginator.attr("paginate")("Bucket"_a = bucket, "Prefix"_a = prefix);
  for (nb::handle page : pages) {
    // The paginator walks every page; a page without "Contents" adds no keys.
    nb::object contents = page.attr("get")("Contents", nb::list());
    for (nb::handle item : contents) {
      nb::object key = item["Key"];
      keys.push_back(text_form(key));
    }
  }
  return keys;
}

// Tells whether S3 lets this key be written, by starting a multipart upload and aborting it; other
// types are never refused.
std::optional<std::string> write_refused(nb::handle target_config, const std::string& key) {
  if (config_type(target_config) != "s3") return std::nullopt;
  std::string bucket = given_text(target_config, "bucket");
  nb::object client, upload_id;
  try {
    client = s3_client(modules::boto3.get(), target_config);
    nb::object started = client.attr("create_multipart_upload")("Bucket"_a = bucket, "Key"_a = key);
    upload_id = started["UploadId"];
  } catch (nb::python_error& error) {
    if (!is_ordinary(error)) throw;
    // A refused upload gives the store's answer.
    return store_answer(error);
  }
  try {
    client.attr("abort_multipart_upload")("Bucket"_a = bucket, "Key"_a = key,
                                          "UploadId"_a = upload_id);
  } catch (nb::python_error& error) {
    // A failed abort of an ordinary kind is ignored and the write counts as allowed.
    if (!is_ordinary(error)) throw;  // an upload without parts holds nothing
  }
  return std::nullopt;
}

}  // namespace quorix::py
