#include "filter/detect/detectors.h"

#include "filter/detect/sqli.h"
#include "filter/detect/xss.h"

namespace nb::detect {
namespace {

// The XSS result names its rule by an enum; the table shows its short name.
DetectHit RunXss(std::string_view input) {
  const XssResult r = DetectXss(input);
  return DetectHit{r.detected, r.name, r.offset, r.length};
}

// In the order they run on each input: the cheap, common ones first.
constexpr DetectorRow kDetectors[] = {
    {kDetectSqli, "SQLInjection", Adapt<DetectSqli>},
    {kDetectXss, "CrossSiteScripting", RunXss},
};

consteval bool SlotsDistinct() {
  for (size_t i = 0; i < std::size(kDetectors); ++i) {
    if (kDetectors[i].id >= kDetectorSlots || kDetectors[i].run == nullptr) return false;
    for (size_t j = i + 1; j < std::size(kDetectors); ++j) {
      if (kDetectors[i].id == kDetectors[j].id || kDetectors[i].name == kDetectors[j].name) return false;
    }
  }
  return true;
}
static_assert(SlotsDistinct(), "each detector has a slot and a name of its own");

}  // namespace

std::span<const DetectorRow> Detectors() { return kDetectors; }

}  // namespace nb::detect
