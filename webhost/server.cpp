// The connection state machine. Everything that touches Asio or Beast lives in
// this one translation unit to keep the build fast; the request-independent
// pieces (sites, static files, server variables, modules) are plain code
// elsewhere.
//
// Threading: one io_context per I/O thread, each run by exactly one thread; a
// connection lives on the context that accepted it, so its state needs no lock.
// Module calls from other threads (a pending extension finishing later) are
// posted to the connection's context.
#include "webhost/server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "common/diag.h"
#include "common/machine_root.h"
#include "webhost/access_log.h"
#include "webhost/http_util.h"
#include "webhost/isapi.h"
#include "webhost/modules.h"
#include "webhost/request.h"
#include "webhost/request_parser.h"
#include "webhost/sites.h"
#include "webhost/static_file.h"

namespace nb::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kLowWater = 256 * 1024;    // produce more body below this many queued bytes
constexpr size_t kMaxGather = 16;
constexpr size_t kMaxAllocPerRequest = 16u * 1024 * 1024;  // AllocMem total
constexpr size_t kMaxResponseEdits = 64;                     // SF_REQ_NB_SET_RESPONSE_HEADER
constexpr size_t kAllocBlock = 2048;  // AllocMem served without the heap, per connection
constexpr uint32_t kMaxRedeliverMs = 60000;
constexpr size_t kMaxExtHead = 16384;       // extension's own response head we look into
constexpr int kStopGraceMs = 5000;          // how long a stop waits for requests under way

// The web host's own run files live apart from root's run folder: once the
// workers run as another user, this folder is theirs.
std::string RunDir() { return ServiceRunDir() + "/webhost"; }

}  // namespace

std::string PidFilePath() { return RunDir() + "/nbwebhost.pid"; }
std::string PortsFilePath() { return RunDir() + "/nbwebhost.ports"; }

namespace {

// ------------------------------------------------------------------ shared state

struct SiteRuntime {
  SiteConfig cfg;
  UniqueFd root_fd;
  std::vector<const FilterModule*> filters;  // in notification order
  const ExtensionModule* ext = nullptr;
  std::unique_ptr<AccessLog> log;
  std::string log_name;  // "W3SVC<id>"
};

class Conn;

struct Worker {
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Descriptors of extensions are theirs to close: let go without closing.
  ~Worker() {
    for (auto& [fd, d] : ext_fds) d->release();
  }
  std::list<Conn*> conns;  // for the time-out sweep; declared before ctx (destroyed after it)
  asio::io_context ctx{1};
  // Extensions' own descriptors (HSE_REQ_NB_WAIT_FD), registered with this
  // thread's reactor once and kept until HSE_REQ_NB_FORGET_FD; declared after
  // ctx so they go before it.
  std::unordered_map<int, std::unique_ptr<asio::posix::stream_descriptor>> ext_fds;
  std::unique_ptr<asio::steady_timer> sweep;
  time_t date_sec = 0;
  char date[30] = {};
  time_t lm_sec = -1;  // the last Last-Modified value formatted
  char lm[30] = {};
  std::thread thread;
};

thread_local Worker* t_worker = nullptr;

struct Listener {
  std::unique_ptr<tcp::acceptor> acceptor;
  bool secure = false;
  std::shared_ptr<ssl::context> tls;  // the first secure site's; the default
  // Certificates of further sites on this port, chosen by the name the client
  // asks for (SNI).
  std::vector<std::pair<std::string, std::shared_ptr<ssl::context>>> by_host;
  std::string ip;
  uint16_t port = 0;
  std::unique_ptr<asio::steady_timer> retry;  // accept back-off
  tcp::endpoint peer;  // of the accept under way (one at a time)
};

// Live connections per client address, shared by the accepting and the
// closing threads: one hash look-up under the lock at each end.
using AddrKey = std::array<uint8_t, 16>;  // IPv4 as v4-mapped IPv6

struct AddrKeyHash {
  size_t operator()(const AddrKey& k) const noexcept {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) ^ b ^ (b >> 29));
  }
};

struct AddrLimit {
  std::mutex mu;
  std::unordered_map<AddrKey, uint32_t, AddrKeyHash> count;  // only addresses with connections
  std::atomic<int64_t> last_report{0};  // steady seconds of the last refusal reported
  std::atomic<uint64_t> refused{0};     // refusals since then
};

// One connection's place in its address's count, given back once.
class AddrSlot {
 public:
  AddrSlot() = default;
  AddrSlot(AddrLimit* lim, const AddrKey& key) : lim_(lim), key_(key) {}
  AddrSlot(AddrSlot&& o) noexcept : lim_(std::exchange(o.lim_, nullptr)), key_(o.key_) {}
  AddrSlot& operator=(AddrSlot&& o) noexcept {
    if (this != &o) {
      Release();
      lim_ = std::exchange(o.lim_, nullptr);
      key_ = o.key_;
    }
    return *this;
  }
  ~AddrSlot() { Release(); }
  void Release() {
    if (lim_ == nullptr) return;
    std::lock_guard<std::mutex> lock(lim_->mu);
    auto it = lim_->count.find(key_);
    if (it != lim_->count.end() && --it->second == 0) lim_->count.erase(it);
    lim_ = nullptr;
  }

 private:
  AddrLimit* lim_ = nullptr;
  AddrKey key_{};
};

struct Server {
  ServerOptions opt;
  AddrLimit per_addr;  // before workers: connections give their places back as they go
  std::vector<SiteConfig> configs;  // routing view, ports filled in after binding
  std::vector<std::unique_ptr<SiteRuntime>> sites;
  ModuleSet modules;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::atomic<size_t> next_worker{0};
  std::atomic<bool> stopping{false};
  std::atomic<int> live{0};  // connections that exist
};

const char* DateNow(Worker* w) {
  time_t now = ::time(nullptr);
  if (now != w->date_sec) {
    w->date_sec = now;
    FormatHttpDate(now, w->date);
  }
  return w->date;
}

// ------------------------------------------------------------------ connection

struct OutChunk {
  std::string data;
  std::shared_ptr<UniqueFd> file;  // sendfile source when set
  uint64_t off = 0;
  uint64_t len = 0;
  std::function<void()> done;  // runs once everything before it has been sent
};

struct RawItem {
  std::string data;
  std::function<void()> done;
};

struct FilterRun {
  HTTP_FILTER_CONTEXT pfc;
  const FilterModule* mod = nullptr;
  uint32_t enabled = 0;
  uint32_t response_from_status = 0;  // SF_REQ_NB_RESPONSE_NOTIFY_FROM_STATUS; 0: every status
  Conn* conn = nullptr;
};

enum class Phase { kHead, kBody, kHandle, kFinishing, kLinger, kClosed };

