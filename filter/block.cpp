// The block routine, the page sender and the module's pages (not ready,
// initialising, block all, internal error). Checks decide; only BlockRequest
// acts on a block, and only SendPage writes a page.
#include "filter/block.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/diag.h"
#include "filter/block_log.h"
#include "filter/ktf_module.h"
#include "policy/policy_loader.h"
#include "policy/policy_table.h"

namespace nb::filter {

using policy::BlockActionHeader;
using policy::kActionLogOnly;
using policy::kActionPage;
using policy::kActionReplace;
using policy::kBlockPageSize;
using policy::kKeepConnectionNo;
using policy::kKeepConnectionYes;
using policy::kNotReadyDrop;
using policy::kNotReadyPass;
using policy::TickMs;
namespace {

const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

// The number of characters of a Sendinfo page that may be sent: never more
// than the stored text, whatever its length field says.
size_t PageLength(const BlockActionHeader* action) {
  size_t stored = strnlen(action->page, kBlockPageSize - 1);
  if (action->page_length < 0) return 0;
  return std::min(stored, static_cast<size_t>(action->page_length));
}

}  // namespace

uint32_t FilterTick() { return TickMs(); }

namespace {

// Puts texts one after the other into `buf` (capacity `cap`) as snprintf
// would: at most cap - 1 bytes and a terminating zero, while `length` counts
// what the whole text needs. The line is built on every logged block, so it
// avoids the format interpreter.
struct DetailWriter {
  char* buf;
  size_t cap;
  size_t length;

  void Put(const char* s, size_t n) {
    if (length + 1 < cap) {
      const size_t room = cap - 1 - length;
      std::memcpy(buf + length, s, n < room ? n : room);
    }
    length += n;
  }
  void Put(const char* s) { Put(s, std::strlen(s)); }
  template <size_t N>
  void Lit(const char (&s)[N]) {
    Put(s, N - 1);
  }
  void Int(int v) {
    char digits[16];
    size_t n = 0;
    // Through unsigned so the most negative value has a magnitude too.
    unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    do {
      digits[sizeof digits - 1 - n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) digits[sizeof digits - 1 - n++] = '-';
    Put(digits + sizeof digits - n, n);
  }
  size_t Finish() {
    if (cap != 0) buf[length < cap ? length : cap - 1] = '\0';
    return length;
  }
};

}  // namespace

size_t BuildBlockDetail(const RequestContext* ctx, BlockLine line, const char* extra, char* buf,
                        size_t cap) noexcept {
  const char* ip = ctx->client_ip_text;
  const char* method = ctx->method;
  const char* host = OrEmpty(ctx->host);
  // An extension request shows the path and its query; a filter request the
  // URL as it was sent.
  const char* url = OrEmpty(ctx->is_extension != 0 ? ctx->url : ctx->raw_url);
  const char* query_mark = "";
  const char* query = "";
  if (ctx->is_extension != 0 && ctx->query != nullptr && ctx->query[0] != '\0') {
    query_mark = "?";
    query = ctx->query;
  }
  const char* x = OrEmpty(extra);
  DetailWriter w{buf, cap, 0};
  // The forms are the system's fixed texts (BlockLine in block.h), spelled
  // out piece by piece.
  switch (line) {
    case BlockLine::kKeyword:
      w.Lit(" ");
      w.Put(x);
      w.Lit(" , IP: ");
      break;
    case BlockLine::kHeaderName:
      w.Lit(" Too long member names: ");
      w.Put(x);
      w.Lit(" , IP: ");
      break;
    case BlockLine::kStatus:
      w.Lit(" ");
      w.Int(std::atoi(x));
      w.Lit(" , IP: ");
      break;
    case BlockLine::kHotlink:
      w.Lit(" Hotlinking source: ");
      break;
    case BlockLine::kIp:
      w.Lit(" IP: ");
      break;
  }
  w.Put(ip);
  if (line == BlockLine::kHotlink) {
    w.Lit("  -> ");
  } else {
    w.Lit(" -> ");
  }
  w.Put(method);
  w.Lit(" ");
  w.Put(host);
  w.Put(url);
  w.Put(query_mark);
  w.Put(query);
  return w.Finish();
}

namespace {

// Puts a JSON document together in a fixed buffer: every string escaped
// (quote, backslash, control characters; bytes that are not UTF-8 become
// U+FFFD), each string field cut to its own bound on a character boundary,
// and nothing written past the buffer. Built on the request thread of every
// logged block, so no allocation and no format interpreter.
struct JsonWriter {
  char* buf;
  size_t cap;
  size_t length = 0;
  bool full = false;

