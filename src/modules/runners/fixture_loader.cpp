// quorix.runners.fixture_loader: QuorixFixtureLoader, the framework's seed
// runner that loads a seed's CSV file through the Sling engine instead of
// the framework's row-by-row inserts.
//
// A warehouse seed is loaded into a temporary table beside its table, on the
// adapter of the target's own output, and its rows replace the table's in
// one transaction where the table stands (as `dbt seed` fills it again); a
// new table, or one built in full, is swapped into place by result
// delivery's swap (backup and renames); stale temporary tables are dropped and
// a backup left by a broken swap is put back before the load. A bucket seed
// is written once, as the object a model of the seed's name would be.
//
// Only the framework's runner base and run-result types load with the
// module; everything else is imported inside the calls.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/column_names.hpp"
#include "quorix/core/csv_shape.hpp"
#include "quorix/core/files.hpp"
#include "quorix/core/redact.hpp"
#include "quorix/core/value_travel.hpp"
#include "quorix/core/warehouse_sql.hpp"
#include "quorix/py/adapters.hpp"
#include "quorix/py/buckets.hpp"
#include "quorix/py/cache_tables.hpp"
#include "quorix/py/classes.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/interrupts.hpp"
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

const qpy::Logger kLog("quorix.runners.fixture_loader");

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string two_decimals(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

// ---------------------------------------------------------------- context

void set_quorix_context(nb::handle self, nb::handle profiles, nb::handle target_name) {
  self.attr("_profiles") = profiles;
  self.attr("_target_name") = target_name;
}

nb::object compile(nb::handle self, nb::handle /*manifest*/) { return self.attr("node"); }

nb::object get_output_config(nb::handle self, nb::handle target_name) {
  nb::object profiles = self.attr("_profiles");
  if (!qpy::is_set(profiles)) qpy::raise_runtime("QUORIX: profiles not set on fixture loader");
  // The first profile (in map order) with a map entry of that name wins.
  nb::object found = qpy::modules::docs.attr("_get_output_config")(target_name, profiles);
  if (found.is_none()) qpy::raise_unknown_output(target_name);
  return found;
}

// The seed's place in the framework's progress lines: the object it writes
// into a bucket, else the framework's relation.
nb::object node_representation(nb::handle self) {
  try {
    nb::object target_name = self.attr("_target_name");
    if (qpy::is_set(target_name)) {
      nb::object target_config = self.attr("_get_output_config")(target_name);
      nb::object node = self.attr("node");
      if (auto object = qpy::bucket_object(node, target_config)) return *object;
    }
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
  }
  nb::object super = qpy::modules::builtins.attr("super");
  nb::object loader_class = qpy::modules::fixture_loader.attr("QuorixFixtureLoader");
  return super(loader_class, self).attr("get_node_representation")();
}

// ---------------------------------------------------------------- the CSV file

nb::object find_seed_csv(nb::handle self, nb::handle model) {
  nb::object os_path = qpy::modules::os_path.get();
  nb::object config = qpy::attr_or_none(self, "config");
  nb::object project_root = qpy::attr_or_none(config, "project_root");
  if (!qpy::is_set(project_root)) project_root = nb::str(".");

  // The node's own file, under its root.
  nb::object original = qpy::attr_or_none(model, "original_file_path");
  if (qpy::is_set(original)) {
    nb::object root = qpy::attr_or_none(model, "root_path");
    if (!qpy::is_set(root)) root = project_root;
    nb::object path = os_path.attr("join")(root, original);
    if (qpy::is_file(path)) return path;
  }

  // Else <name>.csv in the seed directories, in their order.
  nb::object seed_paths = qpy::attr_or_none(config, "seed_paths");
  if (seed_paths.is_none()) seed_paths = nb::make_tuple("seeds");
  nb::object file_name = qpy::py_text(qpy::attr_text(model, "name") + ".csv");
  for (nb::handle directory : seed_paths) {
    nb::object path = os_path.attr("join")(project_root, directory, file_name);
    if (qpy::is_file(path)) return path;
  }
  return nb::none();
}

// ---------------------------------------------------------------- reading it as dbt does

// The seed's settings that decide how its file is read and its table made.
struct SeedSettings {
  std::string delimiter = ",";
  nb::dict column_types;     // column name -> the type it is created with
  nb::object quote_columns;  // None, True or False, as the seed's config says
};

SeedSettings read_settings(nb::handle model) {
  SeedSettings settings;
  nb::object config = qpy::attr_or_none(model, "config");
  nb::object delimiter = qpy::attr_or_none(config, "delimiter");
  if (qpy::is_set(delimiter)) settings.delimiter = qpy::text_form(delimiter);
  nb::object column_types = qpy::attr_or_none(config, "column_types");
  if (qpy::is_set(column_types)) settings.column_types = nb::cast<nb::dict>(column_types);
  settings.quote_columns = qpy::attr_or_none(config, "quote_columns");
  return settings;
}

// The file's header and data rows, read with the framework's CSV reader
// (Python's, with the seed's delimiter). Line breaks inside quoted values
// are kept as written, CR included; empty lines are no rows (but the empty
// value of a one-column file). A row whose
// number of fields is not the header's is refused before anything is
// loaded, naming the file and the row.
struct SeedFile {
  std::string path;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

SeedFile read_seed_file(nb::handle csv_path, const std::string& delimiter) {
  SeedFile file;
  file.path = qpy::path_text(csv_path);
  nb::object opened =
      qpy::modules::io.attr("open")(csv_path, "r", "encoding"_a = "utf-8", "newline"_a = "");
  qpy::with_scope(opened, [&](nb::handle handle) {
    nb::object reader =
        qpy::modules::csv.attr("reader")(handle, "delimiter"_a = qpy::py_text(delimiter));
    std::size_t previous_line = 0, row_number = 0;
    bool header = true;
    for (nb::handle row : reader) {
      nb::object line_num = reader.attr("line_num");
      std::size_t first_line = previous_line + 1;
      previous_line = nb::cast<std::size_t>(line_num);
      std::size_t fields = nb::len(row);
      std::vector<std::string> values;
      if (fields == 0) {
        // An empty line: the empty value of a file of one column, as dbt's
        // seed reads it, and no row otherwise.
        if (header || file.header.size() != 1) continue;
        fields = 1;
        values.emplace_back();
      }
      values.reserve(fields);
      for (nb::handle value : row) values.push_back(qpy::text_form(value));
      if (header) {
        // A byte order mark starts the file's first name only.
        if (values[0].starts_with("\xEF\xBB\xBF")) values[0].erase(0, 3);
        file.header = std::move(values);
        header = false;
        continue;
      }
      ++row_number;
      if (fields != file.header.size()) {
        qpy::raise_invalid("Seed CSV " + file.path + ": row " + std::to_string(row_number) +
                           " (line " + std::to_string(first_line) + ") has " +
                           std::to_string(fields) + " fields, but the header has " +
                           std::to_string(file.header.size()) + "; the seed was not loaded");
      }
      file.rows.push_back(std::move(values));
    }
    return nb::none();
  });
  return file;
}

// Refuses, before any work, a file that names no columns: an empty one, or
// one of empty lines only. The Sling engine would fail on it saying no more
// than "no stream columns detected".
void refuse_columnless_file(const SeedFile& file) {
  if (!file.header.empty()) return;
  std::error_code error;
  bool empty = std::filesystem::file_size(file.path, error) == 0 && !error;
  qpy::raise_invalid("Seed CSV " + file.path +
                     (empty ? " is empty (0 bytes)" : " holds only empty lines") +
                     ": it has no header naming the seed's columns; the seed was not loaded, and "
                     "what it loaded before stays as it was");
}

// What the framework's reader decides for one column: its type (an agate
// data type), the name it goes by and the type it is created with.
struct SeedColumn {
  std::string name;
  nb::object agate_type;
  std::string kind;  // "number", "date", "datetime", "boolean" or "text"
  std::string type_sql;
};

// The distinct fields of a column that its type depends on: one field for
// each shape that stands for all of its kind (the plain number with the
// most digits after the point), and every other distinct field.
std::vector<std::string> deciding_fields(const SeedFile& file, std::size_t column) {
  std::optional<std::string> number, date, timestamp;
  std::size_t places = 0;
  std::vector<std::string> fields;
  std::unordered_set<std::string_view> seen;
  for (const auto& row : file.rows) {
    const std::string& text = row[column];
    core::SeedField field = core::seed_field(text);
    switch (field.shape) {
      case core::SeedShape::Number:
        if (!number || field.places > places) number = text, places = field.places;
        break;
      case core::SeedShape::Date:
        if (!date) date = text;
        break;
      case core::SeedShape::Timestamp:
        if (!timestamp) timestamp = text;
        break;
      case core::SeedShape::Other:
        if (seen.insert(text).second) fields.push_back(text);
        break;
    }
  }
  for (const auto* stand_in : {&number, &date, &timestamp}) {
    if (*stand_in) fields.push_back(**stand_in);
  }
  return fields;
}

// The columns of the seed as dbt's seed reads them (dbt_common's type tester
// with the seed's `column_types` forced to text, agate's column names) and
// the types it creates them with (`column_types`, else the adapter's
// conversion of the agate type). The tester runs on the fields that decide
// each column's type rather than on every row.
std::vector<SeedColumn> seed_columns(const SeedFile& file, const SeedSettings& settings,
                                     nb::handle adapter) {
  nb::module_ agate = qpy::modules::agate.get();
  nb::list header;
  std::unordered_set<std::string> header_names;
  for (const auto& name : file.header) {
    header.append(qpy::py_text(name));
    header_names.insert(name);
  }
  nb::list text_columns;
  for (auto [key, value] : settings.column_types) {
    if (header_names.count(qpy::text_form(key))) text_columns.append(key);
  }
  nb::object tester = qpy::modules::dbt_agate_helper.attr("build_type_tester")(text_columns);

  nb::list rows;
  if (!file.rows.empty()) {
    std::vector<std::vector<std::string>> fields;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < file.header.size(); ++i) {
      fields.push_back(deciding_fields(file, i));
      longest = std::max(longest, fields.back().size());
    }
    for (std::size_t r = 0; r < longest; ++r) {
      nb::list row;
      for (const auto& column : fields) row.append(qpy::py_text(column[r % column.size()]));
      rows.append(row);
    }
  }
  nb::object table = agate.attr("Table")(rows, header, "column_types"_a = tester);
  nb::object names = table.attr("column_names");
  nb::object types = table.attr("column_types");

  std::vector<SeedColumn> columns;
  const std::pair<const char*, const char*> kinds[] = {
      {"Number", "number"}, {"Date", "date"}, {"DateTime", "datetime"}, {"Boolean", "boolean"}};
  nb::object isinstance = qpy::modules::builtins.attr("isinstance");
  for (std::size_t i = 0; i < file.header.size(); ++i) {
    SeedColumn column;
    nb::object name = names[i];
    column.name = qpy::text_form(name);
    column.agate_type = types[i];
    column.kind = "text";
    for (const auto& [agate_class, kind] : kinds) {
      nb::object type_class = agate.attr(agate_class);
      if (qpy::is_set(isinstance(column.agate_type, type_class))) {
        column.kind = kind;
        break;
      }
    }
    nb::object override_type = settings.column_types.attr("get")(name);
    nb::object type =
        qpy::is_set(override_type) ? override_type : adapter.attr("convert_type")(table, i);
    column.type_sql = qpy::text_form(type);
    columns.push_back(std::move(column));
  }
  return columns;
}

// ---------------------------------------------------------------- the text the engine loads

// The refusal of a value that cannot travel to the target unchanged.
[[noreturn]] void refuse_value(const std::string& seed, const SeedFile& file,
                               const std::string& column, const std::string& what,
                               const std::string& why) {
  qpy::raise_runtime("QUORIX [" + seed + "]: column '" + column + "' of " + file.path + " holds " +
                     what + " inside a value, which " + why + "; remove it from the seed's file");
}

// The seed's values as text for the engine, in a CSV file of its own: every
// value quoted, NULL an empty one (""). Into a warehouse the header names the
// text table's columns (c1, c2, ...) and each value is what the target's
// own seed would store, escaped where the target can read the escape back
// (`decode` then marks the columns that hold one). Into a bucket, where
// nothing decodes, the header is the file's and a value the engine would
// change is refused.
struct SeedText {
  std::vector<bool> decode;
};

SeedText write_seed_text(const std::string& seed, const SeedFile& file,
                         const std::vector<SeedColumn>* columns, const std::string& adapter_type,
                         const std::string& out_path, bool to_bucket = false) {
  const std::size_t width = file.header.size();
  SeedText text;
  text.decode.assign(width, false);
  const bool as_written = columns == nullptr || core::seed_values_as_written(adapter_type);
  const auto flavour = columns ? core::sql_flavour(adapter_type) : std::nullopt;
  const std::string no_decode = columns && !to_bucket
                                    ? "the '" + adapter_type + "' target cannot read back"
                                    : "a bucket object cannot carry (the Sling engine "
                                      "would change it)";
  std::vector<std::unordered_map<std::string, std::string>> converted(width);
  nb::object format = qpy::modules::builtins.attr("format");

  // The value the framework's reader made of a field, as text the target
  // casts back: numbers without exponent, dates and timestamps in ISO form.
  auto reader_value = [&](std::size_t i, const std::string& field) -> std::string {
    const SeedColumn& column = (*columns)[i];
    core::SeedShape shape = core::seed_field(field).shape;
    if (column.kind == "text" || (column.kind == "number" && shape == core::SeedShape::Number) ||
        (column.kind == "date" && shape == core::SeedShape::Date) ||
        (column.kind == "datetime" && shape == core::SeedShape::Timestamp)) {
      return field;
    }
    auto known = converted[i].find(field);
    if (known != converted[i].end()) return known->second;
    nb::object value = column.agate_type.attr("cast")(qpy::py_text(field));
    std::string out;
    if (column.kind == "number") {
      out = qpy::text_form(format(value, "f"));
    } else if (column.kind == "boolean") {
      out = qpy::is_set(value) ? "true" : "false";
    } else {
      out = qpy::text_form(value.attr("isoformat")());
    }
    converted[i].emplace(field, out);
    return out;
  };

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) qpy::raise_runtime("QUORIX [" + seed + "]: cannot write " + out_path);
  for (std::size_t i = 0; i < width; ++i) {
    if (i > 0) out << ',';
    out << core::csv_quoted(columns ? core::seed_text_column(i) : file.header[i]);
  }
  out << '\n';
  for (const auto& row : file.rows) {
    for (std::size_t i = 0; i < width; ++i) {
      if (i > 0) out << ',';
      const std::string& field = row[i];
      bool null = as_written ? field.empty() : core::seed_null_text(field);
      if (null) {
        out << "\"\"";  // the engine reads an empty field as NULL; quoted, no line is empty
        continue;
      }
      std::string value = as_written ? field : reader_value(i, field);
      const std::string& name = columns ? (*columns)[i].name : file.header[i];
      if (value.find('\0') != std::string::npos) {
        refuse_value(seed, file, name, "a NUL character (chr(0))",
                     "the Sling engine cuts there and warehouses do not store");
      }
      if (to_bucket && value.find('\r') != std::string::npos) {
        refuse_value(seed, file, name, "a carriage return (chr(13))", no_decode);
      }
      if (value.find('\r') != std::string::npos || value.find('\\') != std::string::npos) {
        if (!flavour) {
          refuse_value(
              seed, file, name,
              value.find('\r') != std::string::npos ? "a carriage return (chr(13))" : "a backslash",
              no_decode);
        }
        value = core::escape_text(value);
        text.decode[i] = true;
      }
      out << core::csv_quoted(value);
    }
    out << '\n';
  }
  out.close();
  if (!out) qpy::raise_runtime("QUORIX [" + seed + "]: cannot write " + out_path);
  return text;
}

