// The reverse proxy. An exchange runs entirely on the host's I/O thread that
// serves the client's request: the back-end socket is non-blocking and the
// host watches it for us (HSE_REQ_NB_WAIT_FD), so no thread ever waits for
// the back end and no exchange hops between threads. Back-end connections
// are kept per I/O thread and reused, as a browser's would be.
//
// One operation of an exchange is under way at any time: a wait for the
// back-end socket or a write to the client. That single thread of control is
// what lets an exchange live without a lock; each step ends by starting the
// next operation or by ending the extension session.
#include "filter/reverse_proxy.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/diag.h"
#include "common/text_util.h"
#include "filter/block.h"
#include "filter/ktf_module.h"

namespace nb::filter {

using policy::ReverseProxyPolicy;
namespace {

using Clock = std::chrono::steady_clock;

// Add-header flags of the section's AddIPHeadersFlag / AddtionalHeadersFlag.
constexpr uint32_t kAddIfNew = 0x10000000u;
constexpr uint32_t kAdd = 0x20000000u;
constexpr uint32_t kCoalesceComma = 0x40000000u;
constexpr uint32_t kCoalesceSemicolon = 0x01000000u;
constexpr uint32_t kReplace = 0x80000000u;

// Time-outs (ms) when the section sets none of its own.
constexpr uint32_t kDefaultConnectMs = 60000;
constexpr uint32_t kDefaultSendMs = 30000;
constexpr uint32_t kDefaultReceiveMs = 30000;

constexpr size_t kWorkBuffer = 32768;            // one back-end read, one client chunk at most
constexpr size_t kDefaultMaxHead = 1048576;      // response head when the section sets no limit
constexpr size_t kMaxBodyCopy = 1u << 30;
constexpr size_t kMaxIdlePerThread = 64;         // kept back-end connections per I/O thread
constexpr size_t kMaxChunkLine = 1024;           // a chunk-size line of the back end's body
constexpr size_t kMaxTrailer = 16384;
constexpr int64_t kResolveCacheMs = 60000;

// Headers that belong to one connection and are not passed on.
constexpr std::string_view kHopByHop[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                          "TE",         "Trailer",    "Transfer-Encoding",
                                          "Upgrade",    "Content-Length", "Expect"};

bool IsHopByHop(std::string_view name) {
  for (std::string_view h : kHopByHop) {
    if (EqualsNoCase(name, h)) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view name) {
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return !name.empty();
}

// Name and value of "Name: value". False when the line holds no colon or an
// empty name.
bool SplitHeader(std::string_view line, std::string_view* name, std::string_view* value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  *name = Trim(line.substr(0, colon));
  *value = Trim(line.substr(colon + 1));
  return !name->empty();
}

// Calls f(line) for every non-empty line of a CRLF (or LF) separated block.
template <class F>
void ForEachLine(std::string_view block, F&& f) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\n', at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) f(line);
    at = end + 1;
  }
}

// ---- back-end addresses and kept connections (per I/O thread) ---------------

// The addresses of a back end, tried in order until one takes the connection
// ("localhost" names ::1 and 127.0.0.1; the back end may listen on one).
constexpr int kMaxAddresses = 4;
struct Resolved {
  std::string host;
  uint16_t port = 0;
  sockaddr_storage addr[kMaxAddresses]{};
  socklen_t len[kMaxAddresses]{};
  int count = 0;
  Clock::time_point at;
};

struct IdleConn {
  std::string key;  // "host:port"
  int fd = -1;
};

// Every I/O thread keeps its own: the host registers a back-end socket with
// the thread that first waited for it.
struct ThreadPool {
  std::vector<Resolved> resolved;
  std::vector<IdleConn> idle;
  std::unique_ptr<char[]> buffer;
};

ThreadPool& Pool() {
  thread_local ThreadPool pool;
  return pool;
}

std::atomic<uint32_t> g_jobs{0};
std::atomic<bool> g_stopped{false};

void Remember(const Resolved& r) {
  ThreadPool& p = Pool();
  for (Resolved& old : p.resolved) {
    if (old.port == r.port && old.host == r.host) {
      old = r;
      return;
    }
  }
  if (p.resolved.size() < 16) p.resolved.push_back(r);
}

// The back end's address when it is known without a look-up: the section
// holds an address (the usual case), or this thread looked the name up less
// than a minute ago.
bool KnownAddress(const std::string& host, uint16_t port, Resolved* out) {
  const Clock::time_point now = Clock::now();
  for (const Resolved& r : Pool().resolved) {
    if (r.port == port && r.host == host &&
        std::chrono::duration_cast<std::chrono::milliseconds>(now - r.at).count() < kResolveCacheMs) {
      *out = r;
      return true;
    }
  }
  Resolved r;
  r.host = host;
  r.port = port;
  r.at = now;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&r.addr[0]);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&r.addr[0]);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    r.len[0] = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    r.len[0] = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  r.count = 1;
  *out = r;
  Remember(r);
  return true;
}

// A name look-up runs on a thread of its own (getaddrinfo blocks) and tells
// the exchange through an eventfd that the host watches like any back-end
// socket. The job is shared: an exchange that gives up (time-out, client
// gone) leaves it to the thread, and the descriptor closes with the last
// owner, so it can never be reused under the thread's final write.
struct ResolveJob {
  ~ResolveJob() {
    if (efd >= 0) ::close(efd);
  }
  int efd = -1;
  Resolved result;
  bool ok = false;  // written by the thread before it signals
};

