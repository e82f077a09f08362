// KTF end to end: the real management service publishes the policy set, the
// real web host loads KTF.so as its service-wide filter and wildcard
// extension, and a raw HTTP client judges what a user sees: status, page,
// dropped or kept connection, block-log files and lines.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry.h"
#include "common/service_control.h"
#include "policy/section.h"
#include "support/install.h"
#include "support/temp_root.h"
#include "support/webhost_run.h"
#include "e2e/filter_e2e_fixture.h"

namespace nb {

using policy::kActionDrop;
using policy::kActionLogOnly;
using policy::kActionPage;
using policy::kActionReplace;
using policy::kKeepConnectionNo;
using policy::kKeepConnectionYes;
using policy::kNotReadyDrop;
using policy::kNotReadyPage;
using policy::kNotReadyPass;
using policy::kPolicyModeBlockAll;
using policy::kPolicyModeOff;
namespace {

using e2e::FilterE2E;
using e2e::kGlobal;
using e2e::kIisData;
using e2e::kIndex;
using e2e::kSvc;
using test::HttpConnection;
using test::HttpReply;
using test::Request;

// ---------------------------------------------------------------- not ready

TEST_F(FilterE2E, BeforeTheServiceHasPublishedEachNotReadyMode) {
  ASSERT_TRUE(test::InstallFilterSite(root_));
  // A clean stop marker: the watchdog leaves the service alone.
  Set(kIisData, "NMB_IISDATA_1", 1);
  struct Case {
    uint32_t mode;
    int status;             // 0 = dropped without an answer
    const char* body_part;  // in the body when answered
  } cases[] = {
      {kNotReadyPass, 200, kIndex},  // passes unchecked, even a forbidden method's path
      {kNotReadyDrop, 0, nullptr},
      {kNotReadyPage, 200, "Web firewall is not ready, please wait;"},
      {7, 200, "Web firewall is not ready, please wait;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("NMB_IISDATA_2 = " + std::to_string(c.mode));
    Set(kIisData, "NMB_IISDATA_2", c.mode);
    ASSERT_TRUE(host_.Start());
    HttpConnection conn(host_.Port());
    conn.Send(Request("GET", "/index.html?id=1'"));
    if (c.status == 0) {
      std::string got;
      EXPECT_TRUE(conn.ClosedWithoutAnswer(3000, &got)) << got;
    } else {
      HttpReply r = conn.Read();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, c.status);
      EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
      if (c.mode != kNotReadyPass) {
        EXPECT_TRUE(conn.ClosedWithoutAnswer(3000)) << "the init page closes the connection";
      }
    }
    ASSERT_TRUE(host_.Stop());
  }
  EXPECT_TRUE(test::BlockLogs(LogDir()).empty()) << "nothing is checked before the set is published";
}

TEST_F(FilterE2E, WatchdogStartsTheStoppedServiceAndChecksBegin) {
  ASSERT_TRUE(test::InstallFilterSite(root_));
  // The default tree's marker is 0: the service did not stop cleanly, so the
  // watchdog starts it.
  ASSERT_TRUE(host_.Start());
  HttpReply r;
  for (int i = 0; i < 100; ++i) {
    r = Ask(Request("OPTIONS", "/"));
    if (r.body.find("Web firewall is not ready") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ServiceStatus st{};
  ASSERT_EQ(ServiceQueryStatus(kSvc, &st), 1);
  EXPECT_EQ(st.current_state, SERVICE_RUNNING);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("Web firewall is not ready"), std::string::npos) << r.body;
  EXPECT_EQ(WaitForLines("HTTP request method illegal! IP: 127.0.0.1 -> OPTIONS ", 1), 1u);
}

// ------------------------------------------------------ the default policy

TEST_F(FilterE2E, DefaultPolicyPassesCleanRequestsAndBlocksWithKeptConnections) {
  ASSERT_TRUE(test::InstallFilterSite(root_, "", "", {"[::1]:0:"}));
  // The one change to the defaults: the user-defined header limit (Cookie,
  // 1024 bytes) is on, for the header-name line format.
  Set("SOFTWARE\\Nimbrel\\NBWSS3\\Global\\HTTP\\UserDefinedHeader", "Flag", 1);
  StartService();
  ASSERT_TRUE(host_.Start());

  const std::string big_cookie = "Cookie: a=" + std::string(1100, 'c') + "\r\n";
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string extra;
    int status;
    const char* body_part;
    const char* log_part;  // null: no line expected
  } cases[] = {
      {"clean", "GET", "/index.html?a=1&b=two&c=3", "", 200, kIndex, nullptr},
      {"quote in the query", "GET", "/index.html?id=1'", "", 200, "parameter part of the URL contains illegal",
       "Parametric part of the URL contains a banned keyword: ' , IP: 127.0.0.1 -> GET 127.0.0.1/index.html?id=1'"},
      {"path keyword", "GET", "/.env", "", 200, "non-parameter part of the URL contains illegal",
       "Non-parametric part of the URL contains a banned keyword: /. , IP: 127.0.0.1 -> GET 127.0.0.1/.env"},
      {"method", "OPTIONS", "/", "", 200, "", "HTTP request method illegal! IP: 127.0.0.1 -> OPTIONS 127.0.0.1/"},
      {"header length", "GET", "/hdr.html", big_cookie, 200, "Blocking Tips",
       "The length of a HTTP header over limit! Too long member names: "},
  };
  // All on one keep-alive connection: every block of the default policy
  // keeps the connection, so the next request on it must still be served.
  HttpConnection conn(host_.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.Send(Request(c.method, c.target, c.extra)));
    HttpReply r = conn.Read();
    ASSERT_TRUE(r.ok) << "no complete answer; closed: " << r.closed;
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("__NMB_INTERNAL"), std::string::npos) << "the internal reply is swallowed";
    if (c.log_part != nullptr) {
      EXPECT_EQ(WaitForLines(c.log_part, 1), 1u) << AllLogs();
    }
  }
  EXPECT_EQ(WaitForLines(" , IP: 127.0.0.1 -> GET 127.0.0.1/hdr.html\r\n", 1), 1u) << AllLogs();
  ASSERT_TRUE(conn.Send(Request("GET", "/index.html")));
  HttpReply last = conn.Read();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.body, kIndex);
  // The default policy removes what the response says about the server.
  EXPECT_EQ(last.head.find("\r\nServer:"), std::string::npos) << last.head;
  EXPECT_EQ(last.head.find("\r\nX-Powered-By:"), std::string::npos) << last.head;
  // With the raw-data checks off the filter lets the body bypass it, so a
  // file big enough for the host's sendfile path leaves that way: whole, and
  // the connection goes on.
  std::string big(300 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + i / 1000 % 26);
  ASSERT_TRUE(test::WriteFile(root_.Host("www/big.html"), big));
  ASSERT_TRUE(conn.Send(Request("GET", "/big.html?a=1")));
  HttpReply whole = conn.Read();
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big) << "body of " << whole.body.size() << " bytes";
  EXPECT_EQ(whole.head.find("\r\nServer:"), std::string::npos) << whole.head;
  ASSERT_TRUE(conn.Send(Request("GET", "/index.html")));
  EXPECT_EQ(conn.Read().body, kIndex);

  // Clean body-less requests bypass the wildcard extension, but one that
  // carries the internal marker itself still reaches it, and the extension
  // answers the marker instead of the page.
  HttpConnection marked(host_.Port());
  ASSERT_TRUE(marked.Send(Request("GET", "/index.html", "__NMB_INTERNAL: x\r\n")));
  HttpReply m = marked.Read();
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body, "_") << "the internal reply announces one byte";

  // A missing Host shows as "Unknown" (HTTP/1.0 allows it).
  HttpConnection old(host_.Port());
  old.Send("OPTIONS / HTTP/1.0\r\n\r\n");
  old.Read();
  EXPECT_EQ(WaitForLines("HTTP request method illegal! IP: 127.0.0.1 -> OPTIONS Unknown/\r\n", 1), 1u) << AllLogs();

  // "::1" is checked as 127.0.0.1.
  ASSERT_NE(host_.Port(false, 1), 0);
  HttpConnection v6(host_.Port(false, 1), true);
  ASSERT_TRUE(v6.connected());
  v6.Send("OPTIONS /v6 HTTP/1.1\r\nHost: ip6\r\n\r\n");
  EXPECT_TRUE(v6.Read().ok);
  EXPECT_EQ(WaitForLines("HTTP request method illegal! IP: 127.0.0.1 -> OPTIONS ip6/v6\r\n", 1), 1u) << AllLogs();

  // One file, named after the moment it was opened, with its header.
  auto files = test::BlockLogs(LogDir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(files[0]).filename().string(),
                               std::regex(R"(KTF_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.\d{3}\.log)")));
  std::string text = test::ReadFile(files[0]);
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^-------------------------------------------\r\n\tNimbrel Web Application Firewall System "
                       "V1\\.4\r\n\t\tKTF Blocking Log File\r\n-------------------------------------------\r\n"
                       "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\tBegan to record KTF blocking logs\\.\\.\\.\r\n")))
      << text;
}

