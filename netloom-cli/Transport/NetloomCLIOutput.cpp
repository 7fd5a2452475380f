/*
 * Renders one response for the terminal. JSON mode dumps the whole response through the shared
 * JSON writer. Text mode prints the data as "key: value" lines, or the error message, after
 * escaping control characters so that application text cannot drive the terminal.
 */
#include "netloom-cli/Transport/NetloomCLIOutput.hpp"

#include <charconv>
#include <cmath>

#include "netloom-cli/Transport/NetloomCLIJSON.hpp"
#include "netloom-cli/Transport/NetloomCLIText.hpp"

namespace netloom::cli {

// std::to_chars without a precision writes the shortest text that reads back as the same double.
// ".0" is added only to finite values that have no point or exponent: 3.0 gives "3.0", 1e21 stays
// "1e+21", and NaN and infinity keep whatever to_chars wrote.
std::string renderDouble(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

namespace {

// Strings print unquoted and scalars bare. Arrays and objects fall through to pretty JSON, which
// can span several lines inside a single field.
std::string renderValue(const NetloomCLIValue& value) {
  return std::visit(
      [&](const auto& payload) -> std::string {
        using T = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return payload;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(payload);
        } else if constexpr (std::is_same_v<T, double>) {
          return renderDouble(payload);
        } else if constexpr (std::is_same_v<T, bool>) {
          return payload ? "true" : "false";
        } else if constexpr (std::is_same_v<T, NetloomCLIValue::Null>) {
          return "null";
        } else {
          return dumpNetloomCLIJSON(netloomCLIValueToJSON(value), true);
        }
      },
      value.storage());
}

}  // namespace

std::string renderTextFields(const NetloomCLIParams& fields) {
  std::string text;
  for (const auto& [key, value] : fields) {
    // The newline goes between entries, so empty fields give an empty string and there is no
    // trailing newline.
    if (!text.empty()) text += '\n';
    text += key;
    text += ": ";
    text += renderValue(value);
  }
  return text;
}

// JSON mode ignores ok and prints the response as it is. In text mode, a successful response with
// no data prints just the newline, and a failure with no error payload prints the fixed fallback
// message.
void printResponse(const NetloomCLIResponse& response, NetloomCLIOutputFormat format, bool pretty,
                   std::ostream& stream) {
  std::string text;
  if (format == NetloomCLIOutputFormat::json) {
    text = dumpNetloomCLIJSON(netloomCLIResponseToJSON(response), pretty);
  } else if (response.ok) {
    text = escapingControlCharacters(renderTextFields(response.data.value_or(NetloomCLIParams{})));
  } else if (response.error) {
    text = escapingControlCharacters(response.error->message);
  } else {
    text = "Netloom command failed.";
  }
  stream << text << '\n';
  // Flushes so the line reaches the stream before any exit status is returned.
  stream.flush();
}

}  // namespace netloom::cli
