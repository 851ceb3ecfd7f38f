// IndexFailure: the non-local failure return of the index layer.
//
// Inner steps of the index engine never check or return I/O results: a
// failed open, seek, read, write or close throws IndexFailure with its kind.
// Each public entry point of the layer catches it and reports
// kIndexFailureBase + kind (101 open, 102 read, 103 write or close).
// The layer rolls nothing back itself: a changing statement keeps the bytes
// its writes overwrite (statement_journal.h) and the table layer undoes it.
#pragma once

#include "common/status.h"

namespace velm {

enum class FailureKind : int { kOpen = 1, kRead = 2, kWrite = 3 };

inline constexpr Status kIndexFailureBase = status::kKeyTooLong;  // 100

struct IndexFailure {
  FailureKind kind;
  Status code() const { return kIndexFailureBase + static_cast<int>(kind); }
};

[[noreturn]] inline void RaiseIndexFailure(FailureKind kind) { throw IndexFailure{kind}; }

// Runs `step` as the body of an entry point: returns 0 when it completes,
// or 100 + kind when it raised an IndexFailure.
template <class Step>
[[nodiscard]] Status RunIndexStep(Step&& step) {
  try {
    step();
    return status::kOk;
  } catch (const IndexFailure& failure) {
    return failure.code();
  }
}

}  // namespace velm