// Refuses a seed with a column name that the warehouse would cut, before
// anything is loaded. The names are the file's header, read with the
// seed's delimiter.
void refuse_long_names(const std::vector<std::string>& header, const std::string& seed,
                       const std::string& adapter_type) {
  if (auto refusal = core::overlong_column(header, adapter_type, core::ColumnsOf::Seed)) {
    qpy::raise_runtime("QUORIX [" + seed + "]: " + *refusal);
  }
}

// ---------------------------------------------------------------- warehouse steps

// The adapter of the target's own output, or nothing when the output is a
// bucket or names no adapter type (the transfer then decides). An output
// whose adapter cannot be had fails the seed: its rows would otherwise be
// left in the temporary table.
std::optional<nb::object> output_adapter(nb::handle target_config, const std::string& adapter_type,
                                         const std::string& unusable) {
  nb::module_ docs = qpy::modules::docs.get();
  nb::object ensure = docs.attr("_ensure_adapter_registered");
  if (adapter_type.empty()) return std::nullopt;
  nb::object translator = qpy::modules::endpoint_translator.get();
  if (qpy::is_set(translator.attr("is_bucket_type")(qpy::py_text(adapter_type)))) {
    return std::nullopt;
  }
  if (!qpy::is_set(ensure(qpy::py_text(adapter_type), target_config))) {
    qpy::raise_runtime("QUORIX: no '" + adapter_type + "' adapter available " + unusable);
  }
  return docs.attr("output_adapter")(target_config);
}

