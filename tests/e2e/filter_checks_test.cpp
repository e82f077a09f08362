// KTF's address, URL and header checks end to end: the real management
// service publishes each policy, the real web host runs KTF, and clients
// speaking from distinct loopback addresses judge what a user sees: the
// answer, whether the connection stays, and the block-log line. Cases that
// need the same policy share one service start; a client keeps asking while
// the service rewrites the set at every restart.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/filter_e2e_fixture.h"
#include "support/install.h"
#include "support/webhost_run.h"

namespace nb::e2e {

using policy::kIpAccessBlackList;
using policy::kIpAccessBlackListFile;
using policy::kIpAccessDynamicWhite;
using policy::kIpAccessWhiteList;
using policy::kIpAccessWhiteListFile;
namespace {

using test::HttpReply;
using test::Request;

constexpr char kAddPage[] = "Your IP has been successfully add into dynamic privileged IP list.";
// The list-full page's own text is in GB2312; its title is plain.
constexpr char kFullPage[] = "<title>Nimbrel Web Application Firewall Intercepts Tips</title>";
constexpr char kDelPage[] = "successfully remove from dynamic privileged IP list.";

enum Kind {
  kServed,        // the site answered; no block page
  kServedClosed,  // the site answered, then the connection was closed
  kPage,          // a page of KTF's, connection left to the section
  kPageClosed,    // a page of KTF's, then closed
  kStatusOnly,    // only the status line is judged (HEAD)
};

struct Case {
  const char* source;  // client address
  std::string method;
  std::string target;
  std::string extra;  // more header lines
  Kind kind;
  int status;             // 0: any answer
  std::string body_part;  // in the body, when not empty
  std::string reason;     // the block-log line's text before " IP: "; empty: no line
  bool server_header = false;  // the response still names the server (a privileged client)
  const char* head_has = nullptr;
  const char* head_lacks = nullptr;
};

// "<reason> IP: <source> -> <method> 127.0.0.1<target>\r\n"
std::string LogLine(const Case& c) {
  return c.reason + " IP: " + c.source + " -> " + c.method + " 127.0.0.1" + c.target + "\r\n";
}

// Reason texts of the keyword sections: the keyword follows the reason.
std::string Para(const std::string& keyword) {
  return "Parametric part of the URL contains a banned keyword: " + keyword + " ,";
}
std::string TooLong(const std::string& field) {
  return "The length of a HTTP header over limit! Too long member names: " + field + " ,";
}

class FilterChecksE2E : public FilterE2E {
 protected:
  void SetUp() override {
    FilterE2E::SetUp();
    ASSERT_TRUE(test::InstallFilterSite(root_));
    // Missing files and refused methods reach the client as the site's own
    // 404/405 instead of the status section's page.
    Set(GlobalKey("Response\\Status"), "Flag", 0);
  }

  // Every case in order on its own connection; then every line the table
  // expects, and for the cases without one, that none was written.
  void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.source) + " " + c.method + " " + c.target.substr(0, 80));
      SourcedConnection conn(host_.Port(), c.source);
      ASSERT_TRUE(conn.connected());
      ASSERT_TRUE(conn.Send(Request(c.method, c.target, c.extra)));
      const HttpReply r = conn.Read(c.kind == kStatusOnly ? 1500 : 5000, c.method == "HEAD");
      ASSERT_NE(r.status, 0) << "no answer; closed " << r.closed;
      if (c.status != 0) {
        EXPECT_EQ(r.status, c.status) << r.head;
      }
      if (c.kind != kStatusOnly) {
        if (!c.body_part.empty()) {
          EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
        }
        const bool page = r.body.find(kBlockPage) != std::string::npos;
        if (c.kind == kServed || c.kind == kServedClosed) {
          EXPECT_FALSE(page) << r.body;
        }
      }
      EXPECT_EQ(r.head.find("\r\nServer:") != std::string::npos, c.server_header) << r.head;
      if (c.head_has != nullptr) {
        EXPECT_NE(r.head.find(c.head_has), std::string::npos) << r.head;
      }
      if (c.head_lacks != nullptr) {
        EXPECT_EQ(r.head.find(c.head_lacks), std::string::npos) << r.head;
      }
      if (c.kind == kServedClosed || c.kind == kPageClosed) {
        EXPECT_TRUE(conn.ClosedWithoutAnswer(3000)) << "the connection should close";
      }
      if (!c.reason.empty()) {
        EXPECT_EQ(WaitForLines(LogLine(c), 1), 1u) << AllLogs();
      }
    }
    // Lines of the blocked cases are out, so any line of a passing case
    // would be out by now as well.
    const std::string all = AllLogs();
    for (const Case& c : cases) {
      if (c.reason.empty()) {
        const size_t at = all.find(std::string(" IP: ") + c.source + " -> " + c.method + " 127.0.0.1" + c.target + "\r\n");
        EXPECT_EQ(at, std::string::npos)
            << all.substr(all.rfind('\n', at == std::string::npos ? 0 : at) + 1, 200) << "\nunexpected line for " << c.source << " " << c.method << " " << c.target.substr(0, 80);
      }
    }
  }
};

