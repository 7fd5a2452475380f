/*
 * Parses a DNS response into domain-to-address observations and rejects the whole message on any
 * defect. parseDNSResponse checks the header, then reads every question and record in order,
 * writing each name lower-cased into one NameStore and keeping only slices of it. Resolution then
 * matches class-1 A/AAAA questions to address records through CNAME chains, and afterwards emits
 * the remaining addresses under their own owner names. Views into the store are taken only after
 * the last name is appended, because a grow moves the text. Fixed arrays sized by the parser's
 * limits hold the questions, the records and the dedup keys.
 */
#include "Vantler/Analyzer/DNSMessage.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "Platform/AsciiText.hpp"
#include "Vantler/Analyzer/ByteReader.hpp"

namespace vantler {
namespace {

using Parser = DNSMessageParser;

// Writes the name at `offset`, lower-cased, to `text` (room for the longest name) and advances
// `offset`; its length, or none with `offset` unchanged. Labels are non-empty and hold no ".",
// so joining them leaves nothing to trim.
std::optional<std::size_t> readNameInto(std::span<const std::uint8_t> message,
                                        std::size_t& offset, bool allowsRoot, char* text) {
  const std::size_t size = message.size();
  if (offset >= size) return std::nullopt;
  std::size_t textLength = 0;
  std::size_t position = offset;
  std::size_t endAfterPointer = 0;  // 0 until a pointer is followed (a real end is at least 2)
  // Each pointer target followed so far. A target reached twice means a loop, so the name is
  // refused instead of being read forever.
  std::array<std::size_t, Parser::maximumCompressionPointers> visited{};
  int pointerCount = 0;

  while (true) {
    if (position >= size) return std::nullopt;
    const std::uint8_t length = message[position];
    // A zero byte is the root label that ends the name. Position then lies just past it, which is
    // the name's end when no pointer was taken.
    if (length == 0) {
      ++position;
      break;
    }
    if (length <= 63) {
      // The length byte plus `length` label bytes must lie inside the message. Position < size
      // holds here, so the subtraction cannot wrap.
      if (length > size - position - 1) return std::nullopt;
      const std::size_t separator = textLength != 0 ? 1 : 0;
      // Dots between labels count: "www" and "example" give 3 + 1 + 7 = 11 bytes. Anything over
      // 253 refuses the name, which also keeps every write inside the caller's buffer.
      if (textLength + separator + length > Parser::maximumNameLength) return std::nullopt;
      if (separator != 0) text[textLength++] = '.';
      const std::uint8_t* label = message.data() + position + 1;
      for (std::size_t i = 0; i < length; ++i) {
        // Printable ASCII without the blank and without "." (also rules out any non-ASCII UTF-8).
        const std::uint8_t c = label[i];
        if (c < 33 || c > 126 || c == '.') return std::nullopt;
        // Only ASCII A–Z are lower-cased; every other accepted byte is copied as is.
        text[textLength++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      }
      position += 1 + length;
      continue;
    }
    // Only a length byte with both top bits set is a compression pointer; the 0x40 and 0x80 forms
    // are refused.
    if ((length & 0xC0) != 0xC0) return std::nullopt;
    if (position + 1 >= size) return std::nullopt;
    // The low 14 bits are an offset from the message start: bytes C0 0C point to offset 12, just
    // past the header.
    const std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) | message[position + 1];
    if (target >= size || pointerCount >= Parser::maximumCompressionPointers) return std::nullopt;
    const auto seen = visited.begin() + pointerCount;
    if (std::find(visited.begin(), seen, target) != seen) return std::nullopt;
    visited[static_cast<std::size_t>(pointerCount++)] = target;
    // Only the first pointer fixes where the name ends in the message (two bytes past it),
    // wherever later pointers lead.
    if (endAfterPointer == 0) endAfterPointer = position + 2;
    position = target;
  }

  // An empty text is the root name, and it is accepted only when allowsRoot is set.
  if (textLength == 0 && !allowsRoot) return std::nullopt;
  // Offset moves only on success: past the first pointer if one was taken, else past the
  // terminating zero.
  offset = endAfterPointer != 0 ? endAfterPointer : position;
  return textLength;
}

// Big-endian read, as all DNS header and record fields are.
std::uint16_t loadUInt16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

std::uint32_t loadUInt32(const std::uint8_t* at) {
  return std::uint32_t{loadUInt16(at)} << 16 | loadUInt16(at + 2);
}

// Where a name's text lies in the message's name store.
struct NameSlice {
  std::uint32_t start;
  std::uint32_t length;
};

// Every name of one message, back to back; most messages fit the inline part.
class NameStore {
 public:
  NameStore() = default;
  NameStore(const NameStore&) = delete;
  NameStore& operator=(const NameStore&) = delete;

