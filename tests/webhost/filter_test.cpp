// The filter and extension interfaces, end to end: the real daemon loads the
// test modules (webhost/testmods) from its metabase and real clients talk to it.
#include <filesystem>
#include <sstream>

#include "webhost_fixture.h"

namespace nb::test {
namespace {

class WebFilterTest : public WebHostTest {
 protected:
  // Copies a test module into the machine root and returns its root-relative path.
  std::string InstallModule(const std::string& name) {
    std::string rel = "/opt/mods/" + name + ".so";
    std::filesystem::create_directories(root_.Host("opt/mods"));
    std::filesystem::copy_file(Module(name), root_.Host(rel),
                               std::filesystem::copy_options::overwrite_existing);
    return rel;
  }
  void AddFilter(const std::string& scope_key, const std::string& name) {
    std::string path = InstallModule("test_filter");
    ASSERT_EQ(MbCreateKey(scope_key + "/Filters/" + name), 1);
    ASSERT_EQ(MbSetString(scope_key + "/Filters/" + name, kMdFilterImagePath, path), 1);
    ASSERT_EQ(MbSetString(scope_key + "/Filters", kMdFilterLoadOrder, name + ","), 1);
  }
  void AddWildcard() {
    std::string path = InstallModule("test_extension");
    const std::string maps[] = {".asp,/x/asp.so,5,GET", "*," + path + ",1,All"};
    ASSERT_EQ(MbSetMultiSz(MbSiteRootPath(1), kMdScriptMaps, maps), 1);
  }
  static std::string Mode(const std::string& m, const std::string& more = "") {
    return "X-Test-Mode: " + m + "\r\n" + more;
  }
};

TEST_F(WebFilterTest, PreprocHeadersRewriteUrlAndHeaders) {
  AddFilter(std::string(kMbW3svc), "tf");
  Start();
  HttpConnection c(Port());
  c.Send(Get("/not-there.html", "x", Mode("rewrite", "X-New-Url: /index.html\r\nX-Orig: abc\r\n")));
  HttpReply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>hello index</html>");
  EXPECT_EQ(r.headers["x-echo"], "abc-seen");
  // Without the mode the filter leaves the request alone.
  c.Send(Get("/not-there.html"));
  EXPECT_EQ(c.Read().status, 404);
}

TEST_F(WebFilterTest, NotificationOrderAndPriority) {
  // Service-wide filters come before the site's, each in load order, and a
  // high-priority filter before both; every one sees the notifications in
  // the order headers, URL mapping, send response.
  std::string path = InstallModule("test_filter");
  auto add = [&](const std::string& scope, const std::string& name, const std::string& file) {
    std::filesystem::copy_file(root_.Host(path), root_.Host("opt/mods/" + file));
    ASSERT_EQ(MbCreateKey(scope + "/Filters/" + name), 1);
    ASSERT_EQ(MbSetString(scope + "/Filters/" + name, kMdFilterImagePath, "/opt/mods/" + file), 1);
  };
  add(std::string(kMbW3svc), "g1", "g1.so");
  add(std::string(kMbW3svc), "g2", "g2.so");
  add(MbSitePath(1), "s1", "s1.so");
  add(MbSitePath(1), "s2high", "s2high.so");
  ASSERT_EQ(MbSetString(std::string(kMbW3svc) + "/Filters", kMdFilterLoadOrder, "g2,g1,"), 1);
  ASSERT_EQ(MbSetString(MbSitePath(1) + "/Filters", kMdFilterLoadOrder, "s1,s2high,"), 1);
  Start();
  HttpConnection c(Port());
  c.Send(Get("/index.html", "x", Mode("trace")));
  HttpReply r = c.Read();
  ASSERT_TRUE(r.ok);
  std::string traces;
  std::istringstream lines(r.head);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("X-Trace: ", 0) == 0) traces += line.substr(9, line.size() - 10) + " ";
  }
  EXPECT_EQ(traces, "s2high.so:PUS g2.so:PUS g1.so:PUS s1.so:PUS ");
}

