// CsvSink: where an export writes its CSV text -- a stream, with the text
// converted from CP932 to UTF-8 on the way when the user's encoding is
// UTF-8.  The text is gathered and written in large pieces.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/text_encoding.h"

namespace velm {

class CsvSink {
 public:
  // REQUIRES: `out` stays open while the sink is used.
  CsvSink(std::FILE* out, Encoding encoding);
  CsvSink(const CsvSink&) = delete;
  CsvSink& operator=(const CsvSink&) = delete;

  // The text gathered so far, to append CP932 text to; Commit writes it
  // out once enough has gathered.
  std::string* text() { return &text_; }
  void Commit() {
    if (text_.size() >= kPieceBytes) WritePiece(false);
  }

  // Writes everything gathered and flushes the stream.  False when any
  // write failed (or the converter could not be set up).
  [[nodiscard]] bool Finish();

 private:
  static constexpr std::size_t kPieceBytes = std::size_t{1} << 16;
  void WritePiece(bool last);

  std::FILE* out_;
  std::unique_ptr<TextConverter> toUtf8_;  // nullptr: CP932 goes out as it is
  std::string text_;
  std::string converted_;
  bool failed_ = false;
};

}  // namespace velm