void RunResolve(const std::shared_ptr<ResolveJob>& job) {  // the thread holds its own copy
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(job->result.port);
  if (getaddrinfo(job->result.host.c_str(), service.c_str(), &hints, &res) == 0 && res != nullptr) {
    Resolved& r = job->result;
    for (const addrinfo* a = res; a != nullptr && r.count < kMaxAddresses; a = a->ai_next) {
      if (a->ai_addrlen > sizeof r.addr[0]) continue;
      std::memcpy(&r.addr[r.count], a->ai_addr, a->ai_addrlen);
      r.len[r.count] = static_cast<socklen_t>(a->ai_addrlen);
      ++r.count;
    }
    job->ok = r.count > 0;
    freeaddrinfo(res);
  }
  const uint64_t one = 1;
  // The eventfd's write is the release the reading thread acquires.
  if (::write(job->efd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    ReportError(43116, kReportDebug, nullptr, "resolver signal");
  }
}

// ---- the exchange -----------------------------------------------------------

enum class Framing { kNone, kLength, kChunked, kUntilClose };
enum class ChunkState { kSize, kData, kDataEnd, kTrailer, kDone };

struct Exchange {
  EXTENSION_CONTROL_BLOCK* ecb = nullptr;
  std::string key;  // back end "host:port"
  std::string host;
  uint16_t port = 0;
  size_t target_len = 0;  // the request target follows the method and a blank in `request`
  int fd = -1;
  bool reused = false;   // the connection served an earlier exchange
  bool retried = false;  // a kept connection that had gone stale was replaced once
  bool connected = false;

  std::string request;  // head and body as they go to the back end
  size_t sent = 0;
  bool head_request = false;

  uint32_t connect_ms = kDefaultConnectMs;
  uint32_t send_ms = kDefaultSendMs;
  uint32_t receive_ms = kDefaultReceiveMs;
  uint32_t resolve_ms = kDefaultConnectMs;
  Resolved target;  // the back end's addresses for a fresh connection
  int next_address = 0;
  std::shared_ptr<ResolveJob> resolving;  // a name look-up under way
  size_t max_head = kDefaultMaxHead;

  // The back end's answer.
  std::string head;  // bytes of the head seen so far
  bool head_done = false;
  bool head_sent = false;
  bool received_any = false;
  int status = 0;
  bool backend_keeps = false;  // the back end will take another request on this connection
  Framing framing = Framing::kNone;
  uint64_t body_left = 0;  // kLength
  ChunkState chunk = ChunkState::kSize;
  std::string chunk_line;  // kSize / kTrailer line being read
  size_t trailer_bytes = 0;
  bool body_done = false;

  std::string out;       // the client chunk being written
};

void ForgetAndClose(EXTENSION_CONTROL_BLOCK* ecb, int fd) {
  if (fd < 0) return;
  int f = fd;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_NB_FORGET_FD, &f, nullptr, nullptr) &&
      errno != ERROR_INVALID_INDEX) {
    ReportError(43115, kReportDebug, nullptr, "HSE_REQ_NB_FORGET_FD");
  }
  ::close(fd);
}

// Keeps the exchange's back-end connection for the next request of this
// thread, or lets it go.
void ReleaseConnection(Exchange* x, bool reusable) {
  if (x->fd < 0) return;
  ThreadPool& p = Pool();
  if (reusable && !g_stopped.load(std::memory_order_relaxed) && p.idle.size() < kMaxIdlePerThread) {
    p.idle.push_back({x->key, x->fd});
  } else {
    ForgetAndClose(x->ecb, x->fd);
  }
  x->fd = -1;
}

void EndSession(Exchange* x, DWORD status) {
  EXTENSION_CONTROL_BLOCK* ecb = x->ecb;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr)) {
    ReportError(43100, kReportDebug, nullptr, "HSE_REQ_DONE_WITH_SESSION");
  }
  delete x;
  g_jobs.fetch_sub(1, std::memory_order_relaxed);
}

// An answer for an exchange that failed before anything was relayed: the
// back end could not be reached (502) or did not answer in time (504).
void SendGatewayPage(Exchange* x, bool timed_out) {
  const char* status = timed_out ? "504 Gateway Timeout" : "502 Bad Gateway";
  char body[160];
  const int body_len = std::snprintf(body, sizeof body, "<html><body><h1>%s</h1></body></html>", status);
  char page[512];
  const int n = std::snprintf(
      page, sizeof page,
      "HTTP/1.1 %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", status,
      body_len, body);
  DWORD len = static_cast<DWORD>(n);
  if (!x->ecb->WriteClient(x->ecb->ConnID, page, &len, HSE_IO_SYNC)) {
    ReportError(43101, kReportDebug, nullptr, "WriteClient");
  }
}

// The step that failed, as the debugger output names it.
enum class Step { kSend, kWrite, kReceive, kRead };

// Ends an exchange that failed: the back-end connection goes, whatever was
// relayed stays with the client, and a client that got nothing is told that
// the back end failed (unless the client itself has gone).
void DropResolve(Exchange* x);