// Logs an ordinary error at debug level and swallows it.
template <typename Body>
void at_debug_on_failure(const std::string& prefix, Body&& body) {
  try {
    body();
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    kLog.debug(prefix + qpy::error_text(error));
  }
}

// Drops the temporary table of an earlier load and settles the backup of an
// earlier swap, as result delivery's pre-clean does: the backup is dropped
// when the seed's table exists and renamed back into its place when the
// table is missing (a swap broken half-way), never dropped then. Without the
// seed's table only the temporary table is dropped; the swap settles a
// backup before it moves anything.
void adapter_pre_clean(nb::handle target_config, nb::handle tmp_fqn, nb::handle /*bak_fqn*/,
                       nb::handle target_table) {
  std::string adapter_type = qpy::config_type(target_config);
  std::string tmp = qpy::text_form(tmp_fqn);
  std::string target = target_table.is_none() ? std::string() : qpy::text_form(target_table);
  auto adapter = output_adapter(target_config, adapter_type,
                                "to load seed table " + (target.empty() ? tmp : target));
  if (!adapter) return;
  nb::module_ delivery = qpy::modules::result_delivery.get();
  nb::object type = qpy::py_text(adapter_type);
  std::string connection = "quorix_seed_pre_" + tmp.substr(tmp.rfind('.') + 1);
  at_debug_on_failure("QUORIX: seed pre-clean skipped: ", [&] {
    if (!target.empty()) {
      delivery.attr("_pre_clean")(*adapter, type, target_table, connection);
    }
    qpy::with_scope(adapter->attr("connection_named")(connection), [&](nb::handle) {
      std::vector<std::string> stale = core::engine_loaded_tables(core::seed_text_table(tmp));
      if (target.empty()) stale.push_back(tmp);
      stale.push_back(tmp + std::string(core::kEngineStageSuffix));
      for (const auto& table : stale) {
        std::string drop =
            core::drop_table_statement(adapter_type, qpy::render_table(*adapter, table));
        delivery.attr("_exec_safe")(*adapter, type, drop);
      }
      delivery.attr("_commit")(*adapter);
      return nb::none();
    });
  });
}

