// Saves and exports onto a full or a read-only file system: a small tmpfs in a mount namespace of
// a thread of its own (the suite runs as root, so file modes alone refuse nothing).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "Vantler/Engine/Offline/NativeOfflineCaptureDocument.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"
#include "tests/Engine/PrivateMountSupport.hpp"

namespace netloom::test {
namespace {

using namespace vantler;
namespace fs = std::filesystem;

// Reads the whole file as a string, for a byte-for-byte comparison before and after the failed
// operation.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Collects only the directory's direct entries. A sorted set lets two listings compare equal
// whatever the iteration order.
std::set<std::string> names(const fs::path& directory) {
  std::set<std::string> result;
  for (const auto& entry : fs::directory_iterator(directory)) result.insert(entry.path().filename().string());
  return result;
}

// Writes a file until the file system has no space left; false when it never fills.
bool fill(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  // Writes up to 1024 chunks of 4096 bytes, 4 MiB in all, well beyond the 256k tmpfs. Only a write
  // failing with ENOSPC counts as full; a short write just goes on.
  const std::vector<char> chunk(4096, 'x');
  bool full = false;
  for (int i = 0; i < 1024 && !full; ++i)
    full = ::write(fd, chunk.data(), chunk.size()) < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

enum class Fault { full, readOnly };
enum class Operation { saveInPlace, saveAs, exportAll };

// Each fails with the engine's error, leaves the original byte for
// byte and no temporary file in the directory; a failed save is reported as the document's state
// and keeps its file.
TEST(OfflineDocumentFaults, FullAndReadOnlyFileSystemsFailCleanly) {
  struct Case {
    Fault fault;
    Operation operation;
    std::string message;
    std::vector<std::string> events;
  };
  const std::vector<std::string> failedSave{"state saving", "state failed"};
  const std::string noTemporary = "Netloom could not create a temporary export file.";
  // A full file system reports a write failure naming the destination, while a read-only one
  // reports that no temporary file could be made. Saves add the two state events; exports add
  // none.
  const std::vector<Case> cases = {
      {Fault::full, Operation::saveInPlace, "Netloom could not write capture.pcap.", failedSave},
      {Fault::full, Operation::saveAs, "Netloom could not write copy.pcapng.", failedSave},
      {Fault::full, Operation::exportAll, "Netloom could not write copy.pcapng.", {}},
      {Fault::readOnly, Operation::saveInPlace, noTemporary, failedSave},
      {Fault::readOnly, Operation::saveAs, noTemporary, failedSave},
      {Fault::readOnly, Operation::exportAll, noTemporary, {}},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(n);
    // Each case gets its own directory, emptied first so leftovers from an earlier run cannot
    // appear in the listing.
    const fs::path directory = fs::path(engineDataHome()) / "faults" / std::to_string(n);
    fs::remove_all(directory);
    fs::create_directories(directory);
    std::optional<std::string> refused;
    // The fixture is copied inside the callback, so it lives on the tmpfs. A returned reason means
    // the tmpfs could not be set up, and the test skips after the callback.
    const auto skipReason = withPrivateTmpfs(directory, "size=256k,mode=0700", [&] {
      const fs::path original = directory / "capture.pcap";
      fs::copy_file(fixtureFile("applayers/http.pcap"), original);
      const std::string before = fileBytes(original);
      auto created = NativeOfflineCaptureDocument::create(*FileURL::fromPath(original), false);
      ASSERT_TRUE(created.has_value()) << created.error().message;
      std::shared_ptr<OfflineCaptureDocumentProviding> document = *created;
      Answer<CoreResult<PacketSummaryArray>> rows;
      // The document is opened and loaded before the fault, so only the later save or export meets
      // it.
      document->open(rows.callback());
      const auto summaries = rows.get();
      ASSERT_TRUE(summaries.has_value());
      ASSERT_FALSE(summaries->empty());
      if (c.fault == Fault::full) {
        ASSERT_TRUE(fill(directory / "filler"));
      } else if ((refused = remountReadOnly(directory))) {
        return;
      }
      // The listing is taken after the fault, so the filler file is part of it and any leftover
      // temporary file would show up as a difference.
      const auto listing = names(directory);
      EventLog log;
      // The handler is set after the load, so the log holds only the events of the failing
      // operation.
      document->setEventHandler(log.handler());
      const fs::path target = directory / "copy.pcapng";
      Answer<CoreResult<void>> answer;
      switch (c.operation) {
        case Operation::saveInPlace:
          document->save(answer.callback());
          break;
        case Operation::saveAs:
          document->save(*FileURL::fromPath(target), CaptureFileFormat::pcapng, answer.callback());
          break;
        case Operation::exportAll: {
          std::vector<std::uint64_t> ids;
          for (const auto& row : *summaries) ids.push_back(row.id());
          document->exportPackets(ids, *FileURL::fromPath(target), CaptureFileFormat::pcapng,
                                  answer.callback());
          break;
        }
      }
      const auto result = answer.get();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), (NetloomCoreError{NetloomCoreError::Code::offlineFileSaveFailed, c.message}));
      EXPECT_EQ(log.texts(), c.events);
      const auto events = log.events();
      // The last state event must carry the same message as the returned error.
      if (!c.events.empty() && !events.empty() && events.back()) {
        EXPECT_EQ(std::get<PacketIngestEvent::DocumentStateChanged>(events.back()->payload).message, c.message);
      }
      EXPECT_EQ(fileBytes(original), before);
      EXPECT_EQ(names(directory), listing);
      // Even a failed save-as leaves the document at its original file.
      EXPECT_EQ(document->currentURL(), *FileURL::fromPath(original));
      // Both references are dropped inside the callback, before withPrivateTmpfs returns.
      document.reset();
      created->reset();
    });
    if (skipReason) GTEST_SKIP() << *skipReason;
    if (refused) GTEST_SKIP() << *refused;
  }
}

}  // namespace
}  // namespace netloom::test
