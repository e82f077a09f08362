// The answer to a request: choosing the handler (the wildcard extension or the
// static files), the response head and its notification, the raw-data stage
// every byte of the answer passes through, and the request's completion with
// its access-log line.
#include "webhost/conn.h"

#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>

#include "common/diag.h"
#include "webhost/access_log.h"
#include "webhost/http_util.h"
#include "webhost/static_file.h"

namespace nb::web::host {

// The error page replaces the answer only while no byte of it has been counted as sent; once bytes
// have gone out, this drops the open file and the queued raw data, marks producer and handler
// done, and lets MaybeComplete finish the request with the connection closing afterwards.
void Conn::AbortResponse(bool send_500) {
  // A filter ended the request: nothing more of the server's answer goes out.
  close_after_ = true;
  resp_.aborted = true;
  if (send_500 && resp_.sent_bytes == 0) {
    SendError(500);
    return;
  }
  // When no head recorded a status, the access line logs 200.
  if (resp_.log_status == 0) resp_.log_status = 200;
  file_.fd.reset();
  file_.left = 0;
  resp_.producer_done = true;
  // Clearing the queue and the busy flag lets MaybeComplete get past its raw-stage check;
  // otherwise a paused item would hold the request open.
  raw_.pending.clear();
  raw_.busy = false;
  resp_.handler_done = true;
  resp_.child_active = false;
  if (ext_.pending) {
    // The session stays valid until the extension says it is done; its
    // writes fail from now on.
  }
  MaybeComplete();
}

// The extension gets the request when the site has one, no child request is running, and a filter
// has not asked to skip the wildcard for a request without a body; everything else is served from
// the static files.
void Conn::Dispatch() {
  SiteRuntime& site = *srv_->sites[static_cast<size_t>(site_)];
  if (site.ext != nullptr && !resp_.child_active && !(flt_.skip_wildcard && body_.empty())) {
    CallExtension();
    return;
  }
  ServeStatic();
}

void Conn::ServeStatic() {
  SiteRuntime& site = *srv_->sites[static_cast<size_t>(site_)];
  bool head = req_.method == "HEAD";
  if (!head && req_.method != "GET") {
    std::vector<Header> hs{{"Allow", "GET, HEAD"}, {"Content-Type", "text/html"}};
    std::string body = "<html><body><h1>405 Method Not Allowed</h1></body></html>\r\n";
    SendHead(405, std::move(hs), body.size(), true, false);
    EmitRaw(std::move(body));
    resp_.producer_done = true;
    // While a child request is active, handler_done stays false; MaybeComplete clears child_active
    // and decides whether the handler is done.
    if (!resp_.child_active) resp_.handler_done = true;
    MaybeComplete();
    return;
  }
  // The physical path from URL mapping must still lie under the root.
  std::string rel;
  const std::string& root = site.cfg.root;
  // Prefix match with a boundary check: with root "/srv/www", the path "/srv/www/a" gives rel "/a"
  // and "/srv/www" gives "/", but "/srv/wwwx" fails because the next character is 'x'. Its empty
  // rel then turns into a 403.
  if (req_.physical_path.compare(0, root.size(), root) == 0 &&
      (req_.physical_path.size() == root.size() || req_.physical_path[root.size()] == '/')) {
    rel = req_.physical_path.substr(root.size());
    if (rel.empty()) rel = "/";
  } else {
    rel.clear();
  }
  StaticTarget t;
  if (rel.empty()) {
    t.status = 403;
  } else {
    t = OpenStatic(site.root_fd.get(), root, rel, site.cfg.default_docs);
  }
  // Builds a small HTML page naming the status. HEAD still gets the page's Content-Length, but no
  // body.
  auto finish_simple = [&](unsigned status, std::vector<Header> hs) {
    std::string text(StatusText(status));
    std::string body = "<html><head><title>" + text + "</title></head><body><h1>" +
                       std::to_string(status) + " " + text + "</h1></body></html>\r\n";
    hs.push_back({"Content-Type", "text/html"});
    SendHead(status, std::move(hs), body.size(), true, false);
    if (!head) EmitRaw(std::move(body));
    resp_.producer_done = true;
    if (!resp_.child_active) resp_.handler_done = true;
    MaybeComplete();
  };
  if (t.status == 301) {
    // A 301 redirects to the URL with a trailing slash and keeps the query, so "/docs" with query
    // "a=1" goes to "/docs/?a=1".
    std::string loc = req_.url + "/";
    if (!req_.query.empty()) loc += "?" + req_.query;
    finish_simple(301, {{"Location", loc}});
    return;
  }
  if (t.status != 200) {
    finish_simple(t.status, {});
    return;
  }
  // The worker caches the formatted Last-Modified for the last mtime it saw, and reformats only
  // when this file's mtime differs.
  if (w_->lm_sec != t.mtime) {
    w_->lm_sec = t.mtime;
    FormatHttpDate(t.mtime, w_->lm);
  }
  const char* lm = w_->lm;
  std::vector<Header> hs;
  hs.reserve(8);
  hs.push_back({"Content-Type", std::string(MimeType(t.path))});
  hs.push_back({"Last-Modified", lm});
  hs.push_back({"Accept-Ranges", "bytes"});
  const Header* ims = FindHeader(req_.headers, "If-Modified-Since");
  if (ims != nullptr) {
    // A negative value means the date could not be parsed, and the header is then ignored. A file
    // no newer than the date gets a 304 with no Content-Length, which is allowed because a 304 has
    // no body.
    time_t since = ParseHttpDate(ims->value);
    if (since >= 0 && t.mtime <= since) {
      SendHead(304, std::move(hs), 0, false, false);
      resp_.producer_done = true;
      if (!resp_.child_active) resp_.handler_done = true;
      MaybeComplete();
      return;
    }
  }
  uint64_t first = 0;
  uint64_t len = t.size;
  unsigned status = 200;
  const Header* range = FindHeader(req_.headers, "Range");
  if (range != nullptr) {
    const Header* if_range = FindHeader(req_.headers, "If-Range");
    // If-Range is compared exactly with the file's mtime; a mismatch sets rr to 0 and serves the
    // whole file.
    bool range_ok = if_range == nullptr || ParseHttpDate(if_range->value) == t.mtime;
    int rr = range_ok ? ParseByteRange(range->value, t.size, &first, &len) : 0;
    if (rr < 0) {
      hs.push_back({"Content-Range", "bytes */" + std::to_string(t.size)});
      SendHead(416, std::move(hs), 0, true, false);
      resp_.producer_done = true;
      if (!resp_.child_active) resp_.handler_done = true;
      MaybeComplete();
      return;
    }
    if (rr == 1) {
      status = 206;
      hs.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                         std::to_string(first + len - 1) + "/" +
                                         std::to_string(t.size)});
    } else {
      // This restores the whole file, whatever ParseByteRange left in first and len.
      first = 0;
      len = t.size;
    }
  }
  SendHead(status, std::move(hs), len, true, false);
  // A send-response filter may have aborted the answer or closed the connection, and then no body
  // follows.
  if (resp_.aborted || phase_ == Phase::kClosed) return;
  if (head || len == 0) {
    resp_.producer_done = true;
    if (!resp_.child_active) resp_.handler_done = true;
    MaybeComplete();
    return;
  }
  file_.fd = std::make_shared<UniqueFd>(std::move(t.fd));
  file_.off = first;
  file_.left = len;
  resp_.producer_done = false;
  bool raw_filters = false;
  for (const FilterRun& r : flt_.runs) raw_filters |= (r.enabled & SF_NOTIFY_SEND_RAW_DATA) != 0;
  // sendfile is used only without TLS, with no filter registered for raw data (which must see
  // every byte), and for lengths of at least sendfile_min. Otherwise Pump reads the file in pieces
  // through EmitRaw.
  file_.sendfile = !tls_ && !raw_filters && len >= srv_->opt.sendfile_min;
  Pump();
}