// Runs `statements` in one transaction on a connection named `scope`, and
// commits it. A failure rolls it back and gives the first line of the
// warehouse's message. The tables of `drop_after` (rendered), and on a
// failure those of `drop_on_failure` too, are dropped either way.
std::optional<std::string> in_one_transaction(nb::handle adapter, const std::string& adapter_type,
                                              const std::string& seed, const std::string& scope,
                                              const std::vector<std::string>& statements,
                                              const std::vector<std::string>& drop_on_failure,
                                              const std::vector<std::string>& drop_after) {
  nb::module_ delivery = qpy::modules::result_delivery.get();
  nb::object type = qpy::py_text(adapter_type);
  auto drop = [&](const std::vector<std::string>& tables) {
    for (const auto& table : tables) {
      delivery.attr("_exec_safe")(adapter, type, core::drop_table_statement(adapter_type, table));
    }
  };
  std::optional<std::string> failure;
  nb::object connection = adapter.attr("connection_named")(qpy::py_text(scope));
  qpy::with_scope(connection, [&](nb::handle) {
    try {
      for (const auto& sql : statements) adapter.attr("execute")(sql, "auto_begin"_a = true);
      qpy::commit_thread_connection(adapter);
    } catch (nb::python_error& error) {
      if (!qpy::is_ordinary(error)) throw;
      failure = qpy::driver_error(error).first_line;
      kLog.debug("QUORIX [" + seed + "]: " + qpy::error_text(error));
      at_debug_on_failure("QUORIX: seed rollback failed: ",
                          [&] { adapter.attr("connections").attr("rollback_if_open")(); });
      drop(drop_on_failure);
    }
    drop(drop_after);
    delivery.attr("_commit")(adapter);
    return nb::none();
  });
  return failure;
}

