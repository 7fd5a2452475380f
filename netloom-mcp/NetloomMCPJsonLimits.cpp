/*
 * Bounds the parsing of outside JSON in three passes, cheapest first. The first is a size cap, the
 * second a character scan for nesting depth, and the third a SAX walk by TreeCost that estimates
 * the heap nlohmann's tree would need and can also stop a top-level array with too many entries.
 * Only when all three pass is the text parsed for real, so the tree is built only for text already
 * costed. The memory limit grows with the text: memoryFactor bytes per input byte plus a fixed
 * allowance.
 */
#include "netloom-mcp/NetloomMCPJsonLimits.hpp"

#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace netloom::mcp {

namespace {

using Json = nlohmann::json;

// Gives small messages headroom whatever the factor. For example, 1000 bytes at factor 8 may cost
// 8,000 + 8,388,608 bytes.
constexpr std::size_t kFixedAllowanceBytes = 8u * 1024u * 1024u;

// Walks the text without building it and adds up what nlohmann's tree of it would take on a
// 64-bit heap: 16 bytes per value, up to twice that in an array's storage, a heap block per
// string, array and object, and a map node per member. Stops as soon as a bound is passed.
class TreeCost : public nlohmann::json_sax<Json> {
 public:
  TreeCost(std::size_t limit, std::size_t maxTopLevelEntries)
      : limit_(limit), maxTopLevelEntries_(maxTopLevelEntries) {}

  bool tooManyEntries() const { return tooManyEntries_; }
  bool overBudget() const { return cost_ > limit_; }

  bool null() override { return value(0); }
  bool boolean(bool) override { return value(0); }
  bool number_integer(number_integer_t) override { return value(0); }
  bool number_unsigned(number_unsigned_t) override { return value(0); }
  bool number_float(number_float_t, const string_t&) override { return value(0); }
  // A 20-character string exceeds the 15-byte inline size and costs 48 + (20 + 32) = 100, on top
  // of its value slot.
  bool string(string_t& text) override { return value(kStringBlock + heapText(text.size())); }
  bool binary(binary_t& bytes) override { return value(kStringBlock + heapText(bytes.size())); }
  bool start_object(std::size_t) override {
    const bool ok = value(kObjectBlock);
    inArray_.push_back(false);
    return ok;
  }
  // Keys are not values, so they bypass value() and the top-level count. Each key adds one map
  // node plus any heap text.
  bool key(string_t& text) override {
    cost_ += kMemberNode + heapText(text.size());
    return cost_ <= limit_;
  }
  // Closing adds no cost, so only openings and contents can end the walk.
  bool end_object() override {
    inArray_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    const bool ok = value(kArrayBlock);
    inArray_.push_back(true);
    return ok;
  }
  bool end_array() override {
    inArray_.pop_back();
    return true;
  }
  // Returning false makes sax_parse report failure with neither flag set, which the caller reads
  // as invalid JSON.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static constexpr std::size_t kValue = 16;
  static constexpr std::size_t kStringBlock = 48;
  static constexpr std::size_t kArrayBlock = 32;
  static constexpr std::size_t kObjectBlock = 64;
  static constexpr std::size_t kMemberNode = 96;

  // Text past the short-string buffer gets its own heap block.
  static std::size_t heapText(std::size_t size) { return size > 15 ? size + 32 : 0; }

  // At top level a value's slot costs 16, and inside an array it costs 32 to cover vector growth.
  // Inside an object no slot is charged here, since key() already charged the member node. Only
  // elements of the outermost array (stack size 1) are counted, so with a limit of 256 the 257th
  // element stops the walk.
  bool value(std::size_t extra) {
    if (inArray_.empty()) {
      cost_ += kValue;
    } else if (inArray_.back()) {
      cost_ += 2 * kValue;
      if (inArray_.size() == 1 && maxTopLevelEntries_ != 0 &&
          ++topLevelEntries_ > maxTopLevelEntries_) {
        tooManyEntries_ = true;
        return false;
      }
    }
    cost_ += extra;
    return cost_ <= limit_;
  }

  std::size_t limit_;
  std::size_t maxTopLevelEntries_;
  std::size_t cost_ = 0;
  std::size_t topLevelEntries_ = 0;
  bool tooManyEntries_ = false;
  std::vector<bool> inArray_;
};

NetloomMCPJsonRefusal refusal(std::string message) { return {false, std::move(message)}; }

}  // namespace

// Counts only brackets outside strings, tracking backslash escapes so that \" does not end a
// string. Stray closers never push depth below zero, and bracket matching is left to the parser.
// For example, with a limit of 2, "[[[" returns true at the third bracket.
bool nestingExceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::expected<nlohmann::json, NetloomMCPJsonRefusal> parseBoundedJson(
    std::string_view text, const NetloomMCPJsonBudget& budget) {
  if (text.size() > kMaxMessageBytes) {
    return std::unexpected(
        refusal(fmt::format("The message is larger than {} bytes.", kMaxMessageBytes)));
  }
  if (nestingExceeds(text, kMaxJsonDepth)) {
    return std::unexpected(
        refusal(fmt::format("The message nests deeper than {} levels.", kMaxJsonDepth)));
  }
  // For example, a 1 MiB message at factor 8 may cost 8 MiB + 8 MiB = 16 MiB.
  const std::size_t limit = budget.memoryFactor * text.size() + kFixedAllowanceBytes;
  TreeCost cost(limit, budget.maxTopLevelEntries);
  if (!Json::sax_parse(text, &cost)) {
    // Checked before overBudget because the step that trips the entry count has already added
    // cost. This keeps the batch-size reason, whose flag lets the server answer Invalid Request
    // instead of Parse error.
    if (cost.tooManyEntries()) {
      return std::unexpected(NetloomMCPJsonRefusal{
          true, fmt::format("A batch holds at most {} messages.", budget.maxTopLevelEntries)});
    }
    if (cost.overBudget()) {
      return std::unexpected(refusal(
          fmt::format("The message would take more than {} bytes of memory once read.", limit)));
    }
    return std::unexpected(refusal("The message is not valid JSON."));
  }
  // The SAX walk only validated and costed the text; this second parse builds the tree.
  auto json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::unexpected(refusal("The message is not valid JSON."));
  return json;
}

}  // namespace netloom::mcp