// With sendfile, one OutChunk covers the whole remaining range and is counted as sent at once.
// Otherwise pieces of at most kFileChunk are read while queued output stays below kLowWater and
// the raw stage is not paused; the raw-data timer calls Pump again to continue.
void Conn::Pump() {
  if (resp_.producer_done || phase_ == Phase::kClosed) return;
  if (resp_.aborted) {
    resp_.producer_done = true;
    return;
  }
  if (file_.sendfile) {
    OutChunk c;
    c.file = file_.fd;
    c.off = file_.off;
    c.len = file_.left;
    out_bytes_ += file_.left;
    resp_.sent_bytes += file_.left;
    resp_.wire_from_response += file_.left;
    out_.push_back(std::move(c));
    file_.left = 0;
  }
  while (file_.left > 0 && out_bytes_ < kLowWater && !raw_.busy) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(file_.left, kFileChunk));
    std::string buf(n, '\0');
    ssize_t got = ::pread(file_.fd->get(), buf.data(), n, static_cast<off_t>(file_.off));
    // A short file or a read error: the Content-Length already sent cannot be met, so the
    // connection must close after this answer.
    if (got <= 0) {
      ReportError(20040, kReportDebug, nullptr, req_.physical_path.c_str());
      close_after_ = true;  // the length promised cannot be kept
      file_.left = 0;
      break;
    }
    buf.resize(static_cast<size_t>(got));
    file_.off += static_cast<uint64_t>(got);
    file_.left -= static_cast<uint64_t>(got);
    EmitRaw(std::move(buf));
    // A raw-data filter may have closed the connection inside EmitRaw.
    if (phase_ == Phase::kClosed) return;
  }
  if (file_.left == 0) {
    resp_.producer_done = true;
    file_.fd.reset();
    if (!resp_.child_active) resp_.handler_done = true;
  }
  Flush();
  MaybeComplete();
}

