// One packet's detail tree: Wireshark's protocol tree copied into bounded, self-contained nodes,
// with the packet's byte sources.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <epan/column.h>
#include <epan/packet.h>
#include <epan/proto.h>
#include <wsutil/wmem/wmem.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace vantler::wireshark {

namespace {

// At most this many byte sources are taken, in data-source order.
constexpr std::size_t kMaximumSources = 32;
// Total bytes copied across all sources; a source past the budget is still listed, with no bytes.
constexpr std::uint64_t kSourceByteBudget = 16ull * 1024 * 1024;
// Nodes mapped in one inspection; hidden items are not counted.
constexpr std::uint64_t kNodeBudget = 20480;
// Deepest level mapped, where top-level items are depth 0.
constexpr int kMaximumDepth = 127;
// Longest name, label or value kept, in bytes, before the ellipsis.
constexpr std::size_t kMaximumText = 16384;
// Bytes shown in one hex preview.
constexpr std::size_t kMaximumPreview = 4096;
// Variable-length values longer than this get no filter expression.
constexpr std::size_t kMaximumVariableFilterLength = 4096;
// A built expression longer than this is dropped.
constexpr std::size_t kMaximumFilterExpression = 16384;
// All texts of one inspection together: about 95 times the largest tree of the test captures
// (88 KB, a decrypted 5 KB TLS record), where the per-node limits alone would allow half a
// gigabyte for one crafted packet.
constexpr std::uint64_t kTextBudget = 8ull * 1024 * 1024;

// Field name and identifier prefix of the synthetic truncation node.
constexpr const char* kTruncatedField = "netloom.inspector.truncated";

// A copy of one data source's bytes; ByteRange.sourceID refers to it by identifier.
struct WiresharkByteSource {
  std::string identifier;
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// items keep data-source order. identifierByBuffer lets RangeOf map a field's tvb to its source,
// and indexByIdentifier lets HexPreview find that source's bytes.
struct WiresharkSourceSet {
  std::vector<WiresharkByteSource> items;
  std::unordered_map<const tvbuff_t*, std::string> identifierByBuffer;
  std::unordered_map<std::string, std::size_t> indexByIdentifier;
};

// offset and length are bytes within the source. With hasBitRange, bitOffset counts from the most
// significant bit of the first byte, and bitLength is the width in bits.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint8_t bitOffset = 0;
  std::uint8_t bitLength = 0;
  bool hasBitRange = false;
  std::string sourceID;
};

// Kind and severity values, which KindText and SeverityText turn into text.
enum : int { kLayer = 0, kField = 1, kWarningKind = 2 };
enum : int { kNormal = 0, kInfo = 1, kWarningSeverity = 2, kError = 3 };

// A mapped tree item: value is the label's text after the field name, and rawValue is the hex of
// its bytes.
struct DetailNode {
  std::string identifier;
  std::string name;
  std::string label;
  std::string fieldName;
  std::string value;
  std::string rawValue;
  std::string displayFilterExpression;
  std::optional<ByteRange> byteRange;
  int kind = kField;
  int severity = kNormal;
  std::vector<DetailNode> children;
};

// nextNumber is shared by ordinary and truncation nodes, so every identifier within one inspection
// is unique.
struct InspectorTreeBudget {
  std::uint64_t remainingNodes = kNodeBudget;
  std::uint64_t remainingText = kTextBudget;
  bool truncationEmitted = false;
  std::uint64_t nextNumber = 1;

  // Out of text, the next item mapped becomes the truncation node; only the node budget ends the
  // walks at once.
  bool exhausted() const { return remainingNodes == 0; }
};

// Text over the limit keeps its first 16384 bytes plus an ellipsis character.
std::string TruncateInspectorText(std::string_view text) {
  if (text.size() <= kMaximumText) return std::string(text);
  std::string cut(text.substr(0, kMaximumText));
  cut += "\u2026";
  return cut;
}

// Strips leading spaces and then one ": " or ", " separator, so "  : 80" becomes "80".
std::string_view TrimDisplayValue(std::string_view text) {
  const auto skipSpaces = [&text] {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  };
  skipSpaces();
  if (text.size() >= 2 && (text.substr(0, 2) == ": " || text.substr(0, 2) == ", "))
    text.remove_prefix(2);
  skipSpaces();
  return text;
}

// Lowercases ASCII letters and keeps digits, turning each run of other characters into one dash
// and dropping leading and trailing ones. "Decrypted TLS" gives "decrypted-tls", and a name
// without letters or digits gives "bytes".
std::string Slug(std::string_view name) {
  std::string slug;
  bool pendingDash = false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter) {
      pendingDash = !slug.empty();
      continue;
    }
    if (pendingDash) slug += '-';
    pendingDash = false;
    slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return slug.empty() ? "bytes" : slug;
}

