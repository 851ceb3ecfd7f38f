// Parses arbitrary bytes as a query text and checks what every accepted
// parse must satisfy; any byte sequence must either parse or be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "query/query_keyword.h"
#include "query/query_parse.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool HasItemSeparator(std::string_view s) { return s.find_first_of("\t\n\r ,") != s.npos; }

// A select, from or ORDER BY list: 1..99 non-empty entries without blanks
// or commas, none after the first a clause keyword.
void CheckList(const std::vector<std::string>& names) {
  Check(names.size() <= 99);
  for (std::size_t i = 0; i < names.size(); ++i) {
    Check(!names[i].empty() && !HasItemSeparator(names[i]));
    if (i > 0) Check(velm::IsKeyword(names[i]) < 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<velm::ParsedQuery> q = velm::QueryParse(text);
  if (!q) return 0;

  CheckList(q->fromNames);
  CheckList(q->selectNames);
  CheckList(q->orderNames);
  Check(!(q->selectNames.size() == 1 && q->selectNames[0] == "*"));
  Check(q->descending.size() == q->orderNames.size());
  for (int d : q->descending) Check(d == 0 || d == 1);

  // WHERE: at most 99 tokens, ending after a complete group or a connective;
  // no token is empty, and only a quoted value may hold a blank.
  const std::vector<std::string>& where = q->whereTokens;
  Check(where.size() <= 99);
  Check(where.size() % 4 == 0 || where.size() % 4 == 3);
  for (std::size_t i = 0; i < where.size(); ++i) {
    const std::string& t = where[i];
    Check(!t.empty());
    bool quoted = i % 4 == 2 && t.size() >= 2 && t.front() == '"' && t.back() == '"';
    if (!quoted) Check(t.find_first_of("\t\n\r ") == std::string::npos);
    if (i > 0) Check(velm::IsKeyword(t) < 0);
  }
  Check(q->whereEnd == std::string_view::npos || q->whereEnd <= text.size());
  if (q->whereEnd == std::string_view::npos) Check(where.empty());

  // The ORDER BY list exactly when an "order" keyword was found.
  Check(q->orderNames.empty() == (q->orderStart == std::string_view::npos));
  if (q->orderStart != std::string_view::npos) {
    std::string_view order = text.substr(q->orderStart, 5);
    Check(order == "order" || order == "ORDER");
    Check(q->whereEnd == std::string_view::npos || q->orderStart >= q->whereEnd);
  }

  // The parse has no side effects: a second parse gives the same result.
  std::optional<velm::ParsedQuery> again = velm::QueryParse(text);
  Check(again.has_value() && again->fromNames == q->fromNames &&
        again->selectNames == q->selectNames && again->whereTokens == where &&
        again->orderNames == q->orderNames && again->descending == q->descending &&
        again->whereEnd == q->whereEnd && again->orderStart == q->orderStart);
  return 0;
}
