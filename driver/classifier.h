// Statement classifier: names the kind of a statement from its first words,
// so that the driver can hand it to the runner of that kind.  Words are
// compared without regard to the case of ASCII letters; words inside quotes
// count like any other token.
#pragma once

#include <string_view>

namespace velm {

enum class StatementKind : int {
  Unrecognized = -1,  // anything else, no tokens, or no memory to tokenize
  CreateTable = 0,    // CREATE TABLE
  CreateIndex = 1,    // CREATE INDEX, CREATE UNIQUE INDEX
  Insert = 2,         // INSERT INTO
  Update = 3,         // UPDATE
  Delete = 4,         // DELETE FROM
  DropIndex = 5,      // DROP INDEX
  DropTable = 6,      // DROP TABLE
  Select = 7,         // SELECT ... FROM ... (or FROM ... SELECT ...) without ORDER BY
  SelectOrdered = 8,  // the same with ORDER BY
};

// Returns the kind of `text`.  The token list it builds is kept for the
// next Tokenize of the same text (TokenizeAndKeep).
[[nodiscard]] StatementKind ClassifyStatement(std::string_view text);

}  // namespace velm
