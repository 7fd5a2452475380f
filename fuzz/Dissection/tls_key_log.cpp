// Summarises arbitrary bytes as a TLS key log, whole and in two steps (the first summary passed
// to the second after an append), and requires both to agree on text without a zero byte.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Platform/UniqueFd.hpp"
#include "Vantler/Dissection/TLSKeyLog.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool append(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vantler::TLSKeyLog;
  (void)TLSKeyLog::countKeyLogLine(
      std::string_view(reinterpret_cast<const char*>(data), size));
  netloom::platform::UniqueFd fd(::memfd_create("keylog", MFD_CLOEXEC));
  if (!fd) return 0;
  const auto url = vantler::FileURL::fromPath("/proc/self/fd/" + std::to_string(fd.get()));
  const std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
  if (!url || !append(fd.get(), data, split)) return 0;
  const auto first = TLSKeyLog::summarize(*url);
  require(first.has_value());
  if (!append(fd.get(), data + split, size - split)) return 0;
  const auto resumed = TLSKeyLog::summarize(*url, *first);
  const auto fresh = TLSKeyLog::summarize(*url);
  require(resumed.has_value() && fresh.has_value());
  require(fresh->byteCount <= size);
  require(fresh->keyCount >= fresh->sessionCount && fresh->sessionCount >= 0);
  require(fresh->invalidLineCount >= 0);
  // A zero byte ends the scan in its chunk, and chunks start where each scan starts: only then
  // may the two differ in what they counted before it.
  if (size == 0 || std::memchr(data, 0, size) == nullptr)
    require(*resumed == *fresh);
  else
    require(resumed->containsBinaryData && fresh->containsBinaryData);
  return 0;
}
