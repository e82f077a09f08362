// Every rule that exempts or restricts by URL prefix is decided on the path
// the host serves: a URL that starts like an exempt path but climbs out of it
// ("/WebResource.axd/../.env", "%2e%2e", "\", doubled slashes, ";", another
// case) is judged by where it lands, and one that climbs into a path is
// judged as that path. Contexts carry what the host hands over: the URL as
// sent and the path it serves, made by the host's own routines.
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "common/url_path.h"
#include "filter/check_bandwidth.h"
#include "tests/filter/check_fixture.h"

namespace nb::test {

using policy::kIpAccessDynamicWhite;

using namespace nb::filter;

namespace {

enum Judged {
  kRefused,   // the host answers the URL itself; no filter sees it
  kApplies,   // the rule of the path applies (exempt, or restricted)
  kNotApplies,
};

struct Row {
  std::string raw;
  Judged expected;
};

// Ways of writing "<from>/../<to>": the host serves <to> beside <from>.
std::vector<std::string> Climbs(const std::string& from, const std::string& to) {
  std::string upper = from;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return {from + "/../" + to,    from + "/%2e%2e/" + to, from + "/%2E%2e/" + to, from + "/.%2e/" + to,
          from + "\\..\\" + to,  from + "/..\\" + to,    from + "//..//" + to,   from + "/./../" + to,
          upper + "/../" + to,   from + ";/../" + to};
}

// The table of a rule for the path `rule_path` (no trailing slash): `inside`
// a path under it, `outside` one beside it that the rule does not cover.
// Where a back end reading path parameters would climb ("..;"), an exemption
// is refused; a restriction follows the host's path, which stays under it.
std::vector<Row> Table(const std::string& rule_path, const std::string& inside, const std::string& outside,
                       bool exemption) {
  const std::string under = inside.empty() ? rule_path : rule_path + "/" + inside;
  const size_t slash = rule_path.rfind('/');
  std::vector<Row> rows{{under, kApplies}};
  for (const std::string& r : Climbs(rule_path, outside)) rows.push_back({r, kNotApplies});
  for (const std::string& r : Climbs(rule_path.substr(0, slash) + "/x", under.substr(slash + 1))) {
    rows.push_back({r, kApplies});
  }
  for (const std::string& r : {rule_path + "%2f..%2f" + outside, rule_path + "/..%2f" + outside,
                               rule_path + "%5c..%5c" + outside, rule_path + "/%2e%2e%00/" + outside}) {
    rows.push_back({r, kRefused});
  }
  for (const std::string& r :
       {rule_path + "/..;/" + outside, rule_path + "/%2e%2e;x/" + outside, rule_path + "/..%3b/" + outside}) {
    rows.push_back({r, exemption ? kNotApplies : kApplies});
  }
  return rows;
}

class ServedPathTest : public CheckTest {
 protected:
  // A header-phase context as the host builds it; false when the host
  // refuses the URL before any filter runs.
  bool HostCtx(FakeRequest& r, const std::string& method, const std::string& raw, const std::string& ip,
               RequestContext* ctx) {
    *ctx = Ctx(r, method, raw, ip);
    std::string decoded;
    std::string served;
    if (PercentDecodePath(raw.substr(0, raw.find('?')), &decoded) != 1 || NormalizePath(decoded, &served) != 1) {
      return false;
    }
    r.vars["URL"] = served;
    ctx->url = Keep(r, served);
    ctx->url_length = static_cast<uint32_t>(served.size() + 1);
    return true;
  }

  // Runs `judge` (true: the rule applied) on every row with `suffix` added.
  void RunTable(const std::vector<Row>& rows, const std::string& suffix,
                const std::function<Judged(const std::string&)>& judge) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.raw + suffix);
      EXPECT_EQ(judge(row.raw + suffix), row.expected);
    }
  }
};

