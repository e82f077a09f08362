// Requests 3001-3022: the EnableLog switch of one sub-policy of the policy in
// word 3, in word 14. Not logged.
#include "service/requests_internal.h"

namespace nb {

namespace {

#define NB_ENABLE_LOG(code, key)                                                           \
  constexpr ValueField kFields##code[] = {{14, kBasePolicy, key, "EnableLog", kValDword}}; \
  constexpr ValueRequest kRequest##code{kFields##code};

NB_ENABLE_LOG(3001, "IP\\IPAccessControl")
NB_ENABLE_LOG(3002, "ProactiveDefence\\IP")
NB_ENABLE_LOG(3003, "ProactiveDefence\\URL")
NB_ENABLE_LOG(3004, "ProxyBrowse")
NB_ENABLE_LOG(3005, "HotlinkPolicy")
NB_ENABLE_LOG(3006, "HTTP\\RequestMethod")
NB_ENABLE_LOG(3007, "HTTP\\HeaderLength")
NB_ENABLE_LOG(3008, "HTTP\\GeneralHeader")
NB_ENABLE_LOG(3009, "HTTP\\RequestHeader")
NB_ENABLE_LOG(3010, "HTTP\\EntityHeader")
NB_ENABLE_LOG(3011, "HTTP\\UserDefinedHeader")
NB_ENABLE_LOG(3012, "URL\\URLLength")
NB_ENABLE_LOG(3013, "URL\\NonParaURL")
NB_ENABLE_LOG(3014, "URL\\ParaURL")
NB_ENABLE_LOG(3015, "URL\\BlackListURL")
NB_ENABLE_LOG(3016, "URL\\BindIPURL")
NB_ENABLE_LOG(3017, "URL\\AllowedFileType")
NB_ENABLE_LOG(3018, "POST\\CONTENT")
NB_ENABLE_LOG(3019, "POST\\URL")
NB_ENABLE_LOG(3020, "COOKIES")
NB_ENABLE_LOG(3021, "Response\\Status")
NB_ENABLE_LOG(3022, "Response\\Content")
#undef NB_ENABLE_LOG

#define NB_ROW(code) \
  { code, code, "", ValueRequestHandler, &kRequest##code }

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

}  // namespace nb