// Result of handing one notification to the filter chain.
enum NotifyResult { kGoOn = 0, kFinish = 1, kError = 2, kPaused = 3 };

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server* srv, Worker* w, tcp::socket sock, Listener* l, const tcp::endpoint& peer,
       AddrSlot slot)
      : srv_(srv), w_(w), sock_(std::move(sock)), listener_(l), peer_(peer), slot_(std::move(slot)) {
    it_ = w_->conns.insert(w_->conns.end(), this);
    srv_->live.fetch_add(1);
  }
  ~Conn() {
    w_->conns.erase(it_);
    srv_->live.fetch_sub(1);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Start();
  // At stop: a connection waiting for its next request goes now; one with a
  // request under way closes once it is answered.
  void CloseIfIdle() {
    if (phase_ == Phase::kHead && in_len_ == 0) Close();
  }
  void CheckDeadline(Clock::time_point now) {
    if (deadline_ <= now) {
      deadline_ = Clock::time_point::max();
      Close();
      return;
    }
    if (phase_ == Phase::kBody) CheckBodyRate(now);
    // A session that has waited for another server since the last sweep
    // starts looking out for its client (most waits end well before).
    if (fd_cb_ != nullptr && fd_wait_swept_++ > 0) WatchClient();
  }

  // Module interface trampolines (static so they fit the C function pointers).
  static BOOL FGetServerVariable(PHTTP_FILTER_CONTEXT, LPSTR, LPVOID, LPDWORD);
  static BOOL FAddResponseHeaders(PHTTP_FILTER_CONTEXT, LPSTR, DWORD);
  static BOOL FWriteClient(PHTTP_FILTER_CONTEXT, LPVOID, LPDWORD, DWORD);
  static LPVOID FAllocMem(PHTTP_FILTER_CONTEXT, DWORD, DWORD);
  static BOOL FServerSupport(PHTTP_FILTER_CONTEXT, enum SF_REQ_TYPE, PVOID, ULONG_PTR, ULONG_PTR);
  static BOOL HGetHeader(PHTTP_FILTER_CONTEXT, LPSTR, LPVOID, LPDWORD);
  BOOL FillRequestInfo(PHTTP_FILTER_CONTEXT pfc, HTTP_FILTER_NB_REQUEST_INFO* info);
  static BOOL HSetHeader(PHTTP_FILTER_CONTEXT, LPSTR, LPSTR);
  static BOOL HAddHeader(PHTTP_FILTER_CONTEXT, LPSTR, LPSTR);
  static BOOL EGetServerVariable(HCONN, LPSTR, LPVOID, LPDWORD);
  static BOOL EWriteClient(HCONN, LPVOID, LPDWORD, DWORD);
  static BOOL EReadClient(HCONN, LPVOID, LPDWORD);
  static BOOL EServerSupport(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD);

 private:
  static Conn* FromPfc(PHTTP_FILTER_CONTEXT pfc) {
    return pfc != nullptr && pfc->ServerContext != nullptr
               ? static_cast<FilterRun*>(pfc->ServerContext)->conn
               : nullptr;
  }
  bool OnOwnThread() const { return t_worker == w_; }

  // reading
  void BeginRequest();
  void ReadMore();
  void OnRead(error_code ec, size_t n);
  void ParseInput();
  void OnHeaderDone();
  void OnBodyDone();
  void CheckBodyRate(Clock::time_point now);
  void CutSlowBody();
  bool DecodeTarget();  // raw_url -> url and query; answers and false when unusable
  void SendError(unsigned status, std::string_view extra_headers = {});

  // pipeline
  int Notify(uint32_t type, void* data, size_t start, size_t* paused_at);
  void Dispatch();
  void ServeStatic();
  void CallExtension();
  void ExtensionFinished(DWORD status);
  void SendHead(unsigned status, std::vector<Header> headers, uint64_t content_length,
                bool has_length, bool chunked);
  void EmitRaw(std::string data, std::function<void()> done = {});
  void RunRaw();
  void Pump();
  void MaybeComplete();
  void EndOfRequest();
  void WriteAccessLine();
  void FinishRequest();
  void AbortResponse(bool send_500);

  // writing
  void Queue(std::string data, std::function<void()> done = {});
  void Flush();
  void OnWritten(error_code ec, size_t n);
  void DoSendfile();
  void Close();
  void Linger();
  void LingerRead();
  void SetDeadline(int ms) {
    deadline_ = ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
  }

  // extension helpers
  BOOL ExtWrite(const void* buf, DWORD len, DWORD flags);
  BOOL ExtSendHeader(std::string_view status, std::string_view headers, bool keep);
  BOOL ExtExecUrl(const HSE_EXEC_URL_INFO* info);
  void PostChild();
  BOOL ExtWaitFd(const HSE_NB_WAIT_FD_INFO* info);
  BOOL ExtForgetFd(int fd);
  void FdWaitDone(uint64_t seq, DWORD result);
  void WatchClient();
  void TrackExtOutput(std::string_view data);
  // Output an extension produces while the host has called into it is sent
  // when the call returns, so a head and a body written one after the other
  // leave in one write.
  void EnterExt() { ++ext_depth_; }
  void LeaveExt() {
    if (--ext_depth_ == 0 && phase_ != Phase::kClosed && !out_.empty()) Flush();
  }
  void CallIoCompletion(DWORD bytes, DWORD error) {
    if (io_cb_ == nullptr || !ext_active_) return;
    EnterExt();
    io_cb_(&ecb_, io_ctx_, bytes, error);
    LeaveExt();
  }

  template <class F>
  void AsyncRead(asio::mutable_buffer b, F&& f) {
    if (tls_) {
      tls_->async_read_some(b, std::forward<F>(f));
    } else {
      sock_.async_read_some(b, std::forward<F>(f));
    }
  }
  template <class B, class F>
  void AsyncWrite(const B& bufs, F&& f) {
    if (tls_) {
      asio::async_write(*tls_, bufs, std::forward<F>(f));
    } else {
      asio::async_write(sock_, bufs, std::forward<F>(f));
    }
  }

  Server* srv_;
  Worker* w_;
  tcp::socket sock_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  Listener* listener_;
  tcp::endpoint peer_;  // as accept gave it
  AddrSlot slot_;       // given back when the socket closes
  std::list<Conn*>::iterator it_;
  Clock::time_point deadline_ = Clock::time_point::max();
  // Body rate: bytes read since the current window began.
  Clock::time_point rate_from_;
  uint64_t rate_bytes_ = 0;
  bool rate_cut_ = false;  // the sweep cancelled the read to answer 408
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  std::string local_ip_;
  uint16_t local_port_ = 0;

  // input
  std::vector<char> in_;
  size_t in_len_ = 0;
  bool reading_ = false;
  std::optional<ReqParser> parser_;
  Phase phase_ = Phase::kHead;

  // output
  std::deque<OutChunk> out_;
  size_t out_bytes_ = 0;
  bool writing_ = false;
  size_t gathered_ = 0;
  std::unique_ptr<asio::steady_timer> timer_;  // filter re-delivery
  std::vector<std::promise<BOOL>> foreign_waiters_;
  std::shared_ptr<Conn> self_;  // held while an extension session is pending

  // the current request
  RequestInfo req_;
  std::string body_;
  bool keep_alive_ = true;
  bool close_after_ = false;
  int site_ = -1;
  std::vector<FilterRun> runs_;
  std::vector<std::unique_ptr<char[]>> allocs_;
  size_t alloc_total_ = 0;
  // Filter memory (AllocMem) of the request under way: first from this
  // block, kept for the connection's next requests, then from the heap.
  std::unique_ptr<char[]> alloc_block_;
  size_t alloc_block_used_ = 0;
  std::vector<Header> added_headers_;
  // SF_REQ_NB_SET_RESPONSE_HEADER edits in order, as "name\0value\0" each:
  // one buffer that keeps its capacity from request to request.
  std::string response_edits_;
  uint32_t response_edit_count_ = 0;
  uint32_t cur_notify_ = 0;
  std::vector<Header>* cur_headers_ = nullptr;  // request or response headers in a notification
  uint32_t redeliver_ms_ = 0;
  bool skip_wildcard_ = false;  // a filter found nothing for the extension to do
  Clock::time_point started_;
  unsigned log_status_ = 0;
  uint64_t sent_bytes_ = 0;  // bytes of this request that reached the queue
  uint64_t wire_from_response_ = 0;  // of those, bytes that came through the raw stage
  bool head_sent_ = false;
  bool handler_done_ = false;
  bool producer_done_ = true;
  bool end_done_ = false;
  bool child_active_ = false;
  std::shared_ptr<UniqueFd> file_;
  uint64_t file_off_ = 0;
  uint64_t file_left_ = 0;
  bool file_sendfile_ = false;
  std::deque<RawItem> raw_pending_;
  bool raw_busy_ = false;  // a chunk is inside the filter chain (possibly paused)
  HTTP_FILTER_RAW_DATA raw_cur_{};
  std::string raw_buf_;
  size_t raw_next_ = 0;
  std::function<void()> raw_done_;

  // extension session
  EXTENSION_CONTROL_BLOCK ecb_{};
  std::string ecb_method_, ecb_query_, ecb_path_, ecb_translated_, ecb_ctype_;
  const ExtensionModule* ext_ = nullptr;
  bool ext_active_ = false;
  bool ext_pending_ = false;
  bool ext_returned_ = false;
  bool ext_keep_ = false;
  bool ext_framed_ = false;
  PFN_HSE_IO_COMPLETION io_cb_ = nullptr;
  void* io_ctx_ = nullptr;
  uint32_t ext_async_writes_ = 0;  // HSE_IO_ASYNC writes whose completion is due
  int ext_depth_ = 0;
  bool ext_in_call_ = false;    // inside CallExtension's call of the extension
  bool child_deferred_ = false;  // HSE_REQ_EXEC_URL came during that call
  PFN_HSE_NB_FD_READY fd_cb_ = nullptr;  // the descriptor wait under way
  void* fd_ctx_ = nullptr;
  int fd_wait_fd_ = -1;
  uint64_t fd_wait_seq_ = 0;  // tells a stale completion from the wait under way
  std::unique_ptr<asio::steady_timer> fd_timer_;
  bool client_watch_ = false;  // looking for the client's end while a session waits
  uint32_t fd_wait_swept_ = 0;  // sweeps that found the descriptor wait under way
  size_t read_pos_ = 0;
  std::string ext_head_;
  bool ext_head_done_ = false;
  int64_t ext_body_expect_ = -1;
  uint64_t ext_body_seen_ = 0;
  bool ext_raw_seen_ = false;
  bool ext_chunked_ = false;
  std::string ext_tail_;  // last bytes the extension wrote (the end of a chunked body)
  bool aborted_ = false;
  std::vector<asio::const_buffer> gather_;
};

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
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(sock_, *listener_->tls);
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
  runs_.clear();
  allocs_.clear();
  alloc_block_used_ = 0;
  alloc_total_ = 0;
  added_headers_.clear();
  response_edits_.clear();
  response_edit_count_ = 0;
  cur_notify_ = 0;
  skip_wildcard_ = false;
  cur_headers_ = nullptr;
  log_status_ = 0;
  sent_bytes_ = 0;
  wire_from_response_ = 0;
  head_sent_ = false;
  handler_done_ = false;
  producer_done_ = true;
  end_done_ = false;
  child_active_ = false;
  file_.reset();
  file_left_ = 0;
  raw_pending_.clear();
  raw_busy_ = false;
  ext_ = nullptr;
  ext_active_ = ext_pending_ = ext_returned_ = ext_keep_ = ext_framed_ = false;
  io_cb_ = nullptr;
  io_ctx_ = nullptr;
  ext_async_writes_ = 0;
  read_pos_ = 0;
  ext_head_.clear();
  ext_head_done_ = false;
  ext_body_expect_ = -1;
  ext_body_seen_ = 0;
  ext_raw_seen_ = false;
  ext_chunked_ = false;
  ext_tail_.clear();
  aborted_ = false;
  rate_cut_ = false;
  // Idle connections keep no more than one read chunk.
  if (in_len_ == 0 && in_.size() > kReadChunk) std::vector<char>(kReadChunk).swap(in_);
  SetDeadline(in_len_ > 0 ? srv_->opt.header_timeout_ms : srv_->opt.idle_timeout_ms);
  if (in_len_ > 0) {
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
  if (rate_cut_ && phase_ == Phase::kBody) {
    CutSlowBody();
    return;
  }
  if (ec || phase_ == Phase::kClosed) {
    Close();
    return;
  }
  if (phase_ == Phase::kHead && in_len_ == 0 && n > 0) SetDeadline(srv_->opt.header_timeout_ms);
  if (phase_ == Phase::kBody) {
    SetDeadline(srv_->opt.body_timeout_ms);
    rate_bytes_ += n;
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
  in_len_ = 0;
  if (phase_ == Phase::kHead || phase_ == Phase::kBody) {
    req_.method = parser_ && !parser_->method.empty() ? parser_->method : "-";
  }
  phase_ = Phase::kHandle;
  log_status_ = status;
  std::string text(StatusText(status));
  std::string body = "<html><head><title>" + text + "</title></head><body><h1>" +
                     std::to_string(status) + " " + text + "</h1></body></html>\r\n";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + text +
                     "\r\nContent-Type: text/html\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nDate: " + DateNow(w_) +
                     "\r\nServer: nbwebhost/1.4\r\nConnection: close\r\n" +
                     std::string(extra_headers) + "\r\n";
  head_sent_ = true;
  handler_done_ = true;
  end_done_ = true;
  Queue(head + body);
  phase_ = Phase::kFinishing;
  Flush();
}

// ------------------------------------------------------------------ pipeline

void Conn::OnHeaderDone() {
  ReqParser& p = *parser_;
  started_ = Clock::now();
  req_.method = p.method;
  req_.raw_url = p.target;
  req_.version = p.version;
  req_.headers = std::move(p.fields);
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

  // Filters of the site that listen on this kind of port.
  uint32_t port_flag = listener_->secure ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT;
  runs_.reserve(site.filters.size());
  for (const FilterModule* m : site.filters) {
    if ((m->flags & port_flag) == 0) continue;
    FilterRun r;
    std::memset(&r.pfc, 0, sizeof r.pfc);
    r.mod = m;
    r.enabled = m->flags;
    r.conn = this;
    runs_.push_back(r);
  }
  for (FilterRun& r : runs_) {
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

  if (!DecodeTarget()) return;
  const std::string url_before = req_.raw_url;
  // Pre-processed headers: the filters may rewrite headers, method and URL.
  {
    HTTP_FILTER_PREPROC_HEADERS ph{};
    ph.GetHeader = &Conn::HGetHeader;
    ph.SetHeader = &Conn::HSetHeader;
    ph.AddHeader = &Conn::HAddHeader;
    cur_headers_ = &req_.headers;
    int r = Notify(SF_NOTIFY_PREPROC_HEADERS, &ph, 0, nullptr);
    cur_headers_ = nullptr;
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
        sent_bytes_ = 0;  // not part of the answer
      }
      Flush();
    }
    phase_ = Phase::kBody;
    parser_->eager(true);
    SetDeadline(srv_->opt.body_timeout_ms);
    rate_from_ = Clock::now();
    rate_bytes_ = in_len_;  // what came with the header counts for the first window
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
  if (o.body_min_rate == 0 || rate_cut_) return;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - rate_from_).count();
  if (ms < o.body_rate_window_ms) return;
  if (rate_bytes_ * 1000 >= uint64_t{o.body_min_rate} * static_cast<uint64_t>(ms)) {
    rate_from_ = now;
    rate_bytes_ = 0;
    return;
  }
  rate_cut_ = true;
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
  rate_cut_ = false;
  if (sent_bytes_ > 0) {
    // A filter has already written: a 408 after it would garble the answer.
    log_status_ = 408;
    WriteAccessLine();
    Close();
    return;
  }
  SendError(408);
  if (phase_ != Phase::kClosed) WriteAccessLine();
}

