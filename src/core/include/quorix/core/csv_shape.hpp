// The shape of a seed's CSV file as the Sling engine reads it: how many
// fields the header has, and the first data row that has another number.
// The engine loads such a row anyway, inventing columns for the fields past
// the header; a seed is therefore checked before it is loaded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorix::core {

// A data row of a CSV file: its number (1 for the row after the header),
// the line of the file it starts on (1 for the header's) and its fields.
struct CsvRow {
  std::size_t row = 0;
  std::size_t line = 0;
  std::size_t fields = 0;
};

struct CsvShape {
  std::size_t header_fields = 0;  // 0 for a file without a header
  std::optional<CsvRow> first_ragged;
};

// Fields are separated by commas (the engine's delimiter for a seed) and
// records end at a line break outside double quotes (CR LF counts as one);
// empty lines are no records. A field that starts with a double quote runs
// to the closing quote, the quote that a delimiter, a line break or the end
// follows ("" inside stands for one quote); any other quote is read as a
// character, as the engine's lenient reader does.
CsvShape csv_shape(std::string_view text);

// The shape of a file; nothing when it cannot be read.
std::optional<CsvShape> csv_file_shape(const std::string& path);

}  // namespace quorix::core
