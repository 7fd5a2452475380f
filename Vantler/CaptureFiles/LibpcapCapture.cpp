#include "Vantler/CaptureFiles/LibpcapCapture.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

#include "Platform/BoundedChild.hpp"
#include "Vantler/Model/Support/Text.hpp"

namespace vantler {
namespace {

constexpr std::string_view kUnknownError = "unknown libpcap error";

// Options arrive validated; clamping keeps libpcap's int arguments meaningful anyway.
int positiveInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, 1, INT_MAX));
}

// libpcap's compiler, with the optimiser that the kernel filter needs, takes time that grows
// with the cube of the terms joined by and/or, at a rate that depends on the primitive: at 200
// terms "tcp port N" took 0.11 s, "host A" 0.4 s, "port N" 0.95 s and "portrange A-B" 10 s;
// 500 "port N" terms took 26 s and 1.6 GB. Up to 32 and/or and 4,096 bytes every primitive
// measured compiles in under 0.1 s, here in the process. A larger expression is compiled first
// in a child process that is stopped after half a second of processor time, so that only what
// really costs is refused and nothing is held while it runs. Name lookups ("host name") may wait
// for the resolver, hence the longer wall-clock bound.
constexpr std::size_t kMaximumCaptureFilterBytes = 65536;
constexpr std::size_t kQuickCompileBytes = 4096;
constexpr std::size_t kQuickCompileConnectives = 32;
constexpr netloom::platform::ChildBudget kCompileBudget{
    std::chrono::milliseconds(500), std::chrono::seconds(5), std::size_t{1} << 30};

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "and", "or", "&&" and "||" (libpcap knows them in lower case only); a host named "or" counts
// too, which errs on the safe side.
std::size_t countConnectives(std::string_view expression) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < expression.size();) {
    if (isWordByte(expression[i])) {
      const std::size_t start = i;
      while (i < expression.size() && isWordByte(expression[i])) ++i;
      const std::string_view word = expression.substr(start, i - start);
      if (word == "and" || word == "or") ++count;
    } else if ((expression[i] == '&' || expression[i] == '|') && i + 1 < expression.size() &&
               expression[i + 1] == expression[i]) {
      ++count;
      i += 2;
    } else {
      ++i;
    }
  }
  return count;
}

bool isQuickToCompile(std::string_view expression) {
  return expression.size() <= kQuickCompileBytes &&
         countConnectives(expression) <= kQuickCompileConnectives;
}

// Why an expression is refused before libpcap sees it. libpcap reads it as a C string, so an
// embedded NUL would silently cut it short.
std::optional<std::string> refusedBeforeCompiling(const std::string& expression) {
  if (expression.find('\0') != std::string::npos)
    return "the capture filter contains a NUL character.";
  if (expression.size() > kMaximumCaptureFilterBytes)
    return "the capture filter is longer than " + std::to_string(kMaximumCaptureFilterBytes) +
           " bytes.";
  return std::nullopt;
}

void freeProgram(bpf_program& program) {
  if (program.bf_insns != nullptr) pcap_freecode(&program);
  program = bpf_program{};
}

// Compiles on a dead handle: nothing when valid, else libpcap's reason.
std::optional<std::string> compileOnDeadHandle(const std::string& expression,
                                               std::int32_t linkType,
                                               std::int32_t snapshotLength) {
  PcapHandle dead(pcap_open_dead(linkType, snapshotLength));
  if (!dead) return std::string("libpcap could not create a validation handle.");
  bpf_program program{};
  const int result = compileFilterExpression(expression, dead.get(), program);
  freeProgram(program);
  if (result == 0) return std::nullopt;
  const char* text = pcap_geterr(dead.get());
  if (text == nullptr || *text == '\0') return std::string("Invalid libpcap syntax.");
  return std::string(text);
}

