// The connection: reading and parsing a request, the phases from header to
// answer to the next request, writing, lingering and closing. The answer
// itself is response.cpp's; the calls into modules are module_calls.cpp's.
#include "webhost/conn.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "webhost/http_util.h"
#include "webhost/sites.h"

namespace nb::web::host {

namespace http = boost::beast::http;

struct TlsStream : ssl::stream<tcp::socket&> {
  using ssl::stream<tcp::socket&>::stream;
};

Conn::Conn(Server* srv, Worker* w, tcp::socket sock, Listener* l, const tcp::endpoint& peer,
           AddrSlot slot)
    : srv_(srv), w_(w), sock_(std::move(sock)), listener_(l), peer_(peer), slot_(std::move(slot)) {
  it_ = w_->conns.insert(w_->conns.end(), this);
  srv_->live.fetch_add(1);
  if (srv_->metrics) srv_->metrics->NoteAccepted(w_->index);
}

Conn::~Conn() {
  w_->conns.erase(it_);
  srv_->live.fetch_sub(1);
}

template <class F>
void Conn::AsyncRead(asio::mutable_buffer b, F&& f) {
  if (tls_) {
    tls_->async_read_some(b, std::forward<F>(f));
  } else {
    sock_.async_read_some(b, std::forward<F>(f));
  }
}

template <class B, class F>
void Conn::AsyncWrite(const B& bufs, F&& f) {
  if (tls_) {
    asio::async_write(*tls_, bufs, std::forward<F>(f));
  } else {
    asio::async_write(sock_, bufs, std::forward<F>(f));
  }
}

// ------------------------------------------------------------------ reading

void Conn::Start() {
  error_code ec;
  {
    auto a = peer_.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    remote_ip_ = a.to_string();
    remote_port_ = peer_.port();
  }
  auto lep = sock_.local_endpoint(ec);
  if (!ec) {
    auto a = lep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    local_ip_ = a.to_string();
    local_port_ = lep.port();
  }
  sock_.set_option(tcp::no_delay(true), ec);
  if (listener_->secure) {
    tls_ = std::make_unique<TlsStream>(sock_, *listener_->tls);
    SetDeadline(srv_->opt.header_timeout_ms);
    auto self = shared_from_this();
    tls_->async_handshake(ssl::stream_base::server, [self](error_code hec) {
      if (hec) {
        self->Close();
        return;
      }
      self->BeginRequest();
    });
    return;
  }
  BeginRequest();
}

void Conn::BeginRequest() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kHead;
  parser_.reset();
  req_ = RequestInfo{};
  body_.clear();
  keep_alive_ = true;
  close_after_ = false;
  site_ = -1;
  request_bytes_ = 0;
  // The filter memory block and the edit buffer keep their capacity.
  flt_.runs.clear();
  flt_.allocs.clear();
  flt_.alloc_block_used = 0;
  flt_.alloc_total = 0;
  flt_.added_headers.clear();
  flt_.response_edits.clear();
  flt_.response_edit_count = 0;
  flt_.cur_notify = 0;
  flt_.skip_wildcard = false;
  flt_.cur_headers = nullptr;
  RequestHeadersChanged();
  resp_ = ResponseState{};
  file_.fd.reset();
  file_.left = 0;
  raw_.pending.clear();
  raw_.busy = false;
  ext_.mod = nullptr;
  ext_.active = ext_.pending = ext_.returned = ext_.keep = false;
  ext_.io_cb = nullptr;
  ext_.io_ctx = nullptr;
  ext_.async_writes = 0;
  ext_.read_pos = 0;
  ext_.out.head.clear();
  ext_.out.head_done = false;
  ext_.out.body_expect = -1;
  ext_.out.body_seen = 0;
  ext_.out.raw_seen = false;
  ext_.out.chunked = false;
  ext_.out.tail.clear();
  rate_.cut = false;
  // Idle connections keep no more than one read chunk.
  if (in_len_ == 0 && in_.size() > kReadChunk) std::vector<char>(kReadChunk).swap(in_);
  SetDeadline(in_len_ > 0 ? srv_->opt.header_timeout_ms : srv_->opt.idle_timeout_ms);
  if (in_len_ > 0) {
    started_ = Clock::now();
    ParseInput();
  } else {
    ReadMore();
  }
}

