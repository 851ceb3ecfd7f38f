/*
 * Checks reading, validating, editing and writing of schema files against images that a small
 * builder in the tests puts together byte by byte. Case tables of columns and indexes pass through
 * SchemaBytes into a file, and the reader must then either return a schema with the same values or
 * refuse it. The builder is itself compared with a hand-written image in the first test, and the
 * later tests rest on that. Faults are injected through process-wide switches, for allocations and
 * for file writes, so a test has to disarm or leave them before it goes on with normal work.
 */
#include "storage/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/page_alloc.h"
#include "tests/support/test_env.h"

namespace velm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ReadFileBytes;
using testing::ScopedTempDir;
using testing::WriteFileBytes;

// Appends the low 16 bits of v, low byte first. Negative values come out in two's complement, so
// -1 is stored as FF FF and 357 (0x165) as 65 01.
void Put16(Bytes& b, std::int64_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// One column record before encoding. The numbers may lie outside what a valid schema allows, since
// the tests need bad types, offsets and lengths in the file as well.
struct Col {
  std::string name;
  std::int64_t type, offset, length;
};
// keyCount is independent of keys.size(), so a case can claim 11 or -1 keys while listing one or
// none.
struct Idx {
  std::int64_t duplicatesAllowed, keyCount;
  std::vector<std::int64_t> keys;
};

// A schema file image with the counts taken from the lists.
Bytes SchemaBytes(const std::vector<Col>& cols, const std::vector<Idx>& idxs) {
  Bytes b;
  Put16(b, static_cast<std::int64_t>(cols.size()));
  Put16(b, static_cast<std::int64_t>(idxs.size()));
  for (const Col& c : cols) {
    // The name field is padded with zeros to 40 bytes. A name of 40 bytes leaves no room for a
    // zero, and the next byte in the image is then the low byte of the type.
    Bytes name(40, 0);
    std::memcpy(name.data(), c.name.data(), std::min<std::size_t>(c.name.size(), 40));
    b.insert(b.end(), name.begin(), name.end());
    Put16(b, c.type);
    Put16(b, c.offset);
    Put16(b, c.length);
  }
  for (const Idx& i : idxs) {
    Put16(b, i.duplicatesAllowed);
    Put16(b, i.keyCount);
    // Ten key slots are written whatever keyCount says, the unlisted ones as 0, which keeps each
    // index record at 24 bytes: two for the flag, two for the count and twenty for the slots.
    for (int k = 0; k < 10; ++k) Put16(b, k < static_cast<int>(i.keys.size()) ? i.keys[k] : 0);
  }
  return b;
}

// The example table: id char(10), birthday date, unique index on id.
const std::vector<Col> kExampleCols = {{"id", 0, 0, 10}, {"birthday", 2, 10, 6}};
const std::vector<Idx> kExampleIdx = {{0, 1, {0}}};

class SchemaTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
};

TEST_F(SchemaTest, ReadsTheExampleSchemaFile) {
  // 4 header bytes, two column records of 46 bytes and one index record of 24 bytes make 120.
  Bytes expected(120, 0);
  const auto put = [&expected](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), expected.begin() + at);
  };
  put(0, {0x02, 0x00, 0x01, 0x00});  // 2 columns, 1 index
  put(4, {'i', 'd'});                // id char(10) at 0
  // Type, offset and length follow the 40 name bytes, so the first column ends at 4 + 46 = 50,
  // where the second begins.
  put(4 + 40, {0x00, 0x00, 0x00, 0x00, 0x0A, 0x00});
  put(50, {'b', 'i', 'r', 't', 'h', 'd', 'a', 'y'});  // birthday date(6) at 10
  put(50 + 40, {0x02, 0x00, 0x0A, 0x00, 0x06, 0x00});
  put(96, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00});                // unique index on column 0
  ASSERT_EQ(SchemaBytes(kExampleCols, kExampleIdx), expected);  // the test's own builder

  WriteFileBytes("t.scm", expected);
  // SchemaRead takes the table name and adds the extension itself; SchemaReadFile below takes the
  // complete file name.
  SchemaPtr schema(SchemaRead("t"));
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->columnCount, 2);
  EXPECT_EQ(schema->indexCount, 1);
  EXPECT_STREQ(schema->columns[0]->name, "id");
  EXPECT_EQ(schema->columns[1]->type, kTypeDate);
  EXPECT_EQ(schema->columns[1]->offset, 10);
  EXPECT_EQ(schema->columns[1]->length, 6);
  EXPECT_EQ(schema->indexes[0]->duplicatesAllowed, 0);
  EXPECT_EQ(schema->indexes[0]->keyCount, 1);
  EXPECT_EQ(schema->handle, nullptr);
  // The record length is the sum of the column lengths, 10 + 6.
  EXPECT_EQ(SchemaRecordLength(schema.get()), 16u);

  // The same file through its full path, as TALVOR reads it.
  std::filesystem::create_directory("sub");
  WriteFileBytes("sub/u.scm", expected);
  SchemaPtr byPath(SchemaReadFile("sub/u.scm"));
  ASSERT_NE(byPath, nullptr);
  EXPECT_EQ(byPath->columns[1]->length, 6);
  // A table name may carry a directory part: "sub/u" leads to sub/u.scm.
  SchemaPtr byName(SchemaRead("sub/u"));
  EXPECT_NE(byName, nullptr);
}

