// quorix.extraction.cursor_literal: a watermark value written as a SQL
// literal of the source connection's dialect, for the incremental filter of
// an extraction query. Pure functions over read-only tables; logs nothing.
//
// The literal forms, the tables and the quoting live in the core
// (watermark_literals); this file reads Python values (None, dates,
// date-times, numbers, text) and registers the module's names. It also
// writes the condition of a watermark pushed to a source column, where the
// source compares it exactly as the cache does (`watermark_condition`).
#include <Python.h>
#include <datetime.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <optional>
#include <string>

#include "quorix/core/cache_sql.hpp"
#include "quorix/core/text.hpp"
#include "quorix/core/watermark_literals.hpp"
#include "quorix/py/errors.hpp"
#include "quorix/py/imports.hpp"
#include "quorix/py/values.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace core = quorix::core;
using quorix::py::text_form;

namespace {

std::optional<std::string> text_of(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  return text_form(value);
}

std::string short_repr(nb::handle value) {
  std::string text = text_form(nb::repr(value));
  std::string_view cut = core::utf8_prefix(text, 80);
  return cut.size() < text.size() ? std::string(cut) + "..." : text;
}

// Which special number a value is: a float or a Decimal NaN (a signalling
// one too) or infinity; nothing for any other value.
std::optional<core::NonFinite> non_finite(nb::handle value) {
  double number = 0;
  if (PyFloat_Check(value.ptr())) {
    number = PyFloat_AS_DOUBLE(value.ptr());
  } else if (!PyUnicode_Check(value.ptr()) && !PyLong_Check(value.ptr()) &&
             !PyDate_Check(value.ptr())) {
    nb::object decimal = quorix::py::modules::decimal.attr("Decimal");
    if (!nb::isinstance(value, decimal) || nb::cast<bool>(value.attr("is_finite")())) {
      return std::nullopt;
    }
    if (nb::cast<bool>(value.attr("is_nan")())) return core::NonFinite::nan;
    return nb::cast<bool>(value.attr("is_signed")()) ? core::NonFinite::negative_infinity
                                                     : core::NonFinite::positive_infinity;
  }
  if (std::isnan(number)) return core::NonFinite::nan;
  if (!std::isinf(number)) return std::nullopt;
  return number < 0 ? core::NonFinite::negative_infinity : core::NonFinite::positive_infinity;
}

// NaN and the infinities have no digits to write: they are written as the
// source's own special values, which it compares by its own rule, whatever
// the column's family. A source whose special values are not known refuses
// them.
std::string non_finite_literal(nb::handle value, core::NonFinite which,
                               const std::optional<std::string>& source) {
  if (auto literal = core::non_finite_literal(source, which)) return std::string(*literal);
  quorix::py::raise_invalid("Watermark value " + short_repr(value) +
                            " has no known literal in the SQL of " +
                            (source ? "a '" + *source + "' source" : "a source of no known type"));
}

std::string integer_literal(nb::handle value) {
  // The host's integer conversion: its errors reach the caller unchanged.
  nb::object whole = quorix::py::modules::builtins.attr("int")(value);
  return text_form(whole);
}

std::string fractional_literal(nb::handle value) {
  std::string text = text_form(value);
  if (PyBool_Check(value.ptr())) return text;
  if (!core::is_numeric_literal(text)) {
    quorix::py::raise_invalid("Watermark value for a numeric column is not a number: " +
                              short_repr(value));
  }
  return text;
}

std::string date_part(nb::handle value) {
  PyObject* v = value.ptr();
  return core::date_text(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
}

std::string date_value_text(nb::handle value) {
  if (PyDate_Check(value.ptr())) return date_part(value);
  std::string text = text_form(value);
  return std::string(core::utf8_prefix(text, 10));
}

std::string timestamp_value_text(nb::handle value) {
  PyObject* v = value.ptr();
  if (PyDateTime_Check(v)) {
    return core::timestamp_text(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v),
                                PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
                                PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                                PyDateTime_DATE_GET_MICROSECOND(v));
  }
  if (PyDate_Check(v)) return date_part(value) + " 00:00:00.000000";
  return text_form(value);
}

// The UTC offset of a date-time that carries a time zone, in microseconds;
// nothing for any other value (a naive date-time keeps its wall time).
std::optional<long long> utc_offset(nb::handle value) {
  if (!PyDateTime_Check(value.ptr())) return std::nullopt;
  nb::object offset = value.attr("utcoffset")();
  if (offset.is_none() || !PyDelta_Check(offset.ptr())) return std::nullopt;
  PyObject* o = offset.ptr();
  return (PyDateTime_DELTA_GET_DAYS(o) * 86'400LL + PyDateTime_DELTA_GET_SECONDS(o)) * 1'000'000 +
         PyDateTime_DELTA_GET_MICROSECONDS(o);
}

// A date-time with a time zone keeps its instant: its UTC wall time in the
// dialect's instant form.
std::string timestamp_literal(nb::handle value, const std::optional<std::string>& source) {
  if (std::optional<long long> offset = utc_offset(value)) {
    PyObject* v = value.ptr();
    return core::wrap_literal(
        core::instant_form(source),
        core::utc_timestamp_text(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v),
                                 PyDateTime_GET_DAY(v), PyDateTime_DATE_GET_HOUR(v),
                                 PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                                 PyDateTime_DATE_GET_MICROSECOND(v), *offset));
  }
  return core::wrap_literal(core::timestamp_form(source),
                            core::quote_literal_text(source, timestamp_value_text(value)));
}

std::string format_watermark(nb::handle value, nb::handle source_type, nb::handle column_type) {
  if (value.is_none()) return "NULL";
  std::optional<std::string> source = text_of(source_type);
  if (auto which = non_finite(value)) return non_finite_literal(value, *which, source);
  std::optional<std::string> column = text_of(column_type);
  auto quoted = [&](const std::string& text) { return core::quote_literal_text(source, text); };
  switch (core::column_family(column)) {
    case core::ColumnFamily::Integer:
      return integer_literal(value);
    case core::ColumnFamily::Fractional:
      return fractional_literal(value);
    case core::ColumnFamily::Date:
      return core::wrap_literal(core::date_form(source), quoted(date_value_text(value)));
    case core::ColumnFamily::Timestamp:
      return timestamp_literal(value, source);
    case core::ColumnFamily::Text:
      break;
  }
  return core::wrap_literal(core::text_form_for(source), quoted(text_form(value)));
}

// The source column that the model reads as `column`: the one whose
// snake_case name (the cache's name of it) is that name, as DuckDB binds it,
// whatever its case. Nothing when none or more than one is.
std::optional<std::pair<std::string, std::string>> read_column(nb::handle columns,
                                                               const std::string& column) {
  std::string wanted = quorix::py::unicode_lower(column);
  std::optional<std::pair<std::string, std::string>> found;
  for (nb::handle entry : columns) {
    nb::object name_cell = entry[0];
    nb::object type_cell = entry[1];
    std::string name = text_form(name_cell);
    if (core::snake_case(name, quorix::py::unicode_lower) != wanted) continue;
    if (found) return std::nullopt;
    found.emplace(name, text_form(type_cell));
  }
  return found;
}

bool is_comparison(const std::string& op) {
  for (const char* known : {">", ">=", "<", "<=", "="}) {
    if (op == known) return true;
  }
  return false;
}

// The family format_watermark writes a value of the kind in; nothing where
// the value is not of the kind (an instant carries its offset, a wall time
// none).
std::optional<std::string> family_of(core::WatermarkKind kind, nb::handle value) {
  switch (kind) {
    case core::WatermarkKind::integer:
      if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return "integer";
      return std::nullopt;
    case core::WatermarkKind::date:
      if (PyDate_Check(value.ptr()) && !PyDateTime_Check(value.ptr())) return "date";
      return std::nullopt;
    case core::WatermarkKind::timestamp:
      if (PyDateTime_Check(value.ptr()) && !utc_offset(value)) return "timestamp";
      return std::nullopt;
    case core::WatermarkKind::instant:
      if (PyDateTime_Check(value.ptr()) && utc_offset(value)) return "timestamp";
      return std::nullopt;
    case core::WatermarkKind::none:
      break;
  }
  return std::nullopt;
}

// `"column" op literal` on the source, or None where the source would not
// keep exactly the rows the cache keeps.
nb::object watermark_condition(nb::handle source_type, nb::handle columns, nb::handle column,
                               nb::handle op, nb::handle value, nb::handle value_type) {
  if (!PyUnicode_Check(source_type.ptr()) || !PyUnicode_Check(column.ptr()) ||
      !PyUnicode_Check(op.ptr()) || !PyUnicode_Check(value_type.ptr()) || value.is_none()) {
    return nb::none();
  }
  std::string source = text_form(source_type);
  std::string comparison = text_form(op);
  if (!is_comparison(comparison)) return nb::none();
  auto read = read_column(columns, text_form(column));
  if (!read) return nb::none();
  core::WatermarkKind kind = core::cache_value_kind(text_form(value_type));
  if (kind == core::WatermarkKind::none || core::source_column_kind(source, read->second) != kind) {
    return nb::none();
  }
  auto family = family_of(kind, value);
  if (!family) return nb::none();
  std::string literal = format_watermark(value, source_type, nb::str(family->c_str()));
  return quorix::py::py_text(core::quote_identifier(read->first) + " " + comparison + " " +
                             literal);
}

template <size_t N>
void define_formatters(nb::module_& m, const std::array<core::LiteralForm, N>& forms) {
  for (const auto& form : forms) {
    const core::LiteralForm* f = &form;
    m.def(
        std::string(form.name).c_str(),
        [f](nb::handle v) { return core::wrap_literal(*f, text_form(v)); }, "v"_a.none());
  }
}

nb::object formatter(nb::module_& m, const core::LiteralForm& form) {
  return m.attr(std::string(form.name).c_str());
}

nb::str type_name(const core::Dialect& row) {
  return nb::str(row.adapter_type.data(), row.adapter_type.size());
}

}  // namespace