void Conn::ReadMore() {
  if (reading_ || phase_ == Phase::kClosed) return;
  size_t limit = srv_->opt.max_header_bytes + kFileChunk;
  if (in_.size() < in_len_ + kReadChunk) in_.resize(std::min(limit, in_len_ + kReadChunk));
  if (in_len_ >= in_.size()) {
    // The parser could not make progress with a full buffer.
    SendError(phase_ == Phase::kHead ? 431 : 400);
    return;
  }
  reading_ = true;
  auto self = shared_from_this();
  AsyncRead(asio::buffer(in_.data() + in_len_, in_.size() - in_len_),
            [self](error_code ec, size_t n) { self->OnRead(ec, n); });
}

void Conn::OnRead(error_code ec, size_t n) {
  reading_ = false;
  if (rate_.cut && phase_ == Phase::kBody) {
    CutSlowBody();
    return;
  }
  if (ec || phase_ == Phase::kClosed) {
    Close();
    return;
  }
  if (phase_ == Phase::kHead && in_len_ == 0 && n > 0) {
    // The request's time runs from its first byte, so one refused before
    // its header was whole has a time too.
    started_ = Clock::now();
    SetDeadline(srv_->opt.header_timeout_ms);
  }
  if (phase_ == Phase::kBody) {
    SetDeadline(srv_->opt.body_timeout_ms);
    rate_.bytes += n;
  }
  in_len_ += n;
  ParseInput();
}

void Conn::ParseInput() {
  const ServerOptions& o = srv_->opt;
  if (phase_ == Phase::kHead && !parser_) {
    parser_.emplace(o.max_header_count, &body_);
    parser_->header_limit(static_cast<uint32_t>(o.max_header_bytes));
    parser_->body_limit(o.max_body);
    parser_->eager(false);
  }
  if (phase_ == Phase::kHead && !parser_->have_line) {
    if (!parser_->empty_line_skipped) {
      const int blank = LeadingEmptyLine({in_.data(), in_len_});
      if (blank < 0) {
        ReadMore();
        return;
      }
      if (blank > 0) {
        request_bytes_ += static_cast<uint64_t>(blank);
        in_len_ -= static_cast<size_t>(blank);
        std::memmove(in_.data(), in_.data() + blank, in_len_);
        parser_->empty_line_skipped = true;
      }
    }
    // An over-long request line is told apart from over-long headers.
    std::string_view buf(in_.data(), in_len_);
    size_t eol = buf.find('\n');
    if ((eol == std::string_view::npos && in_len_ > o.max_request_line) ||
        (eol != std::string_view::npos && eol > o.max_request_line)) {
      SendError(414);
      return;
    }
  }
  error_code ec;
  size_t used = parser_->put(asio::buffer(in_.data(), in_len_), ec);
  request_bytes_ += used;
  if (used > 0) {
    std::memmove(in_.data(), in_.data() + used, in_len_ - used);
    in_len_ -= used;
  }
  if (ec == http::error::need_more) ec = {};
  if (ec) {
    if (phase_ == Phase::kHead) {
      if (ec == http::error::header_limit) {
        SendError(431);
      } else if (ec == http::error::body_limit) {
        SendError(413);
      } else if (ec == http::error::bad_version) {
        // Nothing of the request line was taken: it is still in the buffer.
        SendError(RefusedVersionStatus({in_.data(), in_len_}));
      } else {
        SendError(400);
      }
    } else if (ec == http::error::body_limit) {
      SendError(413);
    } else {
      SendError(400);
    }
    return;
  }
  if (phase_ == Phase::kHead) {
    if (parser_->is_header_done()) {
      OnHeaderDone();
      return;
    }
    ReadMore();
    return;
  }
  if (phase_ == Phase::kBody) {
    if (parser_->is_done()) {
      OnBodyDone();
      return;
    }
    ReadMore();
  }
}

