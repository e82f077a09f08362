// The POST page (18000): the URLs that may receive POST requests (3235),
// the body keyword filter (3234) and the URLs whose bodies are not
// inspected (3258).
#include "client/policy_pages.h"

#include "client/ui_texts.h"
#include "policy/policy_table.h"

namespace nb::client {

namespace {

// The body filter's switch (word 13 of 3234), as the COOKIES filter's: the
// filter inspects bodies on any value but 0, with the keywords of slot 18;
// 2 remembers that they are the built-in list.
constexpr uint32_t kFilterOff = kKeywordFilterOff;
constexpr uint32_t kFilterOwn = kKeywordFilterOwn;
constexpr uint32_t kFilterBuiltIn = kKeywordFilterBuiltIn;

constexpr FieldSpec kUrls[] = {
    Check(18002).At(3235, 13).Gate(),
    Action(3235),
    List(18003).At(3235, 18).Beside(),
};
constexpr FieldSpec kContent[] = {
    Radio(18008, kFilterOff).At(3234, 13),
    Radio(18009, kFilterOwn).At(3234, 13),
    Radio(18010, kFilterBuiltIn).At(3234, 13),
    Action(3234),
    Keywords(18011).At(3234, 18).Beside().When(3234, 13, kFilterOwn),
};
constexpr FieldSpec kPrivilege[] = {
    Check(18014).At(3258, 13).Gate(),
    List(18012).At(3258, 17),
};

// Each group has a block page or a long list: one inner tab each.
constexpr GroupSpec kGroups[] = {
    {18001, 0, 18004, kUrls},
    {18007, 0, 18004, kContent},
    {18013, 0, 18004, kPrivilege},
};

constexpr PageSpec kPage{18000, kGroups};

}  // namespace

const PageSpec& PostPage() { return kPage; }

void WirePostPage(PolicyForm* form) { WireBuiltInKeywords(form, 3234, policy::PostContentKeywordList()); }

}  // namespace nb::client
