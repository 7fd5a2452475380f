#pragma once

// The application's side of the CLI exchange: picks up request files on the request
// notification, at start and every 100 ms; journals and removes each; answers it as the
// script says, privately and atomically, and posts the response notification.
//
// Script keys (all optional):
//   "exit_after_requests": n  -- the service finishes after handling n requests
//   "answers": [answer...]    -- used in order, the last one repeats; without it every request
//                                is answered ok with data {"command", "params"} echoed
// An answer: "ok" (default true), "data" (object; default the echo), "error" {"code","message"},
// "delay_ms", "notify" (default true), "respond" (default true), and "defect", one of
// "wrong_request_id", "schema_2", "mode_0644", "symlink", "oversized", "invalid_json".

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Notifications.hpp"
#include "Platform/UniqueFd.hpp"
#include "tests/support/cli/StandinContext.hpp"

namespace netloom::standin {

class CliRequestService {
 public:
  explicit CliRequestService(StandinContext& context);
  ~CliRequestService();

  // Starts observing and the pickup thread.
  bool start();
  void stop();
  bool finished() const { return finished_.load(); }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    nlohmann::json request;
    nlohmann::json answer;
  };

  void loop();
  void pickUpRequests();
  void answer(const nlohmann::json& request, const nlohmann::json& answer);
  nlohmann::json nextAnswer();

  StandinContext& context_;
  std::filesystem::path requests_;
  std::filesystem::path responses_;
  netloom::platform::UniqueFd wake_;
  std::unique_ptr<netloom::platform::NotificationObserver> observer_;
  std::vector<Pending> pending_;
  std::size_t answersUsed_ = 0;
  std::size_t handled_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace netloom::standin
