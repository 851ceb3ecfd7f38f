// The keys of an equality join and the hash table of a join's inner rows:
// keys are equal exactly when the fields compare equal, a key's rows come
// in record order, an empty table answers every probe with nothing, and a
// table that cannot be had within its memory holds nothing.
#include "query/hash_join_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/page_alloc.h"
#include "query/cursor.h"
#include "query/join_key.h"
#include "tests/query/query_fixture.h"

namespace velm {
namespace {

using testing::MakeSchema;
using testing::MakeTable;
using testing::Row;
using testing::ScopedTempDir;

// Every byte string of `width` bytes over zero, "A" and "B".
std::vector<std::string> AllFields(int width) {
  std::vector<std::string> fields{""};
  for (int i = 0; i < width; ++i) {
    std::vector<std::string> longer;
    for (const std::string& f : fields) {
      for (char c : {'\0', 'A', 'B'}) longer.push_back(f + c);
    }
    fields = std::move(longer);
  }
  return fields;
}

std::span<const std::byte> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The nested loop's test of "=" (FieldCompare of the inner field against
// the outer field's text) holds exactly when the inner key equals the probe
// key, for every inner type against char and bin outer fields, narrower and
// wider than the inner field.
TEST(JoinKeyTest, KeysAreEqualExactlyWhenTheFieldsCompareEqual) {
  ScopedTempDir dir;
  const std::int16_t innerTypes[] = {kTypeChar, kTypeTime, kTypeDate, kTypeBin};
  for (std::int16_t innerType : innerTypes) {
    for (std::int16_t outerType : {kTypeChar, kTypeBin}) {
      for (std::int16_t outerWidth : {std::int16_t{2}, std::int16_t{5}}) {
        SchemaPtr inner = MakeSchema("i", {{"f", innerType, 4}});
        SchemaPtr outer = MakeSchema("o", {{"g", outerType, outerWidth}});
        const ColumnDef& f = *inner->columns[0];
        const ColumnDef& g = *outer->columns[0];
        int equal = 0;
        for (const std::string& innerField : AllFields(4)) {
          for (const std::string& outerField : AllFields(outerWidth)) {
            const std::string_view text = FieldText(g, Bytes(outerField));
            const bool compared =
                FieldCompare(*inner, 0, text, Bytes(innerField)) == status::kCompareEqual;
            const bool keyed =
                InnerKeyPart(f, Bytes(innerField)) == ProbeKeyPart(f, g, Bytes(outerField));
            ASSERT_EQ(keyed, compared)
                << "inner type " << innerType << " " << ::testing::PrintToString(innerField)
                << ", outer type " << outerType << " " << ::testing::PrintToString(outerField);
            equal += compared;
          }
        }
        EXPECT_GT(equal, 0);
      }
    }
  }
}

// Fields that equal a value without holding its bytes alone.
TEST(JoinKeyTest, FieldsEqualToAValueWithOtherBytes) {
  ScopedTempDir dir;
  struct Case {
    std::int16_t innerType;
    std::string inner;  // 4 bytes
    std::string outer;  // a char(6) field
    bool equal;
  } cases[] = {
      // A char field ends at its first zero byte.
      {kTypeChar, std::string("ab\0z", 4), "ab", true},
      {kTypeChar, "abcd", "abcdef", false},
      // A fixed-width field is followed by zero bytes up to its width...
      {kTypeBin, std::string("ab\0\0", 4), "ab", true},
      {kTypeBin, std::string("\0\0\0\0", 4), "", true},
      {kTypeBin, std::string("a\0b\0", 4), "a", false},
      // ...and the value is cut to the width.
      {kTypeBin, "abcd", "abcdef", true},
      {kTypeTime, "abcd", "abcdef", true},
      {kTypeDate, "abcd", "abc", false},
  };
  for (const Case& c : cases) {
    SchemaPtr inner = MakeSchema("i", {{"f", c.innerType, 4}});
    SchemaPtr outer = MakeSchema("o", {{"g", kTypeChar, 6}});
    const std::string outerField = c.outer + std::string(6 - c.outer.size(), '\0');
    const std::string_view text = FieldText(*outer->columns[0], Bytes(outerField));
    EXPECT_EQ(FieldCompare(*inner, 0, text, Bytes(c.inner)) == status::kCompareEqual, c.equal)
        << c.outer;
    EXPECT_EQ(InnerKeyPart(*inner->columns[0], Bytes(c.inner)) ==
                  ProbeKeyPart(*inner->columns[0], *outer->columns[0], Bytes(outerField)),
              c.equal)
        << c.outer;
  }
}

TEST(JoinKeyTest, KeyPartsDoNotRunIntoEachOther) {
  const std::string_view ab_c[] = {"ab", "c"};
  const std::string_view a_bc[] = {"a", "bc"};
  const std::string_view abc_[] = {"abc", ""};
  EXPECT_NE(KeyHash(ab_c), KeyHash(a_bc));
  EXPECT_NE(KeyHash(ab_c), KeyHash(abc_));
}

class HashJoinTableTest : public ::testing::Test {
 protected:
  void TearDown() override { AllocFailureSwitch::Disarm(); }

