/*
 * Keeps two spellings of each keyword in tables indexed by keyword number, serving an exact
 * substring search and a whole-word comparison that folds ASCII letters only.
 */
#include "query/query_keyword.h"

namespace velm {

namespace {

constexpr std::string_view kLowerForms[] = {"select", "from", "where", "order", "by"};
constexpr std::string_view kUpperForms[] = {"SELECT", "FROM", "WHERE", "ORDER", "BY"};

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view KeywordText(QueryKeyword k) { return kLowerForms[k]; }

std::size_t KeywordFind(std::string_view text, std::size_t from, QueryKeyword k) {
  // A lower-case match wins even over an earlier upper-case one: in "FROM t, from" the search from
  // 0 gives 8.
  std::size_t at = text.find(kLowerForms[k], from);
  if (at == std::string_view::npos) at = text.find(kUpperForms[k], from);
  return at;
}

int IsKeyword(std::string_view word) {
  for (int k = 0; k < 5; ++k) {
    std::string_view form = kLowerForms[k];
    if (word.size() != form.size()) continue;
    std::size_t i = 0;
    while (i < word.size() && ToLower(word[i]) == form[i]) ++i;
    if (i == word.size()) return k;
  }
  return -1;
}

bool IsMixedCaseKeyword(std::string_view word) {
  int k = IsKeyword(word);
  // Testing k first keeps -1 from indexing the tables.
  return k >= 0 && word != kLowerForms[k] && word != kUpperForms[k];
}

}  // namespace velm
