/*
 * Counts what an NSS key log file holds, line by line, and lets a later count of the same file
 * pick up where the last one stopped. summarize reads the file in chunks with pread and splits
 * them at line feeds. It sends each line to countKeyLogLine, which checks encoding, length and
 * comments before classifyKeyLogLine judges the label and its hex fields. A line split across
 * chunks is gathered in a capped buffer. The last unterminated line is counted but also kept in
 * the summary, so a resumed scan can subtract it and read it again from resumeOffset_.
 */
#include "Vantler/Dissection/TLSKeyLog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/FileAccess.hpp"
#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

namespace {

// Each pread asks for this much, and a chunk need not end on a line feed.
constexpr std::size_t kChunkBytes = 1024 * 1024;
// Longer lines are invalid; a partial line carried between chunks keeps one byte more, which
// is enough to tell.
constexpr std::size_t kMaximumLineBytes = 1110;
constexpr std::size_t kPendingCap = kMaximumLineBytes + 1;

// What one line adds: a key with a session, a key alone, or one invalid line. A blank or comment
// line adds nothing.
constexpr TLSKeyLogLineCounts kKeyWithSession{1, 1, 0};
constexpr TLSKeyLogLineCounts kKeyOnly{1, 0, 0};
constexpr TLSKeyLogLineCounts kInvalid{0, 0, 1};

// Non-empty hex; `digits` exact when given.
bool isHexDigits(std::string_view text, std::optional<std::size_t> digits = std::nullopt) {
  if (text.empty() || (digits && text.size() != *digits)) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return false;
  return true;
}

// Splits on runs of spaces into exactly three words; fewer or a fourth makes the line invalid. For
// example "CLIENT_RANDOM" with 64 then 96 hex digits gives a key and a session, while
// "EXPORTER_SECRET" with 64 hex digits and any hex gives a key only.
TLSKeyLogLineCounts classifyKeyLogLine(std::string_view line) {
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  for (std::size_t at = 0; at < line.size();) {
    if (line[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (count == pieces.size()) return kInvalid;
    pieces[count++] = line.substr(at, end - at);
    at = end;
  }
  if (count != 3) return kInvalid;
  const auto [label, second, third] = pieces;
  constexpr std::string_view kSessionID = "Session-ID:";
  constexpr std::string_view kMasterKey = "Master-Key:";
  // The prefixed RSA form is tried first. Any other RSA line falls to the check further down,
  // which wants a 16-digit second field.
  if (label == "RSA" && second.starts_with(kSessionID) && third.starts_with(kMasterKey))
    return isHexDigits(second.substr(kSessionID.size())) &&
                   isHexDigits(third.substr(kMasterKey.size()), 96)
               ? kKeyWithSession
               : kInvalid;
  // The third field must be non-empty hex, of any length, for every label judged through this.
  const auto withSecond = [&](bool secondValid, TLSKeyLogLineCounts counts) {
    return secondValid && isHexDigits(third) ? counts : kInvalid;
  };
  if (label == "CLIENT_RANDOM")
    return isHexDigits(second, 64) && isHexDigits(third, 96) ? kKeyWithSession : kInvalid;
  if (label == "PMS_CLIENT_RANDOM" || label == "CLIENT_HANDSHAKE_TRAFFIC_SECRET")
    return withSecond(isHexDigits(second, 64), kKeyWithSession);
  if (label == "RSA") return withSecond(isHexDigits(second, 16), kKeyWithSession);
  for (std::string_view keyOnly :
       {"CLIENT_EARLY_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0",
        "SERVER_TRAFFIC_SECRET_0", "EARLY_EXPORTER_SECRET", "EXPORTER_SECRET"})
    if (label == keyOnly) return withSecond(isHexDigits(second, 64), kKeyOnly);
  if (label == "ECH_SECRET")
    return withSecond(isHexDigits(second) && second.size() >= 64 && second.size() <= 128,
                      kKeyOnly);
  // ECH_CONFIG needs more than 43 hex digits in its second field, with no upper bound.
  if (label == "ECH_CONFIG") return withSecond(isHexDigits(second) && second.size() > 43, kKeyOnly);
  return kInvalid;
}

// A sign of -1 takes a line's counts back out, as summarize does with the previous trailing line.
void add(TLSKeyLogLineCounts& total, const TLSKeyLogLineCounts& line, int sign = 1) {
  total.keyCount += sign * line.keyCount;
  total.sessionCount += sign * line.sessionCount;
  total.invalidLineCount += sign * line.invalidLineCount;
}

NativeBridgeError fileError(const FileURL& url, int errnoValue, const char* action) {
  return NativeBridgeError{"NSPOSIXErrorDomain", errnoValue,
                           "The TLS key log \"" + url.path.string() + "\" could not be " + action +
                               ": " + std::strerror(errnoValue) + "."};
}

}  // namespace

// Invalid UTF-8 is refused before anything else. The length limit is applied after trimming, so
// surrounding spaces do not make a line over-long.
TLSKeyLogLineCounts TLSKeyLog::countKeyLogLine(std::string_view line) {
  if (!isValidUTF8(line)) return kInvalid;
  const std::string_view text = trimmed(line);
  if (text.size() > kMaximumLineBytes) return kInvalid;
  if (text.empty() || text.front() == '#') return {};
  return classifyKeyLogLine(text);
}

std::expected<TLSKeyLogSummary, NativeBridgeError> TLSKeyLog::summarize(
    const FileURL& url, const std::optional<TLSKeyLogSummary>& previous) {
  // Opened first and checked on the descriptor: a FIFO or a device is refused without a read.
  struct stat info {};
  auto opened = netloom::platform::openUserRegularFile(url.path, &info);
  if (!opened) {
    if (opened.error().failure == netloom::platform::FileAccessFailure::notRegularFile)
      return std::unexpected(
          makeNativeBridgeError(NativeBridgeErrorKind::notAvailable, "It isn't a regular file."));
    return std::unexpected(fileError(url, opened.error().errnoValue, "opened"));
  }
  const int fd = opened->get();
  // A previous summary is reused only for a file with the same inode number.
  const std::optional<std::uint64_t> fileNumber = static_cast<std::uint64_t>(info.st_ino);
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);

  TLSKeyLogSummary summary;
  summary.fileNumber_ = fileNumber;
  TLSKeyLogLineCounts counts;
  // Resumes only for the same inode, with no binary data seen before, and a file no shorter than
  // where the last full line ended. The previous trailing line is subtracted because it is read
  // again from resumeOffset_. For example, a half line "CLIENT_RAN" counted invalid loses that
  // count, and the completed line is counted afresh.
  if (previous && previous->fileNumber_ == fileNumber && !previous->containsBinaryData &&
      size >= previous->resumeOffset_) {
    summary.resumeOffset_ = previous->resumeOffset_;
    counts = {previous->keyCount, previous->sessionCount, previous->invalidLineCount};
    add(counts, previous->trailingLine_, -1);
  }

  // Everything before resumeOffset_ ended in a line feed, so reading starts at the beginning of a
  // line.
  std::uint64_t offset = summary.resumeOffset_;
  std::string pending;
  // Bytes past the cap were left out of `pending`: the line is over-long, whatever the bytes kept
  // would make of it (a line of its own is judged on its whole length).
  bool dropped = false;
  const auto countPending = [&] { return dropped ? kInvalid : countKeyLogLine(pending); };
  std::vector<char> chunk(kChunkBytes);
  for (;;) {
    // Reads at an explicit offset and retries on EINTR. A short read is fine, since the loop goes
    // on until pread answers 0.
    const ssize_t read = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (read < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError(url, errno, "read"));
    }
    if (read == 0) break;
    const std::string_view data(chunk.data(), static_cast<std::size_t>(read));
    // A NUL byte stops the scan: the counts so far are kept and this chunk's lines are not
    // counted. containsBinaryData keeps the next summary from resuming from this one.
    if (data.find('\0') != std::string_view::npos) {
      summary.byteCount = offset + data.size();
      summary.keyCount = counts.keyCount;
      summary.sessionCount = counts.sessionCount;
      summary.invalidLineCount = counts.invalidLineCount;
      summary.containsBinaryData = true;
      return summary;
    }
    std::size_t start = 0;
    for (std::size_t feed = data.find('\n'); feed != std::string_view::npos;
         feed = data.find('\n', start)) {
      const std::string_view piece = data.substr(start, feed - start);
      // A line wholly inside this chunk is judged straight from the chunk; only a line begun in an
      // earlier chunk goes through pending.
      if (pending.empty() && !dropped) {
        add(counts, countKeyLogLine(piece));
      } else {
        pending.append(piece);
        add(counts, countPending());
        pending.clear();
        dropped = false;
      }
      start = feed + 1;
      // Advanced after each line feed, so it points just past the last complete line.
      summary.resumeOffset_ = offset + start;
    }
    const std::string_view rest = data.substr(start);
    // Keeps at most kPendingCap bytes of the unfinished tail. With 1000 bytes pending and a
    // 500-byte rest, 111 bytes are kept and dropped is set.
    const std::size_t room = kPendingCap - std::min(pending.size(), kPendingCap);
    pending.append(rest.substr(0, room));
    dropped = dropped || rest.size() > room;
    offset += data.size();
  }
  // The bytes after the last line feed count as a line now, and are kept apart so a resumed scan
  // can take them back out.
  summary.trailingLine_ = countPending();
  add(counts, summary.trailingLine_);
  summary.byteCount = offset;
  summary.keyCount = counts.keyCount;
  summary.sessionCount = counts.sessionCount;
  summary.invalidLineCount = counts.invalidLineCount;
  return summary;
}

}  // namespace vantler
