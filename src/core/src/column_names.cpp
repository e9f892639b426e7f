#include "quorix/core/column_names.hpp"

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/sql_dialects.hpp"

namespace quorix::core {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_word_character(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

std::string_view rename_place(ColumnsOf of) {
  return of == ColumnsOf::Seed ? "in the seed's CSV header" : "in the model";
}

std::optional<std::string> overlong_column(const std::vector<std::string>& columns,
                                           std::string_view adapter_type, ColumnsOf of) {
  const std::size_t limit = dialect_of(adapter_type).identifier_limit;
  if (limit == 0) return std::nullopt;
  for (const auto& name : columns) {
    if (name.size() <= limit) continue;
    const std::string bytes = std::to_string(limit);
    return "column name " + quote_identifier(name) + " (" + std::to_string(name.size()) +
           " bytes) is longer than the " + bytes + "-byte identifier limit of " +
           std::string(adapter_type) + ", which would cut it; rename the column " +
           std::string(rename_place(of)) + " to at most " + bytes + " bytes";
  }
  return std::nullopt;
}

bool csv_header_keeps(std::string_view name) {
  if (!name.empty() && is_ascii_digit(name.front())) return false;
  for (char c : name) {
    if (!is_word_character(c)) return false;
  }
  return true;
}

std::optional<std::string> object_column_refusal(const std::vector<std::string>& columns,
                                                 std::string_view format, ColumnsOf of) {
  if (format == "csv") {
    for (const auto& name : columns) {
      if (csv_header_keeps(name)) continue;
      return "column name " + quote_identifier(name) +
             " cannot stand in the header of a CSV object: the Sling engine writes only ASCII "
             "letters, digits and \"_\" there, not starting with a digit; rename the column " +
             std::string(rename_place(of)) + ", or write the object as parquet";
    }
  }
  if (format == "json" || format == "jsonlines") {
    for (std::size_t i = 1; i < columns.size(); ++i) {
      if (!(columns[i] < columns[i - 1])) continue;
      return "column " + quote_identifier(columns[i - 1]) + " comes before " +
             quote_identifier(columns[i]) +
             ", but the Sling engine writes the keys of a JSON object in the byte order of "
             "their names; " +
             (of == ColumnsOf::Seed ? "order the seed's columns by name in its CSV header"
                                    : "order the model's columns by name") +
             ", or write the object as csv or parquet";
    }
  }
  return std::nullopt;
}

std::string seed_value_remedy(std::string_view model_remedy) {
  constexpr std::string_view kOtherFormat = "write the object as ";
  std::string remedy =
      "change the value in the seed's file, or give the column another type in the seed's "
      "column_types";
  std::size_t other = model_remedy.find(kOtherFormat);
  if (other != std::string_view::npos) remedy += ", or " + std::string(model_remedy.substr(other));
  return remedy;
}

std::optional<std::string> quoted_table_refusal(std::string_view table) {
  if (table.find_first_of("'\"`") == std::string_view::npos) return std::nullopt;
  return "its table " + std::string(table) +
         " holds a quote, which the Sling engine cannot take in a table name; give the model "
         "an alias without quotes (config(alias='...'))";
}

}  // namespace quorix::core
