// The result every detector after SQL injection and cross-site scripting
// returns: whether the input was flagged, which rule, why that rule exists
// and the matched fragment, so a block log line can name what to exempt.
#pragma once

#include <cstdint>
#include <string_view>

namespace nb::detect {

struct DetectResult {
  bool detected = false;
  // The rule's short name, e.g. "separator-command" (a static string), and
  // why it is a rule (static); both empty when clean.
  std::string_view rule{};
  std::string_view why{};
  // The matched fragment of the input.
  uint32_t offset = 0;
  uint32_t length = 0;
};

}  // namespace nb::detect
