#pragma once

// Builds DNS messages byte by byte for the DNS tests and the fuzz corpus.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dnstest {

struct MessageBuilder {
  std::vector<std::uint8_t> bytes;

  MessageBuilder& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  MessageBuilder& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(v & 0xFF); }
  MessageBuilder& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(v & 0xFFFF); }
  MessageBuilder& raw(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  // Dotted name in labels with the terminating zero ("" is the root).
  MessageBuilder& name(std::string_view dotted) {
    std::size_t start = 0;
    while (start < dotted.size()) {
      auto dot = dotted.find('.', start);
      if (dot == std::string_view::npos) dot = dotted.size();
      u8(static_cast<std::uint8_t>(dot - start)).raw(dotted.substr(start, dot - start));
      start = dot + 1;
    }
    return u8(0);
  }
  MessageBuilder& pointer(std::uint16_t target) { return u16(static_cast<std::uint16_t>(0xC000 | target)); }
  // flags: 0x8180 is a successful recursive answer.
  MessageBuilder& header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an,
                         std::uint16_t ns = 0, std::uint16_t ar = 0, std::uint16_t id = 0x1234) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  MessageBuilder& question(std::string_view n, std::uint16_t type = 1) { return name(n).u16(type).u16(1); }
  // Record header after the owner name: type, class IN, ttl, rdlength.
  MessageBuilder& recordFields(std::uint16_t type, std::uint32_t ttl, std::uint16_t rdLength,
                               std::uint16_t recordClass = 1) {
    return u16(type).u16(recordClass).u32(ttl).u16(rdLength);
  }
  MessageBuilder& a(std::string_view owner, std::uint32_t ttl, std::uint8_t last) {
    return name(owner).recordFields(1, ttl, 4).u8(10).u8(0).u8(0).u8(last);
  }
  MessageBuilder& cname(std::string_view owner, std::uint32_t ttl, std::string_view target) {
    MessageBuilder data;
    data.name(target);
    name(owner).recordFields(5, ttl, static_cast<std::uint16_t>(data.bytes.size()));
    bytes.insert(bytes.end(), data.bytes.begin(), data.bytes.end());
    return *this;
  }
  std::uint16_t size() const { return static_cast<std::uint16_t>(bytes.size()); }
};

// A successful answer: `name` A 10.0.0.<last>, TTL 300.
inline std::vector<std::uint8_t> simpleResponse(std::string_view name, std::uint8_t last) {
  MessageBuilder m;
  m.header(0x8180, 1, 1).question(name).a(name, 300, last);
  return m.bytes;
}

}  // namespace dnstest
