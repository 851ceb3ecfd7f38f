// Opens table files of any content: the input is a container of file images
// of a table t, written into the sandbox, which then goes through TALVOR's
// statistics and through SELECT (a scan, an index search, ORDER BY, OR),
// INSERT, UPDATE, DELETE and CREATE INDEX, each statement a run of its own
// so that one refused statement does not keep the others from running.
//
// Container: records of one kind byte, a 16-bit little-endian length and
// that many bytes (cut short at the end of the input).  The kind modulo 13
// names the file: 0 "t.scm", 1 "t.bmp", 2 "t.dat", 3 to 12 "t.ix0" to
// "t.ix9"; a later record for the same file replaces an earlier one.
// fuzz/make_table_seeds.py builds seeds from tables that VELMSQL made.
//
// Damaged files must give errors, never a crash, a sanitizer report or a
// leak; nothing may stay open, nothing be written outside the sandbox, and
// no write may put a file far beyond the end it had (a damaged header or
// node must not send a write to a huge offset).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/sandbox.h"
#include "fuzz/velmsql_run.h"
#include "stat/report.h"
#include "storage/schema.h"

namespace {

using velm::fuzz::Check;
using velm::fuzz::RunScript;
using velm::fuzz::Sandbox;

// How far a file may grow in one input: an INSERT adds eight records of at
// most 65535 bytes to the data file and a few blocks to each index file.
constexpr std::uintmax_t kGrowthLimit = 1 << 20;

std::map<std::string, std::string> Unpack(std::string_view input) {
  static const char* const kNames[] = {"t.scm", "t.bmp", "t.dat", "t.ix0", "t.ix1",
                                       "t.ix2", "t.ix3", "t.ix4", "t.ix5", "t.ix6",
                                       "t.ix7", "t.ix8", "t.ix9"};
  std::map<std::string, std::string> files;
  while (input.size() >= 3) {
    const auto kind = static_cast<unsigned char>(input[0]);
    const std::size_t length = static_cast<unsigned char>(input[1]) |
                               static_cast<std::size_t>(static_cast<unsigned char>(input[2])) << 8;
    input.remove_prefix(3);
    const std::string_view bytes = input.substr(0, length);
    input.remove_prefix(bytes.size());
    files[kNames[kind % 13]] = std::string(bytes);
  }
  return files;
}

// A name or value that the tokenizer keeps as one word: printable ASCII
// without blanks, quotes or the one-byte tokens.
bool IsWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c > '~' ||
        std::string_view("!\"#$%&'()=-`^|{}[]~@*+;?.,<>\\Q").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The bytes of a field usable inside a quoted value: up to the first byte
// that the statement reader or the tokenizer would treat specially.
std::string QuotableValue(std::string_view field) {
  std::string value;
  for (char c : field) {
    if (c == '\0' || c == '"' || c == '\\' || c == ';' || c == '#' || c == '\n' || c == '\r' ||
        static_cast<unsigned char>(c) >= 0x80 || value.size() >= 20) {
      break;
    }
    value.push_back(c);
  }
  return value;
}

struct Column {
  std::string name;
  int offset = 0;
  int length = 0;
};

// The statements run against the table, built from its schema (when it
// reads) so that they name its columns and look for a value it holds.
std::vector<std::string> Statements(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out = {"select * from t"};
  velm::SchemaPtr schema(velm::SchemaRead("t"));
  if (schema == nullptr) return out;
  std::vector<Column> columns;
  for (int i = 0; i < schema->columnCount; ++i) {
    const velm::ColumnDef& c = *schema->columns[i];
    columns.push_back({std::string(c.nameView()), c.offset, c.length});
  }
  int keyColumn = schema->indexCount > 0 ? schema->indexes[0]->keyColumns[0] : 0;
  if (keyColumn < 0 || keyColumn >= schema->columnCount) keyColumn = 0;
  const Column& key = columns[static_cast<std::size_t>(keyColumn)];
  const Column& last = columns.back();
  std::string value;
  if (auto data = files.find("t.dat"); data != files.end()) {
    value = QuotableValue(std::string_view(data->second)
                              .substr(std::min<std::size_t>(data->second.size(),
                                                            static_cast<std::size_t>(key.offset)),
                                      static_cast<std::size_t>(key.length)));
  }
  std::string values;
  for (const Column& c : columns) {
    values += values.empty() ? "\"" : ", \"";
    values += (value + "z").substr(0, static_cast<std::size_t>(c.length)) + "\"";
  }
  out.push_back("insert into t values (" + values + ")");
  out.push_back("insert into t values (" + values + ")");
  if (!IsWord(key.name) || !IsWord(last.name)) return out;
  const std::string k = key.name;
  const std::string n = std::to_string(schema->indexCount);
  const std::string n1 = std::to_string(schema->indexCount + 1);
  const std::string where = " where " + k + " = \"" + value + "\"";
  out.insert(out.end(), {
                            "select * from t" + where,
                            "select " + k + ", " + last.name + " from t where " + k + " >= \"" +
                                value + "\" order by " + k + " desc, " + last.name,
                            "select * from t where " + k + " matches \".\" or " + last.name +
                                " = \"" + value + "\"",
                            "update t set " + last.name + " = (\"u\")" + where,
                            "update t set " + k + " = (\"" + value + "\")",
                            "delete from t" + where,
                            "create unique index " + n + " on t (" + k + ")",
                            "create index " + n1 + " on t (" + last.name + ", " + k + ")",
                            "select * from t where " + last.name + " = \"u\"",
                        });
  return out;
}

void Talvor() {
  std::ostringstream out;
  std::ostringstream err;
  const std::vector<std::string> args{"t"};
  (void)velm::Report(out, err).Run(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::map<std::string, std::string> files =
      Unpack(std::string_view(reinterpret_cast<const char*>(data), size));
  Sandbox& sandbox = Sandbox::Get();
  sandbox.Clear();
  for (const auto& [name, bytes] : files) sandbox.WriteFile(name, bytes);
  {
    Sandbox::Input in(sandbox);
    Talvor();
    for (const std::string& statement : Statements(files)) (void)RunScript(statement, {"-dna"});
    Talvor();
  }
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.db())) {
    auto it = files.find(entry.path().filename().string());
    const std::uintmax_t before = it == files.end() ? 0 : it->second.size();
    Check(entry.file_size() <= before + kGrowthLimit, "a file grew far beyond its end");
  }
  return 0;
}