  bool append(std::span<const std::uint8_t> message, std::size_t& offset, bool allowsRoot,
              NameSlice& slice) {
    // Keeps at least 253 free bytes after size_, the most readNameInto can write, so a name never
    // runs past the store.
    if (capacity_ - size_ < Parser::maximumNameLength) grow();
    const auto length = readNameInto(message, offset, allowsRoot, data_ + size_);
    // A failed read may leave partial text beyond size_. It is not counted, and the next append
    // overwrites it.
    if (!length) return false;
    slice = {static_cast<std::uint32_t>(size_), static_cast<std::uint32_t>(*length)};
    size_ += *length;
    return true;
  }
  // Views point into data_, which grow moves, so they are valid only when taken after the last
  // append.
  std::string_view view(NameSlice slice) const { return {data_ + slice.start, slice.length}; }

 private:
  void grow() {
    const bool onHeap = !heap_.empty();
    // Growth at least doubles the capacity and always leaves room for one more full name.
    heap_.resize(std::max(2 * capacity_, size_ + Parser::maximumNameLength));
    // Only the first grow copies out of the inline array; later resizes keep the vector's own
    // contents.
    if (!onHeap) std::memcpy(heap_.data(), inline_.data(), size_);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }

  std::array<char, 1024> inline_;
  std::vector<char> heap_;
  char* data_ = inline_.data();
  std::size_t size_ = 0;
  std::size_t capacity_ = inline_.size();
};

struct QuestionEntry {
  NameSlice name;
  std::uint16_t type;
  std::uint16_t recordClass;
};

enum class RecordKind : std::uint8_t { unsupported, address, cname };

// Addresses stay bytes until emitted: equal texts are equal bytes of the same length, because
// IPv4 texts never hold ":" and IPv6 texts always do.
struct RecordEntry {
  NameSlice owner;
  NameSlice target;
  std::uint32_t timeToLive;
  std::uint32_t dataStart;
  std::uint16_t dataLength;
  std::uint16_t type;
  std::uint16_t recordClass;
  RecordKind kind;
};

bool readRecord(std::span<const std::uint8_t> message, std::size_t& offset, NameStore& names,
                RecordEntry& record) {
  std::size_t position = offset;
  if (!names.append(message, position, true, record.owner)) return false;
  if (message.size() - position < 10) return false;
  const std::uint8_t* fields = message.data() + position;
  record.type = loadUInt16(fields);
  // The class's top bit is cleared (multicast DNS uses it as a flag), so 0x8001 reads as class 1.
  record.recordClass = static_cast<std::uint16_t>(loadUInt16(fields + 2) & 0x7FFF);
  record.timeToLive = loadUInt32(fields + 4);
  record.dataLength = loadUInt16(fields + 8);
  // Only type 41 (OPT) may have the root as owner. Any other record with an empty owner fails the
  // message.
  if (record.owner.length == 0 && record.type != 41) return false;
  const std::size_t dataStart = position + 10;
  const std::size_t dataEnd = dataStart + record.dataLength;
  if (dataEnd > message.size()) return false;
  record.dataStart = static_cast<std::uint32_t>(dataStart);
  record.kind = RecordKind::unsupported;
  record.target = {};
  // Address data counts only at its exact size: 4 bytes for type 1, 16 for type 28. Other lengths
  // stay unsupported and are skipped.
  if ((record.type == 1 && record.dataLength == 4) || (record.type == 28 && record.dataLength == 16)) {
    record.kind = RecordKind::address;
  } else if (record.type == 5) {
    std::size_t targetEnd = dataStart;
    // The target may follow pointers elsewhere, but its own bytes must end within the record's
    // data, and a root target is refused.
    if (!names.append(message, targetEnd, false, record.target) || targetEnd > dataEnd)
      return false;
    record.kind = RecordKind::cname;
  }
  // Every record, whatever its kind, is left at the end of its data, so the next record starts
  // there.
  offset = dataEnd;
  return true;
}

// Questions and records of one message. At most 64 of each: linear searches beat hash tables.
class Resolution {
 public:
  Resolution(std::span<const std::uint8_t> message, const NameStore& names,
             std::span<const QuestionEntry> questions, std::span<const RecordEntry> records)
      : message_(message), names_(names), questions_(questions), records_(records) {}