// The first source is always "frame". Later ones get a slug of their name, with "-2", "-3" and so
// on added until the identifier is new.
WiresharkSourceSet ExtractByteSources(GSList* dataSources) {
  WiresharkSourceSet set;
  set.identifierByBuffer.max_load_factor(1);
  set.indexByIdentifier.max_load_factor(1);
  std::uint64_t budget = kSourceByteBudget;
  for (GSList* item = dataSources; item != nullptr && set.items.size() < kMaximumSources;
       item = item->next) {
    const auto* source = static_cast<const struct data_source*>(item->data);
    tvbuff_t* tvb = get_data_source_tvb(source);
    // A source without a buffer is skipped and does not use one of the 32 places.
    if (tvb == nullptr) continue;
    const bool first = set.items.empty();
    std::string description;
    bool described = false;
    // 4.0 names a source with its size, "Frame (89 bytes)"; the name is what precedes it.
    if (char* text = get_data_source_name(source)) {
      description = text;
      described = true;
      wmem_free(nullptr, text);
      const auto cut = description.rfind(" (");
      if (cut != std::string::npos) description.resize(cut);
    }
    WiresharkByteSource byteSource;
    byteSource.name = !description.empty() ? description : (first ? "Frame" : "Bytes");
    std::string identifier = first ? "frame" : Slug(described ? description : byteSource.name);
    if (!first && set.indexByIdentifier.contains(identifier)) {
      for (std::uint64_t counter = 2;; ++counter) {
        std::string candidate = identifier + "-" + std::to_string(counter);
        if (!set.indexByIdentifier.contains(candidate)) {
          identifier = std::move(candidate);
          break;
        }
      }
    }
    byteSource.identifier = identifier;
    // The copy is capped by what remains of the shared budget.
    const std::uint64_t length =
        std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(tvb_captured_length(tvb)));
    // tvb_get_ptr takes a gint length, hence the upper bound. An empty or unreadable source keeps
    // no bytes but still gets an identifier.
    if (length >= 1 && length <= 0x7FFFFFFF) {
      if (const guint8* data = tvb_get_ptr(tvb, 0, static_cast<gint>(length))) {
        byteSource.bytes.assign(data, data + length);
        budget -= length;
      }
    }
    // Every listed source is registered even without bytes, so ranges in it resolve but HexPreview
    // finds them unreadable.
    set.identifierByBuffer.emplace(tvb, identifier);
    set.indexByIdentifier.emplace(identifier, set.items.size());
    set.items.push_back(std::move(byteSource));
  }
  return set;
}

// Types whose value can be arbitrarily long; FilterExpression checks their size before building a
// filter.
bool IsVariableLengthType(ftenum_t type) {
  switch (type) {
    case FT_NONE:
    case FT_STRING:
    case FT_STRINGZ:
    case FT_UINT_STRING:
    case FT_BYTES:
    case FT_UINT_BYTES:
    case FT_OID:
    case FT_REL_OID:
    case FT_SYSTEM_ID:
    case FT_STRINGZPAD:
    case FT_STRINGZTRUNC:
      return true;
    default:
      return false;
  }
}

// 4.0 exports no length of a value: read it from the value itself for the types that have one.
std::size_t VariableValueLength(field_info* field) {
  switch (field->hfinfo->type) {
    case FT_STRING:
    case FT_STRINGZ:
    case FT_UINT_STRING:
    case FT_STRINGZPAD:
    case FT_STRINGZTRUNC:
      return field->value.value.strbuf ? wmem_strbuf_get_len(field->value.value.strbuf) : 0;
    case FT_BYTES:
    case FT_UINT_BYTES:
    case FT_OID:
    case FT_REL_OID:
    case FT_SYSTEM_ID:
      return field->value.value.bytes ? field->value.value.bytes->len : 0;
    default:
      return 0;
  }
}

