// The strict DNS response parser: what names a packet, and every defect that must discard the
// whole message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DNSTestMessages.hpp"
#include "Vantler/Analyzer/DNSMessage.hpp"

namespace {

using dnstest::MessageBuilder;
using vantler::DNSResolutionObservation;
using Observations = std::vector<DNSResolutionObservation>;

// Passes the builder's bytes to the strict response parser, which returns every observation or
// none.
Observations parse(const MessageBuilder& m) { return vantler::parseDNSResponse(m.bytes); }

std::string label(char c, std::size_t n) { return std::string(n, c); }

// A question for www.example.test whose name is reached through `pointers` chained pointers;
// the chain sits in trailing bytes, which the parser ignores.
MessageBuilder pointerChain(int pointers) {
  // The answer is built on its own first so that its size is known before the chain offset is
  // computed.
  MessageBuilder m;
  m.header(0x8180, 1, 1);
  MessageBuilder answer;
  answer.a("www.example.test", 60, 1);
  // The chain starts right after the header (12), the question pointer (2), the question's type
  // and class (4) and the answer. The question's pointer leads there, and `pointers` pointers are
  // followed in total before reaching the name.
  const auto chainAt = static_cast<std::uint16_t>(m.size() + 6 + answer.size());
  m.pointer(chainAt).u16(1).u16(1).raw({reinterpret_cast<const char*>(answer.bytes.data()), answer.bytes.size()});
  for (int i = 1; i < pointers; ++i) m.pointer(static_cast<std::uint16_t>(chainAt + 2 * i));
  m.name("www.example.test");
  return m;
}

TEST(DNSMessageParser, AcceptsOnlySuccessfulUntruncatedResponses) {
  // Each case is one header flags word and the number of observations the same one-question,
  // one-answer body must yield.
  struct Case {
    const char* what;
    std::uint16_t flags;
    std::size_t expected;
  } cases[] = {
      {"answer", 0x8180, 1},
      {"name error", 0x8183, 0},
      {"truncated", 0x8380, 0},
      {"query", 0x0100, 0},
      {"other opcode still read", 0x9180, 1},
  };
  for (const auto& c : cases) {
    MessageBuilder m;
    m.header(c.flags, 1, 1).question("www.example.test").a("www.example.test", 300, 7);
    EXPECT_EQ(parse(m).size(), c.expected) << c.what;
  }
  // Eleven bytes cannot hold the 12-byte header, so nothing is parsed.
  EXPECT_TRUE(vantler::parseDNSResponse(std::vector<std::uint8_t>(11, 0x80)).empty());
}

TEST(DNSMessageParser, CNAMEChainTakesSmallestTTLAndCoversItsAddress) {
  MessageBuilder m;
  m.header(0x8180, 1, 3)
      .question("first.test")
      .cname("first.test", 300, "second.test")
      .cname("second.test", 60, "third.test")
      .a("third.test", 120, 9);
  // The observation is named by the question. Its TTL is the smallest along the chain: min(300,
  // 60, 120) = 60.
  EXPECT_EQ(parse(m), (Observations{{"first.test", "10.0.0.9", 60}}));
}

TEST(DNSMessageParser, UnaskedAdditionalAddressKeepsItsOwnNameAndTTL) {
  MessageBuilder m;
  // The fifth header argument puts the ns.test address in a later section. It is reported under
  // its own owner and TTL, after the question's answer.
  m.header(0x8180, 1, 1, 0, 1).question("www.test").a("www.test", 300, 1).a("ns.test", 77, 2);
  EXPECT_EQ(parse(m), (Observations{{"www.test", "10.0.0.1", 300}, {"ns.test", "10.0.0.2", 77}}));
}

TEST(DNSMessageParser, AAAAQuestionAlsoCollectsAAnswersAndNamesAreLowerCased) {
  MessageBuilder m;
  // The question asks for type 28 (AAAA), yet the A answer for the same name is still collected.
  // The question's mixed case is lowered in the result.
  m.header(0x8180, 1, 2).question("WWW.Example.TEST", 28).a("www.example.test", 30, 3);
  // A hand-built AAAA record with 16 data bytes. Fifteen zeros followed by 1 is the address ::1.
  m.name("www.example.test").recordFields(28, 40, 16);
  for (int i = 0; i < 15; ++i) m.u8(0);
  m.u8(1);
  EXPECT_EQ(parse(m), (Observations{{"www.example.test", "10.0.0.3", 30},
                                    {"www.example.test", "::1", 40}}));
}

TEST(DNSMessageParser, CompressionPointerLimitsAndLoops) {
  // Eight chained pointers are accepted and nine discard the whole message.
  EXPECT_EQ(parse(pointerChain(8)).size(), 1u);
  EXPECT_TRUE(parse(pointerChain(9)).empty());

  MessageBuilder self;
  // The question name at offset 12 is a pointer to itself.
  self.header(0x8180, 1, 0).pointer(12).u16(1).u16(1);
  EXPECT_TRUE(parse(self).empty());

  MessageBuilder loop;  // 12 -> 14 -> 12
  loop.header(0x8180, 1, 0).pointer(14).pointer(12).u16(1).u16(1);
  EXPECT_TRUE(parse(loop).empty());

  MessageBuilder forward;  // a pointer to a name after it is fine
  // The pointer target, 18, is where the answer's owner name "fwd.test" begins, after the
  // question's 2-byte pointer and 4 type/class bytes.
  forward.header(0x8180, 1, 1).pointer(12 + 6).u16(1).u16(1).a("fwd.test", 5, 4);
  EXPECT_EQ(parse(forward), (Observations{{"fwd.test", "10.0.0.4", 5}}));
}

TEST(DNSMessageParser, NameLengthAndLabelCharacters) {
  // 63+63+63+61 label bytes plus three dots make 253 characters, the longest name accepted. One
  // more byte is rejected.
  const std::string name253 = label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." + label('d', 61);
  const std::string name254 = label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." + label('d', 62);
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_EQ(parse(MessageBuilder{dnstest::simpleResponse(name253, 1)}).size(), 1u);
  EXPECT_TRUE(parse(MessageBuilder{dnstest::simpleResponse(name254, 1)}).empty());
  // A space, a byte above 0x7f, or the DEL byte in a label each reject the whole message.
  for (const std::string& bad : {std::string("has space.test"), std::string("bad\xff.test"), std::string("x\x7f.test")}) {
    EXPECT_TRUE(parse(MessageBuilder{dnstest::simpleResponse(bad, 1)}).empty()) << bad;
  }
  MessageBuilder dotInLabel;
  dotInLabel.header(0x8180, 1, 0).u8(3).raw("a.b").u8(0).u16(1).u16(1);
  EXPECT_TRUE(parse(dotInLabel).empty());
  MessageBuilder longLabelByte;  // length bytes 64..191 are neither labels nor pointers
  longLabelByte.header(0x8180, 1, 0).u8(0x40).raw(label('a', 64)).u8(0).u16(1).u16(1);
  EXPECT_TRUE(parse(longLabelByte).empty());
}

TEST(DNSMessageParser, RecordRules) {
  // The 6-byte A record is skipped without failing the message, and the well-formed A record after
  // it is still reported.
  MessageBuilder sixByteA;  // unsupported, not a failure
  sixByteA.header(0x8180, 1, 2).question("x.test").name("x.test").recordFields(1, 5, 6);
  sixByteA.u32(0).u16(0).a("x.test", 9, 8);
  EXPECT_EQ(parse(sixByteA), (Observations{{"x.test", "10.0.0.8", 9}}));

  MessageBuilder cnamePastData;  // the target runs past RDLENGTH
  // The record allows 3 data bytes, but the target name "y.test" needs more, so the message is
  // discarded.
  cnamePastData.header(0x8180, 1, 1).question("x.test").name("x.test").recordFields(5, 5, 3).name("y.test");
  EXPECT_TRUE(parse(cnamePastData).empty());

  MessageBuilder opt;  // OPT with the root owner is fine
  opt.header(0x8180, 1, 1, 0, 1).question("x.test").a("x.test", 5, 1).name("").recordFields(41, 0, 0, 4096);
  EXPECT_EQ(parse(opt).size(), 1u);

  MessageBuilder rootA;
  // An address record owned by the root name rejects the message, while an OPT record with the
  // root owner does not.
  rootA.header(0x8180, 1, 1).question("x.test").name("").recordFields(1, 5, 4).u32(0);
  EXPECT_TRUE(parse(rootA).empty());

  MessageBuilder pastEnd;
  // The record claims 4 data bytes but only 2 follow.
  pastEnd.header(0x8180, 1, 1).question("x.test").name("x.test").recordFields(1, 5, 4).u16(0);
  EXPECT_TRUE(parse(pastEnd).empty());

  MessageBuilder tooMany;
  // A header claiming 65 questions, with nothing after it, yields nothing.
  tooMany.header(0x8180, 65, 0);
  EXPECT_TRUE(parse(tooMany).empty());
}

TEST(DNSMessageParser, LongCNAMEChainYieldsNothingForTheQuestion) {
  MessageBuilder m;
  // Eight CNAME hops run from n0 to n8. That is one more than a chain the question may follow, as
  // the seven-hop case below shows.
  m.header(0x8180, 1, 9).question("n0.test");
  for (int i = 0; i < 8; ++i)
    m.cname("n" + std::to_string(i) + ".test", 100, "n" + std::to_string(i + 1) + ".test");
  m.a("n8.test", 50, 1);
  // The address still names its own owner; the question gets nothing.
  EXPECT_EQ(parse(m), (Observations{{"n8.test", "10.0.0.1", 50}}));

  MessageBuilder seven;
  seven.header(0x8180, 1, 8).question("n0.test");
  for (int i = 0; i < 7; ++i)
    seven.cname("n" + std::to_string(i) + ".test", 100 - i, "n" + std::to_string(i + 1) + ".test");
  seven.a("n7.test", 200, 1);
  // Seven hops with TTLs 100 down to 94, then an A record with TTL 200, give the question the
  // smallest TTL: 94.
  EXPECT_EQ(parse(seven), (Observations{{"n0.test", "10.0.0.1", 94}}));
}

TEST(DNSMessageParser, AtMostThirtyTwoObservations) {
  MessageBuilder m;
  // Forty A answers with no question are each reported under their own owner. Only the first 32
  // are kept, in message order, so the last is h31.
  m.header(0x8180, 0, 40);
  for (int i = 0; i < 40; ++i) m.a("h" + std::to_string(i) + ".test", 1, static_cast<std::uint8_t>(i));
  const auto observations = parse(m);
  ASSERT_EQ(observations.size(), 32u);
  EXPECT_EQ(observations.back().domainName, "h31.test");
}

}  // namespace
