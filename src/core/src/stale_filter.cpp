/*
 * Removes from a model's SQL every WHERE condition that reads a given table, so the query can run
 * once that table is gone. Each step lexes the text and finds the first token naming the table. It
 * maps every token to its parenthesised group and the clause it sits in, climbs from the reference
 * to the nearest enclosing WHERE, splits that clause at its top-level ANDs, and drops the operand
 * holding the reference, or the whole clause when it is the only operand. Steps repeat on the
 * rewritten text until no reference remains. A reference outside such an operand, or an OR on the
 * way, throws a RuntimeFailure instead.
 */
#include "quorix/core/stale_filter.hpp"

#include <cstddef>
#include <vector>

#include "quorix/core/errors.hpp"
#include "quorix/core/sql_lexer.hpp"

namespace quorix::core {

namespace {

// Marks a frame without a parent or "(" token, and a clause without a keyword token.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// JOIN, ON and USING count as From, so a reference in a join condition is never taken for a WHERE
// operand; Other stands for clauses after which none of the tracked ones applies.
enum class Clause { None, With, Select, From, Where, Group, Having, Other };

// A parenthesised group, or the statement level (frame 0). A group whose
// first word is SELECT, WITH, FROM or VALUES is a query and has clauses;
// any other group is an expression (function arguments, a condition group).
struct Frame {
  std::size_t parent = kNone;
  std::size_t open = kNone;  // token of its "("
  int depth = 0;
  bool query = false;
  bool seen_first = false;
  bool has_and_or = false;  // AND or OR outside CASE at its own level
  int case_depth = 0;
  Clause clause = Clause::None;
  std::size_t clause_tok = kNone;
  std::size_t last_word = kNone;
};

// Per-token tables, indexed by token position: the frame holding the token, and that frame's
// clause and clause keyword token at the moment the token was read.
struct Layout {
  std::vector<Frame> frames;
  std::vector<std::size_t> frame_of;
  std::vector<Clause> clause_of;
  std::vector<std::size_t> clause_tok_of;
};

bool word_is(std::string_view sql, const Token& t, std::string_view keyword) {
  return t.kind == TokenKind::Word && equals_ci(t.text(sql), keyword);
}

Clause clause_keyword(std::string_view word) {
  struct Entry {
    std::string_view word;
    Clause clause;
  };
  static constexpr Entry kEntries[] = {
      {"with", Clause::With},       {"select", Clause::Select},   {"from", Clause::From},
      {"join", Clause::From},       {"on", Clause::From},         {"using", Clause::From},
      {"where", Clause::Where},     {"group", Clause::Group},     {"having", Clause::Having},
      {"qualify", Clause::Other},   {"window", Clause::Other},    {"order", Clause::Other},
      {"limit", Clause::Other},     {"offset", Clause::Other},    {"fetch", Clause::Other},
      {"union", Clause::Other},     {"intersect", Clause::Other}, {"except", Clause::Other},
      {"returning", Clause::Other},
  };
  for (const auto& e : kEntries) {
    if (equals_ci(word, e.word)) return e.clause;
  }
  return Clause::None;
}

// Makes one pass over the tokens, keeping a stack of frames through parent links. A "(" is
// recorded in the enclosing frame, with that frame's clause, before its child frame opens. A ")"
// is recorded after the child closes. Both parentheses therefore belong to the outer frame.
Layout lay_out(std::string_view sql, const std::vector<Token>& tokens) {
  Layout l;
  l.frames.push_back(Frame{});
  l.frames[0].query = true;
  l.frame_of.resize(tokens.size());
  l.clause_of.resize(tokens.size());
  l.clause_tok_of.resize(tokens.size());
  std::size_t cur = 0;
  auto record = [&](std::size_t i) {
    l.frame_of[i] = cur;
    l.clause_of[i] = l.frames[cur].clause;
    l.clause_tok_of[i] = l.frames[cur].clause_tok;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // An unmatched ")" at statement level has no frame to close and is handled as an ordinary
    // token of frame 0.
    if (t.kind == TokenKind::RParen && cur != 0) {
      cur = l.frames[cur].parent;
      record(i);
      continue;
    }
    Frame& f = l.frames[cur];
    // Only the first token of a group decides whether it is a query, so "((SELECT" makes the outer
    // group an expression and the inner one a query.
    if (!f.seen_first) {
      f.seen_first = true;
      if (cur != 0 && (word_is(sql, t, "select") || word_is(sql, t, "with") ||
                       word_is(sql, t, "from") || word_is(sql, t, "values"))) {
        f.query = true;
      }
    }
    if (t.kind == TokenKind::Word) {
      std::string_view w = t.text(sql);
      if (f.query) {
        Clause c = clause_keyword(w);
        // The previous word of the same frame, not the previous token, so "IS DISTINCT FROM" is
        // still seen when a comment or other non-word token lies between.
        const Token* prev = f.last_word == kNone ? nullptr : &tokens[f.last_word];
        // IS DISTINCT FROM and WITHIN GROUP are not clauses.
        if (c == Clause::From && prev && word_is(sql, *prev, "distinct")) c = Clause::None;
        if (c == Clause::Group && prev && word_is(sql, *prev, "within")) c = Clause::None;
        if (c != Clause::None) {
          f.clause = c;
          f.clause_tok = i;
        }
      }
      // CASE and END are counted so that an AND or OR inside a CASE does not mark the group as a
      // combination of conditions.
      if (equals_ci(w, "case")) {
        ++f.case_depth;
      } else if (equals_ci(w, "end") && f.case_depth > 0) {
        --f.case_depth;
      } else if (f.case_depth == 0 && (equals_ci(w, "and") || equals_ci(w, "or"))) {
        f.has_and_or = true;
      }
      f.last_word = i;
    } else if (t.kind == TokenKind::Semicolon && f.query) {
      f.clause = Clause::None;
      f.clause_tok = i;
    }
    record(i);
    if (t.kind == TokenKind::LParen) {
      Frame child;
      child.parent = cur;
      child.open = i;
      child.depth = f.depth + 1;
      l.frames.push_back(child);
      cur = l.frames.size() - 1;
    }
  }
  return l;
}

// A double-quoted identifier is compared without its quotes, case-insensitively, just as a bare
// word is.
bool names_table(std::string_view sql, const Token& t, std::string_view table) {
  std::string_view text = t.text(sql);
  if (t.kind == TokenKind::Word) return equals_ci(text, table);
  if (t.kind == TokenKind::Quoted && text.size() >= 2 && text.back() == '"') {
    return equals_ci(text.substr(1, text.size() - 2), table);
  }
  return false;
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

[[noreturn]] void unsafe(std::string_view table, std::string_view model_name) {
  throw RuntimeFailure(
      "QUORIX [" + std::string(model_name) + "]: the cache no longer holds " + std::string(table) +
      " (the model's previous result), and the model's SQL reads it other than through a "
      "condition of a WHERE clause that can be removed safely; run the model with "
      "--full-refresh to rebuild it");
}

// An inclusive range of token positions.
struct Conjunct {
  std::size_t first;
  std::size_t last;
};

// One step: removes the condition around the first reference, or returns
// false when the SQL reads the table nowhere.
bool strip_one(std::string& text, std::string_view table, std::string_view model_name) {
  std::string_view sql = text;
  std::vector<Token> tokens = lex_sql(sql);
  std::size_t ref = kNone;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (names_table(sql, tokens[i], table)) {
      ref = i;
      break;
    }
  }
  if (ref == kNone) return false;
  Layout l = lay_out(sql, tokens);

  // The nearest WHERE around the reference, through queries (a subquery is
  // one operand of its condition) and through expression groups that hold
  // no AND or OR of their own.
  std::size_t f = l.frame_of[ref];
  Clause clause = l.clause_of[ref];
  std::size_t where = l.clause_tok_of[ref];
  // For example, in "WHERE a > 1 AND id IN (SELECT id FROM prev)" the reference lies in a query
  // frame whose clause is FROM. The loop takes the clause of its "(", which is the outer WHERE,
  // and stops at frame 0.
  while (!(l.frames[f].query && clause == Clause::Where)) {
    const Frame& frame = l.frames[f];
    // Dropping an operand of an expression group that has its own AND or OR would change which
    // rows the condition keeps.
    if (!frame.query && frame.has_and_or) unsafe(table, model_name);
    if (f == 0) unsafe(table, model_name);
    // The clause of the group's "(" token is the parent's clause around the whole group.
    clause = l.clause_of[frame.open];
    where = l.clause_tok_of[frame.open];
    f = frame.parent;
  }

  // The clause runs to the next clause of its query, the end of its group or
  // the end of the statement.
  const int depth = l.frames[f].depth;
  std::size_t end = where + 1;
  while (end < tokens.size()) {
    std::size_t g = l.frame_of[end];
    // A token of a shallower frame (such as the ")" closing the group that holds the WHERE) ends
    // the clause. So does a token of the same frame recorded under another clause token, meaning a
    // new clause keyword or a semicolon.
    if (l.frames[g].depth < depth || (g == f && l.clause_tok_of[end] != where)) break;
    ++end;
  }

  std::vector<Conjunct> conjuncts;
  std::size_t start = where + 1;
  std::size_t and_tok = kNone;
  int case_depth = 0;
  bool between = false;
  for (std::size_t j = where + 1; j < end; ++j) {
    // Only words of the WHERE's own frame split it; subqueries and groups stay whole inside one
    // operand.
    if (l.frame_of[j] != f || tokens[j].kind != TokenKind::Word) continue;
    std::string_view w = tokens[j].text(sql);
    if (equals_ci(w, "case")) {
      ++case_depth;
    } else if (equals_ci(w, "end") && case_depth > 0) {
      --case_depth;
    } else if (case_depth == 0 && equals_ci(w, "or")) {
      unsafe(table, model_name);
    } else if (case_depth == 0 && equals_ci(w, "between")) {
      between = true;
    } else if (case_depth == 0 && equals_ci(w, "and")) {
      if (between) {
        between = false;
        continue;
      }
      // An AND right after WHERE or right after another AND would leave an empty operand.
      if (j == start) unsafe(table, model_name);
      conjuncts.push_back({start, j - 1});
      // The first AND's own spelling joins the kept operands, keeping its case.
      if (and_tok == kNone) and_tok = j;
      start = j + 1;
    }
  }
  // A trailing AND leaves nothing after it.
  if (start >= end) unsafe(table, model_name);
  conjuncts.push_back({start, end - 1});

  std::size_t cut_begin = tokens[where].begin;
  std::size_t cut_end = tokens[end - 1].end;
  std::string replacement;
  // For example, "WHERE a = 1 and b IN (SELECT x FROM prev) AND c" becomes "WHERE a = 1 and c".
  // The text between the kept operands is rebuilt with single spaces.
  if (conjuncts.size() > 1) {
    std::string joiner = " " + std::string(tokens[and_tok].text(sql)) + " ";
    replacement = std::string(tokens[where].text(sql));
    bool first = true;
    for (const Conjunct& c : conjuncts) {
      if (ref >= c.first && ref <= c.last) continue;
      replacement += first ? " " : joiner;
      first = false;
      replacement += sql.substr(tokens[c.first].begin, tokens[c.last].end - tokens[c.first].begin);
    }
  } else if (cut_begin > 0 && cut_end < sql.size() && !is_space(sql[cut_begin - 1]) &&
             !is_space(sql[cut_end])) {
    replacement = " ";  // keeps the neighbours apart
  }
  text = std::string(sql.substr(0, cut_begin)) + replacement + std::string(sql.substr(cut_end));
  return true;
}

}  // namespace

std::string strip_stale_filter(std::string_view sql, std::string_view table,
                               std::string_view model_name) {
  std::string text(sql);
  // Every step removes at least one reference, so this ends.
  while (strip_one(text, table, model_name)) {
  }
  return text;
}

}  // namespace quorix::core
