/*
 * Parses DuckDB's printed type text into a DuckdbType tree and prints such a tree back as text.
 * TypeReader reads by recursive descent from a single position. read_type reads a base type
 * (STRUCT, UNION, MAP, ENUM or a plain name), then wraps it in a List or Array node for each
 * trailing "[]" or "[n]". whole() succeeds only if nothing but blanks is left after that.
 * duckdb_type_text walks the tree the other way, quoting field names and enum values, and
 * holds_kind searches a tree for a given kind.
 */
#include "quorix/core/duckdb_types.hpp"

#include <cctype>
#include <charconv>

#include "quorix/core/cache_sql.hpp"

namespace quorix::core {

namespace {

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A reader of DuckDB's printed type text, one position at a time; every
// reading function returns false where the text is not what it reads.
class TypeReader {
 public:
  explicit TypeReader(std::string_view text) : text_(text) {}

  std::optional<DuckdbType> whole() {
    DuckdbType type;
    if (!read_type(type)) return std::nullopt;
    skip_blanks();
    if (at_ != text_.size()) return std::nullopt;
    return type;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;

  void skip_blanks() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }

  bool next_is(char c) {
    skip_blanks();
    return at_ < text_.size() && text_[at_] == c;
  }

  bool take(char c) {
    if (!next_is(c)) return false;
    ++at_;
    return true;
  }

  // `keyword` (any case) followed by its opening parenthesis.
  bool take_opening(std::string_view keyword) {
    skip_blanks();
    std::size_t end = at_ + keyword.size();
    // The '(' must come right after the keyword, with no blank between them. The bound check also
    // keeps every index in the loop inside the text. Callers pass the keyword in upper case,
    // because each text character is uppercased before the comparison.
    if (end >= text_.size() || text_[end] != '(') return false;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(text_[at_ + i])) != keyword[i]) return false;
    }
    // Skips past the opening parenthesis.
    at_ = end + 1;
    return true;
  }

  // A text between `quote`s, a doubled quote standing for one.
  bool read_quoted(char quote, std::string& out) {
    if (!take(quote)) return false;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c != quote) {
        out += c;
      } else if (at_ < text_.size() && text_[at_] == quote) {
        out += quote;
        ++at_;
      } else {
        return true;
      }
    }
    // A quote that is never closed makes the read fail.
    return false;
  }

  // A field name, quoted or bare, and the blank after it: a bare word
  // followed by ',' or ')' is a field's type without a name.
  bool read_field_name(std::string& out) {
    skip_blanks();
    // An empty quoted name ("") is refused.
    if (next_is('"')) return read_quoted('"', out) && !out.empty();
    std::size_t from = at_;
    while (at_ < text_.size() && is_word_char(text_[at_])) ++at_;
    // A bare name must be followed by a blank. The blank is left unread, and the type reader skips
    // it.
    if (at_ == from || at_ >= text_.size() || text_[at_] != ' ') return false;
    out = std::string(text_.substr(from, at_ - from));
    return true;
  }

  bool read_fields(DuckdbType& type) {
    do {
      std::string name;
      DuckdbType child;
      // Names go to labels and types go to children, so index i in both vectors belongs to the
      // same field.
      if (!read_field_name(name) || !read_type(child)) return false;
      type.labels.push_back(std::move(name));
      type.children.push_back(std::move(child));
    } while (take(','));
    return take(')');
  }

  // A plain name: words of letters, digits and underscores apart by single
  // blanks, then perhaps "(n)" or "(n,m)".
  bool read_plain(DuckdbType& type) {
    skip_blanks();
    std::size_t from = at_;
    while (at_ < text_.size() &&
           (is_word_char(text_[at_]) ||
            (text_[at_] == ' ' && at_ + 1 < text_.size() && is_word_char(text_[at_ + 1])))) {
      ++at_;
    }
    if (at_ == from) return false;
    if (at_ < text_.size() && text_[at_] == '(') {
      ++at_;
      // Parameters are kept as text and not checked; "DECIMAL(18,3)" is stored whole as the name.
      while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) != 0 ||
                                    text_[at_] == ',' || text_[at_] == ' ')) {
        ++at_;
      }
      if (at_ >= text_.size() || text_[at_] != ')') return false;
      ++at_;
    }
    type.name = std::string(text_.substr(from, at_ - from));
    return true;
  }

  bool read_base(DuckdbType& type) {
    if (take_opening("STRUCT")) {
      type.kind = DuckdbType::Kind::Struct;
      return read_fields(type);
    }
    if (take_opening("UNION")) {
      type.kind = DuckdbType::Kind::Union;
      return read_fields(type);
    }
    if (take_opening("MAP")) {
      type.kind = DuckdbType::Kind::Map;
      // The key type goes in children[0] and the value type in children[1], the order
      // duckdb_type_text prints them in.
      type.children.resize(2);
      return read_type(type.children[0]) && take(',') && read_type(type.children[1]) && take(')');
    }
    if (take_opening("ENUM")) {
      type.kind = DuckdbType::Kind::Enum;
      do {
        std::string value;
        if (!read_quoted('\'', value)) return false;
        type.labels.push_back(std::move(value));
      } while (take(','));
      return take(')');
    }
    return read_plain(type);
  }

  bool read_type(DuckdbType& type) {
    if (!read_base(type)) return false;
    while (take('[')) {
      // Each suffix wraps everything read so far: "INTEGER[][3]" becomes an Array of size 3 whose
      // child is a List of INTEGER.
      DuckdbType element = std::move(type);
      type = DuckdbType{};
      skip_blanks();
      std::size_t from = at_;
      while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])) != 0) {
        ++at_;
      }
      if (at_ == from) {
        type.kind = DuckdbType::Kind::List;
      } else {
        type.kind = DuckdbType::Kind::Array;
        // The size must fit type.size, use every digit and be above zero, so "[0]" fails.
        auto [end, error] = std::from_chars(text_.data() + from, text_.data() + at_, type.size);
        if (error != std::errc() || end != text_.data() + at_ || type.size == 0) return false;
      }
      type.children.push_back(std::move(element));
      if (!take(']')) return false;
    }
    return true;
  }
};

