// The DNS layer's display: lenient names, the display cut at 255 bytes, the depth rule, and a
// bound on the node text one crafted message can produce.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AnalyzerTestSupport.hpp"
#include "DNSTestMessages.hpp"
#include "Vantler/Analyzer/DNSLayer.hpp"

namespace {

using dnstest::MessageBuilder;
using vantler::PacketBuildContext;

// Looks only at the direct children of the DNS node. A child with no value counts as "".
std::vector<std::string> values(const vantler::PacketDetailNode& node, const std::string& field) {
  std::vector<std::string> out;
  for (const auto& child : node.children)
    if (child.fieldName == field) out.push_back(child.value.value_or(""));
  return out;
}

// Sums the value and raw-value lengths over the whole tree. This is the measure the size-bound
// test caps.
std::size_t textSize(const vantler::PacketDetailNode& node) {
  std::size_t total = node.value.value_or("").size() + node.rawValue.value_or("").size();
  for (const auto& child : node.children) total += textSize(child);
  return total;
}

TEST(DNSLayer, HeaderOnlyQuery) {
  MessageBuilder m;
  // A header with no question and no answers. With no question name, the info text ends in the
  // fallback "DNS".
  m.header(0x0100, 0, 0);
  const PacketBuildContext context(m.bytes);
  const auto dns = vantler::analyzeDNSMessage(context, 0, m.size());
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->infoText, "Standard query DNS");
  ASSERT_EQ(dns->node->children.size(), 5u);
  // The third of the five header children is the query/response flag. Its exact byte range is
  // pinned here.
  const auto& response = dns->node->children[2];
  EXPECT_EQ(response.value, "Query");
  EXPECT_EQ(response.byteRange, (vantler::PacketByteRange{2, 1, 0, 1, true, "frame"}));
  // Eleven bytes are one short of the 12-byte DNS header, so no layer is produced.
  EXPECT_FALSE(vantler::analyzeDNSMessage(PacketBuildContext(std::span(m.bytes).first(11)), 0, 11));
}

TEST(DNSLayer, AnswersOfEachKind) {
  MessageBuilder m;
  m.header(0x8180, 1, 4).question("Www.Test").a("www.test", 300, 5);
  m.pointer(12).recordFields(5, 60, 2).pointer(12);  // CNAME to the question name
  // A type-1 record with 6 data bytes is not a 4-byte address, so it is shown as raw hex data
  // instead of a `dns.a` value.
  m.pointer(12).recordFields(1, 7, 6).u32(0x01020304).u16(0x0506);
  // The record claims 8 data bytes but only 3 follow, so only the bytes present are shown.
  m.pointer(12).recordFields(16, 9, 8).raw("abc");  // RDATA runs past the packet
  const PacketBuildContext context(m.bytes);
  const auto dns = vantler::analyzeDNSMessage(context, 0, m.size());
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->infoText, "Standard query response Www.Test");
  EXPECT_EQ(values(*dns->node, "dns.qry.name"), std::vector<std::string>{"Www.Test"});
  EXPECT_EQ(values(*dns->node, "dns.a"), std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(values(*dns->node, "dns.cname"), std::vector<std::string>{"Www.Test"});
  EXPECT_EQ(values(*dns->node, "dns.resp.data"), (std::vector<std::string>{"01 02 03 04 05 06", "61 62 63"}));
  EXPECT_EQ(values(*dns->node, "dns.resp.ttl"), (std::vector<std::string>{"300", "60", "7", "9"}));
  // The support helper reports nothing, even with the last record's data running past the end of
  // the message.
  EXPECT_EQ(analyzertest::firstRangeFault({*dns->node}, m.size()), "");
}

TEST(DNSLayer, InvalidUTF8LabelShowsEmpty) {
  MessageBuilder m;
  // The first label is "abc" and the second is two bytes that are not valid UTF-8. The bad label
  // shows as empty, leaving "abc." as the name.
  m.header(0x0100, 1, 0).u8(3).raw("abc").u8(2).raw("\xff\xfe").u8(0).u16(1).u16(1);
  const auto dns = vantler::analyzeDNSMessage(PacketBuildContext(m.bytes), 0, m.size());
  ASSERT_TRUE(dns);
  EXPECT_EQ(values(*dns->node, "dns.qry.name"), std::vector<std::string>{"abc."});
}

