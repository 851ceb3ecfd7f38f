// The table name of a statement that takes it from its tokens (CREATE
// TABLE, CREATE INDEX, INSERT, DROP INDEX, DROP TABLE).
//
// The tokenizer splits a written name at every punctuation byte, so
// "data.old/t" arrives as the tokens data, ".", "old/t" and "../t" as ".",
// ".", "/t".  Acting on the first token alone would reach the files of a
// different table than the one written, so such a name is refused whole:
// the statement then fails with the syntax status before any file is
// touched.  A table in another directory is named by a path without dots
// ("archive/t", "/srv/velm/t").
#pragma once

#include <string_view>

#include "common/shift_jis.h"
#include "driver/tokenizer.h"
#include "storage/table_file_name.h"

namespace velm {

// True if every first byte of a double-byte character in `name` is followed
// by a byte that can be its second byte (0x40-0x7E, 0x80-0xFC).  A first
// byte before a blank or at the end would otherwise carry the blank, and
// whatever follows it, into the file name.
constexpr bool ShiftJisComplete(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!IsShiftJisLeadByte(c)) continue;
    if (i + 1 == name.size() || !IsShiftJisTrailByte(static_cast<unsigned char>(name[i + 1]))) {
      return false;
    }
    ++i;
  }
  return true;
}

// True if `name` is the whole table name as written: a word, not glued to
// a following token other than the "(" that may open a column or value
// list, with no zero byte and no incomplete double-byte character.
// False for nullptr.
inline bool TableNameIsWhole(const Token* name) {
  if (!TokenIsWord(name) || !NameIsStorable(name->view())) return false;
  if (!ShiftJisComplete(name->view())) return false;
  return !TokensAdjoin(name, name->next) || TokenEquals(name->next, "(");
}

}  // namespace velm
