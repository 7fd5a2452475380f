/*
 * Defines the four ways a bridge call can fail as alternatives of one variant, with a factory for
 * each and the fixed texts used to describe them. Only InvalidHandshake and Rejected carry text of
 * their own; description() supplies kAppUnavailableText and kInvalidHTTPResponseText for the other
 * two. Defaulted equality compares the alternative and, where there is one, its text, so whole
 * errors can be compared.
 */
#pragma once

#include <string>
#include <variant>

namespace netloom::mcp {

// The failure of one bridge call; its description is what the MCP client is shown.
struct NetloomMCPBridgeClientError {
  struct InvalidHandshake {
    std::string text;
    bool operator==(const InvalidHandshake&) const = default;
  };
  struct Rejected {
    std::string text;
    bool operator==(const Rejected&) const = default;
  };
  struct AppUnavailable {
    bool operator==(const AppUnavailable&) const = default;
  };
  struct InvalidHTTPResponse {
    bool operator==(const InvalidHTTPResponse&) const = default;
  };
  std::variant<InvalidHandshake, Rejected, AppUnavailable, InvalidHTTPResponse> kind;

  bool operator==(const NetloomMCPBridgeClientError&) const = default;
  std::string description() const;

  static NetloomMCPBridgeClientError invalidHandshake(std::string text) {
    return {InvalidHandshake{std::move(text)}};
  }
  static NetloomMCPBridgeClientError rejected(std::string text) {
    return {Rejected{std::move(text)}};
  }
  static NetloomMCPBridgeClientError appUnavailable() { return {AppUnavailable{}}; }
  static NetloomMCPBridgeClientError invalidHTTPResponse() { return {InvalidHTTPResponse{}}; }
};

inline constexpr const char* kUnsafeHandshakeText =
    "The Netloom MCP handshake file has unsafe ownership or permissions.";
inline constexpr const char* kInvalidPortText = "Netloom published an invalid MCP port.";
// interpretBridgeReply uses this when a rejecting reply has no error text.
inline constexpr const char* kRejectedDefaultText = "Netloom rejected the MCP request.";
inline constexpr const char* kAppUnavailableText =
    "Netloom MCP is unavailable. Open Netloom and enable MCP Server in Settings.";
inline constexpr const char* kInvalidHTTPResponseText =
    "Netloom returned an invalid MCP bridge response.";

}  // namespace netloom::mcp