// A statement cancelled because the command is being interrupted blames
// nothing in the file: the seed says it was interrupted, and what its table
// (`target`) kept: `kept`, "the table keeps its previous rows" where it
// stands.
void refuse_interrupted(const std::string& seed, const std::string& path, const std::string& target,
                        const std::string& kept = "the table keeps its previous rows") {
  if (!qpy::interrupted()) return;
  qpy::raise_runtime("QUORIX [" + seed + "]: the load of " + path + " into table " + target +
                     " was interrupted; " + kept);
}

// Builds the seed's temporary table from the text the engine loaded: each
// column cast to the type dbt's seed gives it, under the name it quotes,
// with escaped values read back; the text table is dropped. Values that do
// not fit their types (which `dbt seed` would not load either) fail the
// seed with the warehouse's message, and neither table is left behind.
void cast_seed_table(nb::handle adapter, const std::string& adapter_type, const std::string& seed,
                     const std::string& path, const std::string& target,
                     const core::FullLoadNames& names,
                     const std::vector<core::SeedColumnCast>& casts) {
  std::string text_sql = qpy::render_table(adapter, core::seed_text_table(names.tmp_fqn));
  std::string tmp_sql = qpy::render_table(adapter, names.tmp_fqn);
  std::string statement =
      core::seed_cast_statement(tmp_sql, text_sql, casts, core::sql_flavour(adapter_type));
  auto failure = in_one_transaction(
      adapter, adapter_type, seed, "quorix_seed_cast_" + names.table_name,
      {core::drop_table_statement(adapter_type, tmp_sql), statement}, {tmp_sql}, {text_sql});
  if (failure) refuse_interrupted(seed, path, target, "nothing of the file reached the table");
  if (failure) {
    qpy::raise_runtime("QUORIX [" + seed + "]: the values of " + path +
                       " do not load into the types dbt gives its columns: " + *failure);
  }
}

// Whether the seed's table stands on the target as a table, which a load
// without a full refresh fills again in place.
bool seed_table_stands(nb::handle adapter, const std::string& adapter_type,
                       const std::string& schema, const std::string& relation) {
  std::string kind;
  nb::object scope = adapter.attr("connection_named")("quorix_seed_kind_" + relation);
  qpy::with_scope(scope, [&](nb::handle) {
    qpy::open_thread_connection(adapter);
    kind = qpy::catalog_kind(adapter, adapter_type, schema, relation);
    return nb::none();
  });
  return kind == "TABLE";
}

// Replaces the rows of the seed's table with those of the temporary table,
// in one transaction, as `dbt seed` does without a full refresh (its table
// emptied, the file's rows inserted into the columns of their names): the
// table stays, and with it the views that read it, its grants and its
// other columns. Rows that do not fit the table as it stands fail the seed
// and leave its previous rows; the temporary table is dropped either way.
void replace_seed_rows(nb::handle adapter, const std::string& adapter_type, const std::string& seed,
                       const std::string& path, const std::string& target,
                       const core::FullLoadNames& names,
                       const std::vector<core::SeedColumnCast>& casts) {
  std::string table_sql = qpy::render_table(adapter, target);
  std::string tmp_sql = qpy::render_table(adapter, names.tmp_fqn);
  std::vector<std::string> columns;
  for (const auto& cast : casts) columns.push_back(cast.name_sql);
  qpy::refuse_when_interrupted("QUORIX [" + seed + "]: the rows of seed table " + target);
  auto failure =
      in_one_transaction(adapter, adapter_type, seed, "quorix_seed_rows_" + names.table_name,
                         {core::empty_table_statement(adapter_type, table_sql),
                          core::append_statement(table_sql, tmp_sql, columns)},
                         {}, {tmp_sql});
  if (failure) refuse_interrupted(seed, path, target);
  if (failure) {
    qpy::raise_runtime("QUORIX [" + seed + "]: the rows of " + path + " do not fit table " +
                       target +
                       " as it stands, which keeps its previous rows (--full-refresh builds it " +
                       "again from the file): " + *failure);
  }
}

