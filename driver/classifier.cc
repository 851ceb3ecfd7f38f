#include "driver/classifier.h"

#include "driver/tokenizer.h"

namespace velm {
namespace {

const Token* FindWord(const Token* from, std::string_view word) {
  while (from != nullptr && !TokenIs(from, word)) from = from->next;
  return from;
}

// A query names "select" and "from" in either order (`first` is the leading
// word, `second` the one searched after it), then maybe "order by".
StatementKind ClassifyQuery(const Token* head, std::string_view second) {
  const Token* found = FindWord(head->next, second);
  if (found == nullptr) return StatementKind::Unrecognized;
  const Token* order = FindWord(found->next, "order");
  if (order == nullptr) return StatementKind::Select;
  return TokenIs(order->next, "by") ? StatementKind::SelectOrdered : StatementKind::Unrecognized;
}

StatementKind Classify(const Token* head) {
  const Token* second = head->next;
  if (TokenIs(head, "create")) {
    if (TokenIs(second, "table")) return StatementKind::CreateTable;
    if (TokenIs(second, "index")) return StatementKind::CreateIndex;
    if (TokenIs(second, "unique") && TokenIs(second->next, "index")) {
      return StatementKind::CreateIndex;
    }
    return StatementKind::Unrecognized;
  }
  if (TokenIs(head, "insert")) {
    return TokenIs(second, "into") ? StatementKind::Insert : StatementKind::Unrecognized;
  }
  if (TokenIs(head, "update")) return StatementKind::Update;
  if (TokenIs(head, "delete")) {
    return TokenIs(second, "from") ? StatementKind::Delete : StatementKind::Unrecognized;
  }
  if (TokenIs(head, "drop")) {
    if (TokenIs(second, "index")) return StatementKind::DropIndex;
    if (TokenIs(second, "table")) return StatementKind::DropTable;
    return StatementKind::Unrecognized;
  }
  if (TokenIs(head, "select")) return ClassifyQuery(head, "from");
  if (TokenIs(head, "from")) return ClassifyQuery(head, "select");
  return StatementKind::Unrecognized;
}

}  // namespace

StatementKind ClassifyStatement(std::string_view text) {
  // The list is kept for the executor of the statement, which tokenizes the
  // same text next.
  const Token* tokens = TokenizeAndKeep(text);
  if (tokens == nullptr) return StatementKind::Unrecognized;
  return Classify(tokens);
}

}  // namespace velm