// With no indexes the array pointer itself is null, so code walking the indexes has to go by
// indexCount and not by the pointer.
TEST_F(SchemaTest, SchemaWithoutIndexesHasNoIndexArray) {
  WriteFileBytes("t.scm", SchemaBytes({{"a", 0, 0, 10}, {"b", 1, 10, 6}, {"c", 3, 16, 4}}, {}));
  SchemaPtr schema(SchemaRead("t"));
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->indexCount, 0);
  EXPECT_EQ(schema->indexes, nullptr);
  EXPECT_EQ(SchemaRecordLength(schema.get()), 20u);
}

// expected is the code SchemaValidate gives: 0 for a valid schema, 2 for a column fault, 3 for a
// bad duplicates flag, 4 for a bad key count, 5 for a key on a "bin" column and 6 for a key column
// number out of range.
struct ValidateCase {
  const char* what;
  std::vector<Col> cols;
  std::vector<Idx> idxs;
  int expected;
};

TEST_F(SchemaTest, ValidationRulesInOrder) {
  const std::string name40(40, 'n');
  const std::string name39(39, 'n');
  // Where a case breaks two rules, the expected code fixes which is tested first: flag 2 with key
  // count 0 gives 3, not 4. The last case claims ten keys but lists two; the other eight slots
  // hold 0 and name column 0 again, so repeated key columns are accepted.
  const ValidateCase cases[] = {
      {"example", kExampleCols, kExampleIdx, 0},
      {"39-byte name", {{name39, 0, 0, 1}}, {}, 0},
      {"40-byte name, no terminator", {{name40, 1, 0, 6}}, {}, 2},
      // Counted up to the first zero byte, a name that fills its field ends
      // at the low byte of a type 0: 40 bytes, which is allowed.
      {"40-byte name before a type 0", {{name40, 0, 0, 6}}, {}, 0},
      {"40-byte name before a type 2", {{name40, 2, 0, 6}}, {}, 2},
      {"empty name", {{"", 0, 0, 1}}, {}, 2},
      {"type -1", {{"a", -1, 0, 1}}, {}, 2},
      {"type 4", {{"a", 4, 0, 1}}, {}, 2},
      {"first offset not 0", {{"a", 0, 1, 1}}, {}, 2},
      {"gap", {{"a", 0, 0, 4}, {"b", 0, 5, 4}}, {}, 2},
      {"overlap", {{"a", 0, 0, 4}, {"b", 0, 3, 4}}, {}, 2},
      {"length 0", {{"a", 0, 0, 0}}, {}, 2},
      {"length -3", {{"a", 0, 0, -3}}, {}, 2},
      {"duplicates flag 2", kExampleCols, {{2, 1, {0}}}, 3},
      {"flag 2 and no keys: the flag decides", kExampleCols, {{2, 0, {}}}, 3},
      {"key count 0", kExampleCols, {{1, 0, {}}}, 4},
      {"key count -1", kExampleCols, {{1, -1, {}}}, 4},
      {"key count 11", kExampleCols, {{1, 11, {0}}}, 4},
      {"key column = columnCount", kExampleCols, {{1, 1, {2}}}, 6},
      {"key column -1", kExampleCols, {{1, 1, {-1}}}, 6},
      {"bin key column", {{"a", 0, 0, 4}, {"b", 3, 4, 4}}, {{1, 2, {0, 1}}}, 5},
      {"second index bad", kExampleCols, {{0, 1, {0}}, {1, 2, {1, 5}}}, 6},
      {"time and date keys", {{"a", 1, 0, 6}, {"b", 2, 6, 6}}, {{1, 10, {0, 1}}}, 0},
  };
  // Each case is checked on two paths. The reader only shows whether the schema was accepted, so
  // the same records are also put into an allocated schema to see the exact code.
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = SchemaBytes(c.cols, c.idxs);
    WriteFileBytes("v.scm", image);
    SchemaPtr read(SchemaRead("v"));
    EXPECT_EQ(read != nullptr, c.expected == 0);

    SchemaPtr schema(SchemaAlloc(static_cast<std::int16_t>(c.cols.size()),
                                 static_cast<std::int16_t>(c.idxs.size())));
    ASSERT_NE(schema, nullptr);
    for (std::size_t i = 0; i < c.cols.size(); ++i) {
      // The record is copied raw, which works only while ColumnDef has the file's layout: 40 name
      // bytes directly followed by three 16-bit numbers in the host's byte order. The cases with a
      // 40-byte name depend on the type lying right behind the name.
      std::memcpy(schema->columns[i], &image[4 + 46 * i], 46);
    }
    for (std::size_t i = 0; i < c.idxs.size(); ++i) {
      // Index records start after the last column: with two columns the first is at 4 + 92 = 96
      // and a second at 120.
      std::memcpy(schema->indexes[i], &image[4 + 46 * c.cols.size() + 24 * i], 24);
    }
    EXPECT_EQ(SchemaValidate(schema.get()), c.expected);
  }
}

