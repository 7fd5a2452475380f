/*
 * Maps each error alternative to the text the MCP client sees: the carried text for handshake and
 * rejection errors, and a fixed constant for the other two.
 */
#include "netloom-mcp/NetloomMCPBridgeClientError.hpp"

namespace netloom::mcp {

std::string NetloomMCPBridgeClientError::description() const {
  struct Describe {
    std::string operator()(const InvalidHandshake& e) const { return e.text; }
    std::string operator()(const Rejected& e) const { return e.text; }
    std::string operator()(const AppUnavailable&) const { return kAppUnavailableText; }
    std::string operator()(const InvalidHTTPResponse&) const { return kInvalidHTTPResponseText; }
  };
  return std::visit(Describe{}, kind);
}

}  // namespace netloom::mcp
