#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <epan/addr_resolv.h>
#include <epan/column.h>
#include <epan/epan.h>
#include <epan/except.h>
#include <epan/prefs.h>
#include <epan/proto.h>
#include <epan/timestamp.h>
#include <wiretap/wtap.h>
#include <wsutil/filesystem.h>
#include <wsutil/privileges.h>
#include <wsutil/wslog.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace vantler::wireshark {

std::mutex& WiresharkAPIMutex() {
  // Deliberately leaked: it must outlive every static object that may still dissect at exit.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

namespace {

std::atomic<bool> closedForExit{false};
// The runtime once its construction has begun; API mutex held.
WiresharkRuntime* builtRuntime = nullptr;

// How long exit waits for a call already inside libwireshark: far longer than any one call
// takes (the runtime's start, the longest, about half a second; a few seconds under a sanitizer
// on a busy machine), short enough that a host whose call hangs still exits.
constexpr auto kExitWait = std::chrono::seconds(10);

std::string CurrentExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return "Netloom";
  path.resize(static_cast<std::size_t>(length));
  return path;
}

// Libraries that libwireshark uses clean up after themselves at exit (libxml2 among them, from
// its destructor), while the engine's threads may still be dissecting: they must be out of
// libwireshark by then, and stay out. Registered when the framework is loaded, this handler runs
// before the destructors of the libraries loaded before it, and whether or not libwireshark has
// started: a thread may start it while the process exits. Every later call is turned away; the
// call in progress, if any, holds the API mutex, so taking it waits for that call, for a bounded
// time. libwireshark itself is cleaned up only when no session is left: it aborts when cleaned
// up under one. Its memory is otherwise left to the system.
void CloseWiresharkAtExit() {
  closedForExit.store(true);
  std::unique_lock lock(WiresharkAPIMutex(), std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  WiresharkRuntime* runtime = builtRuntime;
  if (runtime == nullptr || existingSessionCount > 0) return;
  runtime->isAvailable = false;
  runtime->unavailableReason = kExitingReason;
  packetScopeAvailable = false;
  auto cleanUp = [runtime](const char* operation, void (*step)()) {
    auto body = [step] { step(); };
    if (auto exception = CatchWiresharkException(operation, std::nullopt, body))
      runtime->recordCriticalException(std::move(*exception));
  };
  if (runtime->epanInitialized) cleanUp("cleaning up Wireshark protocol registry", &epan_cleanup);
  runtime->epanInitialized = false;
  if (runtime->wiretapInitialized) cleanUp("cleaning up Wireshark Wiretap", &wtap_cleanup);
  runtime->wiretapInitialized = false;
  if (runtime->exceptionsInitialized) except_deinit();
  runtime->exceptionsInitialized = false;
}

// Also points libwsutil at data files shipped beside the framework, before any thread can read
// the environment: a load-time initialiser runs while the loading thread is the only one in the
// library. The process policies come first in every case, or libwsutil aborts later.
__attribute__((constructor)) void CacheBundledDataDirectory() {
  std::atexit(&CloseWiresharkAtExit);
  init_process_policies();
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&CacheBundledDataDirectory), &info) == 0 ||
      info.dli_fname == nullptr)
    return;
  const std::string file = info.dli_fname;
  const auto slash = file.rfind('/');
  if (slash == std::string::npos) return;
  const std::string directory = file.substr(0, slash) + "/Resources/wireshark";
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const char* previous = std::getenv("WIRESHARK_DATA_DIR");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("WIRESHARK_DATA_DIR", directory.c_str(), 1);
  (void)get_datafile_dir();
  if (saved)
    ::setenv("WIRESHARK_DATA_DIR", saved->c_str(), 1);
  else
    ::unsetenv("WIRESHARK_DATA_DIR");
}

}  // namespace

bool WiresharkClosedForExit() { return closedForExit.load(); }

WiresharkRuntime& WiresharkRuntime::shared(const char* configurationDirectory) {
  static WiresharkRuntime* runtime = new WiresharkRuntime(configurationDirectory);
  return *runtime;
}

void WiresharkRuntime::recordCriticalException(WiresharkCriticalException exception) {
  criticalExceptions.push_back(std::move(exception));
}

