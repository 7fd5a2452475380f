// Apart from the summary, which stays free of libwireshark so that its fuzz harness links alone.
#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"
#include "Vantler/Dissection/TLSKeyLog.hpp"

namespace vantler {

void TLSKeyLog::setKeyLogFile(const std::optional<FileURL>& url) {
  NetloomWiresharkSetTLSKeyLogFile(url ? url->path.c_str() : nullptr);
}

}  // namespace vantler
