/*
 * Runs a small HTTP endpoint for metrics and builds the text it serves. Open binds a listening
 * socket, and Start launches a thread that runs Run. Run polls the listener together with the read
 * end of a wake pipe and accepts one connection at a time; for each, Serve reads the request head,
 * picks an answer, calls the render callback and writes the reply. Stop writes one byte to the
 * pipe, and because every poll in Run, ReadHead and WriteAll also watches that pipe, the thread
 * leaves even mid-exchange and join returns. The file also parses listen-address text and formats
 * exposition lines through Exposition.
 */
#include "common/metrics_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/diag.h"
#include "common/product_path.h"
#include "common/registry.h"

namespace nb::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// A scrape request is one short line and a few headers.
constexpr size_t kMaxRequest = 8192;
// A scraper sends its request at once: one that stalls delays the next
// scrape by this much at most. The answer has a bound of its own.
constexpr int kRequestMs = 2000;
// Deadline for writing the whole answer, counted from the moment it is ready.
constexpr int kAnswerMs = 5000;

int MsLeft(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  // Clamps a passed deadline to 0, which callers treat as a time-out, so poll never gets a
  // negative (endless) timeout.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads until the end of the request head; false on time-out, close or a
// head past the bound.
bool ReadHead(int fd, int wake, Clock::time_point end, std::string* head) {
  char buf[2048];
  // Either CRLF CRLF or a bare LF LF ends the head.
  while (head->find("\r\n\r\n") == std::string::npos && head->find("\n\n") == std::string::npos) {
    if (head->size() >= kMaxRequest) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int left = MsLeft(end);
    // A readable wake pipe abandons the request at once.
    if (left == 0 || ::poll(p, 2, left) <= 0 || p[1].revents != 0) return false;
    // Reads at most the room left, so the head never passes 8192 bytes; a full head without a
    // terminator fails the size check on the next pass. The socket is non-blocking, so EAGAIN goes
    // back to poll.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxRequest - head->size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    head->append(buf, static_cast<size_t>(n));
  }
  return true;
}

void WriteAll(int fd, int wake, std::string_view data, Clock::time_point end) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of SIGPIPE. Partial sends loop, and
    // errors other than EINTR and EAGAIN give up silently.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    // Reached on EAGAIN or a zero-byte send, it waits for room in the send buffer until the
    // deadline.
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    const int left = MsLeft(end);
    if (left == 0 || ::poll(p, 2, left) <= 0 || p[1].revents != 0) return;
  }
}

std::string Answer(std::string_view status, std::string_view type, std::string_view body, bool head_only) {
  std::string out = "HTTP/1.1 ";
  out.append(status);
  out += "\r\nContent-Type: ";
  out.append(type);
  // Content-Length is always the full body length, even for HEAD, where the body itself is left
  // out.
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!head_only) out.append(body);
  return out;
}