void Conn::SendError(unsigned status, std::string_view extra_headers) {
  // A framing error leaves the stream unusable: answer and close.
  close_after_ = true;
  keep_alive_ = false;
  if (phase_ == Phase::kHead) NoteRefusedRequest();
  in_len_ = 0;
  if (phase_ == Phase::kHead || phase_ == Phase::kBody) {
    req_.method = parser_ && !parser_->method.empty() ? parser_->method : req_.method;
    if (req_.method.empty()) req_.method = "-";
  }
  phase_ = Phase::kHandle;
  resp_.log_status = status;
  std::string text(StatusText(status));
  std::string body = "<html><head><title>" + text + "</title></head><body><h1>" +
                     std::to_string(status) + " " + text + "</h1></body></html>\r\n";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + text +
                     "\r\nContent-Type: text/html\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nDate: " + DateNow(w_) +
                     "\r\nServer: nbwebhost/1.4\r\nConnection: close\r\n" +
                     std::string(extra_headers) + "\r\n";
  resp_.head_sent = true;
  resp_.handler_done = true;
  resp_.end_done = true;
  Queue(head + body);
  // Every answer gets its line, those refused before a site was chosen too
  // (in the listener's default site's log).
  WriteAccessLine();
  phase_ = Phase::kFinishing;
  Flush();
}

// What the access log can say of a request refused while its header was
// read: the method and target of its request line as far as they came
// (bounded; the log's fields take no spaces or control bytes anyway) and
// the User-Agent if it was parsed.
void Conn::NoteRefusedRequest() {
  constexpr size_t kMaxMethod = 16;
  constexpr size_t kMaxTarget = 2048;
  if (parser_ && parser_->have_line) {
    req_.method = parser_->method;
    req_.raw_url = parser_->target.substr(0, kMaxTarget);
    for (const Header& h : parser_->fields) {
      if (EqualsNoCase(h.name, "User-Agent")) req_.headers.push_back(h);
    }
    RequestHeadersChanged();
    return;
  }
  const std::string_view line(in_.data(), std::min(in_len_, kMaxMethod + 1 + kMaxTarget));
  const size_t sp = line.find(' ');
  if (sp == 0 || sp == std::string_view::npos || sp > kMaxMethod) return;
  for (char c : line.substr(0, sp)) {
    if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && c != '-' && c != '_') return;
  }
  req_.method = std::string(line.substr(0, sp));
  const std::string_view rest = line.substr(sp + 1);
  req_.raw_url = std::string(rest.substr(0, rest.find_first_of(" \r\n")));
}

// ------------------------------------------------------------------ the request