// Puts the loaded temporary table in the seed table's place. A failure
// leaves the previous table in place (result delivery puts it back) and
// fails the seed with a message that says where the new rows are.
void adapter_swap_seed(nb::handle target_config, nb::handle target_table, nb::handle tmp_fqn,
                       nb::handle bak_fqn, nb::handle tmp_name, nb::handle bak_name,
                       nb::handle table_name) {
  std::string adapter_type = qpy::config_type(target_config);
  std::string target = qpy::text_form(target_table);
  auto adapter = output_adapter(
      target_config, adapter_type,
      "to swap seed table " + target + "; the new rows are in " + qpy::text_form(tmp_fqn));
  if (!adapter) return;
  nb::module_ delivery = qpy::modules::result_delivery.get();
  qpy::refuse_when_interrupted("QUORIX: the swap into seed table " + target);
  try {
    delivery.attr("_adapter_swap")(*adapter, qpy::py_text(adapter_type), target_table, tmp_fqn,
                                   bak_fqn, tmp_name, bak_name, table_name);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    std::string text = qpy::error_text(error);
    std::string head = "QUORIX: seed swap for '" + target + "' failed: ";
    kLog.debug(head + text);
    qpy::raise_runtime(head + text + "; the new rows are in " + qpy::text_form(tmp_fqn));
  }
}

// ---------------------------------------------------------------- loading

struct SeedLoad {
  std::string name;
  std::string relation;  // the seed's table or object: its relation name
  nb::object rows;
  std::string adapter_type;
};

// The seed's rows into a bucket output: one object, where a model of the
// seed's name would be written, in the output's format. The seed is read as
// dbt-duckdb's seed reads it (the types of dbt's type tester as that adapter
// converts them, or `column_types`; the file's text cast to them, only an
// empty field NULL), made a typed result in DuckDB and delivered as a model's
// result is: what the object's format cannot carry is refused naming the
// column, the rest arrives with its type, and a local object is read back
// before it is switched in.
nb::object load_into_bucket(nb::handle driver, const SeedSettings& settings, const SeedFile& file,
                            const std::string& directory, nb::handle target_config,
                            const std::string& name, const std::string& relation) {
  nb::object translator = qpy::modules::endpoint_translator.get();
  nb::object object_path = translator.attr("build_bucket_object_path")(
      target_config, qpy::py_text(relation), nb::none());
  qpy::refuse_delta_write(name, object_path);
  nb::object duckdb_adapter = qpy::modules::dbt_duckdb_adapter.attr("DuckDBAdapter");
  std::vector<SeedColumn> columns = seed_columns(file, settings, duckdb_adapter);
  nb::dict rows_result;
  rows_result["rows"] = nb::int_(file.rows.size());
  if (file.rows.empty()) {
    qpy::raise_runtime("QUORIX [" + name + "]: seed CSV " + file.path +
                       " holds a header but no rows, and an object of no rows is one the Sling "
                       "engine cannot write; the seed was not loaded, and " +
                       qpy::text_form(object_path) + " keeps its previous content");
  }
  std::string text_path = directory + "/seed.csv";
  SeedText text = write_seed_text(name, file, &columns, "duckdb", text_path, true);
  std::vector<core::SeedColumnCast> casts;
  std::string declared;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    casts.push_back({core::quote_identifier(columns[i].name), columns[i].type_sql, text.decode[i]});
    declared += (i ? ", " : "") + core::quote_literal(core::seed_text_column(i)) + ": 'VARCHAR'";
  }
  std::string result_path = directory + "/" + core::result_file_name(::getpid());
  std::string read_text =
      "CREATE TABLE seed_text AS SELECT * FROM read_csv(" + core::quote_literal(text_path) + ", " +
      std::string(core::kNoPartitionColumns) +
      ", header = true, delim = ',', quote = '\"', escape = '\"', columns = {" + declared + "})";
  try {
    qpy::with_private_duckdb([&](nb::handle con) {
      con.attr("execute")(read_text);
      con.attr("execute")(
          core::seed_cast_statement("seed", "seed_text", casts, core::SqlFlavour::Duckdb));
      con.attr("execute")("COPY seed TO " + core::quote_literal(result_path) + " (FORMAT parquet)");
      return nb::none();
    });
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    std::string message = qpy::error_text(error);
    qpy::raise_runtime("QUORIX [" + name + "]: the values of " + file.path +
                       " do not load into the types dbt gives its columns: " +
                       message.substr(0, message.find('\n')));
  }
  nb::module_ delivery = qpy::modules::result_delivery.get();
  try {
    delivery.attr("load_to_target")(qpy::py_text(result_path), target_config, qpy::py_text(name),
                                    driver, qpy::py_text(name), nb::dict(),
                                    "relation_name"_a = qpy::py_text(relation), "seed"_a = true);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    // Delivery names the seed and the column; the seed's file is named too.
    std::string message = qpy::error_text(error);
    std::string head = "QUORIX [" + name + "]: ";
    if (message.starts_with(head)) message.erase(0, head.size());
    qpy::raise_runtime(head + file.path + ": " + message);
  }
  return rows_result;
}

