/*
 * Both records are plain values: each lists all of its members in fields(), in declaration order,
 * and is given equality, hashing and a JSON coding by the macros below, with the JSON keys defined
 * in the matching source file.
 */
#pragma once

// Status records of a live capture (health counters) and of an offline document (file metadata).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/Support/Date.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

// Counters of one live capture; drops counted by the interface are kept apart from packetsDropped.
struct CaptureHealthSnapshot {
  std::uint64_t packetsReceived;
  std::uint64_t packetsDropped;
  std::uint64_t packetsDroppedByInterface;
  std::uint64_t packetsObserved;
  std::optional<Date> lastUpdated;
  std::optional<std::string> statusMessage;
  std::vector<std::string> attachedInterfaceIDs;

  // One shared instance with every counter zero and nothing else set.
  static const CaptureHealthSnapshot& empty();

  auto fields() const {
    return std::tie(packetsReceived, packetsDropped, packetsDroppedByInterface, packetsObserved,
                    lastUpdated, statusMessage, attachedInterfaceIDs);
  }
  VANTLER_MEMBERWISE_EQUALITY(CaptureHealthSnapshot)
};

// The file's format is required; each of the descriptive texts may be missing.
struct CaptureDocumentMetadata {
  CaptureFileFormat format;
  std::optional<std::string> operatingSystem;
  std::optional<std::string> hardware;
  std::optional<std::string> captureApplication;
  std::optional<std::string> fileComment;

  auto fields() const {
    return std::tie(format, operatingSystem, hardware, captureApplication, fileComment);
  }
  VANTLER_MEMBERWISE_EQUALITY(CaptureDocumentMetadata)
};

VANTLER_JSON_CODING(CaptureHealthSnapshot);
VANTLER_JSON_CODING(CaptureDocumentMetadata);

}  // namespace vantler

VANTLER_MEMBERWISE_HASH(vantler::CaptureHealthSnapshot);
VANTLER_MEMBERWISE_HASH(vantler::CaptureDocumentMetadata);
