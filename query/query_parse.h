// Query text parser: cuts the text of a SELECT into its four lists, the table
// names of the FROM clause, the column names of the select list, the WHERE
// expression as a flat list of tokens, and the ORDER BY column names with a
// descending flag each.  It checks the shape of the lists only; names,
// operators and values are resolved by the query engine.
//
// The text is not read from start to end.  Each clause keyword is looked for
// anywhere in the text by KeywordFind (lower-case form first, then upper case;
// see query_keyword.h) and the list after it is read; a list ends at the end
// of the text or at a word that IsKeyword recognises (letter case ignored).
//
//  - Select, from and ORDER BY lists are cut at blanks (tab, line feed,
//    carriage return, space) and commas; empty entries between commas are
//    skipped; a trailing comma, a keyword after a comma or any other word
//    after an entry is refused.  The first entry of a list is never tested
//    against the keywords.  The sole select entry "*" means all columns and
//    gives an empty selectNames.
//  - An ORDER BY entry followed by a prefix of "desc" ("d" ... "desc", any
//    letter case) is descending.  The list starts after the first "by" that
//    follows "order"; the text between them is skipped.
//  - WHERE tokens come in groups of four: column, operator, value,
//    connective (the last group has none).  A column name ends at a blank or
//    one of "=<>!"; the operator is a run of those characters or else a word
//    up to a blank ("matches"); a value is a double-quoted run, quotes and
//    blanks included (no escape; an unclosed quote is refused), or a word up
//    to a blank.  The expression ends at the end of the text or at a keyword
//    token, and is accepted only after a complete group or a connective.
//    "where" with nothing after it gives no tokens.
//  - Each list holds at most 99 entries (WHERE: 99 tokens); the 100th entry
//    is refused.
//
// Mixed-case clause keywords: the search never finds "Where", "From",
// "Order" and the like, yet the case-blind test would end the list before
// them, so a condition, a sort or a select list the user wrote would vanish
// without a word.  Therefore a list that ends at a keyword written neither in
// all lower case nor in all upper case is refused, and the whole parse fails.
// Texts whose keywords are all lower case or all upper case (the texts that
// UPDATE and DELETE build among them) are unaffected, and so are mixed-case
// keyword words at which no list ends: a quoted WHERE value, the first entry
// of a list, a part of a longer word.
//
// The text is the whole view; a zero byte is an ordinary character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

struct ParsedQuery {
  std::vector<std::string> fromNames;    // table names in the order written
  std::vector<std::string> selectNames;  // empty = all columns ("*")
  std::vector<std::string> whereTokens;  // flat token list, groups of four
  std::vector<std::string> orderNames;
  std::vector<int> descending;  // parallel to orderNames
  // Where the WHERE reader stopped: the offset of the clause keyword that ended
  // the expression, or text.size() when it ran to the end of the text;
  // std::string_view::npos when the text has no WHERE clause.
  std::size_t whereEnd = std::string_view::npos;
  // Offset of the "order" keyword whose "by" starts the ORDER BY list
  // (npos when the text has none).
  std::size_t orderStart = std::string_view::npos;
};

// Returns the parse, or std::nullopt when a list is malformed or memory runs out.
// REQUIRES: nothing; any byte sequence is accepted as input.
// A caller that must not run a condition which stopped early (at a word that
// only looks like a keyword, as in 'where a = "1" and select = "2"') checks
// that whereEnd is npos, text.size() or orderStart.  When "where" is
// followed by no token at all, whereEnd is where the first token would have
// begun (the end of the text, or an operator character).
[[nodiscard]] std::optional<ParsedQuery> QueryParse(std::string_view text);

}  // namespace velm