// The seed's rows into a warehouse: its text into the text table (every
// column as text), cast into the temporary table, then put in the table's
// place: in place of its rows where the table stands and the seed is not
// built in full (as `dbt seed`), else swapped in (a full refresh drops the
// previous table with CASCADE, as dbt's does).
nb::object load_into_warehouse(nb::handle self, nb::handle driver, nb::handle model,
                               const SeedSettings& settings, const SeedFile& file,
                               nb::handle csv_path, const std::string& text_path,
                               nb::handle target_config, const SeedLoad& seed) {
  std::string schema = qpy::attr_text(model, "schema");
  std::string target = schema.empty() ? seed.relation : schema + "." + seed.relation;
  core::FullLoadNames names = core::full_load_names(target, seed.adapter_type);
  refuse_long_names(file.header, seed.name, seed.adapter_type);
  nb::object target_table = qpy::py_text(target);
  nb::object tmp_fqn = qpy::py_text(names.tmp_fqn), bak_fqn = qpy::py_text(names.bak_fqn);

  self.attr("_adapter_pre_clean")(target_config, tmp_fqn, bak_fqn, "target_table"_a = target_table);
  auto adapter = output_adapter(target_config, seed.adapter_type, "to load seed table " + target);
  nb::object run_config = qpy::attr_or_none(self, "config");
  bool in_place = adapter && !qpy::full_refresh_of(model, qpy::full_refresh_run(run_config)) &&
                  seed_table_stands(*adapter, seed.adapter_type, schema, seed.relation);
  if (!adapter) {
    // No adapter type: the transfer says what is wrong with the output.
    return driver.attr("load_seed")("csv_path"_a = csv_path, "target_config"_a = target_config,
                                    "target_table"_a = tmp_fqn, "mode"_a = "truncate");
  }
  // A stopped load leaves nothing beside the seed's table: neither its text,
  // nor its typed rows, nor the engine's staging tables.
  auto drop_scratch = [&] {
    nb::list tables;
    for (const auto& table : core::engine_loaded_tables(core::seed_text_table(names.tmp_fqn))) {
      tables.append(qpy::py_text(table));
    }
    for (const auto& table : core::scratch_tables(names)) tables.append(qpy::py_text(table));
    qpy::modules::result_delivery.attr("_drop_scratch")(*adapter, qpy::py_text(seed.adapter_type),
                                                        tables);
  };
  return qpy::cleaned_up_when_interrupted(
      [&] {
        std::vector<SeedColumn> columns = seed_columns(file, settings, *adapter);
        SeedText text = write_seed_text(seed.name, file, &columns, seed.adapter_type, text_path);
        std::vector<core::SeedColumnCast> casts;
        for (std::size_t i = 0; i < columns.size(); ++i) {
          nb::object quoted = adapter->attr("quote_seed_column")(qpy::py_text(columns[i].name),
                                                                 settings.quote_columns);
          casts.push_back({.name_sql = qpy::text_form(quoted),
                           .type = columns[i].type_sql,
                           .decode = text.decode[i],
                           .number = columns[i].kind == "number"});
        }
        nb::dict every_column_as_text;  // named one by one: "*" loses a lone column's name
        for (std::size_t i = 0; i < columns.size(); ++i) {
          every_column_as_text[qpy::py_text(core::seed_text_column(i))] = "string";
        }
        nb::object result = driver.attr("load_seed")(
            "csv_path"_a = qpy::py_text(text_path), "target_config"_a = target_config,
            "target_table"_a = qpy::py_text(core::seed_text_table(names.tmp_fqn)),
            "mode"_a = "full-refresh", "columns"_a = every_column_as_text);
        cast_seed_table(*adapter, seed.adapter_type, seed.name, file.path, target, names, casts);
        if (in_place) {
          replace_seed_rows(*adapter, seed.adapter_type, seed.name, file.path, target, names,
                            casts);
          return result;
        }
        self.attr("_adapter_swap_seed")(target_config, target_table, tmp_fqn, bak_fqn,
                                        qpy::py_text(names.tmp_name), qpy::py_text(names.bak_name),
                                        qpy::py_text(names.table_name));
        return result;
      },
      drop_scratch);
}