int Conn::Notify(uint32_t type, void* data, size_t start, size_t* paused_at) {
  const bool was_closed = phase_ == Phase::kClosed;
  for (size_t i = start; i < runs_.size(); ++i) {
    FilterRun& r = runs_[i];
    if ((r.enabled & type) == 0) continue;
    if (type == SF_NOTIFY_SEND_RESPONSE && r.response_from_status != 0 &&
        static_cast<const HTTP_FILTER_SEND_RESPONSE*>(data)->HttpStatus < r.response_from_status) {
      // The filter has nothing to do for a response of this status.
      r.enabled &= ~(SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST);
      continue;
    }
    cur_notify_ = type;
    redeliver_ms_ = 0;
    DWORD rc = r.mod->proc(&r.pfc, type, data);
    cur_notify_ = 0;
    if (!was_closed && phase_ == Phase::kClosed) return kFinish;
    if (redeliver_ms_ > 0 && paused_at != nullptr) {
      *paused_at = i;
      return kPaused;
    }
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

void Conn::AbortResponse(bool send_500) {
  // A filter ended the request: nothing more of the server's answer goes out.
  close_after_ = true;
  aborted_ = true;
  if (send_500 && sent_bytes_ == 0) {
    SendError(500);
    return;
  }
  if (log_status_ == 0) log_status_ = 200;
  file_.reset();
  file_left_ = 0;
  producer_done_ = true;
  raw_pending_.clear();
  raw_busy_ = false;
  handler_done_ = true;
  child_active_ = false;
  if (ext_pending_) {
    // The session stays valid until the extension says it is done; its
    // writes fail from now on.
  }
  MaybeComplete();
}

void Conn::Dispatch() {
  SiteRuntime& site = *srv_->sites[static_cast<size_t>(site_)];
  if (site.ext != nullptr && !child_active_ && !(skip_wildcard_ && body_.empty())) {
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
    producer_done_ = true;
    if (!child_active_) handler_done_ = true;
    MaybeComplete();
    return;
  }
  // The physical path from URL mapping must still lie under the root.
  std::string rel;
  const std::string& root = site.cfg.root;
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
  auto finish_simple = [&](unsigned status, std::vector<Header> hs) {
    std::string text(StatusText(status));
    std::string body = "<html><head><title>" + text + "</title></head><body><h1>" +
                       std::to_string(status) + " " + text + "</h1></body></html>\r\n";
    hs.push_back({"Content-Type", "text/html"});
    SendHead(status, std::move(hs), body.size(), true, false);
    if (!head) EmitRaw(std::move(body));
    producer_done_ = true;
    if (!child_active_) handler_done_ = true;
    MaybeComplete();
  };
  if (t.status == 301) {
    std::string loc = req_.url + "/";
    if (!req_.query.empty()) loc += "?" + req_.query;
    finish_simple(301, {{"Location", loc}});
    return;
  }
  if (t.status != 200) {
    finish_simple(t.status, {});
    return;
  }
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
    time_t since = ParseHttpDate(ims->value);
    if (since >= 0 && t.mtime <= since) {
      SendHead(304, std::move(hs), 0, false, false);
      producer_done_ = true;
      if (!child_active_) handler_done_ = true;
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
    bool range_ok = if_range == nullptr || ParseHttpDate(if_range->value) == t.mtime;
    int rr = range_ok ? ParseByteRange(range->value, t.size, &first, &len) : 0;
    if (rr < 0) {
      hs.push_back({"Content-Range", "bytes */" + std::to_string(t.size)});
      SendHead(416, std::move(hs), 0, true, false);
      producer_done_ = true;
      if (!child_active_) handler_done_ = true;
      MaybeComplete();
      return;
    }
    if (rr == 1) {
      status = 206;
      hs.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                         std::to_string(first + len - 1) + "/" +
                                         std::to_string(t.size)});
    } else {
      first = 0;
      len = t.size;
    }
  }
  SendHead(status, std::move(hs), len, true, false);
  if (aborted_ || phase_ == Phase::kClosed) return;
  if (head || len == 0) {
    producer_done_ = true;
    if (!child_active_) handler_done_ = true;
    MaybeComplete();
    return;
  }
  file_ = std::make_shared<UniqueFd>(std::move(t.fd));
  file_off_ = first;
  file_left_ = len;
  producer_done_ = false;
  bool raw_filters = false;
  for (const FilterRun& r : runs_) raw_filters |= (r.enabled & SF_NOTIFY_SEND_RAW_DATA) != 0;
  file_sendfile_ = !tls_ && !raw_filters && len >= srv_->opt.sendfile_min;
  Pump();
}

void Conn::Pump() {
  if (producer_done_ || phase_ == Phase::kClosed) return;
  if (aborted_) {
    producer_done_ = true;
    return;
  }
  if (file_sendfile_) {
    OutChunk c;
    c.file = file_;
    c.off = file_off_;
    c.len = file_left_;
    out_bytes_ += file_left_;
    sent_bytes_ += file_left_;
    wire_from_response_ += file_left_;
    out_.push_back(std::move(c));
    file_left_ = 0;
  }
  while (file_left_ > 0 && out_bytes_ < kLowWater && !raw_busy_) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(file_left_, kFileChunk));
    std::string buf(n, '\0');
    ssize_t got = ::pread(file_->get(), buf.data(), n, static_cast<off_t>(file_off_));
    if (got <= 0) {
      ReportError(20040, kReportDebug, nullptr, req_.physical_path.c_str());
      close_after_ = true;  // the length promised cannot be kept
      file_left_ = 0;
      break;
    }
    buf.resize(static_cast<size_t>(got));
    file_off_ += static_cast<uint64_t>(got);
    file_left_ -= static_cast<uint64_t>(got);
    EmitRaw(std::move(buf));
    if (phase_ == Phase::kClosed) return;
  }
  if (file_left_ == 0) {
    producer_done_ = true;
    file_.reset();
    if (!child_active_) handler_done_ = true;
  }
  Flush();
  MaybeComplete();
}