  // Two passes: first each A/AAAA question through its CNAME chain, then the address records no
  // question reached.
  std::vector<DNSResolutionObservation> resolve() {
    std::size_t addressRecords = 0;
    for (const auto& record : records_) addressRecords += isAddress(record) ? 1 : 0;
    // With no usable address record nothing can be emitted, so the questions are not examined.
    if (addressRecords == 0) return {};
    observations_.reserve(std::min(addressRecords, Parser::maximumObservations));

    for (const auto& question : questions_) {
      if (question.recordClass != 1 || (question.type != 1 && question.type != 28)) continue;
      const std::string_view questionName = name(question.name);
      std::uint32_t ceiling = 0;
      // The ceiling is the smallest CNAME TTL on the way, or all ones when the question names the
      // addresses directly.
      const auto owner = followCNAMEChain(questionName, ceiling);
      if (!owner) continue;
      for (const auto& record : records_) {
        if (!isAddress(record) || name(record.owner) != *owner) continue;
        // At 32 observations the result is returned as gathered so far.
        if (observations_.size() >= Parser::maximumObservations) return std::move(observations_);
        // A pair with the same name and equal address bytes is not emitted again, as with
        // duplicate records or two questions for one name.
        if (contains(emitted_, emittedCount_, {questionName, &record})) continue;
        // Example: www has a CNAME with TTL 60 to cdn, and cdn has an A record with TTL 300. The
        // result is (www, address, 60).
        emit(questionName, record, std::min(record.timeToLive, ceiling));
        // The pair recorded under the chain's final owner stops the second pass from reporting the
        // same address again under cdn.
        covered_[coveredCount_++] = {*owner, &record};
      }
    }
    for (const auto& record : records_) {
      if (!isAddress(record)) continue;
      const Key key{name(record.owner), &record};
      // The second pass skips addresses already reported through a chain, or already reported
      // under this very name.
      if (contains(covered_, coveredCount_, key) || contains(emitted_, emittedCount_, key)) continue;
      if (observations_.size() >= Parser::maximumObservations) break;
      emit(key.name, record, record.timeToLive);
    }
    return std::move(observations_);
  }

 private:
  struct Key {
    std::string_view name;
    const RecordEntry* address;
  };
  using Keys = std::array<Key, Parser::maximumObservations>;

  static bool isAddress(const RecordEntry& record) {
    return record.recordClass == 1 && record.kind == RecordKind::address;
  }
  std::string_view name(NameSlice slice) const { return names_.view(slice); }
  std::span<const std::uint8_t> addressBytes(const RecordEntry& record) const {
    return message_.subspan(record.dataStart, record.dataLength);
  }
  bool sameAddress(const RecordEntry& a, const RecordEntry& b) const {
    return a.dataLength == b.dataLength &&
           std::memcmp(message_.data() + a.dataStart, message_.data() + b.dataStart,
                       a.dataLength) == 0;
  }
  // Keys compare by text and address bytes, not by record pointer, so two records with equal data
  // count as one.
  bool contains(const Keys& keys, std::size_t count, const Key& key) const {
    for (std::size_t i = 0; i < count; ++i)
      if (keys[i].name == key.name && sameAddress(*keys[i].address, *key.address)) return true;
    return false;
  }
  std::string addressText(const RecordEntry& record) const {
    const auto bytes = addressBytes(record);
    if (record.dataLength == 4) return ByteReader(bytes).formatIPv4At(0);
    return formatIPv6Address(bytes.first<16>());
  }
  void emit(std::string_view domain, const RecordEntry& record, std::uint32_t timeToLive) {
    observations_.push_back({std::string(domain), addressText(record), timeToLive});
    emitted_[emittedCount_++] = {domain, &record};
  }

