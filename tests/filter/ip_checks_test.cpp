// The checks by client address: static privilege IPs, the dynamic privilege
// list (tunnel and cancel URLs, compare modes, list full, ageing, a
// republished section), and IP access control in all five modes with the
// dynamic-white-IP diversion, over policies loaded by the real loader.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filter/block.h"
#include "tests/filter/check_fixture.h"

namespace nb::test {

using policy::kActionLogOnly;
using policy::kActionPage;
using policy::kIpAccessBlackList;
using policy::kIpAccessBlackListFile;
using policy::kIpAccessDynamicWhite;
using policy::kIpAccessModeLast;
using policy::kIpAccessPatMax;
using policy::kIpAccessWhiteList;
using policy::kIpAccessWhiteListFile;
using policy::kKeepConnectionNo;
using policy::kKeepConnectionYes;
using policy::kListBeingReplaced;
using policy::kNotReadyDrop;
using policy::kNotReadyPass;
using policy::kPriviledgeIpPatMax;

using namespace nb::filter;

namespace {

// Adds nothing to CheckTest; it only gives the static privilege tests their own suite name.
class IpCheckTest : public CheckTest {};

// ---- static privilege IPs -------------------------------------------------------

TEST_F(IpCheckTest, StaticPrivilegeListedAddressesAndPatternsPass) {
  SetDw("IP\\PriviledgeIP", "Flag", 1);
  SetSz("IP\\PriviledgeIP", "IP", "10.0.0.7,192.168.6.*,172.16.*,");
  Load();
  struct Case {
    const char* ip;
    int verdict;
  } cases[] = {
      {"10.0.0.7", kVerdictPass},      {"10.0.0.8", kVerdictGoOn},     {"192.168.6.77", kVerdictPass},
      {"192.168.60.1", kVerdictGoOn},  {"172.16.9.9", kVerdictPass},   {"127.0.0.1", kVerdictGoOn},
  };
  // Pass means a listed client, and GoOn leaves the request to the later checks. Each case builds
  // a fresh request and context, so no case sees another's state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", "/index.html", c.ip);
    EXPECT_EQ(CheckStaticPrivilegeIp(&ctx), c.verdict);
  }
}

TEST_F(IpCheckTest, StaticPrivilegeEmptyPatternAndSwitchOff) {
  SetDw("IP\\PriviledgeIP", "Flag", 1);
  // A lone "*" before the comma leaves no prefix to compare, so the loaded pattern is empty and
  // must match no address at all.
  SetSz("IP\\PriviledgeIP", "IP", "*,");
  Load();
  FakeRequest r;
  RequestContext ctx = Ctx(r, "GET", "/", "10.0.0.7");
  EXPECT_EQ(CheckStaticPrivilegeIp(&ctx), kVerdictGoOn) << "an empty pattern matches nobody";

  // Load replaces the whole section. With Flag 0 even an address written in the list must go on.
  SetDw("IP\\PriviledgeIP", "Flag", 0);
  SetSz("IP\\PriviledgeIP", "IP", "10.0.0.7,");
  Load();
  RequestContext off = Ctx(r, "GET", "/", "10.0.0.7");
  EXPECT_EQ(CheckStaticPrivilegeIp(&off), kVerdictGoOn);
}

TEST_F(IpCheckTest, StaticPrivilegeDamagedCountGetsInternalError) {
  SetDw("IP\\PriviledgeIP", "Flag", 1);
  Load();
  // A count one past kPriviledgeIpPatMax stands for a damaged record. The check must answer Block,
  // which the test name calls an internal error.
  rec_->priviledge_ip.list.pattern_count = kPriviledgeIpPatMax + 1;
  FakeRequest r;
  RequestContext ctx = Ctx(r, "GET", "/");
  EXPECT_EQ(CheckStaticPrivilegeIp(&ctx), kVerdictBlock);
}

// ---- dynamic privilege IPs --------------------------------------------------------

class DynamicPrivilegeTest : public CheckTest {
 protected:
  // Writes the five values of the section and then loads, so any other value of the section has to
  // be set before calling this. Defaults: room for 2 clients and a 600 second TimeLimit.
  void Configure(uint32_t compare_mode, uint32_t cancel_mode, uint32_t max_ips = 2, uint32_t seconds = 600) {
    SetDw("IP\\DynamicPriviledgeIP", "Flag", 1);
    SetDw("IP\\DynamicPriviledgeIP", "CompareMode", compare_mode);
    SetDw("IP\\DynamicPriviledgeIP", "CancelPriviIPCompareMode", cancel_mode);
    SetDw("IP\\DynamicPriviledgeIP", "MaxAllowedIP", max_ips);
    SetDw("IP\\DynamicPriviledgeIP", "TimeLimit", seconds);
    // A real reload pauses a second first; two loads here must still get
    // different stamps.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Load();
  }
  // Builds a GET for the given URL and address. A caller passes keep only when it needs to look at
  // what was written back, for example the page of a full list.
  int Request(const std::string& url, const std::string& ip, FakeRequest* keep = nullptr) {
    FakeRequest local;
    FakeRequest& r = keep != nullptr ? *keep : local;
    RequestContext ctx = Ctx(r, "GET", url, ip);
    return CheckDynamicPrivilegeIp(&ctx);
  }
};

TEST_F(DynamicPrivilegeTest, TunnelUrlByCompareMode) {
  // Reading the table: mode 1 joins on the exact URL in any case, so a query or a shorter name
  // fails. Mode 2 also takes anything that follows the name. Mode 3 refuses the upper-case name.
  // Mode 4 takes a query. Mode 9 joins nothing.
  struct Case {
    uint32_t mode;
    const char* url;
    bool joins;
  } cases[] = {
      {1, "/tunnel.html", true},         {1, "/TUNNEL.HTML", true},        {1, "/tunnel.html?x=1", false},
      {1, "/tunnel.htm", false},         {2, "/tunnel.html?x=1", true},    {2, "/Tunnel.html/more", true},
      {2, "/tunnel.htm", false},         {3, "/TUNNEL.HTML", false},       {4, "/tunnel.html?x", true},
      {9, "/tunnel.html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.url);
    // Each case reloads, and the new stamp empties the list, so a client joined by an earlier case
    // cannot make a later one pass.
    Configure(c.mode, 1);
    // A fresh load is a fresh section stamp: nobody is privileged.
    ASSERT_EQ(Request("/index.html", "10.0.0.7"), kVerdictGoOn);
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", c.url, "10.0.0.7");
    // The tunnel request itself already passes, and the Add page waits in pending_page instead of
    // being written.
    EXPECT_EQ(CheckDynamicPrivilegeIp(&ctx), c.joins ? kVerdictPass : kVerdictGoOn);
    // The Add page answers the tunnel request (kept connection: pending).
    EXPECT_EQ(ctx.pending_page != nullptr, c.joins);
    EXPECT_EQ(Request("/index.html", "10.0.0.7"), c.joins ? kVerdictPass : kVerdictGoOn);
    EXPECT_EQ(Request("/index.html", "10.0.0.9"), kVerdictGoOn) << "only the requesting client joins";
  }
}

TEST_F(DynamicPrivilegeTest, TunnelAndCancelWriteTheirLinesAndPages) {
  // Tunnel compare mode 1, cancel compare mode 2. The second mode is what lets the cancel URL
  // below carry "?bye" and still match.
  Configure(1, 2);
  FakeRequest add;
  RequestContext a = Ctx(add, "GET", "/tunnel.html", "10.0.0.7");
  ASSERT_EQ(CheckDynamicPrivilegeIp(&a), kVerdictPass);
  ASSERT_NE(a.pending_page, nullptr);
  EXPECT_NE(std::string(a.pending_page).find("Your IP has been successfully add into dynamic privileged IP list."),
            std::string::npos);

  FakeRequest del;
  RequestContext d = Ctx(del, "GET", "/exit-tunnel.html?bye", "10.0.0.7");
  // The cancel request is answered by its own page, so it blocks, unlike the tunnel request which
  // passes.
  EXPECT_EQ(CheckDynamicPrivilegeIp(&d), kVerdictBlock) << "the Del page answers the cancel request";
  ASSERT_NE(d.pending_page, nullptr);
  EXPECT_NE(std::string(d.pending_page).find("successfully remove from dynamic privileged IP list."),
            std::string::npos);
  EXPECT_EQ(Request("/index.html", "10.0.0.7"), kVerdictGoOn) << "removed";

  // Each line reads "reason! IP: address -> method host+URL", with the query kept.
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Access Tunnel File,Become One Of The Dynamic Privilege IP List Items! IP: 10.0.0.7 -> GET "
            "www.example.com/tunnel.html");
  EXPECT_EQ(lines[1],
            "Access Cancel Dynamic Privilege IP File,Remove From Dynamic Privilege IP List! IP: 10.0.0.7 -> GET "
            "www.example.com/exit-tunnel.html?bye");
}

TEST_F(DynamicPrivilegeTest, CancelWithLogOnlyActionGoesOn) {
  // Set before Configure, because Configure loads and a value written after it would not be in the
  // policy.
  SetDw("IP\\DynamicPriviledgeIP\\DEL", "Action", kActionLogOnly);
  Configure(1, 1);
  ASSERT_EQ(Request("/tunnel.html", "10.0.0.7"), kVerdictPass);
  // With a log-only action the cancel still removes the client, as the next request shows, but
  // this request itself goes on.
  EXPECT_EQ(Request("/exit-tunnel.html", "10.0.0.7"), kVerdictGoOn);
  EXPECT_EQ(Request("/index.html", "10.0.0.7"), kVerdictGoOn);
}

TEST_F(DynamicPrivilegeTest, LaterNotificationsOfTheRequestOnlyLookUp) {
  SetDw("IP\\DynamicPriviledgeIP\\DEL", "Action", kActionLogOnly);
  Configure(1, 1);
  FakeRequest r;
  RequestContext ctx = Ctx(r, "GET", "/tunnel.html", "10.0.0.7");
  // The tunnel URL seen at SEND_RESPONSE must not add the client; only the PREPROC_HEADERS pass
  // adds.
  ctx.notification_type = SF_NOTIFY_SEND_RESPONSE;
  EXPECT_EQ(CheckDynamicPrivilegeIp(&ctx), kVerdictGoOn) << "not added outside the headers";
  ctx.notification_type = SF_NOTIFY_PREPROC_HEADERS;
  EXPECT_EQ(CheckDynamicPrivilegeIp(&ctx), kVerdictPass);
  RequestContext cancel = Ctx(r, "GET", "/exit-tunnel.html", "10.0.0.7");
  // All four notifications of the same cancel request go on. With the log-only DEL action, the
  // total of two log lines shows the cancel was written once, not four times.
  for (DWORD n : {SF_NOTIFY_PREPROC_HEADERS, SF_NOTIFY_URL_MAP, SF_NOTIFY_SEND_RESPONSE, SF_NOTIFY_SEND_RAW_DATA}) {
    cancel.notification_type = n;
    EXPECT_EQ(CheckDynamicPrivilegeIp(&cancel), kVerdictGoOn);
  }
  EXPECT_EQ(LogLines().size(), 2u) << "one line for the tunnel, one for the cancel";
}

TEST_F(DynamicPrivilegeTest, ListFullThenAnAgedSlotIsReused) {
  SetDw("IP\\DynamicPriviledgeIP", "Action", kActionPage);
  // A page action with KeepConnection No makes the full-list page get written straight into the
  // request.
  SetDw("IP\\DynamicPriviledgeIP", "KeepConnection", kKeepConnectionNo);
  // Room for 2 clients that age out after 1 second.
  Configure(1, 1, 2, 1);
  ASSERT_EQ(Request("/tunnel.html", "10.0.0.1"), kVerdictPass);
  ASSERT_EQ(Request("/tunnel.html", "10.0.0.2"), kVerdictPass);
  // Asking again from an address already listed counts as joining, not as a full list.
  EXPECT_EQ(Request("/tunnel.html", "10.0.0.2"), kVerdictPass) << "already present is not full";
  FakeRequest full;
  EXPECT_EQ(Request("/tunnel.html", "10.0.0.3", &full), kVerdictBlock);
  EXPECT_FALSE(full.written.empty()) << "the section's own page answers a full list";
  EXPECT_EQ(Request("/index.html", "10.0.0.3"), kVerdictGoOn);

  // Sleeps past the 1 second TimeLimit, so both earlier entries have aged.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // TimeLimit 1 s
  EXPECT_EQ(Request("/index.html", "10.0.0.1"), kVerdictGoOn) << "aged out";
  EXPECT_EQ(Request("/tunnel.html", "10.0.0.3"), kVerdictPass) << "takes an aged slot";
  EXPECT_EQ(Request("/index.html", "10.0.0.3"), kVerdictPass);

  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "Dynamic Privilege IP List Is Full! IP: 10.0.0.3 -> GET www.example.com/tunnel.html");
}