// Returns empty when the value is too long or the built expression exceeds the limit; the built
// string is freed in both cases.
std::string FilterExpression(field_info* field, epan_dissect_t* dissector) {
  if (IsVariableLengthType(field->hfinfo->type) &&
      (field->length > static_cast<gint>(kMaximumVariableFilterLength) ||
       VariableValueLength(field) > kMaximumVariableFilterLength))
    return {};
  char* text = proto_construct_match_selected_string(field, dissector);
  if (text == nullptr) return {};
  std::string expression;
  if (std::strlen(text) <= kMaximumFilterExpression) expression = text;
  wmem_free(nullptr, text);
  return expression;
}

// Bytes of the value a bitmask applies to: the integer's width, or a boolean's bit count.
std::uint64_t MaskedValueBytes(const header_field_info* header) {
  switch (header->type) {
    // For a boolean, display holds the bit width of the value, rounded up to bytes: 12 bits gives
    // 2.
    case FT_BOOLEAN: return (static_cast<std::uint64_t>(header->display) + 7) / 8;
    case FT_CHAR: case FT_UINT8: case FT_INT8: return 1;
    case FT_UINT16: case FT_INT16: return 2;
    case FT_UINT24: case FT_INT24: return 3;
    case FT_UINT32: case FT_INT32: return 4;
    case FT_UINT40: case FT_INT40: return 5;
    case FT_UINT48: case FT_INT48: return 6;
    case FT_UINT56: case FT_INT56: return 7;
    case FT_UINT64: case FT_INT64: return 8;
    default: return 0;
  }
}

std::optional<ByteRange> RangeOf(const field_info* field, const WiresharkSourceSet& sources) {
  // A negative start or a zero length gives no range; a buffer not among the sources is attributed
  // to "frame".
  if (field->start < 0 || field->length < 1) return std::nullopt;
  ByteRange range;
  const auto source = sources.identifierByBuffer.find(field->ds_tvb);
  range.sourceID = source != sources.identifierByBuffer.end() ? source->second : "frame";
  auto start = static_cast<std::uint64_t>(field->start);
  auto length = static_cast<std::uint64_t>(field->length);
  const header_field_info* header = field->hfinfo;
  const std::uint64_t mask = header->bitmask;
  // 4.0 narrows some flag items (TCP's) to the byte holding their bits and counts their bit
  // offset within the whole flags value, cut to three bits: a bitmask, where there is one, is
  // the reliable account, read over the whole value the item was narrowed from.
  if (const std::uint64_t valueBytes = MaskedValueBytes(header);
      mask != 0 && valueBytes > length && valueBytes <= 8) {
    // TCP SYN as an example: mask 0x002 over a 12-bit boolean gives 2 value bytes against an item
    // length of 1. The highest mask bit is bit 1, so before is (16-1-1)/8 = 1, and the range
    // starts one byte earlier and is two bytes long.
    const std::uint64_t width = valueBytes * 8;
    const std::uint64_t masked = width >= 64 ? mask : mask & ((std::uint64_t{1} << width) - 1);
    if (masked != 0) {
      const std::uint64_t before = (width - 1 - (63 - __builtin_clzll(masked))) / 8;
      // Widened only when start has room for those bytes, so the offset cannot wrap.
      if (start >= before) {
        start -= before;
        length = valueBytes;
      }
    }
  }
  const std::uint64_t width = std::min<std::uint64_t>(length * 8, 64);
  // Mask bits above the value's width are dropped; a 64-bit width keeps them all, since shifting
  // by 64 is undefined.
  const std::uint64_t masked = width >= 64 ? mask : mask & ((std::uint64_t{1} << width) - 1);
  const std::uint64_t bitOffset = FI_GET_BITS_OFFSET(field);
  const std::uint64_t bitSize = FI_GET_BITS_SIZE(field);
  if (masked != 0) {
    const int lowest = __builtin_ctzll(masked);
    const int highest = 63 - __builtin_clzll(masked);
    // k is the distance in bits from the value's first bit to the mask's highest bit. For SYN,
    // width 16 and highest 1 give k 14: offset start + 1, bitOffset 6, bitLength 1, length 1.
    const std::uint64_t k = width - 1 - static_cast<std::uint64_t>(highest);
    range.offset = start + k / 8;
    range.bitOffset = static_cast<std::uint8_t>(k % 8);
    range.bitLength = static_cast<std::uint8_t>(highest - lowest + 1);
    range.length = (range.bitOffset + range.bitLength + 7) / 8;
    range.hasBitRange = true;
  } else if (bitOffset != 0 || bitSize != 0) {
    const std::uint64_t size = bitSize != 0 ? bitSize : length * 8;
    range.offset = start + bitOffset / 8;
    range.length = (bitOffset % 8 + size + 7) / 8;
    range.bitOffset = static_cast<std::uint8_t>(bitOffset % 8);
    // Capped at 63 to fit the byte-sized field.
    range.bitLength = static_cast<std::uint8_t>(std::min<std::uint64_t>(size, 63));
    range.hasBitRange = true;
  } else {
    range.offset = start;
    range.length = length;
  }
  return range;
}