void Conn::OnHeaderDone() {
  ReqParser& p = *parser_;
  req_.method = p.method;
  req_.raw_url = p.target;
  req_.version = p.version;
  req_.headers = std::move(p.fields);
  RequestHeadersChanged();
  req_.remote_ip = remote_ip_;
  req_.remote_port = remote_port_;
  req_.local_ip = local_ip_;
  req_.local_port = local_port_;
  req_.secure = listener_->secure;
  keep_alive_ = p.keep_alive();
  if (p.version < 10 || p.version > 11) {
    SendError(505);
    return;
  }
  if (p.upgrade()) keep_alive_ = false;
  // A transfer coding other than a final "chunked" leaves the body's end
  // unknown; guessing would let a client smuggle a request past a proxy.
  if (FindHeader(req_.headers, "Transfer-Encoding") != nullptr && !p.chunked()) {
    SendError(400);
    return;
  }
  std::string_view target = req_.raw_url;
  // Absolute form: the authority stands in for Host.
  if (target.size() > 8 && (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://")) {
    size_t start = target.find("//") + 2;
    size_t slash = target.find('/', start);
    std::string authority(target.substr(start, slash == std::string_view::npos ? target.npos
                                                                               : slash - start));
    SetHeader(&req_.headers, "Host", authority);
    RequestHeadersChanged();
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') {
    SendError(400);
    return;
  }
  if (target.size() != req_.raw_url.size()) req_.raw_url = std::string(target);
  const Header* host = FindHeader(req_.headers, "Host");
  if (host == nullptr && req_.version == 11) {
    SendError(400);
    return;
  }
  site_ = RouteRequest(srv_->configs, local_ip_, local_port_, listener_->secure,
                       host != nullptr ? std::string_view(host->value) : std::string_view());
  if (site_ < 0) {
    SendError(400);
    return;
  }
  SiteRuntime& site = *srv_->sites[static_cast<size_t>(site_)];
  req_.site_id = site.cfg.id;
  phase_ = Phase::kHandle;

  StartFilterRuns(site);

  if (!DecodeTarget()) return;
  const std::string url_before = req_.raw_url;
  // Pre-processed headers: the filters may rewrite headers, method and URL.
  {
    HTTP_FILTER_PREPROC_HEADERS ph{};
    ph.GetHeader = &Conn::HGetHeader;
    ph.SetHeader = &Conn::HSetHeader;
    ph.AddHeader = &Conn::HAddHeader;
    flt_.cur_headers = &req_.headers;
    int r = Notify(SF_NOTIFY_PREPROC_HEADERS, &ph, 0, nullptr);
    flt_.cur_headers = nullptr;
    if (phase_ == Phase::kClosed) return;
    if (r != kGoOn) {
      AbortResponse(r == kError);
      return;
    }
  }
  // The URL as the filters left it.
  if (req_.raw_url != url_before && !DecodeTarget()) return;
  // URL mapping.
  req_.physical_path = site.cfg.root + req_.url;
  {
    std::vector<char> phys(4096, '\0');
    std::memcpy(phys.data(), req_.physical_path.data(),
                std::min(req_.physical_path.size(), phys.size() - 1));
    HTTP_FILTER_URL_MAP um{};
    um.pszURL = req_.url.c_str();
    um.pszPhysicalPath = phys.data();
    um.cbPathBuff = static_cast<DWORD>(phys.size());
    int r = Notify(SF_NOTIFY_URL_MAP, &um, 0, nullptr);
    if (phase_ == Phase::kClosed) return;
    if (r != kGoOn) {
      AbortResponse(r == kError);
      return;
    }
    phys.back() = '\0';
    req_.physical_path = phys.data();
  }
  // The body, if any, is read only now, so a filter can refuse a request
  // before the client sends it.
  if (!parser_->is_done()) {
    if (parser_->content_length() && *parser_->content_length() > srv_->opt.max_body) {
      SendError(413);
      return;
    }
    const Header* expect = FindHeader(req_.headers, "Expect");
    if (expect != nullptr) {
      if (!EqualsNoCase(expect->value, "100-continue")) {
        SendError(417);
        return;
      }
      if (req_.version == 11) {
        Queue("HTTP/1.1 100 Continue\r\n\r\n");
        resp_.sent_bytes = 0;  // not part of the answer
      }
      Flush();
    }
    phase_ = Phase::kBody;
    parser_->eager(true);
    SetDeadline(srv_->opt.body_timeout_ms);
    rate_.from = Clock::now();
    rate_.bytes = in_len_;  // what came with the header counts for the first window
    if (in_len_ > 0) {
      ParseInput();
    } else {
      ReadMore();
    }
    return;
  }
  OnBodyDone();
}

bool Conn::DecodeTarget() {
  std::string_view target = req_.raw_url;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  req_.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  std::string decoded;
  int dec = PercentDecodePath(path, &decoded);
  if (dec != 1) {
    SendError(dec < 0 ? 404 : 400);
    return false;
  }
  if (NormalizePath(decoded, &req_.url) != 1) {
    SendError(403);
    return false;
  }
  return true;
}

void Conn::OnBodyDone() {
  phase_ = Phase::kHandle;
  req_.content_length = body_.size();
  SetDeadline(0);
  Dispatch();
}

// The time-out between reads alone lets a body of a few bytes a minute hold a
// connection for days; so each window of the body (the first one is the
// grace period) must bring the minimum rate. Checked by the sweep, so a body
// read costs no clock reading.
void Conn::CheckBodyRate(Clock::time_point now) {
  const ServerOptions& o = srv_->opt;
  if (o.body_min_rate == 0 || rate_.cut) return;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - rate_.from).count();
  if (ms < o.body_rate_window_ms) return;
  if (rate_.bytes * 1000 >= uint64_t{o.body_min_rate} * static_cast<uint64_t>(ms)) {
    rate_.from = now;
    rate_.bytes = 0;
    return;
  }
  rate_.cut = true;
  if (reading_) {
    // The read under way ends with an error; OnRead then answers.
    error_code ec;
    sock_.cancel(ec);
    if (ec) Close();
    return;
  }
  CutSlowBody();
}

void Conn::CutSlowBody() {
  rate_.cut = false;
  if (resp_.sent_bytes > 0) {
    // A filter has already written: a 408 after it would garble the answer.
    resp_.log_status = 408;
    WriteAccessLine();
    Close();
    return;
  }
  SendError(408);
}

