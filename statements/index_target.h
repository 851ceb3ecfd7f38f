// The part of CREATE INDEX and DROP INDEX that names an index of a table:
// "index <number> on <table>", the number read by its leading digits.
#pragma once

#include "common/status.h"
#include "driver/tokenizer.h"
#include "statements/table_name.h"
#include "statements/token_number.h"

namespace velm {

struct IndexTarget {
  int number = 0;                // 0 to 9
  const Token* table = nullptr;  // the table name token
};

// Reads "index <number> on <table>" from the token `index` on.  kSyntax when
// a word is missing or different, the number is above 9 or the table name
// is not whole (see TableNameIsWhole).
[[nodiscard]] inline Status ParseIndexTarget(const Token* index, IndexTarget* target) {
  if (!TokenIs(index, "index") || index->next == nullptr) return status::kSyntax;
  const Token* numberToken = index->next;
  const std::int64_t number = LeadingNumber(numberToken->view());
  if (number > 9) return status::kSyntax;
  const Token* on = numberToken->next;
  if (!TokenIs(on, "on") || on->next == nullptr) return status::kSyntax;
  if (!TableNameIsWhole(on->next)) return status::kSyntax;
  target->number = static_cast<int>(number);
  target->table = on->next;
  return status::kOk;
}

}  // namespace velm