// Empty when the range lies outside its source or the source has no bytes.
std::optional<std::string> HexPreview(const ByteRange& range, const WiresharkSourceSet& sources) {
  const auto index = sources.indexByIdentifier.find(range.sourceID);
  if (index == sources.indexByIdentifier.end()) return std::nullopt;
  const std::vector<std::uint8_t>& bytes = sources.items[index->second].bytes;
  // The offset is checked before it is subtracted, so the length test cannot wrap.
  if (bytes.empty() || range.offset > bytes.size() || range.length > bytes.size() - range.offset)
    return std::nullopt;
  // A zero-length range is readable but gives an empty preview.
  if (range.length == 0) return std::string();
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t shown = std::min<std::uint64_t>(range.length, kMaximumPreview);
  std::string preview;
  preview.reserve(shown * 3 + 20);
  // Two lowercase hex digits per byte, separated by spaces: bytes 0x0a and 0xff give "0a ff".
  for (std::size_t i = 0; i < shown; ++i) {
    if (i != 0) preview += ' ';
    const std::uint8_t byte = bytes[range.offset + i];
    preview += kDigits[byte >> 4];
    preview += kDigits[byte & 0x0F];
  }
  if (range.length > kMaximumPreview) preview += " \u2026 (truncated)";
  return preview;
}

// The marker node placed where mapping stopped; it takes a number from the shared counter.
DetailNode TruncationNode(InspectorTreeBudget& budget) {
  DetailNode node;
  node.identifier = std::string(kTruncatedField) + "." + std::to_string(budget.nextNumber++);
  node.name = "Inspector output truncated";
  node.fieldName = kTruncatedField;
  node.value = "Wireshark returned more detail than Netloom can safely display.";
  node.kind = kWarningKind;
  node.severity = kWarningSeverity;
  return node;
}

// 4.0 keeps no value position: the value follows the "<field name>: " prefix.
std::optional<std::size_t> ValuePosition(std::string_view label, const char* fieldName) {
  // Label "Source Port: 443" with name "Source Port" gives 13, the start of "443"; any other shape
  // gives no position.
  if (fieldName == nullptr) return std::nullopt;
  const std::string_view name = fieldName;
  if (label.size() > name.size() + 1 && label.substr(0, name.size()) == name &&
      label.substr(name.size(), 2) == ": ")
    return name.size() + 2;
  return std::nullopt;
}

// Bytes a node charges to the text budget; its children are charged as they are mapped.
std::uint64_t TextSize(const DetailNode& node) {
  return node.identifier.size() + node.name.size() + node.label.size() + node.fieldName.size() +
         node.value.size() + node.rawValue.size() + node.displayFilterExpression.size();
}

// Maps one dissected tree into DetailNodes, drawing on one budget for the whole walk; sources must
// outlive the mapping.
struct TreeMapping {
  const WiresharkSourceSet& sources;
  epan_dissect_t* dissector;
  InspectorTreeBudget budget;

  std::optional<DetailNode> mapNode(proto_node* item, int depth);
  std::vector<DetailNode> mapTree(proto_node* root);
};