  // The name whose addresses the chase reaches (with the smallest CNAME TTL on the way in
  // `ceiling`), or none. A later CNAME of the same owner replaces an earlier one.
  std::optional<std::string_view> followCNAMEChain(std::string_view start,
                                                   std::uint32_t& ceiling) const {
    // All ones leaves a direct answer's own TTL in place after std::min.
    ceiling = 0xFFFFFFFFu;
    std::array<std::string_view, Parser::maximumCNAMEChainNames> visited;
    std::size_t visitedCount = 0;
    std::string_view current = start;
    while (true) {
      // A ninth name, or a name met again (a loop such as a → b → a), yields none.
      if (visitedCount >= Parser::maximumCNAMEChainNames ||
          std::find(visited.begin(), visited.begin() + static_cast<std::ptrdiff_t>(visitedCount),
                    current) != visited.begin() + static_cast<std::ptrdiff_t>(visitedCount))
        return std::nullopt;
      const RecordEntry* alias = nullptr;
      for (const auto& record : records_) {
        if (record.recordClass != 1 || name(record.owner) != current) continue;
        // An address record for the current name ends the chase at once, even if a CNAME with that
        // owner also exists.
        if (record.kind == RecordKind::address) return current;
        if (record.kind == RecordKind::cname) alias = &record;
      }
      if (alias == nullptr) return std::nullopt;
      visited[visitedCount++] = current;
      ceiling = std::min(ceiling, alias->timeToLive);
      current = name(alias->target);
    }
  }

  std::span<const std::uint8_t> message_;
  const NameStore& names_;
  std::span<const QuestionEntry> questions_;
  std::span<const RecordEntry> records_;
  std::vector<DNSResolutionObservation> observations_;
  // Both key arrays grow by at most one entry per emit, and emits stop at 32, so neither array
  // overflows.
  Keys emitted_;
  Keys covered_;
  std::size_t emittedCount_ = 0;
  std::size_t coveredCount_ = 0;
};

}  // namespace

std::optional<std::string> normalizeDNSName(std::string_view name) {
  const auto first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = name.find_last_not_of('.');
  name = name.substr(first, last - first + 1);
  if (name.size() > Parser::maximumNameLength) return std::nullopt;
  return netloom::platform::asciiLowercased(name);
}

std::optional<std::string> readDNSName(std::span<const std::uint8_t> message, std::size_t& offset,
                                       bool allowsRoot) {
  // 253 bytes suffice, because readNameInto refuses longer names before writing past them.
  char text[Parser::maximumNameLength];
  const auto length = readNameInto(message, offset, allowsRoot, text);
  if (!length) return std::nullopt;
  return std::string(text, *length);
}

std::vector<DNSResolutionObservation> parseDNSResponse(std::span<const std::uint8_t> message) {
  if (message.size() < Parser::headerSize) return {};
  // Only non-truncated responses are read: the QR bit must be set, the TC bit clear and the RCODE
  // zero.
  if ((message[2] & 0x80) == 0 || (message[2] & 0x02) != 0 || (message[3] & 0x0F) != 0) return {};
  const std::size_t questionCount = loadUInt16(message.data() + 4);
  // Answer, authority and additional records are read as one run, in that order.
  const std::size_t recordCount = std::size_t{loadUInt16(message.data() + 6)} +
                                  loadUInt16(message.data() + 8) + loadUInt16(message.data() + 10);
  // These limits make the fixed arrays below large enough for every index.
  if (questionCount > Parser::maximumQuestionCount || recordCount > Parser::maximumRecordCount)
    return {};

  NameStore names;
  std::size_t offset = Parser::headerSize;
  std::array<QuestionEntry, Parser::maximumQuestionCount> questions;
  for (std::size_t i = 0; i < questionCount; ++i) {
    QuestionEntry& question = questions[i];
    // A question's name may not be the root.
    if (!names.append(message, offset, false, question.name)) return {};
    if (message.size() - offset < 4) return {};
    question.type = loadUInt16(message.data() + offset);
    question.recordClass =
        static_cast<std::uint16_t>(loadUInt16(message.data() + offset + 2) & 0x7FFF);
    offset += 4;
  }
  std::array<RecordEntry, Parser::maximumRecordCount> records;
  for (std::size_t i = 0; i < recordCount; ++i)
    if (!readRecord(message, offset, names, records[i])) return {};
  // Only the filled prefixes of the arrays are passed on.
  return Resolution(message, names, std::span(questions).first(questionCount),
                    std::span(records).first(recordCount))
      .resolve();
}

std::vector<DNSResolutionObservation> DNSMessageParser::parseDNSResponse() const {
  return vantler::parseDNSResponse(std::span<const std::uint8_t>(bytes));
}

}  // namespace vantler