TEST_F(DynamicPrivilegeTest, ListFullWithLogOnlyActionGoesOn) {
  SetDw("IP\\DynamicPriviledgeIP", "Action", kActionLogOnly);
  // Room for one. The second client finds the list full, but the log-only action lets it go on
  // rather than blocking.
  Configure(1, 1, 1);
  ASSERT_EQ(Request("/tunnel.html", "10.0.0.1"), kVerdictPass);
  EXPECT_EQ(Request("/tunnel.html", "10.0.0.2"), kVerdictGoOn);
}

TEST_F(DynamicPrivilegeTest, NoRoomAtAllGoesOn) {
  // With MaxAllowedIP 0 the tunnel is ignored outright: no entry, no block, and not even a
  // full-list line.
  Configure(1, 1, 0);
  EXPECT_EQ(Request("/tunnel.html", "10.0.0.1"), kVerdictGoOn);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(DynamicPrivilegeTest, RepublishedSectionEmptiesTheList) {
  Configure(1, 1);
  ASSERT_EQ(Request("/tunnel.html", "10.0.0.1"), kVerdictPass);
  ASSERT_EQ(Request("/index.html", "10.0.0.1"), kVerdictPass);
  // Load is called again with unchanged values. Only the new stamp differs, and that alone must
  // empty the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a new load stamp
  Load();
  EXPECT_EQ(Request("/index.html", "10.0.0.1"), kVerdictGoOn) << "must use the tunnel again";
  EXPECT_EQ(Request("/tunnel.html", "10.0.0.1"), kVerdictPass);
}

TEST_F(DynamicPrivilegeTest, ManyClientsConcurrently) {
  // Compare mode 2, room for 1000.
  Configure(2, 1, 1000);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &passed] {
      for (int i = 0; i < 300; ++i) {
        // Each thread t builds 300 distinct addresses 10.t.x.y: i below 250 gives 10.t.0.(i+1),
        // and i from 250 to 299 gives 10.t.1.(i-249). That is 1200 clients racing for 1000 slots.
        const std::string ip = "10." + std::to_string(t) + "." + std::to_string(i / 250) + "." +
                               std::to_string(i % 250 + 1);
        if (Request("/tunnel.html", ip) == kVerdictPass) ++passed;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Under contention exactly 1000 of the 1200 may pass, and the shared entry count must stop at
  // the same 1000.
  EXPECT_EQ(passed.load(), 1000) << "exactly MaxAllowedIP clients join";
  EXPECT_EQ(state_->dynamic_privilege.entry_count, 1000u);
}

// ---- IP access control ----------------------------------------------------------

class IpAccessTest : public CheckTest {
 protected:
  void Configure(uint32_t mode, const std::string& list = "192.168.0.1,192.168.6.*,") {
    SetDw("IP\\IPAccessControl", "Flag", 1);
    SetDw("IP\\IPAccessControl", "Policy", mode);
    SetSz("IP\\IPAccessControl", "IP", list);
    SetSz("IP\\IPAccessControl", "IPFile", "/ip.ipl");
    // The files are written before Load because the loader reads them while loading.
    ASSERT_TRUE(WriteFile(root_.Host("ip.ipl"), "192.168.0.1\r\n192.168.6.*\r\n"));
    SetSz("IP\\IPAccessControl\\DynamicWhiteIP", "IPFile", "/Web/dyn.ipl");
    ASSERT_TRUE(WriteFile(root_.Host("Web/dyn.ipl"), "10.1.1.1\r\n10.2.*\r\n"));
    Load();
  }
};

TEST_F(IpAccessTest, BlackAndWhiteListsFromStringAndFile) {
  // Black modes block listed addresses. White modes block unlisted ones. reason is the start of
  // the expected log line, or nullptr when the client goes on.
  struct Case {
    uint32_t mode;
    const char* ip;
    int verdict;
    const char* reason;
  } cases[] = {
      {kIpAccessBlackList, "192.168.0.1", kVerdictBlock, "Blacklist IP !"},
      {kIpAccessBlackList, "192.168.6.77", kVerdictBlock, "Blacklist IP !"},
      {kIpAccessBlackList, "192.168.0.2", kVerdictGoOn, nullptr},
      {kIpAccessBlackListFile, "192.168.6.1", kVerdictBlock, "Blacklist IP !"},
      {kIpAccessBlackListFile, "10.0.0.1", kVerdictGoOn, nullptr},
      {kIpAccessWhiteList, "192.168.0.1", kVerdictGoOn, nullptr},
      {kIpAccessWhiteList, "10.0.0.1", kVerdictBlock, "Not whitelist IP !"},
      {kIpAccessWhiteListFile, "192.168.6.200", kVerdictGoOn, nullptr},
      {kIpAccessWhiteListFile, "192.168.7.1", kVerdictBlock, "Not whitelist IP !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.ip);
    Configure(c.mode);
    // Configure reloads on every case while the log keeps growing, so only the lines added after
    // this point are compared.
    const size_t before = LogLines().size();
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", "/index.html", c.ip);
    EXPECT_EQ(CheckIpAccess(&ctx), c.verdict);
    const std::vector<std::string> lines = LogLines();
    if (c.reason == nullptr) {
      EXPECT_EQ(lines.size(), before);
      EXPECT_TRUE(r.written.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), std::string(c.reason) + " IP: " + c.ip + " -> GET www.example.com/index.html");
    // rfind at position 0 tests that the written response starts with this status line.
    EXPECT_EQ(r.written.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "the section's page, connection closed";
  }
}

TEST_F(IpAccessTest, LogOnlyActionLetsTheBlackListedClientGoOn) {
  // Set before Configure, which loads.
  SetDw("IP\\IPAccessControl", "Action", kActionLogOnly);
  Configure(kIpAccessBlackList);
  FakeRequest r;
  RequestContext ctx = Ctx(r, "GET", "/", "192.168.0.1");
  EXPECT_EQ(CheckIpAccess(&ctx), kVerdictGoOn);
  EXPECT_EQ(LogLines().size(), 1u);
  EXPECT_TRUE(r.written.empty());
}

TEST_F(IpAccessTest, BinarySearchFindsEveryAddressOfALargeList) {
  std::string file;
  std::vector<std::string> listed;
  for (uint32_t i = 0; i < 5000; ++i) {
    // Spread over the whole address space, high bit set and clear, written
    // out of order.
    const uint32_t a = (i * 2654435761u) & ~1u;
    const std::string ip = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    file += ip + "\r\n";
    // Every 97th address is checked, i = 0, 97, ..., 4947, which is 52 of the 5000.
    if (i % 97 == 0) listed.push_back(ip);
  }
  SetDw("IP\\IPAccessControl", "Flag", 1);
  SetDw("IP\\IPAccessControl", "Policy", kIpAccessBlackListFile);
  SetSz("IP\\IPAccessControl", "IPFile", "/big.ipl");
  ASSERT_TRUE(WriteFile(root_.Host("big.ipl"), file));
  Load();
  // File entries without a wildcard are stored as single addresses, 5000 of them.
  ASSERT_EQ(rec_->ip_access.list.addr_count, 5000u);
  for (const std::string& ip : listed) {
    SCOPED_TRACE(ip);
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", "/", ip);
    EXPECT_EQ(CheckIpAccess(&ctx), kVerdictBlock);
    // Its odd neighbour is never listed (every listed address is even).
    RequestContext next = Ctx(r, "GET", "/", ip);
    // Setting bit 0 gives the odd neighbour, which can never be listed. The text is replaced by
    // another odd address.
    next.client_ip |= 1;
    std::snprintf(next.client_ip_text, sizeof next.client_ip_text, "0.0.0.1");
    EXPECT_EQ(CheckIpAccess(&next), kVerdictGoOn);
  }
}

TEST_F(IpAccessTest, DynamicWhiteIpDiversion) {
  SetSz("IP\\IPAccessControl\\DynamicWhiteIP", "AllowedURL", "/Dynamic_White_IP/asp/");
  SetSz("IP\\IPAccessControl\\DynamicWhiteIP", "Redirect", "/Dynamic_White_IP/asp/default.asp");
  // Listed clients are left alone. Others are diverted to Redirect unless their URL starts with
  // AllowedURL; the cases show that comparison ignores case. close is expected only for an
  // unlisted client when KeepConnection is No.
  struct Case {
    const char* ip;
    const char* url;
    uint32_t keep;
    bool diverted;
    bool close;
  } cases[] = {
      {"10.1.1.1", "/secret/page.asp?x=1", kKeepConnectionNo, false, false},  // listed
      {"10.2.3.4", "/secret/page.asp?x=1", kKeepConnectionNo, false, false},  // listed by pattern
      {"10.9.9.9", "/secret/page.asp?x=1", kKeepConnectionNo, true, true},
      {"10.9.9.9", "/secret/page.asp", kKeepConnectionYes, true, false},
      {"10.9.9.9", "/dynamic_white_ip/ASP/login.asp?u=a", kKeepConnectionNo, false, true},
      {"10.9.9.9", "/dynamic_white_ip/ASP/login.asp", kKeepConnectionYes, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.url + " keep " + std::to_string(c.keep));
    // KeepConnection is written before Configure so that this case's load picks it up.
    SetDw("IP\\IPAccessControl\\DynamicWhiteIP", "KeepConnection", c.keep);
    Configure(kIpAccessDynamicWhite);
    FakeRequest r;
    RequestContext ctx = Ctx(r, "POST", c.url, c.ip);
    // Dynamic white mode never blocks: an unlisted client is diverted, not refused.
    EXPECT_EQ(CheckIpAccess(&ctx), kVerdictGoOn);
    EXPECT_EQ(ctx.close_marker, c.close ? kCloseMarker : 0u);
    if (c.diverted) {
      // A diverted POST is rewritten into a GET of the Redirect URL, both in the headers set on
      // the request and in the context, with the query emptied.
      EXPECT_EQ(r.SetValue("method"), "GET");
      EXPECT_EQ(r.SetValue("url"), "/Dynamic_White_IP/asp/default.asp");
      EXPECT_STREQ(ctx.raw_url, "/Dynamic_White_IP/asp/default.asp");
      EXPECT_STREQ(ctx.url, "/Dynamic_White_IP/asp/default.asp");
      EXPECT_STREQ(ctx.query, "");
    } else {
      EXPECT_TRUE(r.set_headers.empty());
      EXPECT_STREQ(ctx.raw_url, c.url);
    }
    EXPECT_TRUE(r.written.empty());
  }
  EXPECT_TRUE(LogLines().empty()) << "a diverted request writes no log line";
}

TEST_F(IpAccessTest, DiversionFailureGetsInternalError) {
  Configure(kIpAccessDynamicWhite);
  FakeRequest r;
  // Makes the header write fail, so the diversion cannot be done.
  r.fail_set_header = true;
  RequestContext ctx = Ctx(r, "GET", "/secret", "10.9.9.9");
  EXPECT_EQ(CheckIpAccess(&ctx), kVerdictBlock);
  // A failed diversion leaves the context's URL untouched.
  EXPECT_STREQ(ctx.raw_url, "/secret");
}

TEST_F(IpAccessTest, ListBeingReplaced) {
  KtfModule& m = Module();
  // sizeof counts the trailing NUL, hence the minus one in the page length below.
  static char init[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ninit";
  m.init_page = FilterPage{init, static_cast<uint32_t>(sizeof init - 1)};
  m.reload_wait_ms = 1000;

  Configure(kIpAccessBlackList);
  // This count marks the list as in mid-replacement. Mode 1 does not wait and answers at once with
  // the initialising page.
  rec_->ip_access.list.addr_count = kListBeingReplaced;
  FakeRequest r;
  RequestContext ctx = Ctx(r, "GET", "/", "10.0.0.1");
  EXPECT_EQ(CheckIpAccess(&ctx), kVerdictBlock);
  EXPECT_EQ(r.written, init) << "the initialising page, at once";

  // Mode 4 waits for the publisher once.
  Configure(kIpAccessDynamicWhite);
  const uint32_t count = rec_->ip_access.list.addr_count;
  rec_->ip_access.list.addr_count = kListBeingReplaced;
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Restores the real count with a release store after 1 ms, well inside the 1000 ms reload
    // wait.
    __atomic_store_n(&rec_->ip_access.list.addr_count, count, __ATOMIC_RELEASE);
  });
  FakeRequest r4;
  RequestContext c4 = Ctx(r4, "GET", "/secret", "10.1.1.1");
  EXPECT_EQ(CheckIpAccess(&c4), kVerdictGoOn);
  publisher.join();
  EXPECT_TRUE(r4.set_headers.empty()) << "listed once the list was back";

  // Nothing restores the count this time, so after the wait the client gets the initialising page.
  rec_->ip_access.list.addr_count = kListBeingReplaced;
  FakeRequest stuck;
  RequestContext cs = Ctx(stuck, "GET", "/secret", "10.1.1.1");
  EXPECT_EQ(CheckIpAccess(&cs), kVerdictBlock);
  EXPECT_EQ(stuck.written, init);
  // Module() is shared by later tests, so the page is cleared here.
  m.init_page = FilterPage{};
}

TEST_F(IpAccessTest, DamagedModeOrCountsGetInternalError) {
  Configure(kIpAccessBlackList);
  // A mode past kIpAccessModeLast must block. Restoring the mode before damaging pattern_count
  // keeps the second Block down to the count alone.
  rec_->ip_access.mode = kIpAccessModeLast + 1;
  FakeRequest r;
  RequestContext ctx = Ctx(r, "GET", "/", "10.0.0.1");
  EXPECT_EQ(CheckIpAccess(&ctx), kVerdictBlock);
  rec_->ip_access.mode = kIpAccessBlackList;
  rec_->ip_access.list.pattern_count = kIpAccessPatMax + 1;
  EXPECT_EQ(CheckIpAccess(&ctx), kVerdictBlock);
}

TEST_F(IpAccessTest, NotLoadedFollowsNotReadyMode) {
  Configure(kIpAccessBlackList);
  // Marks the section as not loaded, so not_ready_mode alone decides, even for the blacklisted
  // 192.168.0.1.
  rec_->ip_access.loaded = 0;
  KtfModule& m = Module();
  m.not_ready_mode = kNotReadyPass;
  FakeRequest r;
  RequestContext ctx = Ctx(r, "GET", "/", "192.168.0.1");
  EXPECT_EQ(CheckIpAccess(&ctx), kVerdictGoOn);
  m.not_ready_mode = kNotReadyDrop;
  // Drop blocks without writing any page.
  EXPECT_EQ(CheckIpAccess(&ctx), kVerdictBlock);
  EXPECT_TRUE(r.written.empty());
  // Restores the shared module's mode for the tests that follow.
  m.not_ready_mode = kNotReadyPass;
}

}  // namespace
}  // namespace nb::test