// One start per IP access mode; each start also carries the cases of the
// other sections whose settings it needs.
TEST_F(FilterChecksE2E, AddressChecksUrlChecksAndHeaderChecksAcrossFiveStarts) {
  ASSERT_TRUE(test::WriteFile(root_.Host("www/tunnel.html"), "tunnel file"));
  ASSERT_TRUE(test::WriteFile(root_.Host("www/Dynamic_White_IP/asp/default.asp"), "login form"));
  ASSERT_TRUE(test::WriteFile(root_.Host("www/Dynamic_White_IP/asp/login.asp"), "login page"));
  ASSERT_TRUE(test::WriteFile(root_.Host("Web/dyn.ipl"), "127.0.0.1\r\n127.0.5.1\r\n127.0.6.*\r\n"));

  const std::string ip = "IP\\IPAccessControl";
  const std::string dyn = "IP\\DynamicPriviledgeIP";
  Set(GlobalKey("IP\\PriviledgeIP"), "Flag", 1);
  SetSz(GlobalKey("IP\\PriviledgeIP"), "IP", "127.0.0.5,127.0.1.*,");
  Set(GlobalKey(dyn), "Flag", 1);  // MaxAllowedIP 2, TimeLimit 600 s
  Set(GlobalKey(ip), "Flag", 1);
  SetSz(GlobalKey(ip + "\\DynamicWhiteIP"), "IPFile", "/Web/dyn.ipl");
  Set(GlobalKey("URL\\BlackListURL"), "Flag", 1);  // "/database/", "/db/"
  Set(GlobalKey("HTTP\\GeneralHeader"), "Flag", 1);
  Set(GlobalKey("HTTP\\UserDefinedHeader"), "Flag", 1);  // Cookie: 1024

  const std::string p255 = "/" + std::string(254, 'p');
  const std::string cookie = "Cookie: a=";  // the value counts, not the name

  // ---- mode 0: black list from the IP value; tunnel compared whole, cancel
  // by prefix; URL black list, lengths, privilege URL, methods, field limits.
  Set(GlobalKey(ip), "Policy", kIpAccessBlackList);
  SetSz(GlobalKey(ip), "IP", "127.0.0.5,127.0.0.9,127.0.2.*,");
  Set(GlobalKey(dyn), "CompareMode", 1);
  Set(GlobalKey(dyn), "CancelPriviIPCompareMode", 2);
  StartService();
  ASSERT_TRUE(host_.Start());
  // While the service rewrites the set at every restart, a client keeps
  // asking, clean and blocked requests by turns; the host must survive.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> asked{0};
  std::mutex missed_mu;
  std::string missed;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread hammer([&] {
    for (int i = 0; !stop.load(); ++i) {
      SourcedConnection c(host_.Port(), i % 2 == 0 ? "127.0.0.1" : "127.0.0.77");
      c.Send(Request("GET", "/index.html?hammer=" + std::to_string(i) + (i % 3 == 0 ? "'" : "")));
      const HttpReply r = c.Read(3000);
      asked.fetch_add(1);
      if (r.status != 0 || r.closed) {
        answered.fetch_add(1);
      } else {
        std::lock_guard<std::mutex> lock(missed_mu);
        missed += std::to_string(i) + " at " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0).count()) + " ms; ";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  });
  struct StopHammer {
    std::atomic<bool>& stop;
    std::thread& t;
    ~StopHammer() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } stop_hammer{stop, hammer};

  {
    SCOPED_TRACE("mode 0");
    RunTable({
        // Privileged clients skip every later check at every notification:
        // method, path and query keywords, IP access (127.0.0.5 is also on
        // the black list), and the response-header treatment.
        {"127.0.0.5", "OPTIONS", "/a;b.htm?id=1'", "", kServed, 405, "", "", true},
        {"127.0.1.9", "GET", "/index.html?id=1'", "", kServed, 200, kIndex, "", true},
        {"127.0.0.9", "GET", "/index.html?c=a3", "", kPageClosed, 200, kBlockPage, "Blacklist IP !"},
        {"127.0.2.7", "GET", "/index.html?c=a4", "", kPageClosed, 200, kBlockPage, "Blacklist IP !"},
        {"127.0.0.10", "GET", "/index.html?c=a5", "", kServed, 200, kIndex, ""},
        // Tunnel (compare mode 1) and cancel (compare mode 2).
        {"127.0.0.20", "GET", "/index.html?c=a6'", "", kPage, 200, kBlockPage, Para("'")},
        {"127.0.0.20", "GET", "/tunnel.html?x=1", "", kServed, 200, "tunnel file", ""},
        {"127.0.0.20", "GET", "/TUNNEL.HTML", "", kPage, 200, kAddPage,
         "Access Tunnel File,Become One Of The Dynamic Privilege IP List Items!"},
        {"127.0.0.20", "OPTIONS", "/index.html?c=a9'", "", kServed, 405, "", "", true},
        {"127.0.0.20", "GET", "/exit-tunnel.html?bye", "", kPage, 200, kDelPage,
         "Access Cancel Dynamic Privilege IP File,Remove From Dynamic Privilege IP List!"},
        {"127.0.0.20", "GET", "/index.html?c=a11'", "", kPage, 200, kBlockPage, Para("'")},
        // Two slots: the third client finds the list full.
        {"127.0.0.21", "GET", "/tunnel.html", "", kPage, 200, kAddPage,
         "Access Tunnel File,Become One Of The Dynamic Privilege IP List Items!"},
        {"127.0.0.22", "GET", "/Tunnel.html", "", kPage, 200, kAddPage,
         "Access Tunnel File,Become One Of The Dynamic Privilege IP List Items!"},
        {"127.0.0.22", "GET", "/tunnel.HTML", "", kPage, 200, kAddPage,
         "Access Tunnel File,Become One Of The Dynamic Privilege IP List Items!"},  // present is not full
        {"127.0.0.23", "GET", "/tunnel.html", "", kPage, 200, kFullPage, "Dynamic Privilege IP List Is Full!"},
        {"127.0.0.23", "GET", "/index.html?c=a16'", "", kPage, 200, kBlockPage, Para("'")},
        {"127.0.0.21", "GET", "/index.html?c=a17'", "", kServed, 200, kIndex, "", true},
        // URL black list: a case-insensitive prefix.
        {"127.0.0.1", "GET", "/DataBase/x.mdb", "", kPage, 200, kBlockPage, "Blacklist URL !"},
        {"127.0.0.1", "GET", "/database/", "", kPage, 200, kBlockPage, "Blacklist URL !"},
        {"127.0.0.1", "GET", "/DB/a", "", kPage, 200, kBlockPage, "Blacklist URL !"},
        {"127.0.0.1", "GET", "/databases", "", kServed, 404, "", ""},
        {"127.0.0.1", "GET", "/x/database/", "", kServed, 404, "", ""},
        // Lengths: 256 path, 768 query, 1024 in all; one less passes.
        {"127.0.0.1", "GET", p255, "", kServed, 404, "", ""},
        {"127.0.0.1", "GET", p255 + "p", "", kPage, 200, kBlockPage,
         "The length of URL Non-parametric part over limit!"},
        {"127.0.0.1", "GET", "/?" + std::string(767, 'q'), "", kServed, 200, kIndex, ""},
        {"127.0.0.1", "GET", "/?" + std::string(768, 'q'), "", kPage, 200, kBlockPage,
         "The length of URL parametric part over limit!"},
        {"127.0.0.1", "GET", p255 + "?" + std::string(767, 'r'), "", kServed, 404, "", ""},
        {"127.0.0.1", "GET", p255 + "?" + std::string(768, 'r'), "", kPage, 200, kBlockPage,
         "URL total length over limit!"},
        // The privilege URL is exempt from lengths and keywords.
        {"127.0.0.1", "GET", "/webresource.AXD?d=" + std::string(2000, 'x') + "'union;select%41", "", kServed, 404,
         "", ""},
        // Default methods "GET,POST,": HEAD is refused, "post" is POST.
        {"127.0.0.1", "HEAD", "/index.html?c=h1", "", kStatusOnly, 200, "", "HTTP request method illegal!"},
        {"127.0.0.1", "post", "/index.html?c=p1", "", kServed, 405, "", ""},
        // Field limits: Cache-Control 128 (general), Cookie 1024 (user-defined).
        {"127.0.0.1", "GET", "/index.html?c=f1", "Cache-Control: " + std::string(127, 'v') + "\r\n", kServed, 200,
         kIndex, ""},
        {"127.0.0.1", "GET", "/index.html?c=f2", "Cache-Control: " + std::string(128, 'v') + "\r\n", kPage, 200,
         kBlockPage, TooLong("Cache-Control")},
        {"127.0.0.1", "GET", "/index.html?c=f3", cookie + std::string(1021, 'c') + "\r\n", kServed, 200, kIndex, ""},
        {"127.0.0.1", "GET", "/index.html?c=f4", cookie + std::string(1022, 'c') + "\r\n", kPage, 200, kBlockPage,
         TooLong("COOKIE")},
    });
  }

  // ---- mode 1: black list from the file; tunnel by prefix, cancel whole;
  // a response header replaced.
  ASSERT_TRUE(test::WriteFile(root_.Host("ip.ipl"), "127.0.0.9\r\n127.0.3.*\r\n"));
  Set(GlobalKey(ip), "Policy", kIpAccessBlackListFile);
  Set(GlobalKey(dyn), "CompareMode", 2);
  Set(GlobalKey(dyn), "CancelPriviIPCompareMode", 1);
  SetSz(GlobalKey("HTTP\\ResponseHeader"), "Accept-Ranges:", "none-here");
  RestartService();
  {
    SCOPED_TRACE("mode 1");
    RunTable({
        {"127.0.3.1", "GET", "/index.html?c=b1", "", kPageClosed, 200, kBlockPage, "Blacklist IP !"},
        {"127.0.0.9", "GET", "/index.html?c=b2", "", kPageClosed, 200, kBlockPage, "Blacklist IP !"},
        {"127.0.0.10", "GET", "/index.html?c=b3", "", kServed, 200, kIndex, "", false, "\r\nAccept-Ranges: none-here\r\n",
         "\r\nAccept-Ranges: bytes"},
        // The republished section emptied the dynamic list.
        {"127.0.0.21", "GET", "/index.html?c=b4'", "", kPage, 200, kBlockPage, Para("'")},
        {"127.0.0.30", "GET", "/tunnel.html?x=1", "", kPage, 200, kAddPage,
         "Access Tunnel File,Become One Of The Dynamic Privilege IP List Items!"},
        {"127.0.0.30", "GET", "/exit-tunnel.html?bye", "", kServed, 404, "", "", true},  // not the whole URL
        {"127.0.0.30", "GET", "/EXIT-TUNNEL.HTML", "", kPage, 200, kDelPage,
         "Access Cancel Dynamic Privilege IP File,Remove From Dynamic Privilege IP List!"},
        {"127.0.0.30", "GET", "/index.html?c=b8'", "", kPage, 200, kBlockPage, Para("'")},
    });
  }

  // ---- mode 2: white list from the IP value; white-keyword mode with its
  // defaults; a total header limit that a request of the host's maximum
  // header size exceeds.
  SetSz(GlobalKey(ip), "IP", "127.0.0.1,127.0.0.9,127.0.2.*,");
  Set(GlobalKey(ip), "Policy", kIpAccessWhiteList);
  Set(GlobalKey("URL\\ParaURL"), "Flag", 3);
  Set(GlobalKey("HTTP\\HeaderLength"), "Flag", 1);
  Set(GlobalKey("HTTP\\HeaderLength"), "HTTPHeaderMAXLength", 8192);
  RestartService();
  {
    SCOPED_TRACE("mode 2");
    const std::string big = "X-Big: " + std::string(16000, 'h') + "\r\n";  // just within the host's 16 KB
    RunTable({
        {"127.0.0.9", "GET", "/index.html?c=c1", "", kServed, 200, kIndex, ""},
        {"127.0.2.7", "GET", "/index.html?c=c2", "", kServed, 200, kIndex, ""},
        {"127.0.0.10", "GET", "/index.html?c=c3", "", kPageClosed, 200, kBlockPage, "Not whitelist IP !"},
        {"127.0.0.1", "GET", "/index.html?a=1&b=x-y", "", kServed, 200, kIndex, ""},
        {"127.0.0.1", "GET", "/index.html?a=1;b=2", "", kPage, 200, kBlockPage, Para(";")},
        {"127.0.0.1", "GET", "/index.html?a=1&Referer=http://www.example.com/x?y", "", kServed, 200, kIndex, ""},
        {"127.0.0.1", "GET", "/index.html?a=1,b", "", kPage, 200, kBlockPage, Para(",b")},
        {"127.0.0.1", "GET", "/index.html?name=%E4%B8%AD", "", kServed, 200, kIndex, ""},
        {"127.0.0.1", "GET", "/index.html?c=big", big, kPage, 200, kBlockPage, "HTTP header total length over limit!"},
    });
    // Over the host's own limit the host answers before any filter runs.
    SourcedConnection over(host_.Port(), "127.0.0.1");
    over.Send(Request("GET", "/index.html?c=over", "X-Big: " + std::string(16500, 'h') + "\r\n"));
    EXPECT_EQ(over.Read().status, 431);
  }

  // ---- mode 3: white list from the file; black-keyword mode with the
  // encoded letters and digits class (the keyword list off, so the class
  // alone judges).
  ASSERT_TRUE(test::WriteFile(root_.Host("ip.ipl"), "127.0.0.1\r\n127.0.3.*\r\n"));
  Set(GlobalKey(ip), "Policy", kIpAccessWhiteListFile);
  Set(GlobalKey("URL\\ParaURL"), "Flag", 4);
  Set(GlobalKey("URL\\ParaURL\\BlackKW"), "Intercept_KW_Flag", 0);  // PLC_MASK 0x10000001
  Set(GlobalKey("HTTP\\HeaderLength"), "Flag", 0);
  RestartService();
  {
    SCOPED_TRACE("mode 3");
    RunTable({
        {"127.0.3.5", "GET", "/index.html?c=d1", "", kServed, 200, kIndex, ""},
        {"127.0.4.1", "GET", "/index.html?c=d2", "", kPageClosed, 200, kBlockPage, "Not whitelist IP !"},
        {"127.0.0.1", "GET", "/index.html?q=%41", "", kPage, 200, kBlockPage, Para("%41")},
        {"127.0.0.1", "GET", "/index.html?q=%u0041&r=1", "", kPage, 200, kBlockPage, Para("%u0041&r=1")},
        {"127.0.0.1", "GET", "/index.html?q=%2F", "", kServed, 200, kIndex, ""},
        {"127.0.0.1", "GET", "/index.html?q=%G1", "", kPage, 200, kBlockPage, Para("%G1")},
    });
  }

  // ---- mode 4: the dynamic white list; outsiders are diverted to Redirect
  // (closed afterwards: KeepConnection 0) unless they ask under AllowedURL.
  // Any other PLC_MASK makes every encoded byte below 0x80 a violation.
  Set(GlobalKey(ip), "Policy", kIpAccessDynamicWhite);
  Set(GlobalKey("URL\\ParaURL\\BlackKW"), "PLC_MASK", 1);
  RestartService();
  {
    SCOPED_TRACE("mode 4");
    RunTable({
        {"127.0.5.1", "GET", "/index.html?c=e1", "", kServed, 200, kIndex, ""},
        {"127.0.6.3", "GET", "/index.html?c=e2", "", kServed, 200, kIndex, ""},
        {"127.0.0.10", "GET", "/secret/page.html?x=1", "", kServedClosed, 200, "login form", ""},
        {"127.0.0.10", "POST", "/index.html", "Content-Length: 0\r\n", kServedClosed, 200, "login form", ""},
        {"127.0.0.10", "GET", "/Dynamic_White_IP/asp/login.asp?u=a", "", kServedClosed, 200, "login page", ""},
        {"127.0.0.1", "GET", "/index.html?q=%2F", "", kPage, 200, kBlockPage, Para("%2F")},
        {"127.0.0.1", "GET", "/index.html?q=%80%ff", "", kServed, 200, kIndex, ""},
    });
  }

  stop.store(true);
  hammer.join();
  EXPECT_TRUE(host_.Alive());
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(answered.load(), asked.load()) << "every hammer request got an answer or a close; missed: " << missed;
}