std::optional<DetailNode> TreeMapping::mapNode(proto_node* item, int depth) {
  // Past the depth, node or text limit, a single truncation node is emitted for the whole
  // inspection; later cut-off items are dropped silently.
  if (depth > kMaximumDepth || budget.exhausted() || budget.remainingText == 0) {
    if (budget.truncationEmitted) return std::nullopt;
    budget.truncationEmitted = true;
    return TruncationNode(budget);
  }
  field_info* field = PNODE_FINFO(item);
  // Hidden items and their children are skipped and cost nothing.
  if (field == nullptr || field->hfinfo == nullptr || FI_GET_FLAG(field, FI_HIDDEN)) return std::nullopt;
  const header_field_info* header = field->hfinfo;
  // Charged before the children are mapped, so each node is counted once, in pre-order.
  budget.remainingNodes -= 1;

  std::string label;
  // The dissector's own text comes first, then a label Wireshark fills in, and the field's name as
  // the last resort.
  if (field->rep != nullptr && field->rep->representation[0] != '\0') {
    label = field->rep->representation;
  } else {
    char filled[ITEM_LABEL_LENGTH];
    filled[0] = '\0';
    proto_item_fill_label(field, filled);
    label = filled[0] != '\0' ? filled : (header->name ? header->name : "");
  }
  const bool generated = FI_GET_FLAG(field, FI_GENERATED) != 0;
  DetailNode node;
  node.name = TruncateInspectorText(header->name ? header->name : label);
  node.fieldName = header->abbrev ? header->abbrev : "";
  node.label = TruncateInspectorText(generated ? "[" + label + "]" : label);
  if (const auto position = ValuePosition(label, header->name); position && *position < label.size())
    node.value = TruncateInspectorText(TrimDisplayValue(std::string_view(label).substr(*position)));
  // Without a "name: " prefix, the whole trimmed label becomes the value, unless it is just the
  // name.
  if (node.value.empty() && label != node.name)
    node.value = TruncateInspectorText(TrimDisplayValue(label));
  node.displayFilterExpression = FilterExpression(field, dissector);
  // The filter name, or wireshark.node when there is none, plus the running number, such as
  // tcp.srcport.7.
  node.identifier = (node.fieldName.empty() ? std::string("wireshark.node") : node.fieldName) + "." +
                    std::to_string(budget.nextNumber++);
  node.byteRange = RangeOf(field, sources);

  const std::uint32_t flags = field->flags;
  // The error flag wins over a warning level. Otherwise notes and generated items are info, and
  // protocol items are layers.
  if ((flags & PI_ERROR) != 0) {
    node.kind = kWarningKind;
    node.severity = kError;
  } else if ((flags & PI_SEVERITY_MASK) >= PI_WARN) {
    node.kind = kWarningKind;
    node.severity = kWarningSeverity;
  } else {
    node.severity = ((flags & PI_NOTE) != 0 || generated) ? kInfo : kNormal;
    node.kind = header->type == FT_PROTOCOL ? kLayer : kField;
  }
  if (node.byteRange) {
    if (auto preview = HexPreview(*node.byteRange, sources)) {
      node.rawValue = std::move(*preview);
    } else if (!generated) {
      node.kind = kWarningKind;
      node.severity = kError;
    }
  }
  const std::uint64_t textSize = TextSize(node);
  // The text is charged after the node is built, so one node may overshoot; the next item then
  // becomes the truncation node.
  budget.remainingText = textSize >= budget.remainingText ? 0 : budget.remainingText - textSize;

  for (proto_node* child = item->first_child; child != nullptr; child = child->next) {
    if (auto mapped = mapNode(child, depth + 1)) node.children.push_back(std::move(*mapped));
    // Only the node budget ends the sibling walk early.
    if (budget.exhausted()) break;
  }
  return node;
}

// The root itself is not mapped; its children are the top-level items at depth 0.
std::vector<DetailNode> TreeMapping::mapTree(proto_node* root) {
  std::vector<DetailNode> nodes;
  if (root == nullptr) return nodes;
  for (proto_node* child = root->first_child; child != nullptr; child = child->next) {
    if (auto mapped = mapNode(child, 0)) nodes.push_back(std::move(*mapped));
    if (budget.exhausted()) break;
  }
  return nodes;
}

// Depth-first search, parents before children, for the first non-empty server-name value.
std::optional<std::string> FindSNIInNodes(const std::vector<DetailNode>& nodes) {
  for (const DetailNode& node : nodes) {
    if (node.fieldName == "tls.handshake.extensions_server_name" && !node.value.empty())
      return node.value;
    if (auto found = FindSNIInNodes(node.children)) return found;
  }
  return std::nullopt;
}

struct InspectionOutcome {
  bool ok = false;
  std::string error;
  WiresharkSourceSet sources;
  std::vector<DetailNode> nodes;
  std::string serverName;
};

