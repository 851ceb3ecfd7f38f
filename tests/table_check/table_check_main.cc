// table_check TABLE...: checks each table's files (table_check.h), prints
// one line per table, "TABLE: sound", "TABLE: absent (why)" or
// "TABLE: damaged (why)", and exits with 0 when every table is sound, 3 when
// none is damaged but one is absent, 1 when one is damaged, 2 on a bad
// command line.
#include <cstdio>

#include "tests/table_check/table_check.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: table_check TABLE...\n");
    return 2;
  }
  int result = 0;
  for (int i = 1; i < argc; ++i) {
    const velm::testing::TableCheck check = velm::testing::CheckTable(argv[i]);
    if (check.state == velm::testing::TableState::kSound) {
      std::printf("%s: sound\n", argv[i]);
    } else if (check.state == velm::testing::TableState::kDamaged) {
      std::printf("%s: damaged (%s)\n", argv[i], check.reason.c_str());
      result = 1;
    } else if (check.state == velm::testing::TableState::kAbsent) {
      std::printf("%s: absent (%s)\n", argv[i], check.reason.c_str());
      if (result == 0) result = 3;
    }
  }
  return result;
}
