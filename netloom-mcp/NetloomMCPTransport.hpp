#pragma once

// Message transports of the server: one JSON-RPC message per line on standard input and output.

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace netloom::mcp {

struct NetloomMCPIncomingMessage {
  std::string bytes;
  // The line was longer than the message limit; its bytes were dropped.
  bool oversized = false;
};

class NetloomMCPTransport {
 public:
  virtual ~NetloomMCPTransport() = default;
  virtual std::expected<void, std::string> connect() = 0;
  virtual void disconnect() = 0;
  // Safe to call from several threads: messages are written whole, one at a time.
  virtual std::expected<void, std::string> send(std::string_view message) = 0;
  // Blocks for the next message: none at the end of input, an error when reading fails.
  virtual std::expected<std::optional<NetloomMCPIncomingMessage>, std::string> receive() = 0;
};

class NetloomMCPStdioTransport final : public NetloomMCPTransport {
 public:
  NetloomMCPStdioTransport(int inputFd, int outputFd, std::size_t maxMessageBytes);
  std::expected<void, std::string> connect() override;
  void disconnect() override;
  std::expected<void, std::string> send(std::string_view message) override;
  std::expected<std::optional<NetloomMCPIncomingMessage>, std::string> receive() override;

 private:
  std::expected<bool, std::string> fill();

  int inputFd_;
  int outputFd_;
  std::size_t maxMessageBytes_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // how far buffer_ is known to hold no line feed
  bool discarding_ = false;
  bool endOfInput_ = false;
  std::mutex writeMutex_;
};

}  // namespace netloom::mcp
