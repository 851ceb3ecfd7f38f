/*
 * Passes gathered text to a stream, converted under UTF-8; a failure sticks in failed_ and
 * surfaces when Finish returns.
 */
#include "csv/csv_sink.h"

namespace velm {

CsvSink::CsvSink(std::FILE* out, Encoding encoding) : out_(out) {
  if (encoding == Encoding::kUtf8) {
    toUtf8_ = std::make_unique<TextConverter>(TextConverter::Direction::kCp932ToUtf8);
    failed_ = !toUtf8_->ok();
  }
  // The spare 4096 bytes let text overshoot the limit before Commit without reallocating.
  text_.reserve(kPieceBytes + 4096);
}

void CsvSink::WritePiece(bool last) {
  std::string_view piece = text_;
  if (toUtf8_ != nullptr && !failed_) {
    converted_.clear();
    // CP932 to UTF-8 never refuses a byte: one that is not CP932 passes.
    static_cast<void>(toUtf8_->Convert(text_, &converted_, last));
    piece = converted_;
  }
  if (!failed_ && !piece.empty() &&
      std::fwrite(piece.data(), 1, piece.size(), out_) != piece.size()) {
    failed_ = true;
  }
  // Cleared even after a failure, so unwritable text does not pile up.
  text_.clear();
}

bool CsvSink::Finish() {
  WritePiece(true);
  if (std::fflush(out_) != 0 || std::ferror(out_) != 0) failed_ = true;
  return !failed_;
}

}  // namespace velm
