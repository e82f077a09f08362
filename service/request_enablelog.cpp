// Requests 3001-3022: the EnableLog switch of one sub-policy of the policy in
// word 3, in word 14. Not logged. The policy table binds each EnableLog to
// its code.
#include "service/requests_internal.h"

namespace nb::service {

namespace {

#define NB_ROW(code) \
  { code, code, "", BoundRequestHandler, nullptr }

// Ordered by code; each code is one row.
constexpr RequestEntry kTable[] = {
    NB_ROW(3001), NB_ROW(3002), NB_ROW(3003), NB_ROW(3004), NB_ROW(3005), NB_ROW(3006),
    NB_ROW(3007), NB_ROW(3008), NB_ROW(3009), NB_ROW(3010), NB_ROW(3011), NB_ROW(3012),
    NB_ROW(3013), NB_ROW(3014), NB_ROW(3015), NB_ROW(3016), NB_ROW(3017), NB_ROW(3018),
    NB_ROW(3019), NB_ROW(3020), NB_ROW(3021), NB_ROW(3022),
};
#undef NB_ROW

}  // namespace

std::span<const RequestEntry> EnableLogRequestTable() {
  return kTable;
}

}  // namespace nb::service