TEST_F(FilterE2E, LongAndBinaryRequestsNeverCrashTheHost) {
  ASSERT_TRUE(test::InstallFilterSite(root_));
  StartService();
  ASSERT_TRUE(host_.Start());
  const std::string long_query = "/index.html?q=" + std::string(7000, 'a');
  const std::string binary_path = std::string("/a\x01\x7f\xfe\xff") + "b.html";
  const std::string big_header = "X-Big: " + std::string(15000, 'h') + "\r\n";
  for (const std::string& req : {Request("GET", long_query), Request("GET", binary_path),
                                  Request("GET", "/index.html", big_header),
                                  Request("OPTIONS", "/" + std::string(300, 'p'))}) {
    HttpConnection c(host_.Port());
    c.Send(req);
    c.Read();
    EXPECT_TRUE(host_.Alive());
  }
  // A blocked URL longer than the detail buffer still gives a whole line.
  EXPECT_EQ(WaitForLines("OPTIONS 127.0.0.1/" + std::string(300, 'p') + "\r\n", 1), 1u);
  EXPECT_EQ(Ask(Request("GET", "/index.html")).body, kIndex);
}

// -------------------------------------------- values published by the service

TEST_F(FilterE2E, BlockingModesAndEveryActionAndKeepConnectionCase) {
  ASSERT_TRUE(test::InstallFilterSite(root_));
  StartService();
  ASSERT_TRUE(host_.Start());

  // While the service rewrites the set (at every restart below) a client
  // keeps asking; the host must survive every moment of it.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread hammer([&] {
    while (!stop.load()) {
      HttpConnection c(host_.Port());
      c.Send(Request("GET", "/index.html?h=1"));
      if (c.Read(2000).status != 0) answered.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // Three sections with their own action settings, so that one service start
  // serves three cases: each case's request trips exactly one of them. (An
  // Action outside 0-3 never reaches the filter: the loader refuses it.)
  struct Section {
    const char* key;
    const char* method;
    const char* target;  // "%d" gets the case number
    const char* reason;
  } sections[] = {
      {"SOFTWARE\\Nimbrel\\NBWSS3\\Global\\URL\\NonParaURL", "GET", "/.case%d",
       "Non-parametric part of the URL contains a banned keyword: /. , IP: 127.0.0.1 -> GET 127.0.0.1/.case"},
      {"SOFTWARE\\Nimbrel\\NBWSS3\\Global\\URL\\ParaURL", "GET", "/index.html?case=%d'",
       "Parametric part of the URL contains a banned keyword: ' , IP: 127.0.0.1 -> GET 127.0.0.1/index.html?case="},
      {"SOFTWARE\\Nimbrel\\NBWSS3\\Global\\HTTP", "OPTIONS", "/case%d",
       "HTTP request method illegal! IP: 127.0.0.1 -> OPTIONS 127.0.0.1/case"},
  };
  enum Expect { kPageKept, kPageClosed, kDropped, kServed };
  struct Case {
    const char* name;
    uint32_t enable_log, action, keep;
    Expect expect;
  } cases[] = {
      {"drop", 1, kActionDrop, kKeepConnectionNo, kDropped},
      {"drop whatever KeepConnection says", 1, kActionDrop, kKeepConnectionYes, kDropped},
      {"page, then close", 1, kActionPage, kKeepConnectionNo, kPageClosed},
      {"page, connection kept", 1, kActionPage, kKeepConnectionYes, kPageKept},
      {"page with an unknown keep value: dropped", 1, kActionPage, 2, kDropped},
      {"log only (2)", 1, kActionLogOnly, kKeepConnectionYes, kServed},
      {"log only (3)", 1, kActionReplace, kKeepConnectionNo, kServed},
      {"page without a log line", 0, kActionPage, kKeepConnectionYes, kPageKept},
  };
  // The log-only cases go on to the server, which answers 404 or 405; the
  // response-status policy (on by default) would replace those answers.
  Set("SOFTWARE\\Nimbrel\\NBWSS3\\Global\\Response\\Status", "Flag", 0);
  constexpr size_t kSections = std::size(sections);
  for (size_t round = 0; round * kSections < std::size(cases); ++round) {
    for (size_t s = 0; s < kSections && round * kSections + s < std::size(cases); ++s) {
      const Case& c = cases[round * kSections + s];
      Set(sections[s].key, "EnableLog", c.enable_log);
      Set(sections[s].key, "Action", c.action);
      Set(sections[s].key, "KeepConnection", c.keep);
    }
    RestartService();
    for (size_t s = 0; s < kSections && round * kSections + s < std::size(cases); ++s) {
      const size_t n = round * kSections + s;
      const Case& c = cases[n];
      SCOPED_TRACE(std::string(c.name) + " via " + sections[s].key);
      char target[64];
      std::snprintf(target, sizeof target, sections[s].target, static_cast<int>(n));
      HttpConnection conn(host_.Port());
      conn.Send(Request(sections[s].method, target));
      switch (c.expect) {
        case kDropped: {
          std::string got;
          EXPECT_TRUE(conn.ClosedWithoutAnswer(3000, &got)) << got;
          break;
        }
        case kServed: {
          HttpReply r = conn.Read();
          EXPECT_NE(r.status, 0);
          EXPECT_EQ(r.body.find("Blocking Tips"), std::string::npos) << "the request went on to the server";
          break;
        }
        case kPageClosed:
        case kPageKept: {
          HttpReply r = conn.Read();
          EXPECT_EQ(r.status, 200);
          EXPECT_NE(r.body.find("Blocking Tips"), std::string::npos) << r.body;
          if (c.expect == kPageClosed) {
            EXPECT_TRUE(conn.ClosedWithoutAnswer(3000));
          } else {
            conn.Send(Request("GET", "/index.html"));
            HttpReply next = conn.Read();
            EXPECT_EQ(next.status, 200) << "the kept connection serves the next request";
            EXPECT_EQ(next.body, kIndex);
          }
          break;
        }
      }
      const std::string line = sections[s].reason + std::to_string(n);
      if (c.enable_log != 0) {
        EXPECT_EQ(WaitForLines(line, 1), 1u) << AllLogs();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(AllLogs().find(line), std::string::npos);
      }
    }
  }

  // Blocking mode 0 lets everything pass; 2 answers everything with the
  // block-all page.
  Set(kGlobal, "Policy", kPolicyModeOff);
  RestartService();
  EXPECT_EQ(Ask(Request("OPTIONS", "/")).body.find("Blocking Tips"), std::string::npos);
  EXPECT_EQ(Ask(Request("GET", "/index.html?id=1'")).body, kIndex);
  Set(kGlobal, "Policy", kPolicyModeBlockAll);
  RestartService();
  HttpReply all = Ask(Request("GET", "/index.html"));
  EXPECT_NE(all.body.find("Web firewall is set to block all requests;"), std::string::npos) << all.body;

  stop.store(true);
  hammer.join();
  EXPECT_TRUE(host_.Alive());
  EXPECT_GT(answered.load(), 0);
}

TEST_F(FilterE2E, BlockLogRotatesWhenTheLimitIsReached) {
  ASSERT_TRUE(test::InstallFilterSite(root_));
  Set(kGlobal, "MaxSingleKTFLogFileSize", 1);  // 1 KB
  StartService();
  ASSERT_TRUE(host_.Start());
  for (int i = 0; i < 20; ++i) {
    Ask(Request("OPTIONS", "/r" + std::to_string(100 + i)));
    // New files are named to the millisecond; keep two openings apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(WaitForLines("OPTIONS 127.0.0.1/r119\r\n", 1), 1u);
  auto files = test::BlockLogs(LogDir());
  ASSERT_GE(files.size(), 2u);
  size_t lines = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string text = test::ReadFile(files[i]);
    lines += static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) - 5;  // header block
    if (i + 1 < files.size()) {
      // A full file ends with the first line that reached the limit.
      EXPECT_GE(text.size(), 1024u);
      size_t last = text.rfind("\r\n", text.size() - 3);
      EXPECT_LT(last + 2, 1024u) << "the line before the last was still below the limit";
    }
  }
  EXPECT_EQ(lines, 20u) << "no line lost across files";
}

TEST_F(FilterE2E, SecurePortIsNotCheckedWhenHttpsIsZero) {
  if (!test::MakeTestCertificate(root_)) GTEST_SKIP() << "no openssl";
  ASSERT_TRUE(test::InstallFilterSite(root_, "/etc/ktf-test.crt", "/etc/ktf-test.key"));
  Set(kGlobal, "HTTPS", 0);
  StartService();
  ASSERT_TRUE(host_.Start());
  ASSERT_NE(host_.Port(true), 0);
  auto curl = [&](const std::string& url) {
    std::string out;
    test::RunCommand("curl -sk --max-time 5 -X OPTIONS '" + url + "'", &out);
    return out;
  };
  const std::string secure = curl("https://127.0.0.1:" + std::to_string(host_.Port(true)) + "/index.html");
  EXPECT_EQ(secure.find("Blocking Tips"), std::string::npos) << secure;
  const std::string plain = curl("http://127.0.0.1:" + std::to_string(host_.Port()) + "/index.html");
  EXPECT_NE(plain.find("Blocking Tips"), std::string::npos) << plain;
}

}  // namespace
}  // namespace nb
