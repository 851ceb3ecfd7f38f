// Runs whole statement scripts through the VELMSQL statement loop with the
// real runners, in a sandbox directory that holds, at the start of every
// input, two small tables: t (unique index on k, a second index on v and d)
// and u (index on k), a few rows each.
//
// An optional first line "#! <options>" gives command-line options (the
// display modes, -v, a delimiter; -f is dropped); being a comment, it is
// nothing to the statement reader.  The rest is the script.
//
// Every script must end without a crash, a sanitizer report or a leak, leave
// no file open and no work file behind, touch nothing outside the sandbox,
// and leave every table that still opens with indexes that agree with its
// rows (table_checks.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/sandbox.h"
#include "fuzz/table_checks.h"
#include "fuzz/velmsql_run.h"

namespace {

using velm::fuzz::Check;
using velm::fuzz::RunScript;
using velm::fuzz::Sandbox;

constexpr std::string_view kFixtureScript = R"(
create table t (k char(4), v char(8), d date(6), b bin(2));
create unique index 0 on t (k);
create index 1 on t (v, d);
insert into t values ("a1", "red", "200101", "xy");
insert into t values ("b2", "green", "199912", "\;");
insert into t values ("c3", "red", "200102", "");
insert into t (k, v, d) values ("d4", "blue", "200012");
insert into t values ("e5", "", "200101", "zz");
create table u (k char(4), w char(6));
create index 0 on u (k);
insert into u values ("a1", "one");
insert into u values ("c3", "three");
insert into u values ("c3", "drei");
insert into u values ("x9", "nine");
)";

// The fixture's files, made once by the fixture script.
const std::vector<std::pair<std::string, std::string>>& Fixture() {
  static const auto* files = [] {
    Sandbox& sandbox = Sandbox::Get();
    sandbox.Clear();
    {
      Sandbox::Input in(sandbox);
      Check(RunScript(kFixtureScript, {}) == 0, "the fixture script fails");
    }
    return new std::vector<std::pair<std::string, std::string>>(sandbox.ReadFiles());
  }();
  return *files;
}

// Splits the "#! " line into options; "-f" (a file to read) is dropped.
std::vector<std::string> Options(std::string_view& script) {
  std::vector<std::string> args;
  if (!script.starts_with("#!")) return args;
  std::size_t end = script.find('\n');
  std::string_view line = script.substr(2, end == script.npos ? script.npos : end - 2);
  script.remove_prefix(end == script.npos ? script.size() : end + 1);
  while (!line.empty() && args.size() < 4) {
    std::size_t start = line.find_first_not_of(' ');
    if (start == line.npos) break;
    line.remove_prefix(start);
    std::size_t stop = line.find(' ');
    std::string word(line.substr(0, stop));
    line.remove_prefix(stop == line.npos ? line.size() : stop);
    if (word == "-f" || word == "-F") continue;
    args.push_back(std::move(word));
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& fixture = Fixture();
  Sandbox& sandbox = Sandbox::Get();
  sandbox.Clear();
  for (const auto& [name, bytes] : fixture) sandbox.WriteFile(name, bytes);

  std::string_view script(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = Options(script);
  Sandbox::Input in(sandbox);
  (void)RunScript(script, args);
  velm::fuzz::CheckTablesAgree(sandbox.db());
  return 0;
}
