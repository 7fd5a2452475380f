// Reads arbitrary bytes as a pcapng file, then writes what was read and reads it again: the
// packets, comments and styles must survive.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "Vantler/CaptureFiles/PcapNGFileReader.hpp"
#include "Vantler/CaptureFiles/PcapNGFileWriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantler;
  // Always the pcapng reader, whatever the first bytes say.
  std::vector<std::uint8_t> input = {0x0A, 0x0D, 0x0D, 0x0A};
  input.insert(input.end(), data, data + size);
  // Records as slices of a buffer of exactly the input's size, which only they keep alive.
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(input);
  const auto read = PcapNGReader{FileURL{"/fuzz.pcapng"}, *owned, owned}.read();
  owned.reset();
  if (!read) return 0;
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  CaptureFileOutput out(fd);
  if (PcapNGWriter{read->records, read->decryptionSecrets}.write(out) && out.flush()) {
    std::vector<std::uint8_t> written(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
    if (::pread(fd, written.data(), written.size(), 0) != static_cast<ssize_t>(written.size())) std::abort();
    const auto again = PcapNGReader{FileURL{"/fuzz.pcapng"}, written}.read();
    if (!again || again->records.size() != read->records.size() || again->skippedPacketCount != 0) std::abort();
    if (again->decryptionSecrets != read->decryptionSecrets) std::abort();
    for (std::size_t i = 0; i < read->records.size(); ++i) {
      const auto& a = read->records[i];
      const auto& b = again->records[i];
      if (a.rawBytes.toVector() != b.rawBytes.toVector() || a.originalLength != b.originalLength ||
          a.packetComment != b.packetComment || !(a.textStyle == b.textStyle) || a.linkLayerType != b.linkLayerType) {
        std::abort();
      }
    }
  }
  ::close(fd);
  return 0;
}
