/*
 * Sends one request to the application through files and notifications and waits for the matching
 * response. send first answers app.status locally if the application is not running. Otherwise it
 * writes the request file, then posts a wake-up or launches the application, and polls for the
 * response file. A semaphore cuts each wait short when the response notification arrives or a
 * launch fails. That semaphore and the launch error live in a shared state, because the
 * notification handler and the launch completion can run on other threads after send has returned.
 * Every exit taken after the request file is written removes that file or the response file.
 */
#include "netloom-cli/Transport/NetloomCLIClient.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Platform/Uuid.hpp"

namespace netloom::cli {

namespace {

// Signalled by the notification handler and the launch completion; a wait ends early on a
// signal, never later than asked.
class Semaphore {
 public:
  // The count is raised under the lock and the notification sent after it. A signal that comes
  // before waitFor is therefore kept, not lost.
  void signal() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    condition_.notify_one();
  }
  void waitFor(std::chrono::duration<double> longest) {
    std::unique_lock lock(mutex_);
    // Consumes one pending signal if one exists or arrives within the limit. On timeout the count
    // is left as it is.
    if (condition_.wait_for(lock, longest, [this] { return count_ > 0; })) --count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  // Each signal adds one, and each successful wait takes one away.
  long count_ = 0;
};

// Carries a launch failure from the completion to the waiting loop.
struct LockedError {
  std::mutex lock;
  // Empty until a launch completion reports an error. It is read and written only under the lock.
  std::optional<std::string> storedError;
};

// Owned through a shared_ptr. The launch completion holds a strong reference, and the notification
// handler holds a weak one.
struct SendState {
  Semaphore semaphore;
  LockedError launchError;
};

}  // namespace

std::string NetloomCLIClientError::description() const {
  switch (kind) {
    case Kind::launchFailed: return "Netloom could not be launched: " + detail;
    case Kind::appNotFound: return "Netloom.app could not be found.";
    case Kind::timeout: return "Netloom did not respond before the timeout.";
  }
  // Reached only for a kind value outside the enumeration.
  return {};
}

std::string errorCode(const NetloomCLISendError& error) {
  // A request failure already carries its code and passes it on unchanged.
  if (const auto* failure = std::get_if<NetloomCLIRequestFailure>(&error)) return failure->code;
  if (const auto* client = std::get_if<NetloomCLIClientError>(&error)) {
    switch (client->kind) {
      case NetloomCLIClientError::Kind::timeout: return "timeout";
      case NetloomCLIClientError::Kind::appNotFound: return "app_not_found";
      case NetloomCLIClientError::Kind::launchFailed: return "launch_failed";
    }
  }
  // Covers the transport-error alternative, and a client error whose kind matches no case.
  return "transport_error";
}

std::string errorDescription(const NetloomCLISendError& error) {
  if (const auto* failure = std::get_if<NetloomCLIRequestFailure>(&error)) return failure->message;
  if (const auto* client = std::get_if<NetloomCLIClientError>(&error)) return client->description();
  // Only the transport-error alternative is left here, so std::get cannot throw.
  return std::get<NetloomCLITransportError>(error).description;
}

std::string bundleShortVersion() {
#ifdef NETLOOM_VERSION
  // The build may define the version macro; the literal below is used otherwise.
  return NETLOOM_VERSION;
#else
  return "1.12.0";
#endif
}

std::string bundleVersion() {
#ifdef NETLOOM_BUILD_NUMBER
  return NETLOOM_BUILD_NUMBER;
#else
  return "36";
#endif
}

NetloomCLIResponse localStatusResponse() {
  NetloomCLIResponse response;
  response.schemaVersion = 1;
  // Each call makes a new id, because no request file exists to take one from.
  response.requestID = netloom::platform::makeRandomUuidText();
  response.ok = true;
  response.command = NetloomCLICommand::appStatus;
  // Both the application and CLI version fields come from this program's own values, since no
  // application is running to report its own.
  response.data = NetloomCLIParams{
      {"running", NetloomCLIValue::boolean(false)},
      {"app", NetloomCLIValue::string("Netloom")},
      {"version", NetloomCLIValue::string(bundleShortVersion())},
      {"build", NetloomCLIValue::string(bundleVersion())},
      {"cli_version", NetloomCLIValue::string(bundleShortVersion())},
      {"cli_build", NetloomCLIValue::string(bundleVersion())},
      {"active_document", NetloomCLIValue::null()},
      {"capture_phase", NetloomCLIValue::string("unavailable")},
      {"packet_count", NetloomCLIValue::integer(0)},
  };
  return response;
}

NetloomCLIClient::NetloomCLIClient(NetloomCLIFileStore fileStore,
                                   std::shared_ptr<NetloomCLINotificationCentering> notifications,
                                   std::shared_ptr<NetloomCLIAppLaunching> appLauncher)
    : fileStore_(std::move(fileStore)),
      notifications_(std::move(notifications)),
      appLauncher_(std::move(appLauncher)) {}

std::expected<NetloomCLIResponse, NetloomCLISendError> NetloomCLIClient::send(
    NetloomCLICommand command, const NetloomCLIParams& params, bool launchIfNeeded, double timeout) {
  using Clock = std::chrono::steady_clock;
  const bool running = appLauncher_->isAppRunning();
  // app.status on a stopped application never writes files or launches anything.
  if (command == NetloomCLICommand::appStatus && !running) return localStatusResponse();
  if (!running && !launchIfNeeded) {
    // Returned before any request id exists, so the failure is a client error, not a request
    // failure.
    return std::unexpected(NetloomCLIClientError{NetloomCLIClientError::Kind::timeout, {}});
  }

  fileStore_.removeStaleFiles(NetloomCLIDate::now());
  // The expiry is the current time plus the timeout in seconds: for example, a timeout of 5 gives
  // now + 5.
  const auto expiresAt = NetloomCLIDate{NetloomCLIDate::now().secondsSince1970 + timeout};
  const std::string requestID = netloom::platform::makeRandomUuidText();
  NetloomCLIRequest request{1, requestID, command, params, NetloomCLIDate::now(), expiresAt};

  // Shared with the handler and the completion, which may outlive this call.
  auto state = std::make_shared<SendState>();
  // Observing starts before the request is written and posted, so a response notification cannot
  // come in before anyone listens. The token lives until send returns, and that ends the
  // observation.
  const auto observation = notifications_->observe(
      netloomCLIResponseNotification, [weak = std::weak_ptr(state)] {
        // The weak reference lets the handler fire after send has returned; it then does nothing.
        if (auto alive = weak.lock()) alive->semaphore.signal();
      });

  // No notification has been posted and no launch started yet, so there is nothing to undo except
  // returning the error.
  if (auto written = fileStore_.writeRequest(request); !written) {
    return std::unexpected(NetloomCLIRequestFailure{requestID, "transport_error", describe(written.error())});
  }

  if (running) {
    notifications_->post(netloomCLIRequestNotification);
  } else {
    // The completion ignores success. On an error it stores the text and then signals, so the loop
    // sees the error on its next pass.
    auto launched = appLauncher_->launch([state](std::optional<std::string> error) {
      if (!error) return;
      {
        std::lock_guard lock(state->launchError.lock);
        state->launchError.storedError = std::move(error);
      }
      state->semaphore.signal();
    });
    // An immediate launch failure, such as appNotFound, removes the request file written above
    // before converting the error.
    if (!launched) {
      fileStore_.removeRequest(requestID);
      const NetloomCLISendError error = launched.error();
      return std::unexpected(NetloomCLIRequestFailure{requestID, errorCode(error), errorDescription(error)});
    }
  }

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout));
  // A timeout of zero or less puts the deadline at or before now. The loop then never runs and the
  // call goes straight to the timeout failure.
  while (Clock::now() < deadline) {
    // The response is checked before the launch error, so an answer that has already arrived wins.
    if (auto response = fileStore_.readResponse(requestID)) {
      fileStore_.removeResponse(requestID);
      return std::move(*response);
    }
    std::optional<std::string> launchError;
    {
      std::lock_guard lock(state->launchError.lock);
      launchError = state->launchError.storedError;
    }
    if (launchError) {
      fileStore_.removeRequest(requestID);
      const NetloomCLIClientError error{NetloomCLIClientError::Kind::launchFailed, *launchError};
      return std::unexpected(NetloomCLIRequestFailure{requestID, "launch_failed", error.description()});
    }
    const std::chrono::duration<double> remaining = deadline - Clock::now();
    // The wait is never longer than netloomCLILongestWait, so the response file is polled even
    // when no notification comes. A 5-second timeout without notifications gives about 50 polls.
    // The clamp at zero keeps a deadline just passed from giving a negative wait.
    state->semaphore.waitFor(std::clamp(remaining, std::chrono::duration<double>(0),
                                        std::chrono::duration<double>(netloomCLILongestWait)));
  }
  // Only the request file is removed here, since no response file was found.
  fileStore_.removeRequest(requestID);
  return std::unexpected(NetloomCLIRequestFailure{
      requestID, "timeout", NetloomCLIClientError{NetloomCLIClientError::Kind::timeout, {}}.description()});
}

}  // namespace netloom::cli
