#pragma once

// A hostile stand-in for the application's MCP bridge: it publishes a valid handshake, reads
// each request, and then answers it as a broken or malicious host would. For tests that the
// server stays within its memory bounds and keeps serving.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netloom::standin {

enum class HostileAnswer {
  endlessHeaders,         // "200 OK", then header lines without end
  hugeHeaderLine,         // "200 OK", then one header line without end
  hugeBodyWithLength,     // a Content-Length of `bodyBytes`, and that many bytes
  hugeBodyWithoutLength,  // no length: bytes until the connection closes
  hugeChunkedBody,        // chunked, `bodyBytes` in 64 KiB chunks
  silent,                 // reads the request and never answers until released
  closeAtOnce,            // closes the connection as soon as it is accepted
};

class HostileBridgePeer {
 public:
  static constexpr std::uint64_t kTenGigabytes = 10ull * 1000 * 1000 * 1000;

  HostileBridgePeer(std::filesystem::path handshakePath, HostileAnswer answer,
                    std::uint64_t bodyBytes = kTenGigabytes);
  ~HostileBridgePeer();
  HostileBridgePeer(const HostileBridgePeer&) = delete;
  HostileBridgePeer& operator=(const HostileBridgePeer&) = delete;

  int port() const { return port_; }
  // Requests read so far (a closeAtOnce peer reads none).
  std::size_t requests() const;
  std::size_t connectionsAccepted() const;
  // Blocks until `count` requests have been read.
  void waitForRequests(std::size_t count) const;
  // Closes every connection still held and stops streaming; later connections are closed at once.
  void release();
  // Bytes sent to the server so far, over all connections.
  std::uint64_t bytesSent() const { return sent_; }

 private:
  void acceptLoop();
  void serve(int fd);
  bool stream(int fd, std::string head, char filler, bool chunked);

  std::filesystem::path handshakePath_;
  HostileAnswer answer_;
  std::uint64_t bodyBytes_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<std::uint64_t> sent_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t requests_ = 0;
  std::size_t accepted_ = 0;
  std::vector<int> held_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace netloom::standin
