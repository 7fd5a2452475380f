#include "netloom-mcp/NetloomMCPBridgeHTTP.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "Platform/AsciiText.hpp"
#include "netloom-mcp/NetloomMCPJsonLimits.hpp"

namespace netloom::mcp {

namespace {

// A chunk-size line with its extensions; nothing sensible comes near it.
constexpr std::size_t kMaxChunkSizeLine = 4096;

// Plain ASCII tests, so bytes above 127 never count as digits or capital letters.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Trims only spaces and tabs, and a value made only of them becomes empty; " 12\t" gives "12".
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "HTTP/1.x NNN" with an optional reason after a space.
bool parseStatusLine(std::string_view line, int& status) {
  // The fixed offsets allow one digit of minor version and exactly three status digits. "HTTP/1.1
  // 200 OK" passes with 200, while "HTTP/1.10 200" and "HTTP/1.1 2000" fail.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || !isDigit(line[7]) || line[8] != ' ' ||
      !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11]) ||
      (line.size() > 12 && line[12] != ' ')) {
    return false;
  }
  status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  return true;
}

// A descriptor closed on every path.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A negative time-out becomes 0, so poll returns at once instead of waiting forever as -1 would;
// counts above INT_MAX are cut to it.
int pollMillis(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
}

// True when poll reports any event, which also covers error and hang-up conditions that the caller
// then meets in getsockopt, send or recv. A time-out or an error other than EINTR gives false, and
// an interrupted poll starts again with the full time-out.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  struct pollfd p {fd, events, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, pollMillis(timeout));
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

// Moves bytes up to and including the next '\n' into line, and complete says whether that newline
// was found; a partial line waits in line for the next feed. Lines in the header section count
// toward kMaxHeaderSectionBytes and kMaxHeaderLines over the whole answer, including interim
// answers and trailers. Chunk-size and chunk-end lines are each limited to kMaxChunkSizeLine
// instead.
bool NetloomMCPHTTPReplyReader::takeLine(std::string_view& bytes, std::string& line,
                                         bool& complete) {
  const auto newline = bytes.find('\n');
  const std::string_view piece = bytes.substr(0, newline);
  const bool inHeaderSection =
      phase_ == Phase::statusLine || phase_ == Phase::headers || phase_ == Phase::trailers;
  if (inHeaderSection) {
    // The newline itself counts, so "HTTP/1.1 200 OK\r\n" adds 17 bytes.
    headerBytes_ += piece.size() + (newline == std::string_view::npos ? 0 : 1);
    if (headerBytes_ > kMaxHeaderSectionBytes) return false;
  } else if (line.size() + piece.size() > kMaxChunkSizeLine) {
    return false;
  }
  line.append(piece);
  complete = newline != std::string_view::npos;
  bytes.remove_prefix(complete ? newline + 1 : bytes.size());
  if (complete) {
    // Blank lines count as well, so the empty line that ends the headers is one of the
    // kMaxHeaderLines.
    if (inHeaderSection && ++headerLines_ > kMaxHeaderLines) return false;
    // Only one trailing CR is removed, so bare LF line ends are accepted as well as CRLF.
    if (line.ends_with('\r')) line.pop_back();
  }
  return true;
}

bool NetloomMCPHTTPReplyReader::headerLine(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;  // not a field; nothing here needs it
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimmed(line.substr(colon + 1));
  if (equalsIgnoringCase(name, "Content-Length")) {
    // At most 19 digits keeps the value below 10^19, under the uint64 limit, so the loop below
    // cannot overflow. "+5", "5 5" and an empty value all fail.
    if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), isDigit)) {
      return false;
    }
    std::uint64_t length = 0;
    for (const char c : value) length = length * 10 + static_cast<std::uint64_t>(c - '0');
    // A repeated Content-Length must equal the first one; 10 followed by 12 fails the answer.
    if (hasLength_ && length != length_) return false;
    hasLength_ = true;
    length_ = length;
  } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
    // Only the last coding decides. "gzip, chunked" is chunked, while "chunked, gzip" is not and
    // is read until close. Any Transfer-Encoding marks the answer as transfer-encoded.
    const auto comma = value.rfind(',');
    chunked_ = equalsIgnoringCase(
        trimmed(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
    transferEncoded_ = true;
  }
  return true;
}

