// The control policy page (12000): blocking mode, HTTPS, web-server
// configuration protection, proxy access, and "Apply Config".
#include "client/policy_pages.h"

namespace nb::client {

namespace {

// A hint with the button beside it; the button has no At binding, so it writes no policy word and
// gets its action only from WireControlPolicyPage.
constexpr FieldSpec kApplyConfig[] = {
    Hint(12044),
    Button(12001).Beside(),
};
constexpr FieldSpec kMode[] = {
    Radio(12002, 0).At(3203, 13),
    Radio(12003, 1).At(3203, 13),
    Radio(12004, 2).At(3203, 13),
};
constexpr FieldSpec kHttps[] = {
    Check(12021).At(3204, 13),
};
constexpr FieldSpec kConfigProtection[] = {
    Check(12035).At(3205, 13),
};
constexpr FieldSpec kProxy[] = {
    Check(12025).At(3206, 13).Gate(),
    Action(3206).Texts(21001, 12028, 12029, 12030, 12032),
};

// Groups appear in this order; only the configuration-protection group passes a fifth value.
constexpr GroupSpec kGroups[] = {
    {0, 12043, 0, kApplyConfig},
    {0, 12005, 12040, kMode},
    {0, 12020, 12040, kHttps},
    {0, 12034, 12040, kConfigProtection, 11040},
    {0, 12024, 12040, kProxy},
};

constexpr PageSpec kPage{12000, kGroups};

}  // namespace

const PageSpec& ControlPolicyPage() { return kPage; }

void WireControlPolicyPage(PolicyForm* form) {
  // The lambda captures the form pointer, so the button's action calls ApplyConfig on that same
  // form.
  form->OnButton(12001, [form] { form->ApplyConfig(); });
}

}  // namespace nb::client
