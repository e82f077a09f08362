// The wildcard extension's session: the call into the extension, what it
// writes and how that answer is framed, the requests it hands back to the
// host (HSE_REQ_EXEC_URL), and its waits for descriptors of its own
// (HSE_REQ_NB_WAIT_FD) with the watch on the client meanwhile.
#include "webhost/conn.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/diag.h"
#include "webhost/http_util.h"

namespace nb::web::host {

namespace {

constexpr size_t kMaxExtHead = 16384;  // extension's own response head we look into

}  // namespace

void Conn::CallExtension() {
  SiteRuntime& site = *srv_->sites[static_cast<size_t>(site_)];
  ext_.mod = site.ext;
  ext_.active = true;
  std::memset(&ext_.ecb, 0, sizeof ext_.ecb);
  ext_.method = req_.method;
  ext_.query = req_.query;
  ext_.path = req_.url;
  ext_.translated = req_.physical_path;
  const Header* ct = FindHeader(req_.headers, "Content-Type");
  ext_.ctype = ct != nullptr ? ct->value : std::string();
  ext_.ecb.cbSize = sizeof ext_.ecb;
  ext_.ecb.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  ext_.ecb.ConnID = this;
  ext_.ecb.dwHttpStatusCode = 200;
  ext_.ecb.lpszMethod = ext_.method.data();
  ext_.ecb.lpszQueryString = ext_.query.data();
  ext_.ecb.lpszPathInfo = ext_.path.data();
  ext_.ecb.lpszPathTranslated = ext_.translated.data();
  ext_.ecb.cbTotalBytes = static_cast<DWORD>(body_.size());
  ext_.ecb.cbAvailable = static_cast<DWORD>(std::min<size_t>(body_.size(), HSE_PREREAD_MAX));
  ext_.ecb.lpbData = reinterpret_cast<LPBYTE>(body_.data());
  ext_.ecb.lpszContentType = ext_.ctype.data();
  ext_.ecb.GetServerVariable = &Conn::EGetServerVariable;
  ext_.ecb.WriteClient = &Conn::EWriteClient;
  ext_.ecb.ReadClient = &Conn::EReadClient;
  ext_.ecb.ServerSupportFunction = &Conn::EServerSupport;
  ext_.read_pos = ext_.ecb.cbAvailable;
  ext_.self = shared_from_this();
  ext_.pending = true;  // until the call returns something other than pending
  EnterExt();
  ext_.in_call = true;
  DWORD rc = ext_.mod->proc(&ext_.ecb);
  ext_.in_call = false;
  LeaveExt();
  ext_.returned = true;
  const bool run_child = std::exchange(ext_.child_deferred, false);
  if (rc == HSE_STATUS_PENDING) {
    if (run_child) {
      // The handed-back request is served now that the call has returned,
      // without another trip through the event loop.
      if (phase_ == Phase::kHandle && resp_.child_active) ServeStatic();
      return;
    }
    if (phase_ == Phase::kHandle && !resp_.child_active && out_.empty()) SetDeadline(0);
    return;  // HSE_REQ_DONE_WITH_SESSION ends it (maybe already has)
  }
  if (run_child) PostChild();
  if (!ext_.pending) return;  // DONE_WITH_SESSION came in during the call
  ExtensionFinished(rc);
}

void Conn::ExtensionFinished(DWORD status) {
  if (!ext_.pending) return;
  ext_.pending = false;
  auto keep_self = std::move(ext_.self);
  if (phase_ == Phase::kClosed) return;
  if (status == HSE_STATUS_ERROR && resp_.sent_bytes == 0 && !resp_.child_active) {
    ext_.active = false;
    SendError(500);
    return;
  }
  if (status == HSE_STATUS_SUCCESS_AND_KEEP_CONN) ext_.keep = true;
  // An extension that ends without answering and without keeping the
  // connection drops it: the client must not wait for the idle time-out.
  // (An answer the server produced for the extension, such as the one of
  // HSE_REQ_EXEC_URL, counts even when filters swallowed every byte of it.)
  if (!ext_.out.raw_seen && !resp_.head_sent && resp_.sent_bytes == 0 && !resp_.child_active && !ext_.keep) {
    close_after_ = true;
  }
  // Whether the connection can carry another request after this answer: an
  // answer of our own making (static files) is framed; an extension's own
  // bytes count only when their length matched what they announced; an answer
  // that filters swallowed entirely is the filters' to frame.
  if (ext_.out.raw_seen) {
    // An answer that has no body (to HEAD, or 1xx/204/304) is whole with its head.
    const unsigned st = resp_.log_status != 0 ? resp_.log_status : ext_.ecb.dwHttpStatusCode;
    const bool no_body = EqualsNoCase(req_.method, "HEAD") || st == 204 || st == 304 || (st >= 100 && st < 200);
    bool framed = (ext_.out.chunked && ext_.out.tail == "0\r\n\r\n") ||
                  (ext_.out.head_done && ext_.out.body_expect >= 0 &&
                   ext_.out.body_seen == static_cast<uint64_t>(ext_.out.body_expect)) ||
                  (ext_.out.head_done && no_body && ext_.out.body_seen == 0);
    if (resp_.wire_from_response == 0) framed = true;
    if (!framed || !ext_.keep) close_after_ = true;
  }
  if (resp_.log_status == 0) resp_.log_status = ext_.ecb.dwHttpStatusCode != 0 ? ext_.ecb.dwHttpStatusCode : 200;
  resp_.handler_done = true;
  MaybeComplete();
  if (phase_ == Phase::kFinishing) Flush();
}

void Conn::TrackExtOutput(std::string_view data) {
  ext_.out.raw_seen = true;
  if (!ext_.out.head_done) {
    const size_t before = ext_.out.head.size();
    size_t room = kMaxExtHead - std::min(kMaxExtHead, before);
    ext_.out.head.append(data.substr(0, room));
    size_t end = ext_.out.head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (ext_.out.head.size() >= kMaxExtHead) ext_.out.head_done = true;  // unknown framing
      return;
    }
    ext_.out.head_done = true;
    size_t head_len = end + 4;
    std::vector<Header> hs;
    size_t first_eol = ext_.out.head.find("\r\n");
    std::string_view status_line(ext_.out.head.data(), first_eol);
    if (status_line.size() > 12 && status_line.substr(0, 5) == "HTTP/") {
      resp_.log_status = static_cast<unsigned>(std::atoi(std::string(status_line.substr(9, 3)).c_str()));
    }
    ParseHeaderBlock(std::string_view(ext_.out.head).substr(first_eol + 2, head_len - first_eol - 2), &hs,
                     256);
    const Header* cl = FindHeader(hs, "Content-Length");
    if (cl != nullptr) ext_.out.body_expect = std::atoll(cl->value.c_str());
    const Header* te = FindHeader(hs, "Transfer-Encoding");
    ext_.out.chunked = te != nullptr && EqualsNoCase(te->value, "chunked");
    uint64_t head_in_data = head_len > before ? head_len - before : 0;
    ext_.out.body_seen += data.size() - std::min<uint64_t>(data.size(), head_in_data);
    return;
  }
  ext_.out.body_seen += data.size();
}

