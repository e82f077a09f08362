// The module interface from the host's side: handing notifications to a
// request's filters, and the callbacks filters (pfc->..., the header
// functions) and extensions (ecb->...) make into the host.
#include "webhost/conn.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "webhost/http_util.h"

namespace nb::web::host {

namespace {

// Caps the bytes FAllocMem hands out for one request, counted as the sizes asked for in
// flt_.alloc_total. FillRequestInfo also checks its copy total against this cap before it asks for
// memory.
constexpr size_t kMaxAllocPerRequest = 16u * 1024 * 1024;  // AllocMem total
// Once flt_.response_edit_count reaches this, every further SF_REQ_NB_SET_RESPONSE_HEADER call
// fails with ERROR_INVALID_PARAMETER.
constexpr size_t kMaxResponseEdits = 64;                     // SF_REQ_NB_SET_RESPONSE_HEADER
// Size of the connection's alloc_block. Rounded pieces are carved from it in order until the next
// piece would pass this size; after that, each piece gets its own heap allocation.
constexpr size_t kAllocBlock = 2048;  // AllocMem served without the heap, per connection

// A header name and value a filter may set: line breaks nowhere, and in the
// name no ':' or space before its last byte (a trailing colon is allowed).
// One pass over each text with a table (find_first_of would search its set
// per byte).
bool HeaderEditAllowed(std::string_view n, std::string_view v) {
  // Bit 1 marks bytes barred from a value and bit 2 bytes barred from a name. CR and LF carry both
  // bits (3), so a single OR over each text answers for both rules. The table is built at compile
  // time by the immediately invoked lambda.
  static constexpr auto kStop = [] {
    std::array<uint8_t, 256> t{};
    t['\r'] = t['\n'] = 3;  // 1: not in a value, 2: not in a name
    t[':'] = t[' '] = 2;
    return t;
  }();
  uint8_t seen = 0;
  // Example: the value "a\r\nb" gives seen = 3, so bit 1 is set and the edit is refused.
  for (char ch : v) seen |= kStop[static_cast<unsigned char>(ch)];
  if (n.empty() || (seen & 1) != 0) return false;
  seen = 0;
  // The name's last byte is left out of the scan, so "X-Tag:" passes while "X Tag" and "a:b" fail.
  // A one-byte name passes this step unscanned.
  for (size_t i = 0; i + 1 < n.size(); ++i) seen |= kStop[static_cast<unsigned char>(n[i])];
  return (seen & 2) == 0;
}

// ALL_RAW comes from the connection's kept header block rather than a
// scratch string built per call.
bool IsAllRaw(const char* name) { return EqualsNoCase(name, "ALL_RAW"); }

}  // namespace

// ------------------------------------------------------------------ notifications

// The site's filters that listen on this kind of port, each with its context.
void Conn::StartFilterRuns(const SiteRuntime& site) {
  // Only filters whose flags include this listener's port kind get a run. ModuleSet::Filter gives
  // a filter that named neither kind both flags.
  uint32_t port_flag = listener_->secure ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT;
  flt_.runs.reserve(site.filters.size());
  for (const FilterModule* m : site.filters) {
    if ((m->flags & port_flag) == 0) continue;
    FilterRun r;
    // Zeroed so every context field the second loop does not set starts at zero.
    std::memset(&r.pfc, 0, sizeof r.pfc);
    r.mod = m;
    // A per-connection copy of the module's flags. SF_REQ_DISABLE_NOTIFICATIONS and Notify's
    // status check clear bits here, never in the module.
    r.enabled = m->flags;
    r.conn = this;
    flt_.runs.push_back(r);
  }
  // A separate pass, after every push_back: ServerContext points at the FilterRun inside the
  // vector, and a push_back that reallocates would move earlier runs and leave their pointers
  // stale.
  for (FilterRun& r : flt_.runs) {
    r.pfc.cbSize = sizeof(HTTP_FILTER_CONTEXT);
    r.pfc.Revision = HTTP_FILTER_REVISION;
    r.pfc.ServerContext = &r;
    r.pfc.fIsSecurePort = listener_->secure ? TRUE : FALSE;
    r.pfc.GetServerVariable = &Conn::FGetServerVariable;
    r.pfc.AddResponseHeaders = &Conn::FAddResponseHeaders;
    r.pfc.WriteClient = &Conn::FWriteClient;
    r.pfc.AllocMem = &Conn::FAllocMem;
    r.pfc.ServerSupportFunction = &Conn::FServerSupport;
  }

}

// Delivers `type` to each run from `start` that has the bit enabled. It returns kFinish, kError,
// kGoOn or kPaused, and on kPaused it stores the filter's index in *paused_at so the caller can
// resume at that same filter.
int Conn::Notify(uint32_t type, void* data, size_t start, size_t* paused_at) {
  // Recorded so a connection that was already closed does not make every filter end the loop; only
  // a close during a filter's own call returns kFinish.
  const bool was_closed = phase_ == Phase::kClosed;
  for (size_t i = start; i < flt_.runs.size(); ++i) {
    FilterRun& r = flt_.runs[i];
    if ((r.enabled & type) == 0) continue;
    // Example: a filter that asked for responses from status 400 on, facing a 200 response, loses
    // its send-response, raw-data and end-of-request bits for this connection and is skipped.
    if (type == SF_NOTIFY_SEND_RESPONSE && r.response_from_status != 0 &&
        static_cast<const HTTP_FILTER_SEND_RESPONSE*>(data)->HttpStatus < r.response_from_status) {
      // The filter has nothing to do for a response of this status.
      r.enabled &= ~(SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST);
      continue;
    }
    // Lets the callbacks know which notification is running. SKIP_WILDCARD needs PREPROC_HEADERS
    // and REDELIVER_AFTER needs SEND_RAW_DATA. It is reset to 0 afterwards so calls made outside a
    // notification fail those checks.
    flt_.cur_notify = type;
    // Cleared before each call, so only a request made during this filter's own call can pause the
    // chain.
    flt_.redeliver_ms = 0;
    DWORD rc = r.mod->proc(&r.pfc, type, data);
    flt_.cur_notify = 0;
    // Once the connection closed during this filter's call, no later filter runs and rc is not
    // looked at.
    if (!was_closed && phase_ == Phase::kClosed) return kFinish;
    // A redelivery request wins over rc. Without paused_at the request is ignored and rc is
    // handled as usual.
    if (flt_.redeliver_ms > 0 && paused_at != nullptr) {
      *paused_at = i;
      return kPaused;
    }
    // FINISHED and FINISHED_KEEP_CONN both give kFinish. HANDLED_NOTIFICATION stops the chain with
    // kGoOn, so later filters miss this notification. Any other status moves on to the next
    // filter.
    switch (rc) {
      case SF_STATUS_REQ_FINISHED:
      case SF_STATUS_REQ_FINISHED_KEEP_CONN:
        return kFinish;
      case SF_STATUS_REQ_ERROR:
        return kError;
      case SF_STATUS_REQ_HANDLED_NOTIFICATION:
        return kGoOn;
      default:
        break;
    }
  }
  return kGoOn;
}


// ------------------------------------------------------------------ filter callbacks

BOOL Conn::FGetServerVariable(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPVOID buf, LPDWORD size) {
  // Null context, name or size fails; errno carries the Windows-style code throughout these
  // callbacks.
  Conn* c = FromPfc(pfc);
  if (c == nullptr || name == nullptr || size == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // Straight from the request's own text: filters ask for several
  // variables on every request.
  std::string scratch;
  std::string_view v;
  // Served from the header block kept on the connection, which is built on first use and reused
  // while raw_headers_ok holds.
  if (IsAllRaw(name)) return CopyOutString(c->RawHeaderBlock(), buf, size);
  // Anything but 1 counts as an unknown variable. scratch is handed to the lookup and stays alive
  // until the copy below.
  if (ServerVariableRef(c->req_, name, &v, &scratch) != 1) {
    errno = ERROR_INVALID_INDEX;
    return FALSE;
  }
  return CopyOutString(v, buf, size);
}

BOOL Conn::FAddResponseHeaders(PHTTP_FILTER_CONTEXT pfc, LPSTR headers, DWORD) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr || headers == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // The parsed lines go into flt_.added_headers; the call returns TRUE whatever the text holds.
  ParseHeaderBlock(headers, &c->flt_.added_headers, 64);
  return TRUE;
}

BOOL Conn::FWriteClient(PHTTP_FILTER_CONTEXT pfc, LPVOID buf, LPDWORD bytes, DWORD) {
  Conn* c = FromPfc(pfc);
  // A null buffer is accepted only for a zero-byte write.
  if (c == nullptr || bytes == nullptr || (buf == nullptr && *bytes > 0)) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (c->phase_ == Phase::kClosed) {
    errno = ERROR_NO_DATA;
    return FALSE;
  }
  // Refused whole, never queued in part. Example: with a 1 MiB limit and 900 KiB already queued, a
  // 200 KiB write fails with ERROR_BUSY.
  if (c->out_bytes_ + *bytes > c->srv_->opt.write_queue_limit) {
    errno = ERROR_BUSY;
    return FALSE;
  }
  // The bytes are copied into a string, so the filter may reuse its buffer once this returns;
  // Flush starts sending.
  c->Queue(std::string(static_cast<const char*>(buf), *bytes));
  c->Flush();
  return TRUE;
}

LPVOID Conn::FAllocMem(PHTTP_FILTER_CONTEXT pfc, DWORD size, DWORD) {
  Conn* c = FromPfc(pfc);
  // The cap counts the sizes asked for, not the rounded pieces. Example: 10 bytes under the cap, a
  // request for 20 fails with ENOMEM.
  if (c == nullptr || c->flt_.alloc_total + size > kMaxAllocPerRequest) {
    errno = ENOMEM;
    return nullptr;
  }
  // Not zeroed (as the interface promises nothing about the contents): a
  // filter asks for memory on every request, so the first pieces come from
  // the connection's block without a heap allocation. Pieces keep the
  // alignment new[] gives.
  constexpr size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  // Rounds up to a multiple of kAlign, with size 0 treated as 1 so each call gets its own pointer.
  // Example, with an alignment of 16: size 0 gives 16, and size 17 gives 32.
  const size_t piece = (static_cast<size_t>(size == 0 ? 1 : size) + kAlign - 1) & ~(kAlign - 1);
  if (c->flt_.alloc_block_used + piece <= kAllocBlock) {
    // The block is allocated on the first piece that fits. If that allocation fails, the request
    // falls through to the heap path below.
    if (!c->flt_.alloc_block) c->flt_.alloc_block.reset(new (std::nothrow) char[kAllocBlock]);
    if (c->flt_.alloc_block) {
      void* p = c->flt_.alloc_block.get() + c->flt_.alloc_block_used;
      c->flt_.alloc_block_used += piece;
      c->flt_.alloc_total += size;
      return p;
    }
  }
  // A piece that does not fit the block's remainder gets its own allocation, kept in flt_.allocs
  // so it lives as long as that list holds it.
  std::unique_ptr<char[]> mem(new (std::nothrow) char[size == 0 ? 1 : size]);
  if (mem == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = mem.get();
  c->flt_.alloc_total += size;
  c->flt_.allocs.push_back(std::move(mem));
  return p;
}

BOOL Conn::NoteBlock(const char* family, uint64_t action) {
  // A bad action is refused before metrics are touched, so a bad action fails even when metrics
  // are off.
  if (action >= kBlockActions) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // Without metrics the call still returns TRUE.
  if (srv_->metrics) {
    // The name is the filter's: read no further than the host keeps.
    const std::string_view f = family != nullptr ? std::string_view(family, ::strnlen(family, kFamilyNameMax))
                                                 : std::string_view();
    srv_->metrics->NoteBlock(site_, f.empty() ? std::string_view("unknown") : f, static_cast<uint32_t>(action));
  }
  return TRUE;
}

BOOL Conn::FServerSupport(PHTTP_FILTER_CONTEXT pfc, enum SF_REQ_TYPE req, PVOID data, ULONG_PTR ul1,
                          ULONG_PTR) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // StartFilterRuns set ServerContext to this filter's own FilterRun, so the edits below to
  // enabled and response_from_status touch only the calling filter.
  auto* run = static_cast<FilterRun*>(pfc->ServerContext);
  switch (req) {
    case SF_REQ_DISABLE_NOTIFICATIONS:
      // ul1 holds the notification bits to clear. Example: SF_NOTIFY_SEND_RAW_DATA stops raw-data
      // calls to this filter for the rest of the connection.
      run->enabled &= ~static_cast<uint32_t>(ul1);
      return TRUE;
    case SF_REQ_NB_SKIP_WILDCARD_IF_NO_BODY:
      if (c->flt_.cur_notify != SF_NOTIFY_PREPROC_HEADERS) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      // pData: a header that, when the request carries it, leaves the
      // wildcard extension in place after all.
      if (data == nullptr || FindHeader(c->req_.headers, static_cast<const char*>(data)) == nullptr) {
        // A null header name always skips the wildcard.
        c->flt_.skip_wildcard = true;
      }
      return TRUE;
    case SF_REQ_NB_GET_REQUEST_INFO:
      return c->FillRequestInfo(pfc, static_cast<HTTP_FILTER_NB_REQUEST_INFO*>(data));
    case SF_REQ_NB_NOTE_BLOCK:
      return c->NoteBlock(static_cast<const char*>(data), ul1);
    case SF_REQ_NB_NOTE_POLICY_GENERATION:
      if (c->srv_->metrics) c->srv_->metrics->NotePolicyGeneration(ul1);
      return TRUE;
    case SF_REQ_NB_GET_RAW_HEADERS: {
      auto* raw = static_cast<HTTP_FILTER_NB_RAW_HEADERS*>(data);
      if (raw == nullptr) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      // The caller states its structure's size in cbSize; a smaller structure gets
      // ERROR_INSUFFICIENT_BUFFER and nothing is written into it.
      if (raw->cbSize < sizeof *raw) {
        errno = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
      }
      const std::string_view block = c->RawHeaderBlock();
      // cbHeaders is a DWORD, so a block above 0xffffffff bytes cannot be described.
      if (block.size() > 0xffffffffu) {
        errno = ENOMEM;
        return FALSE;
      }
      // Points into the connection's kept block, not a copy; it stays valid only while
      // flt_.raw_headers is neither rebuilt nor freed.
      raw->pszHeaders = block.data();
      raw->cbHeaders = static_cast<DWORD>(block.size());
      return TRUE;
    }
    case SF_REQ_NB_RESPONSE_NOTIFY_FROM_STATUS:
      // Allowed only before the head is sent and for a status from 100 to 999. Example: ul1 = 400
      // makes Notify skip this filter for responses below 400.
      if (c->resp_.head_sent || ul1 < 100 || ul1 > 999) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      run->response_from_status = static_cast<uint32_t>(ul1);
      return TRUE;
    case SF_REQ_NB_SET_RESPONSE_HEADER: {
      // The name comes in data and the value as a pointer in ul1. A null pointer reads as empty,
      // and HeaderEditAllowed then refuses an empty name.
      const char* value = reinterpret_cast<const char*>(ul1);
      std::string_view n = data != nullptr ? static_cast<const char*>(data) : "";
      std::string_view v = value != nullptr ? value : "";
      if (c->resp_.head_sent || c->flt_.response_edit_count >= kMaxResponseEdits || !HeaderEditAllowed(n, v)) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      // Pairs are stored back to back, each text NUL-terminated, for example "X-A\0b\0X-C\0d\0". A
      // repeated name is appended again, not merged.
      c->flt_.response_edits.append(n).push_back('\0');
      c->flt_.response_edits.append(v).push_back('\0');
      ++c->flt_.response_edit_count;
      return TRUE;
    }
    case SF_REQ_NB_REDELIVER_AFTER:
      // Only during SEND_RAW_DATA, and only with a nonzero delay. The delay is capped at
      // kMaxRedeliverMs, and Notify pauses when it sees redeliver_ms above 0.
      if (c->flt_.cur_notify != SF_NOTIFY_SEND_RAW_DATA || ul1 == 0) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      c->flt_.redeliver_ms = static_cast<uint32_t>(std::min<ULONG_PTR>(ul1, kMaxRedeliverMs));
      return TRUE;
    case SF_REQ_SEND_RESPONSE_HEADER: {
      // data is the status text and defaults to "200 OK"; ul1, when nonzero, points at extra
      // header text.
      std::string status = data != nullptr ? static_cast<const char*>(data) : "200 OK";
      std::string head = "HTTP/1.1 " + status + "\r\n";
      if (ul1 != 0) head += reinterpret_cast<const char*>(ul1);
      // Adds the final blank line when the head lacks one. Example: "HTTP/1.1 200 OK\r\n" plus "X:
      // 1\r\n" does not end in "\r\n\r\n", so "\r\n" is appended.
      if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) head += "\r\n";
      c->resp_.head_sent = true;
      // atoi reads the leading digits: "404 Not Found" logs 404, and text with no leading digits
      // logs 0.
      c->resp_.log_status = static_cast<unsigned>(std::atoi(status.c_str()));
      c->close_after_ = true;  // the filter frames nothing we can check
      c->Queue(std::move(head));
      c->Flush();
      return TRUE;
    }
    default:
      errno = ERROR_NOT_SUPPORTED;
      return FALSE;
  }
}

