#include "netloom-mcp/NetloomMCPTransport.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netloom::mcp {

namespace {

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

NetloomMCPStdioTransport::NetloomMCPStdioTransport(int inputFd, int outputFd,
                                                   std::size_t maxMessageBytes)
    : inputFd_(inputFd), outputFd_(outputFd), maxMessageBytes_(maxMessageBytes) {}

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
  std::lock_guard lock(writeMutex_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(outputFd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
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
    const std::size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      if (discarding_) {
        discarding_ = false;
        return NetloomMCPIncomingMessage{{}, true};
      }
      if (line.size() > maxMessageBytes_) return NetloomMCPIncomingMessage{{}, true};
      if (isBlank(line)) continue;
      if (line.back() == '\r') line.pop_back();
      return NetloomMCPIncomingMessage{std::move(line), false};
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > maxMessageBytes_) {
      // Keep memory bounded: drop the rest of this line and report it once it ends.
      discarding_ = true;
      buffer_.clear();
      scanned_ = 0;
    }
    if (endOfInput_) {
      if (discarding_) {
        discarding_ = false;
        return NetloomMCPIncomingMessage{{}, true};
      }
      if (buffer_.empty() || isBlank(buffer_)) return std::optional<NetloomMCPIncomingMessage>{};
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return NetloomMCPIncomingMessage{std::move(line), false};
    }
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) endOfInput_ = true;
  }
}

}  // namespace netloom::mcp
