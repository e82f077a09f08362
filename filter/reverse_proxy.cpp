// The reverse proxy. One thread runs a libcurl multi handle for every
// exchange of the process: the host's thread only copies the request out of
// the extension block and queues a job. The proxy thread sends the request
// line, the client's headers and body to the back end, hands the back end's
// status line and headers to the client and relays the body as chunks of
// chunked transfer coding, one client write in flight per exchange: while a
// write is under way the transfer is paused, and the write's completion
// resumes it. So a slow client slows only its own exchange and no host
// thread ever waits.
#include "filter/reverse_proxy.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/diag.h"
#include "filter/block.h"
#include "filter/ktf_module.h"

namespace nb {
namespace {

using Clock = std::chrono::steady_clock;

// Add-header flags of the section's AddIPHeadersFlag / AddtionalHeadersFlag.
constexpr uint32_t kAddIfNew = 0x10000000u;
constexpr uint32_t kAdd = 0x20000000u;
constexpr uint32_t kCoalesceComma = 0x40000000u;
constexpr uint32_t kCoalesceSemicolon = 0x01000000u;
constexpr uint32_t kReplace = 0x80000000u;

// Time-outs (ms) when the section sets none of its own.
constexpr int32_t kDefaultConnectMs = 60000;
constexpr int32_t kDefaultSendMs = 30000;
constexpr int32_t kDefaultReceiveMs = 30000;

constexpr size_t kWorkBuffer = 32768;
constexpr size_t kMaxBodyCopy = 1u << 30;
constexpr int kPollMs = 50;

// Headers that belong to one connection and are not passed on.
constexpr const char* kHopByHop[] = {"Connection", "Keep-Alive",       "Proxy-Connection", "TE",
                                     "Trailer",    "Transfer-Encoding", "Upgrade",          "Content-Length",
                                     "Expect"};

bool IsHopByHop(const std::string& name) {
  for (const char* h : kHopByHop) {
    if (strcasecmp(name.c_str(), h) == 0) return true;
  }
  return false;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// Name and value of "Name: value" (value without leading blanks). False when
// the line holds no colon or an empty name.
bool SplitHeader(const std::string& line, std::string* name, std::string* value) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  *name = line.substr(0, colon);
  while (!name->empty() && (name->back() == ' ' || name->back() == '\t')) name->pop_back();
  size_t v = colon + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
  *value = line.substr(v);
  return !name->empty();
}

std::vector<std::string> Lines(const std::string& block) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    if (end > at) out.push_back(block.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

struct ProxyJob {
  uint64_t id = 0;
  EXTENSION_CONTROL_BLOCK* ecb = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  std::string method;
  std::string body;
  size_t body_pos = 0;
  bool head_request = false;

  // Back end's answer.
  long status = 0;
  std::string reason;
  std::string response_headers;
  size_t header_bytes = 0;
  size_t max_header_bytes = 0;  // 0 = no limit
  bool head_sent = false;
  bool no_body = false;

  // Client side.
  std::string out;  // the chunk being built
  bool write_pending = false;
  bool paused = false;
  bool client_failed = false;
  bool header_too_large = false;

  // Time-outs.
  int32_t send_ms = kDefaultSendMs;
  int32_t receive_ms = kDefaultReceiveMs;
  bool connected = false;
  Clock::time_point last_activity;
  Clock::time_point write_since;
  bool timed_out = false;
};

struct Engine {
  std::mutex mu;
  std::thread thread;
  CURLM* multi = nullptr;
  bool running = false;
  bool stop = false;
  std::vector<ProxyJob*> incoming;
  std::vector<uint64_t> resumed;
  uint64_t next_id = 1;
  std::atomic<uint32_t> jobs{0};
  // Owned by the proxy thread.
  std::unordered_map<uint64_t, ProxyJob*> active;
};

Engine& TheEngine() {
  static Engine* e = new Engine;  // lives as long as the process (no exit-time order)
  return *e;
}

// ---- answers to the client (proxy thread) ----------------------------------

void EndSession(ProxyJob* job, DWORD status) {
  EXTENSION_CONTROL_BLOCK* ecb = job->ecb;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr)) {
    ReportError(43100, kReportDebug, nullptr, "HSE_REQ_DONE_WITH_SESSION");
  }
}

// An answer for an exchange that failed before anything was relayed: the
// back end could not be reached (502) or did not answer in time (504).
void SendGatewayPage(ProxyJob* job, bool timed_out) {
  const char* status = timed_out ? "504 Gateway Timeout" : "502 Bad Gateway";
  char body[160];
  const int body_len = std::snprintf(body, sizeof body, "<html><body><h1>%s</h1></body></html>", status);
  char page[512];
  int n = std::snprintf(page, sizeof page,
                        "HTTP/1.1 %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                        status, body_len, body);
  DWORD len = static_cast<DWORD>(n);
  if (!job->ecb->WriteClient(job->ecb->ConnID, page, &len, HSE_IO_ASYNC)) {
    ReportError(43101, kReportDebug, nullptr, "WriteClient");
  }
}

// The back end's status line and headers to the client. 1 or 0.
int SendHead(ProxyJob* job) {
  if (job->head_sent) return 1;
  job->head_sent = true;
  job->no_body = job->head_request || job->status < 200 || job->status == 204 || job->status == 304;
  char status[192];
  std::snprintf(status, sizeof status, "%ld %s", job->status, job->reason.c_str());
  std::string headers = job->response_headers;
  if (!job->no_body) headers += "Transfer-Encoding: chunked\r\n";
  headers += "\r\n";
  HSE_SEND_HEADER_EX_INFO info{};
  info.pszStatus = status;
  info.cchStatus = static_cast<DWORD>(std::strlen(status));
  info.pszHeader = headers.c_str();
  info.cchHeader = static_cast<DWORD>(headers.size());
  info.fKeepConn = TRUE;
  EXTENSION_CONTROL_BLOCK* ecb = job->ecb;
  if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr)) {
    job->client_failed = true;
    return ReportError(43102, kReportDebug, nullptr, "HSE_REQ_SEND_RESPONSE_HEADER_EX");
  }
  return 1;
}

