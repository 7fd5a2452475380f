// Reads arbitrary bytes as a classic pcap file; every record must lie inside the input, and
// writing what was read and reading it again gives the same packets.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "Vantler/CaptureFiles/PcapFileReader.hpp"
#include "Vantler/CaptureFiles/PcapFileWriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantler;
  // Records as slices of a buffer of exactly the input's size, which only they keep alive.
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
  const auto read = PcapReader{FileURL{"/fuzz.pcap"}, *owned, -1, owned}.read();
  owned.reset();
  if (!read || read->format != CaptureFileFormat::pcap) return 0;
  std::size_t bytes = 0;
  for (const auto& r : read->records) bytes += r.rawBytes.size() + 16;
  if (bytes + 24 > size) std::abort();
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  CaptureFileOutput out(fd);
  // Nanosecond files are written with microseconds: compare lengths and bytes only.
  if (writeClassicPCAP(read->records, out) && out.flush()) {
    std::vector<std::uint8_t> written(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
    if (::pread(fd, written.data(), written.size(), 0) != static_cast<ssize_t>(written.size())) std::abort();
    const auto again = PcapReader{FileURL{"/fuzz.pcap"}, written}.read();
    if (!again || again->records.size() != read->records.size()) std::abort();
    for (std::size_t i = 0; i < read->records.size(); ++i) {
      if (again->records[i].rawBytes.toVector() != read->records[i].rawBytes.toVector()) std::abort();
    }
  }
  ::close(fd);
  return 0;
}
