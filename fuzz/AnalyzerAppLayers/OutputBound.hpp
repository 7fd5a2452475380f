#pragma once

// The output a decoder may make from one input grows at most linearly with the input; a
// violation aborts so that the fuzzer reports it like a crash.

#include <cstddef>
#include <cstdlib>
#include <cstdio>

#include "Vantler/Model/PacketInspection.hpp"

namespace fuzzbound {

inline std::size_t textSize(const vantler::PacketDetailNode& node) {
  std::size_t total = node.id.size() + node.name.size() + node.fieldName.size() +
                      node.value.value_or("").size() + node.rawValue.value_or("").size();
  for (const auto& child : node.children) total += textSize(child);
  return total;
}

inline void require(std::size_t produced, std::size_t inputSize, std::size_t perByte) {
  if (produced > 4096 + perByte * inputSize) {
    std::fprintf(stderr, "output bound broken: %zu bytes of output from %zu input bytes\n",
                 produced, inputSize);
    std::abort();
  }
}

inline void require(bool condition) {
  if (!condition) {
    std::fprintf(stderr, "summary-only path disagrees with the full path\n");
    std::abort();
  }
}

}  // namespace fuzzbound
