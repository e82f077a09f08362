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

// SQL needs a blank, a quote, an operator, a parenthesis, a comment or a
// statement separator between its tokens for any rule to match; letters,
// digits and "_.@/" alone make one name, number or path.
constexpr ByteSet kSqliTriggers = AllBut(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.@/");
// Script needs a tag, a quote to break out of, a scheme's colon or a
// character reference that spells one of them.
constexpr ByteSet kXssTriggers = BytesOf("<>\"'`:&");

// In the order they run on each input: the cheap, common ones first.
constexpr DetectorRow kDetectors[] = {
    {kDetectSqli, "SQLInjection", Adapt<DetectSqli>, kSqliTriggers},
    {kDetectXss, "CrossSiteScripting", RunXss, kXssTriggers},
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

ByteSet ActiveTriggers(const int32_t* switches) {
  ByteSet all;
  for (const DetectorRow& r : kDetectors) {
    if (switches[r.id] == 1) all.Merge(r.triggers);
  }
  return all;
}

}  // namespace nb::detect
