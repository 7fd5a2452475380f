/*
 * Tests the per-packet text styles and comments that are stored as two binary blobs and as user
 * extended attributes on a capture file. Each blob starts with an 8-byte magic and a u64 record
 * count. Style entries are a u64 index and a u8 code; comment entries are a u64 index, a u32
 * length and the text. Entries appear only for packets with a non-plain style or a non-empty
 * comment. The parsers reject a blob whole, returning nothing, for any defect or when the stored
 * count differs from the count asked for.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include "CaptureTestSupport.hpp"
#include "Platform/UniqueFd.hpp"
#include "Vantler/CaptureFiles/PacketMetadataAttributes.hpp"

using namespace vantler;
using capturetest::ByteWriter;
using capturetest::Bytes;
using capturetest::concat;
using capturetest::asBytes;

namespace {

NativePacketRecord record(PacketTextStyle style = PacketTextStyle::plain(),
                          std::optional<std::string> comment = std::nullopt) {
  NativePacketRecord r;
  r.textStyle = style;
  r.packetComment = std::move(comment);
  return r;
}

Bytes header(std::string_view magic, std::uint64_t count) {
  return ByteWriter(true).text(magic).u64(count).bytes();
}

Bytes styleEntry(std::uint64_t index, std::uint8_t code) { return ByteWriter(true).u64(index).u8(code).bytes(); }

Bytes commentEntry(std::uint64_t index, std::string_view text) {
  return ByteWriter(true).u64(index).u32(static_cast<std::uint32_t>(text.size())).text(text).bytes();
}

// The expected codes show the layout: bit 0x80 carries the style's boolean and the low bits carry
// the color. Red is 1 and gray is 11, so {red, true} is 0x81 and {gray, false} is 11. Record 0 is
// plain, so it has no entry, and the empty comment of record 2 is left out.
TEST(PacketMetadataAttributes, BlobLayouts) {
  const std::vector<NativePacketRecord> records = {
      record(), record({PacketHighlightColor::red, true}, "hi"), record({std::nullopt, true}, ""),
      record({PacketHighlightColor::gray, false})};
  EXPECT_EQ(textStylesBlob(records),
            concat({header("NLOMSTY1", 4), styleEntry(1, 0x81), styleEntry(2, 0x80), styleEntry(3, 11)}));
  EXPECT_EQ(commentsBlob(records), concat({header("NLOMCMT1", 4), commentEntry(1, "hi")}));
  EXPECT_EQ(textStylesBlob({}), header("NLOMSTY1", 0));
}

TEST(PacketMetadataAttributes, StyleBlobsRejectedWhole) {
  struct Case {
    const char* name;
    Bytes blob;
    std::size_t entries;
  };
  // 17 bytes is not a whole number of 9-byte entries. Code 0 is the plain style, which is never
  // written. Code 12 is past gray, the highest color. Index 3 is past the last of 3 records. The
  // 15-byte blob is shorter than the 16-byte header.
  const Case cases[] = {
      {"good", concat({header("NLOMSTY1", 3), styleEntry(1, 0x81)}), 1},
      {"header only", header("NLOMSTY1", 3), 0},
      {"count differs", concat({header("NLOMSTY1", 4), styleEntry(1, 0x81)}), 0},
      {"magic", concat({header("NLOMSTY2", 3), styleEntry(1, 0x81)}), 0},
      {"17 bytes after header", concat({header("NLOMSTY1", 3), Bytes(17, 0)}), 0},
      {"code zero", concat({header("NLOMSTY1", 3), styleEntry(0, 0x81), styleEntry(1, 0x00)}), 0},
      {"code twelve", concat({header("NLOMSTY1", 3), styleEntry(1, 0x0C)}), 0},
      {"index out of range", concat({header("NLOMSTY1", 3), styleEntry(3, 1)}), 0},
      {"short", Bytes(15, 'N'), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTextStylesBlob(c.blob, 3).size(), c.entries) << c.name;
  // With a count of 0, even index 0 is out of range.
  EXPECT_TRUE(parseTextStylesBlob(concat({header("NLOMSTY1", 0), styleEntry(0, 1)}), 0).empty());

  // Of two entries for the same index, the later one wins. 0x86 decodes as blue with the flag set.
  const auto later = parseTextStylesBlob(concat({header("NLOMSTY1", 3), styleEntry(0, 1), styleEntry(0, 0x86)}), 3);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later.at(0), (PacketTextStyle{PacketHighlightColor::blue, true}));
}

TEST(PacketMetadataAttributes, CommentBlobsRejectedWhole) {
  struct Case {
    const char* name;
    Bytes blob;
    std::size_t entries;
  };
  const Case cases[] = {
      {"good", concat({header("NLOMCMT1", 2), commentEntry(0, "hi"), commentEntry(1, "")}), 2},
      {"trailing fragment", concat({header("NLOMCMT1", 2), commentEntry(0, "hi"), Bytes(11, 0)}), 0},
      {"invalid UTF-8", concat({header("NLOMCMT1", 2), commentEntry(0, "\xFF")}), 0},
      {"length past the end", concat({header("NLOMCMT1", 2), ByteWriter(true).u64(0).u32(9).text("abc").bytes()}), 0},
      {"index out of range", concat({header("NLOMCMT1", 2), commentEntry(2, "x")}), 0},
      {"huge length", concat({header("NLOMCMT1", 2), ByteWriter(true).u64(0).u32(0xFFFFFFFF).bytes()}), 0},
      {"count differs", concat({header("NLOMCMT1", 3), commentEntry(0, "hi")}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCommentsBlob(c.blob, 2).size(), c.entries) << c.name;
  // As with styles, the later comment for index 1 replaces the earlier one.
  const auto later = parseCommentsBlob(concat({header("NLOMCMT1", 2), commentEntry(1, "a"), commentEntry(1, "b")}), 2);
  EXPECT_EQ(later.at(1), "b");
}

TEST(PacketMetadataAttributes, RoundTripThroughAFile) {
  capturetest::TemporaryFolder folder;
  const auto path = folder / "x.pcap";
  // O_EXCL makes sure this is a new file in the temporary folder.
  netloom::platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::vector<NativePacketRecord> records = {record({PacketHighlightColor::teal, false}, "one"), record(),
                                                   record({}, "three\nlines")};
  // A failed style write is taken to mean the file system has no user attributes, so the test is
  // skipped rather than failed.
  if (!writeTextStylesAttribute(records, fd.get())) GTEST_SKIP() << "this file system has no user attributes";
  ASSERT_TRUE(writeCommentsAttribute(records, fd.get()));
  const auto styles = readTextStylesAttribute(fd.get(), 3);
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_EQ(styles.at(0), (PacketTextStyle{PacketHighlightColor::teal, false}));
  const auto comments = readCommentsAttribute(fd.get(), 3);
  EXPECT_EQ(comments, (CommentsByIndex{{0, "one"}, {2, "three\nlines"}}));
  // Another record count than stored rejects both.
  EXPECT_TRUE(readTextStylesAttribute(fd.get(), 4).empty());
  EXPECT_TRUE(readCommentsAttribute(fd.get(), 2).empty());
  // The names on disk are the documented ones in the user namespace.
  EXPECT_GT(::fgetxattr(fd.get(), "user.com.quillnet.Netloom.packet-text-styles", nullptr, 0), 16);
  EXPECT_GT(::fgetxattr(fd.get(), "user.com.quillnet.Netloom.packet-comments", nullptr, 0), 16);
}

}  // namespace