bool NetloomMCPHTTPReplyReader::endOfHeaders() {
  if (status_ >= 100 && status_ < 200) {
    // An interim answer: the real one follows, within the same header budget.
    status_ = 0;
    // The interim answer's length and coding are cleared so they cannot shape the final answer's
    // body.
    hasLength_ = chunked_ = transferEncoded_ = false;
    length_ = 0;
    phase_ = Phase::statusLine;
    return true;
  }
  // 204 and 304 end with their headers whatever length they announce. When Transfer-Encoding is
  // present, any Content-Length is ignored.
  if (status_ == 204 || status_ == 304) {
    phase_ = Phase::done;
  } else if (transferEncoded_) {
    phase_ = chunked_ ? Phase::chunkSize : Phase::closeBody;
  } else if (hasLength_) {
    // The limit is checked before reserving, so an announced length never makes reserve allocate
    // more than kMaxMessageBytes.
    if (length_ > kMaxMessageBytes) return false;
    body_.reserve(static_cast<std::size_t>(length_));
    phase_ = length_ == 0 ? Phase::done : Phase::lengthBody;
  } else {
    phase_ = Phase::closeBody;
  }
  return true;
}

bool NetloomMCPHTTPReplyReader::chunkSizeLine(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t digits = 0;
  // Reads the leading hex digits, so "1a;name=v" gives 26. A seventeenth digit fails, because 16
  // hex digits already fill 64 bits.
  while (digits < line.size() && netloom::platform::hexDigitValue(line[digits]) >= 0) {
    if (digits == 16) return false;
    size = size * 16 + static_cast<std::uint64_t>(netloom::platform::hexDigitValue(line[digits]));
    ++digits;
  }
  if (digits == 0) return false;
  // After the digits, only the end of the line, a ';' starting an extension, or a blank may
  // follow.
  if (digits < line.size() && line[digits] != ';' && line[digits] != ' ' && line[digits] != '\t') {
    return false;
  }
  // A zero size ends the chunks, and trailer lines follow until an empty line.
  if (size == 0) {
    phase_ = Phase::trailers;
    return true;
  }
  // Written as a subtraction so it cannot overflow. body_ never exceeds kMaxMessageBytes, because
  // every append is checked against it, so the subtraction cannot underflow either.
  if (size > kMaxMessageBytes - body_.size()) return false;
  chunkLeft_ = size;
  phase_ = Phase::chunkData;
  return true;
}

bool NetloomMCPHTTPReplyReader::appendBody(std::string_view bytes) {
  if (bytes.size() > kMaxMessageBytes - body_.size()) return false;
  body_.append(bytes);
  return true;
}

// Handles one phase on each pass until the bytes run out or the answer is done or failed, so a
// single call can go from the status line to the end of a small body. Bytes after the end of the
// answer are dropped.
NetloomMCPHTTPReplyReader::State NetloomMCPHTTPReplyReader::feed(std::string_view bytes) {
  while (!bytes.empty() && phase_ != Phase::done && phase_ != Phase::failed) {
    bool ok = true;
    switch (phase_) {
      case Phase::statusLine:
      case Phase::headers:
      case Phase::chunkSize:
      case Phase::chunkEnd:
      case Phase::trailers: {
        bool complete = false;
        ok = takeLine(bytes, line_, complete);
        // An incomplete line leaves line_ as it is, for the next feed to continue.
        if (!ok || !complete) break;
        if (phase_ == Phase::statusLine) {
          ok = parseStatusLine(line_, status_);
          // The phase advances even when parsing fails; ok false still ends in failed below.
          phase_ = Phase::headers;
        } else if (phase_ == Phase::headers) {
          ok = line_.empty() ? endOfHeaders() : headerLine(line_);
        } else if (phase_ == Phase::chunkSize) {
          ok = chunkSizeLine(line_);
        } else if (phase_ == Phase::chunkEnd) {
          // The line break after each chunk's data must stand alone on its line.
          ok = line_.empty();
          phase_ = Phase::chunkSize;
        } else if (line_.empty()) {
          phase_ = Phase::done;
        }
        line_.clear();
        break;
      }
      case Phase::lengthBody: {
        // body_ starts empty in this phase, so length_ minus its size is what remains. Bytes past
        // the length stay in bytes and are dropped when the loop ends.
        const auto take = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes.size(), length_ - body_.size()));
        body_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (body_.size() == length_) phase_ = Phase::done;
        break;
      }
      case Phase::closeBody:
        // Everything until the connection closes is body, within kMaxMessageBytes.
        ok = appendBody(bytes);
        bytes = {};
        break;
      case Phase::chunkData: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), chunkLeft_));
        body_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        chunkLeft_ -= take;
        if (chunkLeft_ == 0) phase_ = Phase::chunkEnd;
        break;
      }
      case Phase::done:
      case Phase::failed: break;
    }
    if (!ok) phase_ = Phase::failed;
  }
  if (phase_ == Phase::done) return State::complete;
  if (phase_ == Phase::failed) return State::invalid;
  return State::needMore;
}

