/*
 * Builds PKTAP capture headers by hand as little-endian byte buffers and checks how they are
 * parsed, how live capture frames are unwrapped for link type 258 but not for 1 or 149, and how
 * the remote metadata cache shares objects. The frame helper writes each field at a fixed offset
 * inside a zero-filled buffer of at least 108 bytes, then truncates it to the declared length, so
 * a short header ends exactly where its length says. Each table case goes through parsePKTAPHeader
 * and is compared field by field, with nullopt standing for a field that is absent, empty or
 * unreadable.
 */
#include "Vantler/CaptureFiles/PktapHeader.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vantler;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian: byte i takes bits 8*i to 8*i+7, so 108 is written as 6C 00 00 00; offset+4 must
// fit inside bytes.
void putU32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// No terminator is written; the zero-filled buffer in frame already supplies the NUL after a
// shorter string.
void putText(Bytes& bytes, std::size_t offset, const std::string& text) {
  std::memcpy(bytes.data() + offset, text.data(), text.size());
}

// Field order matches the brace initialisers in the test tables; length and innerLinkType default
// to a full 108-byte header with inner type 1.
struct HeaderLayout {
  std::uint32_t length = 108;
  std::uint32_t innerLinkType = 1;
  std::string interfaceName;
  std::uint32_t flags = 0;
  std::uint32_t pid = 0;
  std::string name;
  std::uint32_t epid = 0;
  std::string ename;
};

HeaderLayout ofLength(std::uint32_t length) {
  HeaderLayout layout;
  layout.length = length;
  return layout;
}

