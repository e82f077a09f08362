// The proactive defence page (14000): the address behaviour counters and
// the per-URL visit limits, each on an inner tab.
#include "client/policy_pages.h"

namespace nb::client {

namespace {

// The filter counts the periods in milliseconds in 32 bits.
constexpr int64_t kMostSeconds = 2147483;
constexpr int64_t kMostCount = 2147483647;
constexpr uint32_t kBeforeIis = 1;
constexpr uint32_t kAfterIis = 2;

// Block action and blocking time (3210), then the counter of existing pages
// (3211) and of missing pages (3212): steps 1-3.
constexpr FieldSpec kBehaviour[] = {
    Check(14003).At(3210, 13).Gate(),
    Number(14011).At(3210, 15).Range(1, kMostSeconds),
    Hint(14012).Beside(),
    Check(14017).At(3211, 13),
    Number(14015).At(3211, 14).Indent().Range(1, kMostSeconds).When(3211, 13, 1),
    Number(14016).At(3211, 15).Beside().Range(1, kMostCount).When(3211, 13, 1),
    Check(14014).At(3212, 13),
    Number(14015).At(3212, 14).Indent().Range(1, kMostSeconds).When(3212, 13, 1),
    Number(14016).At(3212, 15).Beside().Range(1, kMostCount).When(3212, 13, 1),
    Radio(14045, kBeforeIis).At(3212, 16).Indent().When(3212, 13, 1),
    Radio(14046, kAfterIis).At(3212, 16).Beside().When(3212, 13, 1),
    Action(3210),
};
// "visits|/path" entries, shown as path and visits per second.
constexpr FieldSpec kUrlLimit[] = {
    Check(14020).At(3213, 13).Gate(),
    Action(3213),
    Pairs(14023, 14024, 14025, true).At(3213, 18).Beside().Range(1, kMostCount),
};

constexpr GroupSpec kGroups[] = {
    {14001, 0, 14040, kBehaviour},
    {14002, 0, 14040, kUrlLimit},
};

constexpr PageSpec kPage{14000, kGroups};

}  // namespace

const PageSpec& ProactiveDefencePage() { return kPage; }

}  // namespace nb::client
