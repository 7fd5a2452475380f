/*
 * Checks that a RecordIndex built from a capture file maps each record's identifier to its index
 * in the records vector, and returns nullopt for identifiers no record carries.
 */
#include <gtest/gtest.h>

#include <utility>

#include "Vantler/Engine/Offline/RecordIndex.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

namespace netloom::test {
namespace {

using namespace vantler;

TEST(RecordIndex, MapsIdentifiersToFilePositions) {
  auto file = loadFixture("../capturefiles/comments.pcapng");
  ASSERT_GT(file.records.size(), 2u);
  // Returns the index so the caller can probe identifiers that should be absent.
  auto expectEveryRecordFound = [](const NativeCaptureFile& file) {
    const RecordIndex index(file);
    for (std::size_t i = 0; i < file.records.size(); ++i)
      EXPECT_EQ(index.position(file.records[i].identifier), i);
    return index;
  };
  // As the readers number them, then renumbered out of order with gaps.
  const auto inOrder = expectEveryRecordFound(file);
  for (std::uint64_t missing : {std::uint64_t{0}, std::uint64_t{file.records.size() + 1}})
    EXPECT_EQ(inOrder.position(missing), std::nullopt) << missing;
  // Swapping the first and last identifiers puts them out of order, and 1'000 leaves a gap, so a
  // lookup cannot rely on identifiers being sequential.
  std::swap(file.records.front().identifier, file.records.back().identifier);
  file.records[1].identifier = 1'000;
  const auto renumbered = expectEveryRecordFound(file);
  // Identifier 2 is expected to be absent once record 1 carries 1'000.
  EXPECT_EQ(renumbered.position(2), std::nullopt);
  EXPECT_EQ(renumbered.position(0), std::nullopt);
}

}  // namespace
}  // namespace netloom::test