TEST_F(FilterChecksE2E, HostileRequestsNeverCrashTheHost) {
  StartService();
  ASSERT_TRUE(host_.Start());
  auto alive_and_serving = [&] {
    EXPECT_TRUE(host_.Alive());
    EXPECT_EQ(Ask(Request("GET", "/index.html")).body, kIndex);
  };
  // A 64 KB query: the host refuses a request line over 8 KB itself (414)
  // and has no setting to raise that; nothing reaches the filter.
  {
    test::HttpConnection c(host_.Port());
    c.Send(Request("GET", "/index.html?q=" + std::string(64 * 1024, 'a')));
    EXPECT_EQ(c.Read().status, 414);
    alive_and_serving();
  }
  // The longest query the host lets through is judged by the URL limits.
  const std::string target = "/index.html?q=" + std::string(8000, 'a');
  EXPECT_NE(Ask(Request("GET", target)).body.find(kBlockPage), std::string::npos);
  EXPECT_EQ(WaitForLines("URL total length over limit! IP: 127.0.0.1 -> GET 127.0.0.1" + target + "\r\n", 1), 1u);
  alive_and_serving();

  // Binary bytes in the path. Control bytes are the host's to refuse (400);
  // bytes of 0x80 and above reach the filter, which judges the rest.
  std::string every = "/a";
  for (int b = 1; b < 256; ++b) {
    if (b != '?' && b != ' ' && b != '\r' && b != '\n') every.push_back(static_cast<char>(b));
  }
  struct Binary {
    std::string path;
    int status;
    bool page;
  } binaries[] = {
      {std::string("/a\x01\x7f\xfe\xff" "b.html"), 400, false},
      {every, 400, false},
      {"/\x80\xff;x", 200, true},  // the ";" path keyword
      {"/\x80\xfe\xff.html", 404, false},
  };
  for (const Binary& b : binaries) {
    SCOPED_TRACE(b.path.size());
    test::HttpConnection c(host_.Port());
    c.Send(Request("GET", b.path));
    const HttpReply r = c.Read(3000);
    EXPECT_EQ(r.status, b.status);
    EXPECT_EQ(r.body.find(kBlockPage) != std::string::npos, b.page) << r.body;
    alive_and_serving();
  }
  // A header of the host's maximum size passes the default policy.
  EXPECT_EQ(Ask(Request("GET", "/index.html", "X-Big: " + std::string(16000, 'h') + "\r\n")).body, kIndex);
  alive_and_serving();
}

}  // namespace
}  // namespace nb::e2e
