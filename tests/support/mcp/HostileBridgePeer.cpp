/*
 * Serves a loopback listener with a valid handshake, reads one request per connection and answers
 * it as answer_ chooses, from endless headers or bodies to no reply at all. The acceptor starts
 * one thread per connection and records its descriptor in held_, so release() can shut every open
 * socket down while the sending loops, which check released_ between blocks, stop. The destructor
 * calls release() before stopServing because the acceptor leaves on a failed accept only once
 * released_ is set.
 */
#include "tests/support/mcp/HostileBridgePeer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "tests/support/mcp/LoopbackHttp.hpp"

namespace netloom::standin {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Lower-case hexadecimal without leading zeros, for chunk-size lines: 65536 gives "10000", 100
// gives "64", and 0 gives "0" because the loop body runs once.
std::string hex(std::size_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return text;
}

}  // namespace

HostileBridgePeer::HostileBridgePeer(std::filesystem::path handshakePath, HostileAnswer answer,
                                     std::uint64_t bodyBytes)
    : handshakePath_(std::move(handshakePath)), answer_(answer), bodyBytes_(bodyBytes) {
  const auto listener = listenOnLoopback();
  listenFd_ = listener.fd;
  port_ = listener.port;
  publishHandshakeFile(handshakePath_, port_, randomToken());
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileBridgePeer::~HostileBridgePeer() {
  release();
  stopServing(listenFd_, acceptor_, mutex_, connections_);
  std::error_code ignored;
  std::filesystem::remove(handshakePath_, ignored);
}

std::size_t HostileBridgePeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HostileBridgePeer::connectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void HostileBridgePeer::waitForRequests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return requests_ >= count; });
}

void HostileBridgePeer::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  // Wakes a streaming send and the silent wait alike; each thread closes its own descriptor.
  for (const int fd : held_) ::shutdown(fd, SHUT_RDWR);
  changed_.notify_all();
}

void HostileBridgePeer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Once stopServing shuts the listening socket, accept fails; the loop ends only if released_
    // is set, otherwise it retries.
    if (fd < 0) {
      if (released_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    ++accepted_;
    // Counted before closing, so closeAtOnce connections show in connectionsAccepted though no
    // request is read.
    if (released_ || answer_ == HostileAnswer::closeAtOnce) {
      ::close(fd);
      continue;
    }
    held_.push_back(fd);
    connections_.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard done(mutex_);
      // Removed under the lock before close, so release never shuts down a descriptor number the
      // system may already have reused.
      held_.erase(std::find(held_.begin(), held_.end(), fd));
      ::close(fd);
    });
  }
}

// bytesSent counts the head and chunk framing as well. With ten gigabytes, 152587 full 64 KiB
// blocks go out, then one of 58368 bytes, framed in chunked mode as "e400".
bool HostileBridgePeer::stream(int fd, std::string head, char filler, bool chunked) {
  if (!sendAll(fd, head)) return false;
  sent_ += head.size();
  const std::string block(kBlock, filler);
  std::uint64_t left = bodyBytes_;
  while (left > 0 && !released_) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    std::string piece = chunked ? hex(size) + "\r\n" + block.substr(0, size) + "\r\n"
                                : block.substr(0, size);
    if (!sendAll(fd, piece)) return false;
    sent_ += piece.size();
    left -= size;
  }
  if (chunked && !released_) return sendAll(fd, "0\r\n\r\n");
  return true;
}

void HostileBridgePeer::serve(int fd) {
  // A connection whose request never completes is not counted.
  if (!readRequest(fd)) return;
  {
    std::lock_guard lock(mutex_);
    ++requests_;
  }
  changed_.notify_all();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  switch (answer_) {
    case HostileAnswer::endlessHeaders: {
      if (!sendAll(fd, "HTTP/1.1 200 OK\r\n")) return;
      // Each line is 66 bytes, so 993 lines make a 65538-byte block; no blank line ever ends the
      // headers.
      const std::string line = "X-Filler: " + std::string(54, 'h') + "\r\n";
      std::string block;
      while (block.size() < kBlock) block += line;
      std::uint64_t sent = 0;
      while (sent < bodyBytes_ && !released_ && sendAll(fd, block)) {
        sent += block.size();
        sent_ += block.size();
      }
      return;
    }
    case HostileAnswer::hugeHeaderLine:
      // No CRLF follows the filler, so this one header line never ends.
      stream(fd, "HTTP/1.1 200 OK\r\nX-Huge: ", 'h', false);
      return;
    case HostileAnswer::hugeBodyWithLength:
      stream(fd, ok + "Content-Length: " + std::to_string(bodyBytes_) + "\r\n\r\n", ' ', false);
      return;
    case HostileAnswer::hugeBodyWithoutLength:
      stream(fd, ok + "Connection: close\r\n\r\n", ' ', false);
      return;
    case HostileAnswer::hugeChunkedBody:
      stream(fd, ok + "Transfer-Encoding: chunked\r\n\r\n", ' ', true);
      return;
    case HostileAnswer::silent: {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return released_.load(); });
      return;
    }
    case HostileAnswer::closeAtOnce:
      return;
  }
}

}  // namespace netloom::standin