// The tree and sources are read before the dissector is reset, because the proto nodes live in it;
// the sources hold copies and stay valid. An exception replaces any partial outcome with the
// failure reason, and ok needs at least one node.
InspectionOutcome InspectLocked(NetloomWiresharkSession& session, const PacketContextView& view) {
  InspectionOutcome outcome;
  frame_data* frame = secondPassFrameLocked(session, view, outcome.error);
  if (frame == nullptr) return outcome;
  WiresharkRecord record(view);
  if (!record.initialized) {
    outcome.error = record.error;
    return outcome;
  }
  WiresharkColumnInfo columns;
  columns.setUpSummaryColumns();
  epan_dissect_t* dissector = newSecondPassDissectorLocked(session, true, outcome.error);
  if (dissector == nullptr) return outcome;
  auto exception = runSecondPassDissectionLocked(session, view, frame, record, dissector,
                                                 &columns.info, nullptr);
  if (!exception) {
    outcome.sources = ExtractByteSources(dissector->pi.data_src);
    // The default budget starts with full node and text allowances.
    TreeMapping mapping{outcome.sources, dissector, {}};
    outcome.nodes = mapping.mapTree(dissector->tree);
    if (auto name = FindSNIInNodes(outcome.nodes)) outcome.serverName = std::move(*name);
    auto reset = [dissector] { epan_dissect_reset(dissector); };
    exception =
        CatchWiresharkException("resetting Wireshark second-pass dissector", std::nullopt, reset);
  }
  if (exception) {
    std::string reason = failSecondPassLocked(session, std::move(*exception), dissector);
    outcome = InspectionOutcome{};
    outcome.error = std::move(reason);
    return outcome;
  }
  outcome.ok = !outcome.nodes.empty();
  if (!outcome.ok)
    outcome.error = "Wireshark protocol-tree dissection returned no nodes for this packet.";
  // A failure to free the dissector discards even a good outcome.
  if (auto freeing =
          FreeEpanDissect(dissector, "freeing Wireshark second-pass dissector", std::nullopt)) {
    failWithCriticalExceptionLocked(session, std::move(*freeing));
    outcome = InspectionOutcome{};
    outcome.error = session.unavailableReason;
  }
  return outcome;
}

// Empty text becomes null, so the C side sees the field as absent.
char* DuplicateNonEmpty(const std::string& text) {
  return text.empty() ? nullptr : DuplicateText(text);
}

const char* KindText(int kind) {
  return kind == kLayer ? "layer" : kind == kWarningKind ? "warning" : "field";
}

const char* SeverityText(int severity) {
  switch (severity) {
    case kInfo: return "info";
    case kWarningSeverity: return "warning";
    case kError: return "error";
    default: return "normal";
  }
}

// Recursively frees what CopyDetailNode allocated; pointers left null by a failed allocation are
// passed to free, which ignores them.
void DestroyDetailNode(NetloomWiresharkDetailNode& node) {
  for (char* text : {node.identifier, node.name, node.label, node.fieldName, node.value,
                     node.rawValue, node.displayFilterExpression, node.kind, node.severity})
    std::free(text);
  if (node.byteRange != nullptr) {
    std::free(node.byteRange->sourceID);
    std::free(node.byteRange);
  }
  for (std::uint64_t i = 0; i < node.childCount; ++i) DestroyDetailNode(node.children[i]);
  std::free(node.children);
}

// Allocation failures are not reported. A missing range stays null, and failed children leave
// childCount at zero, so the destroy function still matches what was built.
void CopyDetailNode(const DetailNode& from, NetloomWiresharkDetailNode& to) {
  to.identifier = DuplicateText(from.identifier);
  to.name = DuplicateText(from.name);
  to.label = DuplicateNonEmpty(from.label);
  to.fieldName = DuplicateText(from.fieldName);
  to.value = DuplicateNonEmpty(from.value);
  to.rawValue = DuplicateNonEmpty(from.rawValue);
  to.displayFilterExpression = DuplicateNonEmpty(from.displayFilterExpression);
  to.kind = DuplicateText(KindText(from.kind));
  to.severity = DuplicateText(SeverityText(from.severity));
  if (from.byteRange) {
    auto* range =
        static_cast<NetloomWiresharkByteRange*>(std::calloc(1, sizeof(NetloomWiresharkByteRange)));
    if (range != nullptr) {
      range->offset = from.byteRange->offset;
      range->length = from.byteRange->length;
      range->bitOffset = from.byteRange->bitOffset;
      range->bitLength = from.byteRange->bitLength;
      range->hasBitRange = from.byteRange->hasBitRange;
      range->sourceID = DuplicateText(from.byteRange->sourceID);
    }
    to.byteRange = range;
  }
  if (from.children.empty()) return;
  to.children = static_cast<NetloomWiresharkDetailNode*>(
      std::calloc(from.children.size(), sizeof(NetloomWiresharkDetailNode)));
  if (to.children == nullptr) return;
  to.childCount = from.children.size();
  for (std::size_t i = 0; i < from.children.size(); ++i)
    CopyDetailNode(from.children[i], to.children[i]);
}