BOOL Conn::ExtWrite(const void* buf, DWORD len, DWORD flags) {
  if (phase_ != Phase::kHandle || !ext_.active) {
    errno = ERROR_NO_DATA;
    return FALSE;
  }
  if (out_bytes_ + len > srv_->opt.write_queue_limit) {
    errno = ERROR_BUSY;
    return FALSE;
  }
  if (resp_.aborted) {
    errno = ERROR_NO_DATA;
    return FALSE;
  }
  std::string data(static_cast<const char*>(buf), len);
  if (!resp_.head_sent) {
    TrackExtOutput(data);
  } else {
    ext_.out.raw_seen = true;
    ext_.out.body_seen += len;
  }
  ext_.out.tail.append(data, data.size() > 5 ? data.size() - 5 : 0, 5);
  if (ext_.out.tail.size() > 5) ext_.out.tail.erase(0, ext_.out.tail.size() - 5);
  std::function<void()> done;
  if ((flags & HSE_IO_ASYNC) != 0) {
    auto self = shared_from_this();
    ++ext_.async_writes;
    done = [self, len] {
      if (self->ext_.async_writes > 0) --self->ext_.async_writes;
      self->CallIoCompletion(len, 0);
    };
  }
  EmitRaw(std::move(data), std::move(done));
  if (ext_.depth == 0) Flush();
  return TRUE;
}

