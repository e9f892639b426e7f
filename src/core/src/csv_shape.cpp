/*
 * Reads comma-separated CSV text and reports the header's field count, plus the first later record
 * whose field count differs from it, with that record's row and starting line. CsvReader walks the
 * text once and keeps its position and line count between calls, so records come out strictly in
 * order. Quoted fields may hold delimiters and newlines without splitting the record.
 * csv_file_shape loads a whole file in binary mode and passes its text to csv_shape.
 */
#include "quorix/core/csv_shape.hpp"

#include <fstream>
#include <iterator>

namespace quorix::core {

namespace {

// Walks the records of a CSV text one at a time.
class CsvReader {
 public:
  CsvReader(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {}

  // The next record's fields and first line; nothing at the end.
  std::optional<CsvRow> next() {
    skip_empty_lines();
    if (pos_ >= text_.size()) return std::nullopt;
    CsvRow record;
    record.line = line_;
    // A record with no delimiter still has one field, and each unquoted delimiter adds one, so
    // "a,,b" counts 3.
    record.fields = 1;
    bool field_start = true, quoted = false;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (quoted) {
        // Newlines inside quotes still advance line_, so later records keep their true line
        // numbers.
        if (c == '\n') ++line_;
        if (c != '"') continue;
        if (pos_ < text_.size() && text_[pos_] == '"') {
          ++pos_;  // "" stands for one quote
          continue;
        }
        // The closing quote ends the field; a quote followed by anything
        // else is read as a character.
        quoted = !at_field_end();
        continue;
      }
      // A lone '\r' that is not followed by '\n' is kept as an ordinary character.
      if (c == '\n' || (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n')) {
        if (c == '\r') ++pos_;
        ++line_;
        return record;
      }
      if (c == delimiter_) {
        ++record.fields;
        field_start = true;
        continue;
      }
      // A quote opens quoting only at the start of a field, so `a"b` stays a plain field.
      if (c == '"' && field_start) quoted = true;
      field_start = false;
    }
    // The last record may end without a newline; it is returned once, and the next call returns
    // nothing.
    return record;
  }

 private:
  bool at_field_end() const {
    return pos_ >= text_.size() || text_[pos_] == delimiter_ || text_[pos_] == '\n' ||
           text_.substr(pos_, 2) == "\r\n";
  }

  void skip_empty_lines() {
    while (pos_ < text_.size()) {
      if (text_[pos_] == '\n') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "\r\n") {
        pos_ += 2;
      } else {
        return;
      }
      ++line_;
    }
  }

  std::string_view text_;
  char delimiter_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

CsvShape csv_shape(std::string_view text) {
  CsvShape shape;
  CsvReader reader(text, ',');
  auto header = reader.next();
  if (!header) return shape;
  shape.header_fields = header->fields;
  // row counts records after the header, starting at 1; skipped blank lines are not counted.
  for (std::size_t row = 1;; ++row) {
    auto record = reader.next();
    if (!record) break;
    // Only the first mismatching record is reported; later ragged records are never read.
    if (record->fields == shape.header_fields) continue;
    record->row = row;
    shape.first_ragged = record;
    break;
  }
  return shape;
}

std::optional<CsvShape> csv_file_shape(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return csv_shape(text);
}

}  // namespace quorix::core
