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

// `level` is the family's sensitivity (1-3): what each detector reads at
// each level is in docs/detect.md.
using DetectFn = DetectHit (*)(std::string_view input, int level);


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
  kDetectLdap = 9,
  kDetectScanner = 10,
  kDetectSession = 11,
  kDetectorSlots = 16,
};

struct DetectorRow {
  DetectorId id;
  std::string_view name;  // as the switch's registry value, logs and exclusions name it
  DetectFn run;
  // The bytes of which an input must hold one for the detector to be able to
  // flag it at all at levels 1 and 2: an input without any is not handed to
  // it (most values of a request are words and numbers). All ones = every
  // input.
  ByteSet triggers;
  // The same at level 3, where some detectors read shapes without any
  // punctuation (a command word alone, a class name alone).
  ByteSet triggers3;

  const ByteSet& Triggers(int level) const { return level >= 3 ? triggers3 : triggers; }
};

std::span<const DetectorRow> Detectors();

// What one pass over an input tells the filter: the rows of Detectors()
// whose trigger bytes at `level` it holds (bit i for row i) and the further
// readings (ReadingBits) that may change it. The same as BytesIn(input)
// against each row's Triggers(level) and ReadingsOf(input), in one pass.
struct InputScan {
  uint32_t rows = 0;
  uint32_t readings = 0;
};
InputScan ScanInput(std::string_view input, int level);

// The trigger bytes at `level` of the rows whose switch in `switches`
// (indexed by slot) is 1: an input without any of them needs no detector at
// all.
ByteSet ActiveTriggers(const int32_t* switches, int level);

// The protocol detector's readings of the wire form (the table's row reads
// decoded values): the raw path, query or form body, and one header as
// received, at `level`.
DetectHit DetectRawAnomaly(std::string_view raw, int level);
DetectHit DetectHeaderAnomaly(std::string_view name, std::string_view value, int level);

// A detector whose result has the fields detected, rule (a string_view),
// offset and length, as a table function (one that reads alike at every
// level).
template <auto Fn>
DetectHit Adapt(std::string_view input, int /*level*/) {
  const auto r = Fn(input);
  return DetectHit{r.detected, r.rule, r.offset, r.length};
}

// The same for a detector that takes the level.
template <auto Fn>
DetectHit AdaptLevel(std::string_view input, int level) {
  const auto r = Fn(input, level);
  return DetectHit{r.detected, r.rule, r.offset, r.length};
}

}  // namespace nb::detect