  void Raw(const char* s, size_t n) {
    if (full || length + n > cap) {
      full = true;
      return;
    }
    std::memcpy(buf + length, s, n);
    length += n;
  }
  template <size_t N>
  void Lit(const char (&s)[N]) {
    Raw(s, N - 1);
  }
  // Length of the UTF-8 sequence at `p` (`n` bytes left), 0 when it is not
  // a well-formed one (overlong forms, surrogates and values past U+10FFFF
  // included).
  static size_t Utf8Length(const unsigned char* p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07u;
    } else {
      return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
  }
  // A string value whose escaped text takes at most `limit` bytes; a longer
  // one is cut before the character that would pass the bound.
  void Str(std::string_view v, size_t limit) {
    Lit("\"");
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    const size_t start = length;
    auto room = [&](size_t n) { return length - start + n <= limit; };
    size_t i = 0;
    while (i < v.size() && !full) {
      const unsigned char c = p[i];
      if (c == '"' || c == '\\') {
        if (!room(2)) break;
        const char esc[2] = {'\\', static_cast<char>(c)};
        Raw(esc, 2);
        ++i;
      } else if (c < 0x20 || c == 0x7F) {
        if (!room(6)) break;
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        Raw(esc, 6);
        ++i;
      } else {
        const size_t n = Utf8Length(p + i, v.size() - i);
        if (!room(n == 0 ? 3 : n)) break;
        if (n == 0) {
          Lit("\xEF\xBF\xBD");  // U+FFFD for a byte that is not UTF-8
          ++i;
        } else {
          Raw(v.data() + i, n);
          i += n;
        }
      }
    }
    Lit("\"");
  }
  void Key(const char* name) {
    if (length > 1) Lit(",");
    Lit("\"");
    Raw(name, std::strlen(name));
    Lit("\":");
  }
  void Uint(uint32_t v) {
    char digits[12];
    size_t n = 0;
    do {
      digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    Raw(digits + sizeof digits - n, n);
  }
};

// Bounds of the JSON line's fields (bytes of their escaped text); together
// with the names they keep a line below kBlockJsonMax.
constexpr size_t kJsonUrlMax = 2048;
constexpr size_t kJsonTextMax = 512;
constexpr size_t kJsonShortMax = 64;

// RFC 3339 local time with milliseconds and the UTC offset of now
// ("2025-01-31T09:08:07.123+08:00"). Its length, 0 when the time is not
// available.
size_t Rfc3339Now(char* buf, size_t cap) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  if (::localtime_r(&ts.tv_sec, &tm) == nullptr) return 0;
  const long off = tm.tm_gmtoff / 60;
  const long aoff = off < 0 ? -off : off;
  const int n = std::snprintf(buf, cap, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<int>(ts.tv_nsec / 1000000), off < 0 ? '-' : '+', aoff / 60, aoff % 60);
  return n > 0 && static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : 0;
}

// The sub-policies that answer with a page, by the offset of their
// BlockActionHeader in the record: gathered from the policy table once, so a
// block looks through a few dozen entries instead of the whole table.
struct FamilyIndex {
  static constexpr size_t kMax = 128;
  uint32_t offset[kMax];
  std::string_view key[kMax];
  size_t count = 0;
};

const FamilyIndex& Families() {
  static const FamilyIndex index = [] {
    FamilyIndex f{};
    for (const policy::PolicyValueSpec& s : policy::PolicyTable()) {
      if (s.scope == policy::kScopePolicy && s.field.conv == policy::kFieldPage && f.count < FamilyIndex::kMax) {
        f.offset[f.count] = s.field.offset;
        f.key[f.count] = s.key;
        ++f.count;
      }
    }
    return f;
  }();
  return index;
}

// The sub-policy whose action a block took, as the policy table names its
// key ("URL\\ParaURL"): the table binds every block page to the offset of
// its BlockActionHeader in the record.
std::string_view BlockFamily(const policy::PolicyRecord* rec, const BlockActionHeader* action) {
  if (rec == nullptr) return {};
  const auto off = reinterpret_cast<const char*>(action) - reinterpret_cast<const char*>(rec);
  if (off < 0 || static_cast<size_t>(off) >= sizeof(policy::PolicyRecord)) return {};
  const FamilyIndex& f = Families();
  for (size_t i = 0; i < f.count; ++i) {
    if (f.offset[i] == static_cast<uint32_t>(off)) return f.key[i];
  }
  return {};
}

// Tells the web host of a block for its metrics (docs/metrics.md): the
// family and the action, through the host's server-support call. A host
// without the call refuses it, which changes nothing here.
void TellHost(RequestContext* ctx, std::string_view family, uint32_t action) {
  char name[64];
  const size_t n = std::min(family.size(), sizeof name - 1);
  std::memcpy(name, family.data(), n);
  name[n] = '\0';
  if (ctx->is_extension != 0) {
    EXTENSION_CONTROL_BLOCK* ecb = ctx->extension_block;
    DWORD a = action;
    if (ecb != nullptr && ecb->ServerSupportFunction != nullptr) {
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_NB_NOTE_BLOCK, name, &a, nullptr);
    }
    return;
  }
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  if (pfc != nullptr && pfc->ServerSupportFunction != nullptr) {
    pfc->ServerSupportFunction(pfc, static_cast<SF_REQ_TYPE>(SF_REQ_NB_NOTE_BLOCK), name, action, 0);
  }
}

// The dynamic privilege list's tunnel and cancel answers confirm what the
// client asked for; they are no blocks and keep their 200.
bool IsBlockAnswer(const RequestContext* ctx, const BlockActionHeader* action) {
  const policy::PolicyRecord* rec = ctx->policy;
  return rec == nullptr ||
         (action != &rec->dynamic_priviledge_ip.add_hdr && action != &rec->dynamic_priviledge_ip.del_hdr);
}

const char* ActionName(int32_t act) {
  switch (act) {
    case kActionPage:
      return "page";
    case kActionLogOnly:
      return "log";
    case kActionReplace:
      return "replace";
    default:
      return "drop";
  }
}

}  // namespace

size_t BuildBlockJson(const RequestContext* ctx, const BlockActionHeader* action, const char* reason,
                      const char* extra, unsigned page_status, char* buf, size_t cap) noexcept {
  if (cap == 0) return 0;
  JsonWriter w{buf, cap};
  char stamp[48];
  const size_t ls = Rfc3339Now(stamp, sizeof stamp);
  w.Lit("{");
  w.Key("time");
  w.Str({stamp, ls}, sizeof stamp);
  w.Key("client");
  w.Str({ctx->client_ip_text, strnlen(ctx->client_ip_text, sizeof ctx->client_ip_text)}, kJsonShortMax);
  w.Key("site");
  w.Str({ctx->instance_id, strnlen(ctx->instance_id, sizeof ctx->instance_id)}, kJsonShortMax);
  w.Key("policy");
  if (ctx->policy != nullptr) {
    w.Str({ctx->policy->key_name, strnlen(ctx->policy->key_name, sizeof ctx->policy->key_name)}, kJsonShortMax);
  } else {
    w.Lit("null");
  }
  w.Key("host");
  w.Str(OrEmpty(ctx->host), kJsonTextMax);
  w.Key("method");
  w.Str({ctx->method, strnlen(ctx->method, sizeof ctx->method)}, kJsonShortMax);
  // The URL as the text line shows it: as sent, or for an extension request
  // the path and its query.
  w.Key("url");
  if (ctx->is_extension != 0 && ctx->query != nullptr && ctx->query[0] != '\0') {
    char joined[kJsonUrlMax + 1];
    const int n = std::snprintf(joined, sizeof joined, "%s?%s", OrEmpty(ctx->url), ctx->query);
    w.Str({joined, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof joined - 1)}, kJsonUrlMax);
  } else {
    w.Str(OrEmpty(ctx->is_extension != 0 ? ctx->url : ctx->raw_url), kJsonUrlMax);
  }
  w.Key("family");
  w.Str(BlockFamily(ctx->policy, action), kJsonShortMax);
  w.Key("reason");
  w.Str(OrEmpty(reason), kJsonTextMax);
  w.Key("matched");
  if (extra != nullptr) {
    w.Str(extra, kJsonTextMax);
  } else {
    w.Lit("null");
  }
  w.Key("action");
  w.Str(ActionName(action->action), kJsonShortMax);
  w.Key("status");
  if (page_status != 0) {
    w.Uint(page_status);
  } else {
    w.Lit("null");
  }
  w.Lit("}");
  if (w.full) return 0;  // the bounds above keep a line far below any sane `cap`
  return w.length;
}