// The headers are layered in this order: the handler's, the filters' added headers, the length and
// transfer-encoding headers, a default Server, then the filters' edits registered in advance.
// After that, the send-response notification lets filters read and change them through
// cur_headers, and change the status too.
void Conn::SendHead(unsigned status, std::vector<Header> headers, uint64_t content_length,
                    bool has_length, bool chunked) {
  ResponseInfo resp;
  resp.status = status;
  resp.headers = std::move(headers);
  for (const Header& h : flt_.added_headers) resp.headers.push_back(h);
  if (has_length) SetHeader(&resp.headers, "Content-Length", std::to_string(content_length));
  if (chunked) SetHeader(&resp.headers, "Transfer-Encoding", "chunked");
  // Added before the filters see the response, so a filter that removes or
  // rewrites it has the last word.
  if (FindHeader(resp.headers, "Server") == nullptr) resp.headers.push_back({"Server", "nbwebhost/1.4"});
  // Edits filters asked for ahead of time take the place of their own
  // SetHeader calls here, so they come before any send-response notification.
  for (size_t at = 0; at < flt_.response_edits.size();) {
    // response_edits is a flat buffer of NUL-terminated name and value pairs: "X\0y\0" calls
    // SetHeader("X", "y") and moves at forward by 4.
    const std::string_view name(flt_.response_edits.data() + at);
    at += name.size() + 1;
    const std::string_view value(flt_.response_edits.data() + at);
    at += value.size() + 1;
    SetHeader(&resp.headers, name, value);
  }
  HTTP_FILTER_SEND_RESPONSE sr{};
  sr.GetHeader = &Conn::HGetHeader;
  sr.SetHeader = &Conn::HSetHeader;
  sr.AddHeader = &Conn::HAddHeader;
  sr.HttpStatus = status;
  flt_.cur_headers = &resp.headers;
  int r = Notify(SF_NOTIFY_SEND_RESPONSE, &sr, 0, nullptr);
  flt_.cur_headers = nullptr;
  if (phase_ == Phase::kClosed) return;
  if (r != kGoOn) {
    AbortResponse(r == kError);
    return;
  }
  // A status set by a filter is taken only in the range 100–999.
  if (sr.HttpStatus >= 100 && sr.HttpStatus <= 999) resp.status = sr.HttpStatus;
  resp_.log_status = resp.status;
  const bool no_body = resp.status == 304 || resp.status == 204 || resp.status < 200 ||
                       EqualsNoCase(req_.method, "HEAD");
  // A body with neither a length nor chunking can only be ended by closing the connection.
  if (!has_length && !chunked && !no_body) close_after_ = true;
  bool keep = keep_alive_ && !close_after_ && !srv_->stopping.load();
  // Once the head says so, the connection closes after this answer.
  if (!keep) close_after_ = true;
  std::string head;
  head.reserve(256);
  head += req_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(resp.status);
  head += ' ';
  head += StatusText(resp.status);
  head += "\r\n";
  for (const Header& h : resp.headers) {
    // Connection headers from handlers or filters are dropped; the one written below follows keep.
    if (EqualsNoCase(h.name, "Connection")) continue;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  if (FindHeader(resp.headers, "Date") == nullptr) {
    head += "Date: ";
    head += DateNow(w_);
    head += "\r\n";
  }
  if (!keep) {
    head += "Connection: close\r\n";
  } else if (req_.version == 10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  resp_.head_sent = true;
  EmitRaw(std::move(head));
}

// Data and its optional done callback are queued in order. After a close or an abort, both are
// dropped.
void Conn::EmitRaw(std::string data, std::function<void()> done) {
  if (phase_ == Phase::kClosed || resp_.aborted) return;
  raw_.pending.push_back({std::move(data), std::move(done)});
  RunRaw();
}

// Items pass one at a time through raw_.cur, and SEND_RAW_DATA filters may point pvInData and
// cbInData elsewhere. kPaused saves the filter index to resume from and arms a timer. Any other
// result except kGoOn aborts the response.
void Conn::RunRaw() {
  while (true) {
    if (phase_ == Phase::kClosed) return;
    if (!raw_.busy) {
      if (raw_.pending.empty()) break;
      RawItem item = std::move(raw_.pending.front());
      raw_.pending.pop_front();
      raw_.buf = std::move(item.data);
      raw_.done = std::move(item.done);
      raw_.cur.pvInData = raw_.buf.data();
      raw_.cur.cbInData = static_cast<DWORD>(raw_.buf.size());
      raw_.cur.cbInBuffer = static_cast<DWORD>(raw_.buf.size());
      raw_.cur.dwReserved = 0;
      raw_.next = 0;
      raw_.busy = true;
    }
    size_t paused_at = 0;
    // An item with no data skips the filters but still passes its done callback on.
    int r = raw_.cur.cbInData == 0 && raw_.buf.empty() ? kGoOn
                                                       : Notify(SF_NOTIFY_SEND_RAW_DATA, &raw_.cur,
                                                                raw_.next, &paused_at);
    if (phase_ == Phase::kClosed) return;
    if (r == kPaused) {
      raw_.next = paused_at;
      // The filter-requested redelivery delay is capped at kMaxRedeliverMs.
      uint32_t ms = std::min(flt_.redeliver_ms, kMaxRedeliverMs);
      if (!raw_.timer) raw_.timer = std::make_unique<asio::steady_timer>(w_->ctx);
      raw_.timer->expires_after(std::chrono::milliseconds(ms));
      auto self = shared_from_this();
      raw_.timer->async_wait([self](error_code ec) {
        if (ec || self->phase_ == Phase::kClosed) return;
        self->RunRaw();
        self->Flush();
        self->Pump();
        self->MaybeComplete();
      });
      return;
    }
    raw_.busy = false;
    if (r != kGoOn) {
      raw_.done = nullptr;
      AbortResponse(r == kError);
      return;
    }
    if (raw_.cur.cbInData > 0 && raw_.cur.pvInData != nullptr) {
      std::string out;
      // If the data still points into our own buffer and is no longer than it, the buffer is
      // trimmed and moved without a copy; any other memory a filter supplied is copied.
      if (raw_.cur.pvInData == raw_.buf.data() && raw_.cur.cbInData <= raw_.buf.size()) {
        raw_.buf.resize(raw_.cur.cbInData);
        out = std::move(raw_.buf);
      } else {
        out.assign(static_cast<const char*>(raw_.cur.pvInData), raw_.cur.cbInData);
      }
      resp_.wire_from_response += out.size();
      Queue(std::move(out));
    }
    // The callback is queued as an empty entry behind the data, so it keeps its place in the write
    // order.
    if (raw_.done) Queue(std::string(), std::move(raw_.done));
    raw_.done = nullptr;
  }
  // The caller flushes once it has produced all it can: head and body then
  // leave in one write.
}

// This acts only in the handle phase, and only once the raw stage is idle and empty. When the
// handler is done and no child request runs, it ends the request once, moves to finishing under
// the write timeout, and flushes.
void Conn::MaybeComplete() {
  if (phase_ != Phase::kHandle) return;
  if (raw_.busy || !raw_.pending.empty()) return;
  if (resp_.child_active && resp_.producer_done) {
    resp_.child_active = false;
    if (ext_.io_cb != nullptr) {
      // The extension learns that the child request is done, outside of the
      // call stack that produced it.
      auto self = shared_from_this();
      uint64_t bytes = resp_.sent_bytes;
      // The sent-byte count is captured now, before the posted callback runs.
      asio::post(w_->ctx, [self, bytes] { self->CallIoCompletion(static_cast<DWORD>(bytes), 0); });
    } else if (ext_.returned && !ext_.pending) {
      resp_.handler_done = true;
    }
  }
  if (!resp_.handler_done || resp_.child_active) return;
  // end_done makes the END_OF_REQUEST notification and the log line happen once, even if
  // MaybeComplete runs again.
  if (!resp_.end_done) EndOfRequest();
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kFinishing;
  SetDeadline(srv_->opt.write_timeout_ms);
  Flush();
}

void Conn::EndOfRequest() {
  resp_.end_done = true;
  // A filter that finishes the request here asks for the connection to be
  // closed once what was written has gone out.
  if (Notify(SF_NOTIFY_END_OF_REQUEST, nullptr, 0, nullptr) != kGoOn) close_after_ = true;
  if (phase_ == Phase::kClosed) return;
  WriteAccessLine();
}

int Conn::AccessLogSite() const {
  if (site_ >= 0) return site_;
  // Refused before routing: the site a request without Host would reach on
  // this listener, else the first site bound to it.
  const int s = RouteRequest(srv_->configs, local_ip_, local_port_, listener_->secure, {});
  if (s >= 0) return s;
  for (size_t i = 0; i < srv_->configs.size(); ++i) {
    for (const Binding& b : srv_->configs[i].bindings) {
      if (b.secure == listener_->secure && b.port == local_port_ && (b.ip.empty() || b.ip == local_ip_)) {
        return static_cast<int>(i);
      }
    }
  }
  // A result of -1 means no log line is written, though the metrics still count the request under
  // site -1.
  return -1;
}

void Conn::WriteAccessLine() {
  const int at = AccessLogSite();
  HostMetrics* m = srv_->metrics.get();
  const bool logged = at >= 0 && srv_->sites[static_cast<size_t>(at)]->cfg.access_log &&
                      srv_->sites[static_cast<size_t>(at)]->log;
  // The request is timed from started_ only when metrics or a log want it.
  if (m == nullptr && !logged) return;
  const auto taken = Clock::now() - started_;
  // Every answer that gets its access-log line is counted, the same way.
  if (m != nullptr) {
    m->NoteRequest(w_->index, at, LoggedStatus(),
                   static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(taken).count()),
                   request_bytes_, resp_.sent_bytes);
  }
  if (!logged) return;
  SiteRuntime& site = *srv_->sites[static_cast<size_t>(at)];
  AccessRecord a;
  a.site_name = site.log_name;
  a.server_ip = local_ip_;
  a.method = req_.method;
  // The stem falls back to the raw URL when no mapped URL exists.
  a.uri_stem = req_.url.empty() ? std::string_view(req_.raw_url) : std::string_view(req_.url);
  a.uri_query = req_.query;
  a.server_port = local_port_;
  a.client_ip = remote_ip_;
  const Header* ua = FindHeader(req_.headers, "User-Agent");
  if (ua != nullptr) a.user_agent = ua->value;
  a.status = LoggedStatus();
  a.bytes_sent = resp_.sent_bytes;
  a.time_taken_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(taken).count());
  site.log->Write(a);
}

}  // namespace nb::web::host