void Conn::SendHead(unsigned status, std::vector<Header> headers, uint64_t content_length,
                    bool has_length, bool chunked) {
  ResponseInfo resp;
  resp.status = status;
  resp.headers = std::move(headers);
  for (const Header& h : added_headers_) resp.headers.push_back(h);
  if (has_length) SetHeader(&resp.headers, "Content-Length", std::to_string(content_length));
  if (chunked) SetHeader(&resp.headers, "Transfer-Encoding", "chunked");
  // Added before the filters see the response, so a filter that removes or
  // rewrites it has the last word.
  if (FindHeader(resp.headers, "Server") == nullptr) resp.headers.push_back({"Server", "nbwebhost/1.4"});
  // Edits filters asked for ahead of time take the place of their own
  // SetHeader calls here, so they come before any send-response notification.
  for (size_t at = 0; at < response_edits_.size();) {
    const std::string_view name(response_edits_.data() + at);
    at += name.size() + 1;
    const std::string_view value(response_edits_.data() + at);
    at += value.size() + 1;
    SetHeader(&resp.headers, name, value);
  }
  HTTP_FILTER_SEND_RESPONSE sr{};
  sr.GetHeader = &Conn::HGetHeader;
  sr.SetHeader = &Conn::HSetHeader;
  sr.AddHeader = &Conn::HAddHeader;
  sr.HttpStatus = status;
  cur_headers_ = &resp.headers;
  int r = Notify(SF_NOTIFY_SEND_RESPONSE, &sr, 0, nullptr);
  cur_headers_ = nullptr;
  if (phase_ == Phase::kClosed) return;
  if (r != kGoOn) {
    AbortResponse(r == kError);
    return;
  }
  if (sr.HttpStatus >= 100 && sr.HttpStatus <= 999) resp.status = sr.HttpStatus;
  log_status_ = resp.status;
  const bool no_body = resp.status == 304 || resp.status == 204 || resp.status < 200 ||
                       EqualsNoCase(req_.method, "HEAD");
  if (!has_length && !chunked && !no_body) close_after_ = true;
  bool keep = keep_alive_ && !close_after_ && !srv_->stopping.load();
  std::string head;
  head.reserve(256);
  head += req_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(resp.status);
  head += ' ';
  head += StatusText(resp.status);
  head += "\r\n";
  for (const Header& h : resp.headers) {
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
  head_sent_ = true;
  EmitRaw(std::move(head));
}

void Conn::EmitRaw(std::string data, std::function<void()> done) {
  if (phase_ == Phase::kClosed || aborted_) return;
  raw_pending_.push_back({std::move(data), std::move(done)});
  RunRaw();
}

void Conn::RunRaw() {
  while (true) {
    if (phase_ == Phase::kClosed) return;
    if (!raw_busy_) {
      if (raw_pending_.empty()) break;
      RawItem item = std::move(raw_pending_.front());
      raw_pending_.pop_front();
      raw_buf_ = std::move(item.data);
      raw_done_ = std::move(item.done);
      raw_cur_.pvInData = raw_buf_.data();
      raw_cur_.cbInData = static_cast<DWORD>(raw_buf_.size());
      raw_cur_.cbInBuffer = static_cast<DWORD>(raw_buf_.size());
      raw_cur_.dwReserved = 0;
      raw_next_ = 0;
      raw_busy_ = true;
    }
    size_t paused_at = 0;
    int r = raw_cur_.cbInData == 0 && raw_buf_.empty() ? kGoOn
                                                       : Notify(SF_NOTIFY_SEND_RAW_DATA, &raw_cur_,
                                                                raw_next_, &paused_at);
    if (phase_ == Phase::kClosed) return;
    if (r == kPaused) {
      raw_next_ = paused_at;
      uint32_t ms = std::min(redeliver_ms_, kMaxRedeliverMs);
      if (!timer_) timer_ = std::make_unique<asio::steady_timer>(w_->ctx);
      timer_->expires_after(std::chrono::milliseconds(ms));
      auto self = shared_from_this();
      timer_->async_wait([self](error_code ec) {
        if (ec || self->phase_ == Phase::kClosed) return;
        self->RunRaw();
        self->Flush();
        self->Pump();
        self->MaybeComplete();
      });
      return;
    }
    raw_busy_ = false;
    if (r != kGoOn) {
      raw_done_ = nullptr;
      AbortResponse(r == kError);
      return;
    }
    if (raw_cur_.cbInData > 0 && raw_cur_.pvInData != nullptr) {
      std::string out;
      if (raw_cur_.pvInData == raw_buf_.data() && raw_cur_.cbInData <= raw_buf_.size()) {
        raw_buf_.resize(raw_cur_.cbInData);
        out = std::move(raw_buf_);
      } else {
        out.assign(static_cast<const char*>(raw_cur_.pvInData), raw_cur_.cbInData);
      }
      wire_from_response_ += out.size();
      Queue(std::move(out));
    }
    if (raw_done_) Queue(std::string(), std::move(raw_done_));
    raw_done_ = nullptr;
  }
  // The caller flushes once it has produced all it can: head and body then
  // leave in one write.
}

void Conn::MaybeComplete() {
  if (phase_ != Phase::kHandle) return;
  if (raw_busy_ || !raw_pending_.empty()) return;
  if (child_active_ && producer_done_) {
    child_active_ = false;
    if (io_cb_ != nullptr) {
      // The extension learns that the child request is done, outside of the
      // call stack that produced it.
      auto self = shared_from_this();
      uint64_t bytes = sent_bytes_;
      asio::post(w_->ctx, [self, bytes] { self->CallIoCompletion(static_cast<DWORD>(bytes), 0); });
    } else if (ext_returned_ && !ext_pending_) {
      handler_done_ = true;
    }
  }
  if (!handler_done_ || child_active_) return;
  if (!end_done_) EndOfRequest();
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kFinishing;
  SetDeadline(srv_->opt.write_timeout_ms);
  Flush();
}

void Conn::EndOfRequest() {
  end_done_ = true;
  // A filter that finishes the request here asks for the connection to be
  // closed once what was written has gone out.
  if (Notify(SF_NOTIFY_END_OF_REQUEST, nullptr, 0, nullptr) != kGoOn) close_after_ = true;
  if (phase_ == Phase::kClosed) return;
  WriteAccessLine();
}

void Conn::WriteAccessLine() {
  if (site_ >= 0) {
    SiteRuntime& site = *srv_->sites[static_cast<size_t>(site_)];
    if (site.cfg.access_log && site.log) {
      AccessRecord a;
      a.site_name = site.log_name;
      a.server_ip = local_ip_;
      a.method = req_.method;
      a.uri_stem = req_.url.empty() ? std::string_view(req_.raw_url) : std::string_view(req_.url);
      a.uri_query = req_.query;
      a.server_port = local_port_;
      a.client_ip = remote_ip_;
      const Header* ua = FindHeader(req_.headers, "User-Agent");
      if (ua != nullptr) a.user_agent = ua->value;
      a.status = log_status_ != 0 ? log_status_ : 200;
      a.bytes_sent = sent_bytes_;
      a.time_taken_ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
      site.log->Write(a);
    }
  }
}

void Conn::FinishRequest() {
  if (phase_ != Phase::kFinishing) return;
  if (ext_pending_) return;  // the session is not over until the extension says so
  allocs_.clear();
  alloc_block_used_ = 0;
  runs_.clear();
  if (!keep_alive_ || close_after_ || srv_->stopping.load()) {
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

void Conn::Queue(std::string data, std::function<void()> done) {
  if (phase_ == Phase::kClosed) {
    return;
  }
  out_bytes_ += data.size();
  sent_bytes_ += data.size();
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
    if (!producer_done_ && !raw_busy_) {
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
  if (phase_ == Phase::kHandle && ext_pending_) SetDeadline(0);
  if (out_bytes_ < kLowWater && !producer_done_) {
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
  if (timer_) timer_->cancel();
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  // The connection may live on (a pending extension's session); its address
  // may connect again now.
  slot_.Release();
  // Filters still see the end of a request that was under way.
  if (site_ >= 0 && !end_done_ && !runs_.empty()) {
    end_done_ = true;
    Notify(SF_NOTIFY_END_OF_REQUEST, nullptr, 0, nullptr);
  }
  out_.clear();
  out_bytes_ = 0;
  // A pending extension learns that the client is gone instead of waiting
  // for completions that will never come (its session holds the connection).
  if (ext_pending_ && ext_active_) {
    auto self = shared_from_this();
    if (fd_cb_ != nullptr) {
      const uint64_t seq = fd_wait_seq_;
      asio::post(w_->ctx, [self, seq] { self->FdWaitDone(seq, HSE_NB_FD_ABORTED); });
    } else if (io_cb_ != nullptr && (ext_async_writes_ > 0 || child_active_)) {
      ext_async_writes_ = 0;
      asio::post(w_->ctx, [self] { self->CallIoCompletion(0, ERROR_NO_DATA); });
    }
  }
}

// ------------------------------------------------------------------ extension

void Conn::CallExtension() {
  SiteRuntime& site = *srv_->sites[static_cast<size_t>(site_)];
  ext_ = site.ext;
  ext_active_ = true;
  std::memset(&ecb_, 0, sizeof ecb_);
  ecb_method_ = req_.method;
  ecb_query_ = req_.query;
  ecb_path_ = req_.url;
  ecb_translated_ = req_.physical_path;
  const Header* ct = FindHeader(req_.headers, "Content-Type");
  ecb_ctype_ = ct != nullptr ? ct->value : std::string();
  ecb_.cbSize = sizeof ecb_;
  ecb_.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  ecb_.ConnID = this;
  ecb_.dwHttpStatusCode = 200;
  ecb_.lpszMethod = ecb_method_.data();
  ecb_.lpszQueryString = ecb_query_.data();
  ecb_.lpszPathInfo = ecb_path_.data();
  ecb_.lpszPathTranslated = ecb_translated_.data();
  ecb_.cbTotalBytes = static_cast<DWORD>(body_.size());
  ecb_.cbAvailable = static_cast<DWORD>(std::min<size_t>(body_.size(), HSE_PREREAD_MAX));
  ecb_.lpbData = reinterpret_cast<LPBYTE>(body_.data());
  ecb_.lpszContentType = ecb_ctype_.data();
  ecb_.GetServerVariable = &Conn::EGetServerVariable;
  ecb_.WriteClient = &Conn::EWriteClient;
  ecb_.ReadClient = &Conn::EReadClient;
  ecb_.ServerSupportFunction = &Conn::EServerSupport;
  read_pos_ = ecb_.cbAvailable;
  self_ = shared_from_this();
  ext_pending_ = true;  // until the call returns something other than pending
  EnterExt();
  ext_in_call_ = true;
  DWORD rc = ext_->proc(&ecb_);
  ext_in_call_ = false;
  LeaveExt();
  ext_returned_ = true;
  const bool run_child = std::exchange(child_deferred_, false);
  if (rc == HSE_STATUS_PENDING) {
    if (run_child) {
      // The handed-back request is served now that the call has returned,
      // without another trip through the event loop.
      if (phase_ == Phase::kHandle && child_active_) ServeStatic();
      return;
    }
    if (phase_ == Phase::kHandle && !child_active_ && out_.empty()) SetDeadline(0);
    return;  // HSE_REQ_DONE_WITH_SESSION ends it (maybe already has)
  }
  if (run_child) PostChild();
  if (!ext_pending_) return;  // DONE_WITH_SESSION came in during the call
  ExtensionFinished(rc);
}

void Conn::ExtensionFinished(DWORD status) {
  if (!ext_pending_) return;
  ext_pending_ = false;
  auto keep_self = std::move(self_);
  if (phase_ == Phase::kClosed) return;
  if (status == HSE_STATUS_ERROR && sent_bytes_ == 0 && !child_active_) {
    ext_active_ = false;
    SendError(500);
    return;
  }
  if (status == HSE_STATUS_SUCCESS_AND_KEEP_CONN) ext_keep_ = true;
  // An extension that ends without answering and without keeping the
  // connection drops it: the client must not wait for the idle time-out.
  // (An answer the server produced for the extension, such as the one of
  // HSE_REQ_EXEC_URL, counts even when filters swallowed every byte of it.)
  if (!ext_raw_seen_ && !head_sent_ && sent_bytes_ == 0 && !child_active_ && !ext_keep_) {
    close_after_ = true;
  }
  // Whether the connection can carry another request after this answer: an
  // answer of our own making (static files) is framed; an extension's own
  // bytes count only when their length matched what they announced; an answer
  // that filters swallowed entirely is the filters' to frame.
  if (ext_raw_seen_) {
    // An answer that has no body (to HEAD, or 1xx/204/304) is whole with its head.
    const unsigned st = log_status_ != 0 ? log_status_ : ecb_.dwHttpStatusCode;
    const bool no_body = EqualsNoCase(req_.method, "HEAD") || st == 204 || st == 304 || (st >= 100 && st < 200);
    bool framed = (ext_chunked_ && ext_tail_ == "0\r\n\r\n") ||
                  (ext_head_done_ && ext_body_expect_ >= 0 &&
                   ext_body_seen_ == static_cast<uint64_t>(ext_body_expect_)) ||
                  (ext_head_done_ && no_body && ext_body_seen_ == 0);
    if (wire_from_response_ == 0) framed = true;
    if (!framed || !ext_keep_) close_after_ = true;
  }
  if (log_status_ == 0) log_status_ = ecb_.dwHttpStatusCode != 0 ? ecb_.dwHttpStatusCode : 200;
  handler_done_ = true;
  MaybeComplete();
  if (phase_ == Phase::kFinishing) Flush();
}

void Conn::TrackExtOutput(std::string_view data) {
  ext_raw_seen_ = true;
  if (!ext_head_done_) {
    const size_t before = ext_head_.size();
    size_t room = kMaxExtHead - std::min(kMaxExtHead, before);
    ext_head_.append(data.substr(0, room));
    size_t end = ext_head_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (ext_head_.size() >= kMaxExtHead) ext_head_done_ = true;  // unknown framing
      return;
    }
    ext_head_done_ = true;
    size_t head_len = end + 4;
    std::vector<Header> hs;
    size_t first_eol = ext_head_.find("\r\n");
    std::string_view status_line(ext_head_.data(), first_eol);
    if (status_line.size() > 12 && status_line.substr(0, 5) == "HTTP/") {
      log_status_ = static_cast<unsigned>(std::atoi(std::string(status_line.substr(9, 3)).c_str()));
    }
    ParseHeaderBlock(std::string_view(ext_head_).substr(first_eol + 2, head_len - first_eol - 2), &hs,
                     256);
    const Header* cl = FindHeader(hs, "Content-Length");
    if (cl != nullptr) ext_body_expect_ = std::atoll(cl->value.c_str());
    const Header* te = FindHeader(hs, "Transfer-Encoding");
    ext_chunked_ = te != nullptr && EqualsNoCase(te->value, "chunked");
    uint64_t head_in_data = head_len > before ? head_len - before : 0;
    ext_body_seen_ += data.size() - std::min<uint64_t>(data.size(), head_in_data);
    return;
  }
  ext_body_seen_ += data.size();
}

BOOL Conn::ExtWrite(const void* buf, DWORD len, DWORD flags) {
  if (phase_ != Phase::kHandle || !ext_active_) {
    errno = ERROR_NO_DATA;
    return FALSE;
  }
  if (out_bytes_ + len > srv_->opt.write_queue_limit) {
    errno = ERROR_BUSY;
    return FALSE;
  }
  if (aborted_) {
    errno = ERROR_NO_DATA;
    return FALSE;
  }
  std::string data(static_cast<const char*>(buf), len);
  if (!head_sent_) {
    TrackExtOutput(data);
  } else {
    ext_raw_seen_ = true;
    ext_body_seen_ += len;
  }
  ext_tail_.append(data, data.size() > 5 ? data.size() - 5 : 0, 5);
  if (ext_tail_.size() > 5) ext_tail_.erase(0, ext_tail_.size() - 5);
  std::function<void()> done;
  if ((flags & HSE_IO_ASYNC) != 0) {
    auto self = shared_from_this();
    ++ext_async_writes_;
    done = [self, len] {
      if (self->ext_async_writes_ > 0) --self->ext_async_writes_;
      self->CallIoCompletion(len, 0);
    };
  }
  EmitRaw(std::move(data), std::move(done));
  if (ext_depth_ == 0) Flush();
  return TRUE;
}

BOOL Conn::ExtSendHeader(std::string_view status, std::string_view headers, bool keep) {
  if (head_sent_ || phase_ != Phase::kHandle) {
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
  ext_keep_ = keep;
  const Header* cl = FindHeader(hs, "Content-Length");
  const Header* te = FindHeader(hs, "Transfer-Encoding");
  bool chunked = te != nullptr && EqualsNoCase(te->value, "chunked");
  uint64_t len = cl != nullptr ? static_cast<uint64_t>(std::atoll(cl->value.c_str())) : 0;
  ecb_.dwHttpStatusCode = code;
  ext_raw_seen_ = true;
  ext_head_done_ = true;
  ext_body_expect_ = cl != nullptr ? static_cast<int64_t>(len) : -1;
  // A chunked body is framed by the extension itself; the connection is kept
  // when its last chunk arrived.
  ext_chunked_ = chunked;
  SendHead(code, std::move(hs), len, cl != nullptr, chunked);
  if (ext_depth_ == 0) Flush();
  return TRUE;
}

BOOL Conn::ExtExecUrl(const HSE_EXEC_URL_INFO* info) {
  if (child_active_ || head_sent_ || sent_bytes_ > 0 || phase_ != Phase::kHandle) {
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
  child_active_ = true;
  producer_done_ = false;
  // The child runs after the extension's call has returned: CallExtension
  // starts it when the call came from inside its call of the extension.
  if (ext_in_call_ && OnOwnThread()) {
    child_deferred_ = true;
    return TRUE;
  }
  PostChild();
  return TRUE;
}

void Conn::PostChild() {
  auto self = shared_from_this();
  asio::post(w_->ctx, [self] {
    if (self->phase_ != Phase::kHandle || !self->child_active_) return;
    self->ServeStatic();
  });
}

BOOL Conn::ExtWaitFd(const HSE_NB_WAIT_FD_INFO* info) {
  if (info == nullptr || info->fd < 0 || info->pfnReady == nullptr ||
      (info->dwEvents != HSE_NB_FD_READ && info->dwEvents != HSE_NB_FD_WRITE) || !ext_pending_ ||
      fd_cb_ != nullptr) {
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
  fd_cb_ = info->pfnReady;
  fd_ctx_ = info->pContext;
  fd_wait_fd_ = info->fd;
  const uint64_t seq = ++fd_wait_seq_;
  auto self = shared_from_this();
  slot->async_wait(info->dwEvents == HSE_NB_FD_READ ? asio::posix::stream_descriptor::wait_read
                                                    : asio::posix::stream_descriptor::wait_write,
                   [self, seq](error_code ec) {
                     if (ec == asio::error::operation_aborted) return;
                     self->FdWaitDone(seq, HSE_NB_FD_READY);
                   });
  fd_wait_swept_ = 0;
  if (info->dwTimeoutMs != 0) {
    if (!fd_timer_) fd_timer_ = std::make_unique<asio::steady_timer>(w_->ctx);
    fd_timer_->expires_after(std::chrono::milliseconds(info->dwTimeoutMs));
    fd_timer_->async_wait([self, seq](error_code ec) {
      if (!ec) self->FdWaitDone(seq, HSE_NB_FD_TIMEOUT);
    });
  }
  return TRUE;
}

void Conn::FdWaitDone(uint64_t seq, DWORD result) {
  if (seq != fd_wait_seq_ || fd_cb_ == nullptr) return;
  PFN_HSE_NB_FD_READY cb = std::exchange(fd_cb_, nullptr);
  void* cb_ctx = std::exchange(fd_ctx_, nullptr);
  ++fd_wait_seq_;  // whatever of this wait is still under way is stale now
  if (result != HSE_NB_FD_TIMEOUT && fd_timer_) fd_timer_->cancel();
  if (result != HSE_NB_FD_READY) {
    auto it = w_->ext_fds.find(fd_wait_fd_);
    if (it != w_->ext_fds.end()) {
      error_code ec;
      it->second->cancel(ec);
    }
  }
  fd_wait_fd_ = -1;
  if (!ext_active_) return;
  EnterExt();
  cb(&ecb_, cb_ctx, result);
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
  if (tls_ || client_watch_ || reading_ || phase_ != Phase::kHandle) return;
  client_watch_ = true;
  auto self = shared_from_this();
  sock_.async_wait(tcp::socket::wait_read, [self](error_code ec) {
    self->client_watch_ = false;
    if (ec == asio::error::operation_aborted || self->phase_ != Phase::kHandle) return;
    char b;
    const ssize_t n = ::recv(self->sock_.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      self->Close();
      return;
    }
    if (n < 0 && self->fd_cb_ != nullptr) self->WatchClient();  // woken for nothing
  });
}

BOOL Conn::ExtForgetFd(int fd) {
  auto it = w_->ext_fds.find(fd);
  if (it == w_->ext_fds.end()) {
    errno = ERROR_INVALID_INDEX;
    return FALSE;
  }
  if (fd == fd_wait_fd_ && fd_cb_ != nullptr) {
    errno = ERROR_BUSY;  // forget it after its wait has ended
    return FALSE;
  }
  it->second->release();
  w_->ext_fds.erase(it);
  return TRUE;
}

// ---- trampolines

namespace {

// A header name and value a filter may set: line breaks nowhere, and in the
// name no ':' or space before its last byte (a trailing colon is allowed).
// One pass over each text with a table (find_first_of would search its set
// per byte).
bool HeaderEditAllowed(std::string_view n, std::string_view v) {
  static constexpr auto kStop = [] {
    std::array<uint8_t, 256> t{};
    t['\r'] = t['\n'] = 3;  // 1: not in a value, 2: not in a name
    t[':'] = t[' '] = 2;
    return t;
  }();
  uint8_t seen = 0;
  for (char ch : v) seen |= kStop[static_cast<unsigned char>(ch)];
  if (n.empty() || (seen & 1) != 0) return false;
  seen = 0;
  for (size_t i = 0; i + 1 < n.size(); ++i) seen |= kStop[static_cast<unsigned char>(n[i])];
  return (seen & 2) == 0;
}

}  // namespace

BOOL Conn::FGetServerVariable(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPVOID buf, LPDWORD size) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr || name == nullptr || size == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  // Straight from the request's own text: filters ask for several
  // variables on every request.
  std::string scratch;
  std::string_view v;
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
  ParseHeaderBlock(headers, &c->added_headers_, 64);
  return TRUE;
}

BOOL Conn::FWriteClient(PHTTP_FILTER_CONTEXT pfc, LPVOID buf, LPDWORD bytes, DWORD) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr || bytes == nullptr || (buf == nullptr && *bytes > 0)) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (c->phase_ == Phase::kClosed) {
    errno = ERROR_NO_DATA;
    return FALSE;
  }
  if (c->out_bytes_ + *bytes > c->srv_->opt.write_queue_limit) {
    errno = ERROR_BUSY;
    return FALSE;
  }
  if (c->log_status_ == 0 && *bytes > 12 && std::memcmp(buf, "HTTP/1.", 7) == 0) {
    c->log_status_ =
        static_cast<unsigned>(std::atoi(std::string(static_cast<const char*>(buf) + 9, 3).c_str()));
  }
  c->Queue(std::string(static_cast<const char*>(buf), *bytes));
  c->Flush();
  return TRUE;
}

LPVOID Conn::FAllocMem(PHTTP_FILTER_CONTEXT pfc, DWORD size, DWORD) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr || c->alloc_total_ + size > kMaxAllocPerRequest) {
    errno = ENOMEM;
    return nullptr;
  }
  // Not zeroed (as the interface promises nothing about the contents): a
  // filter asks for memory on every request, so the first pieces come from
  // the connection's block without a heap allocation. Pieces keep the
  // alignment new[] gives.
  constexpr size_t kAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  const size_t piece = (static_cast<size_t>(size == 0 ? 1 : size) + kAlign - 1) & ~(kAlign - 1);
  if (c->alloc_block_used_ + piece <= kAllocBlock) {
    if (!c->alloc_block_) c->alloc_block_.reset(new (std::nothrow) char[kAllocBlock]);
    if (c->alloc_block_) {
      void* p = c->alloc_block_.get() + c->alloc_block_used_;
      c->alloc_block_used_ += piece;
      c->alloc_total_ += size;
      return p;
    }
  }
  std::unique_ptr<char[]> mem(new (std::nothrow) char[size == 0 ? 1 : size]);
  if (mem == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = mem.get();
  c->alloc_total_ += size;
  c->allocs_.push_back(std::move(mem));
  return p;
}

BOOL Conn::FServerSupport(PHTTP_FILTER_CONTEXT pfc, enum SF_REQ_TYPE req, PVOID data, ULONG_PTR ul1,
                          ULONG_PTR) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  auto* run = static_cast<FilterRun*>(pfc->ServerContext);
  switch (req) {
    case SF_REQ_DISABLE_NOTIFICATIONS:
      run->enabled &= ~static_cast<uint32_t>(ul1);
      return TRUE;
    case SF_REQ_NB_SKIP_WILDCARD_IF_NO_BODY:
      if (c->cur_notify_ != SF_NOTIFY_PREPROC_HEADERS) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      // pData: a header that, when the request carries it, leaves the
      // wildcard extension in place after all.
      if (data == nullptr || FindHeader(c->req_.headers, static_cast<const char*>(data)) == nullptr) {
        c->skip_wildcard_ = true;
      }
      return TRUE;
    case SF_REQ_NB_GET_REQUEST_INFO:
      return c->FillRequestInfo(pfc, static_cast<HTTP_FILTER_NB_REQUEST_INFO*>(data));
    case SF_REQ_NB_RESPONSE_NOTIFY_FROM_STATUS:
      if (c->head_sent_ || ul1 < 100 || ul1 > 999) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      run->response_from_status = static_cast<uint32_t>(ul1);
      return TRUE;
    case SF_REQ_NB_SET_RESPONSE_HEADER: {
      const char* value = reinterpret_cast<const char*>(ul1);
      std::string_view n = data != nullptr ? static_cast<const char*>(data) : "";
      std::string_view v = value != nullptr ? value : "";
      if (c->head_sent_ || c->response_edit_count_ >= kMaxResponseEdits || !HeaderEditAllowed(n, v)) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      c->response_edits_.append(n).push_back('\0');
      c->response_edits_.append(v).push_back('\0');
      ++c->response_edit_count_;
      return TRUE;
    }
    case SF_REQ_NB_REDELIVER_AFTER:
      if (c->cur_notify_ != SF_NOTIFY_SEND_RAW_DATA || ul1 == 0) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      c->redeliver_ms_ = static_cast<uint32_t>(std::min<ULONG_PTR>(ul1, kMaxRedeliverMs));
      return TRUE;
    case SF_REQ_SEND_RESPONSE_HEADER: {
      std::string status = data != nullptr ? static_cast<const char*>(data) : "200 OK";
      std::string head = "HTTP/1.1 " + status + "\r\n";
      if (ul1 != 0) head += reinterpret_cast<const char*>(ul1);
      if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) head += "\r\n";
      c->head_sent_ = true;
      c->log_status_ = static_cast<unsigned>(std::atoi(status.c_str()));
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
  if (host == nullptr) {
    info->pszHost = nullptr;
    info->cbHost = 0;
  }
  info->dwInstanceId = req_.site_id;
  return TRUE;
}

BOOL Conn::HGetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPVOID buf, LPDWORD size) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr || name == nullptr || size == nullptr || c->cur_headers_ == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  std::string_view n = name;
  if (c->cur_headers_ == &c->req_.headers) {
    if (EqualsNoCase(n, "method") || EqualsNoCase(n, "method:")) return CopyOutString(c->req_.method, buf, size);
    if (EqualsNoCase(n, "url") || EqualsNoCase(n, "url:")) return CopyOutString(c->req_.raw_url, buf, size);
    if (EqualsNoCase(n, "version") || EqualsNoCase(n, "version:")) {
      return CopyOutString(c->req_.version == 10 ? "HTTP/1.0" : "HTTP/1.1", buf, size);
    }
  }
  const Header* h = FindHeader(*c->cur_headers_, n);
  if (h == nullptr) {
    errno = ERROR_INVALID_INDEX;
    return FALSE;
  }
  return CopyOutString(h->value, buf, size);
}

BOOL Conn::HSetHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPSTR value) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr || name == nullptr || c->cur_headers_ == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  std::string_view n = name;
  std::string_view v = value != nullptr ? value : "";
  if (!HeaderEditAllowed(n, v)) {
    errno = ERROR_INVALID_PARAMETER;  // no header splitting through a filter
    return FALSE;
  }
  if (c->cur_headers_ == &c->req_.headers) {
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
  SetHeader(c->cur_headers_, n, v);
  return TRUE;
}

