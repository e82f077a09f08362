// The privilege URL of the demo's default Global policy ("/WebResource.axd")
// end to end: a URL that starts like it but climbs out of it is answered as
// the path the host would serve is answered when asked for directly, however
// the climb is written; the privilege URL itself keeps its exemption.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/url_path.h"
#include "e2e/filter_e2e_fixture.h"
#include "support/install.h"
#include "support/webhost_run.h"

namespace nb::e2e {
namespace {

using test::HttpReply;
using test::Request;

constexpr char kSecret[] = "DB_PASSWORD=e2e-secret";
constexpr char kAxd[] = "axd resource";

enum Expect {
  kBlocked,    // KTF's block page
  kRefused,    // the host's own error, before any filter
  kServedAxd,  // the privilege URL's file, exempt from the query keywords
};

constexpr char kPathKeyword[] = "Non-parametric part of the URL contains a banned keyword:";
constexpr char kQueryKeyword[] = "Parametric part of the URL contains a banned keyword:";

struct Case {
  std::string target;
  Expect expect;
  const char* reason = nullptr;  // the block-log line's reason (a blocked case)
};

class ServedPathE2E : public FilterE2E {
 protected:
  HttpReply Get(const std::string& target) { return Ask(Request("GET", target)); }
  // The reason of the block-log line of a request for `target` (the URL as
  // sent), or "".
  std::string LineFor(const std::string& target) {
    const std::string needle = " IP: 127.0.0.1 -> GET 127.0.0.1" + target + "\r\n";
    if (WaitForLines(needle, 1) == 0) return "";
    const std::string all = AllLogs();
    const size_t at = all.find(needle);
    const size_t tab = all.rfind('\t', at);  // after the time stamp
    return tab == std::string::npos ? "" : all.substr(tab + 1, at - tab - 1);
  }
};

TEST_F(ServedPathE2E, PrivilegeUrlClimbsAreJudgedAsTheServedPath) {
  ASSERT_TRUE(test::InstallFilterSite(root_));
  ASSERT_TRUE(test::WriteFile(root_.Host("www/.env"), std::string(kSecret) + "\n"));
  ASSERT_TRUE(test::WriteFile(root_.Host("www/WebResource.axd"), kAxd));
  StartService();
  ASSERT_TRUE(host_.Start());

  const std::string sqli = "?id=1'+union+select+1";
  const std::vector<Case> cases = {
      {"/WebResource.axd/../.env", kBlocked, kPathKeyword},
      {"/WebResource.axd/%2e%2e/.env", kBlocked, kPathKeyword},
      {"/WebResource.axd/%2E%2E/.env", kBlocked, kPathKeyword},
      {"/WebResource.axd/.%2e/.env", kBlocked, kPathKeyword},
      {"/WebResource.axd\\..\\.env", kBlocked, kPathKeyword},
      {"/WebResource.axd/..\\.env", kBlocked, kPathKeyword},
      {"/WebResource.axd//..//.env", kBlocked, kPathKeyword},
      {"/WebResource.axd/./../.env", kBlocked, kPathKeyword},
      {"/WEBRESOURCE.AXD/../.env", kBlocked, kPathKeyword},
      {"/webresource.axd/%2e%2e/.env", kBlocked, kPathKeyword},
      {"/WebResource.axd;/../.env", kBlocked, kPathKeyword},
      {"/WebResource.axd/..;/.env", kBlocked, kPathKeyword},  // a name here, a climb to some back ends
      {"/WebResource.axd%2f..%2f.env", kRefused},
      {"/WebResource.axd/..%2f.env", kRefused},
      {"/WebResource.axd%5c..%5c.env", kRefused},
      {"/WebResource.axd/../index.html" + sqli, kBlocked, kQueryKeyword},
      {"/WebResource.axd/%2e%2e/index.html" + sqli, kBlocked, kQueryKeyword},
      {"/WebResource.axd\\..\\index.html" + sqli, kBlocked, kQueryKeyword},
      {"/WEBRESOURCE.AXD/../index.html" + sqli, kBlocked, kQueryKeyword},
      {"/WebResource.axd;/../index.html" + sqli, kBlocked, kQueryKeyword},
      {"/WebResource.axd//..//index.html" + sqli, kBlocked, kQueryKeyword},
      // The privilege URL keeps its exemption, also when written another way.
      {"/WebResource.axd", kServedAxd},
      {"/WebResource.axd" + sqli, kServedAxd},
      {"/x/../WebResource.axd" + sqli, kServedAxd},
      {"/x/%2e%2e/WebResource.axd" + sqli, kServedAxd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply r = Get(c.target);
    ASSERT_NE(r.status, 0) << "no answer";
    EXPECT_EQ(r.body.find("DB_PASSWORD"), std::string::npos) << "the .env file was served";
    switch (c.expect) {
      case kBlocked:
        EXPECT_TRUE(IsBlockPage(r)) << r.status << "\n" << r.body.substr(0, 200);
        // By the URL checks on the served path, logged with the URL as sent.
        EXPECT_EQ(LineFor(c.target).find(c.reason), 0u) << AllLogs();
        break;
      case kRefused:
        EXPECT_GE(r.status, 400);
        EXPECT_FALSE(IsBlockPage(r));
        break;
      case kServedAxd:
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kAxd);
        break;
    }
    // The same answer as the path the host serves gets when asked for
    // directly (a "..;" segment: the stricter of the two readings).
    const size_t q = c.target.find('?');
    std::string decoded;
    std::string served;
    if (c.expect == kRefused || c.target.find("..;") != std::string::npos ||
        PercentDecodePath(c.target.substr(0, q), &decoded) != 1 || NormalizePath(decoded, &served) != 1) {
      continue;
    }
    const HttpReply direct = Get(served + (q == std::string::npos ? "" : c.target.substr(q)));
    EXPECT_EQ(r.status, direct.status) << served;
    EXPECT_EQ(IsBlockPage(r), IsBlockPage(direct)) << served;
    if (!IsBlockPage(direct)) {
      EXPECT_EQ(r.body, direct.body) << served;
    }
  }
  // The direct requests themselves: the .env file is a banned path ("/.")
  // and the query keyword stops the injection.
  EXPECT_TRUE(IsBlockPage(Get("/.env")));
  EXPECT_TRUE(IsBlockPage(Get("/index.html" + sqli)));
  EXPECT_TRUE(host_.Alive());
}

}  // namespace
}  // namespace nb::e2e
