#include "query/query_parse.h"

#include <new>

#include "query/query_keyword.h"

namespace velm {

namespace {

constexpr std::size_t kNone = std::string_view::npos;
// A list may hold 99 entries; storing the 100th refuses it.
constexpr std::size_t kListLimit = 100;

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsItemSeparator(char c) { return IsBlank(c) || c == ','; }
bool IsOperatorChar(char c) { return c == '=' || c == '<' || c == '>' || c == '!'; }
bool IsNameEnd(char c) { return IsBlank(c) || IsOperatorChar(c); }

// Offset of the first character at or after `at` for which `stop` holds, or
// text.size().
template <typename Stop>
std::size_t RunEnd(std::string_view text, std::size_t at, Stop stop) {
  while (at < text.size() && !stop(text[at])) ++at;
  return at;
}

std::size_t SkipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// "d", "de", "des" or "desc" in any letter case.
bool IsDescendingMarker(std::string_view word) {
  static constexpr std::string_view kDesc = "desc";
  if (word.empty() || word.size() > kDesc.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDesc[i]) return false;
  }
  return true;
}

enum class ListStatus { kRead, kAbsent, kMalformed };

struct ListResult {
  ListStatus status;
  std::size_t end;  // where the list ended (kRead) or the start offset (kAbsent)
};

constexpr ListResult kMalformed{ListStatus::kMalformed, 0};

// How a reader ends at `word`, the next word after a complete entry: at the
// end of the text or at a keyword the list is complete; a mixed-case keyword
// or any other word makes it malformed.
ListResult EndAt(std::string_view word, std::size_t at) {
  if (word.empty()) return {ListStatus::kRead, at};
  if (IsKeyword(word) < 0 || IsMixedCaseKeyword(word)) return kMalformed;
  return {ListStatus::kRead, at};
}

// Reads the comma-separated list after keyword `k` (select, from or by),
// searched from `from`.  `descending`, when given, receives a flag per entry.
ListResult ReadList(std::string_view text, std::size_t from, QueryKeyword k,
                    std::vector<std::string>& names, std::vector<int>* descending) {
  names.clear();
  if (descending != nullptr) descending->clear();
  std::size_t at = KeywordFind(text, from, k);
  if (at == kNone) return {ListStatus::kAbsent, from};
  at = SkipBlanks(text, at + KeywordText(k).size());
  std::size_t end = RunEnd(text, at, IsItemSeparator);
  if (end == at) return kMalformed;
  for (;;) {
    names.emplace_back(text.substr(at, end - at));
    if (descending != nullptr) descending->push_back(0);
    if (names.size() >= kListLimit) return kMalformed;
    at = SkipBlanks(text, end);
    if (descending != nullptr) {
      end = RunEnd(text, at, IsItemSeparator);
      if (IsDescendingMarker(text.substr(at, end - at))) {
        descending->back() = 1;
        at = SkipBlanks(text, end);
      }
    }
    if (at < text.size() && text[at] == ',') {
      at = RunEnd(text, at, [](char c) { return !IsItemSeparator(c); });
      end = RunEnd(text, at, IsItemSeparator);
      if (end == at || IsKeyword(text.substr(at, end - at)) >= 0) return kMalformed;
      continue;
    }
    end = RunEnd(text, at, IsItemSeparator);
    return EndAt(text.substr(at, end - at), at);
  }
}

// Reads the WHERE expression after "where", searched from `from`, into
// `tokens`: groups of column, operator, value and connective.
ListResult ReadWhere(std::string_view text, std::size_t from, std::vector<std::string>& tokens) {
  tokens.clear();
  std::size_t at = KeywordFind(text, from, kKeywordWhere);
  if (at == kNone) return {ListStatus::kAbsent, from};
  at = SkipBlanks(text, at + KeywordText(kKeywordWhere).size());
  std::size_t end = RunEnd(text, at, IsNameEnd);
  if (end == at) return {ListStatus::kRead, at};
  for (;;) {
    tokens.emplace_back(text.substr(at, end - at));
    if (tokens.size() >= kListLimit) return kMalformed;
    at = SkipBlanks(text, end);
    switch (tokens.size() % 4) {
      case 1:  // operator: a run of operator characters, else a word
        end = RunEnd(text, at, [](char c) { return !IsOperatorChar(c); });
        if (end == at) end = RunEnd(text, at, IsBlank);
        break;
      case 2:  // value: a quoted run through its closing quote, else a word
        if (at < text.size() && text[at] == '"') {
          std::size_t close = text.find('"', at + 1);
          if (close == kNone) return kMalformed;
          end = close + 1;
        } else {
          end = RunEnd(text, at, IsBlank);
        }
        break;
      case 3:  // connective
        end = RunEnd(text, at, IsBlank);
        break;
      default:  // column name after a connective
        end = RunEnd(text, at, IsNameEnd);
        break;
    }
    std::string_view token = text.substr(at, end - at);
    if (!token.empty() && IsKeyword(token) < 0) continue;
    // The expression ends here: only after a complete group or a connective.
    std::size_t position = tokens.size() % 4;
    if (position != 3 && position != 0) return kMalformed;
    if (IsMixedCaseKeyword(token)) return kMalformed;
    return {ListStatus::kRead, at};
  }
}

}  // namespace

std::optional<ParsedQuery> QueryParse(std::string_view text) {
  try {
    ParsedQuery parsed;
    ListResult from = ReadList(text, 0, kKeywordFrom, parsed.fromNames, nullptr);
    if (from.status == ListStatus::kMalformed) return std::nullopt;

    ListResult select = ReadList(text, 0, kKeywordSelect, parsed.selectNames, nullptr);
    if (select.status == ListStatus::kMalformed) return std::nullopt;
    if (parsed.selectNames.size() == 1 && parsed.selectNames[0] == "*") parsed.selectNames.clear();
    std::size_t rest = select.end;

    ListResult where = ReadWhere(text, rest, parsed.whereTokens);
    if (where.status == ListStatus::kMalformed) return std::nullopt;
    if (where.status == ListStatus::kRead) parsed.whereEnd = where.end;
    rest = where.end;

    std::size_t order = KeywordFind(text, rest, kKeywordOrder);
    if (order == kNone) return parsed;
    ListResult by = ReadList(text, order, kKeywordBy, parsed.orderNames, &parsed.descending);
    if (by.status != ListStatus::kRead) return std::nullopt;
    parsed.orderStart = order;
    return parsed;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace velm
