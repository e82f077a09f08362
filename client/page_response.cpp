// The IIS response page (20000): responses with an error status (and the
// codes let through), and the keywords of response content (optionally
// only for some file types).
#include "client/policy_pages.h"

#include "client/page_checks.h"

namespace nb::client {

namespace {

constexpr FieldSpec kStatus[] = {
    Check(20003).At(3237, 13).Gate(),
    Action(3237),
    Check(20004).At(3238, 13),
    List(10121).At(3238, 17).When(3238, 13, 1),
};
constexpr FieldSpec kContent[] = {
    Check(20011).At(3239, 13).Gate(),
    Action(3239).Texts(20019, 20020, 20021, 21004, 21010),
    Keywords(10123).At(3239, 18).Beside(),
    Check(20030).At(3240, 13),
    List(20031).At(3240, 17).When(3240, 13, 1),
};

// One inner tab each: both groups have a block action panel and lists.
constexpr GroupSpec kGroups[] = {
    {10132, 0, 12040, kStatus},
    {10133, 0, 12040, kContent},
};

constexpr PageSpec kPage{20000, kGroups};

}  // namespace

const PageSpec& ResponsePage() { return kPage; }

void WireResponsePage(PolicyForm* form) {
  AddRowCheck(form, 3238, 17, [](const QStringList& row) { return StatusCodeRefusal(row.value(0)); });
  AddRowCheck(form, 3240, 17, [](const QStringList& row) { return SuffixRefusal(row.value(0)); });
}

}  // namespace nb::client
