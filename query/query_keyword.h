// Clause keywords of a query text: "select", "from", "where", "order" and
// "by", numbered 0 to 4, and the two ways the parser looks at them.
//
//  - KeywordFind is a plain substring search: the lower-case form anywhere
//    from a position, else the upper-case form.  It finds a keyword inside a
//    longer word or a quoted value, and it never finds a mixed-case form
//    ("Where").
//  - IsKeyword tests one whole word without regard to letter case.
//
// Only these five words are keywords; "and", "or", "desc" and the operators
// are not.
#pragma once

#include <cstddef>
#include <string_view>

namespace velm {

enum QueryKeyword : int {
  kKeywordSelect = 0,
  kKeywordFrom = 1,
  kKeywordWhere = 2,
  kKeywordOrder = 3,
  kKeywordBy = 4,
};

// The lower-case form of keyword `k`.
// REQUIRES: 0 <= k <= 4.
std::string_view KeywordText(QueryKeyword k);

// Returns the offset of the first occurrence of the lower-case form of `k` in
// text[from..], or failing that of its upper-case form; npos when neither
// occurs.  The whole view is searched (zero bytes included).
// REQUIRES: from <= text.size().
[[nodiscard]] std::size_t KeywordFind(std::string_view text, std::size_t from, QueryKeyword k);

// Returns the number of the keyword that `word` equals without regard to
// letter case, or -1.
[[nodiscard]] int IsKeyword(std::string_view word);

// True when `word` is a keyword (IsKeyword >= 0) written neither all in lower
// case nor all in upper case, such as "Where" or "oRDER".
[[nodiscard]] bool IsMixedCaseKeyword(std::string_view word);

}  // namespace velm
