/*
 * Builds capture-file bytes and scratch folders for the capture tests. ByteWriter appends integers
 * in a chosen byte order. PcapNGBuilder uses ByteWriter to lay out option lists and blocks with
 * their length fields and padding, so callers supply only block bodies. concat and asBytes join
 * pieces and turn text into bytes. TemporaryFolder creates a unique folder on construction and
 * deletes it, with its contents, on destruction.
 */
#pragma once

// Builders of capture-file bytes for table tests, in either byte order, and small helpers.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace capturetest {

using Bytes = std::vector<std::uint8_t>;

class ByteWriter {
 public:
  explicit ByteWriter(bool littleEndian = true) : little_(littleEndian) {}
  ByteWriter& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  ByteWriter& u16(std::uint16_t v) { return put(v, 2); }
  ByteWriter& u32(std::uint32_t v) { return put(v, 4); }
  ByteWriter& u64(std::uint64_t v) { return put(v, 8); }
  ByteWriter& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& text(std::string_view t) {
    bytes_.insert(bytes_.end(), t.begin(), t.end());
    return *this;
  }
  // Pads the whole buffer to a multiple of four, not just the last field, so the builder starts a
  // fresh writer for each piece it pads.
  ByteWriter& pad() {
    while (bytes_.size() % 4) bytes_.push_back(0);
    return *this;
  }
  const Bytes& bytes() const { return bytes_; }
  bool little() const { return little_; }

 private:
  // Writes the low n bytes of v: u16(0x1234) gives 34 12 in little-endian order and 12 34 in
  // big-endian order.
  ByteWriter& put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = little_ ? 8 * i : 8 * (n - 1 - i);
      bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return *this;
  }
  bool little_;
  Bytes bytes_;
};

inline Bytes asBytes(std::string_view t) { return Bytes(t.begin(), t.end()); }

// pcapng pieces in one section's byte order.
class PcapNGBuilder {
 public:
  explicit PcapNGBuilder(bool littleEndian = true) : little_(littleEndian) {}

  // The length field holds the unpadded value size; the value is then padded to four bytes, so a
  // 7-byte value takes 12 bytes in all.
  Bytes option(std::uint16_t code, const Bytes& value) const {
    ByteWriter w(little_);
    w.u16(code).u16(static_cast<std::uint16_t>(value.size())).raw(value).pad();
    return w.bytes();
  }
  Bytes options(std::initializer_list<std::pair<std::uint16_t, Bytes>> list) const {
    Bytes out;
    for (const auto& [code, value] : list) {
      auto o = option(code, value);
      out.insert(out.end(), o.begin(), o.end());
    }
    // The four-byte end-of-options marker is added only when there is at least one option.
    if (list.size()) out.insert(out.end(), 4, 0);
    return out;
  }
  Bytes block(std::uint32_t type, const Bytes& body) const {
    ByteWriter padded(little_);
    padded.raw(body).pad();
    // The padded body plus 12 bytes for the type and the two length words: a 5-byte body pads to
    // 8, giving a total of 20.
    const auto total = static_cast<std::uint32_t>(padded.bytes().size() + 12);
    ByteWriter w(little_);
    w.u32(type).u32(total).raw(padded.bytes()).u32(total);
    return w.bytes();
  }
  Bytes shb(const std::string* application = nullptr) const {
    ByteWriter w(little_);
    // Byte-order magic, version 1.0, and a section length of all ones, the pcapng value for an
    // unspecified length; the application becomes option 4 when given.
    w.u32(0x1A2B3C4D).u16(1).u16(0).u64(~0ULL);
    if (application) w.raw(options({{4, asBytes(*application)}}));
    return block(0x0A0D0D0A, w.bytes());
  }
  Bytes shb(const std::string& application) const { return shb(&application); }
  Bytes idb(std::uint16_t linkType, const Bytes& opts = {}) const {
    ByteWriter w(little_);
    w.u16(linkType).u16(0).u32(0).raw(opts);
    // The link type, a zero reserved field and a zero snapshot length, followed by any options
    // supplied.
    return block(1, w.bytes());
  }
  Bytes epb(std::uint32_t interface, std::uint64_t ts, const Bytes& data, const Bytes& opts = {},
            std::uint32_t original = 0xFFFFFFFF) const {
    ByteWriter w(little_);
    // The 64-bit timestamp is split into a high word followed by a low word.
    w.u32(interface).u32(static_cast<std::uint32_t>(ts >> 32)).u32(static_cast<std::uint32_t>(ts));
    w.u32(static_cast<std::uint32_t>(data.size()));
    w.u32(original == 0xFFFFFFFF ? static_cast<std::uint32_t>(data.size()) : original);
    w.raw(data).pad().raw(opts);
    return block(6, w.bytes());
  }
  // A simple packet block: the original length followed by the data, which block then pads.
  Bytes spb(const Bytes& data, std::uint32_t original) const {
    ByteWriter w(little_);
    w.u32(original).raw(data);
    return block(3, w.bytes());
  }
  Bytes dsb(std::uint32_t type, const Bytes& data) const {
    ByteWriter w(little_);
    w.u32(type).u32(static_cast<std::uint32_t>(data.size())).raw(data).pad();
    return block(10, w.bytes());
  }
  Bytes u32(std::uint32_t v) const { return ByteWriter(little_).u32(v).bytes(); }
  Bytes u64(std::uint64_t v) const { return ByteWriter(little_).u64(v).bytes(); }

 private:
  bool little_;
};

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A fresh private folder under the build tree's temporary directory, removed at the end.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "netloom-capturefiles-XXXXXX").string();
    // mkdtemp replaces the Xs in place and creates the folder with owner-only access.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    // Owner permissions are restored first so that remove_all can enter folders a test made
    // unreadable; all errors are ignored.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace capturetest
