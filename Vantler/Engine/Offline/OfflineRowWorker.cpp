/*
 * Builds an offline load's rows on a second thread. The caller gathers jobs into a group, and
 * `handOver` queues the group under the mutex. The worker summarises queued groups in order and
 * cuts full batches into `ready_`. The caller takes them with `takeBatch` without waiting, with
 * `waitForBatch` by waiting, or with `finish` all at once. Emptied groups come back through
 * `emptied_`, so their vectors and text buffers keep their capacity. Each side notifies the other
 * only when the other has said it waits, and a worker exception sits in `failure_` until the
 * caller's next call rethrows it.
 */
#include "Vantler/Engine/Offline/OfflineRowWorker.hpp"

#include <algorithm>
#include <utility>

namespace vantler {

namespace {

// Records handed over at once, or a batch when batches are smaller: the worker keeps up and
// sleeps between groups, and waking it costs more than summarising dozens of packets.
constexpr std::size_t kGroup = 1024;

}  // namespace

// A batch size of 0 becomes 1: each row is then its own batch, and `pending_` never grows without
// being cut.
OfflineRowWorker::OfflineRowWorker(std::size_t batchSize)
    : batchSize_(std::max<std::size_t>(batchSize, 1)) {
  dnsStreams_.maximumStreamCount = 256;
  dnsStreams_.idleTimeout = 120;
  // A group is handed over at `kGroup` jobs or at one batch, whichever comes first, so with a
  // batch size of 128 a group never holds more than 128 jobs.
  gathered_.jobs.reserve(std::min(kGroup, batchSize_));
  pending_.reserve(batchSize_);
  // `thread_` is the last member, so every member that `run` touches is set up before the thread
  // starts.
  thread_ = std::thread([this] { run(); });
}

OfflineRowWorker::~OfflineRowWorker() {
  // After `finish` has joined the thread it is no longer joinable, and there is nothing left to
  // stop.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // The worker sees this at its next wait and returns, dropping queued groups; the groups it
    // already took are summarised to their end first.
    abandoned_ = true;
  }
  jobsAdded_.notify_one();
  thread_.join();
}

// Texts are stored as offsets into the group's one buffer, not as views, because later appends may
// move the buffer. `present` tells an absent text from an empty one.
OfflineRowWorker::StagedPart OfflineRowWorker::stage(const WiresharkRowPart& part) {
  std::string& texts = gathered_.texts;
  auto keep = [&texts](std::optional<std::string_view> text) {
    StagedPart::Span span{texts.size(), 0, text.has_value()};
    if (text) {
      texts.append(*text);
      span.size = text->size();
    }
    return span;
  };
  return StagedPart{keep(part.summary.protocol), keep(part.summary.info),
                    keep(part.summary.serverName), part.stream};
}

void OfflineRowWorker::add(const NativePacketRecord& record,
                           std::optional<StagedPart> wireshark) {
  gathered_.jobs.push_back(Job{&record, wireshark});
  if (gathered_.jobs.size() >= kGroup || gathered_.jobs.size() >= batchSize_) handOver();
}

void OfflineRowWorker::handOver() {
  std::unique_lock lock(mutex_);
  // A failed worker gets no more work; its exception surfaces here first.
  if (failure_) std::rethrow_exception(failure_);
  groups_.push_back(std::move(gathered_));
  // `gathered_` is reset first, so it is empty even when no emptied group is waiting to be reused.
  gathered_ = Group{};
  if (!emptied_.empty()) {
    gathered_ = std::move(emptied_.back());
    emptied_.pop_back();
  }
  // The flag is read under the lock, but the notification is sent after the unlock, so a woken
  // worker need not wait for the mutex.
  const bool wake = workerWaits_;
  lock.unlock();
  if (wake) jobsAdded_.notify_one();
}