BOOL Conn::HAddHeader(PHTTP_FILTER_CONTEXT pfc, LPSTR name, LPSTR value) {
  Conn* c = FromPfc(pfc);
  if (c == nullptr || name == nullptr || c->cur_headers_ == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  std::string_view n = name;
  std::string_view v = value != nullptr ? value : "";
  if (v.find_first_of("\r\n") != std::string_view::npos || n.empty()) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  AddHeader(c->cur_headers_, n, v);
  return TRUE;
}

BOOL Conn::EGetServerVariable(HCONN h, LPSTR name, LPVOID buf, LPDWORD size) {
  auto* c = static_cast<Conn*>(h);
  if (c == nullptr || name == nullptr || size == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (!c->OnOwnThread()) {
    // The request belongs to its I/O thread; read it there.
    auto prom = std::make_shared<std::promise<int>>();
    auto fut = prom->get_future();
    auto self = c->shared_from_this();
    std::string n = name;
    auto out = std::make_shared<std::string>();
    asio::post(c->w_->ctx, [self, prom, n, out] { prom->set_value(ServerVariable(self->req_, n, out.get())); });
    if (fut.wait_for(std::chrono::milliseconds(c->srv_->opt.write_timeout_ms)) != std::future_status::ready ||
        fut.get() != 1) {
      errno = ERROR_INVALID_INDEX;
      return FALSE;
    }
    return CopyOutString(*out, buf, size);
  }
  std::string scratch;
  std::string_view value;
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
    if (!ok || (flags & HSE_IO_ASYNC) != 0 || self->out_bytes_ < kLowWater) {
      prom->set_value(ok);
      return;
    }
    self->foreign_waiters_.push_back(std::move(*prom));
  });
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
  size_t left = c->body_.size() - std::min(c->read_pos_, c->body_.size());
  size_t n = std::min<size_t>(left, *size);
  if (n > 0) std::memcpy(buf, c->body_.data() + c->read_pos_, n);
  c->read_pos_ += n;
  *size = static_cast<DWORD>(n);
  return TRUE;
}

