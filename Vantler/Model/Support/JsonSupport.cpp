/*
 * Formats decode errors, renders their coding paths, and parses JSON text without exceptions.
 * description gives "kind at path: message", for example "keyNotFound at items[2]: ..." and just
 * "invalidJSON: ..." when the path is empty.
 */
#include "Vantler/Model/Support/JsonSupport.hpp"

#include <vector>

namespace vantler {

std::string DecodeError::description() const {
  const char* kindText = "dataCorrupted";
  switch (kind) {
    case Kind::invalidJSON: kindText = "invalidJSON"; break;
    case Kind::keyNotFound: kindText = "keyNotFound"; break;
    case Kind::typeMismatch: kindText = "typeMismatch"; break;
    case Kind::dataCorrupted: break;
  }
  std::string out = kindText;
  if (!codingPath.empty()) out += " at " + codingPath;
  return out + ": " + message;
}

std::string CodingPath::render() const {
  std::vector<const CodingPath*> chain;
  // Collects the nodes from this one up to, but not including, the parentless root, which adds
  // nothing to the text.
  for (const CodingPath* p = this; p != nullptr && (p->parent != nullptr); p = p->parent) {
    chain.push_back(p);
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // Indexes attach without a dot, and a key gets a dot when something precedes it, giving paths
    // like "packets[2].layers".
    if ((*it)->isIndex) {
      out += "[" + std::to_string((*it)->index) + "]";
    } else {
      if (!out.empty()) out += '.';
      out += sanitizedUTF8((*it)->key);
    }
  }
  return out;
}

DecodeError decodeFailure(DecodeError::Kind kind, const CodingPath& at, std::string message) {
  return DecodeError{kind, at.render(), std::move(message)};
}

Decoded<JSON> parseJSONText(std::string_view text) {
  // With no callback and exceptions off, invalid text yields a discarded value instead of
  // throwing.
  JSON parsed = JSON::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected(DecodeError{DecodeError::Kind::invalidJSON, "",
                                       "The given data was not valid JSON."});
  }
  return parsed;
}

}  // namespace vantler
