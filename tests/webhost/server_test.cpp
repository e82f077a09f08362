// End-to-end tests of the web host: the real daemon in a temporary machine
// root, real sockets.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "webhost_fixture.h"

namespace nb::test {
namespace {

using WebServerTest = WebHostTest;

TEST_F(WebServerTest, StaticFilesAnswerAsExpected) {
  ASSERT_TRUE(WriteFile(root_.Host("www/a/page.txt"), "plain text"));
  ASSERT_TRUE(WriteFile(root_.Host("www/a/b/index.htm"), "<p>sub</p>"));
  ASSERT_TRUE(WriteFile(root_.Host("www/empty/.keep"), ""));
  ASSERT_TRUE(WriteFile(root_.Host("www/sp ace.css"), "x{}"));
  Start();
  struct Case {
    const char* path;
    int status;
    const char* body;  // nullptr = not checked
    const char* type;  // nullptr = not checked
  } cases[] = {
      {"/", 200, "<html>hello index</html>", "text/html"},
      {"/index.html", 200, "<html>hello index</html>", "text/html"},
      {"/a/page.txt", 200, "plain text", "text/plain"},
      {"/a/b/", 200, "<p>sub</p>", "text/html"},
      {"/sp%20ace.css", 200, "x{}", "text/css"},
      {"/a/page.txt?x=1", 200, "plain text", nullptr},
      {"/missing.html", 404, nullptr, nullptr},
      {"/a/page.txt/", 404, nullptr, nullptr},
      {"/empty/", 403, nullptr, nullptr},  // no default document, no listing
  };
  HttpConnection c(Port());
  ASSERT_TRUE(c.connected());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    ASSERT_TRUE(c.Send(Get(k.path)));
    HttpReply r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    if (k.body != nullptr) {
      EXPECT_EQ(r.body, k.body);
    }
    if (k.type != nullptr) {
      EXPECT_EQ(r.headers["content-type"], k.type);
    }
  }
  // A directory without its slash is redirected, the query kept.
  ASSERT_TRUE(c.Send(Get("/a/b?q=2")));
  HttpReply r = c.Read();
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "/a/b/?q=2");
}

