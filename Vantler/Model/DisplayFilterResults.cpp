/*
 * Builds the display-filter validation answer used when no engine could judge an expression.
 */
#include "Vantler/Model/DisplayFilterResults.hpp"

#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

DisplayFilterValidation DisplayFilterValidation::unavailable(std::string_view expression,
                                                             std::string message) {
  // Only the expression is trimmed; the message is kept as given.
  return DisplayFilterValidation{
      std::string(trimmed(expression)),
      DisplayFilterValidationStatus::unavailable,
      {DisplayFilterDiagnostic{DisplayFilterDiagnosticSeverity::error, std::move(message),
                               std::nullopt}}};
}

}  // namespace vantler
