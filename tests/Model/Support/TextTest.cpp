#include "Vantler/Model/Support/Text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vantler {
namespace {

TEST(Text, CanonicalEquivalenceAgreesWithHashing) {
  const std::string precomposed = "R\u00e9sum\u00e9";
  const std::string combining = "Re\u0301sume\u0301";
  EXPECT_TRUE(textEquals(precomposed, combining));
  EXPECT_EQ(textHash(precomposed), textHash(combining));
  EXPECT_FALSE(textEquals("Resume", combining));
  EXPECT_FALSE(textEquals("abc", "abd"));
  // Compatibility forms are not canonical: the ligature stays distinct.
  EXPECT_FALSE(textEquals("\ufb01", "fi"));
}

TEST(Text, InvalidUTF8BecomesReplacementCharacters) {
  EXPECT_EQ(sanitizedUTF8("ok"), "ok");
  EXPECT_EQ(sanitizedUTF8("a\xff" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(sanitizedUTF8("a\xe2\x82" "b"), "a\uFFFD" "b");
  // Surrogates encoded in UTF-8 and overlong forms are invalid.
  EXPECT_EQ(sanitizedUTF8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(sanitizedUTF8("\xc0\xaf"), "\uFFFD\uFFFD");
  EXPECT_TRUE(isValidUTF8("\u00e9\U0001F600"));
  EXPECT_FALSE(isValidUTF8("\xf4\x90\x80\x80"));
  // Invalid text equals the repaired text.
  EXPECT_TRUE(textEquals("a\xff", "a\uFFFD"));
  EXPECT_EQ(textHash("a\xff"), textHash("a\uFFFD"));
}

TEST(Text, TrimSet) {
  EXPECT_EQ(trimmed(" \t\n\v\f\r\u0085\u2028\u2029\u00a0\u3000x y\u2003 "), "x y");
  EXPECT_EQ(trimmed("\u200bx"), "\u200bx");  // ZERO WIDTH SPACE is not a space separator
  EXPECT_EQ(trimmed(" \n "), "");
  EXPECT_EQ(trimmed(""), "");
}

// How many user-perceived characters: the fewest whose prefix is the whole text.
std::size_t clusterCount(std::string_view text) {
  std::size_t count = 0;
  while (graphemePrefixLength(text, count) < text.size()) ++count;
  return count;
}

TEST(Text, GraphemeCutsKeepFlagsAndCombiningMarksWhole) {
  const std::string flags = "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7";  // two flags
  EXPECT_EQ(clusterCount(flags), 2u);
  EXPECT_EQ(graphemePrefixLength(flags, 1), 8u);
  const std::string accented = "e\u0301\u0323x";
  EXPECT_EQ(clusterCount(accented), 2u);
  EXPECT_EQ(std::string(accented.substr(0, graphemePrefixLength(accented, 1))), "e\u0301\u0323");
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467!";
  EXPECT_EQ(clusterCount(family), 2u);
  EXPECT_EQ(clusterCount("\r\n"), 1u);
  EXPECT_EQ(graphemePrefixLength("abc", 0), 0u);
  EXPECT_EQ(graphemePrefixLength("abc", 10), 3u);
}

TEST(Text, Lowercasing) {
  EXPECT_EQ(lowercased("PcAp"), "pcap");
  EXPECT_EQ(lowercased("\u00C9T\u00C9"), "\u00e9t\u00e9");
}

TEST(Text, ContainsIgnoringASCIICase) {
  struct Case {
    std::string_view text;
    std::string_view needle;
    bool found;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"TLSv1.3", "tls", true},
           {"Client Hello (SNI=example.com)", "client hello", true},
           {"client hellO", "client hello", true},
           {"x CLIENT HELLO", "client hello", true},
           {"client hell", "client hello", false},
           {"Client  Hello", "client hello", false},
           {"clientclient hello", "client hello", true},
           {"tl", "tls", false},
           {"", "tls", false},
           {"anything", "", true},
           {"\xC3\x89TLS", "tls", true},
           {"Server Name", "server name", true},
       }) {
    EXPECT_EQ(containsIgnoringASCIICase(c.text, c.needle), c.found) << c.text << " / " << c.needle;
  }
}

// Long texts are searched sixteen places at a time: a match must be found wherever it starts, and
// one that the text's end cuts off must not.
TEST(Foundation, ContainsIgnoringASCIICaseAtEveryPlaceOfALongText) {
  const std::string padding(40, '.');
  for (std::size_t at = 0; at <= padding.size(); ++at) {
    std::string text = padding;
    text.insert(at, "cLiEnT HeLlO");
    EXPECT_TRUE(containsIgnoringASCIICase(text, "client hello")) << text;
    EXPECT_FALSE(containsIgnoringASCIICase(text, "client hellos")) << text;
    EXPECT_FALSE(containsIgnoringASCIICase(text.substr(0, at + 11), "client hello")) << text;
  }
  const std::string acks(40, 'A');
  EXPECT_TRUE(containsIgnoringASCIICase(acks + "[ACK]" + acks, "[ack]"));
  EXPECT_FALSE(containsIgnoringASCIICase(acks + "{ACK]" + acks, "[ack]"));  // '{' is '[' | 0x20
  EXPECT_FALSE(containsIgnoringASCIICase(acks + "Client Hello" + acks, "Client hello"));
}

}  // namespace
}  // namespace vantler