  // t (k char(3), n char(4)): 120 records whose k is one of 8 keys (one of
  // them empty, one "k" held with a byte after its first zero byte), every
  // fifth record freed again.
  OpenTable MakeRows() {
    OpenTable table = MakeTable("t", {{"k", kTypeChar, 3}, {"n", kTypeChar, 4}});
    EXPECT_NE(table, nullptr);
    for (int i = 0; i < 120; ++i) {
      std::string k = {'k', static_cast<char>('0' + i * 7 % 8)};
      if (i % 8 == 3) k = "";
      if (i % 8 == 5) k = std::string("k\0x", 3);
      const std::string n = std::to_string(i % 3);
      std::int32_t number = -1;
      EXPECT_EQ(RowInsert(*table, Row(*table, {k, n}), &number), 0);
      EXPECT_EQ(number, i);
    }
    for (int i = 0; i < 120; i += 5) {
      EXPECT_EQ(DataFreeRecord(table->handle->dataFiles, i), 0);
    }
    return table;
  }

  // The record numbers the table gives for the key, in the order given.
  static std::vector<std::int32_t> Found(const HashJoinTable& hash,
                                         std::vector<std::string_view> key) {
    std::vector<std::int32_t> numbers;
    HashJoinTable::Probe probe = hash.Find(key);
    for (std::int32_t at; (at = hash.Next(&probe, key)) >= 0;) {
      numbers.push_back(hash.RecordNumber(at));
    }
    return numbers;
  }

  // The record numbers in use whose key columns' texts are the key, in
  // record order, read record by record.
  static std::vector<std::int32_t> Scanned(const TableSchema& schema, std::vector<int> columns,
                                           std::vector<std::string_view> key) {
    std::vector<std::int32_t> numbers;
    std::vector<std::byte> row(SchemaRecordLength(&schema));
    std::int32_t number = -1;
    while (DataNextRecord(schema.handle->dataFiles, number + 1, row, &number) == status::kOk) {
      bool same = true;
      for (std::size_t k = 0; k < columns.size(); ++k) {
        same = same && FieldText(*schema.columns[columns[k]], row) == key[k];
      }
      if (same) numbers.push_back(number);
    }
    return numbers;
  }