BOOL Conn::EServerSupport(HCONN h, DWORD req, LPVOID buf, LPDWORD size, LPDWORD type) {
  auto* c = static_cast<Conn*>(h);
  if (c == nullptr) {
    errno = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (!c->OnOwnThread()) {
    // Run the request on the connection's thread and wait for its answer.
    // (Nothing here blocks: the posted call only queues work.)
    auto prom = std::make_shared<std::promise<BOOL>>();
    auto fut = prom->get_future();
    auto self = c->shared_from_this();
    auto err = std::make_shared<int>(0);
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
      c->io_cb_ = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buf);
      c->io_ctx_ = type;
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
      DWORD status = buf != nullptr ? *static_cast<DWORD*>(buf) : HSE_STATUS_SUCCESS;
      if (!c->ext_pending_) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
      // Finishing runs after the caller's frame is gone.
      auto self = c->shared_from_this();
      c->ext_returned_ = true;
      asio::post(c->w_->ctx, [self, status] { self->ExtensionFinished(status); });
      return TRUE;
    }
    case HSE_REQ_SEND_RESPONSE_HEADER: {
      const char* status = buf != nullptr ? static_cast<const char*>(buf) : "200 OK";
      const char* hdr = type != nullptr ? reinterpret_cast<const char*>(type) : "";
      return c->ExtSendHeader(status, hdr, false);
    }
    case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(buf);
      if (info == nullptr) {
        errno = ERROR_INVALID_PARAMETER;
        return FALSE;
      }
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

// ------------------------------------------------------------------ start-up

// Takes a place for a new connection from `peer` when its address is under
// the limit. The refusals are reported at most once a minute: a flood must
// not fill the debug channel.
bool TakeAddrSlot(Server* srv, const tcp::endpoint& peer, AddrSlot* slot) {
  const uint32_t max = srv->opt.max_conns_per_ip;
  if (max == 0) return true;
  const asio::ip::address a = peer.address();
  const AddrKey key = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes()
                                : a.to_v6().to_bytes();
  AddrLimit& lim = srv->per_addr;
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(lim.mu);
    uint32_t& n = lim.count[key];
    if (n < max) {
      ++n;
      taken = true;
    }
  }
  if (taken) {
    *slot = AddrSlot(&lim, key);
    return true;
  }
  const uint64_t refused = lim.refused.fetch_add(1) + 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          Clock::now().time_since_epoch()).count();
  int64_t last = lim.last_report.load();
  if ((last == 0 || now - last >= 60) && lim.last_report.compare_exchange_strong(last, now)) {
    lim.refused.store(0);
    ReportError(20110, kReportDebug, nullptr,
                ("connections per address at the limit of " + std::to_string(max) + ": " +
                 a.to_string() + " (" + std::to_string(refused) + " refused)").c_str());
  }
  return false;
}

