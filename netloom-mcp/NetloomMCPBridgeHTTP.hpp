#pragma once

// The bridge's one HTTP/1.1 exchange on the loopback interface, with every part of the answer
// bounded: the header section (status line, headers, interim answers, chunk trailers) by bytes
// and lines, the body by the message limit, and each wait by the idle time-out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace netloom::mcp {

inline constexpr std::size_t kMaxHeaderSectionBytes = 64u * 1024u;
inline constexpr std::size_t kMaxHeaderLines = 256;

// Reads one HTTP/1.1 answer from bytes as they arrive.
class NetloomMCPHTTPReplyReader {
 public:
  enum class State { needMore, complete, invalid, truncated };

  // Takes the next bytes; once complete or invalid, further bytes are ignored.
  State feed(std::string_view bytes);
  // The connection ended: complete when the answer was, else truncated.
  State finish();
  int status() const { return status_; }
  std::string& body() { return body_; }

 private:
  enum class Phase { statusLine, headers, lengthBody, closeBody, chunkSize, chunkData, chunkEnd,
                     trailers, done, failed };
  bool takeLine(std::string_view& bytes, std::string& line, bool& complete);
  bool headerLine(std::string_view line);
  bool endOfHeaders();
  bool chunkSizeLine(std::string_view line);
  bool appendBody(std::string_view bytes);

  Phase phase_ = Phase::statusLine;
  std::string line_;  // the part of a line read so far
  std::size_t headerBytes_ = 0;
  std::size_t headerLines_ = 0;
  int status_ = 0;
  bool chunked_ = false;
  bool transferEncoded_ = false;
  bool hasLength_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t chunkLeft_ = 0;
  std::string body_;
};

struct NetloomMCPHTTPAnswer {
  int status = 0;
  std::string body;
};

enum class NetloomMCPHTTPFailure {
  exchangeFailed,  // not connected, not sent, reset, silent past the time-out, cut short
  invalidAnswer,   // not an HTTP answer, or one past its bounds
};

// POSTs `body` to 127.0.0.1:`port``path` with the given extra header lines (each ending in
// CRLF) and Connection: close, and reads the whole answer.
std::expected<NetloomMCPHTTPAnswer, NetloomMCPHTTPFailure> postOnLoopback(
    int port, std::string_view path, std::string_view headerLines, std::string_view body,
    std::chrono::milliseconds idleTimeout);

}  // namespace netloom::mcp
