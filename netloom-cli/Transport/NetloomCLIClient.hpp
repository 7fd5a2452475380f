#pragma once

// One request's cycle: answer app.status locally when the application is not running, write the
// request file, wake or launch the application, wait for the response file, clean up.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "netloom-cli/Transport/NetloomCLIFileStore.hpp"
#include "netloom-cli/Transport/NetloomCLIMessages.hpp"

namespace netloom::cli {

inline constexpr std::string_view netloomCLIRequestNotification = "com.quillnet.netloom.cli.request";
inline constexpr std::string_view netloomCLIResponseNotification = "com.quillnet.netloom.cli.response";
inline constexpr double netloomCLILongestWait = 0.1;

struct NetloomCLIClientError {
  enum class Kind { launchFailed, appNotFound, timeout };
  Kind kind;
  std::string detail;  // launchFailed only
  std::string description() const;
};

// Thrown by send once a request id exists.
struct NetloomCLIRequestFailure {
  std::string requestID;
  std::string code;
  std::string message;
};

// Any other failure: a store or encoding error and the like.
struct NetloomCLITransportError {
  std::string description;
};

using NetloomCLISendError =
    std::variant<NetloomCLIClientError, NetloomCLIRequestFailure, NetloomCLITransportError>;

// The response error code for a failure of send.
std::string errorCode(const NetloomCLISendError& error);
std::string errorDescription(const NetloomCLISendError& error);

class NetloomCLIRequestRunning {
 public:
  virtual ~NetloomCLIRequestRunning() = default;
  virtual std::expected<NetloomCLIResponse, NetloomCLISendError> send(
      NetloomCLICommand command, const NetloomCLIParams& params, bool launchIfNeeded, double timeout) = 0;
};

// An observation lasts as long as its token.
class NetloomCLINotificationObserving {
 public:
  virtual ~NetloomCLINotificationObserving() = default;
};

class NetloomCLINotificationCentering {
 public:
  virtual ~NetloomCLINotificationCentering() = default;
  virtual void post(std::string_view name) = 0;
  // The handler may run on another thread. A null token means the observation could not start;
  // polling still finds the answer.
  virtual std::unique_ptr<NetloomCLINotificationObserving> observe(std::string_view name,
                                                                   std::function<void()> handler) = 0;
};

class NetloomCLIAppLaunching {
 public:
  virtual ~NetloomCLIAppLaunching() = default;
  virtual bool isAppRunning() = 0;
  // Fails at once (appNotFound) when nothing can be started; otherwise the completion later
  // receives the launch error's description, or nothing on success, on any thread.
  virtual std::expected<void, NetloomCLIClientError> launch(
      std::function<void(std::optional<std::string> error)> completion) = 0;
};

class NetloomCLIClient : public NetloomCLIRequestRunning {
 public:
  NetloomCLIClient(NetloomCLIFileStore fileStore, std::shared_ptr<NetloomCLINotificationCentering> notifications,
                   std::shared_ptr<NetloomCLIAppLaunching> appLauncher);

  std::expected<NetloomCLIResponse, NetloomCLISendError> send(
      NetloomCLICommand command, const NetloomCLIParams& params, bool launchIfNeeded, double timeout) override;

  const NetloomCLIFileStore& fileStore() const { return fileStore_; }

 private:
  NetloomCLIFileStore fileStore_;
  std::shared_ptr<NetloomCLINotificationCentering> notifications_;
  std::shared_ptr<NetloomCLIAppLaunching> appLauncher_;
};

// The program's own version values: the build's, else "1.12.0" and "36".
std::string bundleShortVersion();
std::string bundleVersion();

// The answer to app.status while the application is not running.
NetloomCLIResponse localStatusResponse();

}  // namespace netloom::cli
