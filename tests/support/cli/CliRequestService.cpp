/*
 * Implements the scripted application side of the CLI file exchange. start() creates an eventfd
 * and a notification observer that writes to it, then runs loop() on a thread of its own. Each
 * pass of the loop lists the request directory, journals and deletes each request file, and queues
 * it with the next scripted answer and a due time. It then writes responses for the entries that
 * are due. pending_, handled_ and answersUsed_ are used only on that thread. stop() sets
 * stopping_, wakes the eventfd and joins before dropping the observer.
 */
#include "tests/support/cli/CliRequestService.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Platform/Directories.hpp"
#include "Platform/FileAccess.hpp"
#include "Platform/PrivateFiles.hpp"
#include "Platform/AsciiText.hpp"
#include "Platform/Uuid.hpp"

namespace netloom::standin {

namespace platform = netloom::platform;
using nlohmann::json;

namespace {

constexpr std::string_view requestNotification = "com.quillnet.netloom.cli.request";
constexpr std::string_view responseNotification = "com.quillnet.netloom.cli.response";
constexpr std::size_t largestRequest = 1 << 20;
constexpr std::size_t largestResponse = 33'554'432;
constexpr auto pollInterval = std::chrono::milliseconds(100);

bool isRequestFileName(std::string_view name) {
  // Exactly 41 characters: a 36-character canonical UUID followed by .json; any other name in the
  // directory is ignored.
  return name.size() == 41 && name.ends_with(".json") && platform::isCanonicalUuidText(name.substr(0, 36));
}

// A file that is complete but fails the client's checks: written under a temporary name with
// `mode`, then moved into place, so that it is never seen with another mode.
void writeWithMode(const std::filesystem::path& target, const std::string& data, mode_t mode) {
  const auto temporary = target.parent_path() / ("." + target.filename().string() + ".defect");
  // O_EXCL and O_NOFOLLOW make the open fail on any existing file or link under the temporary
  // name, and then nothing is written.
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  [[maybe_unused]] const auto written = ::write(fd.get(), data.data(), data.size());
  ::fchmod(fd.get(), mode);
  fd.reset();
  ::rename(temporary.c_str(), target.c_str());
}

}  // namespace

CliRequestService::CliRequestService(StandinContext& context)
    : context_(context),
      requests_(context.applicationSupport / "Netloom" / "CLI" / "Requests"),
      responses_(context.applicationSupport / "Netloom" / "CLI" / "Responses") {}

CliRequestService::~CliRequestService() { stop(); }

bool CliRequestService::start() {
  // The eventfd is non-blocking, so the drain in loop() never stalls; each notification adds 1 to
  // its counter.
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return false;
  const int wakeFd = wake_.get();
  // The callback holds the raw descriptor, so wake_ must stay open until observer_ is reset, which
  // stop() does last.
  auto observer = platform::NotificationObserver::start(context_.runtimeDir, requestNotification, [wakeFd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd, &one, sizeof one);
  });
  if (!observer) return false;
  observer_ = std::move(*observer);
  // loop() scans at once on its first pass, so request files written before start() are also
  // picked up.
  thread_ = std::thread([this] { loop(); });
  return true;
}

void CliRequestService::stop() {
  // Set before the wake write, so the loop sees it as soon as poll returns. On a service that
  // never started, wake_ is empty and the thread is not joinable.
  stopping_ = true;
  if (wake_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  observer_.reset();
}

void CliRequestService::loop() {
  while (!stopping_) {
    pickUpRequests();
    const auto now = std::chrono::steady_clock::now();
    // Moves the due entries to the front while keeping arrival order among them, and they are
    // answered in that order.
    auto ready = std::stable_partition(pending_.begin(), pending_.end(),
                                       [&](const Pending& p) { return p.due <= now; });
    std::vector<Pending> due(std::make_move_iterator(pending_.begin()), std::make_move_iterator(ready));
    pending_.erase(pending_.begin(), ready);
    for (const auto& item : due) answer(item.request, item.answer);

    // The limit counts requests read, not responses written, and 0 means no limit. Finishing also
    // waits for the queue to empty, so delayed answers still go out.
    const std::size_t limit = context_.script.value("exit_after_requests", std::size_t{0});
    if (limit > 0 && handled_ >= limit && pending_.empty()) {
      finished_ = true;
      return;
    }
    // Waits at most 100 ms, or less if an entry falls due sooner; a negative remainder is clamped
    // to 0.
    auto wait = pollInterval;
    for (const auto& item : pending_) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(item.due - now));
    }
    pollfd fd{wake_.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(std::max<long>(wait.count(), 0))) > 0) {
      std::uint64_t count = 0;
      // Reading resets the eventfd counter, so the next poll blocks until a new notification
      // arrives or the timeout expires.
      [[maybe_unused]] const auto drained = ::read(wake_.get(), &count, sizeof count);
    }
  }
}