BOOL Conn::ExtSendHeader(std::string_view status, std::string_view headers, bool keep) {
  if (resp_.head_sent || phase_ != Phase::kHandle) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  unsigned code = 200;
  if (status.size() >= 3) {
    code = static_cast<unsigned>(std::atoi(std::string(status.substr(0, 3)).c_str()));
    if (code < 100 || code > 999) code = 200;
  }
  std::vector<Header> hs;
  ParseHeaderBlock(headers, &hs, srv_->opt.max_header_count);
  ext_.keep = keep;
  const Header* cl = FindHeader(hs, "Content-Length");
  const Header* te = FindHeader(hs, "Transfer-Encoding");
  bool chunked = te != nullptr && EqualsNoCase(te->value, "chunked");
  uint64_t len = cl != nullptr ? static_cast<uint64_t>(std::atoll(cl->value.c_str())) : 0;
  ext_.ecb.dwHttpStatusCode = code;
  ext_.out.raw_seen = true;
  ext_.out.head_done = true;
  ext_.out.body_expect = cl != nullptr ? static_cast<int64_t>(len) : -1;
  // A chunked body is framed by the extension itself; the connection is kept
  // when its last chunk arrived.
  ext_.out.chunked = chunked;
  SendHead(code, std::move(hs), len, cl != nullptr, chunked);
  if (ext_.depth == 0) Flush();
  return TRUE;
}

