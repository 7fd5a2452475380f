/*
 * Wraps another transport and forwards connect, disconnect and send to it unchanged; only receive
 * does any work. Each received message that is neither absent nor flagged oversized is parsed
 * under the client-message budget. Any JSON-RPC initialize request in it, alone or inside a batch,
 * then loses the entries of params.capabilities.experimental whose values are not strings. When
 * nothing is dropped, or the text does not parse, the original bytes are delivered exactly as they
 * came.
 */
#include "netloom-mcp/NetloomMCPCompatibilityTransport.hpp"

#include <nlohmann/json.hpp>

#include "netloom-mcp/NetloomMCPJsonLimits.hpp"

namespace netloom::mcp {

namespace {

using Json = nlohmann::json;

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string serialise(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

NetloomMCPCompatibilityTransport::NetloomMCPCompatibilityTransport(
    std::unique_ptr<NetloomMCPTransport> transport)
    : transport_(std::move(transport)) {}

std::expected<void, std::string> NetloomMCPCompatibilityTransport::connect() {
  return transport_->connect();
}

void NetloomMCPCompatibilityTransport::disconnect() { transport_->disconnect(); }

std::expected<void, std::string> NetloomMCPCompatibilityTransport::send(std::string_view message) {
  return transport_->send(message);
}

std::expected<std::optional<NetloomMCPIncomingMessage>, std::string>
NetloomMCPCompatibilityTransport::receive() {
  auto incoming = transport_->receive();
  // Errors, end of input and oversized messages are returned as received, so the server still sees
  // and reports them itself.
  if (!incoming || !*incoming || (*incoming)->oversized) return incoming;
  if (auto rewritten = rewriteIncomingMessage((*incoming)->bytes)) {
    (*incoming)->bytes = std::move(*rewritten);
  }
  return incoming;
}

std::optional<Json> rewriteInitializeRequest(const Json& object) {
  const Json* jsonrpc = member(object, "jsonrpc");
  if (!jsonrpc || !jsonrpc->is_string() || *jsonrpc != "2.0") return std::nullopt;
  if (!member(object, "id")) return std::nullopt;
  const Json* method = member(object, "method");
  if (!method || !method->is_string() || *method != "initialize") return std::nullopt;
  const Json* params = member(object, "params");
  if (!params || !params->is_object()) return std::nullopt;
  const Json* capabilities = member(*params, "capabilities");
  if (!capabilities || !capabilities->is_object()) return std::nullopt;
  const Json* experimental = member(*capabilities, "experimental");
  if (!experimental || !experimental->is_object()) return std::nullopt;

  Json kept = Json::object();
  for (const auto& [key, value] : experimental->items()) {
    if (value.is_string()) kept[key] = value;
  }
  // Equal sizes mean every member was a string, so nothing is rewritten. For example,
  // {"a":"x","b":1} keeps one of its two members and becomes {"a":"x"}.
  if (kept.size() == experimental->size()) return std::nullopt;
  Json rewritten = object;
  rewritten["params"]["capabilities"]["experimental"] = std::move(kept);
  return rewritten;
}

std::optional<std::string> rewriteIncomingMessage(std::string_view message) {
  auto parsed = parseBoundedJson(message, kMessageBudget);
  // Text that fails the bounded parse is passed on untouched; the server's own parse then refuses
  // it and replies.
  if (!parsed) return std::nullopt;
  if (parsed->is_array()) {
    bool changed = false;
    for (auto& element : *parsed) {
      if (!element.is_object()) continue;
      // Non-object batch elements are skipped here and left for the server to reject.
      if (auto rewritten = rewriteInitializeRequest(element)) {
        element = std::move(*rewritten);
        changed = true;
      }
    }
    // Re-serialising only on change keeps the client's exact bytes whenever no element lost a
    // member.
    if (!changed) return std::nullopt;
    return serialise(*parsed);
  }
  if (parsed->is_object()) {
    auto rewritten = rewriteInitializeRequest(*parsed);
    if (!rewritten) return std::nullopt;
    return serialise(*rewritten);
  }
  return std::nullopt;
}

}  // namespace netloom::mcp
