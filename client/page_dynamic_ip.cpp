// The dynamic privileged IP page (35000): a client that requests the
// registration URL is privileged for the time limit, until it requests the
// cancellation URL; each URL has its way of comparing and its reply.
#include "client/policy_pages.h"

namespace nb::client {

namespace {

// How the filter compares a requested URL with the registration or
// cancellation URL (words 13 and 14 of 3255).
constexpr uint32_t kSameIgnoreCase = 1;
constexpr uint32_t kPrefixIgnoreCase = 2;
constexpr uint32_t kSameCase = 3;
constexpr uint32_t kPrefixCase = 4;
// The filter keeps the time limit in milliseconds in 31 bits.
constexpr int64_t kMaxTimeLimitSeconds = 2147483;
constexpr int64_t kMaxPrivilegedIps = 20000;

constexpr FieldSpec kDynamic[] = {
    Check(35002).At(3254, 13).Gate(),
    Number(35009).At(3254, 14).Range(1, kMaxPrivilegedIps),
    Number(35010).At(3254, 15).Range(1, kMaxTimeLimitSeconds).Beside(),
    Text(35003).At(3255, 17),
    Radio(35007, kSameIgnoreCase).At(3255, 13).Indent(),
    Radio(10126, kPrefixIgnoreCase).At(3255, 13).Beside(),
    Radio(10127, kSameCase).At(3255, 13).Indent(),
    Radio(10128, kPrefixCase).At(3255, 13).Beside(),
    Content(35004).At(3256, 17),
    Text(35005).At(3255, 18),
    Radio(35008, kSameIgnoreCase).At(3255, 14).Indent(),
    Radio(10126, kPrefixIgnoreCase).At(3255, 14).Beside(),
    Radio(10127, kSameCase).At(3255, 14).Indent(),
    Radio(10128, kPrefixCase).At(3255, 14).Beside(),
    Content(35006).At(3257, 17),
};

constexpr GroupSpec kGroups[] = {
    {0, 0, 12040, kDynamic},
};

constexpr PageSpec kPage{35000, kGroups};

}  // namespace

const PageSpec& DynamicPrivilegeIpPage() { return kPage; }

}  // namespace nb::client