namespace {

BOOL WriteExtensionClient(EXTENSION_CONTROL_BLOCK* ecb, const char* page, size_t length) {
  DWORD n = static_cast<DWORD>(length);
  return ecb != nullptr && ecb->WriteClient != nullptr &&
         ecb->WriteClient(ecb->ConnID, const_cast<char*>(page), &n, HSE_IO_SYNC);
}

}  // namespace

int SendExtensionPage(EXTENSION_CONTROL_BLOCK* ecb, const char* page, size_t length) {
  if (page == nullptr || length == 0) return 1;
  if (!WriteExtensionClient(ecb, page, length)) return ReportError(40062, kReportDebug, nullptr, "WriteClient");
  return 1;
}

int SendPage(RequestContext* ctx, const char* page, size_t length) {
  if (page == nullptr || length == 0) return 1;
  BOOL ok = FALSE;
  if (ctx->is_extension != 0) {
    ok = WriteExtensionClient(ctx->extension_block, page, length);
  } else {
    DWORD n = static_cast<DWORD>(length);
    HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
    ok = pfc != nullptr && pfc->WriteClient != nullptr &&
         pfc->WriteClient(pfc, const_cast<char*>(page), &n, 0);
  }
  if (!ok) return ReportError(40001, kReportDebug, nullptr, "WriteClient");
  ctx->page_sent = 1;
  return 1;
}