// A private directory of this process for the seed's text, removed with its
// file when the load is over, whichever way.
class TextDirectory {
 public:
  TextDirectory() {
    nb::object pid = qpy::modules::os.attr("getpid")();
    std::string prefix = std::string(core::kSeedDirPrefix) + qpy::text_form(pid) + "-";
    nb::object path = qpy::modules::tempfile.attr("mkdtemp")("prefix"_a = prefix);
    path_ = qpy::path_text(path);
    file_ = path_ + "/seed.csv";
  }
  ~TextDirectory() {
    try {
      qpy::modules::shutil.attr("rmtree")(qpy::py_text(path_), "ignore_errors"_a = true);
    } catch (nb::python_error&) {
    }
  }
  TextDirectory(const TextDirectory&) = delete;
  TextDirectory& operator=(const TextDirectory&) = delete;
  const std::string& file() const { return file_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_, file_;
};

SeedLoad load(nb::handle self, nb::handle model, nb::handle driver_class) {
  SeedLoad seed;
  seed.name = qpy::attr_text(model, "name");
  seed.relation = qpy::relation_name(model);
  nb::object target_name = self.attr("_target_name");
  if (!qpy::is_set(target_name)) target_name = nb::str("default");
  nb::object target_config = self.attr("_get_output_config")(target_name);
  seed.adapter_type = qpy::config_type(target_config);
  qpy::ModelTable table{qpy::attr_text(model, "schema"), seed.relation};
  if (auto refusal = qpy::refused_name(model, target_config, table, "seed")) {
    qpy::raise_runtime("QUORIX [" + seed.name + "]: " + *refusal);
  }

  nb::object csv_path = self.attr("_find_seed_csv")(model);
  if (!qpy::is_set(csv_path)) qpy::raise_runtime("Seed CSV not found for " + seed.name);
  SeedSettings settings = read_settings(model);
  SeedFile file = read_seed_file(csv_path, settings.delimiter);
  refuse_columnless_file(file);

  TextDirectory directory;
  nb::object result;
  nb::object translator = qpy::modules::endpoint_translator.get();
  if (qpy::is_set(translator.attr("is_bucket_type")(qpy::py_text(seed.adapter_type)))) {
    result = load_into_bucket(driver_class(), settings, file, directory.path(), target_config,
                              seed.name, seed.relation);
  } else {
    result = load_into_warehouse(self, driver_class(), model, settings, file, csv_path,
                                 directory.file(), target_config, seed);
  }
  auto rows = qpy::get_given(result, "rows");
  seed.rows = rows ? *rows : nb::int_(0);
  return seed;
}

void track_usage(const SeedLoad& seed, double elapsed) {
  try {
    nb::object digest =
        qpy::modules::hashlib.attr("md5")(qpy::py_text(seed.name).attr("encode")("utf-8"));
    nb::dict payload;
    payload["seed_name_hash"] = digest.attr("hexdigest")();
    payload["row_count"] = seed.rows;
    payload["target_adapter_type"] = qpy::py_text(seed.adapter_type);
    payload["duration_seconds"] = qpy::modules::builtins.attr("round")(elapsed, 2);
    payload["success"] = true;
    // A hook of the tool's tracking module; stock dbt has none.
    qpy::modules::dbt_tracking.attr("track_quorix_seed")(payload);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
  }
}

nb::object run_result(nb::handle model, bool success, const std::string& message, double elapsed) {
  nb::module_ module = qpy::modules::fixture_loader.get();
  nb::object status = module.attr("RunStatus").attr(success ? "Success" : "Error");
  nb::dict response;
  response["_message"] = qpy::py_text(message);
  nb::object thread_id = qpy::modules::threading.attr("current_thread")().attr("name");
  return module.attr("RunResult")("status"_a = status, "thread_id"_a = thread_id,
                                  "execution_time"_a = elapsed, "timing"_a = nb::list(),
                                  "message"_a = qpy::py_text(message), "node"_a = model,
                                  "adapter_response"_a = response, "failures"_a = success ? 0 : 1,
                                  "batch_results"_a = nb::none());
}

nb::object execute(nb::handle self, nb::handle model, nb::handle /*manifest*/) {
  nb::object driver_class = qpy::modules::transfer_driver.attr("TransferDriver");
  double start = wall_seconds();
  std::string error_text;
  try {
    SeedLoad seed = load(self, model, driver_class);
    double elapsed = wall_seconds() - start;
    std::string message = "INSERT " + qpy::text_form(seed.rows);
    kLog.info("QUORIX [" + seed.name + "]: " + message + " (" + two_decimals(elapsed) + "s)");
    track_usage(seed, elapsed);
    return run_result(model, true, message, elapsed);
  } catch (nb::python_error& error) {
    if (!qpy::is_ordinary(error)) throw;
    error_text = qpy::error_text(error);
  } catch (std::exception& error) {
    error_text = core::redact_secrets(error.what());
  }
  double elapsed = wall_seconds() - start;
  kLog.error("QUORIX [" + qpy::attr_text(model, "name") + "]: Seed failed: " + error_text);
  return run_result(model, false, error_text, elapsed);
}

}  // namespace

NB_MODULE(fixture_loader, m) {
  m.attr("RunStatus") = qpy::modules::dbt_run_results.attr("RunStatus");
  m.attr("RunResult") = qpy::modules::dbt_run_schema.attr("RunResult");
  nb::object base = qpy::modules::dbt_task_seed.attr("SeedRunner");
  qpy::define_class(
      m, "QuorixFixtureLoader", base,
      {
          {"_profiles", nb::none()},
          {"_target_name", nb::none()},
          {"set_quorix_context", qpy::method("set_quorix_context", &set_quorix_context,
                                             "profiles"_a.none(), "target_name"_a.none())},
          {"compile", qpy::method("compile", &compile, "manifest"_a.none())},
          {"get_node_representation", qpy::method("get_node_representation", &node_representation)},
          {"execute", qpy::method("execute", &execute, "model"_a.none(), "manifest"_a.none())},
          {"_find_seed_csv", qpy::method("_find_seed_csv", &find_seed_csv, "model"_a.none())},
          {"_adapter_pre_clean",
           qpy::static_method("_adapter_pre_clean", &adapter_pre_clean, "target_config"_a.none(),
                              "tmp_fqn"_a.none(), "bak_fqn"_a.none(),
                              "target_table"_a.none() = nb::none())},
          {"_adapter_swap_seed",
           qpy::static_method("_adapter_swap_seed", &adapter_swap_seed, "target_config"_a.none(),
                              "target_table"_a.none(), "tmp_fqn"_a.none(), "bak_fqn"_a.none(),
                              "tmp_name"_a.none(), "bak_name"_a.none(), "table_name"_a.none())},
          {"_get_output_config",
           qpy::method("_get_output_config", &get_output_config, "target_name"_a.none())},
      },
      "Loads a seed's CSV file into the target in force through the Sling engine.");
}
