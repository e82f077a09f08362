// The block routine, the page sender and the module's pages (not ready,
// initialising, block all, internal error). Checks decide; only BlockRequest
// acts on a block, and only SendPage writes a page.
#include "filter/block.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/diag.h"
#include "filter/block_log.h"
#include "filter/ktf_module.h"
#include "policy/policy_loader.h"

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

int ModulePageVerdict(RequestContext* ctx, const FilterPage& page) {
  SendPage(ctx, page.text, page.length);
  return kVerdictBlock;
}

}  // namespace

int NotReadyVerdict(RequestContext* ctx) {
  const KtfModule& m = Module();
  if (m.not_ready_mode == kNotReadyPass) return kVerdictGoOn;
  if (m.not_ready_mode == kNotReadyDrop) return kVerdictBlock;
  return ModulePageVerdict(ctx, m.init_page);
}

int InitialisingVerdict(RequestContext* ctx) { return ModulePageVerdict(ctx, Module().init_page); }

int BlockAllVerdict(RequestContext* ctx) { return ModulePageVerdict(ctx, Module().block_all_page); }

int InternalErrorVerdict(RequestContext* ctx) { return ModulePageVerdict(ctx, Module().internal_error_page); }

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
  if (act == kActionLogOnly || act == kActionReplace) return kBlockPasses;
  if (act != kActionPage) return kBlockBlocked;  // kActionDrop and anything unknown: no answer
  const size_t length = PageLength(action);
  if (action->keep_connection == kKeepConnectionNo || ctx->is_extension != 0) {
    SendPage(ctx, action->page, length);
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
    SendPage(ctx, action->page, length);
    return kBlockBlocked;
  }
  std::memcpy(copy, action->page, length);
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