NB_MODULE(cursor_literal, m) {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw nb::python_error();

  // Each table right after its formatters, keys in table order; an alias
  // maps to the very same function object.
  define_formatters(m, core::kTimestampForms);
  nb::dict timestamp_table;
  for (const auto& row : core::kDialects) {
    if (!core::has_literal_forms(row)) continue;
    timestamp_table[type_name(row)] = formatter(m, core::timestamp_form(row));
  }
  m.attr("_TIMESTAMP_FORMATTERS") = timestamp_table;

  define_formatters(m, core::kDateForms);
  nb::dict date_table;
  for (const auto& row : core::kDialects) {
    if (!core::has_literal_forms(row)) continue;
    date_table[type_name(row)] = formatter(m, core::date_form(row));
  }
  m.attr("_DATE_FORMATTERS") = date_table;

  define_formatters(m, core::kStringForms);
  nb::dict string_table;
  for (const auto& row : core::kDialects) {
    if (!core::has_literal_forms(row) || !row.national_text) continue;
    string_table[type_name(row)] = formatter(m, core::text_form_for(row));
  }
  m.attr("_STRING_FORMATTERS") = string_table;

  m.def("format_watermark", &format_watermark, "value"_a.none(), "source_type"_a.none(),
        "column_type"_a.none() = "timestamp",
        "The watermark value as a SQL literal of the source's dialect.");
  m.def("watermark_condition", &watermark_condition, "source_type"_a.none(), "columns"_a.none(),
        "column"_a.none(), "operator"_a.none(), "value"_a.none(), "value_type"_a.none(),
        "The condition `\"column\" operator literal` on the source column that the model reads "
        "as `column` (columns: the source's (name, declared type) pairs), for a value of the "
        "cache's type `value_type`; None unless the source compares it exactly as the cache "
        "does.");
  m.def(
      "takes_watermarks",
      [](nb::handle source_type) {
        return PyUnicode_Check(source_type.ptr()) && core::takes_watermarks(text_form(source_type));
      },
      "source_type"_a.none(),
      "Whether watermark_condition can ever give a condition for a source of this type.");
  m.def("supported_dialects", &core::literal_dialects,
        "Adapter types with literal forms of their own, sorted.");
}