// A count is set only after its array is allocated, and a source's length only after its bytes are
// copied.
void CopyInspection(const InspectionOutcome& outcome, NetloomWiresharkInspectionResult& result) {
  result.serverName = DuplicateNonEmpty(outcome.serverName);
  const auto& sources = outcome.sources.items;
  if (!sources.empty()) {
    result.byteSources = static_cast<NetloomWiresharkByteSource*>(
        std::calloc(sources.size(), sizeof(NetloomWiresharkByteSource)));
    if (result.byteSources != nullptr) {
      result.byteSourceCount = sources.size();
      for (std::size_t i = 0; i < sources.size(); ++i) {
        NetloomWiresharkByteSource& to = result.byteSources[i];
        to.identifier = DuplicateText(sources[i].identifier);
        to.name = DuplicateText(sources[i].name);
        if (!sources[i].bytes.empty()) {
          to.bytes = static_cast<std::uint8_t*>(std::malloc(sources[i].bytes.size()));
          if (to.bytes != nullptr) {
            std::memcpy(to.bytes, sources[i].bytes.data(), sources[i].bytes.size());
            to.length = sources[i].bytes.size();
          }
        }
      }
    }
  }
  if (outcome.nodes.empty()) return;
  result.detailNodes = static_cast<NetloomWiresharkDetailNode*>(
      std::calloc(outcome.nodes.size(), sizeof(NetloomWiresharkDetailNode)));
  if (result.detailNodes == nullptr) return;
  result.detailNodeCount = outcome.nodes.size();
  for (std::size_t i = 0; i < outcome.nodes.size(); ++i)
    CopyDetailNode(outcome.nodes[i], result.detailNodes[i]);
}

}  // namespace

}  // namespace vantler::wireshark

using namespace vantler::wireshark;

extern "C" {

// Returns null only when the result cannot be allocated; otherwise either ok or error is set.
// Critical exceptions left from earlier calls are cleared first.
NetloomWiresharkInspectionResult* NetloomWiresharkSessionInspectPacket(
    NetloomWiresharkSession* session, const NetloomWiresharkPacketContext* context) {
  auto* result = static_cast<NetloomWiresharkInspectionResult*>(
      std::calloc(1, sizeof(NetloomWiresharkInspectionResult)));
  if (result == nullptr) return nullptr;
  if (session == nullptr || context == nullptr) {
    result->error = DuplicateText("Wireshark session is not available.");
    return result;
  }
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  session->criticalExceptions.clear();
  const InspectionOutcome outcome = InspectLocked(*session, ContextViewFromC(*context));
  if (outcome.ok) {
    result->ok = true;
    CopyInspection(outcome, *result);
  } else {
    // An empty outcome error falls back to the session's reason.
    result->error = DuplicateText(!outcome.error.empty() ? outcome.error
                                                         : session->unavailableReason);
  }
  return result;
}

// Frees every string, byte copy and node tree, relying on the counts CopyInspection set.
void NetloomWiresharkInspectionResultDestroy(NetloomWiresharkInspectionResult* result) {
  if (result == nullptr) return;
  std::free(result->error);
  std::free(result->serverName);
  for (std::uint64_t i = 0; i < result->byteSourceCount; ++i) {
    std::free(result->byteSources[i].identifier);
    std::free(result->byteSources[i].name);
    std::free(result->byteSources[i].bytes);
  }
  std::free(result->byteSources);
  for (std::uint64_t i = 0; i < result->detailNodeCount; ++i)
    DestroyDetailNode(result->detailNodes[i]);
  std::free(result->detailNodes);
  std::free(result);
}

}  // extern "C"