void Conn::FinishRequest() {
  if (phase_ != Phase::kFinishing) return;
  if (ext_.pending) return;  // the session is not over until the extension says so
  flt_.allocs.clear();
  flt_.alloc_block_used = 0;
  flt_.runs.clear();
  // A head sent with keep-alive just before a stop began promised the client
  // this connection: closing now would meet its next request with a reset.
  // It waits for that request (answered with "Connection: close") until the
  // stop closes the connections that wait.
  if (!keep_alive_ || close_after_ || srv_->idle_closed.load()) {
    Linger();
    return;
  }
  if (in_len_ > 0) {
    // A pipelined request: start it from the event loop, not from this stack.
    phase_ = Phase::kHead;
    auto self = shared_from_this();
    asio::post(w_->ctx, [self] { self->BeginRequest(); });
    return;
  }
  BeginRequest();
}

// ------------------------------------------------------------------ writing

void Conn::NoteWire(std::string_view data) {
  ResponseState& r = resp_;
  size_t i = 0;
  while (i < data.size() && r.wire_state != kWireSettled) {
    if (r.wire_state == kWireInterim) {
      // An interim head ends with its empty line; the real one follows.
      r.wire_tail = (r.wire_tail << 8) | static_cast<unsigned char>(data[i++]);
      if (r.wire_tail == 0x0D0A0D0Au) {
        r.wire_state = kWireCollect;
        r.wire_len = 0;
      }
      continue;
    }
    const size_t n = std::min(data.size() - i, sizeof r.wire_head - r.wire_len);
    std::memcpy(r.wire_head + r.wire_len, data.data() + i, n);
    r.wire_len = static_cast<uint8_t>(r.wire_len + n);
    i += n;
    if (r.wire_len < sizeof r.wire_head) return;
    // "HTTP/x.y nnn"
    const char* h = r.wire_head;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (std::memcmp(h, "HTTP/", 5) != 0 || !digit(h[5]) || h[6] != '.' || !digit(h[7]) || h[8] != ' ' ||
        !digit(h[9]) || !digit(h[10]) || !digit(h[11])) {
      r.wire_state = kWireSettled;  // not a status line: the produced status stands
      return;
    }
    const unsigned status = static_cast<unsigned>((h[9] - '0') * 100 + (h[10] - '0') * 10 + (h[11] - '0'));
    if (status >= 200 || status < 100) {
      r.wire_status = status;
      r.wire_state = kWireSettled;
      return;
    }
    r.wire_state = kWireInterim;
    r.wire_tail = 0;
  }
}

unsigned Conn::LoggedStatus() const {
  if (resp_.wire_status != 0) return resp_.wire_status;
  return resp_.log_status != 0 ? resp_.log_status : 200;
}

void Conn::Queue(std::string data, std::function<void()> done) {
  if (phase_ == Phase::kClosed) {
    return;
  }
  if (resp_.wire_state != kWireSettled && !data.empty()) NoteWire(data);
  out_bytes_ += data.size();
  resp_.sent_bytes += data.size();
  OutChunk c;
  c.data = std::move(data);
  c.done = std::move(done);
  out_.push_back(std::move(c));
}

void Conn::Flush() {
  if (writing_ || phase_ == Phase::kClosed) return;
  // Leading empty markers are complete: their routines run from the event
  // loop, so a chain of writes that filters swallow does not recurse.
  while (!out_.empty() && !out_.front().file && out_.front().data.empty()) {
    auto done = std::move(out_.front().done);
    out_.pop_front();
    if (done) asio::post(w_->ctx, std::move(done));
  }
  if (out_.empty()) {
    for (auto& p : foreign_waiters_) p.set_value(TRUE);
    foreign_waiters_.clear();
    if (!resp_.producer_done && !raw_.busy) {
      Pump();
      return;
    }
    if (phase_ == Phase::kFinishing) FinishRequest();
    return;
  }
  if (out_.front().file) {
    DoSendfile();
    return;
  }
  gather_.clear();
  for (auto& c : out_) {
    if (gather_.size() == kMaxGather || c.file) break;
    gather_.push_back(asio::buffer(c.data));
  }
  gathered_ = gather_.size();
  writing_ = true;
  if (phase_ == Phase::kFinishing || phase_ == Phase::kHandle) SetDeadline(srv_->opt.write_timeout_ms);
  auto self = shared_from_this();
  AsyncWrite(gather_, [self](error_code ec, size_t wn) { self->OnWritten(ec, wn); });
}

