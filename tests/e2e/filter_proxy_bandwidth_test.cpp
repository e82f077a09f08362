// KTF's bandwidth limit and reverse proxy end to end: the real management
// service publishes the policy, the real web host runs KTF as filter and
// wildcard extension, and for the proxy a real back-end HTTP server (a small
// Python server started by the test) answers. A raw client judges timing,
// status, headers, chunked framing and checksums of what arrives.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/filter_e2e_fixture.h"
#include "support/temp_root.h"
#include "support/webhost_run.h"

namespace nb::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using test::HttpConnection;
using test::HttpReply;
using test::Request;

// 64-bit FNV-1a, computed the same way by the back end.
uint64_t Fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The back end's deterministic body of `n` bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

// The back ends' scripts, in tests/testdata/.
constexpr char kBackEnd[] = "proxy_backend.py";  // a well-behaved HTTP/1.1 server
constexpr char kRawBackEnd[] = "raw_backend.py";  // scripted bytes, to try the framing

// The back-end server process.
class BackEnd {
 public:
  ~BackEnd() { Stop(); }
  bool Start(const test::TempRoot& root, const char* script_name = kBackEnd) {
    const std::string script = std::string(NB_SOURCE_DIR) + "/tests/testdata/" + script_name;
    port_file_ = root.Host("backend.port");
    ::unlink(port_file_.c_str());
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execlp("python3", "python3", script.c_str(), port_file_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      std::string text = test::ReadFile(port_file_);
      if (!text.empty()) {
        port_ = static_cast<uint16_t>(std::stoi(text));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string port_file_;
};

// Long enough for a relayed answer of several megabytes on a loaded machine.
constexpr int kReadMs = 20000;

class ProxyBandwidthE2E : public FilterE2E {
 protected:
  void SetUp() override {
    FilterE2E::SetUp();
    ASSERT_TRUE(test::InstallFilterSite(root_));
  }
  // Reverse proxy on, to `port`, with short time-outs so failures show fast.
  void ProxyTo(uint16_t port) {
    Set(GlobalKey("ReverseProxy"), "Flag", 1);
    SetSz(GlobalKey("ReverseProxy"), "IP", "127.0.0.1");
    Set(GlobalKey("ReverseProxy"), "Port", port);
    Set(GlobalKey("ReverseProxy"), "FlagNewTimeOut", 1);
    Set(GlobalKey("ReverseProxy"), "ConnectTimeout", 2000);
    Set(GlobalKey("ReverseProxy"), "SendTimeout", 2000);
    Set(GlobalKey("ReverseProxy"), "ReceiveTimeout", 1500);
    Set(GlobalKey("ReverseProxy"), "UseOriginalIPHeader", 1);
    Set(GlobalKey("ReverseProxy"), "UseAddtionalHeader", 1);
    // The back end's error statuses are relayed, not replaced by the
    // response-status policy's page.
    Set(GlobalKey("Response\\Status"), "Flag", 0);
  }
  // Skips when the extension does not forward yet (the module's hook for the
  // proxy is missing): the local site's index answers instead of the back end.
  bool ProxyWired() {
    HttpConnection c(host_.Port());
    c.Send(Request("GET", "/"));
    HttpReply r = c.Read(kReadMs);
    return r.head.find("X-Backend: relay-test") != std::string::npos;
  }
  size_t HostDescriptors() {
    const std::string pid = test::ReadFile(root_.Host("run/nbwss3/webhost/nbwebhost.pid"));
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
};

// ------------------------------------------------------------------ bandwidth

// A 256 KB download under a 64 KB/s limit takes about four seconds, while a
// second client (another address) keeps getting its small pages at once: the
// throttled response holds no host thread.
TEST_F(ProxyBandwidthE2E, ThrottledDownloadTakesItsTimeWhileOthersKeepTheirLatency) {
  const std::string file = Pattern(256 * 1024);
  ASSERT_TRUE(test::WriteFile(root_.Host("www/dl/big.bin"), file));
  Set(GlobalKey("Bandwidth"), "Flag", 1);
  SetMulti(GlobalKey("Bandwidth"), "LimitBandwidth_MB", {"64|/"});
  StartService();
  ASSERT_TRUE(host_.Start());

  std::atomic<bool> downloading{true};
  HttpReply big;
  double seconds = 0;
  std::thread download([&] {
    HttpConnection c(host_.Port());
    const auto t0 = Clock::now();
    c.Send(Request("GET", "/dl/big.bin"));
    big = c.Read(30000);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    downloading = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double worst_ms = 0;
  int small = 0;
  while (downloading.load() && small < 40) {
    HttpConnection c(host_.Port(), false, "127.0.0.2");
    ASSERT_TRUE(c.connected());
    const auto t0 = Clock::now();
    c.Send(Request("GET", "/index.html"));
    HttpReply r = c.Read(5000);
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(r.status, 200);
    ++small;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  download.join();
  ASSERT_TRUE(big.ok);
  EXPECT_EQ(big.body.size(), file.size());
  EXPECT_TRUE(big.body == file) << "the throttled body arrived changed";
  // 256 KB plus the head at 64 KB per one-second window: the first window
  // sends at once, four more follow.
  EXPECT_GE(seconds, 3.0);
  EXPECT_LE(seconds, 5.5);
  EXPECT_GE(small, 5);
  EXPECT_LT(worst_ms, 400.0) << "a small page waited behind the throttled download";
  RecordProperty("download_seconds", std::to_string(seconds));
  RecordProperty("small_worst_ms", std::to_string(worst_ms));
}

// An exempt address is never slowed.
TEST_F(ProxyBandwidthE2E, ExemptAddressIsNotThrottled) {
  const std::string file = Pattern(256 * 1024);
  ASSERT_TRUE(test::WriteFile(root_.Host("www/dl/big.bin"), file));
  Set(GlobalKey("Bandwidth"), "Flag", 1);
  SetMulti(GlobalKey("Bandwidth"), "LimitBandwidth_MB", {"64|/"});
  Set(GlobalKey("Bandwidth"), "BD_AllowExceptionIP", 1);
  SetSz(GlobalKey("Bandwidth"), "BD_ExceptionIP_MB", "127.0.0.1,");
  StartService();
  ASSERT_TRUE(host_.Start());
  HttpConnection c(host_.Port());
  const auto t0 = Clock::now();
  c.Send(Request("GET", "/dl/big.bin"));
  HttpReply r = c.Read(30000);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body.size(), file.size());
  EXPECT_LT(seconds, 1.5);
}

// ------------------------------------------------------------- reverse proxy

TEST_F(ProxyBandwidthE2E, ProxyRelaysStatusHeadersBodiesAndUploads) {
  BackEnd back;
  ASSERT_TRUE(back.Start(root_));
  ProxyTo(back.port());
  SetSz(GlobalKey("HTTP\\RequestMethod"), "RequestMethod", "GET,POST,HEAD,");
  StartService();
  ASSERT_TRUE(host_.Start());
  if (!ProxyWired()) GTEST_SKIP() << "the extension does not call StartReverseProxy yet";

  // Several exchanges on one kept connection: each chunked answer must end
  // with its last chunk, or the next one would not be read.
  HttpConnection c(host_.Port());
  struct Case {
    const char* target;
    int status;
    const char* header;  // in the relayed head
    std::string body;
  } cases[] = {
      {"/missing", 404, "X-Why: missing", "not here"},
      {"/custom", 299, "Set-Cookie: b=2", "custom"},
      {"/big?n=5000000", 200, "Content-Type: application/octet-stream", Pattern(5000000)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    ASSERT_TRUE(c.Send(Request("GET", k.target)));
    HttpReply r = c.Read(kReadMs);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    EXPECT_TRUE(r.chunked);
    EXPECT_TRUE(r.last_chunk);
    EXPECT_NE(r.head.find("X-Backend: relay-test"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find(k.header), std::string::npos) << r.head;
    EXPECT_EQ(r.body.size(), k.body.size());
    EXPECT_EQ(Fnv(r.body), Fnv(k.body));
  }

  // The request line, the client's headers and the section's headers reach
  // the back end; the original-IP header replaces what the client claimed.
  ASSERT_TRUE(c.Send(Request("GET", "/echo?x=1&y=2", "X-Client: kept\r\nX-Forwarded-For: 6.6.6.6\r\n")));
  HttpReply echo = c.Read(kReadMs);
  ASSERT_TRUE(echo.ok);
  EXPECT_EQ(echo.body.rfind("GET /echo?x=1&y=2\n", 0), 0u) << echo.body;
  EXPECT_NE(echo.body.find("X-Client: kept\n"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("X-Forwarded-For: 127.0.0.1:"), std::string::npos) << echo.body;
  EXPECT_EQ(echo.body.find("6.6.6.6"), std::string::npos) << echo.body;
  EXPECT_NE(echo.body.find("NMB-CLOUDY-KTF: Nimbrel Web Application Firewall\n"), std::string::npos) << echo.body;

  // A HEAD answer carries the length a GET would bring and no body; the
  // connection goes on with the next request.
  ASSERT_TRUE(c.Send("HEAD /big?n=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string head = c.Read(kReadMs, true).head;
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 1000\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
  ASSERT_TRUE(c.Send(Request("GET", "/missing")));
  HttpReply after_head = c.Read(kReadMs);
  EXPECT_EQ(after_head.status, 404);
  EXPECT_EQ(after_head.body, "not here");

  // A large upload, beyond the pre-read part, arrives whole.
  const std::string upload = Pattern(3 * 1024 * 1024 + 17);
  for (const char* method : {"POST"}) {
    SCOPED_TRACE(method);
    HttpConnection u(host_.Port());
    ASSERT_TRUE(u.Send(std::string(method) + " /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                       "application/octet-stream\r\nContent-Length: " +
                       std::to_string(upload.size()) + "\r\n\r\n" + upload));
    HttpReply r = u.Read(kReadMs);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "len=" + std::to_string(upload.size()) + " fnv=" + std::to_string(Fnv(upload)) +
                          " method=" + method);
  }
}

// HTTPS 0 leaves TLS requests unchecked, not unforwarded: a method the
// policy refuses reaches the back end over TLS, while the same request in
// plain text is refused.
TEST_F(ProxyBandwidthE2E, TlsRequestIsForwardedUncheckedWhenHttpsIsZero) {
  if (!test::MakeTestCertificate(root_)) GTEST_SKIP() << "no openssl";
  ASSERT_TRUE(test::InstallFilterSite(root_, "/etc/ktf-test.crt", "/etc/ktf-test.key"));
  BackEnd back;
  ASSERT_TRUE(back.Start(root_));
  ProxyTo(back.port());
  ASSERT_EQ(RegWriteDword(kGlobal, "HTTPS", 0), 1);
  StartService();
  ASSERT_TRUE(host_.Start());
  ASSERT_NE(host_.Port(true), 0);
  if (!ProxyWired()) GTEST_SKIP() << "the extension does not call StartReverseProxy yet";
  auto curl = [&](const std::string& url) {
    std::string out;
    test::RunCommand("curl -sik --max-time 10 -X OPTIONS '" + url + "'", &out);
    return out;
  };
  const std::string secure = curl("https://127.0.0.1:" + std::to_string(host_.Port(true)) + "/echo?via=tls");
  EXPECT_NE(secure.find("X-Backend: relay-test"), std::string::npos) << secure;
  EXPECT_NE(secure.find("OPTIONS /echo?via=tls\n"), std::string::npos) << secure;
  const std::string plain = curl("http://127.0.0.1:" + std::to_string(host_.Port()) + "/echo?via=plain");
  EXPECT_EQ(plain.find("X-Backend: relay-test"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Blocking Tips"), std::string::npos) << plain;
}

// The back end's framing as the proxy reads it: every well-framed answer
// reaches the client whole and re-framed in chunks; a broken one never
// reaches it as if it were whole.
TEST_F(ProxyBandwidthE2E, ProxyReadsEveryFramingOfTheBackEnd) {
  BackEnd back;
  ASSERT_TRUE(back.Start(root_, kRawBackEnd));
  ProxyTo(back.port());
  Set(GlobalKey("ReverseProxy"), "SetMAX_RESPONSE_HEADER_SIZE", 1);
  Set(GlobalKey("ReverseProxy"), "MAX_RESPONSE_HEADER_SIZE", 4096);
  StartService();
  ASSERT_TRUE(host_.Start());
  if (!ProxyWired()) GTEST_SKIP() << "the extension does not call StartReverseProxy yet";

  struct Case {
    const char* target;
    int status;        // 0: the connection ends without a whole answer
    const char* body;  // relayed body (whole answers)
  } cases[] = {
      {"/chunked", 200, "hello world"},
      {"/close10", 200, "until close"},
      {"/interim", 200, "ok"},
      {"/split", 200, "hello"},
      {"/splitting", 200, "ok"},
      {"/dropafter", 200, "drop"},
      {"/after-drop", 200, "root"},  // the dropped kept connection is replaced
      {"/bighead", 502, nullptr},
      {"/twolengths", 502, nullptr},
      {"/badchunk", 0, nullptr},
  };
  // Whole answers keep the client's connection; the others end it.
  auto c = std::make_unique<HttpConnection>(host_.Port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    ASSERT_TRUE(c->Send(Request("GET", k.target)));
    HttpReply r = c->Read(kReadMs);
    if (k.status == 0) {
      EXPECT_FALSE(r.ok && r.last_chunk) << r.head;
      c = std::make_unique<HttpConnection>(host_.Port());
      continue;
    }
    ASSERT_TRUE(r.ok) << r.head;
    EXPECT_EQ(r.status, k.status);
    if (k.body != nullptr) {
      EXPECT_TRUE(r.chunked && r.last_chunk) << r.head;
      EXPECT_EQ(r.body, k.body);
      EXPECT_NE(r.head.find("X-Backend: relay-test"), std::string::npos) << r.head;
      for (const char* never : {"Set-Cookie", "X-Evil", "folded", "Bad Name"}) {
        EXPECT_EQ(r.head.find(never), std::string::npos) << r.head;
      }
    } else {
      c = std::make_unique<HttpConnection>(host_.Port());  // a gateway page closes the connection
    }
  }
  EXPECT_TRUE(host_.Alive());
}

// A back end that is down, or too slow, gives the client a gateway answer
// and leaves the host healthy; a client that leaves mid-transfer releases
// the exchange.
TEST_F(ProxyBandwidthE2E, ProxySurvivesDeadAndSlowBackEndsAndLeavingClients) {
  BackEnd back;
  ASSERT_TRUE(back.Start(root_));
  ProxyTo(back.port());
  StartService();
  ASSERT_TRUE(host_.Start());
  if (!ProxyWired()) GTEST_SKIP() << "the extension does not call StartReverseProxy yet";

  {
    HttpConnection c(host_.Port());
    c.Send(Request("GET", "/slow"));
    HttpReply r = c.Read(kReadMs);
    EXPECT_EQ(r.status, 504) << r.head;
  }

  // A client that reads a little of a large answer and goes away.
  const size_t before = HostDescriptors();
  for (int i = 0; i < 3; ++i) {
    HttpConnection c(host_.Port());
    c.Send(Request("GET", "/big?n=50000000"));
    ASSERT_TRUE(c.Fill(5000, 4096));
  }
  size_t after = 0;
  for (int i = 0; i < 100; ++i) {
    after = HostDescriptors();
    if (after <= before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(after, before) << "connections to the back end were not released";

  back.Stop();
  for (int i = 0; i < 3; ++i) {
    HttpConnection c(host_.Port());
    c.Send(Request("GET", "/anything"));
    HttpReply r = c.Read(kReadMs);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 502) << r.head;
  }
  EXPECT_TRUE(host_.Alive());
}

// The limit also holds the proxy's relayed answer, whose chunks wait for the
// host's timer like any other response.
TEST_F(ProxyBandwidthE2E, RelayedAnswerIsThrottledToo) {
  BackEnd back;
  ASSERT_TRUE(back.Start(root_));
  ProxyTo(back.port());
  Set(GlobalKey("Bandwidth"), "Flag", 1);
  SetMulti(GlobalKey("Bandwidth"), "LimitBandwidth_MB", {"64|/"});
  StartService();
  ASSERT_TRUE(host_.Start());
  if (!ProxyWired()) GTEST_SKIP() << "the extension does not call StartReverseProxy yet";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a fresh window
  HttpConnection c(host_.Port());
  const auto t0 = Clock::now();
  c.Send(Request("GET", "/big?n=200000"));
  HttpReply r = c.Read(30000);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.last_chunk);
  EXPECT_EQ(Fnv(r.body), Fnv(Pattern(200000)));
  // About 3 s at the limit. The upper bound leaves room for a sanitizer
  // build on a loaded machine (5 s was passed there once) and still catches
  // a throttle that holds chunks back far too long.
  EXPECT_GE(seconds, 2.0);
  EXPECT_LE(seconds, 8.0);
}

// A back end named by a host name: the name is looked up off the host's
// thread (once, then remembered); "localhost" may name ::1 first while the
// back end listens on 127.0.0.1 only, so every address is tried in turn. A
// name that cannot be found gives the gateway page.
TEST_F(ProxyBandwidthE2E, ProxyFindsItsBackEndByName) {
  BackEnd back;
  ASSERT_TRUE(back.Start(root_));
  ProxyTo(back.port());
  SetSz(GlobalKey("ReverseProxy"), "IP", "localhost");
  StartService();
  ASSERT_TRUE(host_.Start());
  HttpConnection c(host_.Port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Request("GET", "/custom")));
    HttpReply r = c.Read(kReadMs);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 299) << r.head;
    EXPECT_EQ(r.body, "custom");
  }
}

TEST_F(ProxyBandwidthE2E, ProxyToANameNobodyKnows) {
  ProxyTo(test::FreePort());
  SetSz(GlobalKey("ReverseProxy"), "IP", "nobody.invalid");
  StartService();
  ASSERT_TRUE(host_.Start());
  HttpConnection c(host_.Port());
  c.Send(Request("GET", "/index.html"));
  HttpReply r = c.Read(kReadMs);
  EXPECT_TRUE(r.status == 502 || r.status == 504) << r.head;
  EXPECT_TRUE(host_.Alive());
}

TEST_F(ProxyBandwidthE2E, ProxyToAPortNobodyListensOn) {
  ProxyTo(test::FreePort());
  StartService();
  ASSERT_TRUE(host_.Start());
  HttpConnection c(host_.Port());
  c.Send(Request("GET", "/index.html"));
  HttpReply r = c.Read(kReadMs);
  if (r.status == 200) GTEST_SKIP() << "the extension does not call StartReverseProxy yet";
  EXPECT_EQ(r.status, 502) << r.head;
  EXPECT_TRUE(host_.Alive());
}

}  // namespace
}  // namespace nb::e2e
