#pragma once

// Writes records as a classic pcap file: little-endian, microseconds, version 2.4, one
// link-layer type. Whatever does not fit is refused, never changed.

#include <span>

#include "Vantler/CaptureFiles/CaptureFileOutput.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace vantler {

CaptureWriteResult writeClassicPCAP(std::span<const NativePacketRecord> records, CaptureFileOutput& out);

}  // namespace vantler