TEST_F(ServedPathTest, PrivilegeUrlExemptsOnlyWhatIsServedUnderIt) {
  Load();  // the default Global policy: "/WebResource.axd", "'" a banned query keyword
  auto judge = [&](const std::string& raw) {
    FakeRequest r;
    RequestContext ctx{};
    if (!HostCtx(r, "GET", raw, "10.0.0.7", &ctx)) return kRefused;
    return CheckUrlGroup(&ctx) == kVerdictGoOn ? kApplies : kNotApplies;
  };
  RunTable(Table("/WebResource.axd", "", "index.html", true), "?id=1'+union+select+1", judge);
  // "/." is a banned path keyword: the served "/.env" is refused as asked
  // for directly.
  RunTable({{"/WebResource.axd/../.env", kNotApplies},
            {"/WebResource.axd/%2e%2e/.env", kNotApplies},
            {"/webresource.AXD\\..\\.env", kNotApplies},
            {"/.env", kNotApplies},
            {"/WebResource.axd?d=1'", kApplies},
            {"/webresource.AXD?d=1'", kApplies},
            {"/%57ebResource.axd?d=1'", kNotApplies}},  // entries match the form clients send
           "", judge);
}

class DynamicTunnelTest : public ServedPathTest {
 protected:
  void SetUp() override {
    ServedPathTest::SetUp();
    SetDw("IP\\DynamicPriviledgeIP", "Flag", 1);
    SetDw("IP\\DynamicPriviledgeIP", "CompareMode", 2);  // prefix, so a longer URL could ride on it
    SetDw("IP\\DynamicPriviledgeIP", "CancelPriviIPCompareMode", 2);
    SetDw("IP\\DynamicPriviledgeIP", "MaxAllowedIP", 1000);
    Load();
  }
  int Request(const std::string& raw, const std::string& ip) {
    FakeRequest r;
    RequestContext ctx{};
    if (!HostCtx(r, "GET", raw, ip, &ctx)) return -1;
    return CheckDynamicPrivilegeIp(&ctx);
  }
  // A client address of its own for every row, so rows do not share a list entry.
  std::string NextIp() {
    ++clients_;
    return "10.7." + std::to_string(clients_ / 250) + "." + std::to_string(clients_ % 250 + 1);
  }
  int clients_ = 0;
};

TEST_F(DynamicTunnelTest, TunnelUrlJoinsOnlyWhenTheTunnelIsServed) {
  RunTable(Table("/tunnel.html", "", "index.html", true), "?x=1", [&](const std::string& raw) {
    const std::string ip = NextIp();
    const int v = Request(raw, ip);
    if (v < 0) return kRefused;
    // Joined or not, a later plain request of the client says so as well.
    const bool joined = Request("/index.html", ip) == kVerdictPass;
    EXPECT_EQ(v == kVerdictPass, joined);
    return joined ? kApplies : kNotApplies;
  });
}

TEST_F(DynamicTunnelTest, CancelUrlRemovesOnlyWhenTheCancelPageIsServed) {
  RunTable(Table("/exit-tunnel.html", "", "index.html", true), "", [&](const std::string& raw) {
    const std::string ip = NextIp();
    EXPECT_EQ(Request("/tunnel.html", ip), kVerdictPass);
    if (Request(raw, ip) < 0) return kRefused;
    return Request("/index.html", ip) == kVerdictPass ? kNotApplies : kApplies;
  });
}

