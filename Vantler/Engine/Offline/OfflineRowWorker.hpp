#pragma once

// The rows of an offline load's second pass, built on a thread of their own. The load's thread
// gives libwireshark the records and hands over libwireshark's share of each row; the built-in
// analysis, DNS-over-TCP reassembly and the rows themselves are made here meanwhile, in record
// order, and come back in batches for the load's thread to deliver. The host sees what one
// thread doing both would give: the same batches in the same order, from the same thread, and a
// load stopped before a record delivers every full batch before it and no short one.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"
#include "Vantler/Engine/Offline/OfflineRecordSummary.hpp"
#include "Vantler/Engine/PacketDescriptorBuilders.hpp"
#include "Vantler/Model/PacketSummary.hpp"

namespace vantler {

class OfflineRowWorker {
 public:
  explicit OfflineRowWorker(std::size_t batchSize);
  // Drops the records not yet summarised and waits for the thread.
  ~OfflineRowWorker();
  OfflineRowWorker(const OfflineRowWorker&) = delete;
  OfflineRowWorker& operator=(const OfflineRowWorker&) = delete;

  // libwireshark's share of the next record's row, its texts copied in with the record's
  // group, so that no packet's texts are allocated on this thread and freed on the worker's.
  struct StagedPart {
    struct Span {
      std::size_t at = 0;
      std::size_t size = 0;
      bool present = false;
    };
    Span protocol;
    Span info;
    Span serverName;
    std::optional<FollowStreamID> stream;
  };
  StagedPart stage(const WiresharkRowPart& part);
  // Hands over the next record, with its staged share or without (the built-in row). `record`
  // must outlive the worker. Rethrows what the worker threw (running out of memory); so do the
  // members below. The caller keeps the records handed over and not yet taken back as rows to a
  // few batches.
  void add(const NativePacketRecord& record, std::optional<StagedPart> wireshark);
  // The next full batch when one is ready; never waits.
  std::optional<std::vector<PacketSummary>> takeBatch();
  // The next full batch, waiting for it; there must be a batch's worth of records handed over
  // beyond the batches taken.
  std::vector<PacketSummary> waitForBatch();
  // Waits until every record handed over has its row and gives the batches not yet taken, with
  // the last, short one when `withShortBatch`.
  std::vector<std::vector<PacketSummary>> finish(bool withShortBatch);

 private:
  struct Job {
    const NativePacketRecord* record;
    std::optional<StagedPart> wireshark;
  };
  struct Group {
    std::vector<Job> jobs;
    std::string texts;  // what the jobs' spans point into
  };
  void run();

  // Hands the records gathered so far to the worker.
  void handOver();

  const std::size_t batchSize_;
  // The caller's records not yet handed over: they go in groups, since waking a thread costs
  // far more than summarising a packet. The groups' storage goes back and forth for reuse.
  Group gathered_;
  std::atomic<std::size_t> readyCount_{0};
  std::mutex mutex_;  // guards the queues and flags below
  std::condition_variable jobsAdded_;
  std::condition_variable batchReady_;
  std::deque<Group> groups_;
  std::vector<Group> emptied_;
  std::deque<std::vector<PacketSummary>> ready_;
  bool workerWaits_ = false;
  bool callerWaits_ = false;
  bool closing_ = false;    // no more jobs: summarise those queued, then end
  bool abandoned_ = false;  // end without summarising the rest
  std::exception_ptr failure_;
  // The worker thread's own until it has been joined.
  std::vector<PacketSummary> pending_;
  DNSTCPStreamParser dnsStreams_;
  PacketRowSharing sharing_;
  std::thread thread_;
};

}  // namespace vantler