// ---- libcurl callbacks (proxy thread) --------------------------------------

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* job = static_cast<ProxyJob*>(user);
  const size_t len = size * count;
  job->last_activity = Clock::now();
  job->header_bytes += len;
  if (job->max_header_bytes != 0 && job->header_bytes > job->max_header_bytes) {
    job->header_too_large = true;
    return 0;
  }
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new status line (also after an interim 1xx answer) starts over.
    job->response_headers.clear();
    job->reason.clear();
    job->status = 0;
    const size_t sp = line.find(' ');
    if (sp != std::string::npos) {
      job->status = std::strtol(line.c_str() + sp + 1, nullptr, 10);
      const size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string::npos) job->reason = line.substr(sp2 + 1);
    }
    return len;
  }
  if (line.empty()) {
    if (job->status >= 200 && SendHead(job) != 1) return 0;
    return len;
  }
  std::string name, value;
  if (job->status >= 200 && SplitHeader(line, &name, &value) && !IsHopByHop(name)) {
    job->response_headers += line + "\r\n";
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* job = static_cast<ProxyJob*>(user);
  const size_t len = size * count;
  job->last_activity = Clock::now();
  if (job->client_failed) return 0;
  if (!job->head_sent && SendHead(job) != 1) return 0;
  if (job->no_body || len == 0) return len;
  if (job->write_pending) {
    job->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  char size_line[24];
  const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", len);
  job->out.assign(size_line, static_cast<size_t>(n));
  job->out.append(data, len);
  job->out.append("\r\n");
  DWORD out_len = static_cast<DWORD>(job->out.size());
  job->write_pending = true;
  job->write_since = Clock::now();
  if (!job->ecb->WriteClient(job->ecb->ConnID, job->out.data(), &out_len, HSE_IO_ASYNC)) {
    // The client went away: end the exchange.
    job->write_pending = false;
    job->client_failed = true;
    return 0;
  }
  return len;
}

size_t OnUpload(char* buf, size_t size, size_t count, void* user) {
  auto* job = static_cast<ProxyJob*>(user);
  job->last_activity = Clock::now();
  const size_t n = std::min(size * count, job->body.size() - job->body_pos);
  std::memcpy(buf, job->body.data() + job->body_pos, n);
  job->body_pos += n;
  return n;
}

int OnConnected(void* user, char*, char*, int, int) {
  auto* job = static_cast<ProxyJob*>(user);
  job->connected = true;
  job->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// A write to the client has been sent (host thread): resume its exchange.
void OnWriteDone(EXTENSION_CONTROL_BLOCK*, void* context, DWORD, DWORD) {
  Engine& e = TheEngine();
  {
    std::lock_guard<std::mutex> lock(e.mu);
    e.resumed.push_back(reinterpret_cast<uintptr_t>(context));
  }
  if (e.multi != nullptr) curl_multi_wakeup(e.multi);
}

// ---- the proxy thread ------------------------------------------------------

void Release(Engine& e, ProxyJob* job) {
  if (job->easy != nullptr) {
    curl_multi_remove_handle(e.multi, job->easy);
    curl_easy_cleanup(job->easy);
  }
  curl_slist_free_all(job->headers);
  e.active.erase(job->id);
  delete job;
  e.jobs.fetch_sub(1);
}

// The end of an exchange: the last chunk, or an answer for a failure, then
// the end of the extension session.
void Finish(Engine& e, ProxyJob* job, CURLcode result) {
  const bool ok = result == CURLE_OK && !job->client_failed && !job->timed_out;
  if (ok) {
    if (SendHead(job) == 1 && !job->no_body) {
      static char last[] = "0\r\n\r\n";
      DWORD n = 5;
      if (!job->ecb->WriteClient(job->ecb->ConnID, last, &n, HSE_IO_ASYNC)) {
        ReportError(43103, kReportDebug, nullptr, "WriteClient");
      }
    }
    EndSession(job, HSE_STATUS_SUCCESS_AND_KEEP_CONN);
  } else {
    char what[160];
    const char* step = !job->connected              ? "API_SEND_REQUEST -> %d"
                       : job->body_pos < job->body.size() ? "API_WRITE_DATA -> %d"
                       : !job->head_sent              ? "API_RECEIVE_RESPONSE -> %d"
                                                      : "API_READ_DATA -> %d";
    char step_text[64];
    std::snprintf(step_text, sizeof step_text, step, static_cast<int>(result));
    std::snprintf(what, sizeof what, "WINHTTP_CALLBACK_STATUS_REQUEST_ERROR %s %s%s%s", step_text,
                  job->timed_out ? "(timed out) " : "", job->header_too_large ? "(response header too large) " : "",
                  job->url.c_str());
    ReportError(job->client_failed ? 43104 : 43105, kReportDebug, nullptr, what);
    // Whatever was relayed stays with the client; with nothing relayed the
    // client is told that the back end failed.
    if (!job->head_sent && !job->client_failed) {
      SendGatewayPage(job, job->timed_out || result == CURLE_OPERATION_TIMEDOUT);
    }
    EndSession(job, HSE_STATUS_SUCCESS);
  }
  Release(e, job);
}

void ProxyLoop() {
  Engine& e = TheEngine();
  std::vector<ProxyJob*> incoming;
  std::vector<uint64_t> resumed;
  for (;;) {
    curl_multi_poll(e.multi, nullptr, 0, kPollMs, nullptr);
    bool stop = false;
    {
      std::lock_guard<std::mutex> lock(e.mu);
      incoming.swap(e.incoming);
      resumed.swap(e.resumed);
      stop = e.stop;
    }
    for (ProxyJob* job : incoming) {
      e.active[job->id] = job;
      if (curl_multi_add_handle(e.multi, job->easy) != CURLM_OK) {
        ReportError(43106, kReportDebug, nullptr, "curl_multi_add_handle");
        Finish(e, job, CURLE_FAILED_INIT);
      }
    }
    incoming.clear();
    for (uint64_t id : resumed) {
      auto it = e.active.find(id);
      if (it == e.active.end()) continue;  // the exchange has ended meanwhile
      ProxyJob* job = it->second;
      job->write_pending = false;
      job->last_activity = Clock::now();
      if (job->paused) {
        job->paused = false;
        curl_easy_pause(job->easy, CURLPAUSE_CONT);
      }
    }
    resumed.clear();
    if (stop) break;
    int still = 0;
    curl_multi_perform(e.multi, &still);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(e.multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      ProxyJob* job = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &job);
      if (job != nullptr) Finish(e, job, m->data.result);
    }
    // Time-outs of our own: a client that takes no more data (its write
    // never completes, also when it has gone), a back end that goes silent.
    const Clock::time_point now = Clock::now();
    std::vector<ProxyJob*> expired;
    for (auto& [id, job] : e.active) {
      const auto since = [&](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
      };
      if (job->write_pending) {
        if (job->send_ms > 0 && since(job->write_since) > job->send_ms) {
          job->client_failed = true;
          expired.push_back(job);
        }
      } else if (job->connected && job->receive_ms > 0 && since(job->last_activity) > job->receive_ms) {
        job->timed_out = true;
        expired.push_back(job);
      }
    }
    for (ProxyJob* job : expired) Finish(e, job, CURLE_OPERATION_TIMEDOUT);
  }
  // Stopping (the module is being unloaded, the host's threads are gone or
  // going): every exchange is released without calling into the host.
  std::vector<ProxyJob*> left;
  for (auto& [id, job] : e.active) left.push_back(job);
  for (ProxyJob* job : left) Release(e, job);
}

// Starts the proxy thread once. 1 or 0.
int EnsureEngine(Engine& e) {
  std::lock_guard<std::mutex> lock(e.mu);
  if (e.running) return 1;
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return ReportError(43107, kReportDebug, nullptr, "curl_global_init");
  e.multi = curl_multi_init();
  if (e.multi == nullptr) return ReportError(43108, kReportDebug, nullptr, "curl_multi_init");
  e.stop = false;
  try {
    e.thread = std::thread(ProxyLoop);
  } catch (...) {
    curl_multi_cleanup(e.multi);
    e.multi = nullptr;
    return ReportError(43109, kReportDebug, nullptr, "proxy thread");
  }
  e.running = true;
  return 1;
}

// ---- building the request (host thread) ------------------------------------

// A server variable of the extension request as a string. False when missing.
bool Var(EXTENSION_CONTROL_BLOCK* ecb, const char* name, std::string* out) {
  char n[64];
  std::snprintf(n, sizeof n, "%s", name);
  DWORD size = 0;
  if (ecb->GetServerVariable(ecb->ConnID, n, nullptr, &size) || errno != ERROR_INSUFFICIENT_BUFFER || size == 0) {
    return false;
  }
  out->assign(size, '\0');
  if (!ecb->GetServerVariable(ecb->ConnID, n, out->data(), &size)) return false;
  out->resize(std::min<size_t>(size, out->size()));
  while (!out->empty() && out->back() == '\0') out->pop_back();
  return true;
}

// The whole client body: the pre-read part and the rest from ReadClient.
bool CopyBody(EXTENSION_CONTROL_BLOCK* ecb, std::string* body) {
  if (ecb->cbAvailable > 0 && ecb->lpbData != nullptr) {
    body->assign(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  }
  const bool known = ecb->cbTotalBytes != 0xFFFFFFFFu;
  char buf[kWorkBuffer];
  while ((!known || body->size() < ecb->cbTotalBytes) && body->size() < kMaxBodyCopy) {
    DWORD n = sizeof buf;
    if (!ecb->ReadClient(ecb->ConnID, buf, &n)) return false;
    if (n == 0) break;
    body->append(buf, n);
  }
  return !known || body->size() == ecb->cbTotalBytes;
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

// A new job for the request, or null (reported).
ProxyJob* BuildJob(RequestContext* ctx, const ReverseProxyPolicy& sec) {
  EXTENSION_CONTROL_BLOCK* ecb = ctx->extension_block;
  auto* job = new ProxyJob;
  job->ecb = ecb;
  job->method = ecb->lpszMethod != nullptr ? ecb->lpszMethod : ctx->method;
  job->head_request = strcasecmp(job->method.c_str(), "HEAD") == 0;
  std::string target, version, raw, addr, port;
  if (!Var(ecb, "HTTP_URL", &target) || target.empty()) {
    target = ctx->raw_url != nullptr ? ctx->raw_url : "/";
  }
  Var(ecb, "HTTP_VERSION", &version);
  Var(ecb, "ALL_RAW", &raw);
  Var(ecb, "REMOTE_ADDR", &addr);
  Var(ecb, "REMOTE_PORT", &port);
  if (!CopyBody(ecb, &job->body)) {
    ReportError(43110, kReportDebug, nullptr, "ReadClient");
    delete job;
    return nullptr;
  }
  const std::string ip = Ascii(sec.ip, sizeof sec.ip / sizeof sec.ip[0]);
  job->url = "http://" + ip + ":" + std::to_string(sec.port) +
             EscapeProxyTarget(target, sec.flag_escape_disable == 1, sec.flag_escape_disable_query == 1,
                               sec.flag_escape_percent == 1);

  // The client's headers without the ones of its own connection, then the
  // section's headers on top (so a replacing original-IP header overrides
  // whatever the client claimed).
  std::string block;
  bool has_accept = false, has_type = false;
  for (const std::string& line : Lines(raw)) {
    std::string name, value;
    if (!SplitHeader(line, &name, &value) || IsHopByHop(name)) continue;
    has_accept = has_accept || strcasecmp(name.c_str(), "Accept") == 0;
    has_type = has_type || strcasecmp(name.c_str(), "Content-Type") == 0;
    block += name + ": " + value + "\r\n";
  }
  if (sec.use_additional_header == 1) {
    const std::string extra = HeaderFromUtf16(sec.additional_headers, sizeof sec.additional_headers);
    for (const std::string& line : Lines(extra)) ApplyProxyHeader(&block, line, sec.additional_headers_flag);
  }
  if (sec.use_original_ip_header == 1) {
    char name[sizeof sec.add_original_ip + 1];
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof sec.add_original_ip), sec.add_original_ip);
    char value[96];
    std::snprintf(value, sizeof value, "%s:%s", addr.c_str(), port.c_str());
    ApplyProxyHeader(&block, std::string(name) + value, sec.add_ip_headers_flag);
  }
  for (const std::string& line : Lines(block)) job->headers = curl_slist_append(job->headers, line.c_str());
  // libcurl's own defaults are not the client's: suppress them.
  if (!has_accept) job->headers = curl_slist_append(job->headers, "Accept:");
  if (!has_type) job->headers = curl_slist_append(job->headers, "Content-Type:");
  job->headers = curl_slist_append(job->headers, "Expect:");

  if (sec.set_max_response_header_size == 1 && sec.max_response_header_size > 0) {
    job->max_header_bytes = static_cast<size_t>(sec.max_response_header_size);
  }
  int32_t connect_ms = kDefaultConnectMs;
  if (sec.flag_new_timeout == 1) {
    connect_ms = sec.connect_timeout;
    job->send_ms = sec.send_timeout;
    job->receive_ms = sec.receive_timeout;
  }

  CURL* c = curl_easy_init();
  if (c == nullptr) {
    ReportError(43111, kReportDebug, nullptr, "curl_easy_init");
    curl_slist_free_all(job->headers);
    delete job;
    return nullptr;
  }
  job->easy = c;
  curl_easy_setopt(c, CURLOPT_URL, job->url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   version == "HTTP/1.0" ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kWorkBuffer));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, job->headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, job);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, job);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &OnConnected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, job);
  curl_easy_setopt(c, CURLOPT_PRIVATE, job);
  if (connect_ms > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  if (job->head_request) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (!job->body.empty() || strcasecmp(job->method.c_str(), "POST") == 0 ||
             strcasecmp(job->method.c_str(), "PUT") == 0) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job->body.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, job);
  }
  if (!job->head_request && strcasecmp(job->method.c_str(), "GET") != 0 &&
      strcasecmp(job->method.c_str(), "POST") != 0) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, job->method.c_str());
  } else if (strcasecmp(job->method.c_str(), "POST") == 0 || strcasecmp(job->method.c_str(), "GET") == 0) {
    // Keep the method's spelling as the client sent it.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, job->method.c_str());
  }
  job->last_activity = Clock::now();
  return job;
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

