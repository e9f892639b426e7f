// URL forms per adapter type. Every form reads its keys by "first given"
// (a given null stops the lookup), inserts host names, ports, databases and
// paths raw, user names and passwords percent-encoded and optional query
// parameters form-encoded, and always writes the separators around empty
// pieces.
#include "quorix/core/endpoint_urls.hpp"

#include <algorithm>

#include "quorix/core/errors.hpp"
#include "quorix/core/sql_dialects.hpp"
#include "quorix/core/text.hpp"

namespace quorix::core {
namespace {

using Keys = std::initializer_list<std::string_view>;

// Optional query parameters, in the order a form collects them.
class Query {
 public:
  // name=<encoded value> when the key's value is set.
  Query& if_set(const ConfigView& c, std::string_view name, std::string_view key) {
    // The parameter is added only if the key is present and its value is set; the value passes
    // through quote before it is stored.
    if (auto v = c.get(key); v && v->set) add(name, quote(*v));
    return *this;
  }
  // name=<encoded text> when the raw text is not empty.
  Query& if_text(std::string_view name, const std::string& raw) {
    // Empty text adds nothing, so an empty dataset never produces "dataset=".
    if (!raw.empty()) add(name, form_encode(raw));
    return *this;
  }
  void add(std::string_view name, std::string_view value) {
    // add does no encoding of its own, so direct callers pass text that is already fit for a URL,
    // such as "false".
    params_.push_back(std::string(name) + "=" + std::string(value));
  }
  bool empty() const { return params_.empty(); }
  // "?a=1&b=2", or nothing when no parameter was collected.
  std::string str() const {
    std::string out;
    for (size_t i = 0; i < params_.size(); ++i) {
      // The first parameter gets '?' and the rest get '&': "a=1" and "b=2" give "?a=1&b=2".
      out += (i == 0 ? "?" : "&");
      out += params_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> params_;
};

std::string raw(const ConfigView& c, Keys keys, std::string_view fallback = "") {
  // Takes the first given of keys, or fallback if none is given, and passes it through safe
  // without percent-encoding.
  return safe(first_given(c, keys, fallback));
}

// User names, passwords and tokens: percent-encoded, a space as %20 (a "+"
// in user-info reaches the server as a plus sign).
std::string userinfo(const ConfigView& c, Keys keys, std::string_view fallback = "") {
  return quote_userinfo(first_given(c, keys, fallback));
}

// Passwords are read from "password" first, then "pass".
std::string password(const ConfigView& c) { return userinfo(c, {"password", "pass"}); }

// The engine's PostgreSQL driver does not speak "prefer" and "allow".
std::string ssl_mode(const ConfigView& c, std::string_view fallback) {
  std::string mode = raw(c, {"sslmode"}, fallback);
  // For example, sslmode "prefer" gives "sslmode=disable"; any other text passes through
  // unchanged.
  return (mode == "prefer" || mode == "allow") ? "disable" : mode;
}

std::string map_postgres(const ConfigView& c) {
  // sslmode always opens the query; with no host, port or sslmode set, the URL reads
  // "...@localhost:5432/<db>?sslmode=disable".
  std::string url = "postgres://" + userinfo(c, {"user"}) + ":" + password(c) + "@" +
                    raw(c, {"host"}, "localhost") + ":" + raw(c, {"port"}, "5432") + "/" +
                    raw(c, {"dbname", "database"}) + "?sslmode=" + ssl_mode(c, "disable");
  // search_path is joined with '&' because the query already holds sslmode.
  if (auto schema = c.get("schema"); schema && schema->set) url += "&search_path=" + quote(*schema);
  return url;
}

std::string map_redshift(const ConfigView& c) {
  return "redshift://" + userinfo(c, {"user"}) + ":" + password(c) + "@" + raw(c, {"host"}) + ":" +
         raw(c, {"port"}, "5439") + "/" + raw(c, {"dbname", "database"}) +
         "?sslmode=" + ssl_mode(c, "require");
}

std::string map_mysql(const ConfigView& c) {
  return "mysql://" + userinfo(c, {"user", "username"}) + ":" + password(c) + "@" +
         raw(c, {"host", "server"}, "localhost") + ":" + raw(c, {"port"}, "3306") + "/" +
         raw(c, {"database", "schema"});
}

std::string map_sqlserver(const ConfigView& c) {
  std::string host = raw(c, {"host", "server"});
  std::string url = "sqlserver://" + userinfo(c, {"user"}) + ":" + password(c) + "@" + host + ":" +
                    raw(c, {"port"}, "1433");
  // The local-host test uses the lowered host, so "LOCALHOST" also matches.
  std::string lowered_host = c.lower(host);
  bool is_localhost =
      lowered_host == "localhost" || lowered_host == "127.0.0.1" || lowered_host == "::1";

  Query params;
  params.if_text("database", raw(c, {"database"}));

  // If encrypt is given, its lowered text is used; if not, local hosts get encrypt=false and other
  // hosts get no encrypt parameter.
  Value encrypt = first_given(c, {"encrypt"});
  if (!encrypt.is_null()) {
    params.add("encrypt", c.lower(encrypt.text));
  } else if (is_localhost) {
    params.add("encrypt", "false");
  }
  // A given null in trust_cert hides TrustServerCertificate.
  Value trust = first_given(c, {"trust_cert", "TrustServerCertificate"});
  if (!trust.is_null()) {
    params.add("TrustServerCertificate", c.lower(trust.text));
  } else if (is_localhost || (!encrypt.is_null() && !encrypt.set)) {
    params.add("TrustServerCertificate", "true");
  }
  // For example, host "localhost" with no database, encrypt or trust keys gives
  // "...@localhost:1433?encrypt=false&TrustServerCertificate=true".
  return url + params.str();
}

std::string map_snowflake(const ConfigView& c) {
  return "snowflake://" + userinfo(c, {"user"}) + ":" + password(c) + "@" + raw(c, {"account"}) +
         "/" + raw(c, {"database"}) +
         Query()
             .if_set(c, "schema", "schema")
             .if_set(c, "warehouse", "warehouse")
             .if_set(c, "role", "role")
             .str();
}

std::string map_bigquery(const ConfigView& c) {
  return "bigquery://" + raw(c, {"project", "database"}) +
         Query()
             .if_text("dataset", raw(c, {"dataset", "schema"}))
             .if_set(c, "location", "location")
             .str();
}

std::string map_databricks(const ConfigView& c) {
  std::string http_path = raw(c, {"http_path"});
  // Leading slashes are dropped so the path follows the single '/' after the port: "/sql/1.0"
  // becomes "sql/1.0". A path made only of slashes becomes empty.
  http_path.erase(0, http_path.find_first_not_of('/'));
  return "databricks://token:" + userinfo(c, {"token", "access_token"}) + "@" + raw(c, {"host"}) +
         ":" + raw(c, {"port"}, "443") + "/" + http_path +
         Query().if_set(c, "catalog", "catalog").if_set(c, "schema", "schema").str();
}

std::string map_oracle(const ConfigView& c) {
  return "oracle://" + userinfo(c, {"user"}) + ":" + password(c) + "@" + raw(c, {"host"}) + ":" +
         raw(c, {"port"}, "1521") + "?service_name=" + raw(c, {"service", "database"});
}

std::string map_clickhouse(const ConfigView& c) {
  // ClickHouse falls back to "default" for both the user and the database.
  return "clickhouse://" + userinfo(c, {"user", "username"}, "default") + ":" + password(c) + "@" +
         raw(c, {"host"}, "localhost") + ":" + raw(c, {"port"}, "9000") + "/" +
         raw(c, {"database", "schema"}, "default");
}

std::string map_trino(const ConfigView& c) {
  // The Trino form writes a user name but no password.
  return "trino://" + userinfo(c, {"user"}) + "@" + raw(c, {"host"}) + ":" +
         raw(c, {"port"}, "8080") + "/" + raw(c, {"catalog", "database"}) +
         Query().if_set(c, "schema", "schema").str();
}

// SingleStore speaks the MySQL protocol: the same URL as the mysql form.
std::string map_singlestore(const ConfigView& c) { return map_mysql(c); }

std::string map_athena(const ConfigView& c) {
  return "athena://" + raw(c, {"region_name", "region"}, "us-east-1") + "/" +
         raw(c, {"database", "schema"}) +
         Query()
             .if_text("s3_staging_dir", raw(c, {"s3_staging_dir"}))
             .if_set(c, "access_key_id", "aws_access_key_id")
             .if_set(c, "secret_access_key", "aws_secret_access_key")
             .str();
}

std::string map_vertica(const ConfigView& c) {
  return "vertica://" + userinfo(c, {"user", "username"}) + ":" + password(c) + "@" +
         raw(c, {"host"}, "localhost") + ":" + raw(c, {"port"}, "5433") + "/" +
         raw(c, {"database", "schema"});
}

std::string map_duckdb(const ConfigView& c) {
  return "duckdb://" + raw(c, {"path", "database"}, ":memory:");
}

std::string map_sqlite(const ConfigView& c) {
  // "path" is tried first, then "database"; only a set value counts.
  Value path = first_given(c, {"path"});
  if (!path.set) path = first_given(c, {"database"});
  if (!path.set) {
    auto mapping = c.get("schemas_and_paths");
    if (mapping) {
      if (mapping->kind != Kind::Map) {
        throw InvalidValue(
            "sqlite output: 'schemas_and_paths' must be a mapping of schema names "
            "to database files");
      }
      Value schema = first_given(c, {"schema"}, "main");
      // The schema defaults to "main", and a schema missing from the mapping gives empty text.
      auto entry = c.get_in(*mapping, schema);
      path = entry ? *entry : Value::of_text("");
    } else {
      path = Value::of_text("");
    }
  }
  if (!path.set) return "sqlite://";
  if (!path.is_text()) {
    throw InvalidValue(
        "sqlite output: the database path ('path', 'database' or the entry of "
        "'schemas_and_paths') must be text");
  }
  std::string text = path.text;
  if (text.front() != '/') {
    Value directory = first_given(c, {"schema_directory"}, ".");
    if (directory.set && directory.text != ".") text = directory.text + "/" + text;
  }
  return "sqlite://" + text;
}

std::string map_s3(const ConfigView& c) {
  return "s3://" + raw(c, {"bucket"}) +
         Query()
             .if_set(c, "region", "region")
             .if_set(c, "access_key_id", "access_key_id")
             .if_set(c, "secret_access_key", "secret_access_key")
             .if_set(c, "endpoint", "endpoint_url")
             .str();
}

std::string map_gcs(const ConfigView& c) {
  return "gs://" + raw(c, {"bucket"}) + Query().if_set(c, "project", "project").str();
}

std::string map_azure(const ConfigView& c) {
  return "azure://" + raw(c, {"account"}) + "/" + raw(c, {"container"}) +
         Query().if_set(c, "access_key", "access_key").if_set(c, "endpoint", "endpoint_url").str();
}

std::string map_filesystem(const ConfigView& c) { return "file://" + raw(c, {"path"}, "."); }

}  // namespace

// Maps each adapter type to its URL form; mysql, mariadb and mysql5 share map_mysql. The array
// size must match the number of entries.
const std::array<UrlFormEntry, 21> kUrlForms = {{
    {"postgres", "_map_postgres", map_postgres},
    {"redshift", "_map_redshift", map_redshift},
    {"mysql", "_map_mysql", map_mysql},
    {"mariadb", "_map_mysql", map_mysql},
    {"mysql5", "_map_mysql", map_mysql},
    {"sqlserver", "_map_sqlserver", map_sqlserver},
    {"snowflake", "_map_snowflake", map_snowflake},
    {"bigquery", "_map_bigquery", map_bigquery},
    {"databricks", "_map_databricks", map_databricks},
    {"oracle", "_map_oracle", map_oracle},
    {"clickhouse", "_map_clickhouse", map_clickhouse},
    {"trino", "_map_trino", map_trino},
    {"singlestore", "_map_singlestore", map_singlestore},
    {"athena", "_map_athena", map_athena},
    {"vertica", "_map_vertica", map_vertica},
    {"duckdb", "_map_duckdb", map_duckdb},
    {"sqlite", "_map_sqlite", map_sqlite},
    {"s3", "_map_s3", map_s3},
    {"gcs", "_map_gcs", map_gcs},
    {"azure", "_map_azure", map_azure},
    {"filesystem", "_map_filesystem", map_filesystem},
}};

const UrlFormEntry* find_url_form(std::string_view adapter_type) {
  // Linear search with an exact, case-sensitive match.
  for (const auto& entry : kUrlForms) {
    if (entry.adapter_type == adapter_type) return &entry;
  }
  return nullptr;
}

std::vector<std::string> supported_url_types() {
  std::vector<std::string> types;
  for (const auto& entry : kUrlForms) types.emplace_back(entry.adapter_type);
  // Sorted alphabetically, because the table's order groups related types instead.
  std::sort(types.begin(), types.end());
  return types;
}

std::string map_to_url(const ConfigView& c) {
  Value type = first_given(c, {"type"});
  if (!type.set) throw InvalidValue("Output config must have a 'type' field");
  // A type that is not text is treated the same as an unknown type.
  const UrlFormEntry* entry = type.is_text() ? find_url_form(type.text) : nullptr;
  if (entry == nullptr) {
    std::string supported;
    for (const auto& name : supported_url_types()) {
      supported += (supported.empty() ? "" : ", ") + name;
    }
    // The message lists every supported type, sorted and separated by commas.
    throw InvalidValue("Unsupported adapter type '" + type.text + "'. Supported: " + supported);
  }
  return entry->form(c);
}

std::string with_connect_timeout(std::string url, const ConfigView& c, long default_seconds) {
  auto type = c.get("type");
  // Only dialects whose connect_timeout flag is set get the parameter; any other type returns the
  // URL unchanged.
  if (!type || !type->is_text() || !dialect_of(type->text).connect_timeout) return url;
  std::string seconds = std::to_string(default_seconds);
  if (auto given = c.get("connect_timeout"); given && !given->is_null()) {
    // Accepts only 1 to 9 decimal digits: "30" passes, while "30s", "-1" and "1.5" throw.
    bool whole = (given->kind == Kind::Number || given->kind == Kind::Text) &&
                 !given->text.empty() && given->text.size() <= 9 &&
                 given->text.find_first_not_of("0123456789") == std::string::npos;
    if (!whole) {
      throw InvalidValue("connect_timeout of the " + type->text +
                         " connection must be a whole number of seconds, not '" + given->text +
                         "'");
    }
    seconds = given->text;
  }
  // Uses '?' if the URL has no query yet, and '&' otherwise.
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=" + seconds;
}

std::string with_lock_timeout(std::string url, const ConfigView& c, long milliseconds) {
  auto type = c.get("type");
  if (!type || !type->is_text()) return url;
  std::string_view parameter = dialect_of(type->text).lock_wait;
  // A dialect with no lock-wait parameter name leaves the URL unchanged.
  if (parameter.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(parameter) + "=" +
         std::to_string(milliseconds);
}

}  // namespace quorix::core