namespace {

// The page as it is (200), or with the block status option its form with
// the status of its own when that could be made. `family` names the page in
// the host's block counts.
int ModulePageVerdict(RequestContext* ctx, const FilterPage& page, const FilterPage& status_page,
                      std::string_view family) {
  TellHost(ctx, family, NB_BLOCK_ACTION_PAGE);
  const bool statused = Module().block_page_status.load(std::memory_order_relaxed) == 1 && status_page.text != nullptr;
  const FilterPage& p = statused ? status_page : page;
  SendPage(ctx, p.text, p.length);
  return kVerdictBlock;
}

// "HTTP/1.1 200 OK\r\n" at the start of a stored block response becomes
// "HTTP/1.1 403 Forbidden\r\n" in `out`; its length, 0 when the page does not
// start that way or does not fit (then it goes out as stored).
constexpr std::string_view kHead200 = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view kHead403 = "HTTP/1.1 403 Forbidden\r\n";
size_t ForbiddenPage(const char* page, size_t length, char* out, size_t cap) {
  if (length < kHead200.size() || std::string_view(page, kHead200.size()) != kHead200) return 0;
  const size_t rest = length - kHead200.size();
  if (kHead403.size() + rest > cap) return 0;
  std::memcpy(out, kHead403.data(), kHead403.size());
  std::memcpy(out + kHead403.size(), page + kHead200.size(), rest);
  return kHead403.size() + rest;
}

}  // namespace

int NotReadyVerdict(RequestContext* ctx) {
  const KtfModule& m = Module();
  if (m.not_ready_mode == kNotReadyPass) return kVerdictGoOn;
  if (m.not_ready_mode == kNotReadyDrop) {
    TellHost(ctx, kFamilyNotReady, NB_BLOCK_ACTION_DROP);
    return kVerdictBlock;
  }
  return ModulePageVerdict(ctx, m.init_page, m.init_page_status, kFamilyNotReady);
}

int InitialisingVerdict(RequestContext* ctx) {
  return ModulePageVerdict(ctx, Module().init_page, Module().init_page_status, kFamilyNotReady);
}

int BlockAllVerdict(RequestContext* ctx) {
  return ModulePageVerdict(ctx, Module().block_all_page, Module().block_all_page_status, kFamilyBlockAll);
}

int InternalErrorVerdict(RequestContext* ctx) {
  return ModulePageVerdict(ctx, Module().internal_error_page, Module().internal_error_page_status,
                           kFamilyInternalError);
}