TEST_F(WebFilterTest, SendResponseChangesAndRemovesHeaders) {
  AddFilter(MbSitePath(1), "tf");
  Start();
  HttpConnection c(Port());
  for (const char* path : {"/index.html", "/missing"}) {
    SCOPED_TRACE(path);
    c.Send(Get(path, "x", Mode("resp")));
    HttpReply r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.headers["content-type"], "text/x-filtered");
    EXPECT_EQ(r.headers.count("accept-ranges"), 0u);
    EXPECT_EQ(r.headers["x-status"], std::to_string(r.status));
  }
}

TEST_F(WebFilterTest, ResponseEditsAskedAheadAndNotificationsOnlyForErrors) {
  AddFilter(MbSitePath(1), "tf");
  Start();
  struct Case {
    const char* path;
    const char* mode;
    int status;
    bool edited_early;    // Accept-Ranges gone, X-Early: yes
    bool send_response;   // the filter's own send-response edit is there
  } cases[] = {
      {"/index.html", "early", 200, true, false},
      {"/missing", "early", 404, true, false},
      // From status 400: a success skips send response (and raw data), an
      // error gets it.
      {"/index.html", "errorsonly,resp,raw", 200, false, false},
      {"/missing", "errorsonly,resp", 404, false, true},
      // Both: the early edits reach answers the filter no longer sees.
      {"/index.html", "early,errorsonly,resp", 200, true, false},
  };
  HttpConnection c(Port());
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " " + k.mode);
    c.Send(Get(k.path, "x", Mode(k.mode)));
    HttpReply r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    if (k.edited_early) {
      EXPECT_EQ(r.headers.count("accept-ranges"), 0u);
      EXPECT_EQ(r.headers["x-early"], "yes");
      EXPECT_EQ(r.headers["x-early-refused"], "yes");
      EXPECT_EQ(r.headers.count("injected"), 0u);
    }
    EXPECT_EQ(r.headers["content-type"] == "text/x-filtered", k.send_response) << r.headers["content-type"];
    if (k.status == 200) {
      EXPECT_EQ(r.body, "<html>hello index</html>");  // "raw" would have made it HELLO
    }
  }
}

TEST_F(WebFilterTest, RawDataCarriesEveryByteAndCanBeChanged) {
  AddFilter(MbSitePath(1), "tf");
  std::string big;
  while (big.size() < 300 * 1024) big += "well hello there ";
  ASSERT_TRUE(WriteFile(root_.Host("www/small.txt"), "say hello"));
  ASSERT_TRUE(WriteFile(root_.Host("www/big.txt"), big));
  Start();
  HttpConnection c(Port());
  c.Send(Get("/small.txt", "x", Mode("raw")));
  EXPECT_EQ(c.Read().body, "say HELLO");
  // The filter may hand over memory of its own instead of changing the chunk.
  c.Send(Get("/small.txt", "x", Mode("alloccopy")));
  EXPECT_EQ(c.Read().body, "say howdy");
  // A file large enough for the zero-copy path still passes the filter.
  c.Send(Get("/big.txt", "x", Mode("raw")));
  HttpReply r = c.Read(20000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_EQ(r.body.find("hello"), std::string::npos);
  EXPECT_NE(r.body.find("well HELLO there"), std::string::npos);
}

TEST_F(WebFilterTest, SwallowedResponseIsReplacedAndConnectionKept) {
  AddFilter(MbSitePath(1), "tf");
  Start();
  HttpConnection c(Port());
  c.Send(Get("/index.html", "x", Mode("swallow")));
  HttpReply r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html><body>filter page</body></html>");
  EXPECT_TRUE(c.pending().empty());  // nothing of the server's own answer leaked
  c.Send(Get("/index.html"));
  HttpReply next = c.Read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "<html>hello index</html>");
}