void Fail(Exchange* x, Step step, int code, const char* why, bool client_gone) {
  DropResolve(x);
  static constexpr const char* kStep[] = {"API_SEND_REQUEST -> %d", "API_WRITE_DATA -> %d",
                                          "API_RECEIVE_RESPONSE -> %d", "API_READ_DATA -> %d"};
  char step_text[64];
  std::snprintf(step_text, sizeof step_text, kStep[static_cast<int>(step)], code);
  const size_t space = x->request.find(' ');
  const std::string_view target =
      space == std::string::npos ? std::string_view() : std::string_view(x->request).substr(space + 1, x->target_len);
  char what[600];
  std::snprintf(what, sizeof what, "WINHTTP_CALLBACK_STATUS_REQUEST_ERROR %s %s http://%s%.*s", step_text, why,
                x->key.c_str(), static_cast<int>(std::min<size_t>(target.size(), 400)), target.data());
  ReportError(client_gone ? 43104 : 43105, kReportDebug, nullptr, what);
  ReleaseConnection(x, false);
  if (!x->head_sent && !client_gone) SendGatewayPage(x, code == ETIMEDOUT);
  EndSession(x, HSE_STATUS_SUCCESS);
}

void OnBackEnd(EXTENSION_CONTROL_BLOCK* ecb, void* context, DWORD result);
void OnClientWritten(EXTENSION_CONTROL_BLOCK* ecb, void* context, DWORD bytes, DWORD error);
void Receive(Exchange* x);
void SendRequest(Exchange* x);

enum class Waiting { kConnect, kSend, kReceive, kResolve };

// What the exchange waits for travels in the low bits of the wait's context
// word, next to the exchange pointer.
bool Wait(Exchange* x, DWORD events, uint32_t timeout_ms, Waiting what) {
  static_assert(sizeof(uintptr_t) == sizeof(void*));
  HSE_NB_WAIT_FD_INFO info{};
  info.fd = what == Waiting::kResolve ? x->resolving->efd : x->fd;
  info.dwEvents = events;
  info.dwTimeoutMs = timeout_ms;
  info.pfnReady = &OnBackEnd;
  // The exchange pointer is at least 8-aligned: the low bits carry the step.
  info.pContext = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(x) | static_cast<uintptr_t>(what));
  return x->ecb->ServerSupportFunction(x->ecb->ConnID, HSE_REQ_NB_WAIT_FD, &info, nullptr, nullptr) != 0;
}

// A fresh non-blocking connection to `addr`. False when even the attempt
// could not be made (the reason in errno).
bool ConnectTo(Exchange* x, const sockaddr_storage& addr, socklen_t len) {
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  x->fd = fd;
  x->reused = false;
  x->connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    x->connected = true;
    return true;
  }
  if (errno == EINPROGRESS) return true;
  const int e = errno;
  ::close(fd);
  x->fd = -1;
  errno = e;
  return false;
}

// Lets go of a name look-up the exchange no longer waits for.
void DropResolve(Exchange* x) {
  if (!x->resolving) return;
  int fd = x->resolving->efd;
  if (!x->ecb->ServerSupportFunction(x->ecb->ConnID, HSE_REQ_NB_FORGET_FD, &fd, nullptr, nullptr) &&
      errno != ERROR_INVALID_INDEX) {
    ReportError(43117, kReportDebug, nullptr, "HSE_REQ_NB_FORGET_FD");
  }
  x->resolving.reset();
}

// Connects to the next of the back end's addresses that takes the attempt
// and sends the request; ends the exchange when none is left.
void TryNextAddress(Exchange* x) {
  int e = EHOSTUNREACH;
  while (x->next_address < x->target.count) {
    const int i = x->next_address++;
    if (ConnectTo(x, x->target.addr[i], x->target.len[i])) {
      SendRequest(x);
      return;
    }
    e = errno;  // refused at once (a local back end that is down)
  }
  Fail(x, Step::kSend, e, "connect", false);
}

// Opens a fresh connection to the back end and sends the request on it, or,
// for a name not looked up lately, starts the look-up first. Ends the
// exchange itself when that fails.
void ConnectAndSend(Exchange* x) {
  if (KnownAddress(x->host, x->port, &x->target)) {
    x->next_address = 0;
    TryNextAddress(x);
    return;
  }
  auto job = std::make_shared<ResolveJob>();
  job->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  job->result.host = x->host;
  job->result.port = x->port;
  if (job->efd < 0) {
    Fail(x, Step::kSend, errno, "eventfd", false);
    return;
  }
  try {
    std::thread(RunResolve, job).detach();
  } catch (...) {
    Fail(x, Step::kSend, EAGAIN, "resolver thread", false);
    return;
  }
  x->resolving = std::move(job);
  if (!Wait(x, HSE_NB_FD_READ, x->resolve_ms, Waiting::kResolve)) {
    const int e = errno;
    DropResolve(x);
    Fail(x, Step::kSend, e, "wait", true);
  }
}

// The look-up has ended: connect to what it found.
void OnResolved(Exchange* x) {
  std::shared_ptr<ResolveJob> job = x->resolving;
  DropResolve(x);
  if (!job->ok) {
    Fail(x, Step::kSend, EHOSTUNREACH, "resolve", false);
    return;
  }
  job->result.at = Clock::now();
  Remember(job->result);
  x->target = job->result;
  x->next_address = 0;
  TryNextAddress(x);
}

// A kept connection turned out stale before the back end said anything:
// the request goes again on a fresh connection, once.
bool RetryFresh(Exchange* x) {
  if (!x->reused || x->retried || x->received_any) return false;
  x->retried = true;
  ReleaseConnection(x, false);
  x->sent = 0;
  ConnectAndSend(x);
  return true;
}

