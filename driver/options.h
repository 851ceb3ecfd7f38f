// Command line of VELMSQL.  ParseOptions walks the arguments and sets the
// settings of Driver(): -f file, -v, -d[n[s]][a] with an optional delimiter
// argument, -nd, -h... and -?.  Option words compare without regard to the
// case of ASCII letters (except "-?"); later options override earlier ones.
#pragma once

#include <cstdio>

namespace velm {

inline constexpr int kOptionsGoOn = 0;
inline constexpr int kOptionsBad = 1;    // a message has been reported
inline constexpr int kOptionsHelp = -1;  // the usage text has been printed

// REQUIRES: argv[0..argc-1] stay valid for the whole run (the delimiter and
// the input file name point into them).
[[nodiscard]] int ParseOptions(int argc, char** argv);

// Writes the usage text to `stream`.
void PrintUsage(std::FILE* stream);

}  // namespace velm