void Accept(Server* srv, Listener* l) {
  size_t idx = srv->next_worker.fetch_add(1) % srv->workers.size();
  Worker* w = srv->workers[idx].get();
  l->acceptor->async_accept(w->ctx, l->peer, [srv, l, w](error_code ec, tcp::socket sock) {
    if (srv->stopping.load()) return;
    if (!ec) {
      AddrSlot slot;
      if (!TakeAddrSlot(srv, l->peer, &slot)) {
        // Over its address's limit: closed at once, before it costs a thing.
        error_code cec;
        sock.close(cec);
        Accept(srv, l);
        return;
      }
      // Start on the connection's own thread.
      struct Accepted {
        tcp::socket sock;
        tcp::endpoint peer;
        AddrSlot slot;
      };
      auto s = std::make_shared<Accepted>(Accepted{std::move(sock), l->peer, std::move(slot)});
      asio::post(w->ctx, [srv, l, w, s] {
        auto c = std::make_shared<Conn>(srv, w, std::move(s->sock), l, s->peer, std::move(s->slot));
        c->Start();
      });
    } else if (ec == asio::error::operation_aborted) {
      return;
    } else {
      // Out of descriptors or memory: report once a while and retry after a
      // pause instead of spinning.
      ReportError(20050, kReportDebug, nullptr, ec.message().c_str());
      if (!l->retry) l->retry = std::make_unique<asio::steady_timer>(l->acceptor->get_executor());
      l->retry->expires_after(std::chrono::milliseconds(100));
      l->retry->async_wait([srv, l](error_code wec) {
        if (!wec && !srv->stopping.load()) Accept(srv, l);
      });
      return;
    }
    Accept(srv, l);
  });
}

void ArmSweep(Worker* w) {
  w->sweep->expires_after(std::chrono::milliseconds(250));
  w->sweep->async_wait([w](error_code ec) {
    if (ec) return;
    auto now = Clock::now();
    // Closing may remove the entry; walk a copy of the pointers.
    std::vector<Conn*> due;
    for (Conn* c : w->conns) due.push_back(c);
    for (Conn* c : due) c->CheckDeadline(now);
    ArmSweep(w);
  });
}

// SNI: switch the connection to the certificate of the site it names.
int PickCertificate(SSL* ssl, int*, void* arg) {
  const auto* l = static_cast<const Listener*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return SSL_TLSEXT_ERR_OK;
  for (const auto& [host, ctx] : l->by_host) {
    if (EqualsNoCase(host, name)) {
      SSL_set_SSL_CTX(ssl, ctx->native_handle());
      break;
    }
  }
  return SSL_TLSEXT_ERR_OK;
}

int WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return ReportError(20051, kReportDebug, nullptr, tmp.c_str());
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return ReportError(20052, kReportDebug, nullptr, path.c_str());
  return 1;
}

// The folders the server writes once it runs as the worker user, made while
// it is still root: its run folder, the worker's own debug channel folder and
// the access-log folders. Each is given to the worker through a descriptor
// that follows no link (MakeOwnedDir); nothing root uses is given away. Root's
// run and log folders are checked on the way (taken back when another user
// could write them, as an older web host left them). Without a drop the
// folders are only created.
int PrepareFolders(const Server& srv, const struct passwd* worker) {
  if (::geteuid() == 0 && (MakeRootDir(ServiceRunDir()) != 1 || MakeRootDir(ProductLogDir()) != 1)) {
    return ReportError(20062, kReportDebug, nullptr, ServiceRunDir().c_str());
  }
  auto make = [worker](const std::string& d, unsigned mode) {
    return worker != nullptr ? MakeOwnedDir(d, worker->pw_uid, worker->pw_gid, mode) : MakeDirs(d);
  };
  // Without its run folder there is no readiness to announce.
  if (make(RunDir(), 0755) != 1) return ReportError(20076, kReportDebug, nullptr, RunDir().c_str());
  for (const SiteConfig& s : srv.configs) {
    if (s.access_log && make(AccessLogDir(s.id), 0755) != 1) {
      ReportError(20054, kReportDebug, nullptr, AccessLogDir(s.id).c_str());
    }
  }
  if (worker != nullptr && make(DebugChannelDirFor(worker->pw_uid), 0750) != 1) {
    ReportError(20077, kReportDebug, nullptr, DebugChannelDirFor(worker->pw_uid).c_str());
  }
  return 1;
}