void SendRequest(Exchange* x) {
  if (!x->connected) {
    if (!Wait(x, HSE_NB_FD_WRITE, x->connect_ms, Waiting::kConnect)) {
      Fail(x, Step::kSend, errno, "wait", true);
    }
    return;
  }
  while (x->sent < x->request.size()) {
    const ssize_t n = ::send(x->fd, x->request.data() + x->sent, x->request.size() - x->sent, MSG_NOSIGNAL);
    if (n > 0) {
      x->sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Wait(x, HSE_NB_FD_WRITE, x->send_ms, Waiting::kSend)) Fail(x, Step::kWrite, errno, "wait", true);
      return;
    }
    const int e = n < 0 ? errno : EPIPE;
    if (RetryFresh(x)) return;
    Fail(x, x->sent == 0 ? Step::kSend : Step::kWrite, e, "send", false);
    return;
  }
  if (!Wait(x, HSE_NB_FD_READ, x->receive_ms, Waiting::kReceive)) Fail(x, Step::kReceive, errno, "wait", true);
}

// ---- the answer -------------------------------------------------------------

// Reads the status line and headers, sends them on to the client and sets
// the body's framing. 1 done, 0 failed (reported and ended).
int TakeHead(Exchange* x, std::string_view head) {
  const size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.x SSS reason"
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/" || status_line[8] != ' ') {
    Fail(x, Step::kReceive, EPROTO, "bad status line", false);
    return 0;
  }
  const bool http11 = status_line.substr(5, 3) == "1.1";
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') {
      Fail(x, Step::kReceive, EPROTO, "bad status code", false);
      return 0;
    }
    status = status * 10 + (c - '0');
  }
  std::string_view reason = status_line.size() > 13 ? Trim(status_line.substr(13)) : std::string_view();
  x->status = status;

  bool chunked = false, has_length = false, close = !http11, keep = false;
  uint64_t length = 0;
  std::string headers;
  headers.reserve(head.size() + 32);
  bool bad = false;
  ForEachLine(head.substr(eol + 2), [&](std::string_view line) {
    std::string_view name, value;
    // A folded line, a name that is no token or a stray CR or NUL in the
    // value is dropped: passed on, it could split the client's answer.
    if (line.front() == ' ' || line.front() == '\t' || !SplitHeader(line, &name, &value) ||
        !IsToken(name) || value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      return;
    }
    if (EqualsNoCase(name, "Content-Length")) {
      uint64_t v = 0;
      bool digits = !value.empty();
      for (char c : value) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!digits || (has_length && v != length)) bad = true;
      has_length = true;
      length = v;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      // Only "chunked" as the last coding frames the body; anything else
      // leaves the body to the end of the connection.
      const size_t comma = value.rfind(',');
      chunked = EqualsNoCase(Trim(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
      if (!chunked) close = true;
    } else if (EqualsNoCase(name, "Connection")) {
      size_t at = 0;
      while (at <= value.size()) {
        size_t comma = value.find(',', at);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string_view token = Trim(value.substr(at, comma - at));
        if (EqualsNoCase(token, "close")) close = true;
        if (EqualsNoCase(token, "keep-alive")) keep = true;
        at = comma + 1;
      }
    }
    // The length of a HEAD answer tells the client what a GET would bring.
    if (IsHopByHop(name) && !(x->head_request && EqualsNoCase(name, "Content-Length"))) return;
    headers.append(line);
    headers.append("\r\n");
  });
  if (bad) {
    Fail(x, Step::kReceive, EPROTO, "bad Content-Length", false);
    return 0;
  }
  x->backend_keeps = http11 ? !close : (keep && !close);
  const bool no_body = x->head_request || status < 200 || status == 204 || status == 304;
  if (no_body) {
    x->framing = Framing::kNone;
  } else if (chunked) {
    x->framing = Framing::kChunked;
  } else if (has_length) {
    x->framing = Framing::kLength;
    x->body_left = length;
  } else {
    x->framing = Framing::kUntilClose;
    x->backend_keeps = false;
  }
  if (!no_body) headers.append("Transfer-Encoding: chunked\r\n");
  headers.append("\r\n");

  char status_text[160];
  std::snprintf(status_text, sizeof status_text, "%d %.*s", status, static_cast<int>(std::min<size_t>(reason.size(), 120)),
                reason.data());
  HSE_SEND_HEADER_EX_INFO info{};
  info.pszStatus = status_text;
  info.cchStatus = static_cast<DWORD>(std::strlen(status_text));
  info.pszHeader = headers.c_str();
  info.cchHeader = static_cast<DWORD>(headers.size());
  info.fKeepConn = TRUE;
  x->head_sent = true;
  if (!x->ecb->ServerSupportFunction(x->ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr)) {
    Fail(x, Step::kReceive, errno, "HSE_REQ_SEND_RESPONSE_HEADER_EX", true);
    return 0;
  }
  x->body_done = no_body;
  return 1;
}

// Client chunks are built in `out` behind room for their size line, which is
// filled in once the payload is known.
constexpr size_t kSizeRoom = 18;  // up to 16 hex digits and CRLF

// One back-end read: an exchange consumes what it read before it returns, so
// the I/O thread's exchanges share one buffer. (On the heap: a loaded
// library's static thread-local space is small.)
char* ReadBuffer() {
  std::unique_ptr<char[]>& b = Pool().buffer;
  if (!b) b = std::make_unique<char[]>(kWorkBuffer);
  return b.get();
}

