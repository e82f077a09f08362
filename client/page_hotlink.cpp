// The anti-hotlinking page (15000): protected paths, the friend sites that
// may still link to them, and the block action (one request, 3214).
#include "client/policy_pages.h"

namespace nb::client {

namespace {

constexpr FieldSpec kHotlink[] = {
    Check(15001).At(3214, 13).Gate(),
    Action(3214),
    List(15003).At(3214, 18).Beside(),
    Check(15006).At(3214, 15),
    List(15007).At(3214, 19).When(3214, 15, 1),
    Hint(15004),
};

constexpr GroupSpec kGroups[] = {
    {0, 15002, 15010, kHotlink},
};

constexpr PageSpec kPage{15000, kGroups};

}  // namespace

const PageSpec& HotlinkPage() { return kPage; }

}  // namespace nb::client
