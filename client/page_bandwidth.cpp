// The bandwidth page (26000): the most each client address may take per
// URL, and the addresses and URLs without a limit.
#include "client/policy_pages.h"

#include "client/page_checks.h"

namespace nb::client {

namespace {

// Entries "KB/s|URL", shown as the columns URL and KB/s.
constexpr FieldSpec kBandwidth[] = {
    Check(10124).At(3241, 13).Gate(),
    Pairs(10125, 26003, 26004, true).At(3241, 17),
    Check(26007).At(3242, 13),
    List(26009).At(3242, 17).When(3242, 13, 1),
    Check(26008).At(3243, 13),
    List(26010).At(3243, 17).When(3243, 13, 1),
};

constexpr GroupSpec kGroups[] = {
    {0, 0, 12040, kBandwidth},
};

constexpr PageSpec kPage{26000, kGroups};

}  // namespace

const PageSpec& BandwidthPage() { return kPage; }

void WireBandwidthPage(PolicyForm* form) {
  AddRowCheck(form, 3241, 17, [](const QStringList& row) { return BandwidthRefusal(row.value(1)); });
  AddRowCheck(form, 3242, 17, [](const QStringList& row) { return IpEntryRefusal(row.value(0)); });
}

}  // namespace nb::client
