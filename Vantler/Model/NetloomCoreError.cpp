#include "Vantler/Model/NetloomCoreError.hpp"

#include "Vantler/Model/JsonSupport.hpp"

namespace vantler {

std::string NetloomCoreError::description() const {
  return std::string(rawValue(code)) + ": " + message;
}

void JSONCoding<NetloomCoreError>::encode(JSON& out, const NetloomCoreError& value) {
  encodeField(out, "code", value.code);
  encodeField(out, "message", value.message);
}

Decoded<NetloomCoreError> JSONCoding<NetloomCoreError>::decode(const JSON& in,
                                                               const CodingPath& at) {
  ObjectDecoder d(in, at);
  auto code = d.required<NetloomCoreError::Code>("code");
  auto message = d.required<std::string>("message");
  if (d.failed()) return d.failure();
  return NetloomCoreError{*code, std::move(*message)};
}

VANTLER_JSON_TEXT(NetloomCoreError);
VANTLER_JSON_TEXT(NetloomCoreError::Code);

}  // namespace vantler
