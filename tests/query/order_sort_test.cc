// The order of an ORDER BY, computed from extracted keys, against the sort
// passes (tests/query/sort_passes.h) on every input: the fast order must be
// exactly what the passes give.
#include "query/order_sort.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/query/sort_passes.h"

namespace velm {
namespace {

using testing::PassOrder;
using testing::RowBytes;

std::vector<std::uint32_t> FastOrder(const std::vector<RowBytes>& rows,
                                     const std::vector<SortField>& fields) {
  std::size_t width = 0;
  for (const SortField& f : fields) width += f.length;
  std::vector<std::byte> keyBytes(rows.size() * width + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ExtractKey(rows[i].data(), fields, keyBytes.data() + i * width);
  }
  KeyTable keys{keyBytes.data(), width, rows.size()};
  std::vector<std::uint32_t> order(rows.size());
  bool ok = fields.size() == 1 ? ExchangeOrder(keys, order) : StableOrder(keys, order);
  EXPECT_TRUE(ok);
  return order;
}

// Rows of three fields of 1 to 10 bytes, values drawn from a small alphabet
// (including the zero byte and bytes above 0x7F) so that ties are common.
struct RandomCase {
  std::vector<RowBytes> rows;
  std::vector<SortField> fields;
};

RandomCase MakeCase(std::mt19937& gen) {
  RandomCase c;
  std::size_t widths[3];
  std::size_t rowLength = 0;
  for (std::size_t& w : widths) {
    w = std::uniform_int_distribution<std::size_t>(1, 10)(gen);
    rowLength += w;
  }
  const std::byte alphabet[] = {std::byte{0x00}, std::byte{0x41}, std::byte{0x61},
                                std::byte{0x62}, std::byte{0x82}, std::byte{0xFF}};
  const int distinct = std::uniform_int_distribution<int>(1, 4)(gen);
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 24)(gen);
  for (std::size_t i = 0; i < n; ++i) {
    RowBytes row(rowLength);
    for (std::size_t p = 0; p < rowLength; ++p) {
      row[p] = alphabet[std::uniform_int_distribution<int>(0, distinct)(gen)];
    }
    // Short fields on some rows make the values differ only in length.
    if (gen() % 3 == 0) std::fill(row.begin() + 1, row.begin() + widths[0], std::byte{0});
    c.rows.push_back(std::move(row));
  }
  const std::size_t keyCount = std::uniform_int_distribution<std::size_t>(1, 3)(gen);
  for (std::size_t k = 0; k < keyCount; ++k) {
    std::size_t column = gen() % 3;
    std::size_t offset = 0;
    for (std::size_t m = 0; m < column; ++m) offset += widths[m];
    c.fields.push_back({offset, widths[column], gen() % 2 == 0});
  }
  return c;
}

TEST(OrderSort, MatchesThePassesOnRandomInputs) {
  std::mt19937 gen(20261215);
  int oneKey = 0, severalKeys = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    RandomCase c = MakeCase(gen);
    (c.fields.size() == 1 ? oneKey : severalKeys)++;
    ASSERT_EQ(FastOrder(c.rows, c.fields), PassOrder(c.rows, c.fields))
        << "trial " << trial << ", " << c.rows.size() << " rows, " << c.fields.size() << " keys";
  }
  // Both kinds of order were exercised in earnest.
  EXPECT_GT(oneKey, 3000);
  EXPECT_GT(severalKeys, 3000);
}

// Rows given by one-byte keys; the passes decide the expected orders.
std::vector<RowBytes> OneByteRows(std::string_view keys) {
  std::vector<RowBytes> rows;
  for (char k : keys) rows.push_back({std::byte(k)});
  return rows;
}

TEST(OrderSort, OneKeyTiesFollowTheExchanges) {
  // b1 a1 b2 a2: the exchange at position 0 puts b1 where a1 was, behind
  // b2, so the b rows come out b2 b1, not in fetch order.
  std::vector<RowBytes> rows = OneByteRows("baba");
  std::vector<SortField> asc = {{0, 1, false}};
  EXPECT_EQ(FastOrder(rows, asc), PassOrder(rows, asc));
  EXPECT_EQ(FastOrder(rows, asc), (std::vector<std::uint32_t>{1, 3, 2, 0}));

  rows = OneByteRows("bbab");
  EXPECT_EQ(FastOrder(rows, asc), (std::vector<std::uint32_t>{2, 1, 0, 3}));
  std::vector<SortField> desc = {{0, 1, true}};
  rows = OneByteRows("abab");
  EXPECT_EQ(FastOrder(rows, desc), (std::vector<std::uint32_t>{1, 3, 2, 0}));
}

TEST(OrderSort, LargeInputsWithFewDistinctKeys) {
  // Long runs of empty blocks and large tie groups, checked against the
  // passes on a size they can still afford.
  std::mt19937 gen(7);
  for (int distinct : {2, 3, 50}) {
    std::vector<RowBytes> rows;
    for (int i = 0; i < 1500; ++i) {
      // Mostly the largest key, so its rows see long runs of smaller rows.
      int v = gen() % 4 == 0 ? static_cast<int>(gen() % distinct) : distinct;
      rows.push_back({std::byte(v), std::byte(i & 0xFF)});
    }
    for (bool desc : {false, true}) {
      std::vector<SortField> one = {{0, 1, desc}};
      EXPECT_EQ(FastOrder(rows, one), PassOrder(rows, one)) << distinct << " " << desc;
    }
  }
}

}  // namespace
}  // namespace velm
