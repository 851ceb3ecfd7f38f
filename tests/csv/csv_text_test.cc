#include "csv/csv_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm {
namespace {

using Fields = std::vector<std::string>;

// The records of `text` with the line each began on, up to the end or the
// first bad quote (then the last element is {"<bad>", field} at its line).
struct Read {
  std::vector<Fields> records;
  std::vector<long> lines;
};

Read ReadAll(std::string_view text) {
  Read read;
  CsvReader reader(text);
  Fields fields;
  for (;;) {
    const CsvReader::Result result = reader.Next(&fields);
    if (result == CsvReader::Result::kEnd) return read;
    if (result == CsvReader::Result::kBadQuote) {
      read.records.push_back({"<bad>", std::to_string(reader.badField())});
      read.lines.push_back(reader.line());
      return read;
    }
    read.records.emplace_back(fields.begin(), fields.begin() + reader.fieldCount());
    read.lines.push_back(reader.line());
  }
}

TEST(CsvReaderTest, RecordsFieldsAndLines) {
  struct Case {
    std::string_view text;
    std::vector<Fields> records;
    std::vector<long> lines;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, {1, 2}},
      {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}, {1, 2}},  // LF; no line end at the end
      {"\r\n\n", {{""}, {""}}, {1, 2}},                // empty lines are one empty field
      {"a,\r\n,", {{"a", ""}, {"", ""}}, {1, 2}},
      {"\"x,y\",\"say \"\"hi\"\"\"\r\nz\r\n", {{"x,y", "say \"hi\""}, {"z"}}, {1, 2}},
      {"\"two\r\nlines\",\"and\nmore\"\r\nnext\r\n",
       {{"two\r\nlines", "and\nmore"}, {"next"}},
       {1, 4}},
      {"\"\",\"\"\r\n", {{"", ""}}, {1}},
      {"a\rb,c\r\r\n", {{"a\rb", "c\r"}}, {1}},  // a CR without LF is data
      {"\"q\"", {{"q"}}, {1}},
      // CP932 trail bytes are 0x40 and above: never a comma, quote or line end.
      {"\x95\x5C,\x83\x5C\r\n", {{"\x95\x5C", "\x83\x5C"}}, {1}},
  };
  for (const Case& c : cases) {
    const Read read = ReadAll(c.text);
    EXPECT_EQ(read.records, c.records) << c.text;
    EXPECT_EQ(read.lines, c.lines) << c.text;
  }
}

TEST(CsvReaderTest, MisplacedQuotesNameTheirField) {
  struct Case {
    std::string_view text;
    long line;
    int field;
  };
  const Case cases[] = {
      {"a,b\"c\r\n", 1, 2},                  // a quote inside an unquoted field
      {"ok\r\n\"a\"b,c\r\n", 2, 1},          // text after the closing quote
      {"ok\r\n\"a\nb\"\r\nx,\"open", 4, 2},  // never closed
      {"\"a\"\rb", 1, 1},                    // a CR after the quote that is no line end
  };
  for (const Case& c : cases) {
    const Read read = ReadAll(c.text);
    ASSERT_FALSE(read.records.empty()) << c.text;
    EXPECT_EQ(read.records.back(), (Fields{"<bad>", std::to_string(c.field)})) << c.text;
    EXPECT_EQ(read.lines.back(), c.line) << c.text;
  }
}

TEST(CsvFieldTest, QuotedOnlyWhenNeeded) {
  struct Case {
    std::string_view field;
    bool quote;
    std::string_view written;
  };
  const Case cases[] = {
      {"plain text", false, "plain text"},
      {"", false, ""},
      {"", true, "\"\""},
      {"a,b", false, "\"a,b\""},
      {"say \"hi\"", false, "\"say \"\"hi\"\"\""},
      {"\"", false, "\"\"\"\""},
      {"cr\r", false, "\"cr\r\""},
      {"lf\n", false, "\"lf\n\""},
      {"\x95\x5C", false, "\x95\x5C"},
  };
  for (const Case& c : cases) {
    std::string out = "x,";
    AppendCsvField(c.field, c.quote, &out);
    EXPECT_EQ(out, "x," + std::string(c.written)) << c.field;
  }
}

}  // namespace
}  // namespace velm
