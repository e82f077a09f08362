// The attack detectors as one table: a row per detector with the slot of its
// switch in the policy image, the name logs, exclusions and the registry use,
// and the function that reads one decoded input. The filter's attack check
// walks this table; a new detector is one row (and its source file in
// CMakeLists.txt).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "filter/detect/input.h"

namespace nb::detect {

// What any detector reports, in one shape: the rule that matched (a short,
// static name) and the matched fragment as offset and length in the input.
struct DetectHit {
  bool detected = false;
  std::string_view rule{};
  uint32_t offset = 0;
  uint32_t length = 0;
};

using DetectFn = DetectHit (*)(std::string_view input);


// Switch slots of the detectors (the order of the policy image's switches,
// policy::kAttackDetectorNames). Slots without a row in the table have a
// switch but no detector yet.
enum DetectorId : uint8_t {
  kDetectSqli = 0,
  kDetectXss = 1,
  kDetectCommand = 2,
  kDetectTraversal = 3,
  kDetectRfi = 4,
  kDetectPhp = 5,
  kDetectJava = 6,
  kDetectNode = 7,
  kDetectProtocol = 8,
  kDetectorSlots = 16,
};

struct DetectorRow {
  DetectorId id;
  std::string_view name;  // as the switch's registry value, logs and exclusions name it
  DetectFn run;
  // The bytes of which an input must hold one for the detector to be able to
  // flag it at all: an input without any is not handed to it (most values
  // of a request are words and numbers). All ones = every input.
  ByteSet triggers;
};

std::span<const DetectorRow> Detectors();

// The trigger bytes of the rows whose switch in `switches` (indexed by
// slot) is 1: an input without any of them needs no detector at all.
ByteSet ActiveTriggers(const int32_t* switches);

// A detector whose result has the fields detected, rule (a string_view),
// offset and length, as a table function.
template <auto Fn>
DetectHit Adapt(std::string_view input) {
  const auto r = Fn(input);
  return DetectHit{r.detected, r.rule, r.offset, r.length};
}

}  // namespace nb::detect