TEST_F(WebServerTest, HeadConditionalAndRange) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFile(root_.Host("www/data.bin"), data));
  Start();
  HttpConnection c(Port());
  ASSERT_TRUE(c.Send("HEAD /data.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  HttpReply h = c.Read(5000, true);
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-length"], "1000");
  std::string lm = h.headers["last-modified"];
  ASSERT_FALSE(lm.empty());

  ASSERT_TRUE(c.Send(Get("/data.bin", "x", "If-Modified-Since: " + lm + "\r\n")));
  EXPECT_EQ(c.Read().status, 304);
  ASSERT_TRUE(c.Send(Get("/data.bin", "x", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n")));
  EXPECT_EQ(c.Read().status, 200);

  struct Case {
    const char* range;
    int status;
    std::string body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-9", 206, data.substr(0, 10), "bytes 0-9/1000"},
      {"bytes=990-", 206, data.substr(990), "bytes 990-999/1000"},
      {"bytes=-5", 206, data.substr(995), "bytes 995-999/1000"},
      {"bytes=995-5000", 206, data.substr(995), "bytes 995-999/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
      {"bytes=0-1,5-6", 200, data, nullptr},  // several ranges: the whole file
      {"items=0-1", 200, data, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.range);
    ASSERT_TRUE(c.Send(Get("/data.bin", "x", std::string("Range: ") + k.range + "\r\n")));
    HttpReply r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    if (k.content_range != nullptr) {
      EXPECT_EQ(r.headers["content-range"], k.content_range);
    }
  }
}

TEST_F(WebServerTest, LargeFileGoesOutWhole) {
  // Big enough for the zero-copy path and for several socket writes.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(WriteFile(root_.Host("www/big.bin"), big));
  Start();
  HttpConnection c(Port());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.Send(Get("/big.bin")));
    HttpReply r = c.Read(20000);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == big);
  }
  // And a range out of its middle.
  ASSERT_TRUE(c.Send(Get("/big.bin", "x", "Range: bytes=1000000-1999999\r\n")));
  HttpReply r = c.Read(20000);
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == big.substr(1000000, 1000000));
}

TEST_F(WebServerTest, PipelinedRequestsAnswerInOrder) {
  ASSERT_TRUE(WriteFile(root_.Host("www/one.txt"), "1"));
  ASSERT_TRUE(WriteFile(root_.Host("www/two.txt"), "22"));
  Start();
  HttpConnection c(Port());
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += Get(i % 2 == 0 ? "/one.txt" : "/two.txt");
  burst += "POST /one.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  burst += "GET /two.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(c.Send(burst));
  for (int i = 0; i < 20; ++i) {
    HttpReply r = c.Read();
    ASSERT_TRUE(r.ok) << i;
    EXPECT_EQ(r.body, i % 2 == 0 ? "1" : "22");
  }
  EXPECT_EQ(c.Read().status, 405);  // the body of the POST is not taken for a request
  HttpReply last = c.Read();
  EXPECT_EQ(last.body, "22");
  EXPECT_EQ(last.headers["connection"], "close");
  EXPECT_TRUE(c.WaitClosed(2000));
}

// One empty line before a request line is ignored (RFC 9112 section 2.2):
// on a new connection, after a body on a kept one, and when its two bytes
// arrive apart.
TEST_F(WebServerTest, OneEmptyLineBeforeARequestIsIgnored) {
  ASSERT_TRUE(WriteFile(root_.Host("www/one.txt"), "1"));
  Start();
  {
    HttpConnection c(Port());
    ASSERT_TRUE(c.Send("\r\n" + Get("/one.txt")));
    HttpReply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "1");
  }
  {
    HttpConnection c(Port());
    ASSERT_TRUE(c.Send("POST /one.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n" +
                       Get("/one.txt")));
    EXPECT_EQ(c.Read().status, 405);
    HttpReply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "1");
  }
  {
    HttpConnection c(Port());
    ASSERT_TRUE(c.Send("\r"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(c.Send("\n" + Get("/one.txt")));
    EXPECT_EQ(c.Read().body, "1");
  }
}

TEST_F(WebServerTest, BadInputIsAnsweredAndNeverStopsTheServer) {
  Start({"--max-body", "1000"});
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0 = the connection is just closed
  } cases[] = {
      {"garbage line", "HELLO\r\n\r\n", 400},
      {"unsupported version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 505},
      {"version 2.0 as text", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"version 0.9 in full form", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505},
      {"malformed version", "GET / HTTP/1.x\r\nHost: x\r\n\r\n", 400},
      {"version without minor", "GET / HTTP/2\r\nHost: x\r\n\r\n", 400},
      {"text after the version", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", 400},
      {"two empty lines first", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"relative target", "GET index.html HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"long request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"long header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 431},
      {"many headers", [] {
         std::string s = "GET / HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 150; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(), 431},
      {"body too big", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", 413},
      {"chunked too big", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" "1000\r\n" +
                              std::string(4096, 'x') + "\r\n0\r\n\r\n", 413},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"both lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"nul escape", "GET /index.html%00.txt HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n", 417},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HttpConnection c(Port());
    ASSERT_TRUE(c.connected());
    c.Send(k.request);
    HttpReply r = c.Read();
    EXPECT_EQ(r.status, k.status);
    EXPECT_TRUE(c.WaitClosed(3000));
    ASSERT_TRUE(Alive());
  }
  HttpConnection after(Port());
  after.Send(Get("/"));
  EXPECT_EQ(after.Read().status, 200);
}

TEST_F(WebServerTest, RunningOutOfDescriptorsIsSurvived) {
  nofile_limit_ = 48;
  Start({"--threads", "1"});
  // CPU time of the daemon in clock ticks.
  auto cpu_ticks = [this] {
    std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
  };
  std::vector<std::unique_ptr<HttpConnection>> many;
  for (int i = 0; i < 80; ++i) many.push_back(std::make_unique<HttpConnection>(Port()));
  long before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Failed accepts are retried after a pause, not in a tight loop.
  EXPECT_LT(cpu_ticks() - before, 30 * ::sysconf(_SC_CLK_TCK) / 100);
  many.clear();
  // Once descriptors are free again, new clients are served.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    HttpConnection c(Port());
    c.Send(Get("/"));
    served = c.Read(1000).status == 200;
  }
  EXPECT_TRUE(served);
  ASSERT_TRUE(Alive());
}

TEST_F(WebServerTest, RefusedBodyStillGetsItsAnswer) {
  Start({"--max-body", "1000"});
  for (int round = 0; round < 3; ++round) {
    HttpConnection c(Port());
    // The whole oversized body is on its way before the client reads; the
    // server answers, drains what keeps coming and then closes.
    std::string body(1 << 20, 'x');
    c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    HttpReply r = c.Read();
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.WaitClosed(4000));
  }
}

TEST_F(WebServerTest, TraversalIsRefused) {
  ASSERT_TRUE(WriteFile(root_.Host("secret.txt"), "top secret"));
  ASSERT_TRUE(WriteFile(root_.Host("outside/x.txt"), "outside"));
  ASSERT_EQ(::symlink(root_.Host("secret.txt").c_str(), root_.Host("www/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(root_.Host("outside").c_str(), root_.Host("www/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("index.html", root_.Host("www/inside.html").c_str()), 0);
  Start();
  const char* refused[] = {
      "/../secret.txt",     "/a/../../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt",
      "/%2e%2e%2fsecret.txt", "/..\\secret.txt",   "/link.txt",          "/dirlink/x.txt",
      "/.%2e/secret.txt",
  };
  for (const char* p : refused) {
    SCOPED_TRACE(p);
    HttpConnection c(Port());
    c.Send(Get(p));
    HttpReply r = c.Read();
    EXPECT_TRUE(r.status == 400 || r.status == 403 || r.status == 404) << r.status;
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
  }
  // A link that stays inside the root is served.
  HttpConnection c(Port());
  c.Send(Get("/inside.html"));
  EXPECT_EQ(c.Read().body, "<html>hello index</html>");
}

TEST_F(WebServerTest, BodiesExpectContinueAndKeepAlive) {
  Start();
  HttpConnection c(Port());
  // Expect: 100-continue gets its interim answer before the body is sent.
  ASSERT_TRUE(c.Send("POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  HttpReply cont = c.Read(3000);
  ASSERT_TRUE(cont.ok);
  EXPECT_EQ(cont.status, 100);
  ASSERT_TRUE(c.Send("abcd"));
  EXPECT_EQ(c.Read().status, 405);
  // A chunked body is read and the connection stays usable.
  ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 405);
  ASSERT_TRUE(c.Send(Get("/")));
  EXPECT_EQ(c.Read().status, 200);
  // A chunked body that arrives in small pieces, chunk sizes split too.
  const char* pieces[] = {"POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
                          "1", "0\r\n0123456", "789abcdef\r", "\n0", "\r\n", "\r\n"};
  for (const char* p : pieces) {
    ASSERT_TRUE(c.Send(p));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(c.Read().status, 405);
  ASSERT_TRUE(c.Send(Get("/")));
  EXPECT_EQ(c.Read().status, 200);
  // HTTP/1.0 closes unless asked to keep.
  HttpConnection old(Port());
  old.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().status, 200);
  EXPECT_TRUE(old.WaitClosed(2000));
  HttpConnection kept(Port());
  kept.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  HttpReply r = kept.Read();
  EXPECT_EQ(r.headers["connection"], "keep-alive");
  kept.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(kept.Read().status, 200);
}

TEST_F(WebServerTest, SlowClientsAreCutOffWithoutHurtingOthers) {
  Start({"--header-timeout-ms", "1000", "--idle-timeout-ms", "1500", "--body-timeout-ms", "1000"});
  // Headers one byte at a time: cut off once the header time is up.
  HttpConnection slow(Port());
  std::string req = Get("/");
  auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  for (size_t i = 0; i < req.size(); ++i) {
    if (!slow.Send(req.substr(i, 1)) || slow.WaitClosed(250)) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut || slow.WaitClosed(2000));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(4));
  // A body that stalls.
  HttpConnection stall(Port());
  stall.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  EXPECT_TRUE(stall.WaitClosed(4000));
  // An idle kept connection.
  HttpConnection idle(Port());
  idle.Send(Get("/"));
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_TRUE(idle.WaitClosed(4000));
  // Meanwhile a normal client is served.
  HttpConnection ok(Port());
  ok.Send(Get("/"));
  EXPECT_EQ(ok.Read().status, 200);
}

TEST_F(WebServerTest, BodiesBelowTheMinimumRateAreCutOff) {
  // A minimum of 20 B/s per 1 s window; the stall time-out far away, so only
  // the rate can end a body here.
  Start({"--body-min-rate", "20", "--body-rate-window-ms", "1000", "--body-timeout-ms", "20000"});
  using std::chrono::milliseconds;
  constexpr milliseconds kTick(300);
  constexpr int kFineTicks = 10;
  struct Case {
    const char* url;
    size_t burst;     // bytes sent with the header
    size_t per_tick;  // then this many each tick
    bool cut;
    int earliest_ms;  // bounds of the 408, from the header
    int latest_ms;
  } cases[] = {
      // 3 B/s from the start: cut when the first window (the grace) ends.
      {"/trickle", 0, 1, true, 900, 3500},
      // A burst does not buy time: the second window is measured on its own.
      {"/burst-then-trickle", 400, 1, true, 1900, 4500},
      // Slow but above the minimum over several windows: read whole.
      {"/steady", 0, 50, false, 0, 0},
  };
  struct Run {
    std::unique_ptr<HttpConnection> c;
    size_t length = 0;
    size_t sent = 0;
    int cut_ms = -1;
  };
  std::vector<Run> runs;
  auto t0 = std::chrono::steady_clock::now();
  auto since = [&t0] {
    return static_cast<int>(
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count());
  };
  for (const Case& k : cases) {
    Run r;
    r.c = std::make_unique<HttpConnection>(Port());
    ASSERT_TRUE(r.c->connected());
    r.length = k.cut ? 1000 : k.burst + k.per_tick * kFineTicks;
    ASSERT_TRUE(r.c->Send(std::string("POST ") + k.url + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(r.length) + "\r\n\r\n" + std::string(k.burst, 'b')));
    r.sent = k.burst;
    runs.push_back(std::move(r));
  }
  // One tick at a time until every body is cut or sent (or far past the bounds).
  for (int tick = 1; since() < 6000; ++tick) {
    bool waiting = false;
    for (size_t i = 0; i < runs.size(); ++i) {
      Run& r = runs[i];
      if (r.cut_ms >= 0 || r.sent >= r.length) continue;
      size_t n = std::min(cases[i].per_tick, r.length - r.sent);
      r.c->Send(std::string(n, 't'));
      r.sent += n;
      waiting = true;
    }
    if (!waiting) break;
    auto next = t0 + kTick * tick;
    while (std::chrono::steady_clock::now() < next) {
      for (size_t i = 0; i < runs.size(); ++i) {
        if (cases[i].cut && runs[i].cut_ms < 0 && runs[i].c->WaitClosed(1)) runs[i].cut_ms = since();
      }
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.url);
    HttpReply r = runs[i].c->Read(k.cut ? 100 : 3000);
    if (k.cut) {
      EXPECT_GE(runs[i].cut_ms, k.earliest_ms);
      EXPECT_LE(runs[i].cut_ms, k.latest_ms);
      EXPECT_EQ(r.status, 408);
    } else {
      // Taken whole (static files refuse POST) and the connection stays usable.
      EXPECT_EQ(r.status, 405);
      ASSERT_TRUE(runs[i].c->Send(Get("/")));
      EXPECT_EQ(runs[i].c->Read().status, 200);
    }
  }
  // The access log says why the slow ones ended.
  Stop();
  std::string log;
  RunCommand("cat " + root_.Host("var/log/nbwebhost/W3SVC1") + "/ex*.log", &log);
  EXPECT_NE(log.find(" POST /trickle - " + std::to_string(Port()) + " - 127.0.0.1 - 408 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" POST /burst-then-trickle - "), std::string::npos);
}

TEST_F(WebServerTest, ConnectionsPerAddressAreLimited) {
  Start({"--max-conns-per-ip", "4"});
  // Four kept connections from 127.0.0.1, each answered, so each has been
  // accepted (and counted) before the fifth arrives.
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HttpConnection>(Port(), false, "127.0.0.1"));
    ASSERT_TRUE(held.back()->Send(Get("/")));
    ASSERT_EQ(held.back()->Read().status, 200);
  }
  HttpConnection fifth(Port(), false, "127.0.0.1");
  ASSERT_TRUE(fifth.connected());  // the kernel completes the handshake
  fifth.Send(Get("/"));
  EXPECT_TRUE(fifth.WaitClosed(3000));
  EXPECT_EQ(fifth.pending(), "");  // closed unanswered
  // Another address is not affected, nor are the four.
  HttpConnection other(Port(), false, "127.0.0.2");
  ASSERT_TRUE(other.connected());
  ASSERT_TRUE(other.Send(Get("/")));
  EXPECT_EQ(other.Read().status, 200);
  ASSERT_TRUE(held[0]->Send(Get("/")));
  EXPECT_EQ(held[0]->Read().status, 200);
  // Once one of the four closes, the address may connect again (as soon as
  // the server has seen the close).
  held.pop_back();
  bool served = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!served && std::chrono::steady_clock::now() < end) {
    HttpConnection again(Port(), false, "127.0.0.1");
    again.Send(Get("/"));
    served = again.Read(1000).status == 200;
  }
  EXPECT_TRUE(served);
  ASSERT_TRUE(Alive());
}

TEST_F(WebServerTest, RoutesByHostAndPort) {
  uint16_t shared = FreePort();
  const std::string b1[] = {"127.0.0.1:0:", "127.0.0.1:" + std::to_string(shared) + ":"};
  ASSERT_EQ(MbSetMultiSz(MbSitePath(1), kMdServerBindings, b1), 1);
  ASSERT_EQ(MbCreateKey(MbSiteRootPath(2)), 1);
  const std::string b2[] = {"127.0.0.1:" + std::to_string(shared) + ":two.example"};
  ASSERT_EQ(MbSetMultiSz(MbSitePath(2), kMdServerBindings, b2), 1);
  ASSERT_EQ(MbSetString(MbSiteRootPath(2), kMdVrPath, "/www2"), 1);
  ASSERT_EQ(MbCreateKey(MbSiteRootPath(3)), 1);
  const std::string b3[] = {"127.0.0.1:0:"};
  ASSERT_EQ(MbSetMultiSz(MbSitePath(3), kMdServerBindings, b3), 1);
  ASSERT_EQ(MbSetString(MbSiteRootPath(3), kMdVrPath, "/www3"), 1);
  ASSERT_TRUE(WriteFile(root_.Host("www2/index.html"), "site two"));
  ASSERT_TRUE(WriteFile(root_.Host("www3/index.html"), "site three"));
  // A stopped site is not served.
  ASSERT_EQ(MbCreateKey(MbSiteRootPath(4)), 1);
  ASSERT_EQ(MbSetMultiSz(MbSitePath(4), kMdServerBindings, b3), 1);
  ASSERT_EQ(MbSetString(MbSiteRootPath(4), kMdVrPath, "/www3"), 1);
  ASSERT_EQ(MbSetDword(MbSitePath(4), kMdServerState, kMbStateStopped), 1);
  Start();
  EXPECT_EQ(ports_.count(4), 0u);
  struct Case {
    uint16_t port;
    const char* host;
    const char* body;
  } cases[] = {
      {shared, "two.example", "site two"},
      {shared, "TWO.example:8080", "site two"},
      {shared, "other.example", "<html>hello index</html>"},
      {Port(1, 0), "two.example", "<html>hello index</html>"},
      {Port(3), "two.example", "site three"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    HttpConnection c(k.port);
    c.Send(Get("/", k.host));
    EXPECT_EQ(c.Read().body, k.body);
  }
}

TEST_F(WebServerTest, AccessLogPerSiteCanBeSwitchedOff) {
  ASSERT_EQ(MbCreateKey(MbSiteRootPath(2)), 1);
  const std::string b2[] = {"127.0.0.1:0:"};
  ASSERT_EQ(MbSetMultiSz(MbSitePath(2), kMdServerBindings, b2), 1);
  ASSERT_EQ(MbSetString(MbSiteRootPath(2), kMdVrPath, "/www"), 1);
  ASSERT_EQ(MbSetDword(MbSitePath(2), kMdNbAccessLog, 0), 1);
  Start();
  {
    HttpConnection c(Port(1));
    c.Send(Get("/index.html?a=1", "x", "User-Agent: Test Agent/1.0\r\n"));
    EXPECT_EQ(c.Read().status, 200);
    c.Send(Get("/nope"));
    EXPECT_EQ(c.Read().status, 404);
    HttpConnection d(Port(2));
    d.Send(Get("/"));
    EXPECT_EQ(d.Read().status, 200);
  }
  Stop();
  std::string dir = root_.Host("var/log/nbwebhost/W3SVC1");
  std::string log;
  for (int i = 0; i < 3 && log.empty(); ++i) {
    std::string out;
    RunCommand("cat " + dir + "/ex*.log", &out);
    log = out;
  }
  EXPECT_NE(log.find("#Fields: date time s-sitename"), std::string::npos);
  EXPECT_NE(log.find(" W3SVC1 127.0.0.1 GET /index.html a=1 " + std::to_string(Port(1)) +
                     " - 127.0.0.1 Test+Agent/1.0 200 "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" GET /nope - "), std::string::npos);
  struct stat st {};
  EXPECT_NE(::stat(root_.Host("var/log/nbwebhost/W3SVC2").c_str(), &st), 0);
}

}  // namespace
}  // namespace nb::test
