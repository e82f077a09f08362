// The HTTP header page (16000): the group's switch and block action, the
// request methods and total length, the per-header length tables (one
// request per header, named in word 4), the user-defined headers and the
// response-header treatments, each on an inner tab.
#include "client/policy_pages.h"

namespace nb::client {

namespace {

constexpr FieldSpec kSwitch[] = {
    Check(16006).At(3215, 13).Gate(),
    Action(3215),
};
// Total length (3216), then the methods (3217): steps 1 and 2.
constexpr FieldSpec kMethods[] = {
    Check(16003).At(3216, 13),
    Number(0).At(3216, 14).Beside().When(3216, 13, 1),
    Check(16001).At(3217, 13),
    List(16002).At(3217, 17).When(3217, 13, 1),
};
// One request per header: the switch (word 13) travels with each.
constexpr FieldSpec kGeneral[] = {
    Check(16012).At(3218, 13).Gate(),
    Items(16007, 16022, 16023).At(3218, 14),
};
constexpr FieldSpec kRequest[] = {
    Check(16013).At(3219, 13).Gate(),
    Items(16008, 16022, 16023).At(3219, 14),
};
constexpr FieldSpec kEntity[] = {
    Check(16014).At(3220, 13).Gate(),
    Items(16009, 16022, 16023).At(3220, 14),
};
// The names (3221, a comma list) first, then each name's limit (3222).
constexpr FieldSpec kUserDefined[] = {
    Check(16029).At(3221, 13).Gate(),
    Items(16028, 16022, 16023).At(3222, 13).NamesFrom(3221, 17).Most(16),
};
constexpr FieldSpec kResponse[] = {
    Check(16010).At(3223, 13).Gate(),
    Treatments(16011, 16022, 16031, 16032, 16033, 16034, 16035).At(3223, 14),
};

constexpr GroupSpec kGroups[] = {
    {16040, 16005, 16039, kSwitch},
    {16040, 16041, 16039, kMethods},
    {16042, 0, 16039, kGeneral},
    {16043, 0, 16039, kRequest},
    {16044, 0, 16039, kEntity},
    {16045, 0, 16039, kUserDefined},
    {16046, 0, 16039, kResponse},
};

constexpr PageSpec kPage{16000, kGroups};

}  // namespace

const PageSpec& HttpHeaderPage() { return kPage; }

}  // namespace nb::client
