#include "tests/support/mcp/McpBridgeStandIn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <stdexcept>

#include "tests/support/mcp/PrivateFileWriter.hpp"

namespace netloom::standin {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxRequestBytes = 64u * 1024u * 1024u;

std::string randomToken() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::random_device random;
  std::string token;
  for (int i = 0; i < 43; ++i) token += alphabet[random() % 64];
  return token;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Reads more bytes within a generous limit; false at end of input, error or silence.
bool readMore(int fd, std::string& buffer) {
  struct pollfd p {fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return buffer.size() <= kMaxRequestBytes;
}

void sendAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

ScriptedAnswer ScriptedAnswer::fromJSON(const Json& json) {
  ScriptedAnswer answer;
  answer.status = json.value("status", 200);
  if (json.contains("body")) answer.body = json["body"].get<std::string>();
  if (json.contains("reply")) answer.body = json["reply"].dump();
  answer.closeConnection = json.value("close", false);
  answer.delay = std::chrono::milliseconds(json.value("delay_ms", 0));
  return answer;
}

Json JournalEntry::toJSON() const {
  Json out = {{"command", command}};
  if (params) out["params"] = *params;
  return out;
}

McpBridgeStandIn::McpBridgeStandIn(std::filesystem::path handshakePath, std::string token)
    : handshakePath_(std::move(handshakePath)), token_(token.empty() ? randomToken() : token) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

McpBridgeStandIn::~McpBridgeStandIn() {
  {
    std::lock_guard lock(mutex_);  // so that a waiting delay sees the flag
    stopping_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  changed_.notify_all();
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
  if (published_) {
    std::error_code ignored;
    std::filesystem::remove(handshakePath_, ignored);
  }
}

void McpBridgeStandIn::publishHandshake() {
  const Json handshake = {{"port", port_}, {"token", token_}};
  auto written = writePrivateFileAtomically(handshakePath_, handshake.dump());
  if (!written) throw std::runtime_error("cannot write the handshake: " + written.error());
  published_ = true;
}

void McpBridgeStandIn::script(const std::string& command, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  script_[command] = std::move(answer);
}

std::vector<JournalEntry> McpBridgeStandIn::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

bool McpBridgeStandIn::waitForCalls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return journal_.size() >= count; });
}

std::size_t McpBridgeStandIn::peakConcurrentCalls() const {
  std::lock_guard lock(mutex_);
  return peakInFlight_;
}

void McpBridgeStandIn::journalTo(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  journalFile_ = std::move(file);
}

ScriptedAnswer McpBridgeStandIn::answerFor(const std::string& command) const {
  std::lock_guard lock(mutex_);
  if (auto it = script_.find(command); it != script_.end()) return it->second;
  if (auto it = script_.find(""); it != script_.end()) return it->second;
  return ScriptedAnswer{};
}

void McpBridgeStandIn::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void McpBridgeStandIn::serve(int fd) {
  std::string buffer;
  std::size_t headerEnd;
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buffer)) return;
  }
  JournalEntry entry;
  std::size_t contentLength = 0;
  {
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < headerEnd) {
      std::size_t lineEnd = buffer.find("\r\n", lineStart);
      const std::string line = buffer.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      if (first) {
        first = false;
        const auto space1 = line.find(' ');
        const auto space2 = line.find(' ', space1 + 1);
        entry.method = line.substr(0, space1);
        entry.path = line.substr(space1 + 1, space2 - space1 - 1);
        continue;
      }
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      entry.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    if (auto it = entry.headers.find("authorization"); it != entry.headers.end()) {
      entry.authorization = it->second;
    }
    if (auto it = entry.headers.find("content-length"); it != entry.headers.end()) {
      contentLength = std::stoul(it->second);
    }
  }
  if (contentLength > kMaxRequestBytes) return;
  const std::size_t bodyStart = headerEnd + 4;
  while (buffer.size() < bodyStart + contentLength) {
    if (!readMore(fd, buffer)) return;
  }
  entry.body = buffer.substr(bodyStart, contentLength);
  const Json parsed = Json::parse(entry.body, nullptr, false);
  if (parsed.is_object()) {
    entry.command = parsed.value("command", std::string());
    if (parsed.contains("params")) entry.params = parsed["params"];
  }

  ScriptedAnswer answer = answerFor(entry.command);
  const bool authorised = entry.authorization == "Bearer " + token_;
  const bool routed = entry.method == "POST" && entry.path == "/mcp";
  {
    std::lock_guard lock(mutex_);
    if (journalFile_) {
      std::ofstream(*journalFile_, std::ios::app) << entry.toJSON().dump() << '\n';
    }
    journal_.push_back(entry);
    peakInFlight_ = std::max(peakInFlight_, ++inFlight_);
  }
  changed_.notify_all();

  if (!routed) {
    answer = ScriptedAnswer::reply(404, {{"success", false}, {"error", "Not found."}});
  } else if (!authorised) {
    answer = ScriptedAnswer::reply(401, {{"success", false}, {"error", "Invalid MCP bridge token."}});
  }
  if (answer.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, answer.delay, [this] { return stopping_.load(); });
  }
  struct Leaving {
    McpBridgeStandIn& self;
    ~Leaving() {
      std::lock_guard lock(self.mutex_);
      --self.inFlight_;
    }
  } leaving{*this};
  if (answer.closeConnection) return;
  std::string body = answer.body.value_or(Json{
      {"success", true},
      {"data", entry.params ? Json{{"command", entry.command}, {"params", *entry.params}}
                            : Json{{"command", entry.command}}}}.dump());
  std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                         reason(answer.status) + "\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
  sendAll(fd, response);
}

}  // namespace netloom::standin
