/*
 * Returns a default-constructed AnalyzedPacket, the record each layer starts from.
 */
#include "Vantler/Analyzer/AnalyzedPacket.hpp"

namespace vantler {

AnalyzedPacket makeDefaultAnalyzedPacket() { return AnalyzedPacket{}; }

}  // namespace vantler