TEST_F(SchemaTest, CountsOutOfRangeGiveCode1) {
  // This schema and its column live on the stack and are never handed to a SchemaPtr, which would
  // try to free them.
  TableSchema schema{1, 0, nullptr, nullptr, nullptr};
  ColumnDef column{};
  ColumnDef* columns[] = {&column};
  std::strcpy(column.name, "a");
  // Type and offset are already zero, so a name and a length are enough to make the column valid.
  // The check for 0 below shows that only the counts cause the later failures.
  column.length = 1;
  schema.columns = columns;
  EXPECT_EQ(SchemaValidate(&schema), 0);
  // The indexes pointer stays null even where the count says 11, so the counts have to be refused
  // before any index record is looked at.
  for (auto [cols, idxs] : {std::pair{0, 0}, {-1, 0}, {1, 11}, {1, -1}}) {
    schema.columnCount = static_cast<std::int16_t>(cols);
    schema.indexCount = static_cast<std::int16_t>(idxs);
    EXPECT_EQ(SchemaValidate(&schema), 1) << cols << " " << idxs;
  }
}

TEST_F(SchemaTest, FileHeaderAndLengthRejections) {
  const Bytes good = SchemaBytes(kExampleCols, kExampleIdx);
  // Changes the two counts and leaves the 120 bytes otherwise alone, so counts and length can
  // disagree: three columns and one index would need 4 + 138 + 24 = 166 bytes.
  auto withHeader = [&](std::int64_t cols, std::int64_t idxs) {
    Bytes b = good;
    b[0] = static_cast<std::uint8_t>(cols & 0xFF);
    b[1] = static_cast<std::uint8_t>((cols >> 8) & 0xFF);
    b[2] = static_cast<std::uint8_t>(idxs & 0xFF);
    b[3] = static_cast<std::uint8_t>((idxs >> 8) & 0xFF);
    return b;
  };
  Bytes longer = good;
  longer.push_back(0);
  Bytes shorter = good;
  shorter.pop_back();
  Bytes zeroCols = {0, 0, 0, 0};
  // The length fits the counts here, so only the limit of ten indexes can refuse the file.
  Bytes elevenIdx = SchemaBytes({{"a", 0, 0, 1}}, std::vector<Idx>(11, Idx{1, 1, {0}}));
  Bytes negativeIdx = withHeader(2, -1);
  // Cut to 96 bytes, the length of two columns without indexes. A reader taking -1 for "no
  // indexes" would find the length right, so the count itself has to be refused.
  negativeIdx.resize(4 + 92);
  const std::pair<const char*, Bytes> cases[] = {
      {"one byte longer", longer},
      {"one byte shorter", shorter},
      {"no columns", zeroCols},
      {"eleven indexes", elevenIdx},
      {"negative index count", negativeIdx},
      {"negative column count", withHeader(-2, 1)},
      {"header cut", Bytes{2, 0, 1}},
      {"empty file", Bytes{}},
      {"counts claim more than the file holds", withHeader(3, 1)},
  };
  for (const auto& [what, bytes] : cases) {
    WriteFileBytes("r.scm", bytes);
    EXPECT_EQ(SchemaPtr(SchemaRead("r")), nullptr) << what;
  }
  EXPECT_EQ(SchemaPtr(SchemaRead("missing")), nullptr);
  // The same name is read successfully once its bytes are good, so the refusals above came from
  // the contents.
  WriteFileBytes("r.scm", good);
  EXPECT_NE(SchemaPtr(SchemaRead("r")), nullptr);
}