int BlockRequest(RequestContext* ctx, const BlockActionHeader* action, const char* reason, BlockLine line,
                 const char* extra) {
  if (ctx == nullptr || action == nullptr) {
    ReportError(40002, kReportDebug, nullptr, "BlockRequest without a context or an action");
    return kBlockBlocked;
  }
  if (action->enable_log != 0) {
    char small[kDetailBufferSize];
    char* detail = small;
    size_t need = BuildBlockDetail(ctx, line, extra, small, sizeof small);
    if (need >= sizeof small) {
      detail = static_cast<char*>(std::malloc(need + 1));
      if (detail == nullptr) {
        ReportError(40003, kReportDebug, nullptr, "block-log detail");
        InternalErrorVerdict(ctx);
        return kBlockBlocked;
      }
      BuildBlockDetail(ctx, line, extra, detail, need + 1);
    }
    if (ctx->state == nullptr || WriteBlockLogLine(ctx->state, OrEmpty(reason), detail) != 1) {
      ReportError(40004, kReportDebug, nullptr, reason);
    }
    if (detail != small) std::free(detail);
  }

  const int32_t act = action->action;
  // The dynamic privilege list's confirmations are no blocks.
  if (IsBlockAnswer(ctx, action)) {
    TellHost(ctx, BlockFamily(ctx->policy, action),
             act == kActionPage      ? NB_BLOCK_ACTION_PAGE
             : act == kActionLogOnly ? NB_BLOCK_ACTION_LOG
             : act == kActionReplace ? NB_BLOCK_ACTION_REPLACE
                                     : NB_BLOCK_ACTION_DROP);
  }
  // With the block status option a block page answers 403, so monitoring
  // can tell it from a success.
  const char* page = action->page;
  size_t length = act == kActionPage ? PageLength(action) : 0;
  char forbidden[kBlockPageSize + 16];
  if (act == kActionPage && Module().block_page_status.load(std::memory_order_relaxed) == 1 &&
      IsBlockAnswer(ctx, action)) {
    const size_t n = ForbiddenPage(page, length, forbidden, sizeof forbidden);
    if (n != 0) {
      page = forbidden;
      length = n;
    }
  }
  if (action->enable_log != 0 && ctx->state != nullptr &&
      Module().json_block_log.load(std::memory_order_relaxed) == 1) {
    unsigned status = 0;
    if (act == kActionPage && (action->keep_connection == kKeepConnectionNo ||
                               action->keep_connection == kKeepConnectionYes || ctx->is_extension != 0)) {
      status = page == forbidden ? 403 : 200;
    }
    char json[kBlockJsonMax];
    const size_t n = BuildBlockJson(ctx, action, reason, extra, status, json, sizeof json);
    if (n == 0 || WriteBlockJsonLine(ctx->state, json, n) != 1) ReportError(40073, kReportDebug, nullptr, reason);
  }

  if (act == kActionLogOnly || act == kActionReplace) return kBlockPasses;
  if (act != kActionPage) return kBlockBlocked;  // kActionDrop and anything unknown: no answer
  if (action->keep_connection == kKeepConnectionNo || ctx->is_extension != 0) {
    SendPage(ctx, page, length);
    return kBlockBlocked;
  }
  if (action->keep_connection != kKeepConnectionYes) return kBlockBlocked;  // no page, dropped

  // Kept connection: the page goes out at the end of the request, after the
  // server's own answer has been swallowed. The page is copied into request
  // memory because the service may rewrite the policy record meanwhile.
  HTTP_FILTER_CONTEXT* pfc = ctx->filter_context;
  char* copy = pfc != nullptr && pfc->AllocMem != nullptr
                   ? static_cast<char*>(pfc->AllocMem(pfc, static_cast<DWORD>(length + 1), 0))
                   : nullptr;
  if (copy == nullptr) {
    ReportError(40005, kReportDebug, nullptr, "AllocMem for the pending page");
    SendPage(ctx, page, length);
    return kBlockBlocked;
  }
  std::memcpy(copy, page, length);
  copy[length] = '\0';
  ctx->pending_page = copy;
  if (ctx->notification_type == SF_NOTIFY_PREPROC_HEADERS && ctx->notification != nullptr) {
    // The wildcard extension answers a marked request with its internal reply
    // instead of running the application.
    auto* headers = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(ctx->notification);
    char name[] = "__NMB_INTERNAL:";
    char value[] = "";
    if (headers->AddHeader == nullptr || !headers->AddHeader(pfc, name, value)) {
      ReportError(40006, kReportDebug, nullptr, "AddHeader __NMB_INTERNAL");
    }
  } else if (ctx->notification_type == SF_NOTIFY_SEND_RAW_DATA && ctx->notification != nullptr) {
    static_cast<HTTP_FILTER_RAW_DATA*>(ctx->notification)->cbInData = 0;
  }
  return kBlockBlocked;
}

}  // namespace nb::filter
