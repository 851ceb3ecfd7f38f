// Statement tokenizer: splits a statement text into a singly linked list of
// Tokens, the view of a statement that the classifier and the statement
// executors work on.
//
//  - Whitespace (tab, line end, carriage return, blank) separates tokens and
//    is dropped.
//  - Each of the 28 bytes ! " # $ % & ' ( ) = - ` ^ | { } [ ] ~ @ * + ; ? . , < >
//    is a token of its own.  Everything else (letters, digits, "_", "/", ":",
//    the backslash, bytes from 0x80 up) is word material; a word is the
//    longest run of it.
//  - A double quote opens a quoted run: the bytes up to the next double
//    quote (whitespace included) form one token, and the closing quote is a
//    token again.  There is no escape; an unclosed quote runs to the end.
//  - Shift-JIS: a first byte (0x81-0x9F, 0xE0-0xFC) and the byte after it
//    are one character, never split; the second byte is never whitespace,
//    punctuation or a quote.
//
// Each Token is one PageAlloc block that also holds the Token's text.  The caller
// of Tokenize owns the list and releases it with FreeTokens, most simply by
// holding it in a TokenList.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/shift_jis.h"

namespace velm {

struct Token {
  char* text;            // zero-terminated copy of the token's bytes (in the token's block)
  std::size_t length;    // number of bytes in `text`, without the zero
  const char* position;  // where the token begins in the tokenized text
  Token* next;           // the following token, or nullptr

  std::string_view view() const { return {text, length}; }
};

// Returns the first token of `text`, or nullptr when the text holds no token
// or a block could not be allocated (then nothing stays allocated).
// `position` fields point into `text`, so they are valid only as long as the
// text is unchanged.
[[nodiscard]] Token* Tokenize(std::string_view text);

// Tokenizes `text` as Tokenize does and keeps the list for the next
// Tokenize of the very same text (the same bytes at the same address), which
// takes the list over instead of tokenizing again: the classifier reads a
// statement this way, and the statement's executor then gets and owns the
// same list.  The result may be read until the next TokenizeAndKeep or until
// the list is taken over; the caller never frees it.  nullptr as Tokenize.
[[nodiscard]] const Token* TokenizeAndKeep(std::string_view text);

// Releases every token of the list starting at `first`, with its text.
// nullptr is accepted.
void FreeTokens(Token* first);

struct TokenListDeleter {
  void operator()(Token* first) const { FreeTokens(first); }
};

// Owner of a whole token list: released on every path.
using TokenList = std::unique_ptr<Token, TokenListDeleter>;

// True if the token exists and reads `word` with ASCII letters compared
// without case.
bool TokenIs(const Token* token, std::string_view word);

// True if the token exists and equals `text` byte for byte.
bool TokenEquals(const Token* token, std::string_view text);

// True if the token is a word: its first byte is neither punctuation that
// forms a token of its own nor a double quote.  False for nullptr.
bool TokenIsWord(const Token* token);

// True if `next` begins right where `token` ends, with no whitespace
// between them (the two were written as one run of text).
bool TokensAdjoin(const Token* token, const Token* next);

}  // namespace velm