TEST_F(SchemaTest, SchemaLargerThanOneReadBuffer) {
  // 120 columns and 10 indexes: 5764 bytes, read in more than one transfer.
  std::vector<Col> cols;
  for (int i = 0; i < 120; ++i) {
    const std::string n = std::to_string(i);
    cols.push_back({"c" + n, 0, 3 * i, 3});
  }
  // Column 119 is the last valid number, and it stands before 7 to show that key order is kept as
  // stored.
  const std::vector<Idx> idxs(10, Idx{1, 2, {119, 7}});
  const Bytes good = SchemaBytes(cols, idxs);
  // 4 + 120 * 46 + 10 * 24 = 5764.
  ASSERT_EQ(good.size(), 5764u);
  WriteFileBytes("big.scm", good);
  SchemaPtr schema(SchemaRead("big"));
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->columnCount, 120);
  EXPECT_STREQ(schema->columns[119]->name, "c119");
  EXPECT_EQ(schema->columns[119]->offset, 357);
  EXPECT_EQ(schema->indexes[9]->keyColumns[0], 119);
  EXPECT_EQ(schema->indexes[9]->keyColumns[1], 7);

  // One byte too many or too few has to be noticed at the end of the last transfer too, not just
  // in a file that fits the first.
  Bytes longer = good;
  longer.push_back(0);
  Bytes shorter = good;
  shorter.pop_back();
  for (const Bytes& bad : {longer, shorter}) {
    WriteFileBytes("big.scm", bad);
    EXPECT_EQ(SchemaPtr(SchemaRead("big")), nullptr) << bad.size();
  }
}

TEST_F(SchemaTest, AllocationFailureAtEveryBlockLeavesNothing) {
  // Schema, two arrays, three column and two index records: 8 blocks.
  AllocFailureSwitch::Arm(1000);
  SchemaPtr ok(SchemaAlloc(3, 2));
  ASSERT_NE(ok, nullptr);
  // The armed number, 1000, is far above what the call needs, so nothing fails and the switch
  // serves as a counter: 1 + 2 + 3 + 2.
  EXPECT_EQ(AllocFailureSwitch::count(), 8);
  // Failing the nth block means n - 1 blocks are already held, and each round therefore takes a
  // different cleanup path.
  for (long n = 1; n <= 8; ++n) {
    AllocFailureSwitch::Arm(n);
    EXPECT_EQ(SchemaAlloc(3, 2), nullptr) << n;  // leaks would show under ASan
  }
  AllocFailureSwitch::Disarm();

  WriteFileBytes("t.scm", SchemaBytes(kExampleCols, kExampleIdx));
  // The six schema blocks are the schema, its two arrays, two columns and one index.
  for (long n = 1; n <= 7; ++n) {  // path + 6 schema blocks
    AllocFailureSwitch::Arm(n);
    EXPECT_EQ(SchemaPtr(SchemaRead("t")), nullptr) << n;
    AllocFailureSwitch::Disarm();
  }
  EXPECT_NE(SchemaPtr(SchemaRead("t")), nullptr);
}

// The comparison is case-sensitive and covers the whole name: neither the prefix "nam" nor the
// longer "names" finds "name". A name that is not there, the empty one included, gives -1.
TEST_F(SchemaTest, ColumnNumberFindsColumnsByExactName) {
  WriteFileBytes(
      "t.scm",
      SchemaBytes({{"id", 0, 0, 2}, {"name", 0, 2, 4}, {std::string(39, 'n'), 0, 6, 1}}, {}));
  SchemaPtr schema(SchemaRead("t"));
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(ColumnNumber(*schema, "id"), 0);
  EXPECT_EQ(ColumnNumber(*schema, "name"), 1);
  EXPECT_EQ(ColumnNumber(*schema, "Name"), -1);
  EXPECT_EQ(ColumnNumber(*schema, "nam"), -1);
  EXPECT_EQ(ColumnNumber(*schema, "names"), -1);
  EXPECT_EQ(ColumnNumber(*schema, ""), -1);
  EXPECT_EQ(ColumnNumber(*schema, std::string(39, 'n')), 2);  // the longest name
}

