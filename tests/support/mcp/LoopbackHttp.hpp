#pragma once

// Socket plumbing shared by the test doubles of the application's MCP bridge.

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace netloom::standin {

// A listening TCP socket on 127.0.0.1 at an ephemeral port; throws when none can be had.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
LoopbackListener listenOnLoopback();

// Stops accepting and joins the acceptor, then every connection thread started so far (taken
// from `connections` under `mutex`); closes the listening socket.
void stopServing(int listenFd, std::thread& acceptor, std::mutex& mutex,
                 std::vector<std::thread>& connections);

// A bearer token of 43 random URL-safe characters.
std::string randomToken();

// Writes {"port","token"} privately and atomically; throws on failure.
void publishHandshakeFile(const std::filesystem::path& path, int port, const std::string& token);

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// Reads one request with a Content-Length body; none at end of input, error, or silence.
std::optional<ReceivedRequest> readRequest(int fd);

// Sends everything unless the peer goes away; false when it did.
bool sendAll(int fd, std::string_view data);

}  // namespace netloom::standin