// Decodes body bytes of the back end's framing into `payload`. False on a
// framing error.
bool DecodeBody(Exchange* x, const char* data, size_t n, std::string* payload) {
  switch (x->framing) {
    case Framing::kNone:
      return n == 0;  // bytes after a body-less answer: the connection cannot be trusted
    case Framing::kUntilClose:
      payload->append(data, n);
      return true;
    case Framing::kLength: {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(x->body_left, n));
      payload->append(data, take);
      x->body_left -= take;
      if (x->body_left == 0) x->body_done = true;
      return take == n;
    }
    case Framing::kChunked:
      break;
  }
  size_t at = 0;
  while (at < n) {
    switch (x->chunk) {
      case ChunkState::kSize:
      case ChunkState::kTrailer:
      case ChunkState::kDataEnd: {
        const char* nl = static_cast<const char*>(std::memchr(data + at, '\n', n - at));
        const size_t end = nl != nullptr ? static_cast<size_t>(nl - data) : n;
        x->chunk_line.append(data + at, end - at);
        if (x->chunk_line.size() > kMaxChunkLine) return false;
        at = end;
        if (nl == nullptr) break;
        ++at;  // the '\n'
        std::string_view line = x->chunk_line;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (x->chunk == ChunkState::kDataEnd) {
          if (!line.empty()) return false;
          x->chunk = ChunkState::kSize;
        } else if (x->chunk == ChunkState::kSize) {
          uint64_t size = 0;
          size_t digits = 0;
          for (char c : line) {
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (v < 0) break;
            if (size > (UINT64_MAX >> 4)) return false;
            size = size * 16 + static_cast<uint64_t>(v);
            ++digits;
          }
          if (digits == 0) return false;
          if (size == 0) {
            x->chunk = ChunkState::kTrailer;
          } else {
            x->body_left = size;
            x->chunk = ChunkState::kData;
          }
        } else {  // trailer: ends with an empty line
          x->trailer_bytes += line.size();
          if (x->trailer_bytes > kMaxTrailer) return false;
          if (line.empty()) {
            x->chunk = ChunkState::kDone;
            x->body_done = true;
          }
        }
        x->chunk_line.clear();
        break;
      }
      case ChunkState::kData: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(x->body_left, n - at));
        payload->append(data + at, take);
        at += take;
        x->body_left -= take;
        if (x->body_left == 0) x->chunk = ChunkState::kDataEnd;
        break;
      }
      case ChunkState::kDone:
        return false;  // bytes after the end of the body
    }
  }
  return true;
}

// Ends an exchange whose answer has been relayed whole.
void Complete(Exchange* x) {
  ReleaseConnection(x, x->backend_keeps);
  EndSession(x, HSE_STATUS_SUCCESS_AND_KEEP_CONN);
}

// Hands the payload in `out` (behind kSizeRoom) to the client as one chunk,
// with the last chunk when the body is complete; then goes on reading or
// ends the exchange.
void Relay(Exchange* x) {
  const size_t payload = x->out.size() - kSizeRoom;
  size_t from = kSizeRoom;  // where the bytes for the client start in `out`
  if (payload > 0 && x->framing != Framing::kNone) {
    char size_line[kSizeRoom + 1];
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", payload);
    from = kSizeRoom - static_cast<size_t>(n);
    std::memcpy(x->out.data() + from, size_line, static_cast<size_t>(n));
    x->out.append("\r\n");
  }
  if (x->body_done && x->framing != Framing::kNone) x->out.append("0\r\n\r\n");
  if (x->out.size() == from) {
    if (x->body_done) {
      Complete(x);
    } else {
      Receive(x);
    }
    return;
  }
  char* bytes = x->out.data() + from;
  DWORD len = static_cast<DWORD>(x->out.size() - from);
  if (x->body_done) {
    // The last write needs no completion: the session ends behind it.
    if (x->ecb->WriteClient(x->ecb->ConnID, bytes, &len, HSE_IO_SYNC)) {
      Complete(x);
      return;
    }
    if (errno != ERROR_BUSY) {
      Fail(x, Step::kRead, errno, "WriteClient", true);
      return;
    }
    len = static_cast<DWORD>(x->out.size() - from);
  }
  if (!x->ecb->WriteClient(x->ecb->ConnID, bytes, &len, HSE_IO_ASYNC)) {
    Fail(x, Step::kRead, errno, "WriteClient", true);
  }
}

// An interim answer (100 Continue and the like; not 101) is not relayed: the
// real one follows.
bool IsInterim(std::string_view head) {
  return head.size() >= 12 && head.substr(0, 5) == "HTTP/" && head[9] == '1' && head.substr(9, 3) != "101";
}