BOOL Conn::FillRequestInfo(PHTTP_FILTER_CONTEXT pfc, HTTP_FILTER_NB_REQUEST_INFO* info) {
  if (info == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // Same size check as for the raw-headers structure: an undersized structure gets
  // ERROR_INSUFFICIENT_BUFFER.
  if (info->cbSize < sizeof *info) {
    errno = ERROR_INSUFFICIENT_BUFFER;
    return FALSE;
  }
  const Header* host = FindHeader(req_.headers, "Host");
  const std::string_view parts[] = {req_.remote_ip, req_.method, req_.raw_url, req_.url, req_.query,
                                    host != nullptr ? std::string_view(host->value) : std::string_view()};
  constexpr size_t kParts = sizeof parts / sizeof parts[0];
  uint64_t total = 0;
  for (std::string_view p : parts) total += p.size() + 1;
  // Checked before the narrowing to DWORD. FAllocMem then applies the cap again, counting this
  // request's earlier pieces.
  if (total > kMaxAllocPerRequest) {
    errno = ENOMEM;
    return FALSE;
  }
  // One piece of request memory for all of them: the filter may keep and
  // even edit the copies, and a later "url" rewrite cannot pull them away.
  auto* text = static_cast<char*>(FAllocMem(pfc, static_cast<DWORD>(total), 0));
  if (text == nullptr) return FALSE;
  LPSTR* where[kParts] = {&info->pszRemoteAddr, &info->pszMethod, &info->pszRawUrl,
                          &info->pszUrl,        &info->pszQueryString, &info->pszHost};
  DWORD* sizes[kParts] = {&info->cbRemoteAddr, &info->cbMethod, &info->cbRawUrl,
                          &info->cbUrl,        &info->cbQueryString, &info->cbHost};
  for (size_t i = 0; i < kParts; ++i) {
    std::memcpy(text, parts[i].data(), parts[i].size());
    text[parts[i].size()] = '\0';
    *where[i] = text;
    *sizes[i] = static_cast<DWORD>(parts[i].size() + 1);
    text += parts[i].size() + 1;
  }
  // Without a Host header the filter gets a null pointer and a size of 0; the byte counted for it
  // stays unused.
  if (host == nullptr) {
    info->pszHost = nullptr;
    info->cbHost = 0;
  }
  info->dwInstanceId = req_.site_id;
  return TRUE;
}

std::string_view Conn::RawHeaderBlock() {
  // Rebuilt from req_.headers only while raw_headers_ok is false; the returned view points into
  // flt_.raw_headers.
  if (!flt_.raw_headers_ok) {
    flt_.raw_headers.clear();
    AppendRawHeaders(req_.headers, &flt_.raw_headers);
    flt_.raw_headers_ok = true;
  }
  return flt_.raw_headers;
}

BOOL Conn::HGetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPVOID buf, LPDWORD size) {
  Conn* c = FromPfc(pfc);
  // A call made while no header list is current fails.
  if (c == nullptr || name == nullptr || size == nullptr || c->flt_.cur_headers == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  std::string_view n = name;
  // On the request list, the pseudo-names method, url and version, with or without a colon and in
  // any case, read the request line. Example: "URL:" returns raw_url.
  if (c->flt_.cur_headers == &c->req_.headers) {
    if (EqualsNoCase(n, "method") || EqualsNoCase(n, "method:")) return CopyOutString(c->req_.method, buf, size);
    if (EqualsNoCase(n, "url") || EqualsNoCase(n, "url:")) return CopyOutString(c->req_.raw_url, buf, size);
    if (EqualsNoCase(n, "version") || EqualsNoCase(n, "version:")) {
      // Version 10 reads as "HTTP/1.0"; any other value reads as "HTTP/1.1".
      return CopyOutString(c->req_.version == 10 ? "HTTP/1.0" : "HTTP/1.1", buf, size);
    }
  }
  const Header* h = FindHeader(*c->flt_.cur_headers, n);
  if (h == nullptr) {
    errno = ERROR_INVALID_INDEX;
    return FALSE;
  }
  return CopyOutString(h->value, buf, size);
}

BOOL Conn::HSetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPSTR value) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr || name == nullptr || c->flt_.cur_headers == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  std::string_view n = name;
  std::string_view v = value != nullptr ? value : "";
  if (!HeaderEditAllowed(n, v)) {
    errno = ERROR_INVALID_PARAMETER;  // no header splitting through a filter
    return FALSE;
  }
  if (c->flt_.cur_headers == &c->req_.headers) {
    // These change the request line, not the header list, so RequestHeadersChanged is not called
    // for them. A method must be non-empty and a url must start with '/'.
    if (EqualsNoCase(n, "method") || EqualsNoCase(n, "method:")) {
      if (v.empty()) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      c->req_.method = v;
      return TRUE;
    }
    if (EqualsNoCase(n, "url") || EqualsNoCase(n, "url:")) {
      if (v.empty() || v[0] != '/') {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      c->req_.raw_url = v;
      return TRUE;
    }
  }
  // Only changes to the request list are reported through RequestHeadersChanged.
  SetHeader(c->flt_.cur_headers, n, v);
  if (c->flt_.cur_headers == &c->req_.headers) c->RequestHeadersChanged();
  return TRUE;
}

