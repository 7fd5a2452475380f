/*
 * Recognises an HTTP/1 request head at the start of one payload and reports it as info text and,
 * when details are built, as a detail node. analyzeHTTPRequest first matches a method prefix, then
 * takes the first line up to its line feed. It requires that line to be valid UTF-8 with exactly
 * three parts, and builds "method uri version" from them. With details on, it adds nodes for those
 * parts and for each header line holding a colon, stopping at the first empty line. Every node
 * offset is a payload offset plus base.
 */
#include "Vantler/Analyzer/HTTPLayer.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Vantler/Model/Support/Text.hpp"

namespace vantler {
namespace {

// Each token keeps its trailing space, so "GETX /" does not match, and a request with any other
// method, such as OPTIONS, is not recognised at all.
constexpr std::array<std::string_view, 5> kMethods{"GET ", "POST ", "PUT ", "DELETE ", "HEAD "};

// Borrows the payload bytes as text without copying; the caller keeps start <= end <=
// payload.size(), and the view must not outlive the payload.
std::string_view viewOf(std::span<const std::uint8_t> payload, std::size_t start, std::size_t end) {
  return {reinterpret_cast<const char*>(payload.data()) + start, end - start};
}

// [start, end) of a line without its line feed and a carriage return just before it.
std::size_t lineContentEnd(std::span<const std::uint8_t> payload, std::size_t start,
                           std::size_t lineFeedOrEnd) {
  // For "Host: a\r\n" at start 0 with the line feed at 9, byte 8 is '\r' and the result is 8; the
  // test lineFeedOrEnd > start keeps an empty line from reading the byte before start.
  return (lineFeedOrEnd > start && payload[lineFeedOrEnd - 1] == '\r') ? lineFeedOrEnd - 1
                                                                         : lineFeedOrEnd;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Splits on single spaces into at most three parts, dropping empty parts.
std::vector<std::string_view> requestLineParts(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t position = 0;
  // At most two parts end at a space and whatever follows is kept whole as the third, so "GET /a b
  // HTTP/1.1" gives "GET", "/a" and "b HTTP/1.1".
  while (position < line.size() && parts.size() < 2) {
    const std::size_t space = line.find(' ', position);
    if (space == std::string_view::npos) break;
    if (space > position) parts.push_back(line.substr(position, space - position));
    position = space + 1;
  }
  // A line ending in a space adds nothing here, so "GET / " yields only two parts and is rejected
  // by the caller.
  if (position < line.size()) parts.push_back(line.substr(position));
  return parts;
}

}  // namespace

std::optional<ApplicationLayerResult> analyzeHTTPRequest(const PacketBuildContext& context,
                                                         std::span<const std::uint8_t> payload,
                                                         std::int64_t base) {
  // The method test comes first so that bulk data is not scanned for a line feed: a method
  // holds no line break, so the payload starts with it exactly when the first line does.
  const std::string_view start = viewOf(payload, 0, payload.size());
  if (std::none_of(kMethods.begin(), kMethods.end(),
                   [&](std::string_view method) { return start.starts_with(method); }))
    return std::nullopt;
  // Without a line feed in this segment the request line may be cut, so nothing is reported.
  const auto lineFeed = std::find(payload.begin(), payload.end(), std::uint8_t{'\n'});
  if (lineFeed == payload.end()) return std::nullopt;
  const std::size_t firstLineFeed = static_cast<std::size_t>(lineFeed - payload.begin());
  const std::string_view line = viewOf(payload, 0, lineContentEnd(payload, 0, firstLineFeed));
  if (!isValidUTF8(line)) return std::nullopt;
  const auto parts = requestLineParts(line);
  if (parts.size() != 3) return std::nullopt;
  const std::string_view method = parts[0], uri = parts[1], version = parts[2];
  std::string info = std::string(method) + " " + std::string(uri) + " " + std::string(version);
  if (!context.buildsDetails()) return ApplicationLayerResult{std::nullopt, std::move(info)};
  const auto lineLength = static_cast<std::int64_t>(line.size());
  const auto methodLength = static_cast<std::int64_t>(method.size());
  const auto versionLength = static_cast<std::int64_t>(version.size());

  const std::string prefix = "http.request." + std::to_string(base);
  std::vector<PacketDetailNode> children;
  children.push_back(context.fieldNode(prefix + ".method", "Method", "http.request.method",
                                       std::string(method), base, methodLength));
  // The URI offset assumes one space after the method: for "GET /x HTTP/1.1" at base 54 the method
  // spans 54 to 56 and the URI starts at 58.
  children.push_back(context.fieldNode(prefix + ".uri", "Request URI", "http.request.uri",
                                       std::string(uri), base + methodLength + 1,
                                       static_cast<std::int64_t>(uri.size())));
  // The version ends the line content, so with a 15-byte line and an 8-byte version it starts at
  // base + 7.
  children.push_back(context.fieldNode(prefix + ".version", "Version", "http.request.version",
                                       std::string(version), base + lineLength - versionLength,
                                       versionLength));

  bool complete = false;
  std::size_t lineStart = firstLineFeed + 1;
  std::size_t headerNumber = 0;
  // Each pass handles one line; a last line without a line feed ends at payload.size(), and
  // nextStart then passes the end and stops the loop.
  while (lineStart < payload.size()) {
    const auto next = std::find(payload.begin() + static_cast<std::ptrdiff_t>(lineStart),
                                payload.end(), std::uint8_t{'\n'});
    const std::size_t lineEnd = static_cast<std::size_t>(next - payload.begin());
    const std::size_t contentEnd = lineContentEnd(payload, lineStart, lineEnd);
    const std::string_view header = viewOf(payload, lineStart, contentEnd);
    const std::size_t nextStart = lineEnd + 1;
    // An empty line, with or without its carriage return, closes the head; bytes after it are
    // never scanned.
    if (header.empty()) {
      complete = true;
      break;
    }
    const std::size_t colon = header.find(':');
    // Lines without a colon or with a non-UTF-8 name are passed over without using a header
    // number, so the numbers stay consecutive.
    if (colon != std::string_view::npos && isValidUTF8(header.substr(0, colon))) {
      const std::string_view name = header.substr(0, colon);
      std::string_view rawValue = header.substr(colon + 1);
      const std::size_t valueFirst = rawValue.find_first_not_of(" \t");
      const std::size_t valueOffset = valueFirst == std::string_view::npos ? rawValue.size() : valueFirst;
      rawValue.remove_prefix(valueOffset);
      // For an all-blank value valueOffset equals the size, the view is empty and npos + 1 wraps
      // to 0, so it stays empty.
      rawValue = rawValue.substr(0, rawValue.find_last_not_of(" \t") + 1);
      // A value that is not valid UTF-8 is shown as empty text but keeps its byte range.
      const std::string value = isValidUTF8(rawValue) ? std::string(rawValue) : std::string();
      const std::string headerPrefix = prefix + ".header." + std::to_string(headerNumber);
      const auto nameStart = base + static_cast<std::int64_t>(lineStart);
      children.push_back(context.fieldNode(headerPrefix + ".name", "Header Name",
                                           "http.header.name", std::string(name), nameStart,
                                           static_cast<std::int64_t>(name.size())));
      // For "Host:  a.b" the colon is at 4 and valueOffset is 2, so the value starts 7 bytes after
      // the line start; a Host name in any letter case gets the http.host field.
      children.push_back(context.fieldNode(
          headerPrefix + ".value", "Header Value",
          equalsIgnoringCase(name, "Host") ? "http.host" : "http.header.value", value,
          nameStart + static_cast<std::int64_t>(colon + 1 + valueOffset),
          static_cast<std::int64_t>(rawValue.size())));
      ++headerNumber;
    }
    lineStart = nextStart;
  }
  children.push_back(PacketBuildContext::unrangedFieldNode(
      prefix + ".header.complete", "Header Complete", "http.request.header.complete",
      complete ? "Yes" : "No"));

  // The layer node spans the whole payload, body bytes included, not just the head.
  PacketDetailNode node = PacketBuildContext::layerNode(
      prefix, "HTTP Request", "http.request", info, base,
      static_cast<std::int64_t>(payload.size()), std::move(children));
  return ApplicationLayerResult{std::move(node), std::move(info)};
}

}  // namespace vantler