TEST_F(WebFilterTest, FinishedClosesTheConnectionAfterThePage) {
  AddFilter(MbSitePath(1), "tf");
  Start();
  HttpConnection c(Port());
  c.Send(Get("/index.html", "x", Mode("finish")) + Get("/index.html"));
  HttpReply r = c.Read();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "<html><body>filter page</body></html>");
  EXPECT_TRUE(c.WaitClosed(2000));
  EXPECT_TRUE(c.pending().empty());  // the pipelined request was not answered
}

TEST_F(WebFilterTest, FinishedAtEndOfRequestClosesAfterTheAnswer) {
  AddFilter(MbSitePath(1), "tf");
  Start();
  HttpConnection c(Port());
  c.Send(Get("/index.html", "x", Mode("eorclose")) + Get("/index.html"));
  HttpReply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>hello index</html>");
  EXPECT_TRUE(c.WaitClosed(2000));
  EXPECT_TRUE(c.pending().empty());  // the pipelined request was not answered
}

TEST_F(WebFilterTest, ServerVariablesHaveTheirSizes) {
  AddFilter(MbSitePath(1), "tf");
  Start();
  HttpConnection c(Port());
  c.Send("GET /index.html?a=b%20c HTTP/1.1\r\nHost: h.example\r\nX-Test-Mode: vars,disable\r\n\r\n");
  HttpReply r = c.Read();
  ASSERT_TRUE(r.ok);
  std::string vars = r.headers["x-vars"];
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"REMOTE_ADDR", "127.0.0.1"},
      {"HTTP_URL", "/index.html?a=b%20c"},
      {"URL", "/index.html"},
      {"QUERY_STRING", "a=b%20c"},
      {"HTTP_METHOD", "GET"},
      {"INSTANCE_ID", "1"},
      {"HTTPS", "off"},
      {"SERVER_PORT_SECURE", "0"},
      {"HTTP_VERSION", "HTTP/1.1"},
      {"HTTP_X_TEST_MODE", "vars,disable"},
      {"HEADER_X-Test-Mode", "vars,disable"},
      {"HTTP_HOST", "h.example"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // value | size asked with no buffer | (that failed with the buffer error)
    // (a 2-byte buffer sufficed) | size reported for the 2-byte buffer
    size_t need = k.value.size() + 1;
    std::string expect = std::string(k.name) + "=" + k.value + "|" + std::to_string(need) + "|1" +
                         (need <= 2 ? "1" : "0") + "|" + std::to_string(need) + ";";
    EXPECT_NE(vars.find(expect), std::string::npos) << vars;
  }
  EXPECT_NE(vars.find("missing=ok"), std::string::npos);
  EXPECT_NE(vars.find("infosmall=ok;info=same;"), std::string::npos) << vars;
  EXPECT_NE(vars.find("rawsmall=ok;raw=same;"), std::string::npos) << vars;
  EXPECT_EQ(r.headers["x-url-map"], "1");

  // Without a Host header the one-call information has none either; after a
  // filter rewrote the URL it has the new one, and after it set a header the
  // header block has it.
  const struct {
    const char* text;
    const char* seen;  // whether the header block has the header the filter set
  } requests[] = {
      {"GET /index.html HTTP/1.0\r\nX-Test-Mode: vars\r\n\r\n", "rawseen=no;"},
      {"GET /old.html?q=1 HTTP/1.1\r\nHost: h\r\nX-Test-Mode: rewrite,vars\r\nX-New-Url: /index.html?z=2\r\n"
       "X-Orig: o\r\n\r\n",
       "rawseen=yes;"},
  };
  for (const auto& [text, seen] : requests) {
    SCOPED_TRACE(text);
    HttpConnection c2(Port());
    c2.Send(text);
    HttpReply r2 = c2.Read();
    ASSERT_TRUE(r2.ok);
    EXPECT_EQ(r2.status, 200);
    EXPECT_NE(r2.headers["x-vars"].find("info=same;"), std::string::npos) << r2.headers["x-vars"];
    EXPECT_NE(r2.headers["x-vars"].find(std::string("raw=same;") + seen), std::string::npos) << r2.headers["x-vars"];
  }
}

