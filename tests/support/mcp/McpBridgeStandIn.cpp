/*
 * Runs the scripted bridge: an acceptor thread starts one thread per connection, which reads one
 * request, journals it, picks an answer and replies once before the connection is closed. Answers
 * come from script_ by the body's command, with "" as fallback, but a request that is not POST
 * /mcp gets 404 and one without the exact bearer token gets 401. One mutex guards the script,
 * journal, in-flight count and journal file, and changed_ wakes both waitForCalls and delayed
 * answers when the destructor sets stopping_.
 */
#include "tests/support/mcp/McpBridgeStandIn.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tests/support/mcp/LoopbackHttp.hpp"

namespace netloom::standin {

namespace {

using Json = nlohmann::json;

// Only the status text; any code not listed gets "Status".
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
  // Applied after "body", so "reply" wins when both appear; it is sent as serialised JSON.
  if (json.contains("reply")) answer.body = json["reply"].dump();
  answer.closeConnection = json.value("close", false);
  answer.delay = std::chrono::milliseconds(json.value("delay_ms", 0));
  return answer;
}

// Only command and params, the form each journal-file line takes.
Json JournalEntry::toJSON() const {
  Json out = {{"command", command}};
  if (params) out["params"] = *params;
  return out;
}

McpBridgeStandIn::McpBridgeStandIn(std::filesystem::path handshakePath, std::string token)
    : handshakePath_(std::move(handshakePath)), token_(token.empty() ? randomToken() : token) {
  const auto listener = listenOnLoopback();
  listenFd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

McpBridgeStandIn::~McpBridgeStandIn() {
  {
    std::lock_guard lock(mutex_);  // so that a waiting delay sees the flag
    stopping_ = true;
  }
  changed_.notify_all();
  stopServing(listenFd_, acceptor_, mutex_, connections_);
  // The handshake file is removed only when this instance wrote it.
  if (published_) {
    std::error_code ignored;
    std::filesystem::remove(handshakePath_, ignored);
  }
}

void McpBridgeStandIn::publishHandshake() {
  publishHandshakeFile(handshakePath_, port_, token_);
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
  // Falls back to the "" entry, then to a default 200 answer that echoes the call.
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
  auto request = readRequest(fd);
  if (!request) return;
  JournalEntry entry;
  entry.method = std::move(request->method);
  entry.path = std::move(request->path);
  entry.headers = std::move(request->headers);
  entry.body = std::move(request->body);
  if (auto it = entry.headers.find("authorization"); it != entry.headers.end()) {
    entry.authorization = it->second;
  }
  // Parsed without exceptions: a body that is no JSON object leaves command empty, so it is
  // answered from the "" entry.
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
      // Appended under the lock, one line per call, so lines from concurrent calls don't
      // interleave.
      std::ofstream(*journalFile_, std::ios::app) << entry.toJSON().dump() << '\n';
    }
    journal_.push_back(entry);
    // Journaled and counted before any delay, so calls waiting out a delay count toward
    // peakConcurrentCalls.
    peakInFlight_ = std::max(peakInFlight_, ++inFlight_);
  }
  changed_.notify_all();

  // The route is checked before the token, so a wrong path with a wrong token gets 404; both
  // replacements drop any scripted delay or close.
  if (!routed) {
    answer = ScriptedAnswer::reply(404, {{"success", false}, {"error", "Not found."}});
  } else if (!authorised) {
    answer = ScriptedAnswer::reply(401, {{"success", false}, {"error", "Invalid MCP bridge token."}});
  }
  if (answer.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, answer.delay, [this] { return stopping_.load(); });
  }
  // Lowers inFlight_ on every return below, the scripted close included.
  struct Leaving {
    McpBridgeStandIn& self;
    ~Leaving() {
      std::lock_guard lock(self.mutex_);
      --self.inFlight_;
    }
  } leaving{*this};
  if (answer.closeConnection) return;
  // For command "x" with params {"a":1} the default body is
  // {"success":true,"data":{"command":"x","params":{"a":1}}}.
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