// Question i's name is a pointer into a chain of `depth` pointers ending at "deep.test".
MessageBuilder nestedPointers(int depth) {
  // The question name at offset 12 is a pointer to offset 18. That is 12 header bytes plus 2
  // pointer bytes plus 4 type/class bytes.
  MessageBuilder m;
  m.header(0x0100, 1, 0);
  const std::uint16_t chain = 12 + 2 + 4;
  m.pointer(chain).u16(1).u16(1);
  // Each chain pointer points at the next one, 2 bytes on. The question pointer plus depth-1 chain
  // pointers makes `depth` pointers in total. For example, depth 3 gives 12→18, 18→20, 20→22, with
  // the name at 22.
  for (int i = 1; i < depth; ++i) m.pointer(static_cast<std::uint16_t>(chain + 2 * i));
  m.name("deep.test");
  return m;
}

TEST(DNSLayer, AtMostSevenNestedPointers) {
  const auto seven = nestedPointers(7);
  auto dns = vantler::analyzeDNSMessage(PacketBuildContext(seven.bytes), 0, seven.size());
  EXPECT_EQ(values(*dns->node, "dns.qry.name"), std::vector<std::string>{"deep.test"});
  const auto eight = nestedPointers(8);
  // Eight pointers exceed the limit, so the question name is dropped and the info text falls back
  // to "DNS". The message itself is still shown.
  dns = vantler::analyzeDNSMessage(PacketBuildContext(eight.bytes), 0, eight.size());
  EXPECT_TRUE(values(*dns->node, "dns.qry.name").empty());
  EXPECT_EQ(dns->infoText, "Standard query DNS");
}

TEST(DNSLayer, ExpandedNamesAreCutAt255Bytes) {
  MessageBuilder m;
  m.header(0x8180, 1, 1);
  // Labels of 150 bytes are longer than a standard label may be, but the lenient display still
  // reads them. The full name would be 150+1+150 = 301 bytes, so the display stops at 255: 150
  // 'a', a dot, then 104 'b'.
  m.u8(150).raw(std::string(150, 'a')).u8(150).raw(std::string(150, 'b')).u8(0).u16(1).u16(1);
  // The answer name is 100 'c' followed by a pointer to the question. Its display is 100+1+150+1+3
  // = 255 bytes. On the wire the name takes only 1+100+2 = 103 bytes, so the next fields are still
  // read from the right offset.
  m.u8(100).raw(std::string(100, 'c')).pointer(12).recordFields(1, 1, 4).u32(0);
  const auto dns = vantler::analyzeDNSMessage(PacketBuildContext(m.bytes), 0, m.size());
  ASSERT_TRUE(dns);
  const auto question = values(*dns->node, "dns.qry.name").at(0);
  // Built by appends: g++ 12 warns falsely (-Warray-bounds) on chained temporaries here.
  std::string expectedQuestion(150, 'a');
  expectedQuestion.append(".").append(104, 'b');
  EXPECT_EQ(question, expectedQuestion);
  const auto answer = values(*dns->node, "dns.resp.name").at(0);
  std::string expectedAnswer(100, 'c');
  expectedAnswer.append(".").append(150, 'a').append(".b").append(2, 'b');
  EXPECT_EQ(answer, expectedAnswer);
  EXPECT_EQ(answer.size(), 255u);
  EXPECT_EQ(values(*dns->node, "dns.a"), std::vector<std::string>{"0.0.0.0"});  // ranges still right
}

// Many answers whose names each expand through seven pointers into long label runs: without
// the cut this message would expand into megabytes of node text.
TEST(DNSLayer, NodeTextStaysProportionalToTheMessage) {
  MessageBuilder m;
  // The header claims 4000 answers with no question. The body builds seven levels of eight
  // 190-byte labels. Each level after the first ends in a pointer to the one before it, so a name
  // at the top level expands through all seven.
  m.header(0x8180, 0, 4000);
  std::vector<std::uint16_t> levels;
  for (int level = 0; level < 7; ++level) {
    levels.push_back(m.size());
    for (int i = 0; i < 8; ++i) m.u8(190).raw(std::string(190, static_cast<char>('a' + level)));
    if (level == 0)
      m.u8(0);
    else
      m.pointer(levels[static_cast<std::size_t>(level - 1)]);
  }
  while (m.size() < 65000) m.pointer(levels.back()).recordFields(99, 1, 0);
  const auto dns = vantler::analyzeDNSMessage(PacketBuildContext(m.bytes), 0, m.size());
  ASSERT_TRUE(dns);
  EXPECT_GT(values(*dns->node, "dns.resp.name").size(), 3000u);
  EXPECT_LT(textSize(*dns->node), 2'000'000u);
}

}  // namespace
