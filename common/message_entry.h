// MessageEntry: one message text of the system, kept both as written in the
// source (UTF-8) and as the CP932 bytes the programs print.  The tables of
// these entries are generated from the *.msg files at build time; tests walk
// them to check every conversion against an independent converter.
#pragma once

#include <string_view>

namespace velm {

struct MessageEntry {
  std::string_view name;
  std::string_view utf8;
  std::string_view cp932;
};

}  // namespace velm