int ApplyProxyHeader(std::string* block, const std::string& line, uint32_t flags) {
  std::string name, value;
  if (!SplitHeader(line, &name, &value)) return 0;
  std::vector<std::string> lines = Lines(*block);
  int found = -1;
  const std::string key = Lower(name);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string n, v;
    if (SplitHeader(lines[i], &n, &v) && Lower(n) == key) {
      found = static_cast<int>(i);
      break;
    }
  }
  const std::string fresh = name + ": " + value;
  if ((flags & kReplace) != 0) {
    if (found >= 0) {
      lines[static_cast<size_t>(found)] = fresh;
    } else if ((flags & kAdd) != 0) {
      lines.push_back(fresh);
    }
  } else if ((flags & kAddIfNew) != 0) {
    if (found < 0) lines.push_back(fresh);
  } else if (found >= 0 && (flags & (kCoalesceComma | kCoalesceSemicolon)) != 0) {
    lines[static_cast<size_t>(found)] += ((flags & kCoalesceComma) != 0 ? ", " : "; ") + value;
  } else {
    lines.push_back(fresh);
  }
  block->clear();
  for (const std::string& l : lines) *block += l + "\r\n";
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
    Engine& e = TheEngine();
    if (Module().shutting_down.load() != 0 || EnsureEngine(e) != 1) {
      InternalErrorVerdict(ctx);
      return kProxyFailed;
    }
    ProxyJob* job = BuildJob(ctx, sec);
    if (job == nullptr) {
      InternalErrorVerdict(ctx);
      return kProxyFailed;
    }
    EXTENSION_CONTROL_BLOCK* ecb = ctx->extension_block;
    {
      std::lock_guard<std::mutex> lock(e.mu);
      job->id = e.next_id++;
    }
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION, reinterpret_cast<void*>(&OnWriteDone),
                                    nullptr, reinterpret_cast<LPDWORD>(static_cast<uintptr_t>(job->id)))) {
      ReportError(43113, kReportDebug, nullptr, "HSE_REQ_IO_COMPLETION");
      curl_easy_cleanup(job->easy);
      curl_slist_free_all(job->headers);
      delete job;
      InternalErrorVerdict(ctx);
      return kProxyFailed;
    }
    e.jobs.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(e.mu);
      e.incoming.push_back(job);
    }
    curl_multi_wakeup(e.multi);
    return kProxyStarted;
  } catch (...) {
    ReportError(43114, kReportDebug, nullptr, "reverse proxy start (out of memory)");
    InternalErrorVerdict(ctx);
    return kProxyFailed;
  }
}

void StopReverseProxy() noexcept {
  Engine& e = TheEngine();
  {
    std::lock_guard<std::mutex> lock(e.mu);
    if (!e.running) return;
    e.stop = true;
  }
  curl_multi_wakeup(e.multi);
  if (e.thread.joinable()) e.thread.join();
  std::lock_guard<std::mutex> lock(e.mu);
  for (ProxyJob* job : e.incoming) {
    curl_easy_cleanup(job->easy);
    curl_slist_free_all(job->headers);
    delete job;
    e.jobs.fetch_sub(1);
  }
  e.incoming.clear();
  curl_multi_cleanup(e.multi);
  e.multi = nullptr;
  e.running = false;
}

// The module's code stays mapped after unload; its thread must not outlive
// the process's orderly end.
__attribute__((destructor)) void ReverseProxyUnload() { StopReverseProxy(); }

uint32_t ReverseProxyJobs() noexcept { return TheEngine().jobs.load(); }

}  // namespace nb
