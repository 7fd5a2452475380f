/*
 * Carries newline-delimited messages over two file descriptors. send appends a newline and writes
 * the whole line under a mutex, retrying interrupted writes and waiting for a descriptor that
 * would block. receive splits buffered input into lines, drops a trailing carriage return and
 * blank lines, turns an over-long line into one refused marker, and returns an unterminated last
 * line once input ends; fill feeds it more bytes.
 */
#include "netloom-mcp/NetloomMCPTransport.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace netloom::mcp {

namespace {

// A line of only spaces, tabs or carriage returns, or an empty one, counts as blank.
bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

NetloomMCPStdioTransport::NetloomMCPStdioTransport(int inputFd, int outputFd,
                                                   std::size_t maxMessageBytes)
    : inputFd_(inputFd), outputFd_(outputFd), maxMessageBytes_(maxMessageBytes) {}

// Only checks that both descriptors are open; the stat data itself is never used.
std::expected<void, std::string> NetloomMCPStdioTransport::connect() {
  struct stat info {};
  if (::fstat(inputFd_, &info) != 0 || ::fstat(outputFd_, &info) != 0) {
    return std::unexpected(std::string("standard input or output is not open: ") +
                           std::strerror(errno));
  }
  return {};
}

void NetloomMCPStdioTransport::disconnect() {}

std::expected<void, std::string> NetloomMCPStdioTransport::send(std::string_view message) {
  std::string line(message);
  line += '\n';
  // The lock covers the whole line, so replies sent from several handler threads never interleave
  // within a line.
  std::lock_guard lock(writeMutex_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(outputFd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // On a non-blocking descriptor, waits without timeout until it is writable, then retries
        // the rest.
        struct pollfd p {outputFd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return std::unexpected(std::string("cannot write to standard output: ") +
                             std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads more input into the buffer: true when bytes came, false at the end of input.
std::expected<bool, std::string> NetloomMCPStdioTransport::fill() {
  // One read per call of up to 64 KiB; a read of zero bytes means end of input.
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(inputFd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd p {inputFd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return std::unexpected(std::string("cannot read standard input: ") + std::strerror(errno));
  }
}

std::expected<std::optional<NetloomMCPIncomingMessage>, std::string>
NetloomMCPStdioTransport::receive() {
  for (;;) {
    // The search resumes at scanned_, so bytes already searched for a newline are not searched
    // again.
    const std::size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      const std::string_view line(buffer_.data() + start_, newline - start_);
      // A line is refused if it is longer than the limit, or if it ends a line whose head was
      // already discarded; with a limit of 10, a 12-byte line is refused.
      const bool refused = discarding_ || line.size() > maxMessageBytes_;
      std::string message;
      if (!refused && !isBlank(line)) {
        message.assign(line.ends_with('\r') ? line.substr(0, line.size() - 1) : line);
      }
      // Lines are taken from the front by moving an offset; the consumed bytes are dropped
      // before the next read, so each byte is moved at most once.
      start_ = scanned_ = newline + 1;
      discarding_ = false;
      // A refused line yields one marker with empty text; blank lines yield nothing and the loop
      // moves on.
      if (refused) return NetloomMCPIncomingMessage{{}, true};
      if (message.empty()) continue;
      return NetloomMCPIncomingMessage{std::move(message), false};
    }
    buffer_.erase(0, start_);
    start_ = 0;
    scanned_ = buffer_.size();
    // No newline within the limit: the bytes are dropped and discarding_ set, so 150 bytes with a
    // limit of 100 are cleared and the line's later newline yields one refused marker.
    if (buffer_.size() > maxMessageBytes_) {
      // An over-long line is refused whole: drop what came so far and the rest up to its end.
      discarding_ = true;
      buffer_.clear();
      scanned_ = 0;
    }
    // At end of input the unterminated rest becomes the last message, or a refused marker if it
    // was being discarded; the next call finds the buffer empty and returns no message.
    if (endOfInput_) {
      const bool refused = std::exchange(discarding_, false);
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      if (refused) return NetloomMCPIncomingMessage{{}, true};
      if (line.empty() || isBlank(line)) return std::optional<NetloomMCPIncomingMessage>{};
      return NetloomMCPIncomingMessage{std::move(line), false};
    }
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    // End of input is only recorded here; the loop runs once more so the buffered rest is handed
    // out first.
    if (!*more) endOfInput_ = true;
  }
}

}  // namespace netloom::mcp