  ScopedTempDir dir_;
};

TEST_F(HashJoinTableTest, RowsOfAKeyComeInRecordOrder) {
  OpenTable table = MakeRows();
  const DataFilePair& pair = table->handle->dataFiles;
  const ColumnDef* k[] = {table->columns[0]};
  HashJoinTable byK;
  ASSERT_EQ(byK.Build(pair, k, SIZE_MAX), 0);
  EXPECT_EQ(byK.rowCount(), 96);
  for (std::string_view key : {"k0", "k1", "k5", "k7", "", "k", "k8"}) {
    const std::vector<std::int32_t> found = Found(byK, {key});
    EXPECT_EQ(found, Scanned(*table, {0}, {key})) << key;
    for (std::int32_t number : found) EXPECT_NE(number % 5, 0);
  }
  // Records 7, 15, ..., 119 but 15, 55 and 95, which are free.
  EXPECT_EQ(Found(byK, {"k1"}).size(), 12u);
  // Each row holds its record as the data file has it.
  std::vector<std::byte> record(SchemaRecordLength(table.get()));
  for (std::int32_t at = 0; at < byK.rowCount(); ++at) {
    ASSERT_EQ(DataReadRecord(pair, byK.RecordNumber(at), record), 0);
    EXPECT_TRUE(std::equal(record.begin(), record.end(), byK.Row(at).begin())) << at;
  }

  // Two key columns: both parts must be equal.
  const ColumnDef* kn[] = {table->columns[0], table->columns[1]};
  HashJoinTable byKN;
  ASSERT_EQ(byKN.Build(pair, kn, SIZE_MAX), 0);
  for (std::string_view key : {"k1", "k6", ""}) {
    for (std::string_view n : {"0", "1", "2"}) {
      EXPECT_EQ(Found(byKN, {key, n}), Scanned(*table, {0, 1}, {key, n})) << key << n;
    }
  }
  EXPECT_TRUE(Found(byKN, {"k1", ""}).empty());
}

TEST_F(HashJoinTableTest, AnEmptyTableFindsNothing) {
  OpenTable table = MakeTable("e", {{"k", kTypeChar, 3}});
  ASSERT_NE(table, nullptr);
  const ColumnDef* k[] = {table->columns[0]};
  for (bool once : {false, true}) {
    // Never filled, then filled and emptied again.
    if (once) {
      std::int32_t number = -1;
      ASSERT_EQ(RowInsert(*table, Row(*table, {"k1"}), &number), 0);
      ASSERT_EQ(DataFreeRecord(table->handle->dataFiles, number), 0);
    }
    HashJoinTable hash;
    ASSERT_EQ(hash.Build(table->handle->dataFiles, k, SIZE_MAX), 0);
    EXPECT_EQ(hash.rowCount(), 0);
    EXPECT_TRUE(Found(hash, {"k1"}).empty());
    EXPECT_TRUE(Found(hash, {""}).empty());
  }
}

TEST_F(HashJoinTableTest, ATableBeyondItsMemoryHoldsNothing) {
  OpenTable table = MakeRows();
  const DataFilePair& pair = table->handle->dataFiles;
  const ColumnDef* k[] = {table->columns[0]};
  HashJoinTable hash;
  ASSERT_EQ(hash.Build(pair, k, SIZE_MAX), 0);
  const std::size_t bytes = hash.bytes();
  // 96 records of 7 bytes, 12 bytes each besides, 128 buckets of 4 bytes.
  EXPECT_GE(bytes, 96u * (7 + 12) + 128 * 4);
  const std::vector<std::int32_t> all = Found(hash, {"k1"});

  EXPECT_EQ(hash.Build(pair, k, bytes - 1), status::kNoMemory);
  EXPECT_EQ(hash.bytes(), 0u);
  EXPECT_EQ(hash.rowCount(), 0);
  ASSERT_EQ(hash.Build(pair, k, bytes), 0);
  EXPECT_EQ(Found(hash, {"k1"}), all);

  // Every allocation of the build fails in turn: the build fails with 2 and
  // holds nothing, until none fails.
  bool failed = false;
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 100);
    AllocFailureSwitch::Arm(n);
    Status s = hash.Build(pair, k, SIZE_MAX);
    AllocFailureSwitch::Disarm();
    if (s == status::kOk) break;
    EXPECT_EQ(s, status::kNoMemory) << n;
    EXPECT_EQ(hash.bytes(), 0u) << n;
    EXPECT_EQ(hash.rowCount(), 0) << n;
    failed = true;
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(Found(hash, {"k1"}), all);
}

}  // namespace
}  // namespace velm
