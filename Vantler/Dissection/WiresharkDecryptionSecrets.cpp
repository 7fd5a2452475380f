#include <epan/prefs.h>
// prefs-int.h needs the types of prefs.h first.
#include <epan/prefs-int.h>
#include <epan/secrets.h>

#include "Platform/FileAccess.hpp"
#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace vantler::wireshark {

namespace {

constexpr std::uint64_t kMaximumSecretBytes = 16ull * 1024 * 1024;

std::string& TLSKeyLogFilePath() {
  static std::string* path = new std::string;
  return *path;
}

bool addDecryptionSecretsLocked(NetloomWiresharkSession& session, std::uint32_t type,
                                const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return false;
  if (count > kMaximumSecretBytes - session.decryptionSecretBytes) return false;
  session.decryptionSecrets.emplace_back(type, std::vector<std::uint8_t>(bytes, bytes + count));
  session.decryptionSecretBytes += count;
  if (session.epanSession != nullptr && activeSession == &session && !WiresharkClosedForExit())
    loadDecryptionSecretsLocked(session, type, session.decryptionSecrets.back().second);
  return true;
}

// libwireshark opens the key log with a blocking fopen: a FIFO there would hang every capture.
// The user named the key log, so a link to it is how they reach it, by the rule for links in
// shared folders; libwireshark gets the path the links lead to, with no link left to follow.
std::string RegularKeyLogFile(const std::string& path) {
  std::filesystem::path reached;
  if (!netloom::platform::openUserRegularFile(path, nullptr, &reached)) return {};
  return reached.string();
}

}  // namespace

void loadDecryptionSecretsLocked(NetloomWiresharkSession& session, std::uint32_t type,
                                 const std::vector<std::uint8_t>& bytes) {
  const std::uint8_t* data = bytes.data();
  const auto size = static_cast<guint>(bytes.size());
  auto body = [type, data, size] { secrets_wtap_callback(type, data, size); };
  if (auto exception = CatchWiresharkException("loading decryption secrets", std::nullopt, body))
    recordCriticalExceptionLocked(session, std::move(*exception), false);
}

void ApplyTLSKeyLogFileLocked() {
  module_t* module = prefs_find_module("tls");
  if (module == nullptr) return;
  pref_t* preference = prefs_find_preference(module, "keylog_file");
  if (preference == nullptr) return;
  const std::string& path = TLSKeyLogFilePath();
  const std::string usable = path.empty() ? std::string() : RegularKeyLogFile(path);
  prefs_set_string_value(preference, usable.c_str(), pref_current);
}

}  // namespace vantler::wireshark

using namespace vantler::wireshark;

extern "C" {

void NetloomWiresharkSetTLSKeyLogFile(const char* path) {
  std::lock_guard apiLock(WiresharkAPIMutex());
  TLSKeyLogFilePath() = path ? path : "";
  if (activeSession != nullptr && !WiresharkClosedForExit()) ApplyTLSKeyLogFileLocked();
}

bool NetloomWiresharkSessionAddDecryptionSecrets(NetloomWiresharkSession* session,
                                                 uint32_t secretsType, const uint8_t* bytes,
                                                 size_t byteCount) {
  if (session == nullptr || bytes == nullptr) return false;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  return addDecryptionSecretsLocked(*session, secretsType, bytes, byteCount);
}

}  // extern "C"