// Read as stored, a schema is taken record for record without the checks:
// what CREATE INDEX and DROP INDEX rewrite.
TEST_F(SchemaTest, AsStoredReadSkipsTheContentChecks) {
  // The checking mode is the only thing that sets this apart from the full read; the cause of a
  // failure comes back through error.
  auto load = [](SchemaFileError* error) {
    return SchemaPtr(SchemaLoad("s.scm", SchemaCheck::kAsStored, /*readOnly=*/true, error));
  };
  SchemaFileError error = SchemaFileError::kNone;
  // A column that breaks the rules, an index on a "bin" column and a
  // trailing byte: all kept as they are.
  Bytes odd = SchemaBytes({{"", 9, 5, -1}, {"b", 3, 0, 4}}, {{7, 1, {1}}});
  odd.push_back(0xEE);
  WriteFileBytes("s.scm", odd);
  SchemaPtr schema = load(&error);
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(error, SchemaFileError::kNone);
  EXPECT_EQ(schema->columns[0]->type, 9);
  EXPECT_EQ(schema->columns[0]->length, -1);
  EXPECT_EQ(schema->indexes[0]->duplicatesAllowed, 7);
  EXPECT_EQ(SchemaPtr(SchemaRead("s")), nullptr);  // the full checks refuse it

  // A negative index count is kept, with no index records.
  Bytes negative = SchemaBytes({{"a", 0, 0, 1}}, {});
  // Bytes 2 and 3 hold the index count, so FF FF makes it -1.
  negative[2] = negative[3] = 0xFF;
  WriteFileBytes("s.scm", negative);
  schema = load(&error);
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(schema->indexCount, -1);

  Bytes recordsCut = SchemaBytes({{"a", 0, 0, 1}}, {{0, 1, {0}}});
  recordsCut.pop_back();
  const std::pair<const char*, Bytes> refused[] = {
      {"no columns", Bytes{0, 0, 0, 0}},
      {"eleven indexes", SchemaBytes({{"a", 0, 0, 1}}, std::vector<Idx>(11, Idx{1, 1, {0}}))},
      {"records cut", recordsCut},
      {"header cut", Bytes{1, 0, 0}},
  };
  // Even without the content checks, the reader needs at least one column, at most ten indexes and
  // all the records the counts promise.
  for (const auto& [what, bytes] : refused) {
    WriteFileBytes("s.scm", bytes);
    // Reset for each case, so that a cause left over from the previous one cannot satisfy the
    // check.
    error = SchemaFileError::kNone;
    EXPECT_EQ(load(&error), nullptr) << what;
    EXPECT_EQ(error, SchemaFileError::kNotRead) << what;
  }
  std::filesystem::remove("s.scm");
  EXPECT_EQ(load(&error), nullptr);
  EXPECT_EQ(error, SchemaFileError::kNotOpened);
  WriteFileBytes("s.scm", SchemaBytes(kExampleCols, kExampleIdx));
  // The very first allocation fails, and this has to be told apart from a file that cannot be
  // opened or read.
  AllocFailureSwitch::Arm(1);
  EXPECT_EQ(load(&error), nullptr);
  AllocFailureSwitch::Disarm();
  EXPECT_EQ(error, SchemaFileError::kNoMemory);
}

