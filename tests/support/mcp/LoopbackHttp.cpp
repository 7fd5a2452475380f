/*
 * Holds the socket steps the test doubles share: a loopback listener, the handshake file, reading
 * one HTTP request, sending a whole reply and tearing down the acceptor and connection threads.
 * Every read goes through readMore, which waits at most 30 seconds for data and gives up once the
 * buffer passes 64 MiB, so a silent or oversized client yields no request instead of blocking or
 * growing without bound.
 */
#include "tests/support/mcp/LoopbackHttp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/mcp/PrivateFileWriter.hpp"

namespace netloom::standin {

namespace {

constexpr std::size_t kMaxRequestBytes = 64u * 1024u * 1024u;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips spaces and tabs at both ends and a carriage return at the end; a value of only blanks
// gives an empty string.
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
  // Fails once the buffer exceeds kMaxRequestBytes, which also bounds header sections that never
  // end.
  return buffer.size() <= kMaxRequestBytes;
}

}  // namespace

LoopbackListener listenOnLoopback() {
  LoopbackListener listener;
  listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.fd, 64) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener.fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

void stopServing(int listenFd, std::thread& acceptor, std::mutex& mutex,
                 std::vector<std::thread>& connections) {
  ::shutdown(listenFd, SHUT_RDWR);
  acceptor.join();
  ::close(listenFd);
  std::vector<std::thread> started;
  {
    std::lock_guard lock(mutex);
    // Taken out under the lock and joined without it, because connection threads lock the same
    // mutex as they finish; the acceptor is already joined, so no thread is added afterwards.
    started.swap(connections);
  }
  for (auto& connection : started) connection.join();
}

std::string randomToken() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::random_device random;
  std::string token;
  // The alphabet has 64 characters, so each pick is the random value modulo 64; 43 picks carry 258
  // bits.
  for (int i = 0; i < 43; ++i) token += alphabet[random() % 64];
  return token;
}

void publishHandshakeFile(const std::filesystem::path& path, int port, const std::string& token) {
  const nlohmann::json handshake = {{"port", port}, {"token", token}};
  auto written = writePrivateFileAtomically(path, handshake.dump());
  if (!written) throw std::runtime_error("cannot write the handshake: " + written.error());
}

std::optional<ReceivedRequest> readRequest(int fd) {
  std::string buffer;
  std::size_t headerEnd;
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buffer)) return std::nullopt;
  }
  ReceivedRequest request;
  std::size_t contentLength = 0;
  std::size_t lineStart = 0;
  bool first = true;
  while (lineStart < headerEnd) {
    const std::size_t lineEnd = buffer.find("\r\n", lineStart);
    const std::string line = buffer.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 2;
    if (first) {
      first = false;
      const auto space1 = line.find(' ');
      // For "POST /mcp HTTP/1.1" this gives method "POST" and path "/mcp".
      const auto space2 = line.find(' ', space1 + 1);
      request.method = line.substr(0, space1);
      request.path = line.substr(space1 + 1, space2 - space1 - 1);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // A repeated header keeps its last value; lines without a colon are skipped.
    request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
  }
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
    contentLength = std::stoul(it->second);
  }
  // Without Content-Length the body is empty, and bytes read past the body are dropped.
  if (contentLength > kMaxRequestBytes) return std::nullopt;
  const std::size_t bodyStart = headerEnd + 4;
  while (buffer.size() < bodyStart + contentLength) {
    if (!readMore(fd, buffer)) return std::nullopt;
  }
  request.body = buffer.substr(bodyStart, contentLength);
  return request;
}

bool sendAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace netloom::standin
