// Bucket targets as the engine writes and removes them: which format a
// model's object has, the formats the Sling engine cannot write, and the
// names a node may not write on its output.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/py/nodes.hpp"

namespace quorix::py {

namespace nb = nanobind;

// The format of a model's object in a bucket output: the model config's
// `format` when set, else the output's `format` when given, else "parquet".
// The model config is a map, a config object with get(), or None.
nb::object bucket_format(nb::handle model_config, nb::handle target_config);

// The object that a model or seed `node` writes into the output
// `target_config` (named by its relation name, in its bucket format), or
// nothing when the output is not a bucket.
std::optional<nb::object> bucket_object(nb::handle node, nb::handle target_config);

// How progress lines name an object of a bucket output: the output's type,
// "://", its bucket (a container for Azure) and the object's path in it.
std::string bucket_object_url(nb::handle target_config, std::string_view object_path);

// Refuses an object path of a Delta table (a directory, "<path>/"): the
// Sling engine reads Delta tables but does not write them; it would report
// success and leave an empty directory.
void refuse_delta_write(const std::string& model_name, nb::handle object_path);

// The refusal of the name that a model or seed `node` (`kind`: "model" or
// "seed") would write on the output `target_config`, for the caller to put
// after the node's name, or nothing: for a bucket, its object name
// (core::object_name_refusal) and an object path that the output cannot
// take (one that leaves the bucket's root, a format that does not exist);
// for a warehouse, its `table` (core::table_name_refusal). Checked before
// any work, so that nothing is written for a refused node.
std::optional<std::string> refused_name(nb::handle node, nb::handle target_config,
                                        const ModelTable& table, std::string_view kind);

// A private DuckDB connection that reads objects in S3 with the variables
// the Sling engine gets for an output (`env`, core::s3_secret_statement),
// or, without a connection, why none can be had ("the output names no
// keys", "no httpfs extension", "DuckDB refused the output's S3 settings").
// The caller closes it. The secret never reaches a message.
struct S3Reader {
  nb::object connection;  // None when refused
  std::string refusal;
};
S3Reader s3_reader(nb::handle env);

// Why the object that the model `node` wrote into the bucket output
// `target_config` cannot be read back by a model downstream of it (a store
// other than a local directory or S3, a format the engine does not read),
// for the caller to put after the model's name; nothing when it can.
std::optional<std::string> object_read_refusal(nb::handle node, nb::handle target_config);

// Copies the object that the model `node` wrote into the bucket output
// `target_config` into the new Parquet file `parquet_path`, as DuckDB reads
// it (core::object_reader_sql): from a local directory, or from S3 with the
// output's credentials. A store the engine does not read from, or an object
// that cannot be read, raises naming `what` and the object.
void copy_object_to_parquet(nb::handle node, nb::handle target_config,
                            const std::string& parquet_path, const std::string& what);

// The S3 client of a bucket output, with the output's endpoint, region and
// keys: the library does not read every variable of the Sling engine's
// credential form (AWS_ENDPOINT among them) and would reach another
// endpoint. `boto3` is the library's module.
nb::object s3_client(nb::handle boto3, nb::handle target_config);

// Host of the public Blob service endpoint, after the account name.
inline constexpr const char* kAzureBlobHostSuffix = "blob.core.windows.net";

// The blob service client of an azure output: its connection string as the
// Sling engine gets it, else the process environment's AZURE_CONN_STR,
// else its account and access key. `blob_module` is azure.storage.blob.
nb::object azure_service_client(nb::handle blob_module, nb::handle target_config);

// What the store of a bucket output (s3, gcs or azure) answers when asked for
// the object `key` (a path below the bucket or container): nothing when it
// holds the object, else its answer on one line, secrets masked (on S3
// "NoSuchBucket: The specified bucket does not exist"). A store that cannot
// be asked (unreachable, its client library not installed) gives that as
// its answer: an object counts as written only once its store says so.
std::optional<std::string> object_not_stored(nb::handle target_config, const std::string& key);

// The keys of an S3 output's bucket that begin with `prefix`, as its store
// lists them (none on another kind of store); raises the client's error.
std::vector<std::string> keys_beginning(nb::handle target_config, const std::string& prefix);

// The store's answer when it refuses a write of `key` on an S3 output
// ("AccessDenied: Access Denied"), asked by starting a multipart upload of
// it, which is aborted at once and leaves no object; nothing when the store
// takes the write, or on another kind of store.
std::optional<std::string> write_refused(nb::handle target_config, const std::string& key);

}  // namespace quorix::py