// Reads what the back end has sent and moves the exchange on.
void Receive(Exchange* x) {
  char* buffer = ReadBuffer();
  ssize_t n = 0;
  do {
    n = ::recv(x->fd, buffer, kWorkBuffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!Wait(x, HSE_NB_FD_READ, x->receive_ms, Waiting::kReceive)) {
      Fail(x, x->head_done ? Step::kRead : Step::kReceive, errno, "wait", true);
    }
    return;
  }
  if (n <= 0) {
    const int e = n < 0 ? errno : 0;
    if (RetryFresh(x)) return;
    if (n == 0 && x->head_done && x->framing == Framing::kUntilClose) {
      x->body_done = true;
      x->backend_keeps = false;
      x->out.assign(kSizeRoom, ' ');
      Relay(x);
      return;
    }
    Fail(x, x->head_done ? Step::kRead : Step::kReceive, e, n == 0 ? "closed by the back end" : "recv", false);
    return;
  }
  x->received_any = true;
  const char* data = buffer;
  size_t len = static_cast<size_t>(n);
  while (!x->head_done) {
    // The head may arrive in pieces; look for its end across them. A head
    // that comes whole in one read (the usual case) is read where it lies.
    const size_t before = x->head.size();
    if (before == 0) {
      const std::string_view here(data, len);
      const size_t end = here.find("\r\n\r\n");
      if (end != std::string_view::npos && end + 4 <= x->max_head && !IsInterim(here)) {
        x->head_done = true;
        if (TakeHead(x, here.substr(0, end + 4)) != 1) return;
        data += end + 4;
        len -= end + 4;
        break;
      }
    }
    x->head.append(data, len);
    const size_t from = before >= 3 ? before - 3 : 0;
    const size_t end = x->head.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (x->head.size() > x->max_head) {
        Fail(x, Step::kReceive, EMSGSIZE, "(response header too large)", false);
        return;
      }
      if (!Wait(x, HSE_NB_FD_READ, x->receive_ms, Waiting::kReceive)) Fail(x, Step::kReceive, errno, "wait", true);
      return;
    }
    const size_t head_len = end + 4;
    if (head_len > x->max_head) {
      Fail(x, Step::kReceive, EMSGSIZE, "(response header too large)", false);
      return;
    }
    const size_t used = head_len - before;  // bytes of this read that belonged to the head
    data += used;
    len -= used;
    // An interim answer (100 Continue and the like) is not relayed; the real
    // one follows.
    if (IsInterim(x->head)) {
      x->head.clear();
      if (len == 0) {
        if (!Wait(x, HSE_NB_FD_READ, x->receive_ms, Waiting::kReceive)) {
          Fail(x, Step::kReceive, errno, "wait", true);
        }
        return;
      }
      continue;
    }
    x->head_done = true;
    if (TakeHead(x, std::string_view(x->head.data(), head_len)) != 1) return;
    std::string().swap(x->head);
  }
  x->out.assign(kSizeRoom, ' ');
  if (!DecodeBody(x, data, len, &x->out)) {
    // What the back end sent does not frame: relay what there is and drop
    // the connection behind it.
    Fail(x, Step::kRead, EPROTO, "bad body framing", false);
    return;
  }
  Relay(x);
}

void OnBackEnd(EXTENSION_CONTROL_BLOCK*, void* context, DWORD result) {
  const auto bits = reinterpret_cast<uintptr_t>(context);
  auto* x = reinterpret_cast<Exchange*>(bits & ~uintptr_t{7});
  const auto what = static_cast<Waiting>(bits & 7);
  const Step step = what == Waiting::kConnect || what == Waiting::kResolve ? Step::kSend
                    : what == Waiting::kSend  ? Step::kWrite
                    : x->head_done            ? Step::kRead
                                              : Step::kReceive;
  if (result != HSE_NB_FD_READY) DropResolve(x);
  if (result == HSE_NB_FD_ABORTED) {
    Fail(x, step, ECONNABORTED, "(client gone)", true);
    return;
  }
  if (result == HSE_NB_FD_TIMEOUT) {
    Fail(x, step, ETIMEDOUT, what == Waiting::kResolve ? "(resolve timed out)" : "(timed out)", false);
    return;
  }
  switch (what) {
    case Waiting::kResolve:
      OnResolved(x);
      return;
    case Waiting::kConnect: {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(x->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        if (x->next_address < x->target.count) {
          ReleaseConnection(x, false);
          TryNextAddress(x);
          return;
        }
        Fail(x, Step::kSend, err, "connect", false);
        return;
      }
      x->connected = true;
      SendRequest(x);
      return;
    }
    case Waiting::kSend:
      SendRequest(x);
      return;
    case Waiting::kReceive:
      Receive(x);
      return;
  }
}

void OnClientWritten(EXTENSION_CONTROL_BLOCK*, void* context, DWORD, DWORD error) {
  auto* x = static_cast<Exchange*>(context);
  if (error != 0) {
    Fail(x, Step::kRead, static_cast<int>(error), "(client gone)", true);
    return;
  }
  if (x->body_done) {
    Complete(x);
    return;
  }
  Receive(x);
}

// ---- building the request (host thread) ------------------------------------

// A server variable of the extension request into `out`. False when missing.
bool Var(EXTENSION_CONTROL_BLOCK* ecb, const char* name, std::string* out) {
  char n[64];
  std::snprintf(n, sizeof n, "%s", name);
  char stack[2048];
  DWORD size = sizeof stack;
  if (ecb->GetServerVariable(ecb->ConnID, n, stack, &size)) {
    out->assign(stack, size > 0 && stack[size - 1] == '\0' ? size - 1 : size);
    return true;
  }
  if (errno != ERROR_INSUFFICIENT_BUFFER || size == 0) return false;
  out->assign(size, '\0');
  if (!ecb->GetServerVariable(ecb->ConnID, n, out->data(), &size)) return false;
  out->resize(std::min<size_t>(size, out->size()));
  while (!out->empty() && out->back() == '\0') out->pop_back();
  return true;
}

