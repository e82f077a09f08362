// KTF's answers and logs as operators' tools read them, end to end: the real
// service, the real web host with KTF, a raw client. The block status option
// in both settings (the page's status on the wire, the access log's line, the
// JSON block log's object).
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_retention.h"
#include "common/product_path.h"
#include "common/service_control.h"
#include "e2e/filter_e2e_fixture.h"

namespace nb {
namespace {

using e2e::FilterE2E;
using e2e::kIisData;
using e2e::kSvc;
using test::HttpConnection;
using test::HttpReply;
using test::Request;

// sc-status of the access-log line whose URI holds `marker`, -1 when none.
int LoggedStatus(const std::string& log, const std::string& marker) {
  size_t at = log.find(marker);
  if (at == std::string::npos) return -1;
  const size_t begin = log.rfind('\n', at) + 1;
  const std::string line = log.substr(begin, log.find('\n', at) - begin);
  std::vector<std::string> f;
  for (size_t i = 0; i < line.size();) {
    const size_t sp = line.find(' ', i);
    f.push_back(line.substr(i, sp == std::string::npos ? std::string::npos : sp - i));
    if (sp == std::string::npos) break;
    i = sp + 1;
  }
  return f.size() > 11 ? std::atoi(f[11].c_str()) : -1;
}

TEST_F(FilterE2E, BlockStatusOptionInBothSettings) {
  ASSERT_TRUE(test::InstallFilterSite(root_));
  // A clean stop marker: the watchdog leaves the service alone until the
  // test starts it, so the not-ready page is seen first.
  Set(kIisData, "NMB_IISDATA_1", 1);
  Set(kIisData, "NMB_IISDATA_2", policy::kNotReadyPage);
  Set(kProductKey, kValueBlockLogJson, 1);
  struct Setting {
    uint32_t option;
    int not_ready, block;
  } settings[] = {{0, 200, 200}, {1, 503, 403}};
  for (const Setting& s : settings) {
    SCOPED_TRACE("BlockPageStatus = " + std::to_string(s.option));
    Set(kProductKey, kValueBlockPageStatus, s.option);
    // No policy section yet: the host starts not ready.
    std::filesystem::remove(root_.Host("dev/shm/Nimbrel_Internal_PNS/Nimbrel_Internal_KTFS_PSCMN_1"));
    ASSERT_TRUE(host_.Start());
    const std::string tag = "opt" + std::to_string(s.option);
    {
      HttpConnection c(host_.Port());
      c.Send(Request("GET", "/index.html?not-ready-" + tag));
      HttpReply r = c.Read();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, s.not_ready);
      EXPECT_NE(r.body.find("Web firewall is not ready"), std::string::npos) << r.body;
    }
    StartService();
    // The watchdog attaches to the new section within a second; wait
    // (bounded) until blocks are judged.
    for (int i = 0; i < 50; ++i) {
      HttpConnection probe(host_.Port());
      probe.Send(Request("GET", "/index.html?probe=1'"));
      const HttpReply pr = probe.Read();
      if (e2e::IsBlockPage(pr) && pr.body.find("not ready") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
      // The default policy keeps the connection after a block page; the
      // next request on it is served as usual.
      HttpConnection c(host_.Port());
      c.Send(Request("GET", "/index.html?blocked-" + tag + "=1'"));
      HttpReply r = c.Read();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, s.block);
      EXPECT_TRUE(e2e::IsBlockPage(r) && r.body.find("not ready") == std::string::npos) << r.body;
      c.Send(Request("GET", "/index.html?clean-" + tag));
      HttpReply next = c.Read();
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, e2e::kIndex);
    }
    ASSERT_EQ(WaitForLines("blocked-" + tag, 1), 1u);
    EXPECT_TRUE(host_.Stop());
    ASSERT_EQ(ControlServiceAndWait(kSvc, 5000, 0, 133), kServiceDone);

    // The access log says what the client received.
    std::string log;
    test::RunCommand("cat " + root_.Host("var/log/nbwebhost") + "/W3SVC*/ex*.log", &log);
    EXPECT_EQ(LoggedStatus(log, "not-ready-" + tag), s.not_ready) << log;
    EXPECT_EQ(LoggedStatus(log, "blocked-" + tag), s.block) << log;
    EXPECT_EQ(LoggedStatus(log, "clean-" + tag), 200) << log;
  }
  // Every JSON line parses, and the block's says which page status went out.
  const std::string script =
      "import glob, json, sys\n"
      "for f in glob.glob(sys.argv[1] + '*.json'):\n"
      "    for raw in open(f, 'rb').read().split(b'\\n')[:-1]:\n"
      "        o = json.loads(raw.decode('utf-8', 'strict'))\n"
      "        print(o['url'], o['family'], o['action'], o['status'], o['matched'])\n";
  ASSERT_TRUE(test::WriteFile(root_.Host("parse.py"), script));
  std::string out;
  ASSERT_EQ(test::RunCommand("python3 " + root_.Host("parse.py") + " " + LogDir() + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("/index.html?blocked-opt0=1' URL\\ParaURL page 200 '"), std::string::npos) << out;
  EXPECT_NE(out.find("/index.html?blocked-opt1=1' URL\\ParaURL page 403 '"), std::string::npos) << out;
}

}  // namespace
}  // namespace nb
