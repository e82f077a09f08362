// One client connection and its request pipeline. The class is implemented in
// four files, one per concern:
//   conn.cpp               reading and parsing, the phases, writing, closing
//   response.cpp           the answer: static files, the head, the raw-data
//                          stage, completion and the access log
//   module_calls.cpp       the module interface: filter notifications and
//                          the callbacks filters and extensions make
//   extension_session.cpp  the wildcard extension's session: its call, its
//                          output, child requests and descriptor waits
// The state the pipeline keeps per request is grouped into the records below,
// each named where the code uses it.
//
// Threading: a connection lives on the context (worker) that accepted it, so
// its state needs no lock. Module calls from other threads (a pending
// extension finishing later) are posted to the connection's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webhost/isapi.h"
#include "webhost/request.h"
#include "webhost/request_parser.h"
#include "webhost/server_internal.h"

namespace nb::web::host {

constexpr size_t kReadChunk = 4096;
constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kLowWater = 256 * 1024;  // produce more body below this many queued bytes
constexpr size_t kMaxGather = 16;
constexpr uint32_t kMaxRedeliverMs = 60000;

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

// The body's rate: bytes read since the current window began.
struct BodyRate {
  Clock::time_point from;
  uint64_t bytes = 0;
  bool cut = false;  // the sweep cancelled the read to answer 408
};

// The filters of the request under way and what they asked of the host.
struct FilterState {
  std::vector<FilterRun> runs;
  std::vector<std::unique_ptr<char[]>> allocs;
  size_t alloc_total = 0;
  // Filter memory (AllocMem) of the request under way: first from this
  // block, kept for the connection's next requests, then from the heap.
  std::unique_ptr<char[]> alloc_block;
  size_t alloc_block_used = 0;
  std::vector<Header> added_headers;
  // SF_REQ_NB_SET_RESPONSE_HEADER edits in order, as "name\0value\0" each:
  // one buffer that keeps its capacity from request to request.
  std::string response_edits;
  uint32_t response_edit_count = 0;
  uint32_t cur_notify = 0;
  std::vector<Header>* cur_headers = nullptr;  // request or response headers in a notification
  // The request's headers as ALL_RAW spells them, built when first asked for
  // and kept (with its capacity, from request to request) until they change.
  std::string raw_headers;
  bool raw_headers_ok = false;
  uint32_t redeliver_ms = 0;
  bool skip_wildcard = false;  // a filter found nothing for the extension to do
};

// How far the answer to the request under way has come. Starts afresh with
// each request.
struct ResponseState {
  unsigned log_status = 0;  // of the answer the host or a module produced
  // The status of what reached the client: read from the first bytes queued
  // for it, whoever wrote them, since a filter may swallow the host's head
  // and write a page of its own. Interim (1xx) heads are skipped.
  unsigned wire_status = 0;
  uint8_t wire_state = 0;  // kWire* below
  uint8_t wire_len = 0;    // bytes of wire_head collected
  char wire_head[12] = {};
  uint32_t wire_tail = 0;  // last four bytes while an interim head is skipped
  uint64_t sent_bytes = 0;          // bytes of this request that reached the queue
  uint64_t wire_from_response = 0;  // of those, bytes that came through the raw stage
  bool head_sent = false;
  bool handler_done = false;   // the handler (static files, extension) has ended
  bool producer_done = true;   // nothing more of the body to produce
  bool end_done = false;       // the filters have seen the end of the request
  bool child_active = false;   // serving a request the extension handed back
  bool aborted = false;        // a filter ended the request
};

enum : uint8_t { kWireCollect = 0, kWireInterim = 1, kWireSettled = 2 };

// A static file's body being produced.
struct FileSource {
  std::shared_ptr<UniqueFd> fd;
  uint64_t off = 0;
  uint64_t left = 0;
  bool sendfile = false;
};

// Output on its way through the filters' raw-data notification, one chunk at
// a time; a filter may pause a chunk and have it re-delivered later.
struct RawDataStage {
  std::deque<RawItem> pending;
  bool busy = false;  // a chunk is inside the filter chain (possibly paused)
  HTTP_FILTER_RAW_DATA cur{};
  std::string buf;
  size_t next = 0;  // the filter the chunk goes to next
  std::function<void()> done;
  std::unique_ptr<asio::steady_timer> timer;  // re-delivery
};

// What the host learns of the answer an extension writes itself, to tell
// whether the connection can carry another request after it.
struct ExtOutput {
  std::string head;
  bool head_done = false;
  int64_t body_expect = -1;
  uint64_t body_seen = 0;
  bool raw_seen = false;
  bool chunked = false;
  std::string tail;  // last bytes the extension wrote (the end of a chunked body)
};

// The wildcard extension's session for the request under way.
struct ExtensionSession {
  EXTENSION_CONTROL_BLOCK ecb{};
  std::string method, query, path, translated, ctype;  // what the ecb points to
  const ExtensionModule* mod = nullptr;
  bool active = false;
  bool pending = false;   // the session is not over until the extension says so
  bool returned = false;  // its call has returned (or it said it is done)
  bool keep = false;      // it asked to keep the connection
  bool in_call = false;   // inside CallExtension's call of the extension
  bool child_deferred = false;  // HSE_REQ_EXEC_URL came during that call
  PFN_HSE_IO_COMPLETION io_cb = nullptr;
  void* io_ctx = nullptr;
  uint32_t async_writes = 0;  // HSE_IO_ASYNC writes whose completion is due
  int depth = 0;              // calls into the extension under way
  size_t read_pos = 0;
  std::shared_ptr<Conn> self;  // held while the session is pending
  ExtOutput out;
};

// An extension's wait for one of its own descriptors (HSE_REQ_NB_WAIT_FD).
struct FdWait {
  PFN_HSE_NB_FD_READY cb = nullptr;  // set while a wait is under way
  void* ctx = nullptr;
  int fd = -1;
  uint64_t seq = 0;  // tells a stale completion from the wait under way
  std::unique_ptr<asio::steady_timer> timer;
  bool client_watch = false;  // looking for the client's end while the session waits
  uint32_t swept = 0;  // sweeps that found the wait under way
};

// The TLS layer over a connection's socket (conn.cpp).
struct TlsStream;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server* srv, Worker* w, tcp::socket sock, Listener* l, const tcp::endpoint& peer,
       AddrSlot slot);
  ~Conn();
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
    if (fd_wait_.cb != nullptr && fd_wait_.swept++ > 0) WatchClient();
  }

  // Module interface trampolines (static so they fit the C function pointers).
  static BOOL FGetServerVariable(PHTTP_FILTER_CONTEXT, LPSTR, LPVOID, LPDWORD);
  static BOOL FAddResponseHeaders(PHTTP_FILTER_CONTEXT, LPSTR, DWORD);
  static BOOL FWriteClient(PHTTP_FILTER_CONTEXT, LPVOID, LPDWORD, DWORD);
  static LPVOID FAllocMem(PHTTP_FILTER_CONTEXT, DWORD, DWORD);
  static BOOL FServerSupport(PHTTP_FILTER_CONTEXT, enum SF_REQ_TYPE, PVOID, ULONG_PTR, ULONG_PTR);
  static BOOL HGetHeader(PHTTP_FILTER_CONTEXT, LPSTR, LPVOID, LPDWORD);
  BOOL FillRequestInfo(PHTTP_FILTER_CONTEXT pfc, HTTP_FILTER_NB_REQUEST_INFO* info);
  // The request's header block (ALL_RAW), valid until the headers change.
  std::string_view RawHeaderBlock();
  // Drops the kept header block after a change to the request's headers.
  void RequestHeadersChanged() { flt_.raw_headers_ok = false; }
  static BOOL HSetHeader(PHTTP_FILTER_CONTEXT, LPSTR, LPSTR);
  static BOOL HAddHeader(PHTTP_FILTER_CONTEXT, LPSTR, LPSTR);
  static BOOL EGetServerVariable(HCONN, LPSTR, LPVOID, LPDWORD);
  static BOOL EWriteClient(HCONN, LPVOID, LPDWORD, DWORD);
  static BOOL EReadClient(HCONN, LPVOID, LPDWORD);
  static BOOL EServerSupport(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD);
  // SF_REQ_NB_NOTE_BLOCK / HSE_REQ_NB_NOTE_BLOCK: counted under the request's site.
  BOOL NoteBlock(const char* family, uint64_t action);

 private:
  static Conn* FromPfc(PHTTP_FILTER_CONTEXT pfc) {
    return pfc != nullptr && pfc->ServerContext != nullptr
               ? static_cast<FilterRun*>(pfc->ServerContext)->conn
               : nullptr;
  }
  bool OnOwnThread() const { return t_worker == w_; }

  // reading (conn.cpp)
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
  void NoteRefusedRequest();
  void FinishRequest();

  // filters (module_calls.cpp)
  void StartFilterRuns(const SiteRuntime& site);  // the site's filters for this port
  int Notify(uint32_t type, void* data, size_t start, size_t* paused_at);

  // the answer (response.cpp)
  void Dispatch();
  void ServeStatic();
  void SendHead(unsigned status, std::vector<Header> headers, uint64_t content_length,
                bool has_length, bool chunked);
  void EmitRaw(std::string data, std::function<void()> done = {});
  void RunRaw();
  void Pump();
  void MaybeComplete();
  void EndOfRequest();
  void WriteAccessLine();
  int AccessLogSite() const;  // the request's site, or the listener's default one
  void AbortResponse(bool send_500);

  // writing (conn.cpp)
  void Queue(std::string data, std::function<void()> done = {});
  void NoteWire(std::string_view data);  // the status of what reaches the client
  unsigned LoggedStatus() const;         // what the access log records
  void Flush();
  void OnWritten(error_code ec, size_t n);
  void DoSendfile();
  void Close();
  void Linger();
  void LingerRead();
  void SetDeadline(int ms) {
    deadline_ = ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : Clock::time_point::max();
  }
  template <class F>
  void AsyncRead(asio::mutable_buffer b, F&& f);
  template <class B, class F>
  void AsyncWrite(const B& bufs, F&& f);

  // the extension session (extension_session.cpp)
  void CallExtension();
  void ExtensionFinished(DWORD status);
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
  void EnterExt() { ++ext_.depth; }
  void LeaveExt() {
    if (--ext_.depth == 0 && phase_ != Phase::kClosed && !out_.empty()) Flush();
  }
  void CallIoCompletion(DWORD bytes, DWORD error) {
    if (ext_.io_cb == nullptr || !ext_.active) return;
    EnterExt();
    ext_.io_cb(&ext_.ecb, ext_.io_ctx, bytes, error);
    LeaveExt();
  }

  // the connection
  Server* srv_;
  Worker* w_;
  tcp::socket sock_;
  std::unique_ptr<TlsStream> tls_;
  Listener* listener_;
  tcp::endpoint peer_;  // as accept gave it
  AddrSlot slot_;       // given back when the socket closes
  std::list<Conn*>::iterator it_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  std::string local_ip_;
  uint16_t local_port_ = 0;
  Phase phase_ = Phase::kHead;

  // input
  std::vector<char> in_;
  size_t in_len_ = 0;
  bool reading_ = false;
  std::optional<ReqParser> parser_;
  BodyRate rate_;

  // output
  std::deque<OutChunk> out_;
  size_t out_bytes_ = 0;
  bool writing_ = false;
  size_t gathered_ = 0;
  std::vector<asio::const_buffer> gather_;
  std::vector<std::promise<BOOL>> foreign_waiters_;

  // the current request
  RequestInfo req_;
  std::string body_;
  bool keep_alive_ = true;
  bool close_after_ = false;
  int site_ = -1;
  Clock::time_point started_;
  uint64_t request_bytes_ = 0;  // of the request under way, as the parser took them (metrics)
  FilterState flt_;
  ResponseState resp_;
  FileSource file_;
  RawDataStage raw_;
  ExtensionSession ext_;
  FdWait fd_wait_;
};

}  // namespace nb::web::host
