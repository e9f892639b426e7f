#include "quorix/core/sling_output.hpp"

#include <algorithm>

#include <array>
#include <vector>

#include "quorix/core/text.hpp"

namespace quorix::core {
namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 28 && c <= 31); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "<word>\s+(\d+)\s+rows" anchored at `pos`; the digits on a match.
std::optional<std::string_view> count_at(std::string_view line, size_t pos) {
  static constexpr std::array<std::string_view, 2> kWords = {"inserted", "wrote"};
  for (auto word : kWords) {
    if (line.compare(pos, word.size(), word) != 0) continue;
    size_t i = pos + word.size();
    size_t spaces = i;
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    if (i == spaces) continue;
    size_t digits = i;
    while (i < line.size() && is_digit(line[i])) ++i;
    if (i == digits) continue;
    size_t digits_end = i;
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    if (i == digits_end) continue;
    if (line.compare(i, 4, "rows") != 0) continue;
    return line.substr(digits, digits_end - digits);
  }
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void erase_all(std::string& text, std::string_view part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
}

// Removes every "\x1b[" + [0-9;]* + "m".
std::string strip_colours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && (is_digit(text[j]) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// Lines of the engine's banner (its name, its home page, the client's note
// on the replication file) never carry the error.
bool is_banner(std::string_view line) {
  return contains(line, "Sling CLI") || contains(line, "config file for") ||
         contains(line, "slingdata.io");
}

}  // namespace

std::optional<std::string_view> row_count_in_line(std::string_view line) {
  for (size_t pos = 0; pos < line.size(); ++pos) {
    if (line[pos] != 'i' && line[pos] != 'w') continue;
    if (auto digits = count_at(line, pos)) return digits;
  }
  return std::nullopt;
}

std::optional<std::string_view> scan_engine_output(
    std::string_view output, const std::function<void(std::string_view)>& on_line) {
  std::optional<std::string_view> count;
  std::string_view rest = strip_space(output);
  if (rest.empty()) return count;
  while (true) {
    size_t newline = rest.find('\n');
    std::string_view piece = rest.substr(0, newline);
    if (!strip_space(piece).empty()) on_line(piece);
    if (auto digits = row_count_in_line(piece)) count = digits;
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return count;
}

namespace {

// The engine's last non-blank line, without colour codes.
std::string last_line(std::string_view output) {
  std::string_view rest = strip_space(output);
  return strip_colours(rest.substr(rest.rfind('\n') + 1));  // npos + 1: the whole text
}

}  // namespace

bool stalled_while_connecting(std::string_view output) {
  return contains(last_line(output), "connecting to ");
}

bool connecting_to_a_local_file(std::string_view output) {
  std::string last = last_line(output);
  return contains(last, "connecting to ") &&
         (contains(last, "(duckdb)") || contains(last, "(sqlite)"));
}

bool read_out_of_step(std::string_view output) {
  // CREATE TABLE ... ("" text, ...) and read_csv(..., columns={'':'text'});
  // the DuckDB process gone under the engine's next write, after an answer
  // that ended it was taken for another statement's; or a schema the engine
  // creates because its list of schemas (another statement's answer) lacked
  // it, which the database then says it has.
  return contains(output, "(\"\" ") || contains(output, "{'':") ||
         contains(output, "Failed to write to stdout pipe") ||
         (contains(output, "Error creating schema") && contains(output, "already exists"));
}

bool refused_table_name(std::string_view output) {
  return contains(output, "invalid table name") ||
         contains(output, "could not parse target table") ||
         contains(output, "could not parse source table");
}

namespace {

// The text of a field of a Go struct printed with %#v (`Name:"text"`, the
// text quoted as Go quotes it), or empty.
std::string go_field(std::string_view record, std::string_view name) {
  const std::string mark = std::string(name) + ":\"";
  size_t at = record.find(mark);
  while (at != std::string_view::npos && at > 0 && record[at - 1] != '{' && record[at - 1] != ' ')
    at = record.find(mark, at + 1);
  if (at == std::string_view::npos) return {};
  std::string out;
  for (size_t i = at + mark.size(); i < record.size(); ++i) {
    char c = record[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < record.size()) {
      char next = record[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> server_error_text(std::string_view line) {
  size_t at = line.find("&pq.Error{");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view record = line.substr(at);
  std::string message = go_field(record, "Message");
  if (message.empty()) return std::nullopt;
  std::string text = go_field(record, "Severity");
  text += (text.empty() ? "" : ": ") + message;
  if (std::string code = go_field(record, "Code"); !code.empty()) {
    text += " (SQLSTATE " + code + ")";
  }
  for (const char* name : {"Detail", "Hint"}) {
    if (std::string more = go_field(record, name); !more.empty()) {
      text += "; " + ascii_lower(std::string_view(name)) + ": " + more;
    }
  }
  return text;
}

std::string_view lock_wait_ended(std::string_view output, bool sqlite_file) {
  std::string_view said =
      sqlite_file ? "database is locked" : "canceling statement due to lock timeout";
  return contains(output, said) ? said : std::string_view();
}

std::optional<HeldFile> held_duckdb_file(std::string_view output) {
  static constexpr std::string_view kMark = "Could not set lock on file \"";
  std::string text = strip_colours(output);
  size_t at = text.find(kMark);
  if (at == std::string::npos) return std::nullopt;
  size_t path_start = at + kMark.size();
  size_t path_end = text.find('"', path_start);
  if (path_end == std::string::npos) return std::nullopt;
  size_t line_end = std::min(text.find('\n', at), text.size());
  // DuckDB's pointer to its documentation closes the sentence.
  size_t see_also = text.find(". See also", at);
  size_t end = std::min(line_end, see_also);
  size_t line_start = text.rfind('\n', at);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  size_t io_error = text.rfind("IO Error: ", at);
  size_t start = io_error != std::string::npos && io_error >= line_start ? io_error : at;
  HeldFile held;
  held.path = text.substr(path_start, path_end - path_start);
  held.cause = std::string(strip_space(std::string_view(text).substr(start, end - start)));
  return held;
}

std::string clean_engine_error(std::string_view error_text) {
  std::string text = strip_colours(error_text);
  std::string_view rest = text;
  while (true) {
    size_t newline = rest.find('\n');
    std::string_view piece = strip_space(rest.substr(0, newline));
    if (!piece.empty() && !is_banner(piece)) {
      // Only ASCII letters can lower-case into these markers.
      std::string lowered = ascii_lower(piece);
      if (contains(lowered, "fatal:") || contains(lowered, "error")) {
        // The PostgreSQL driver's error record: the server's own words.
        if (auto server = server_error_text(piece)) return *server;
        std::string message(piece);
        erase_all(message, "fatal:");
        erase_all(message, "~ ");
        std::string_view cleaned = strip_space(message);
        if (!cleaned.empty()) return std::string(cleaned);
      }
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return std::string(kExtractionFailed);
}

namespace {

// What the engine prints after its fatal marker: one cause per line, each
// without its "~ " marker; the stream's separator line, banner lines and
// the client's closing "Sling command failed" are not causes.
// Whether a line starts a cause of its own: the engine's "~ " marker, or a
// driver's "<name>: " prefix ("pq: …", "ERROR: …", "Binder Error: …"). Other
// lines (the lines of a statement the error quotes) continue the cause
// before them.
bool starts_cause(std::string_view line, bool marked) {
  if (marked) return true;
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '_';
  };
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), word);
}

std::vector<std::string> cause_lines(std::string_view error_text) {
  std::string text = strip_colours(error_text);
  std::vector<std::string> causes;
  bool after_marker = false;
  std::string_view rest = text;
  while (true) {
    size_t newline = rest.find('\n');
    std::string_view piece = strip_space(rest.substr(0, newline));
    std::string lowered = ascii_lower(piece);
    bool marked = false;
    if (lowered.starts_with("fatal:")) {
      // A later marker starts the causes anew.
      causes.clear();
      after_marker = true;
      piece = strip_space(piece.substr(6));
      marked = true;
    }
    while (piece.starts_with("~ ")) {
      piece = strip_space(piece.substr(2));
      marked = true;
    }
    if (after_marker && !piece.empty() && !is_banner(piece) && !piece.starts_with("---") &&
        piece != "Sling command failed") {
      if (causes.empty() || starts_cause(piece, marked)) {
        causes.emplace_back(piece);
      } else {
        causes.back().append(" ").append(piece);
      }
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return causes;
}

std::string joined(const std::vector<std::string>& lines, size_t from) {
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += "; ";
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string without_colours(std::string_view text) { return strip_colours(text); }

std::optional<std::string> silent_host_message(std::string_view error_text) {
  std::string text = strip_colours(error_text);
  std::string lowered = ascii_lower(text);
  if (!contains(lowered, "could not connect") && !contains(lowered, "dial tcp ")) {
    return std::nullopt;
  }
  size_t at = text.find(": i/o timeout");
  if (at == std::string::npos) return std::nullopt;
  std::string_view head = std::string_view(text).substr(0, at);
  size_t line_start = head.rfind('\n');
  if (line_start != std::string_view::npos) head.remove_prefix(line_start + 1);
  size_t arrow = head.rfind("->");
  size_t dial = head.rfind("dial tcp ");
  std::string_view address;
  if (arrow != std::string_view::npos) {
    address = head.substr(arrow + 2);
  } else if (dial != std::string_view::npos) {
    address = head.substr(dial + 9);
  } else {
    return std::nullopt;
  }
  address = strip_space(address);
  if (address.empty() || address.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(address) + " did not answer within connect_timeout";
}

std::string engine_failure_message(std::string_view error_text) {
  constexpr size_t kLongest = 1000;
  if (auto silent = silent_host_message(error_text)) return *silent;
  std::string message = clean_engine_error(error_text);
  std::vector<std::string> causes = cause_lines(error_text);
  if (message == kExtractionFailed) {
    std::string detail =
        causes.empty() ? std::string(utf8_prefix(error_text, 500)) : joined(causes, 0);
    return std::string(kExtractionFailed) + ": " + std::string(utf8_prefix(detail, kLongest));
  }
  // The qualifying line may be the first of a cause that goes on over more
  // lines (a statement the error quotes): the whole cause stands, and the
  // driver's own words after it.
  for (size_t i = 0; i + 1 < causes.size(); ++i) {
    if (causes[i].starts_with(message)) {
      message = causes[i] + ": " + joined(causes, i + 1);
      break;
    }
  }
  return std::string(utf8_prefix(message, kLongest));
}

std::string engine_failure_message(std::string_view error_text, std::string_view heading) {
  std::string message = engine_failure_message(error_text);
  if (heading == kExtractionFailed) return message;
  std::string_view cause = message;
  std::string lead = std::string(kExtractionFailed) + ": ";
  if (cause.starts_with(lead)) cause.remove_prefix(lead.size());
  return std::string(heading) + ": " + std::string(cause);
}

FileLocation split_file_path(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  std::string_view head = path.substr(0, slash + 1);
  size_t keep = head.find_last_not_of('/');
  if (keep != std::string_view::npos) head = head.substr(0, keep + 1);
  return {std::string(head), std::string(path.substr(slash + 1))};
}

}  // namespace quorix::core