// A header of layout.length bytes (at least 108 bytes of storage) followed by `payload`.
Bytes frame(const HeaderLayout& layout, const Bytes& payload = {}) {
  // Storage of at least 108 bytes keeps every write below in bounds even when the declared length
  // is as small as 12; the resize afterwards cuts whatever lies past the length, leaving partial
  // fields, e.g. length 60 keeps only four bytes of the name at 56.
  Bytes bytes(std::max<std::size_t>(layout.length, 108), 0);
  putU32(bytes, 0, layout.length);
  putU32(bytes, 8, layout.innerLinkType);
  putText(bytes, 12, layout.interfaceName);
  putU32(bytes, 36, layout.flags);
  putU32(bytes, 52, layout.pid);
  putText(bytes, 56, layout.name);
  putU32(bytes, 84, layout.epid);
  putText(bytes, 88, layout.ename);
  bytes.resize(layout.length);
  // The payload after the header checks that parsing goes by the length field, not the buffer
  // size.
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// The process comes from the id/name pair at 84 and 88 when that id is positive and its name
// non-empty, otherwise from the pair at 52 and 56 under the same rule; 0xFFFFFFFF read as a signed
// 32-bit id is -1 and is refused.
TEST(PktapHeader, ParsesFieldsAndChoosesTheProcess) {
  struct Case {
    const char* what;
    HeaderLayout layout;
    std::optional<std::string> interfaceName;
    std::uint32_t flags;
    std::optional<std::int32_t> pid;
    std::optional<std::string> name;
  };
  // Cut cases trace the bounds: length 55 ends before the pid word at 52 to 55 is complete, so
  // neither pid nor name is read; length 38 holds only two flag bytes, so flags read as 0.
  const std::vector<Case> cases = {
      {"effective process wins",
       {108, 1, "en0", 2, 10, "curl", 77, "Safari"},
       "en0",
       2,
       77,
       "Safari"},
      {"effective id 0 falls back",
       {108, 1, "en0", 1, 512, "mDNSResponder", 0, "x"},
       "en0",
       1,
       512,
       "mDNSResponder"},
      {"effective name empty, pid 0",
       {108, 1, "", 0, 0, "", 77, ""},
       std::nullopt,
       0,
       std::nullopt,
       std::nullopt},
      {"id without a name is never taken",
       {108, 1, "lo0", 0, 42, "", 0, ""},
       "lo0",
       0,
       std::nullopt,
       std::nullopt},
      {"negative ids are not processes",
       {108, 1, "en1", 0, 0xFFFFFFFF, "a", 0xFFFFFFFE, "b"},
       "en1",
       0,
       std::nullopt,
       std::nullopt},
      {"names fill their whole field",
       {108, 1, std::string(24, 'i'), 0, 9, std::string(17, 'p'), 0, ""},
       std::string(24, 'i'),
       0,
       9,
       std::string(17, 'p')},
      {"exactly 12 bytes",
       {12, 1, "", 0, 0, "", 0, ""},
       std::nullopt,
       0,
       std::nullopt,
       std::nullopt},
      {"name cut at the header end", {60, 1, "en0", 3, 5, "abcdefgh", 0, ""}, "en0", 3, 5, "abcd"},
      {"pid cut by the header end",
       {55, 1, "en0", 3, 5, "abc", 0, ""},
       "en0",
       3,
       std::nullopt,
       std::nullopt},
      {"flags unreadable", {38, 1, "en0", 3, 0, "", 0, ""}, "en0", 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto header = parsePKTAPHeader(frame(c.layout, {0xAA}));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->length, c.layout.length);
    EXPECT_EQ(header->innerLinkType, 1);
    EXPECT_EQ(header->deviceInterfaceName, c.interfaceName);
    EXPECT_EQ(header->flags, c.flags);
    EXPECT_EQ(header->processID, c.pid);
    EXPECT_EQ(header->processName, c.name);
  }
}

// Lengths below 12 or above 4096 are refused, as is a length of 150 with only 149 bytes present;
// short buffers fail whatever their content.
TEST(PktapHeader, RejectsUnusableLengths) {
  for (std::uint32_t length : {0u, 11u, 4097u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    Bytes bytes(200, 0);
    putU32(bytes, 0, length);
    EXPECT_FALSE(parsePKTAPHeader(bytes).has_value());
  }
  Bytes longer = frame(ofLength(150));
  longer.resize(149);
  EXPECT_FALSE(parsePKTAPHeader(longer).has_value());
  for (std::size_t size = 0; size < 12; ++size) {
    EXPECT_FALSE(parsePKTAPHeader(Bytes(size, 12)).has_value()) << size;
  }
  // 4096 is allowed.
  EXPECT_TRUE(parsePKTAPHeader(frame(ofLength(4096))).has_value());
}

// Each invalid sequence becomes U+FFFD (EF BF BD): the lone 0xFF inside the interface name and the
// 0xC3 lead byte left without a continuation byte at the end of the name.
TEST(PktapHeader, InvalidUtf8BecomesReplacementCharacters) {
  HeaderLayout layout{108, 1, "e\xFFn", 0, 3, "ok\xC3", 0, ""};
  const auto header = parsePKTAPHeader(frame(layout));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->deviceInterfaceName, "e\xEF\xBF\xBDn");
  EXPECT_EQ(header->processName, "ok\xEF\xBF\xBD");
}

// readHeaderUInt32 needs four bytes from the offset, so offset 5 reads 'a','b',0,'c' as 0x63006261
// and offset 6 gives nullopt. readHeaderCString stops at a NUL, the size limit or the buffer end,
// and gives nullopt when that leaves nothing.
TEST(PktapHeader, FieldReadsStayInsideTheHeader) {
  const Bytes bytes = {1, 2, 3, 4, 5, 'a', 'b', 0, 'c'};
  EXPECT_EQ(readHeaderUInt32(bytes, 0), 0x04030201u);
  EXPECT_EQ(readHeaderUInt32(bytes, 5), 0x63006261u);
  EXPECT_EQ(readHeaderUInt32(bytes, 6), std::nullopt);
  EXPECT_EQ(readHeaderUInt32(bytes, 100), std::nullopt);
  EXPECT_EQ(readHeaderCString(bytes, 5, 17), "ab");
  EXPECT_EQ(readHeaderCString(bytes, 5, 1), "a");
  EXPECT_EQ(readHeaderCString(bytes, 7, 17), std::nullopt);
  EXPECT_EQ(readHeaderCString(bytes, 8, 17), "c");
  EXPECT_EQ(readHeaderCString(bytes, 9, 17), std::nullopt);
}

// With 258 the 112-byte frame becomes its 4-byte payload, the original length drops by 108 and
// stops at 0 (60 gives 0), and the link type becomes the inner one; a header length of 11 leaves
// the frame untouched.
TEST(LiveCaptureFrame, UnwrapsOnlyPktapLinkType) {
  const Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF};
  const Bytes wrapped = frame({108, 1, "en0", 1, 7, "ssh", 0, ""}, payload);

  struct Case {
    const char* what;
    std::int32_t linkType;
    Bytes bytes;
    std::int64_t originalLength;
    LiveCaptureFrame expected;
  };
  const std::vector<Case> cases = {
      {"Ethernet that looks like a header", 1, wrapped, 112, {wrapped, 112, 1, std::nullopt}},
      {"149 is private use on Linux", 149, wrapped, 112, {wrapped, 112, 149, std::nullopt}},
      {"258 unwraps", 258, wrapped, 112, {payload, 4, 1, parsePKTAPHeader(wrapped)}},
      {"original shorter than the header",
       258,
       wrapped,
       60,
       {payload, 0, 1, parsePKTAPHeader(wrapped)}},
      {"258 without a usable header",
       258,
       Bytes{11, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5},
       13,
       {Bytes{11, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5}, 13, 258, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(makeLiveCaptureFrame(c.bytes, c.originalLength, c.linkType), c.expected);
  }
}

// The key is process id, name and direction; the interface name is not part of it, so changing it
// returns the same pointer.
TEST(RemoteCaptureMetadataCache, MakesOneSharedObjectPerProcessAndDirection) {
  NativeRemoteCaptureMetadataCache cache;
  PKTAPHeader header{108, 1, "en0", 0x3, 7, "ssh"};
  const auto first = cache.remoteMetadataForHeader(header);
  ASSERT_TRUE(first->process.has_value());
  EXPECT_EQ(first->process->pid, 7);
  EXPECT_EQ(first->process->name, "ssh");
  EXPECT_EQ(first->process->displayName, "ssh");
  EXPECT_FALSE(first->process->executablePath.has_value());
  EXPECT_FALSE(first->process->bundleIdentifier.has_value());
  EXPECT_FALSE(first->process->bundlePath.has_value());
  EXPECT_EQ(first->direction, PacketDirection::inbound);  // bit 0x1 wins over 0x2

  header.deviceInterfaceName = "en1";  // not part of the key
  EXPECT_EQ(cache.remoteMetadataForHeader(header).get(), first.get());

  // Flags 0x2 alone mean outbound, a different key and so a new object.
  header.flags = 0x2;
  const auto outbound = cache.remoteMetadataForHeader(header);
  EXPECT_NE(outbound.get(), first.get());
  EXPECT_EQ(outbound->direction, PacketDirection::outbound);

  // A header with no process and flags 0 still gets an object, with neither process nor direction
  // set.
  const auto none = cache.remoteMetadataForHeader(PKTAPHeader{12, 1, {}, 0, {}, {}});
  EXPECT_FALSE(none->process.has_value());
  EXPECT_FALSE(none->direction.has_value());
  EXPECT_EQ(cache.objects.size(), 3u);
}

// When 1024 objects are held and a new key arrives, the whole map is cleared before the new entry
// goes in, leaving 1.
TEST(RemoteCaptureMetadataCache, EmptiesWhenFullAndAKeyIsNew) {
  NativeRemoteCaptureMetadataCache cache;
  const auto header = [](int i) {
    return PKTAPHeader{108, 1, {}, 0, i + 1, "p" + std::to_string(i)};
  };
  const auto kept = cache.remoteMetadataForHeader(header(0));
  for (int i = 1; i < 1024; ++i) cache.remoteMetadataForHeader(header(i));
  ASSERT_EQ(cache.objects.size(), 1024u);
  EXPECT_EQ(cache.remoteMetadataForHeader(header(500)).get(),
            cache.remoteMetadataForHeader(header(500)).get());
  EXPECT_EQ(cache.objects.size(), 1024u);  // a repeated key never clears

  cache.remoteMetadataForHeader(header(5000));
  EXPECT_EQ(cache.objects.size(), 1u);
  EXPECT_EQ(kept->process->name, "p0");  // handed-out objects stay valid
  // After the clear, key 0 is new again and gets a fresh object, distinct from the one still held.
  EXPECT_NE(cache.remoteMetadataForHeader(header(0)).get(), kept.get());
}

}  // namespace
