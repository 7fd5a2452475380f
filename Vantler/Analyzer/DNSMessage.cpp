#include "Vantler/Analyzer/DNSMessage.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "Vantler/Analyzer/ByteReader.hpp"

namespace vantler {
namespace {

using Parser = DNSMessageParser;

bool labelHasInvalidCharacter(std::span<const std::uint8_t> label) {
  // Printable ASCII without the blank and without "." (also rules out any non-ASCII UTF-8).
  return std::any_of(label.begin(), label.end(),
                     [](std::uint8_t c) { return c < 33 || c > 126 || c == '.'; });
}

std::optional<Parser::ResourceRecord> readDNSResourceRecord(std::span<const std::uint8_t> message,
                                                            std::size_t& offset) {
  const ByteReader reader(message);
  std::size_t position = offset;
  auto owner = readDNSName(message, position, true);
  if (!owner) return std::nullopt;
  const auto at = static_cast<std::int64_t>(position);
  const auto type = reader.readUInt16BigEndian(at);
  const auto recordClass = reader.readUInt16BigEndian(at + 2);
  const auto ttl = reader.readUInt32BigEndian(at + 4);
  const auto rdLength = reader.readUInt16BigEndian(at + 8);
  if (!type || !recordClass || !ttl || !rdLength) return std::nullopt;
  if (owner->empty() && *type != 41) return std::nullopt;
  const std::size_t dataStart = position + 10;
  const std::size_t dataEnd = dataStart + *rdLength;
  if (dataEnd > message.size()) return std::nullopt;
  const auto rdata = message.subspan(dataStart, *rdLength);

  Parser::RecordData data = Parser::UnsupportedData{};
  if (*type == 1 && *rdLength == 4) {
    data = Parser::AddressData{ByteReader(rdata).formatIPv4At(0)};
  } else if (*type == 28 && *rdLength == 16) {
    data = Parser::AddressData{formatIPv6Address(rdata.first<16>())};
  } else if (*type == 5) {
    std::size_t targetEnd = dataStart;
    auto target = readDNSName(message, targetEnd, false);
    if (!target || targetEnd > dataEnd) return std::nullopt;
    data = Parser::CNAMEData{std::move(*target)};
  }
  offset = dataEnd;
  return Parser::ResourceRecord{std::move(*owner), *type,
                                static_cast<std::uint16_t>(*recordClass & 0x7FFF), *ttl,
                                std::move(data)};
}

// Tables of at most 64 records: a linear search beats hashing at this size.
struct ResolutionTables {
  struct AddressList {
    std::string_view name;
    std::vector<Parser::AddressRecord> records;
  };
  struct Alias {
    std::string_view name;
    Parser::CNAMERecord record;
  };
  std::vector<AddressList> addresses;
  std::vector<Alias> aliases;