BOOL Conn::HAddHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPSTR value) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr || name == nullptr || c->flt_.cur_headers == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  std::string_view n = name;
  std::string_view v = value != nullptr ? value : "";
  if (v.find_first_of("\r\n") != std::string_view::npos || n.empty()) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  AddHeader(c->flt_.cur_headers, n, v);
  // Reported as in HSetHeader, but only when the request's list was changed.
  if (c->flt_.cur_headers == &c->req_.headers) c->RequestHeadersChanged();
  return TRUE;
}

// ------------------------------------------------------------------ extension callbacks

BOOL Conn::EGetServerVariable(HCONN h, LPSTR name, LPVOID buf, LPDWORD size) {
  auto* c = static_cast<Conn*>(h);
  if (c == nullptr || name == nullptr || size == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // Off the connection's thread, the lookup is posted to that thread's context and the caller
  // waits at most write_timeout_ms.
  if (!c->OnOwnThread()) {
    // The request belongs to its I/O thread; read it there.
    auto prom = std::make_shared<std::promise<int>>();
    auto fut = prom->get_future();
    // self keeps the connection alive until the posted lambda runs, and the name and result live
    // in copies the lambda owns, since the caller may stop waiting first.
    auto self = c->shared_from_this();
    std::string n = name;
    auto out = std::make_shared<std::string>();
    asio::post(c->w_->ctx, [self, prom, n, out] { prom->set_value(ServerVariable(self->req_, n, out.get())); });
    // A timeout and an unknown variable both give ERROR_INVALID_INDEX. *out is read only after the
    // future is ready, because the lambda fills it before set_value.
    if (fut.wait_for(std::chrono::milliseconds(c->srv_->opt.write_timeout_ms)) != std::future_status::ready ||
        fut.get() != 1) {
      errno = ERROR_INVALID_INDEX;
      return FALSE;
    }
    return CopyOutString(*out, buf, size);
  }
  std::string scratch;
  std::string_view value;
  // On the connection's own thread, the lookup is the same as FGetServerVariable's.
  if (IsAllRaw(name)) return CopyOutString(c->RawHeaderBlock(), buf, size);
  if (ServerVariableRef(c->req_, name, &value, &scratch) != 1) {
    errno = ERROR_INVALID_INDEX;
    return FALSE;
  }
  return CopyOutString(value, buf, size);
}

BOOL Conn::EWriteClient(HCONN h, LPVOID buf, LPDWORD bytes, DWORD flags) {
  auto* c = static_cast<Conn*>(h);
  if (c == nullptr || bytes == nullptr || (buf == nullptr && *bytes > 0)) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (c->OnOwnThread()) return c->ExtWrite(buf, *bytes, flags);
  // From another thread: hand the bytes to the connection's thread and, for a
  // synchronous write, wait until they are queued and the queue has room
  // again; that wait is the back-pressure on a fast producer.
  auto data = std::make_shared<std::string>(static_cast<const char*>(buf), *bytes);
  auto prom = std::make_shared<std::promise<BOOL>>();
  auto fut = prom->get_future();
  auto self = c->shared_from_this();
  asio::post(c->w_->ctx, [self, data, prom, flags] {
    BOOL ok = self->ExtWrite(data->data(), static_cast<DWORD>(data->size()), flags);
    // The promise is kept at once on failure, for an async write, or when the queue is below
    // kLowWater. Otherwise it moves to foreign_waiters_, and the caller stays blocked until it is
    // set there.
    if (!ok || (flags & HSE_IO_ASYNC) != 0 || self->out_bytes_ < kLowWater) {
      prom->set_value(ok);
      return;
    }
    self->foreign_waiters_.push_back(std::move(*prom));
  });
  // On a timeout the caller gets ERROR_NO_DATA, yet the posted lambda still holds its own copy of
  // the bytes and may write them later.
  if (fut.wait_for(std::chrono::milliseconds(c->srv_->opt.write_timeout_ms)) !=
      std::future_status::ready) {
    errno = ERROR_NO_DATA;
    return FALSE;
  }
  return fut.get();
}

BOOL Conn::EReadClient(HCONN h, LPVOID buf, LPDWORD size) {
  auto* c = static_cast<Conn*>(h);
  if (c == nullptr || size == nullptr || (buf == nullptr && *size > 0)) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // read_pos is clamped so left is 0 once it passes the body. Example: a 10-byte body, read_pos 6
  // and *size 8 give n = 4 and read_pos 10; the next call returns TRUE with 0 bytes.
  size_t left = c->body_.size() - std::min(c->ext_.read_pos, c->body_.size());
  size_t n = std::min<size_t>(left, *size);
  if (n > 0) std::memcpy(buf, c->body_.data() + c->ext_.read_pos, n);
  c->ext_.read_pos += n;
  *size = static_cast<DWORD>(n);
  return TRUE;
}

BOOL Conn::EServerSupport(HCONN h, DWORD req, LPVOID buf, LPDWORD size, LPDWORD type) {
  auto* c = static_cast<Conn*>(h);
  if (c == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // The metrics' notes take no lock and wait for nothing: from any thread.
  if (req == HSE_REQ_NB_NOTE_BLOCK) {
    if (size == nullptr) {
      errno = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    return c->NoteBlock(static_cast<const char*>(buf), *size);
  }
  if (req == HSE_REQ_NB_NOTE_POLICY_GENERATION) {
    if (size == nullptr) {
      errno = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    // The generation is read from *size, a DWORD.
    if (c->srv_->metrics) c->srv_->metrics->NotePolicyGeneration(*size);
    return TRUE;
  }
  if (!c->OnOwnThread()) {
    // Run the request on the connection's thread and wait for its answer.
    // (Nothing here blocks: the posted call only queues work.)
    auto prom = std::make_shared<std::promise<BOOL>>();
    auto fut = prom->get_future();
    auto self = c->shared_from_this();
    auto err = std::make_shared<int>(0);
    // The posted call re-enters this function on the connection's thread. errno is per thread, so
    // it is captured there and copied back below.
    asio::post(c->w_->ctx, [self, prom, req, buf, size, type, err] {
      BOOL ok = EServerSupport(self.get(), req, buf, size, type);
      *err = errno;
      prom->set_value(ok);
    });
    if (fut.wait_for(std::chrono::milliseconds(c->srv_->opt.write_timeout_ms)) !=
        std::future_status::ready) {
      errno = ERROR_NO_DATA;  // the server is shutting down
      return FALSE;
    }
    BOOL ok = fut.get();
    errno = *err;
    return ok;
  }
  switch (req) {
    case HSE_REQ_IO_COMPLETION:
      // buf is the completion routine and type its context, both kept for later I/O.
      c->ext_.io_cb = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buf);
      c->ext_.io_ctx = type;
      return TRUE;
    case HSE_REQ_EXEC_URL:
      return c->ExtExecUrl(static_cast<const HSE_EXEC_URL_INFO*>(buf));
    case HSE_REQ_NB_WAIT_FD:
      return c->ExtWaitFd(static_cast<const HSE_NB_WAIT_FD_INFO*>(buf));
    case HSE_REQ_NB_FORGET_FD:
      if (buf == nullptr) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      return c->ExtForgetFd(*static_cast<const int*>(buf));
    case HSE_REQ_DONE_WITH_SESSION: {
      // A null buf reads as HSE_STATUS_SUCCESS.
      DWORD status = buf != nullptr ? *static_cast<DWORD*>(buf) : HSE_STATUS_SUCCESS;
      // Refused unless the extension call is still pending.
      if (!c->ext_.pending) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      // Finishing runs after the caller's frame is gone.
      auto self = c->shared_from_this();
      // returned is marked now, while ExtensionFinished is posted so it runs only after the
      // extension's own call has returned.
      c->ext_.returned = true;
      asio::post(c->w_->ctx, [self, status] { self->ExtensionFinished(status); });
      return TRUE;
    }
    case HSE_REQ_SEND_RESPONSE_HEADER: {
      const char* status = buf != nullptr ? static_cast<const char*>(buf) : "200 OK";
      // The header text travels in the type pointer; null reads as empty.
      const char* hdr = type != nullptr ? reinterpret_cast<const char*>(type) : "";
      return c->ExtSendHeader(status, hdr, false);
    }
    case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buf);
      if (info == nullptr) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      // A zero count falls back to strlen; a nonzero count is taken as given. Example: cchStatus 6
      // on "200 OK\r\n" takes "200 OK".
      std::string_view status = info->pszStatus != nullptr
                                    ? std::string_view(info->pszStatus, info->cchStatus != 0
                                                                            ? info->cchStatus
                                                                            : std::strlen(info->pszStatus))
                                    : std::string_view("200 OK");
      std::string_view hdr = info->pszHeader != nullptr
                                 ? std::string_view(info->pszHeader, info->cchHeader != 0
                                                                         ? info->cchHeader
                                                                         : std::strlen(info->pszHeader))
                                 : std::string_view();
      return c->ExtSendHeader(status, hdr, info->fKeepConn != 0);
    }
    default:
      errno = ERROR_NOT_SUPPORTED;
      return FALSE;
  }
}

}  // namespace nb::web::host