WiresharkRuntime::WiresharkRuntime(const char* configurationDirectory) {
  std::lock_guard lock(WiresharkAPIMutex());
  builtRuntime = this;
  if (WiresharkClosedForExit()) {
    unavailableReason = kExitingReason;
    return;
  }
  ws_log_set_level(LOG_LEVEL_WARNING);
  if (configurationDirectory == nullptr || configurationDirectory[0] == '\0') {
    unavailableReason = "Wireshark personal configuration directory is unavailable.";
    return;
  }
  const std::string executable = CurrentExecutablePath();
  if (char* message = configuration_init(executable.c_str(), "Wireshark")) {
    unavailableReason = std::string("Wireshark configuration initialization failed: ") + message;
    g_free(message);
    return;
  }
  set_persconffile_dir(configurationDirectory);
  if (!except_init()) {
    unavailableReason = "Wireshark exception handling failed to initialize.";
    return;
  }
  exceptionsInitialized = true;
  timestamp_set_type(TS_RELATIVE);
  // 4.0 has no "-1": its own automatic constant serves.
  timestamp_set_precision(TS_PREC_AUTO);
  timestamp_set_seconds_type(TS_SECONDS_DEFAULT);

  auto initWiretap = [] { wtap_init(FALSE); };
  if (auto exception =
          CatchWiresharkException("initializing Wireshark Wiretap", std::nullopt, initWiretap)) {
    unavailableReason = exception->reason;
    recordCriticalException(std::move(*exception));
    return;
  }
  wiretapInitialized = true;
  // libwireshark 4.0 offers no display-filter function plugin registration: nothing to register.

  gboolean epanStarted = FALSE;
  auto initEpan = [&epanStarted] { epanStarted = epan_init(nullptr, nullptr, FALSE); };
  if (auto exception = CatchWiresharkException("initializing Wireshark protocol registry",
                                               std::nullopt, initEpan)) {
    unavailableReason = exception->reason;
    recordCriticalException(std::move(*exception));
    cleanupEpanAfterSetupFailure();
    cleanupWiretapAfterSetupFailure();
    wiretapInitialized = false;
    return;
  }
  if (!epanStarted) {
    unavailableReason = "Wireshark protocol registry failed to initialize.";
    cleanupEpanAfterSetupFailure();
    cleanupWiretapAfterSetupFailure();
    wiretapInitialized = false;
    return;
  }
  epanInitialized = true;
  packetScopeAvailable = true;

  auto loadSettings = [] {
    epan_load_settings();
    prefs_apply_all();
  };
  if (auto exception =
          CatchWiresharkException("loading Wireshark settings", std::nullopt, loadSettings)) {
    unavailableReason = exception->reason;
    recordCriticalException(std::move(*exception));
    packetScopeAvailable = false;
    cleanupEpanAfterSetupFailure();
    cleanupWiretapAfterSetupFailure();
    wiretapInitialized = false;
    epanInitialized = false;
    return;
  }
  // Addresses and ports stay numeric in labels: no manufacturer or service names.
  disable_name_resolution();
  tcpStreamField = proto_registrar_get_id_byname("tcp.stream");
  udpStreamField = proto_registrar_get_id_byname("udp.stream");
  serverNameField = proto_registrar_get_id_byname("tls.handshake.extensions_server_name");
  tlsProtocol = proto_get_id_by_filter_name("tls");
  isAvailable = true;
  unavailableReason.clear();
}

void WiresharkRuntime::cleanupEpanAfterSetupFailure() {
  auto body = [] { epan_cleanup(); };
  if (auto exception = CatchWiresharkException(
          "cleaning up Wireshark protocol registry after setup failure", std::nullopt, body))
    recordCriticalException(std::move(*exception));
}

void WiresharkRuntime::cleanupWiretapAfterSetupFailure() {
  auto body = [] { wtap_cleanup(); };
  if (auto exception = CatchWiresharkException("cleaning up Wireshark Wiretap after setup failure",
                                               std::nullopt, body))
    recordCriticalException(std::move(*exception));
}

int SupportedTimestampPrecision(std::uint32_t precision) {
  if (precision <= 3) return static_cast<int>(precision);
  if (precision <= 6) return 6;
  return 9;
}

}  // namespace vantler::wireshark