std::optional<std::vector<PacketSummary>> OfflineRowWorker::takeBatch() {
  // The counter lets this call skip the mutex when nothing is ready. A failure also raises it, so
  // the caller then goes on and rethrows.
  if (readyCount_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
  auto batch = std::move(ready_.front());
  ready_.pop_front();
  readyCount_.fetch_sub(1, std::memory_order_relaxed);
  return batch;
}

std::vector<PacketSummary> OfflineRowWorker::waitForBatch() {
  // The partly gathered group goes over first; otherwise the worker might never reach a full batch
  // and the wait would not end.
  if (!gathered_.jobs.empty()) handOver();
  std::unique_lock lock(mutex_);
  callerWaits_ = true;
  // The predicate also wakes on a failure, so a worker that threw never leaves the caller waiting.
  batchReady_.wait(lock, [this] { return !ready_.empty() || failure_; });
  callerWaits_ = false;
  if (failure_) std::rethrow_exception(failure_);
  auto batch = std::move(ready_.front());
  ready_.pop_front();
  readyCount_.fetch_sub(1, std::memory_order_relaxed);
  return batch;
}

std::vector<std::vector<PacketSummary>> OfflineRowWorker::finish(bool withShortBatch) {
  if (!gathered_.jobs.empty()) handOver();
  {
    std::lock_guard lock(mutex_);
    // With `closing_` set, the worker drains every queued group and returns once `groups_` is
    // empty.
    closing_ = true;
  }
  jobsAdded_.notify_one();
  thread_.join();
  // The thread has been joined, so `failure_`, `ready_` and `pending_` are read without the lock.
  if (failure_) std::rethrow_exception(failure_);
  std::vector<std::vector<PacketSummary>> batches(std::make_move_iterator(ready_.begin()),
                                                  std::make_move_iterator(ready_.end()));
  ready_.clear();
  readyCount_.store(0, std::memory_order_relaxed);
  // Without `withShortBatch`, the last rows short of a batch are dropped, which a load stopped
  // before a record needs.
  if (withShortBatch && !pending_.empty()) batches.push_back(std::move(pending_));
  pending_.clear();
  return batches;
}

void OfflineRowWorker::run() {
  // The groups the worker is summarising are held here and returned to `emptied_`, cleared, at the
  // top of the next round under the lock.
  std::deque<Group> taken;
  try {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        for (auto& group : taken) {
          group.jobs.clear();
          group.texts.clear();
          emptied_.push_back(std::move(group));
        }
        taken.clear();
        workerWaits_ = true;
        jobsAdded_.wait(lock, [this] { return !groups_.empty() || closing_ || abandoned_; });
        workerWaits_ = false;
        // Abandonment returns even with groups queued. Closing returns only when none are left, so
        // the last groups are summarised before the thread ends.
        if (abandoned_ || groups_.empty()) return;
        taken.swap(groups_);
      }
      for (auto& group : taken) {
        const std::string_view texts = group.texts;
        auto text = [texts](const StagedPart::Span& span) -> std::optional<std::string_view> {
          if (!span.present) return std::nullopt;
          return texts.substr(span.at, span.size);
        };
        for (Job& job : group.jobs) {
          std::optional<WiresharkRowPart> part;
          if (job.wireshark)
            part = WiresharkRowPart{{text(job.wireshark->protocol),
                                     text(job.wireshark->info).value_or(std::string_view()),
                                     text(job.wireshark->serverName)},
                                    job.wireshark->stream};
          pending_.push_back(summarizeOfflineRecord(*job.record, part ? &*part : nullptr,
                                                    dnsStreams_, sharing_));
          if (pending_.size() < batchSize_) continue;
          // `std::exchange` leaves `pending_` empty, and the `reserve` on the next line gives it a
          // batch's capacity again.
          std::vector<PacketSummary> batch = std::exchange(pending_, {});
          pending_.reserve(batchSize_);
          bool wake = false;
          {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(batch));
            // The counter rises after the batch is queued, so a caller that sees it will find the
            // batch under the lock.
            readyCount_.fetch_add(1, std::memory_order_release);
            wake = callerWaits_;
          }
          if (wake) batchReady_.notify_one();
        }
      }
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    failure_ = std::current_exception();
    // A failure counts as a ready batch, so a caller's `takeBatch` stops skipping the mutex and
    // rethrows.
    readyCount_.fetch_add(1, std::memory_order_release);  // so that the caller looks
  }
  // Only a thrown exception gets here, since the normal ends return from inside the loop. The
  // caller is woken whatever `callerWaits_` says.
  batchReady_.notify_one();
}

}  // namespace vantler