// One exchange; `wake` ends it at once (the endpoint stops).
void Serve(int fd, int wake, const Endpoint::Render& render) {
  std::string head;
  if (!ReadHead(fd, wake, Clock::now() + std::chrono::milliseconds(kRequestMs), &head)) return;
  // ReadHead guarantees a line end, so the line is never the whole buffer. For "GET /metrics?x=1
  // HTTP/1.1", method is GET and target becomes "/metrics" once the query is cut. With no space at
  // all, method is the whole line and the answer is 405.
  const std::string_view line(head.data(), head.find_first_of("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = sp1 == std::string_view::npos ? std::string_view() : line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  const bool head_only = method == "HEAD";
  std::string out;
  if (method != "GET" && !head_only) {
    out = Answer("405 Method Not Allowed", "text/plain", "GET or HEAD\n", false);
  } else if (target != "/metrics" && target != "/") {
    out = Answer("404 Not Found", "text/plain", "the metrics are at /metrics\n", head_only);
  } else {
    // render runs only for a 200 answer, on the endpoint thread.
    out = Answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", render(), head_only);
  }
  WriteAll(fd, wake, out, Clock::now() + std::chrono::milliseconds(kAnswerMs));
  ::shutdown(fd, SHUT_WR);
}

}  // namespace

// Spaces and tabs are trimmed first. An unbracketed form must contain exactly one colon, so
// "::1:9145" is refused and IPv6 needs brackets. The port is limited to 5 digits, so the sum
// cannot overflow before the 65535 check, and port 0 is accepted. An empty IP such as ":80" fails
// both inet_pton calls.
int ParseListenAddress(std::string_view text, ListenAddress* out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text == "0") return 2;
  std::string_view ip;
  std::string_view port;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return 0;
    ip = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon) return 0;
    ip = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return 0;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return 0;
  const std::string ip_text(ip);
  in6_addr a6{};
  in_addr a4{};
  if (::inet_pton(AF_INET, ip_text.c_str(), &a4) != 1 && ::inet_pton(AF_INET6, ip_text.c_str(), &a6) != 1) return 0;
  out->ip = ip_text;
  out->port = static_cast<uint16_t>(p);
  return 1;
}

int ConfiguredListenAddress(const char* name, const char* fallback, ListenAddress* out) {
  std::string v;
  // Any result other than 1 uses the fallback text.
  if (RegReadOptionalString(kProductKey, name, &v) != 1) v = fallback;
  return ParseListenAddress(v, out);
}

std::string ListenAddressText(const ListenAddress& a) {
  // IPv6 addresses, the only ones containing a colon, get brackets back, so the output parses
  // again: {"::1", 9145} gives "[::1]:9145".
  return (a.ip.find(':') != std::string::npos ? "[" + a.ip + "]" : a.ip) + ":" + std::to_string(a.port);
}

// For example a"b becomes a\"b, and a newline becomes the two characters \n.
std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// HELP comes before TYPE, and both are written as given; the caller calls this once per family,
// before that family's samples.
void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_.append(name);
  text_ += ' ';
  text_.append(help);
  text_ += "\n# TYPE ";
  text_.append(name);
  text_ += ' ';
  text_.append(type);
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, std::string_view labels, uint64_t value) {
  text_.append(name);
  if (!labels.empty()) {
    text_ += '{';
    text_.append(labels);
    text_ += '}';
  }
  text_ += ' ';
  text_ += std::to_string(value);
  text_ += '\n';
}

void Exposition::Sample(std::string_view name, std::string_view labels, double value) {
  char num[64];
  // %.17g keeps enough digits for the value to read back exactly, for example 0.1 prints as
  // 0.10000000000000001.
  std::snprintf(num, sizeof num, "%.17g", value);
  text_.append(name);
  if (!labels.empty()) {
    text_ += '{';
    text_.append(labels);
    text_ += '}';
  }
  text_ += ' ';
  text_ += num;
  text_ += '\n';
}

int Endpoint::Open(const ListenAddress& at, uint32_t site_code, std::string* why) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  // IPv4 is tried first, so the socket family follows the written form of the address.
  if (auto* s4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, at.ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(at.port);
    len = sizeof *s4;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET6, at.ip.c_str(), &s6->sin6_addr) != 1) {
      *why = "\"" + at.ip + "\" is not an IP address";
      return ReportError(site_code, kReportDebug, nullptr, why->c_str());
    }
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(at.port);
    len = sizeof *s6;
    family = AF_INET6;
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  // SO_REUSEADDR allows rebinding while old connections linger after a restart, and IPV6_V6ONLY
  // keeps an IPv6 listener off the IPv4 port. On failure the new descriptor closes with `fd` and
  // sock_ is unchanged.
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 16) != 0) {
    *why = "cannot listen on " + ListenAddressText(at) + ": " + std::strerror(errno);
    return ReportError(site_code, kReportDebug, nullptr, why->c_str());
  }
  sock_ = std::move(fd);
  return 1;
}