void CliRequestService::pickUpRequests() {
  std::vector<std::string> names;
  if (DIR* listing = ::opendir(requests_.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      if (isRequestFileName(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  // Sorting gives a handling order that follows the names, independent of readdir order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const auto path = requests_ / name;
    auto bytes = platform::readPrivateFile(path, largestRequest);
    ::unlink(path.c_str());
    // Parsing without exceptions yields a discarded value on bad text; an unreadable file parses
    // the empty string, which is discarded too.
    json request = json::parse(bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                                     : std::string(),
                               nullptr, false);
    if (!bytes || request.is_discarded() || !request.is_object()) {
      context_.journal.record({{"event", "unreadable_request"}, {"file", name}});
      continue;
    }
    context_.journal.record({{"event", "request"}, {"request", request}});
    ++handled_;
    // Each journalled request takes the next scripted answer, even one that says not to respond.
    json answer = nextAnswer();
    // A missing delay_ms gives 0, so the entry is due on the same pass of loop().
    const auto delay = std::chrono::milliseconds(answer.value("delay_ms", 0));
    pending_.push_back({std::chrono::steady_clock::now() + delay, std::move(request), std::move(answer)});
  }
}

json CliRequestService::nextAnswer() {
  const auto answers = context_.script.find("answers");
  if (answers == context_.script.end() || !answers->is_array() || answers->empty()) return json::object();
  // The index stops at the last answer: with answers [A, B], the third and all later requests get
  // B. With no usable list, each request gets an empty object, so every key takes its default.
  const std::size_t index = std::min(answersUsed_++, answers->size() - 1);
  return (*answers)[index];
}

void CliRequestService::answer(const json& request, const json& answer) {
  // respond false drops the request silently: no file, no journal entry and no notification.
  if (!answer.value("respond", true)) return;
  const std::string id = request.value("request_id", "");
  // Without a canonical UUID request_id there is no file name to answer under, so nothing is
  // written.
  if (!platform::isCanonicalUuidText(id)) return;
  const bool ok = answer.value("ok", true);
  const std::string defect = answer.value("defect", "");

  // schema_2 changes the version and wrong_request_id puts a fresh random id in the body.
  // invalid_json truncates the text, oversized pads it to one byte past largestResponse, and
  // mode_0644 and symlink change how the file is written.
  json response = {
      {"schema_version", defect == "schema_2" ? 2 : 1},
      {"request_id", defect == "wrong_request_id" ? platform::makeRandomUuidText() : id},
      {"ok", ok},
      {"command", request.value("command", "")},
  };
  if (answer.contains("data")) {
    response["data"] = answer["data"];
  } else if (ok) {
    // Default data on success echoes command and params, with params defaulting to {}; a failure
    // without scripted data has no data key.
    response["data"] = {{"command", request.value("command", "")},
                        {"params", request.value("params", json::object())}};
  }
  if (answer.contains("error")) response["error"] = answer["error"];

  std::string text = response.dump();
  if (defect == "invalid_json") text = "{\"schema_version\": 1, \"request_id\": ";
  if (defect == "oversized") text.resize(largestResponse + 1, ' ');

  if (!platform::ensurePrivateDirectory(responses_)) return;
  // The file name uses the lowercased id, while the body keeps the id as sent.
  const auto target = responses_ / (platform::asciiLowercased(id) + ".json");
  if (defect == "mode_0644") {
    writeWithMode(target, text, 0644);
  } else if (defect == "symlink") {
    // The link holds only the file name, so it resolves relative to responses_.
    const auto real = responses_ / ("." + id + ".linked");
    platform::writePrivateFileAtomically(real, text);
    ::symlink(real.filename().c_str(), target.c_str());
  } else {
    platform::writePrivateFileAtomically(target, text);
  }
  context_.journal.record({{"event", "response"}, {"request_id", id}, {"defect", defect}});
  // With notify false the file is still written, but no response notification is posted.
  if (answer.value("notify", true)) platform::postNotification(context_.runtimeDir, responseNotification);
}

}  // namespace netloom::standin