TEST_F(WebFilterTest, ClientAddressOnTheDualStackListener) {
  const std::string any[] = {":0:"};
  ASSERT_EQ(MbSetMultiSz(MbSitePath(1), kMdServerBindings, any), 1);
  AddFilter(MbSitePath(1), "tf");
  Start();
  struct Case {
    const char* host;
    const char* addr;
  } cases[] = {{"127.0.0.1", "REMOTE_ADDR=127.0.0.1|10|"}, {"[::1]", "REMOTE_ADDR=::1|4|"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    std::string out;
    RunCommand("curl -s -g -D - -o /dev/null --max-time 5 -H 'X-Test-Mode: vars' http://" +
                   std::string(k.host) + ":" + std::to_string(Port()) + "/",
               &out);
    EXPECT_NE(out.find(k.addr), std::string::npos) << out;
  }
}

TEST_F(WebFilterTest, RedeliveryTimerDoesNotHoldOtherConnections) {
  AddFilter(MbSitePath(1), "tf");
  Start({"--threads", "1"});
  HttpConnection slow(Port());
  auto t0 = std::chrono::steady_clock::now();
  slow.Send(Get("/index.html", "x", Mode("throttle")));
  // While the one I/O thread has the throttled response waiting, another
  // client is served at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HttpConnection fast(Port());
  auto f0 = std::chrono::steady_clock::now();
  fast.Send(Get("/index.html"));
  EXPECT_EQ(fast.Read().status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - f0, std::chrono::milliseconds(150));
  HttpReply r = slow.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "<html>hello index</html>");
  // Head and body were each held back once.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
}

TEST_F(WebFilterTest, WildcardExtensionPaths) {
  AddWildcard();
  Start();
  HttpConnection c(Port());
  // HSE_REQ_EXEC_URL hands the request to the static files.
  c.Send(Get("/index.html"));
  HttpReply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>hello index</html>");
  c.Send(Get("/missing.html"));
  EXPECT_EQ(c.Read().status, 404);
  // Pre-read body, ReadClient and a header sent with its length.
  std::string body(100 * 1024, 'q');
  c.Send("POST /any?echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST 102400 49152 " + body);
  // A pending session finished from another thread.
  c.Send(Get("/?thread"));
  r = c.Read();
  EXPECT_EQ(r.body, "from a thread");
  // A complete response of the extension's own making, correctly framed.
  c.Send(Get("/?raw"));
  r = c.Read();
  EXPECT_EQ(r.body, "hello");
  // A chunked answer that ends with its last chunk.
  c.Send(Get("/?chunked"));
  r = c.Read();
  EXPECT_EQ(r.body, "hello");
  // The connection carried every one of them.
  c.Send(Get("/index.html"));
  EXPECT_EQ(c.Read().status, 200);
  // An extension that ends without answering drops the connection at once,
  // not at the idle time-out.
  HttpConnection silent(Port());
  silent.Send(Get("/?silent"));
  EXPECT_TRUE(silent.WaitClosed(2000));
  EXPECT_TRUE(silent.pending().empty());
  // An answer whose end cannot be known closes the connection.
  HttpConnection open(Port());
  open.Send(Get("/?chunkedopen"));
  EXPECT_TRUE(open.WaitClosed(3000));
  EXPECT_NE(open.pending().find("5\r\nhello\r\n"), std::string::npos);
}

