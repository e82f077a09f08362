// Checks of the request head (method, total header length, field lengths),
// the body rule of the extension, and the treatment of response headers.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "filter/check_util.h"
#include "filter/block.h"
#include "filter/checks.h"

namespace nb::filter {

using policy::DenyMalformedHttpPolicy;
using policy::HeaderLengthPolicy;
using policy::HttpGroup;
using policy::kEntityHeaderCount;
using policy::kEntityHeaderNames;
using policy::kGeneralHeaderCount;
using policy::kGeneralHeaderNames;
using policy::kRequestHeaderCount;
using policy::kRequestHeaderNames;
using policy::kRequestMethodMax;
using policy::kRequestMethodSize;
using policy::kResponseHeaderCount;
using policy::kResponseHeaderDelete;
using policy::kResponseHeaderNames;
using policy::kResponseHeaderSize;
using policy::kUserHeaderMax;
using policy::kUserHeaderNameSize;
using policy::RequestMethodPolicy;
using policy::ResponseHeaderPolicy;
using policy::UserDefinedHeaderPolicy;
namespace {

// The group's gate: kVerdictGoOn when the group may go on to its member.
// Not loaded follows the not-ready rule; a group switched off gives
// kVerdictPass here, which the callers turn into "go on, nothing checked".
int GroupGate(RequestContext* ctx, const HttpGroup& g) {
  if (g.loaded == 0) {
    const int v = NotReadyVerdict(ctx);
    return v == kVerdictGoOn ? kVerdictPass : v;
  }
  return g.hdr.flag == 0 ? kVerdictPass : kVerdictGoOn;
}

int MemberGate(RequestContext* ctx, int32_t loaded, int32_t flag) {
  if (loaded == 0) {
    const int v = NotReadyVerdict(ctx);
    return v == kVerdictGoOn ? kVerdictPass : v;
  }
  return flag == 0 ? kVerdictPass : kVerdictGoOn;
}

// Copies the zero-terminated `src` into `dst` (capacity `cap`, above 0), cut
// to cap - 1 bytes and always terminated.
void CopyText(char* dst, size_t cap, const char* src) {
  const size_t n = strnlen(src, cap - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Outcome of measuring a server variable.
enum SizeResult { kSizeAbsent = 0, kSizeFound = 1, kSizeFailed = 2 };

// The size the server reports for variable `name` (with its terminating
// zero), without copying it.
SizeResult VariableSize(RequestContext* ctx, const char* name, uint32_t* size) {
  char probe[1];
  DWORD n = 0;
  BOOL ok = FALSE;
  errno = 0;
  char var[96];
  CopyText(var, sizeof var, name);
  if (ctx->is_extension != 0) {
    EXTENSION_CONTROL_BLOCK* ecb = ctx->extension_block;
    if (ecb == nullptr || ecb->GetServerVariable == nullptr) return kSizeFailed;
    ok = ecb->GetServerVariable(ecb->ConnID, var, probe, &n);
  } else {
    HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
    if (pfc == nullptr || pfc->GetServerVariable == nullptr) return kSizeFailed;
    ok = pfc->GetServerVariable(pfc, var, probe, &n);
  }
  if (ok) {  // fits in no bytes at all: only possible for a size of 0
    *size = n;
    return kSizeFound;
  }
  if (errno == ERROR_INSUFFICIENT_BUFFER) {
    *size = n;
    return kSizeFound;
  }
  if (errno == ERROR_INVALID_INDEX) return kSizeAbsent;
  return kSizeFailed;
}

// The server variable of a request header: "HTTP_" and the field name in the
// variable form that every server resolves (upper case, "-" as "_").
void HeaderVariable(const char* field, char* out, size_t cap) {
  size_t n = std::snprintf(out, cap, "HTTP_");
  for (const char* p = field; *p != '\0' && n + 1 < cap; ++p, ++n) {
    char c = *p;
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    out[n] = c;
  }
  out[n] = '\0';
}

// One table of field limits: the first field whose value is longer than its
// limit (with the terminator) is reported in `*violator`. kVerdictGoOn when
// none, kVerdictBlock when a variable could not be read (answered).
int FirstTooLong(RequestContext* ctx, const char* const* names, const int32_t* limits, uint32_t count,
                 const char** violator) {
  for (uint32_t i = 0; i < count; ++i) {
    if (limits[i] == -1) continue;  // no limit: never measured
    char var[kUserHeaderNameSize + 8];
    HeaderVariable(names[i], var, sizeof var);
    uint32_t size = 0;
    const SizeResult r = VariableSize(ctx, var, &size);
    if (r == kSizeAbsent) continue;
    if (r == kSizeFailed) {
      ReportError(41310, kReportDebug, nullptr, var);
      return InternalErrorVerdict(ctx);
    }
    if (size > static_cast<uint32_t>(limits[i])) {
      *violator = names[i];
      return kVerdictGoOn;
    }
  }
  return kVerdictGoOn;
}

}  // namespace

int CheckRequestMethod(RequestContext* ctx) {
  const HttpGroup& g = ctx->policy->http;
  int v = GroupGate(ctx, g);
  if (v != kVerdictGoOn) return v == kVerdictPass ? kVerdictGoOn : v;
  const RequestMethodPolicy& m = g.request_method;
  v = MemberGate(ctx, m.loaded, m.fl.flag);
  if (v != kVerdictGoOn) return v == kVerdictPass ? kVerdictGoOn : v;
  const uint32_t count = __atomic_load_n(&m.count, __ATOMIC_ACQUIRE);
  if (count > kRequestMethodMax) {
    ReportError(41301, kReportDebug, nullptr, "HTTP\\RequestMethod count");
    return InternalErrorVerdict(ctx);
  }
  const size_t method_len = strnlen(ctx->method, sizeof ctx->method);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t len = strnlen(m.methods[i], kRequestMethodSize);
    if (len != 0 && len == method_len && strncasecmp(m.methods[i], ctx->method, len) == 0) return kVerdictGoOn;
  }
  return BlockVerdict(BlockRequest(ctx, &g.hdr, "HTTP request method illegal!", BlockLine::kIp, nullptr));
}

int CheckHeaderLength(RequestContext* ctx) {
  const HttpGroup& g = ctx->policy->http;
  int v = GroupGate(ctx, g);
  if (v != kVerdictGoOn) return v == kVerdictPass ? kVerdictGoOn : v;
  const HeaderLengthPolicy& m = g.header_length;
  v = MemberGate(ctx, m.loaded, m.fl.flag);
  if (v != kVerdictGoOn) return v == kVerdictPass ? kVerdictGoOn : v;
  uint32_t size = 0;
  if (VariableSize(ctx, "ALL_RAW", &size) != kSizeFound) {
    ReportError(41302, kReportDebug, nullptr, "ALL_RAW");
    return InternalErrorVerdict(ctx);
  }
  if (size <= static_cast<uint32_t>(m.max_length)) return kVerdictGoOn;
  return BlockVerdict(
      BlockRequest(ctx, &g.hdr, "HTTP header total length over limit!", BlockLine::kIp, nullptr));
}

int CheckHeaderFields(RequestContext* ctx) {
  const HttpGroup& g = ctx->policy->http;
  int v = GroupGate(ctx, g);
  if (v != kVerdictGoOn) return v == kVerdictPass ? kVerdictGoOn : v;

  const UserDefinedHeaderPolicy& u = g.user_defined_header;
  // Every table loaded and off (the shipped policy): nothing to measure, and
  // the tables below need not be built.
  if (g.general_header.loaded != 0 && g.general_header.fl.flag == 0 && g.request_header.loaded != 0 &&
      g.request_header.fl.flag == 0 && g.entity_header.loaded != 0 && g.entity_header.fl.flag == 0 &&
      u.loaded != 0 && u.fl.flag == 0) {
    return kVerdictGoOn;
  }
  // General, request, entity, then the administrator's own names: the first
  // field over its limit is the one the log names.
  struct Table {
    int32_t loaded;
    int32_t flag;
    const char* const* names;
    const int32_t* limits;
    uint32_t count;
  };
  const Table tables[] = {
      {g.general_header.loaded, g.general_header.fl.flag, kGeneralHeaderNames, g.general_header.limits,
       kGeneralHeaderCount},
      {g.request_header.loaded, g.request_header.fl.flag, kRequestHeaderNames, g.request_header.limits,
       kRequestHeaderCount},
      {g.entity_header.loaded, g.entity_header.fl.flag, kEntityHeaderNames, g.entity_header.limits,
       kEntityHeaderCount},
  };
  const char* violator = nullptr;
  char user_name[kUserHeaderNameSize];
  for (const Table& t : tables) {
    v = MemberGate(ctx, t.loaded, t.flag);
    if (v == kVerdictPass) continue;
    if (v != kVerdictGoOn) return v;
    v = FirstTooLong(ctx, t.names, t.limits, t.count, &violator);
    if (v != kVerdictGoOn) return v;
    if (violator != nullptr) break;
  }
  if (violator == nullptr) {
    v = MemberGate(ctx, u.loaded, u.fl.flag);
    if (v == kVerdictBlock) return v;
    if (v == kVerdictGoOn) {
      const uint32_t count = __atomic_load_n(&u.count, __ATOMIC_ACQUIRE);
      if (count > kUserHeaderMax) {
        ReportError(41303, kReportDebug, nullptr, "HTTP\\UserDefinedHeader count");
        return InternalErrorVerdict(ctx);
      }
      for (uint32_t i = 0; i < count && violator == nullptr; ++i) {
        const size_t len = strnlen(u.headers[i].name, kUserHeaderNameSize - 1);
        if (len == 0) continue;
        std::memcpy(user_name, u.headers[i].name, len);
        user_name[len] = '\0';
        const char* names[] = {user_name};
        v = FirstTooLong(ctx, names, &u.headers[i].limit, 1, &violator);
        if (v != kVerdictGoOn) return v;
      }
    }
  }
  if (violator == nullptr) return kVerdictGoOn;
  return BlockVerdict(
      BlockRequest(ctx, &g.hdr, "The length of a HTTP header over limit!", BlockLine::kHeaderName, violator));
}

int CheckMalformedRequest(RequestContext* ctx) {
  const HttpGroup& g = ctx->policy->http;
  int v = GroupGate(ctx, g);
  if (v != kVerdictGoOn) return v == kVerdictPass ? kVerdictGoOn : v;
  const DenyMalformedHttpPolicy& m = g.deny_malformed;
  v = MemberGate(ctx, m.loaded, m.fl.flag);
  if (v != kVerdictGoOn) return v == kVerdictPass ? kVerdictGoOn : v;
  // Only the extension sees the body.
  const EXTENSION_CONTROL_BLOCK* ecb = ctx->is_extension != 0 ? ctx->extension_block : nullptr;
  if (ecb == nullptr || ecb->cbAvailable == 0) return kVerdictGoOn;
  if (strcasecmp(ctx->method, "POST") == 0 || strcasecmp(ctx->method, "PUT") == 0) return kVerdictGoOn;
  return BlockVerdict(BlockRequest(ctx, &g.hdr, "Malformed HTTP header!", BlockLine::kIp, nullptr));
}

namespace {

// The response-header treatment, each configured field through `set(name,
// value)` (value "" removes it). Returns 1, or 0 when `set` refused a field
// (reported with `site_code`; the other fields are still treated).
template <class Set>
int EditResponseHeaders(const ResponseHeaderPolicy& m, uint32_t site_code, Set set) {
  int ok = 1;
  for (uint32_t i = 0; i < kResponseHeaderCount; ++i) {
    const char* slot = m.values[i];
    if (slot[0] == '\0') continue;  // leave the field alone
    uint32_t first_word = 0;
    std::memcpy(&first_word, slot, sizeof first_word);
    // The slot lives in the shared policy image: copied, bounded and
    // terminated before the host sees it. The name is a constant of ours,
    // handed over writable as the interface wants it (the host only reads).
    char value[kResponseHeaderSize];
    const size_t n = first_word == kResponseHeaderDelete ? 0 : strnlen(slot, kResponseHeaderSize - 1);
    std::memcpy(value, slot, n);
    value[n] = '\0';
    char* name = const_cast<char*>(kResponseHeaderNames[i]);
    if (!set(name, value)) {
      ReportError(site_code, kReportDebug, nullptr, name);
      ok = 0;
    }
  }
  return ok;
}

}  // namespace

int CheckResponseHeaders(RequestContext* ctx) {
  const HttpGroup& g = ctx->policy->http;
  int v = GroupGate(ctx, g);
  if (v != kVerdictGoOn) return v == kVerdictPass ? kVerdictGoOn : v;
  const ResponseHeaderPolicy& m = g.response_header;
  v = MemberGate(ctx, m.loaded, m.flag);
  if (v != kVerdictGoOn) return v == kVerdictPass ? kVerdictGoOn : v;
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  if (ctx->notification_type != SF_NOTIFY_SEND_RESPONSE || ctx->notification == nullptr || pfc == nullptr) {
    return kVerdictGoOn;
  }
  auto* response = static_cast<HTTP_FILTER_SEND_RESPONSE*>(ctx->notification);
  if (response->SetHeader == nullptr) {
    ReportError(41320, kReportDebug, nullptr, "SetHeader");
    return kVerdictGoOn;
  }
  EditResponseHeaders(m, 41321, [&](char* name, char* value) { return response->SetHeader(pfc, name, value); });
  return kVerdictGoOn;
}

int QueueResponseHeaderEdits(RequestContext* ctx) {
  const HttpGroup& g = ctx->policy->http;
  const ResponseHeaderPolicy& m = g.response_header;
  if (g.loaded == 0 || m.loaded == 0) return 0;  // the send-response phase must decide
  if (g.hdr.flag == 0 || m.flag == 0) return 1;
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  if (pfc == nullptr || pfc->ServerSupportFunction == nullptr) return 0;
  return EditResponseHeaders(m, 41322, [&](char* name, char* value) {
    return pfc->ServerSupportFunction(pfc, SF_REQ_NB_SET_RESPONSE_HEADER, name, reinterpret_cast<ULONG_PTR>(value),
                                      0);
  });
}

}  // namespace nb::filter
