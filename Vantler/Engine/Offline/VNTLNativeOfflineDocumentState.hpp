#pragma once

#include <memory>
#include <string>

#include "Vantler/CaptureFiles/NativeCaptureFile.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Engine/Offline/RecordIndex.hpp"
#include "Vantler/Model/Support/FileURL.hpp"

namespace vantler {

// Everything one opened capture file is, behind the document's one lock.
struct VNTLNativeOfflineDocumentState {
  // Shared and never changed in place: a load takes the records once without copying them.
  std::shared_ptr<const NativeCaptureFile> file;
  RecordIndex recordIndex;
  // The file was not read whole, a load was cancelled, or a packet went without libwireshark.
  bool partiallyLoaded = false;
  // The session that has observed the file's packets; null when none could be made.
  std::shared_ptr<WiresharkEpanSession> dissectionSession;
  FileURL currentURL;
  std::string currentFormat;  // "pcap" or "pcapng"
  bool dirty = false;
};

}  // namespace vantler