// An extension waits for a descriptor of its own on the request's thread;
// every way such a wait ends reaches it exactly once, and a client that
// leaves under a pending session is reported to the session instead of
// leaving it (and its connection) allocated for good. A session that handed
// the request to the static files has ended once the file is queued, so a
// client leaving then concerns only the host.
TEST_F(WebFilterTest, DescriptorWaitsAndClientsLeavingPendingSessions) {
  AddWildcard();
  // Big enough that the answer cannot fit in the socket buffers.
  ASSERT_TRUE(WriteFile(root_.Host("www/big.bin"), std::string(32u * 1024 * 1024, 'z')));
  Start();
  HttpConnection c(Port());
  struct Case {
    const char* query;
    const char* body;
  } cases[] = {{"pipeready", "ready"}, {"pipetimeout", "timeout"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    c.Send(Get(std::string("/?") + k.query));
    HttpReply r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, k.body);
  }

  // Clients that go while the session waits for a descriptor, for an
  // asynchronous write, or for the static file it handed the request to.
  for (const char* target : {"/?pipehold", "/?asyncslow", "/big.bin"}) {
    SCOPED_TRACE(target);
    HttpConnection gone(Port());
    gone.Send(Get(target));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::string stats;
  for (int i = 0; i < 50; ++i) {
    c.Send(Get("/?stats"));
    stats = c.Read().body;
    if (stats == "exec_gone=0 async_gone=1 fd_aborted=1") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stats, "exec_gone=0 async_gone=1 fd_aborted=1");
  EXPECT_TRUE(Alive());
}

TEST_F(WebFilterTest, ExtensionWritesAreQueuedWithBackPressure) {
  AddWildcard();
  Start();
  HttpConnection c(Port());
  // 8 MB from another thread: twice the write-queue limit, so the writer must
  // be held back rather than fail or grow the queue without bound.
  c.Send(Get("/?big"));
  HttpReply r = c.Read(30000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body.size(), 128u * 64 * 1024);
  EXPECT_EQ(r.body.find_first_not_of('b'), std::string::npos);
  // Asynchronous writes chained through the completion routine.
  c.Send(Get("/?async"));
  r = c.Read(30000);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, std::string(16 * 64 * 1024, 'a'));
  c.Send(Get("/index.html"));
  EXPECT_EQ(c.Read().status, 200);
}

TEST_F(WebFilterTest, StopAnswersRequestsUnderWayAndClosesIdleOnes) {
  AddWildcard();
  Start();
  HttpConnection idle(Port());
  idle.Send(Get("/index.html"));
  ASSERT_EQ(idle.Read().status, 200);
  HttpConnection busy(Port());
  busy.Send(Get("/?thread"));  // answered 100 ms later from another thread
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto t0 = std::chrono::steady_clock::now();
  ::kill(pid_, SIGTERM);
  HttpReply r = busy.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "from a thread");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_TRUE(idle.WaitClosed(2000));
  Stop();  // exits 0
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(WebFilterTest, FilterSeesTheExtensionsAnswer) {
  AddWildcard();
  AddFilter(MbSitePath(1), "tf");
  Start();
  HttpConnection c(Port());
  c.Send(Get("/?raw", "x", Mode("raw")));
  EXPECT_EQ(c.Read().body, "HELLO");
  c.Send(Get("/?raw", "x", Mode("swallow")));
  HttpReply r = c.Read();
  EXPECT_EQ(r.body, "<html><body>filter page</body></html>");
  c.Send(Get("/index.html", "x", Mode("raw")));
  EXPECT_EQ(c.Read().body, "<html>HELLO index</html>");
}

