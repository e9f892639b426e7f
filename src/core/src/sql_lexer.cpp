/*
 * Splits SQL text into tokens that are byte ranges into the input, dropping whitespace and both
 * comment styles. `lex_sql` walks the text with one cursor, and each branch either skips bytes or
 * pushes a token and moves the cursor to that token's end. `quoted_end` and `dollar_tag` work out
 * where quoted and dollar-quoted runs stop. An unclosed string, identifier or comment runs to the
 * end of the text rather than failing. Token offsets only make sense against the same `sql` view
 * they were lexed from.
 */
#include "quorix/core/sql_lexer.hpp"

namespace quorix::core {

namespace {

// Bytes from 0x80 up count as word bytes, so a UTF-8 identifier stays one word. `$` counts too, so
// `a$b` is one word.
bool is_word_char(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == '$' || ch >= 0x80;
}

bool is_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
}

// End of a quoted run that starts at `pos` with `quote`; a doubled quote
// stands for itself, and with `backslash` a backslash escapes the next byte.
std::size_t quoted_end(std::string_view sql, std::size_t pos, char quote, bool backslash) {
  std::size_t i = pos + 1;
  while (i < sql.size()) {
    char ch = sql[i];
    if (backslash && ch == '\\') {
      // Skipping two bytes keeps an escaped quote such as `\'` from closing the run. If the
      // backslash is the last byte, `i` passes the end and the loop falls through to return the
      // size.
      i += 2;
      continue;
    }
    if (ch == quote) {
      // A doubled quote continues the run: in `'it''s'` the pair after `t` is stepped over, and
      // the run ends at the final quote.
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return sql.size();
}

// The delimiter of a dollar-quoted string starting at `pos` ("$$" or
// "$tag$"), or an empty view when none starts there.
std::string_view dollar_tag(std::string_view sql, std::size_t pos) {
  std::size_t i = pos + 1;
  // `"$$"`, the untagged form, is a two-byte delimiter.
  if (i < sql.size() && sql[i] == '$') return sql.substr(pos, 2);
  if (i >= sql.size()) return {};
  unsigned char first = static_cast<unsigned char>(sql[i]);
  // A tag must start with a letter, `_` or a high byte, so a positional parameter like `$1` is not
  // taken as a dollar quote.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' ||
        first >= 0x80)) {
    return {};
  }
  while (i < sql.size() && is_word_char(static_cast<unsigned char>(sql[i])) && sql[i] != '$') ++i;
  // For `$fn$body$fn$` starting at 0, the scan stops at index 3 and returns the 4-byte view
  // `$fn$`. A tag with no closing `$` yields nothing.
  if (i < sql.size() && sql[i] == '$') return sql.substr(pos, i + 1 - pos);
  return {};
}

}  // namespace

// Folds only ASCII A–Z; other bytes must match exactly.
bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<Token> lex_sql(std::string_view sql) {
  std::vector<Token> tokens;
  // `reserve` is only a capacity guess; the vector still grows past it if needed.
  tokens.reserve(sql.size() / 4);
  const std::size_t n = sql.size();
  std::size_t i = 0;
  auto push = [&](TokenKind kind, std::size_t begin, std::size_t end) {
    tokens.push_back(Token{kind, begin, end});
    i = end;
  };
  while (i < n) {
    char ch = sql[i];
    if (is_space(ch)) {
      ++i;
    } else if (ch == '-' && i + 1 < n && sql[i + 1] == '-') {
      std::size_t eol = sql.find('\n', i);
      // A line comment runs through its newline, or to the end when none follows.
      i = eol == std::string_view::npos ? n : eol + 1;
    } else if (ch == '/' && i + 1 < n && sql[i + 1] == '*') {
      int depth = 1;
      i += 2;
      while (i < n && depth > 0) {
        if (sql[i] == '/' && i + 1 < n && sql[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (sql[i] == '*' && i + 1 < n && sql[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
    } else if (ch == '\'') {
      // E'...' (escape string): the prefix letter belongs to the literal.
      std::size_t begin = i;
      bool escapes = false;
      // A one-letter word `E` or `e` ending exactly at the quote is merged into the string token,
      // which then honors backslash escapes. In `xE'a'`, `xE` is a two-byte word, so no merge
      // happens.
      if (!tokens.empty() && tokens.back().kind == TokenKind::Word && tokens.back().end == i &&
          tokens.back().end - tokens.back().begin == 1 &&
          (sql[tokens.back().begin] == 'E' || sql[tokens.back().begin] == 'e')) {
        begin = tokens.back().begin;
        escapes = true;
        tokens.pop_back();
      }
      push(TokenKind::String, begin, quoted_end(sql, i, '\'', escapes));
    } else if (ch == '"') {
      push(TokenKind::Quoted, i, quoted_end(sql, i, '"', false));
    } else if (ch == '`') {
      push(TokenKind::Backtick, i, quoted_end(sql, i, '`', false));
    } else if (ch == '$' && !dollar_tag(sql, i).empty()) {
      std::string_view tag = dollar_tag(sql, i);
      // The close is searched for only after the opening tag, so the tag cannot match itself. An
      // unclosed body runs to the end of the text.
      std::size_t close = sql.find(tag, i + tag.size());
      push(TokenKind::String, i, close == std::string_view::npos ? n : close + tag.size());
    } else if (is_word_char(static_cast<unsigned char>(ch))) {
      std::size_t j = i + 1;
      while (j < n && is_word_char(static_cast<unsigned char>(sql[j]))) ++j;
      push(TokenKind::Word, i, j);
    } else if (ch == '.') {
      push(TokenKind::Dot, i, i + 1);
    } else if (ch == '(') {
      push(TokenKind::LParen, i, i + 1);
    } else if (ch == ')') {
      push(TokenKind::RParen, i, i + 1);
    } else if (ch == ',') {
      push(TokenKind::Comma, i, i + 1);
    } else if (ch == ';') {
      push(TokenKind::Semicolon, i, i + 1);
    } else {
      push(TokenKind::Other, i, i + 1);
    }
  }
  return tokens;
}

}  // namespace quorix::core