// UTF-16LE header bytes (up to the first zero unit) as 8-bit text; units
// above 0x7F become "?" (a header line is ASCII).
std::string HeaderFromUtf16(const uint8_t* bytes, size_t size) {
  std::string out;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const unsigned u = bytes[i] | (bytes[i + 1] << 8);
    if (u == 0) break;
    out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  }
  return out;
}

std::string Ascii(const char16_t* s, size_t cap) {
  std::string out;
  for (size_t i = 0; i < cap && s[i] != 0; ++i) out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
  return out;
}

// A new exchange for the request, or null (reported).
Exchange* BuildExchange(RequestContext* ctx, const ReverseProxyPolicy& sec) {
  EXTENSION_CONTROL_BLOCK* ecb = ctx->extension_block;
  auto* x = new Exchange;
  x->ecb = ecb;
  const char* method = ecb->lpszMethod != nullptr ? ecb->lpszMethod : ctx->method;
  x->head_request = strcasecmp(method, "HEAD") == 0;
  x->host = Ascii(sec.ip, sizeof sec.ip / sizeof sec.ip[0]);
  x->port = static_cast<uint16_t>(sec.port);
  x->key = x->host + ":" + std::to_string(x->port);

  std::string target, version, raw;
  if (!Var(ecb, "HTTP_URL", &target) || target.empty()) target = ctx->raw_url != nullptr ? ctx->raw_url : "/";
  Var(ecb, "HTTP_VERSION", &version);
  Var(ecb, "ALL_RAW", &raw);
  if (sec.adjust_para_url_code_page == 1) {
    ConvertProxyQuery(&target, static_cast<uint32_t>(sec.para_url_new_code_page), sec.flag_null_codepage == 1);
  }
  target = EscapeProxyTarget(target, sec.flag_escape_disable == 1, sec.flag_escape_disable_query == 1,
                             sec.flag_escape_percent == 1);
  x->target_len = target.size();
  if (version != "HTTP/1.0") version = "HTTP/1.1";

  // The whole client body: the pre-read part and the rest from ReadClient.
  std::string body;
  if (ecb->cbAvailable > 0 && ecb->lpbData != nullptr) {
    body.assign(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  }
  const bool known = ecb->cbTotalBytes != 0xFFFFFFFFu;
  if (!known || body.size() < ecb->cbTotalBytes) {
    std::vector<char> buf(kWorkBuffer);
    while ((!known || body.size() < ecb->cbTotalBytes) && body.size() < kMaxBodyCopy) {
      DWORD n = static_cast<DWORD>(buf.size());
      if (!ecb->ReadClient(ecb->ConnID, buf.data(), &n)) break;
      if (n == 0) break;
      body.append(buf.data(), n);
    }
  }
  if (known && body.size() != ecb->cbTotalBytes) {
    ReportError(43110, kReportDebug, nullptr, "ReadClient");
    delete x;
    return nullptr;
  }

  std::string& r = x->request;
  r.reserve(target.size() + raw.size() + body.size() + 128);
  r.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  const size_t headers_at = r.size();
  // The client's headers without the ones of its own connection, then the
  // section's headers on top (so a replacing original-IP header overrides
  // whatever the client claimed).
  bool has_host = false;
  ForEachLine(raw, [&](std::string_view line) {
    std::string_view name, value;
    if (!SplitHeader(line, &name, &value) || IsHopByHop(name)) return;
    has_host = has_host || EqualsNoCase(name, "Host");
    r.append(name).append(": ").append(value).append("\r\n");
  });
  if (sec.use_additional_header == 1 || sec.use_original_ip_header == 1) {
    std::string block = r.substr(headers_at);
    if (sec.use_additional_header == 1) {
      const std::string extra = HeaderFromUtf16(sec.additional_headers, sizeof sec.additional_headers);
      ForEachLine(extra, [&](std::string_view line) {
        ApplyProxyHeader(&block, std::string(line), sec.additional_headers_flag);
      });
    }
    if (sec.use_original_ip_header == 1) {
      std::string addr, port;
      Var(ecb, "REMOTE_ADDR", &addr);
      Var(ecb, "REMOTE_PORT", &port);
      char name[sizeof sec.add_original_ip + 1];
      std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof sec.add_original_ip), sec.add_original_ip);
      char value[96];
      std::snprintf(value, sizeof value, "%s:%s", addr.c_str(), port.c_str());
      ApplyProxyHeader(&block, std::string(name) + value, sec.add_ip_headers_flag);
    }
    r.resize(headers_at);
    r.append(block);
    has_host = false;
    ForEachLine(block, [&](std::string_view line) {
      std::string_view name, value;
      has_host = has_host || (SplitHeader(line, &name, &value) && EqualsNoCase(name, "Host"));
    });
  }
  if (!has_host && version == "HTTP/1.1") r.append("Host: ").append(x->key).append("\r\n");
  if (!body.empty() || strcasecmp(method, "POST") == 0 || strcasecmp(method, "PUT") == 0) {
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  r.append("\r\n");
  r.append(body);

  if (sec.set_max_response_header_size == 1 && sec.max_response_header_size > 0) {
    x->max_head = static_cast<size_t>(sec.max_response_header_size);
  }
  if (sec.flag_new_timeout == 1) {
    // 0 or less: wait as long as it takes.
    x->connect_ms = sec.connect_timeout > 0 ? static_cast<uint32_t>(sec.connect_timeout) : 0;
    x->send_ms = sec.send_timeout > 0 ? static_cast<uint32_t>(sec.send_timeout) : 0;
    x->receive_ms = sec.receive_timeout > 0 ? static_cast<uint32_t>(sec.receive_timeout) : 0;
    x->resolve_ms = sec.resolve_timeout > 0 ? static_cast<uint32_t>(sec.resolve_timeout) : 0;
  }
  return x;
}

}  // namespace