NetloomMCPHTTPReplyReader::State NetloomMCPHTTPReplyReader::finish() {
  // Only a body delimited by the close is completed by it. A short fixed-length or chunked body,
  // or unfinished headers, give truncated; Content-Length 100 with 60 bytes received is truncated.
  if (phase_ == Phase::closeBody) phase_ = Phase::done;
  if (phase_ == Phase::done) return State::complete;
  if (phase_ == Phase::failed) return State::invalid;
  return State::truncated;
}

std::expected<NetloomMCPHTTPAnswer, NetloomMCPHTTPFailure> postOnLoopback(
    int port, std::string_view path, std::string_view headerLines, std::string_view body,
    std::chrono::milliseconds idleTimeout) {
  const auto failed = std::unexpected(NetloomMCPHTTPFailure::exchangeFailed);
  // The socket is non-blocking so that poll can bound connect, send and recv, and SOCK_CLOEXEC
  // keeps the descriptor out of child processes.
  Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (socket.fd < 0) return failed;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is narrowed to 16 bits, so callers must pass 1 to 65535.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS means the connection is still being made. Writability marks the end of that
    // attempt, and SO_ERROR tells success from refusal.
    if (errno != EINPROGRESS || !waitFor(socket.fd, POLLOUT, idleTimeout)) return failed;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return failed;
    }
  }

  // Connection: close asks the server to close after answering, and the close is what ends a body
  // that has neither a length nor chunking.
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\n" + std::string(headerLines) +
                        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n";
  request.append(body);
  std::string_view unsent = request;
  while (!unsent.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. A send that returns
    // 0 falls to the failure branch.
    const ssize_t n = ::send(socket.fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (n > 0) {
      unsent.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(socket.fd, POLLOUT, idleTimeout)) return failed;
    } else {
      return failed;
    }
  }

  NetloomMCPHTTPReplyReader reader;
  char chunk[65536];
  // Each wait is bounded by idleTimeout on its own, so a server that keeps sending slowly can take
  // longer than that in total.
  for (;;) {
    const ssize_t n = ::recv(socket.fd, chunk, sizeof chunk, 0);
    NetloomMCPHTTPReplyReader::State state;
    if (n > 0) {
      state = reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    } else if (n == 0) {
      // finish never returns needMore, so the loop ends once the connection has closed.
      state = reader.finish();
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(socket.fd, POLLIN, idleTimeout)) return failed;
      continue;
    } else {
      return failed;
    }
    switch (state) {
      case NetloomMCPHTTPReplyReader::State::needMore: continue;
      case NetloomMCPHTTPReplyReader::State::complete:
        // The answer is returned as soon as it is complete, without waiting for the close.
        return NetloomMCPHTTPAnswer{reader.status(), std::move(reader.body())};
      case NetloomMCPHTTPReplyReader::State::invalid:
        return std::unexpected(NetloomMCPHTTPFailure::invalidAnswer);
      // A truncated answer counts as a failed exchange, not as an invalid answer.
      case NetloomMCPHTTPReplyReader::State::truncated: return failed;
    }
  }
}

}  // namespace netloom::mcp
