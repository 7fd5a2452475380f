#pragma once

// Answers of the display-filter operations: validation with diagnostics, and match batches.
// No JSON form; the records have equality, the enumerations also hashing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

struct DisplayFilterSourceRange {
  std::int64_t utf8StartOffset;
  std::int64_t utf8Length;

  // Negative arguments are stored as 0, each independently.
  DisplayFilterSourceRange(std::int64_t utf8StartOffset, std::int64_t utf8Length)
      : utf8StartOffset(utf8StartOffset < 0 ? 0 : utf8StartOffset),
        utf8Length(utf8Length < 0 ? 0 : utf8Length) {}

  friend bool operator==(const DisplayFilterSourceRange&,
                         const DisplayFilterSourceRange&) = default;
};

enum class DisplayFilterDiagnosticSeverity : std::uint8_t { warning, error };
enum class DisplayFilterValidationStatus : std::uint8_t { valid, invalid, unavailable };
VANTLER_ENUM_NAMES(DisplayFilterDiagnosticSeverity, "warning", "error");
VANTLER_ENUM_NAMES(DisplayFilterValidationStatus, "valid", "invalid", "unavailable");

struct DisplayFilterDiagnostic {
  DisplayFilterDiagnosticSeverity severity;
  std::string message;
  std::optional<DisplayFilterSourceRange> range;

  auto fields() const { return std::tie(severity, message, range); }
  VANTLER_MEMBERWISE_EQUALITY(DisplayFilterDiagnostic)
};

struct DisplayFilterValidation {
  std::string normalizedExpression;
  DisplayFilterValidationStatus status;
  std::vector<DisplayFilterDiagnostic> diagnostics;

  bool isApplicable() const { return status == DisplayFilterValidationStatus::valid; }

  // No engine could judge the expression: the trimmed expression with one error diagnostic
  // without range.
  static DisplayFilterValidation unavailable(std::string_view expression, std::string message);

  auto fields() const { return std::tie(normalizedExpression, status, diagnostics); }
  VANTLER_MEMBERWISE_EQUALITY(DisplayFilterValidation)
};

struct DisplayFilterMatchBatch {
  std::uint64_t generation;
  std::vector<std::uint64_t> evaluatedPacketIDs;
  std::vector<std::uint64_t> matchingPacketIDs;

  friend bool operator==(const DisplayFilterMatchBatch&, const DisplayFilterMatchBatch&) = default;
};

}  // namespace vantler