std::string fields_text(std::string_view keyword, const DuckdbType& type) {
  std::string out(keyword);
  out += "(";
  for (std::size_t i = 0; i < type.children.size(); ++i) {
    if (i > 0) out += ", ";
    // labels and children have the same length here, because read_fields pushes to both together.
    out += quote_identifier(type.labels[i]) + " " + duckdb_type_text(type.children[i]);
  }
  return out + ")";
}

}  // namespace

std::optional<DuckdbType> parse_duckdb_type(std::string_view text) {
  return TypeReader(text).whole();
}

std::string duckdb_type_text(const DuckdbType& type) {
  switch (type.kind) {
    case DuckdbType::Kind::Plain:
      return type.name;
    case DuckdbType::Kind::Struct:
      return fields_text("STRUCT", type);
    case DuckdbType::Kind::Union:
      return fields_text("UNION", type);
    case DuckdbType::Kind::Map:
      return "MAP(" + duckdb_type_text(type.children[0]) + ", " +
             duckdb_type_text(type.children[1]) + ")";
    case DuckdbType::Kind::Enum: {
      std::string out = "ENUM(";
      for (std::size_t i = 0; i < type.labels.size(); ++i) {
        if (i > 0) out += ", ";
        out += quote_literal(type.labels[i]);
      }
      return out + ")";
    }
    case DuckdbType::Kind::List:
      // Lists and arrays print their child first and then the suffix, which undoes read_type's
      // wrapping.
      return duckdb_type_text(type.children[0]) + "[]";
    case DuckdbType::Kind::Array:
      return duckdb_type_text(type.children[0]) + "[" + std::to_string(type.size) + "]";
  }
  // Reached only for a kind value outside the cases above.
  return type.name;
}

bool holds_kind(const DuckdbType& type, DuckdbType::Kind kind) {
  // Depth first: the node itself is checked first, then each child in order.
  if (type.kind == kind) return true;
  for (const auto& child : type.children) {
    if (holds_kind(child, kind)) return true;
  }
  return false;
}

}  // namespace quorix::core