std::string EscapeProxyTarget(const std::string& target, bool disable, bool disable_query, bool escape_percent) {
  if (disable) return target;
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  bool in_query = false;
  for (unsigned char ch : target) {
    if (ch == '?') in_query = true;
    const bool escape = (in_query && disable_query) ? false : (ch < 0x21 || ch > 0x7E || (escape_percent && ch == '%'));
    if (escape) {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

int ConvertProxyQuery(std::string* target, uint32_t code_page, bool null_code_page) {
  const size_t q = target->find('?');
  if (null_code_page || code_page == 65001 || q == std::string::npos) return 1;
  const std::string_view query = std::string_view(*target).substr(q + 1);
  if (std::all_of(query.begin(), query.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return 1;  // ASCII reads the same in every code page
  }
  char name[24];
  std::snprintf(name, sizeof name, "CP%u", code_page);
  iconv_t cd = iconv_open(name, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return ReportError(43118, kReportDebug, nullptr, ("unknown code page " + std::to_string(code_page)).c_str());
  }
  std::string out(query.size() * 4 + 16, '\0');
  char* in_ptr = const_cast<char*>(query.data());
  size_t in_left = query.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  // Bytes that are not UTF-8, or characters the code page lacks: the query
  // goes as the client sent it rather than half converted.
  if (rc == static_cast<size_t>(-1) || in_left != 0) return 1;
  out.resize(out.size() - out_left);
  target->replace(q + 1, std::string::npos, out);
  return 1;
}

int ApplyProxyHeader(std::string* block, const std::string& line, uint32_t flags) {
  std::string_view name, value;
  if (!SplitHeader(line, &name, &value)) return 0;
  std::vector<std::string> lines;
  int found = -1;
  ForEachLine(*block, [&](std::string_view l) {
    std::string_view n, v;
    if (found < 0 && SplitHeader(l, &n, &v) && EqualsNoCase(n, name)) found = static_cast<int>(lines.size());
    lines.emplace_back(l);
  });
  std::string fresh;
  fresh.append(name).append(": ").append(value);
  if ((flags & kReplace) != 0) {
    if (found >= 0) {
      lines[static_cast<size_t>(found)] = fresh;
    } else if ((flags & kAdd) != 0) {
      lines.push_back(fresh);
    }
  } else if ((flags & kAddIfNew) != 0) {
    if (found < 0) lines.push_back(fresh);
  } else if (found >= 0 && (flags & (kCoalesceComma | kCoalesceSemicolon)) != 0) {
    lines[static_cast<size_t>(found)].append((flags & kCoalesceComma) != 0 ? ", " : "; ").append(value);
  } else {
    lines.push_back(fresh);
  }
  block->clear();
  for (const std::string& l : lines) block->append(l).append("\r\n");
  return 1;
}

int StartReverseProxy(RequestContext* ctx) noexcept {
  try {
    const ReverseProxyPolicy& sec = ctx->policy->reverse_proxy;
    if (sec.loaded == 0 || sec.fl.flag == 0) return kProxyHandBack;
    if (ctx->is_extension == 0 || ctx->extension_block == nullptr) {
      ReportError(43112, kReportDebug, nullptr, "reverse proxy outside the extension");
      return kProxyHandBack;
    }
    if (Module().shutting_down.load() != 0 || g_stopped.load()) {
      InternalErrorVerdict(ctx);
      return kProxyFailed;
    }
    Exchange* x = BuildExchange(ctx, sec);
    if (x == nullptr) {
      InternalErrorVerdict(ctx);
      return kProxyFailed;
    }
    EXTENSION_CONTROL_BLOCK* ecb = ctx->extension_block;
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION, reinterpret_cast<void*>(&OnClientWritten),
                                    nullptr, reinterpret_cast<LPDWORD>(x))) {
      ReportError(43113, kReportDebug, nullptr, "HSE_REQ_IO_COMPLETION");
      delete x;
      InternalErrorVerdict(ctx);
      return kProxyFailed;
    }
    // A kept connection to the same back end, the most recently used first.
    ThreadPool& p = Pool();
    for (size_t i = p.idle.size(); i-- > 0;) {
      if (p.idle[i].key == x->key) {
        x->fd = p.idle[i].fd;
        p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(i));
        x->reused = true;
        x->connected = true;
        break;
      }
    }
    g_jobs.fetch_add(1, std::memory_order_relaxed);
    if (x->fd < 0) {
      ConnectAndSend(x);
    } else {
      SendRequest(x);
    }
    return kProxyStarted;
  } catch (...) {
    ReportError(43114, kReportDebug, nullptr, "reverse proxy start (out of memory)");
    InternalErrorVerdict(ctx);
    return kProxyFailed;
  }
}

void StopReverseProxy() noexcept { g_stopped.store(true); }

uint32_t ReverseProxyJobs() noexcept { return g_jobs.load(); }

}  // namespace nb::filter
