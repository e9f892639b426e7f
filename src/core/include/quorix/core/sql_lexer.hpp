// A small SQL lexer for the text rewrites of compiled model SQL.
//
// It does not parse SQL. It only knows enough to tell names from string
// literals and comments, to see where a qualified name (a chain of parts
// joined by dots) begins and ends, and to follow parentheses, so that the
// rewrites touch whole names and never text inside a literal or a comment.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorix::core {

enum class TokenKind {
  Word,      // bare identifier, keyword or number: [A-Za-z0-9_$] and non-ASCII bytes
  Quoted,    // "double-quoted identifier" ("" inside)
  Backtick,  // `back-quoted identifier`
  String,    // '...', E'...', $tag$...$tag$
  Dot,
  LParen,
  RParen,
  Comma,
  Semicolon,
  Other,  // any other character (operators, brackets, ...)
};

struct Token {
  TokenKind kind;
  std::size_t begin;  // byte offsets into the SQL text
  std::size_t end;

  bool is_name_part() const {
    return kind == TokenKind::Word || kind == TokenKind::Quoted || kind == TokenKind::Backtick;
  }
  std::string_view text(std::string_view sql) const { return sql.substr(begin, end - begin); }
};

// Tokens of `sql` in order; whitespace and comments (-- to the end of the
// line, /* */ nested) are skipped. An unterminated literal, identifier or
// comment runs to the end of the text.
std::vector<Token> lex_sql(std::string_view sql);

// Qualified names as they stand in the text: name parts joined by dots with
// nothing in between. A chain starts at a name part that does not follow a
// dot, so the tail of a longer qualified name never starts a chain of its
// own. Calls `visit(parts)` for every chain in text order, `parts` holding
// the token indexes of its parts.
template <typename Visit>
void for_each_chain(const std::vector<Token>& tokens, Visit&& visit) {
  std::vector<std::size_t> parts;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const Token& t = tokens[i];
    bool after_dot = i > 0 && tokens[i - 1].kind == TokenKind::Dot;
    if (!t.is_name_part() || after_dot) {
      ++i;
      continue;
    }
    parts.clear();
    parts.push_back(i);
    std::size_t j = i;
    while (j + 2 < tokens.size() && tokens[j + 1].kind == TokenKind::Dot &&
           tokens[j + 1].begin == tokens[j].end && tokens[j + 2].is_name_part() &&
           tokens[j + 2].begin == tokens[j + 1].end) {
      j += 2;
      parts.push_back(j);
    }
    visit(parts);
    i = j + 1;
  }
}

// ASCII case-insensitive equality (SQL keywords).
bool equals_ci(std::string_view a, std::string_view b);

}  // namespace quorix::core
