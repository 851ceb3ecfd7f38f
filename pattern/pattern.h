// The "matches" pattern language: a small line-editor style regular
// expression over Shift-JIS text, with backslash-escaped groups "\(" "\)",
// alternation "\|", back references "\1".."\9" and word boundaries "\<" "\>".
//
// There is one current compiled pattern per process.  PatternCompile
// replaces it; PatternExecute tests a text against it.  Malformed patterns
// are never reported: every text compiles to something.
//
// REQUIRES: single-threaded use; no call is reentrant.
#pragma once

namespace velm {

// Compiles patternText into the current pattern.  nullptr or "" keeps the
// current pattern.  Compiling the text the current pattern was compiled from
// keeps the compiled form.  Returns nullptr on success, or the message text
// ("No previous regular expression" when there is nothing to keep, "Out of
// memory", after which there is no current pattern).
[[nodiscard]] const char* PatternCompile(const char* patternText);

// 1 if the current pattern matches somewhere in the zero-terminated text,
// else 0 (also 0 without a current pattern, and for an empty text).
// REQUIRES: text is nullptr or zero-terminated.
[[nodiscard]] int PatternExecute(const char* text);

}  // namespace velm
