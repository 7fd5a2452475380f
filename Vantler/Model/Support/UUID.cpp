/*
 * Wraps the platform UUID routines: fresh random identifiers, parsing that yields no value when
 * the platform rejects the text, and upper-case text output.
 */
#include "Vantler/Model/Support/UUID.hpp"

#include "Platform/Uuid.hpp"

namespace vantler {

namespace platform = netloom::platform;

UUID UUID::random() { return UUID{platform::makeRandomUuid()}; }

std::optional<UUID> UUID::fromString(std::string_view text) {
  const auto bytes = platform::uuidFromText(text);
  if (!bytes) return std::nullopt;
  return UUID{*bytes};
}

std::string UUID::uuidString() const {
  return platform::uuidText(bytes, platform::UuidLetterCase::upper);
}

}  // namespace vantler