int DropPrivileges(const struct passwd* pw) {
  if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
      ::setuid(pw->pw_uid) != 0) {
    return ReportError(20055, kReportDebug, nullptr, pw->pw_name);
  }
  if (::setuid(0) == 0) return ReportError(20056, kReportDebug, nullptr, "privileges not dropped");
  return 1;
}

std::shared_ptr<ssl::context> MakeTls(const SiteConfig& s) {
  if (s.tls_cert.empty() || s.tls_key.empty()) {
    ReportError(20057, kReportDebug, nullptr, ("secure binding without certificate: site " +
                                               std::to_string(s.id)).c_str());
    return nullptr;
  }
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  ctx->use_certificate_chain_file(s.tls_cert, ec);
  if (!ec) ctx->use_private_key_file(s.tls_key, ssl::context::pem, ec);
  if (ec) {
    ReportError(20058, kReportDebug, nullptr, (s.tls_cert + ": " + ec.message()).c_str());
    return nullptr;
  }
  return ctx;
}

}  // namespace

int RunServer(const ServerOptions& opt) {
  ::signal(SIGPIPE, SIG_IGN);
  // Every connection is a descriptor: take what the hard limit allows.
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  Server srv;
  srv.opt = opt;
  if (srv.opt.threads < 1) srv.opt.threads = 1;
  if (srv.opt.threads > 64) srv.opt.threads = 64;
  if (LoadSites(&srv.configs) != 1) return 1;
  for (int i = 0; i < srv.opt.threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->sweep = std::make_unique<asio::steady_timer>(w->ctx);
    srv.workers.push_back(std::move(w));
  }
  // One listener per distinct (address, port, secure); port 0 binds a fresh port
  // for that binding alone.
  std::string ports;
  for (SiteConfig& s : srv.configs) {
    for (Binding& b : s.bindings) {
      Listener* found = nullptr;
      if (b.port != 0) {
        for (auto& l : srv.listeners) {
          if (l->ip == b.ip && l->port == b.port) found = l.get();
        }
      }
      if (found != nullptr) {
        if (found->secure != b.secure) {
          ReportError(20059, kReportDebug, nullptr, "a port cannot be both secure and plain");
          return 1;
        }
        if (b.secure && !b.host.empty()) {
          auto ctx = MakeTls(s);
          if (!ctx) return 1;
          found->by_host.emplace_back(b.host, std::move(ctx));
        }
      } else {
        auto l = std::make_unique<Listener>();
        l->ip = b.ip;
        l->secure = b.secure;
        if (b.secure) {
          l->tls = MakeTls(s);
          if (!l->tls) return 1;
          if (!b.host.empty()) l->by_host.emplace_back(b.host, l->tls);
          SSL_CTX_set_tlsext_servername_callback(l->tls->native_handle(), &PickCertificate);
          SSL_CTX_set_tlsext_servername_arg(l->tls->native_handle(), l.get());
        }
        error_code ec;
        asio::ip::address addr = b.ip.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                              : asio::ip::make_address(b.ip, ec);
        if (ec) {
          ReportError(20060, kReportDebug, nullptr, ("bad address: " + b.ip).c_str());
          return 1;
        }
        auto acc = std::make_unique<tcp::acceptor>(srv.workers[0]->ctx);
        tcp::endpoint ep(addr, b.port);
        acc->open(ep.protocol(), ec);
        if (ec && b.ip.empty()) {
          // No IPv6 on this machine: every IPv4 address instead.
          ec = {};
          addr = asio::ip::address_v4::any();
          ep = tcp::endpoint(addr, b.port);
          acc->open(ep.protocol(), ec);
        }
        if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
        if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
          ReportError(20061, kReportDebug, nullptr,
                      ("bind " + b.ip + ":" + std::to_string(b.port) + ": " + ec.message()).c_str());
          return 1;
        }
        l->port = acc->local_endpoint().port();
        l->acceptor = std::move(acc);
        srv.listeners.push_back(std::move(l));
        found = srv.listeners.back().get();
      }
      ports += std::to_string(s.id) + " " + b.ip + ":" + std::to_string(b.port) + ":" + b.host + " " +
               (b.secure ? "1" : "0") + " " + std::to_string(found->port) + "\n";
      b.port = found->port;
    }
  }
  // The worker user, when root hands the work to one. Its reports go to its
  // own debug channel (DebugChannelPath() follows the effective uid), so they
  // are kept also after the drop.
  struct passwd* worker = nullptr;
  if (::geteuid() == 0 && srv.opt.drop_privileges) {
    worker = ::getpwnam(srv.opt.user.c_str());
    if (worker == nullptr) {
      return ReportError(20053, kReportDebug, nullptr, ("no such user: " + srv.opt.user).c_str()) + 1;
    }
  }
  if (PrepareFolders(srv, worker) != 1) return 1;
  if (worker != nullptr && DropPrivileges(worker) != 1) return 1;
  // Modules start under the worker identity.
  for (const SiteConfig& cfg : srv.configs) {
    auto rt = std::make_unique<SiteRuntime>();
    rt->cfg = cfg;
    rt->root_fd.reset(::open(cfg.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rt->root_fd) ReportError(20063, kReportDebug, nullptr, ("site root: " + cfg.root).c_str());
    std::vector<const FilterModule*> mods;
    for (const FilterEntry& f : cfg.filters) {
      const FilterModule* m = srv.modules.Filter(f.name, f.image_path);
      if (m != nullptr) mods.push_back(m);
    }
    // High before medium before low; load order within a priority.
    auto rank = [](const FilterModule* m) {
      uint32_t p = m->flags & SF_NOTIFY_ORDER_MASK;
      return (p & SF_NOTIFY_ORDER_HIGH) != 0 ? 0 : (p & SF_NOTIFY_ORDER_MEDIUM) != 0 ? 1 : 2;
    };
    std::stable_sort(mods.begin(), mods.end(),
                     [&](const FilterModule* a, const FilterModule* b) { return rank(a) < rank(b); });
    rt->filters = mods;
    if (!cfg.wildcard_extension.empty()) {
      rt->ext = srv.modules.Extension(cfg.wildcard_extension);
      if (rt->ext == nullptr) {
        // Without its extension the site would serve what the extension guards.
        ReportError(20064, kReportDebug, nullptr, ("site stopped: " + std::to_string(cfg.id)).c_str());
        return 1;
      }
    }
    rt->log_name = "W3SVC" + std::to_string(cfg.id);
    if (cfg.access_log) rt->log = std::make_unique<AccessLog>(cfg.id);
    srv.sites.push_back(std::move(rt));
  }
  if (WriteFileAtomic(PortsFilePath(), ports) != 1) return 1;
  auto signals = std::make_unique<asio::signal_set>(srv.workers[0]->ctx, SIGTERM, SIGINT);
  // A clean stop: no new connections, idle ones closed, requests under way
  // answered (for at most kStopGraceMs), then the threads end.
  auto grace = std::make_unique<asio::steady_timer>(srv.workers[0]->ctx);
  auto grace_end = std::make_shared<Clock::time_point>();
  std::function<void()> poll_stop = [&srv, &grace, grace_end, &poll_stop] {
    if (srv.live.load() == 0 || Clock::now() >= *grace_end) {
      for (auto& w : srv.workers) w->ctx.stop();
      return;
    }
    grace->expires_after(std::chrono::milliseconds(20));
    grace->async_wait([&poll_stop](error_code ec) {
      if (!ec) poll_stop();
    });
  };
  signals->async_wait([&srv, grace_end, &poll_stop](error_code ec, int) {
    if (ec) return;
    srv.stopping.store(true);
    for (auto& l : srv.listeners) {
      error_code cec;
      l->acceptor->close(cec);
    }
    for (auto& w : srv.workers) {
      Worker* wp = w.get();
      asio::post(wp->ctx, [wp] {
        std::vector<Conn*> all(wp->conns.begin(), wp->conns.end());
        for (Conn* c : all) c->CloseIfIdle();
      });
    }
    *grace_end = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
    poll_stop();
  });
  for (auto& l : srv.listeners) Accept(&srv, l.get());
  if (WriteFileAtomic(PidFilePath(), std::to_string(::getpid()) + "\n") != 1) return 1;
  for (auto& w : srv.workers) {
    Worker* wp = w.get();
    ArmSweep(wp);
    wp->thread = std::thread([wp] {
      t_worker = wp;
      wp->ctx.run();
    });
  }
  for (auto& w : srv.workers) w->thread.join();
  ::unlink(PidFilePath().c_str());
  ::unlink(PortsFilePath().c_str());
  // Connections go with their contexts before the modules they may call.
  srv.listeners.clear();
  signals.reset();
  grace.reset();
  for (auto& w : srv.workers) {
    t_worker = w.get();
    w->sweep.reset();
  }
  t_worker = nullptr;
  srv.workers.clear();
  srv.modules.Shutdown();
  return 0;
}

}  // namespace nb::web
