/*
 * Checks the SQL text helpers: the lexer's token kinds, the quoted and bare forms of a relation
 * name, whole-name replacement and lookup, and removal of a stale-data filter from a WHERE clause.
 */
#include <stdexcept>

#include "check.hpp"
#include "quorix/core/errors.hpp"
#include "quorix/core/relation_text.hpp"
#include "quorix/core/sql_lexer.hpp"
#include "quorix/core/stale_filter.hpp"

using namespace quorix::core;

// Yields one token each for select, the E string with its escaped quote, the dollar string whose
// $y$ and ) are content, 'it''s', the quoted "q""x" and the backtick `b`; both comments are
// skipped, including the nested block one.
CHECK_CASE(lexer_skips_literals_and_comments) {
  const char* sql =
      "select E'a\\'b' , $x$ ) $y$ $x$, 'it''s' /* a /* b */ c */ \"q\"\"x\" -- z\n`b`";
  std::string kinds;
  for (const Token& t : lex_sql(sql)) {
    switch (t.kind) {
      case TokenKind::Word:
        kinds += 'w';
        break;
      case TokenKind::String:
        kinds += 's';
        break;
      case TokenKind::Quoted:
        kinds += 'q';
        break;
      case TokenKind::Backtick:
        kinds += 'b';
        break;
      case TokenKind::Comma:
        kinds += ',';
        break;
      default:
        kinds += '?';
    }
  }
  check::equal(kinds, "ws,s,sqb", "token kinds");
}

CHECK_CASE(forms_in_standard_order) {
  auto forms = relation_forms("db", "s", "t");
  check::equal(forms.size() == 4 ? forms[0] + " " + forms[1] + " " + forms[2] + " " + forms[3] : "",
               "\"db\".\"s\".\"t\" db.s.t \"s\".\"t\" s.t", "three-part");
  check::equal(std::to_string(relation_forms(std::nullopt, "s", "t").size()), "2", "two-part");
  check::equal(std::to_string(relation_forms("db", "", "t").size()), "0", "no schema");
}

CHECK_CASE(whole_names_only) {
  // Only a standalone s.t is replaced, including as the prefix of s.t.c; s.t_x, x.s.t, the string
  // literal and the comment are left alone.
  std::string sql = "select s.t.c from s.t join s.t_x on 1 join x.s.t on 1 where 's.t' = 1 -- s.t";
  check::equal(replace_whole_names(sql, {{"s.t", "T"}}),
               "select T.c from T join s.t_x on 1 join x.s.t on 1 where 's.t' = 1 -- s.t",
               "replace");
  WholeNameIndex index(sql);
  check::equal(index.contains("s.t") && !index.contains("s.t_") && !index.contains("t") ? "y" : "n",
               "y", "index");
}

CHECK_CASE(stale_filter_keeps_other_clauses) {
  // The AND conjunct that compares with a subquery on m is removed and the rest kept; under OR it
  // cannot be removed alone, so a RuntimeFailure is raised.
  check::equal(
      strip_stale_filter("select * from a where x = 1 and y > (select max(y) from m) order by 1",
                         "m", "model"),
      "select * from a where x = 1 order by 1", "strip");
  bool raised = false;
  try {
    strip_stale_filter("select * from a where x = 1 or y > (select max(y) from m)", "m", "model");
  } catch (const RuntimeFailure&) {
    raised = true;
  }
  check::equal(raised ? "raised" : "not raised", "raised", "or");
}

CHECK_CASE(one_name_at_a_time) {
  std::string sql =
      "select \"raw\".\"orders\".id from \"raw\".\"orders\" join x.\"raw\".\"orders\" on 1";
  check::equal(replace_whole_names(sql, "\"raw\".\"orders\"", "T"),
               "select T.id from T join x.\"raw\".\"orders\" on 1", "replace");
  auto positions = whole_name_positions(sql, "\"raw\".\"orders\"");
  // Positions are byte offsets: 7 follows select and a space, and 30 follows the first name, .id
  // and from.
  check::equal(positions.size() == 2
                   ? std::to_string(positions[0]) + "," + std::to_string(positions[1])
                   : "",
               "7,30", "positions");
  check::equal(contains_whole_name(sql, "") ? "found" : "not found", "not found", "empty name");
}
