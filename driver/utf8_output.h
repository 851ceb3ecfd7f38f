// UTF-8 on standard output and standard error.
//
// Everything VELMSQL writes is CP932 text.  Under VELM_ENCODING=UTF-8 the
// program's stdout and stderr are replaced by streams that convert what is
// written to UTF-8 on its way to the same descriptors, so every printf,
// fwrite and report of the program reaches the user in UTF-8 without the
// writers knowing.  Bytes that are not CP932 (the raw bytes of a "bin"
// column) pass unchanged.  A failed write of the descriptor makes the
// stream fail as the original stream would (ferror), so the run sees it.
#pragma once

namespace velm {

// Replaces stdout and stderr by converting streams.  False (and nothing
// replaced) when the C library cannot convert CP932 to UTF-8.
// REQUIRES: not already converting.
[[nodiscard]] bool ConvertStandardStreamsToUtf8();

// Flushes the converting streams and puts the original stdout and stderr
// back; returns false when a write failed on the way.  Does nothing (and
// returns true) when the streams are not converting.
[[nodiscard]] bool RestoreStandardStreams();

}  // namespace velm