int Endpoint::Start(Render render, uint32_t site_code) {
  if (!sock_ || thread_.joinable()) return ReportError(site_code, kReportDebug, nullptr, "no metrics listener");
  int p[2];
  // A new pipe is made for each start, because Stop never drains its wake byte, and an old byte
  // would end the next thread at once.
  if (::pipe2(p, O_CLOEXEC) != 0) return ReportError(site_code, kReportDebug, nullptr, "pipe");
  wake_rd_.reset(p[0]);
  wake_wr_.reset(p[1]);
  try {
    // Run gets its own copy of the moved render.
    thread_ = std::thread([this, r = std::move(render)] { Run(r); });
  } catch (...) {
    return ReportError(site_code, kReportDebug, nullptr, "metrics thread");
  }
  return 1;
}

// Without a running thread this does nothing. The pipe is closed only after join, so the thread
// never polls a closed descriptor.
void Endpoint::Stop() {
  if (!thread_.joinable()) return;
  const char b = 'x';
  if (::write(wake_wr_.get(), &b, 1) < 0) {
    // The pipe is ours and empty: a write cannot fail but for a signal.
  }
  thread_.join();
  wake_rd_.reset();
  wake_wr_.reset();
}

void Endpoint::Run(Render render) {
  for (;;) {
    pollfd p[2] = {{sock_.get(), POLLIN, 0}, {wake_rd_.get(), POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A readable wake pipe or a poll failure other than EINTR ends the thread; an error on the
    // listener ends it too.
    if (n < 0 || (p[1].revents != 0)) return;
    if ((p[0].revents & POLLIN) == 0) {
      if ((p[0].revents & (POLLERR | POLLNVAL)) != 0) return;
      continue;
    }
    // Another generation accepting from the same socket may take the
    // connection first: the accept does not wait.
    UniqueFd c(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c) {
      // Running out of descriptors or memory waits up to 100 ms, still ending early on wake; any
      // other failure, such as EAGAIN when the connection was already taken, just loops.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
        pollfd w{wake_rd_.get(), POLLIN, 0};
        if (::poll(&w, 1, 100) > 0) return;  // out of descriptors: a pause, not a spin
      }
      continue;
    }
    // The exchange runs inline, so one slow client delays the next only up to the two deadlines;
    // `c` closes when this iteration ends.
    Serve(c.get(), wake_rd_.get(), render);
  }
}

double ProcessStartTime() {
  // Field 22 of /proc/self/stat: start time in clock ticks after boot.
  char buf[1024];
  UniqueFd fd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  const ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
  if (n <= 0) return NowSeconds();
  buf[n] = '\0';
  // The command-name field may hold spaces and parentheses, so counting starts after the last ')'.
  // That field is field 2, and each space after it starts the next field; the 20th space begins
  // field 22.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return NowSeconds();
  int field = 2;
  unsigned long long ticks = 0;
  for (; *p != '\0'; ++p) {
    if (*p != ' ') continue;
    if (++field == 22) {
      ticks = std::strtoull(p + 1, nullptr, 10);
      break;
    }
  }
  timespec boot{};
  timespec real{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  ::clock_gettime(CLOCK_REALTIME, &real);
  // Real time minus time since boot gives the boot moment in epoch seconds. CLOCK_BOOTTIME counts
  // suspended time as the start-tick count does.
  const double booted_at = (static_cast<double>(real.tv_sec) + real.tv_nsec / 1e9) -
                           (static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9);
  const long hz = ::sysconf(_SC_CLK_TCK);
  // For example 12345 ticks at 100 Hz puts the start 123.45 s after boot; 100 Hz is assumed when
  // sysconf fails.
  return booted_at + static_cast<double>(ticks) / static_cast<double>(hz > 0 ? hz : 100);
}

double NowSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

}  // namespace nb::metrics
