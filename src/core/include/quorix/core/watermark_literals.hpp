// Watermark values as SQL literals of a source's dialect: the literal forms
// (a prefix and a suffix around a quoted text), which form each adapter type
// uses per column family, and the quoting that keeps a value inside its
// literal.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorix/core/sql_dialects.hpp"

namespace quorix::core {

struct LiteralForm {
  std::string_view name;  // the Python-facing name of the formatter
  std::string_view prefix;
  std::string_view suffix;
};

// Formatter order: the timestamp forms, then the date forms, then the text
// forms; the last of each group is the group's fallback.
extern const std::array<LiteralForm, 13> kTimestampForms;
extern const std::array<LiteralForm, 13> kDateForms;
extern const std::array<LiteralForm, 2> kStringForms;
// A timestamp that carries a time zone, written as its UTC wall time
// (timestamp_text) between the prefix and a suffix that names the zone.
extern const std::array<LiteralForm, 13> kInstantForms;

// The forms of a dialect (sql_dialects.hpp): its own, or the fallbacks.
const LiteralForm& timestamp_form(const Dialect& dialect);
const LiteralForm& date_form(const Dialect& dialect);
const LiteralForm& instant_form(const Dialect& dialect);
const LiteralForm& text_form_for(const Dialect& dialect);

// Whether the dialect has literal forms of its own (a row in the
// formatter tables); its text form is its own only when it has national
// text literals.
bool has_literal_forms(const Dialect& dialect);

enum class ColumnFamily { Integer, Fractional, Date, Timestamp, Text };

// Exact, case-sensitive membership; nothing (a null or non-text column
// type) is the text family.
ColumnFamily column_family(std::optional<std::string_view> column_type);

// The form for a source type; the family's fallback for any other or no type.
const LiteralForm& timestamp_form(std::optional<std::string_view> source_type);
const LiteralForm& date_form(std::optional<std::string_view> source_type);
const LiteralForm& instant_form(std::optional<std::string_view> source_type);
const LiteralForm& text_form_for(std::optional<std::string_view> source_type);

// Every "'" doubled, and every backslash doubled for the dialects whose
// string literals read it as an escape character.
std::string quote_literal_text(std::optional<std::string_view> source_type, std::string_view text);

std::string wrap_literal(const LiteralForm& form, std::string_view text);

// An optional sign, digits with at most one decimal point, and an optional
// exponent (e or E, optional sign, digits).
bool is_numeric_literal(std::string_view text);

// A number without digits of its own.
enum class NonFinite { nan, positive_infinity, negative_infinity };

// The source's own SQL for a NaN or an infinity, which its comparisons read
// by its own rule (PostgreSQL and DuckDB: NaN above every number, so that no
// row is greater than it; SQLite has no NaN and binds one as NULL, which no
// comparison keeps): "'NaN'::float8", "'Infinity'::DOUBLE", "9e999", ...
// Nothing for a dialect whose special values are not known here.
std::optional<std::string_view> non_finite_literal(std::optional<std::string_view> source_type,
                                                   NonFinite which);

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS.ffffff", the year in four digits.
std::string date_text(int year, int month, int day);
std::string timestamp_text(int year, int month, int day, int hour, int minute, int second,
                           int microsecond);

// The UTC wall time of a wall time at a UTC offset (east positive), as
// timestamp_text writes it.
std::string utc_timestamp_text(int year, int month, int day, int hour, int minute, int second,
                               int microsecond, long long offset_microseconds);

// The two sides of "column > literal", the rows newer than the watermark:
// the column and the literal as they stand. SQLite keeps date-times as text
// in several forms that do not compare in the order of their instants: a
// literal that is a date or a date-time there puts both sides first in one
// fixed-width UTC form, to the microsecond (a number stays a number).
struct WatermarkSides {
  std::string column;
  std::string literal;
};
WatermarkSides watermark_sides(std::optional<std::string_view> source_type, std::string_view column,
                               std::string_view literal);

// What a watermark compares as, where a source compares it exactly as the
// cache does: a whole number, a date, a wall time, or an instant (a time
// with its zone). A watermark pushed to a source is a condition of the
// model's own incremental filter on a source column, with the value that
// the filter's subquery over the model's result gives in the cache; it goes
// to the source only where the source column's kind and the value's kind
// are one, so that no cast (and no session time zone) on either side can
// change which rows it keeps.
enum class WatermarkKind { none, integer, date, timestamp, instant };

// The kind of a value of the cache (its DuckDB type, as typeof() names it).
WatermarkKind cache_value_kind(std::string_view duckdb_type);

// The kind of a source column of an adapter type, by the type its source
// declares (PostgreSQL's format_type, DuckDB's DESCRIBE). A SQLite column
// has none: its date-times are texts in several forms, and a text column
// compares by the source's collation.
WatermarkKind source_column_kind(std::string_view adapter_type, std::string_view declared_type);

// Whether any column of the adapter type's sources has a kind.
bool takes_watermarks(std::string_view adapter_type);

// On the cache: the statement whose second column is the DuckDB type of a
// scalar subquery (DuckDB SQL, with its parentheses), computed without
// running it; the statement that computes its value and whether that value
// is finite (an infinite date or time has no literal a source reads alike).
std::string watermark_type_query(std::string_view subquery);
std::string watermark_value_query(std::string_view subquery, WatermarkKind kind);

// The adapter types with literal forms of their own, in ascending
// code-point order.
std::vector<std::string> literal_dialects();

}  // namespace quorix::core
