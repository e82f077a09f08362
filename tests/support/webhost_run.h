// The real web host in a test's machine root: KTF installed the way Setup
// does (service-wide filter and wildcard extension through nbsite), the
// daemon started and stopped with bounded waits, and a small raw HTTP client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/temp_root.h"

namespace nb::test {

// Copies the built KTF.so to /opt/NBWSS3/KTFS/KTF.so, points site 1 at
// <root>/www on 127.0.0.1 with a port the system picks (plus a secure
// binding when `cert`/`key` are root-relative PEM paths), and registers KTF
// as the service-wide filter "Nimbrel_KTFS" and wildcard extension.
// `extra_bindings` are more plain bindings of site 1 (e.g. "[::1]:0:").
bool InstallFilterSite(const TempRoot& root, const std::string& cert = "", const std::string& key = "",
                       const std::vector<std::string>& extra_bindings = {});

// Writes a self-signed certificate and key under the root ("/etc/ktf-test.crt",
// "/etc/ktf-test.key"). False when openssl is missing.
bool MakeTestCertificate(const TempRoot& root);

class WebHostProcess {
 public:
  WebHostProcess() = default;
  ~WebHostProcess() { Stop(); }
  WebHostProcess(const WebHostProcess&) = delete;
  WebHostProcess& operator=(const WebHostProcess&) = delete;

  // Starts nbwebhost and waits (at most 15 s) for its pid file. It keeps the
  // test's identity (--no-drop) unless `drop` is set: then, started as root,
  // it hands its work to the worker user as on a real installation.
  bool Start(bool drop = false);
  // SIGTERM, then waits (at most 10 s); true when it exited with status 0.
  bool Stop();
  bool Alive() const;
  // Bound port of site 1's n-th plain (secure = false) or secure binding; 0
  // when there is none.
  uint16_t Port(bool secure = false, size_t n = 0) const;

 private:
  pid_t pid_ = -1;
  std::map<bool, std::vector<uint16_t>> ports_;
};

// One HTTP/1.1 response as read from the wire.
struct HttpReply {
  bool ok = false;          // a complete response was read
  bool closed = false;      // the server closed the connection
  bool chunked = false;     // the body came in chunks (decoded into `body`)
  bool last_chunk = false;  // ... and ended with the last chunk
  int status = 0;
  std::string status_line;
  std::string head;  // status line and header lines, each ending in CRLF
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; a repeated one keeps its last value
};

// One keep-alive connection over IPv4 or IPv6 loopback, and the raw HTTP
// client of every test that talks to a server.
class HttpConnection {
 public:
  // `source`: a loopback address of 127.0.0.0/8 to connect from (IPv4 only;
  // Linux routes the whole range to the loopback device), "" for any.
  explicit HttpConnection(uint16_t port, bool ipv6 = false, const std::string& source = "");
  // A source given in the place of `ipv6` would turn into `true`.
  HttpConnection(uint16_t port, const char* source) = delete;
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& data);
  // Reads one response: chunked or Content-Length framing, else until the
  // server closes. No body follows the head of an answer to HEAD
  // (`head_request`), nor of a 1xx, 204 or 304.
  HttpReply Read(int timeout_ms = 5000, bool head_request = false);
  // True when the server closes within the time without sending anything.
  bool ClosedWithoutAnswer(int timeout_ms, std::string* got = nullptr);
  // True when the server closes within the time (what it sent stays pending).
  bool WaitClosed(int timeout_ms);
  // Reads at most `max` more bytes into the pending buffer; false on close,
  // error or time-out.
  bool Fill(int timeout_ms, size_t max = 65536);
  // What was received and not yet read as a response.
  std::string& pending() { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

// A TCP port on 127.0.0.1 that the system had free a moment ago: nobody
// listens on it, and a test may bind it itself.
uint16_t FreePort();

// "GET <target> HTTP/1.1" with Host and optional extra header lines.
std::string Request(const std::string& method, const std::string& target, const std::string& extra = "");

// Host paths of the block logs in `dir`, sorted by name (oldest first).
std::vector<std::string> BlockLogs(const std::string& dir);

}  // namespace nb::test