// compileOnDeadHandle in a child process within kCompileBudget.
std::optional<std::string> compileWithinBudget(const std::string& expression,
                                               std::int32_t linkType,
                                               std::int32_t snapshotLength) {
  using Ending = netloom::platform::BoundedChildResult::Ending;
  // The child answers "" for a valid expression, else "!" and libpcap's reason.
  auto compile = [&expression, linkType, snapshotLength] {
    auto error = compileOnDeadHandle(expression, linkType, snapshotLength);
    return error ? "!" + *error : std::string();
  };
  const auto child = netloom::platform::runInBoundedChild(compile, kCompileBudget);
  switch (child.ending) {
    case Ending::finished:
      if (child.output.empty()) return std::nullopt;
      return child.output.substr(1);
    case Ending::overProcessorTime:
      return "the capture filter takes libpcap more than half a second to compile.";
    case Ending::overWallTime:
      return "libpcap did not finish compiling the capture filter within 5 seconds.";
    case Ending::notStarted:
      return "Netloom could not start a process to compile this capture filter.";
    case Ending::failed:
      break;
  }
  return "libpcap failed while compiling the capture filter.";
}

// What keeps libpcap from compiling an expression for a handle of this kind in this process:
// a refusal before compiling, or a compile in a child process that failed or cost too much.
std::optional<std::string> refusedForCost(const std::string& expression, std::int32_t linkType,
                                          std::int32_t snapshotLength) {
  if (auto refused = refusedBeforeCompiling(expression)) return refused;
  if (isQuickToCompile(expression)) return std::nullopt;
  return compileWithinBudget(expression, linkType, snapshotLength);
}

NativeBridgeError noHandleError(const std::string& device, const char* errorBuffer) {
  std::string message(
      trimmed(std::string_view(errorBuffer, strnlen(errorBuffer, PCAP_ERRBUF_SIZE))));
  if (message.empty()) message = "libpcap could not open " + device + ".";
  return makeNativeBridgeError(NativeBridgeErrorKind::unusableSource, message);
}

}  // namespace

std::string lastPcapErrorText(pcap_t* handle) {
  const char* raw = handle != nullptr ? pcap_geterr(handle) : nullptr;
  std::string text = raw != nullptr ? std::string(trimmed(raw)) : std::string();
  return text.empty() ? std::string(kUnknownError) : text;
}

std::int32_t compileFilterExpression(const std::string& expression, pcap_t* handle,
                                     bpf_program& program) {
  return pcap_compile(handle, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN);
}

std::expected<PcapHandle, NativeBridgeError> openLegacyCaptureHandle(
    const std::string& device, const VNTLNativeCaptureOptionsDescriptor& options) {
  std::array<char, PCAP_ERRBUF_SIZE> errorBuffer{};
  PcapHandle handle(pcap_create(device.c_str(), errorBuffer.data()));
  if (!handle) return std::unexpected(noHandleError(device, errorBuffer.data()));

  pcap_set_snaplen(handle.get(), positiveInt(options.snapshotLength));
  pcap_set_promisc(handle.get(), options.promiscuousMode ? 1 : 0);
  pcap_set_timeout(handle.get(), positiveInt(options.readTimeoutMilliseconds));
  if (options.kernelBufferSizeBytes > 0 && options.kernelBufferSizeBytes <= INT_MAX) {
    pcap_set_buffer_size(handle.get(), static_cast<int>(options.kernelBufferSizeBytes));
  }

  const int status = pcap_activate(handle.get());
  if (status < 0) {
    std::string text = lastPcapErrorText(handle.get());
    if (text == kUnknownError) {
      const char* statusText = pcap_statustostr(status);
      if (statusText != nullptr && *statusText != '\0') text = statusText;
    }
    std::string message = "libpcap could not open " + device + ": " + text;
    if (status == PCAP_ERROR_PERM_DENIED || status == PCAP_ERROR_PROMISC_PERM_DENIED) {
      message += ". Capturing needs CAP_NET_RAW and CAP_NET_ADMIN.";
    }
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unusableSource, message));
  }
  return handle;
}

std::expected<PcapHandle, NativeBridgeError> openLiveCaptureHandle(
    const std::string& device, const VNTLNativeCaptureOptionsDescriptor& options) {
  auto handle = openLegacyCaptureHandle(device, options);
  if (!handle) return handle;
  const auto& expression = options.captureFilterExpression;
  if (!expression || expression->empty()) return handle;
  if (auto applied = applyCaptureFilter(*expression, handle->get()); !applied) {
    return std::unexpected(applied.error());  // the handle closes on the way out
  }
  return handle;
}