void Conn::OnWritten(error_code ec, size_t) {
  writing_ = false;
  if (ec) {
    Close();
    return;
  }
  // Take the written chunks off first: a completion routine may write again.
  std::vector<std::function<void()>> dones;
  size_t n = std::exchange(gathered_, 0);
  for (size_t i = 0; i < n && !out_.empty(); ++i) {
    out_bytes_ -= out_.front().data.size();
    if (out_.front().done) dones.push_back(std::move(out_.front().done));
    out_.pop_front();
  }
  for (auto& done : dones) {
    done();
    if (phase_ == Phase::kClosed) return;
  }
  if (phase_ == Phase::kHandle && ext_.pending) SetDeadline(0);
  if (out_bytes_ < kLowWater && !resp_.producer_done) {
    Pump();
    return;
  }
  Flush();
}

void Conn::DoSendfile() {
  OutChunk& c = out_.front();
  error_code ec;
  sock_.non_blocking(true, ec);
  while (c.len > 0) {
    off_t off = static_cast<off_t>(c.off);
    size_t want = static_cast<size_t>(std::min<uint64_t>(c.len, 1u << 30));
    ssize_t n = ::sendfile(sock_.native_handle(), c.file->get(), &off, want);
    if (n > 0) {
      c.off += static_cast<uint64_t>(n);
      c.len -= static_cast<uint64_t>(n);
      out_bytes_ -= static_cast<size_t>(n);
      SetDeadline(srv_->opt.write_timeout_ms);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      writing_ = true;
      auto self = shared_from_this();
      sock_.async_wait(tcp::socket::wait_write, [self](error_code wec) {
        self->writing_ = false;
        if (wec) {
          self->Close();
          return;
        }
        self->Flush();
      });
      return;
    }
    // The file shrank or the peer went away: the promised length cannot be kept.
    Close();
    return;
  }
  auto done = std::move(c.done);
  out_.pop_front();
  if (done) done();
  Flush();
}

// Closing a socket that still has unread input makes the kernel send a reset,
// which can destroy the answer on its way to the client (a 413 for a body it
// is still sending). So the sending side is shut first and input is read and
// dropped until the client closes or a short time is up.
void Conn::Linger() {
  if (phase_ == Phase::kClosed || phase_ == Phase::kLinger) return;
  if (tls_) {
    Close();
    return;
  }
  phase_ = Phase::kLinger;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    Close();
    return;
  }
  SetDeadline(2000);  // from the start of lingering, however the client trickles
  if (in_.size() < kReadChunk) in_.resize(kReadChunk);
  in_len_ = 0;
  LingerRead();
}

void Conn::LingerRead() {
  reading_ = true;
  auto self = shared_from_this();
  sock_.async_read_some(asio::buffer(in_.data(), in_.size()), [self](error_code ec, size_t) {
    self->reading_ = false;
    if (ec || self->phase_ != Phase::kLinger) {
      self->Close();
      return;
    }
    self->LingerRead();
  });
}

void Conn::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  deadline_ = Clock::time_point::max();
  for (auto& p : foreign_waiters_) p.set_value(FALSE);
  foreign_waiters_.clear();
  if (raw_.timer) raw_.timer->cancel();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  // The connection may live on (a pending extension's session); its address
  // may connect again now.
  slot_.Release();
  // Filters still see the end of a request that was under way.
  if (site_ >= 0 && !resp_.end_done && !flt_.runs.empty()) {
    resp_.end_done = true;
    Notify(SF_NOTIFY_END_OF_REQUEST, nullptr, 0, nullptr);
  }
  out_.clear();
  out_bytes_ = 0;
  // A pending extension learns that the client is gone instead of waiting
  // for completions that will never come (its session holds the connection).
  if (ext_.pending && ext_.active) {
    auto self = shared_from_this();
    if (fd_wait_.cb != nullptr) {
      const uint64_t seq = fd_wait_.seq;
      asio::post(w_->ctx, [self, seq] { self->FdWaitDone(seq, HSE_NB_FD_ABORTED); });
    } else if (ext_.io_cb != nullptr && (ext_.async_writes > 0 || resp_.child_active)) {
      ext_.async_writes = 0;
      asio::post(w_->ctx, [self] { self->CallIoCompletion(0, ERROR_NO_DATA); });
    }
  }
}

}  // namespace nb::web::host
