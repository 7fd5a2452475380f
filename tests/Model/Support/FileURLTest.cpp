/*
 * Paths percent-encode spaces, '#' and '?' and round-trip through the URL string, and only
 * absolute local file URLs are accepted.
 */
#include "Vantler/Model/Support/FileURL.hpp"

#include <gtest/gtest.h>

namespace vantler {
namespace {

TEST(Foundation, FileURLTextForm) {
  const auto url = FileURL::fromPath("/tmp/My Captures/a#b?.pcap");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->urlString(), "file:///tmp/My%20Captures/a%23b%3F.pcap");
  EXPECT_EQ(FileURL::fromURLString(url->urlString()), url);
  EXPECT_EQ(FileURL::fromURLString("file://localhost/tmp/x")->path, "/tmp/x");
  EXPECT_FALSE(FileURL::fromPath("relative/x").has_value());
  // Rejected: other schemes, remote hosts, an encoded NUL, a cut-off escape, a query and a
  // relative form.
  for (const char* bad : {"http://host/x", "file://host/x", "file:///a%00b", "file:///a%2", "file:///a?b",
                          "file:relative"}) {
    EXPECT_FALSE(FileURL::fromURLString(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vantler