// The writer gives back the bytes the reader took, also for a schema built
// by appending columns and indexes, and past the 4096 bytes of one image.
TEST_F(SchemaTest, WriterRoundTripsAndEditsIndexRecords) {
  const Bytes example = SchemaBytes(kExampleCols, kExampleIdx);
  WriteFileBytes("t.scm", example);
  SchemaPtr schema(SchemaRead("t"));
  ASSERT_NE(schema, nullptr);
  ASSERT_EQ(SchemaWriteFile("u.scm", *schema), SchemaFileError::kNone);
  EXPECT_EQ(ReadFileBytes("u.scm"), example);

  // Appending makes room for one record and raises indexCount; the caller fills in the contents
  // afterwards.
  ASSERT_TRUE(SchemaAppendIndex(schema.get()));
  *schema->indexes[1] = IndexDef{1, 2, {1, 0}};
  ASSERT_EQ(SchemaWriteFile("u.scm", *schema), SchemaFileError::kNone);
  EXPECT_EQ(ReadFileBytes("u.scm"), SchemaBytes(kExampleCols, {kExampleIdx[0], {1, 2, {1, 0}}}));
  // The first drop removes the index just appended, the second the one read from the file, which
  // leaves a schema with columns only.
  SchemaDropLastIndex(schema.get());
  SchemaDropLastIndex(schema.get());
  ASSERT_EQ(SchemaWriteFile("u.scm", *schema), SchemaFileError::kNone);
  EXPECT_EQ(ReadFileBytes("u.scm"), SchemaBytes(kExampleCols, {}));

  std::vector<Col> cols;
  // A schema may be allocated with no columns at all, as a start for appending, although
  // validation would refuse it in that state.
  SchemaPtr built(SchemaAlloc(0, 0));
  ASSERT_NE(built, nullptr);
  for (int i = 0; i < 120; ++i) {
    const std::string n = std::to_string(i);
    cols.push_back({"c" + n, 0, 3 * i, 3});
    ASSERT_TRUE(SchemaAppendColumn(built.get()));
    ColumnDef& c = *built->columns[i];
    // Only the characters are copied, without a terminator. The appended record must therefore
    // start out zeroed, or the byte comparison with the builder's padded names would fail.
    std::memcpy(c.name, cols.back().name.data(), cols.back().name.size());
    c.type = kTypeChar;
    c.offset = static_cast<std::int16_t>(3 * i);
    c.length = 3;
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(SchemaAppendIndex(built.get()));
    *built->indexes[i] = IndexDef{1, 2, {119, 7}};
  }
  ASSERT_EQ(SchemaWriteFile("big.scm", *built), SchemaFileError::kNone);
  EXPECT_EQ(ReadFileBytes("big.scm"), SchemaBytes(cols, std::vector<Idx>(10, Idx{1, 2, {119, 7}})));
  // 120 columns of 3 bytes.
  EXPECT_EQ(SchemaRecordLength(built.get()), 360u);

  // Out of memory, an append changes nothing.
  AllocFailureSwitch::Arm(1, /*sticky=*/true);
  // With the sticky setting one arming covers all three calls; each of them must fail cleanly.
  EXPECT_FALSE(SchemaAppendColumn(schema.get()));
  EXPECT_FALSE(SchemaAppendIndex(schema.get()));
  EXPECT_EQ(SchemaWriteFile("big.scm", *built), SchemaFileError::kNoMemory);
  AllocFailureSwitch::Disarm();
  // These are the counts left after both indexes were dropped above.
  EXPECT_EQ(schema->columnCount, 2);
  EXPECT_EQ(schema->indexCount, 0);
}

// A failed write or close is kNotWritten; a file that cannot be created is
// kNotOpened.  A write that falls short leaves no schema file where there
// was none and the old one whole where there was one, and no new image.
TEST_F(SchemaTest, WriterFailures) {
  const auto old = SchemaBytes(kExampleCols, kExampleIdx);
  WriteFileBytes("t.scm", old);
  SchemaPtr schema(SchemaRead("t"));
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(SchemaWriteFile("no/such/dir.scm", *schema), SchemaFileError::kNotOpened);
  // Without its index the schema no longer matches the old file, so an unchanged t.scm below
  // proves that the old bytes were kept and not written anew.
  SchemaDropLastIndex(schema.get());
  testing::FaultEnv env;
  // Ten bytes are fewer than the 4 + 92 = 96 this schema needs, so the write breaks off inside the
  // first column's name.
  env.writeLimit = 10;
  ScopedEnv scoped(&env);
  EXPECT_EQ(SchemaWriteFile("u.scm", *schema), SchemaFileError::kNotWritten);
  EXPECT_FALSE(std::filesystem::exists("u.scm"));
  // The limit is set relative to the bytes already written, which gives the second attempt ten
  // bytes of its own.
  env.writeLimit = env.bytesWritten + 10;
  EXPECT_EQ(SchemaWriteFile("t.scm", *schema), SchemaFileError::kNotWritten);
  EXPECT_EQ(ReadFileBytes("t.scm"), old);
  EXPECT_FALSE(std::filesystem::exists("u.scm.new") || std::filesystem::exists("t.scm.new"));
}

}  // namespace
}  // namespace velm
