#include "Vantler/Model/PacketSummaryArray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ModelTestSupport.hpp"

namespace vantler {
namespace {

PacketSummary row(std::uint64_t number) {
  return PacketSummary({
      .packetNumber = number,
      .timestamp = Date{1700000000.0 + static_cast<double>(number)},
      .source = CaptureSource::offline,
      .transportHint = TransportProtocolHint::udp,
      .protocolSummary = "DNS",
      .endpoints = PacketEndpoints{{"10.0.0.1", 5353}, {"10.0.0.2", 53}},
      .originalLength = 80,
      .capturedLength = 80,
      .infoSummary = "query " + std::to_string(number),
      .layers = {},
      .decodeStatus = PacketDecodeStatus{PacketDecodeStatus::Kind::complete, std::nullopt},
      .captureMetadata =
          PacketCaptureMetadata{CaptureLinkType::ethernet, false, std::nullopt, std::nullopt},
  });
}

std::vector<PacketSummary> rows(std::uint64_t first, std::size_t count) {
  std::vector<PacketSummary> made;
  for (std::size_t i = 0; i < count; ++i) made.push_back(row(first + i));
  return made;
}

// The array made of chunks of these sizes, with the rows numbered from 1.
PacketSummaryArray chunked(const std::vector<std::size_t>& sizes) {
  PacketSummaryArray array;
  std::uint64_t next = 1;
  for (const std::size_t size : sizes) {
    array.append(rows(next, size));
    next += size;
  }
  return array;
}

// Indexing, iteration both ways and iterator arithmetic agree with a vector of the same rows,
// whatever the chunks.
TEST(PacketSummaryArray, ReadsLikeAVectorAcrossChunks) {
  std::vector<std::vector<std::size_t>> layouts = {
      {}, {1}, {5}, {128, 128, 7}, {1, 1, 1, 1}, {3, 0, 9, 2}, {200, 1, 64}};
  // Chunks over several blocks too.
  auto many = [](std::size_t chunks) {
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < chunks; ++i) sizes.push_back(1 + i % 3);
    return sizes;
  };
  layouts.push_back(many(64));
  layouts.push_back(many(65));
  layouts.push_back(many(200));
  for (const auto& layout : layouts) {
    SCOPED_TRACE(::testing::PrintToString(layout));
    const PacketSummaryArray array = chunked(layout);
    std::size_t total = 0;
    for (const std::size_t size : layout) total += size;
    const std::vector<PacketSummary> expected = rows(1, total);
    ASSERT_EQ(array.size(), total);
    EXPECT_EQ(array.empty(), total == 0);
    EXPECT_EQ(array.toVector(), expected);
    EXPECT_TRUE(std::equal(array.begin(), array.end(), expected.begin(), expected.end()));
    EXPECT_EQ(static_cast<std::size_t>(std::distance(array.begin(), array.end())), total);
    std::vector<PacketSummary> backwards(std::make_reverse_iterator(array.end()),
                                         std::make_reverse_iterator(array.begin()));
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(backwards, expected);
    for (std::size_t i = 0; i < total; ++i) {
      EXPECT_EQ(array[i], expected[i]) << i;
      EXPECT_EQ(array.begin()[static_cast<std::ptrdiff_t>(i)], expected[i]) << i;
      EXPECT_EQ((array.end() - static_cast<std::ptrdiff_t>(total - i))->packetNumber(), i + 1);
    }
    if (total > 0) {
      EXPECT_EQ(array.front(), expected.front());
      EXPECT_EQ(array.back(), expected.back());
    }
  }
  static_assert(std::random_access_iterator<PacketSummaryArray::const_iterator>);
}

// A copy shares the rows themselves: taking one copies nothing, and after the original grows the
// copy still reads the same row objects, while the original's old rows were not moved either.
TEST(PacketSummaryArray, CopiesKeepTheirRowsAcrossAppends) {
  PacketSummaryArray array = chunked({128, 128});
  const PacketSummary* first = &array[0];
  const PacketSummary* last = &array[255];
  const PacketSummaryArray before = array;
  EXPECT_EQ(&before[0], first);
  EXPECT_TRUE(before.sharesStorageWith(array));

  array.append(rows(257, 10));
  EXPECT_FALSE(before.sharesStorageWith(array));
  EXPECT_EQ(array.size(), 266u);
  EXPECT_EQ(before.size(), 256u);
  EXPECT_EQ(before.toVector(), rows(1, 256));
  EXPECT_EQ(&array[0], first);
  EXPECT_EQ(&array[255], last);
  EXPECT_EQ(&before[255], last);
  EXPECT_EQ(array[265].packetNumber(), 266u);
}

// A copy taken at every append of a long load keeps its rows and shares the rows themselves,
// across the blocks of chunks; so does a copy taken before a row far back is set.
TEST(PacketSummaryArray, CopiesTakenAtEveryAppendKeepTheirRows) {
  PacketSummaryArray array;
  std::vector<PacketSummaryArray> copies;
  for (std::uint64_t next = 1; next <= 600; next += 3) {
    copies.push_back(array);
    array.append(rows(next, 3));
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    ASSERT_EQ(copies[i].size(), 3 * i);
    EXPECT_EQ(copies[i].toVector(), rows(1, 3 * i));
    if (i > 0) {
      EXPECT_EQ(&copies[i][3 * i - 1], &array[3 * i - 1]);
    }
  }
  const PacketSummaryArray before = array;
  array.set(10, row(999));
  EXPECT_EQ(array[10], row(999));
  EXPECT_EQ(before[10], row(11));
  EXPECT_EQ(&array[500], &before[500]);
  EXPECT_EQ(&array[12], &before[12]) << "the chunk next to the changed one stays shared";
  EXPECT_EQ(before.toVector(), rows(1, 600));
}

// Setting a row while a copy shares the array copies that row's chunk only; the copy keeps the
// old row. Without another copy, the row is set in place.
TEST(PacketSummaryArray, SettingARowCopiesOnlyItsChunkWhileShared) {
  PacketSummaryArray array = chunked({4, 4, 4});
  const PacketSummary* untouched = &array[0];
  const PacketSummary* changedChunk = &array[4];
  const PacketSummaryArray before = array;

  const PacketSummary styled = array[5].applying(PacketTextStyle{PacketHighlightColor::red, true});
  array.set(5, styled);
  EXPECT_EQ(array[5], styled);
  EXPECT_EQ(before[5], row(6));
  EXPECT_FALSE(before[5].textStyle().has_value());
  EXPECT_EQ(&array[0], untouched) << "the other chunks stay shared";
  EXPECT_EQ(&array[8], &before[8]);
  EXPECT_NE(&array[4], changedChunk) << "the changed row's chunk is the array's own copy";
  EXPECT_EQ(&before[4], changedChunk);

  const PacketSummary commented = array[6].applying("checked");
  const PacketSummary* inPlace = &array[6];
  array.set(6, commented);
  EXPECT_EQ(&array[6], inPlace) << "no copy once the chunk is the array's own";
  EXPECT_EQ(array[6].customComment(), "checked");
  EXPECT_EQ(before[6], row(7));
}

TEST(PacketSummaryArray, EqualityIsRowByRow) {
  EXPECT_EQ(chunked({3, 2}), chunked({1, 4}));
  EXPECT_EQ(chunked({}), PacketSummaryArray());
  EXPECT_EQ(PacketSummaryArray(rows(1, 5)), chunked({5}));
  EXPECT_NE(chunked({3}), chunked({4}));
  PacketSummaryArray changed = chunked({3, 2});
  changed.set(4, row(99));
  EXPECT_NE(changed, chunked({5}));
}

// The JSON form is the array of rows, whatever the chunks, and decodes back.
TEST(PacketSummaryArray, JSONIsTheArrayOfRows) {
  const PacketSummaryArray array = chunked({2, 1});
  EXPECT_EQ(encodeJSON(array),
            "[" + encodeJSON(row(1)) + "," + encodeJSON(row(2)) + "," + encodeJSON(row(3)) + "]");
  EXPECT_EQ(encodeJSON(PacketSummaryArray()), "[]");
  testing::expectRoundTrip(array);
  testing::expectDecodeFailures<PacketSummaryArray>({
      {"{}", DecodeError::Kind::typeMismatch},
      {"[{}]", DecodeError::Kind::keyNotFound},
  });
}

// Copies read on other threads while the original keeps changing (run under ThreadSanitizer
// too): each reader sees its own rows unchanged.
TEST(PacketSummaryArray, CopiesOnOtherThreadsStayWhileTheOriginalChanges) {
  PacketSummaryArray array = chunked({8});
  std::vector<std::thread> readers;
  for (int round = 0; round < 50; ++round) {
    const PacketSummaryArray copy = array;
    readers.emplace_back([copy, size = copy.size()] {
      std::uint64_t number = 1;
      for (const PacketSummary& read : copy) EXPECT_EQ(read.packetNumber(), number++);
      EXPECT_EQ(number, size + 1);
    });
    array.append(rows(array.size() + 1, 3));
    array.set(0, row(1));
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(array.size(), 8u + 150u);
}

}  // namespace
}  // namespace vantler