std::expected<void, NativeBridgeError> applyCaptureFilter(const std::string& expression,
                                                          pcap_t* handle) {
  if (auto refused =
          refusedForCost(expression, pcap_datalink(handle), pcap_snapshot(handle))) {
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::filterRejected,
                                                 "Invalid libpcap syntax: " + *refused));
  }
  bpf_program program{};
  if (compileFilterExpression(expression, handle, program) != 0) {
    freeProgram(program);
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::filterRejected,
                              "Invalid libpcap syntax: " + lastPcapErrorText(handle)));
  }
  const int installed = pcap_setfilter(handle, &program);
  freeProgram(program);
  if (installed != 0) {
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::filterRejected,
        "libpcap could not apply the capture filter: " + lastPcapErrorText(handle)));
  }
  return {};
}

std::optional<std::string> captureFilterSyntaxError(const std::string& expression,
                                                    std::int32_t linkType,
                                                    std::int32_t snapshotLength) {
  if (auto refused = refusedBeforeCompiling(expression)) return refused;
  if (!isQuickToCompile(expression))
    return compileWithinBudget(expression, linkType, snapshotLength);
  return compileOnDeadHandle(expression, linkType, snapshotLength);
}

LibpcapPacketReadResult readNextPacket(pcap_t* handle) {
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  const int result = pcap_next_ex(handle, &header, &data);
  switch (result) {
    case 1: {
      if (header == nullptr || data == nullptr) {
        return {LibpcapPacketReadResult::Failure{"libpcap returned a packet without packet data."}};
      }
      LibpcapPacketReadResult::Packet packet{*header, {data, data + header->caplen}};
      return {std::move(packet)};
    }
    case 0:
      return {LibpcapPacketReadResult::Timeout{}};
    case PCAP_ERROR_BREAK:
      return {LibpcapPacketReadResult::Stopped{}};
    default:
      return {LibpcapPacketReadResult::Failure{lastPcapErrorText(handle)}};
  }
}

LibpcapUserFilter::CompiledFilter::~CompiledFilter() {
  freeProgram(program_);
}

std::unique_ptr<LibpcapUserFilter::CompiledFilter> makeCompiledFilter(const std::string& expression,
                                                                      std::int32_t linkType,
                                                                      std::int32_t snapshotLength) {
  if (refusedForCost(expression, linkType, snapshotLength)) return nullptr;
  PcapHandle dead(pcap_open_dead(linkType, snapshotLength));
  if (!dead) return nullptr;
  bpf_program program{};
  if (compileFilterExpression(expression, dead.get(), program) != 0) {
    freeProgram(program);
    return nullptr;
  }
  return std::unique_ptr<LibpcapUserFilter::CompiledFilter>(
      new LibpcapUserFilter::CompiledFilter(std::move(dead), program));
}

bool userFilterMatches(std::span<const std::uint8_t> bytes, std::int64_t originalLength,
                       const LibpcapUserFilter::CompiledFilter& filter) {
  pcap_pkthdr header{};
  header.caplen = static_cast<bpf_u_int32>(bytes.size());
  const auto wire =
      std::max<std::int64_t>({originalLength, static_cast<std::int64_t>(bytes.size()), 0});
  header.len = static_cast<bpf_u_int32>(std::min<std::int64_t>(wire, UINT32_MAX));
  return pcap_offline_filter(&filter.program(), &header, bytes.data()) != 0;
}

std::unique_ptr<LibpcapUserFilter> LibpcapUserFilter::make(
    const std::optional<std::string>& expression, std::int64_t snapshotLength) {
  if (!expression || expression->empty()) return nullptr;
  return std::unique_ptr<LibpcapUserFilter>(
      new LibpcapUserFilter(*expression, positiveInt(snapshotLength)));
}

bool LibpcapUserFilter::accepts(std::span<const std::uint8_t> bytes, std::int64_t originalLength,
                                std::int32_t linkType) {
  auto entry = filters_.find(linkType);
  if (entry == filters_.end()) {
    if (filters_.size() >= maximumCachedLinkTypes) filters_.erase(filters_.begin());
    entry = filters_.emplace(linkType, makeCompiledFilter(expression_, linkType, snapshotLength_))
                .first;
  }
  return entry->second != nullptr && userFilterMatches(bytes, originalLength, *entry->second);
}

}  // namespace vantler