  const std::vector<Parser::AddressRecord>* addressesOf(std::string_view name) const {
    for (const auto& list : addresses)
      if (list.name == name) return &list.records;
    return nullptr;
  }
  const Parser::CNAMERecord* aliasOf(std::string_view name) const {
    for (const auto& alias : aliases)
      if (alias.name == name) return &alias.record;
    return nullptr;
  }
};

std::vector<Parser::ResolvedAddress> followCNAMEChain(std::string_view name,
                                                      const ResolutionTables& tables) {
  std::uint32_t ceiling = 0xFFFFFFFFu;
  std::vector<std::string_view> visited;
  while (true) {
    if (visited.size() >= Parser::maximumCNAMEChainNames ||
        std::find(visited.begin(), visited.end(), name) != visited.end())
      return {};
    if (const auto* records = tables.addressesOf(name)) {
      std::vector<Parser::ResolvedAddress> resolved;
      resolved.reserve(records->size());
      for (const auto& record : *records)
        resolved.push_back({record.ownerName, record.address, std::min(record.timeToLive, ceiling)});
      return resolved;
    }
    const auto* alias = tables.aliasOf(name);
    if (alias == nullptr) return {};
    visited.push_back(name);
    ceiling = std::min(ceiling, alias->timeToLive);
    name = alias->targetName;
  }
}

std::vector<DNSResolutionObservation> resolveDNSAnswers(
    const std::vector<Parser::Question>& questions,
    const std::vector<Parser::ResourceRecord>& records) {
  ResolutionTables tables;
  for (const auto& record : records) {
    if (record.recordClass != 1) continue;
    if (const auto* address = std::get_if<Parser::AddressData>(&record.data)) {
      if (record.type != 1 && record.type != 28) continue;
      Parser::AddressRecord entry{record.ownerName, address->address, record.timeToLive};
      auto it = std::find_if(tables.addresses.begin(), tables.addresses.end(),
                             [&](const auto& list) { return list.name == record.ownerName; });
      if (it == tables.addresses.end())
        tables.addresses.push_back({record.ownerName, {std::move(entry)}});
      else
        it->records.push_back(std::move(entry));
    } else if (const auto* cname = std::get_if<Parser::CNAMEData>(&record.data)) {
      Parser::CNAMERecord entry{cname->targetName, record.timeToLive};
      auto it = std::find_if(tables.aliases.begin(), tables.aliases.end(),
                             [&](const auto& alias) { return alias.name == record.ownerName; });
      if (it == tables.aliases.end())
        tables.aliases.push_back({record.ownerName, std::move(entry)});
      else
        it->record = std::move(entry);
    }
  }

  std::vector<DNSResolutionObservation> observations;
  std::vector<std::string> emitted;
  std::vector<std::string> covered;
  const auto contains = [](const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  const auto key = [](std::string_view name, std::string_view address) {
    std::string text;
    text.reserve(name.size() + 1 + address.size());
    text.append(name).push_back('|');
    text.append(address);
    return text;
  };

  for (const auto& question : questions) {
    if (question.recordClass != 1 || (question.type != 1 && question.type != 28)) continue;
    for (const auto& resolved : followCNAMEChain(question.name, tables)) {
      if (observations.size() >= Parser::maximumObservations) return observations;
      auto emittedKey = key(question.name, resolved.address);
      if (contains(emitted, emittedKey)) continue;
      observations.push_back({question.name, resolved.address, resolved.timeToLive});
      emitted.push_back(std::move(emittedKey));
      covered.push_back(key(resolved.ownerName, resolved.address));
    }
  }
  for (const auto& record : records) {
    if (record.recordClass != 1) continue;
    const auto* address = std::get_if<Parser::AddressData>(&record.data);
    if (address == nullptr) continue;
    auto recordKey = key(record.ownerName, address->address);
    if (contains(covered, recordKey) || contains(emitted, recordKey)) continue;
    if (observations.size() >= Parser::maximumObservations) return observations;
    observations.push_back({record.ownerName, address->address, record.timeToLive});
    emitted.push_back(std::move(recordKey));
  }
  return observations;
}

}  // namespace

std::optional<std::string> normalizeDNSName(std::string_view name) {
  const auto first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = name.find_last_not_of('.');
  name = name.substr(first, last - first + 1);
  if (name.size() > Parser::maximumNameLength) return std::nullopt;
  return lowerCaseASCII(std::string(name));
}

std::optional<std::string> readDNSName(std::span<const std::uint8_t> message, std::size_t& offset,
                                       bool allowsRoot) {
  const std::size_t size = message.size();
  if (offset >= size) return std::nullopt;
  std::string text;
  std::size_t textLength = 0;
  bool hasLabels = false;
  std::size_t position = offset;
  std::optional<std::size_t> endAfterPointer;
  std::array<std::size_t, Parser::maximumCompressionPointers> visited{};
  int pointerCount = 0;

  while (true) {
    if (position >= size) return std::nullopt;
    const std::uint8_t length = message[position];
    if (length == 0) {
      ++position;
      break;
    }
    if (length <= 63) {
      if (length > size - position - 1) return std::nullopt;
      const auto label = message.subspan(position + 1, length);
      if (labelHasInvalidCharacter(label)) return std::nullopt;
      textLength += length + (hasLabels ? 1 : 0);
      if (textLength > Parser::maximumNameLength) return std::nullopt;
      if (hasLabels) text.push_back('.');
      text.append(reinterpret_cast<const char*>(label.data()), label.size());
      hasLabels = true;
      position += 1 + length;
      continue;
    }
    if ((length & 0xC0) != 0xC0) return std::nullopt;
    if (position + 1 >= size) return std::nullopt;
    const std::size_t target = (static_cast<std::size_t>(length & 0x3F) << 8) | message[position + 1];
    if (target >= size || pointerCount >= Parser::maximumCompressionPointers) return std::nullopt;
    const auto seen = visited.begin() + pointerCount;
    if (std::find(visited.begin(), seen, target) != seen) return std::nullopt;
    visited[static_cast<std::size_t>(pointerCount++)] = target;
    if (!endAfterPointer) endAfterPointer = position + 2;
    position = target;
  }

  std::optional<std::string> result;
  if (!hasLabels && allowsRoot) {
    result = std::string();
  } else {
    result = normalizeDNSName(text);
    if (!result) return std::nullopt;
  }
  offset = endAfterPointer.value_or(position);
  return result;
}

std::vector<DNSResolutionObservation> parseDNSResponse(std::span<const std::uint8_t> message) {
  if (message.size() < Parser::headerSize) return {};
  const ByteReader reader(message);
  if ((message[2] & 0x80) == 0 || (message[2] & 0x02) != 0 || (message[3] & 0x0F) != 0) return {};
  const std::size_t questionCount = *reader.readUInt16BigEndian(4);
  const std::size_t recordCount = std::size_t{*reader.readUInt16BigEndian(6)} +
                                  *reader.readUInt16BigEndian(8) + *reader.readUInt16BigEndian(10);
  if (questionCount > Parser::maximumQuestionCount || recordCount > Parser::maximumRecordCount)
    return {};

  std::size_t offset = Parser::headerSize;
  std::vector<Parser::Question> questions;
  questions.reserve(questionCount);
  for (std::size_t i = 0; i < questionCount; ++i) {
    auto name = readDNSName(message, offset, false);
    if (!name) return {};
    const auto type = reader.readUInt16BigEndian(static_cast<std::int64_t>(offset));
    const auto recordClass = reader.readUInt16BigEndian(static_cast<std::int64_t>(offset) + 2);
    if (!type || !recordClass) return {};
    offset += 4;
    questions.push_back({std::move(*name), *type, static_cast<std::uint16_t>(*recordClass & 0x7FFF)});
  }
  std::vector<Parser::ResourceRecord> records;
  records.reserve(recordCount);
  for (std::size_t i = 0; i < recordCount; ++i) {
    auto record = readDNSResourceRecord(message, offset);
    if (!record) return {};
    records.push_back(std::move(*record));
  }
  return resolveDNSAnswers(questions, records);
}

std::vector<DNSResolutionObservation> DNSMessageParser::parseDNSResponse() const {
  return vantler::parseDNSResponse(std::span<const std::uint8_t>(bytes));
}

}  // namespace vantler
