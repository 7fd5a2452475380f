/*
 * Gives NetloomCoreError its text form, the code's raw name followed by ": " and the message, plus
 * JSON coding as a code and message record.
 */
#include "Vantler/Model/NetloomCoreError.hpp"

#include "Vantler/Model/Support/JsonSupport.hpp"

namespace vantler {

std::string NetloomCoreError::description() const {
  return std::string(rawValue(code)) + ": " + message;
}

VANTLER_JSON_RECORD(NetloomCoreError,
                    field("code", &NetloomCoreError::code),
                    field("message", &NetloomCoreError::message));

VANTLER_JSON_TEXT(NetloomCoreError::Code);

}  // namespace vantler