// A site whose filter does not load is not served unguarded: it is left out,
// with the reason, and the other sites serve.
TEST_F(WebFilterTest, BrokenModuleIsReportedAndItsSiteIsLeftOut) {
  ASSERT_EQ(MbCreateKey(MbSiteRootPath(2)), 1);
  ASSERT_EQ(MbSetMultiSz(MbSitePath(2), kMdServerBindings, std::vector<std::string>{"127.0.0.1:0:"}), 1);
  ASSERT_EQ(MbSetString(MbSiteRootPath(2), kMdVrPath, "/www"), 1);
  ASSERT_EQ(MbCreateKey(MbSitePath(2) + "/Filters/bad"), 1);
  ASSERT_TRUE(WriteFile(root_.Host("opt/mods/bad.so"), "not a shared object"));
  ASSERT_EQ(MbSetString(MbSitePath(2) + "/Filters/bad", kMdFilterImagePath, "/opt/mods/bad.so"), 1);
  ASSERT_EQ(MbSetString(MbSitePath(2) + "/Filters", kMdFilterLoadOrder, "bad,missing,"), 1);
  Start();
  HttpConnection c(Port());
  c.Send(Get("/"));
  EXPECT_EQ(c.Read().status, 200);
  EXPECT_EQ(Port(2), 0u) << "site 2 has no listener";
  EXPECT_NE(DebugLog().find("filter missing has no module path"), std::string::npos);
  const std::string sites = ReadFile(web::SitesFilePath());
  EXPECT_NE(sites.find("1\trunning\n"), std::string::npos) << sites;
  EXPECT_NE(sites.find("2\tfailed\tsite 2: filter missing has no module path"), std::string::npos) << sites;
  // The test names both.
  std::string out;
  EXPECT_EQ(RunCommand(BuiltProgram("webhost/nbwebhost") + " -t --no-drop 2>&1", &out), 1);
  EXPECT_NE(out.find("site 2: filter missing has no module path"), std::string::npos) << out;
  EXPECT_NE(out.find("site 2: filter bad (" + root_.Host("opt/mods/bad.so") + "): does not load"), std::string::npos)
      << out;
}

// The access log records the status the client received, whoever wrote it:
// the host, a filter that swallowed the host's answer and wrote its own page
// (a block page on a kept connection), a filter that changed the status, and
// the refusals before a site was chosen (in the listener's default site's
// log). Each case is one request on a connection of its own; its line is
// found by the marker in its URL.
TEST_F(WebFilterTest, AccessLogRecordsTheStatusTheClientReceived) {
  AddFilter(MbSitePath(1), "tf");
  Start();
  struct Case {
    const char* marker;
    std::string request;
  } cases[] = {
      // The filter empties the host's 404 and writes its 200 page.
      {"/case-swallowed-404", Get("/case-swallowed-404", "x", Mode("swallow"))},
      {"/case-404", Get("/case-404")},
      {"/case-rewritten", Get("/index.html?m=/case-rewritten", "x", Mode("status"))},
      // Refused before routing.
      {"/case-400", "GET /case-400 HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n"},
      {"/case-no-host", "GET /case-no-host HTTP/1.1\r\n\r\n"},
      {"/case-414-", "GET /case-414-" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"/case-431", "GET /case-431 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'b') + "\r\n\r\n"},
  };
  std::map<std::string, int> received;
  for (const Case& k : cases) {
    HttpConnection c(Port());
    ASSERT_TRUE(c.Send(k.request));
    HttpReply r = c.Read();
    ASSERT_TRUE(r.ok) << k.marker;
    received[k.marker] = r.status;
  }
  EXPECT_EQ(received["/case-swallowed-404"], 200);
  EXPECT_EQ(received["/case-404"], 404);
  EXPECT_EQ(received["/case-rewritten"], 451);
  EXPECT_EQ(received["/case-400"], 400);
  EXPECT_EQ(received["/case-no-host"], 400);
  EXPECT_EQ(received["/case-414-"], 414);
  EXPECT_EQ(received["/case-431"], 431);
  Stop();
  std::string log;
  RunCommand("cat " + root_.Host("var/log/nbwebhost/W3SVC1") + "/ex*.log", &log);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.marker);
    // The one line whose stem or query holds the marker; field 11 is sc-status.
    std::istringstream lines(log);
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#' || line.find(k.marker) == std::string::npos) continue;
      ++found;
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      ASSERT_GE(f.size(), 15u) << line;
      EXPECT_EQ(f[2], "W3SVC1") << line;
      EXPECT_EQ(f[11], std::to_string(received[k.marker])) << line;
      EXPECT_LE(line.size(), 2300u) << "the refused URL is cut";
    }
    EXPECT_EQ(found, 1) << log;
  }
}

}  // namespace
}  // namespace nb::test
