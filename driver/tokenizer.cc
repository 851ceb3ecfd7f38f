#include "driver/tokenizer.h"

#include <array>
#include <cstring>
#include <new>

#include "common/ascii.h"
#include "common/page_alloc.h"

namespace velm {
namespace {

enum CharClass : unsigned char { kWord = 0, kSpace = 1, kSingle = 2 };

constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> classes{};
  for (unsigned char c : std::string_view("\t\n\r ")) classes[c] = kSpace;
  for (unsigned char c : std::string_view("!\"#$%&'()=-`^|{}[]~@*+;?.,<>")) classes[c] = kSingle;
  return classes;
}

constexpr std::array<unsigned char, 256> kClasses = MakeClasses();

// Length of the Shift-JIS character at `p`: 2 for a first byte with a byte
// after it, else 1.
std::size_t CharLength(const unsigned char* p, const unsigned char* end) {
  return (IsShiftJisLeadByte(*p) && p + 1 < end) ? 2 : 1;
}

// Length of the token at `p` (p < end).
std::size_t TokenLength(const unsigned char* p, const unsigned char* end, bool* quoted) {
  const unsigned char* q = p;
  if (!*quoted) {
    if (kClasses[*p] == kSingle) {
      if (*p == '"') *quoted = true;
      return 1;
    }
    while (q < end && (IsShiftJisLeadByte(*q) || kClasses[*q] == kWord)) q += CharLength(q, end);
  } else {
    if (*p == '"') {
      *quoted = false;
      return 1;
    }
    while (q < end && (IsShiftJisLeadByte(*q) || *q != '"')) q += CharLength(q, end);
  }
  return static_cast<std::size_t>(q - p);
}

// The list TokenizeAndKeep made last, with a copy of its text so that only
// the very same text takes it over.
struct KeptTokens {
  TokenList list;
  const char* data = nullptr;
  std::size_t size = 0;
  PageBlock copy;
};

KeptTokens& Kept() {
  static KeptTokens kept;
  return kept;
}

Token* TokenizeText(std::string_view text);

}  // namespace

const Token* TokenizeAndKeep(std::string_view text) {
  KeptTokens& kept = Kept();
  kept.list.reset();
  kept.data = nullptr;
  TokenList list(TokenizeText(text));
  if (list != nullptr && kept.copy.size() < text.size()) kept.copy = PageBlock(text.size());
  if (list != nullptr && kept.copy.size() >= text.size()) {
    std::memcpy(kept.copy.data(), text.data(), text.size());
    kept.data = text.data();
    kept.size = text.size();
    kept.list = std::move(list);
    return kept.list.get();
  }
  // No room for the copy: the list is not kept, and the caller reads it
  // until the next call.
  kept.list = std::move(list);
  return kept.list.get();
}

Token* Tokenize(std::string_view text) {
  KeptTokens& kept = Kept();
  if (kept.list != nullptr && kept.data == text.data() && kept.size == text.size() &&
      std::memcmp(kept.copy.data(), text.data(), text.size()) == 0) {
    kept.data = nullptr;
    return kept.list.release();
  }
  return TokenizeText(text);
}

namespace {

Token* TokenizeText(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  TokenList list;
  Token* last = nullptr;
  bool quoted = false;
  for (;;) {
    if (!quoted) {
      while (p < end && kClasses[*p] == kSpace) ++p;
    }
    if (p == end) break;
    std::size_t length = TokenLength(p, end, &quoted);
    // The token and its text share one block: the text follows the Token.
    void* block = PageAlloc(sizeof(Token) + length + 1);
    if (block == nullptr) return nullptr;  // `list` releases what was built
    Token* token = new (block) Token{};
    token->position = reinterpret_cast<const char*>(p);
    if (last == nullptr) {
      list.reset(token);
    } else {
      last->next = token;
    }
    last = token;
    token->text = reinterpret_cast<char*>(token + 1);
    std::memcpy(token->text, p, length);  // the block is zero-filled: text ends with 0
    token->length = length;
    p += length;
  }
  return list.release();
}

}  // namespace

void FreeTokens(Token* first) {
  while (first != nullptr) {
    Token* next = first->next;
    first->~Token();
    PageFree(first);
    first = next;
  }
}

bool TokenIs(const Token* token, std::string_view word) {
  return token != nullptr && EqualsIgnoreCase(token->view(), word);
}

bool TokenEquals(const Token* token, std::string_view text) {
  return token != nullptr && token->view() == text;
}

bool TokenIsWord(const Token* token) {
  return token != nullptr && token->length > 0 &&
         kClasses[static_cast<unsigned char>(token->text[0])] == kWord;
}

bool TokensAdjoin(const Token* token, const Token* next) {
  return token != nullptr && next != nullptr && token->position + token->length == next->position;
}

}  // namespace velm