TEST_F(ServedPathTest, PostPrivilegeUrlExemptsOnlyBodiesSentToIt) {
  SetDw("POST\\Content", "Flag", 1);
  SetMulti("POST\\Content", "Content_KW", {"union"});
  SetDw("POST\\PrivilegeURL", "PrivilegeURL", 1);  // "/search.asp"
  Load();
  RunTable(Table("/search.asp", "", "form.asp", true), "?q=1", [&](const std::string& raw) {
    FakeRequest r;
    RequestContext ctx{};
    if (!HostCtx(r, "POST", raw, "10.0.0.7", &ctx)) return kRefused;
    std::string body = "q=union";
    EXTENSION_CONTROL_BLOCK ecb{};
    ecb.cbSize = sizeof ecb;
    ecb.lpbData = reinterpret_cast<LPBYTE>(body.data());
    ecb.cbAvailable = static_cast<DWORD>(body.size());
    ecb.cbTotalBytes = ecb.cbAvailable;
    ecb.WriteClient = [](HCONN, LPVOID, LPDWORD, DWORD) -> BOOL { return TRUE; };
    ctx.is_extension = 1;
    ctx.extension_block = &ecb;
    ctx.filter_context = nullptr;
    ctx.notification = nullptr;
    ctx.notification_type = 0;
    return CheckPostBody(&ctx) == kVerdictGoOn ? kApplies : kNotApplies;
  });
}

TEST_F(ServedPathTest, UrlBoundToAddressesIsRestrictedHoweverItIsWritten) {
  SetDw("URL\\BindIPURL", "Flag", 1);
  SetMulti("URL\\BindIPURL", "BindIPURL_MB", {"192.168.6.*,|/manage/"});
  Load();
  RunTable(Table("/manage", "index.asp", "index.html", false), "", [&](const std::string& raw) {
    FakeRequest r;
    RequestContext ctx{};
    if (!HostCtx(r, "GET", raw, "10.0.0.7", &ctx)) return kRefused;
    return CheckBindIpUrl(&ctx) == kVerdictBlock ? kApplies : kNotApplies;
  });
}

TEST_F(ServedPathTest, AllowedUrlOfTheDynamicWhiteListOpensOnlyWhatIsServedUnderIt) {
  SetDw("IP\\IPAccessControl", "Flag", 1);
  SetDw("IP\\IPAccessControl", "Policy", kIpAccessDynamicWhite);  // AllowedURL "/Dynamic_White_IP/asp/"
  SetSz("IP\\IPAccessControl\\DynamicWhiteIP", "IPFile", "/Web/dyn.ipl");
  ASSERT_TRUE(WriteFile(root_.Host("Web/dyn.ipl"), "10.1.1.1\r\n"));
  Load();
  RunTable(Table("/Dynamic_White_IP/asp", "login.asp", "secret.asp", true), "", [&](const std::string& raw) {
    FakeRequest r;
    RequestContext ctx{};
    if (!HostCtx(r, "GET", raw, "10.9.9.9", &ctx)) return kRefused;
    EXPECT_EQ(CheckIpAccess(&ctx), kVerdictGoOn);
    return r.set_headers.empty() ? kApplies : kNotApplies;  // not diverted to the Redirect page
  });
}

TEST_F(ServedPathTest, BandwidthExceptionCoversOnlyWhatIsServedUnderIt) {
  SetDw("Bandwidth", "Flag", 1);
  SetMulti("Bandwidth", "LimitBandwidth_MB", {"4|/"});
  SetDw("Bandwidth", "BD_AllowExceptionURL", 1);
  SetMulti("Bandwidth", "BD_ExceptionURL_MB", {"/free/"});
  Load();
  int client = 0;
  RunTable(Table("/free", "f", "paid/f", true), "", [&](const std::string& raw) {
    const std::string ip = "10.3.0." + std::to_string(++client);
    FakeRequest r;
    RequestContext ctx{};
    if (!HostCtx(r, "GET", raw, ip, &ctx)) return kRefused;
    std::vector<char> data(4096, 'x');
    HTTP_FILTER_RAW_DATA chunk{data.data(), 4096, 4096, 0};
    ctx.notification_type = SF_NOTIFY_SEND_RAW_DATA;
    ctx.notification = &chunk;
    EXPECT_EQ(CheckBandwidth(&ctx), kVerdictGoOn);
    return CheckBandwidth(&ctx) == kVerdictGoOn ? kApplies : kNotApplies;  // the second 4 KB is too fast
  });
}

}  // namespace
}  // namespace nb::test