BOOL Conn::ExtExecUrl(const HSE_EXEC_URL_INFO* info) {
  if (resp_.child_active || resp_.head_sent || resp_.sent_bytes > 0 || phase_ != Phase::kHandle) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (info != nullptr && info->pszMethod != nullptr) req_.method = info->pszMethod;
  if (info != nullptr && info->pszUrl != nullptr) {
    std::string_view u = info->pszUrl;
    size_t q = u.find('?');
    std::string decoded;
    std::string norm;
    if (PercentDecodePath(u.substr(0, q), &decoded) != 1 || NormalizePath(decoded, &norm) != 1) {
      errno = ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    req_.url = norm;
    if (q != std::string_view::npos) req_.query = std::string(u.substr(q + 1));
    req_.physical_path = srv_->sites[static_cast<size_t>(site_)]->cfg.root + req_.url;
  }
  resp_.child_active = true;
  resp_.producer_done = false;
  // The child runs after the extension's call has returned: CallExtension
  // starts it when the call came from inside its call of the extension.
  if (ext_.in_call && OnOwnThread()) {
    ext_.child_deferred = true;
    return TRUE;
  }
  PostChild();
  return TRUE;
}

void Conn::PostChild() {
  auto self = shared_from_this();
  asio::post(w_->ctx, [self] {
    if (self->phase_ != Phase::kHandle || !self->resp_.child_active) return;
    self->ServeStatic();
  });
}

BOOL Conn::ExtWaitFd(const HSE_NB_WAIT_FD_INFO* info) {
  if (info == nullptr || info->fd < 0 || info->pfnReady == nullptr ||
      (info->dwEvents != HSE_NB_FD_READ && info->dwEvents != HSE_NB_FD_WRITE) || !ext_.pending ||
      fd_wait_.cb != nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (phase_ == Phase::kClosed) {
    errno = ERROR_NO_DATA;
    return FALSE;
  }
  auto& slot = w_->ext_fds[info->fd];
  if (!slot) {
    auto d = std::make_unique<asio::posix::stream_descriptor>(w_->ctx);
    error_code ec;
    d->assign(info->fd, ec);
    if (ec) {
      w_->ext_fds.erase(info->fd);
      ReportError(20090, kReportDebug, nullptr, ec.message().c_str());
      errno = ec.value() != 0 ? ec.value() : ERROR_INVALID_PARAMETER;
      return FALSE;
    }
    slot = std::move(d);
  }
  fd_wait_.cb = info->pfnReady;
  fd_wait_.ctx = info->pContext;
  fd_wait_.fd = info->fd;
  const uint64_t seq = ++fd_wait_.seq;
  auto self = shared_from_this();
  slot->async_wait(info->dwEvents == HSE_NB_FD_READ ? asio::posix::stream_descriptor::wait_read
                                                    : asio::posix::stream_descriptor::wait_write,
                   [self, seq](error_code ec) {
                     if (ec == asio::error::operation_aborted) return;
                     self->FdWaitDone(seq, HSE_NB_FD_READY);
                   });
  fd_wait_.swept = 0;
  if (info->dwTimeoutMs != 0) {
    if (!fd_wait_.timer) fd_wait_.timer = std::make_unique<asio::steady_timer>(w_->ctx);
    fd_wait_.timer->expires_after(std::chrono::milliseconds(info->dwTimeoutMs));
    fd_wait_.timer->async_wait([self, seq](error_code ec) {
      if (!ec) self->FdWaitDone(seq, HSE_NB_FD_TIMEOUT);
    });
  }
  return TRUE;
}

void Conn::FdWaitDone(uint64_t seq, DWORD result) {
  if (seq != fd_wait_.seq || fd_wait_.cb == nullptr) return;
  PFN_HSE_NB_FD_READY cb = std::exchange(fd_wait_.cb, nullptr);
  void* cb_ctx = std::exchange(fd_wait_.ctx, nullptr);
  ++fd_wait_.seq;  // whatever of this wait is still under way is stale now
  if (result != HSE_NB_FD_TIMEOUT && fd_wait_.timer) fd_wait_.timer->cancel();
  if (result != HSE_NB_FD_READY) {
    auto it = w_->ext_fds.find(fd_wait_.fd);
    if (it != w_->ext_fds.end()) {
      error_code ec;
      it->second->cancel(ec);
    }
  }
  fd_wait_.fd = -1;
  if (!ext_.active) return;
  EnterExt();
  cb(&ext_.ecb, cb_ctx, result);
  LeaveExt();
}

// While a session waits for another server, nothing reads from the client:
// without a look at its socket a client that gave up would go unnoticed
// until the other server answers (or never). A plain connection is watched
// for its end; bytes of a pipelined request end the watch (the end of the
// connection then shows when the answer is written). Not for TLS, whose
// socket carries records the TLS layer must read. The watch starts only for
// waits that outlast a sweep: a read wait left queued on the socket makes
// the reactor re-register it when the next request is read.
void Conn::WatchClient() {
  if (tls_ || fd_wait_.client_watch || reading_ || phase_ != Phase::kHandle) return;
  fd_wait_.client_watch = true;
  auto self = shared_from_this();
  sock_.async_wait(tcp::socket::wait_read, [self](error_code ec) {
    self->fd_wait_.client_watch = false;
    if (ec == asio::error::operation_aborted || self->phase_ != Phase::kHandle) return;
    char b;
    const ssize_t n = ::recv(self->sock_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      self->Close();
      return;
    }
    if (n < 0 && self->fd_wait_.cb != nullptr) self->WatchClient();  // woken for nothing
  });
}

BOOL Conn::ExtForgetFd(int fd) {
  auto it = w_->ext_fds.find(fd);
  if (it == w_->ext_fds.end()) {
    errno = ERROR_INVALID_INDEX;
    return FALSE;
  }
  if (fd == fd_wait_.fd && fd_wait_.cb != nullptr) {
    errno = ERROR_BUSY;  // forget it after its wait has ended
    return FALSE;
  }
  it->second->release();
  w_->ext_fds.erase(it);
  return TRUE;
}

}  // namespace nb::web::host
