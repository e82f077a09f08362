// The web host's metrics end to end: the real service, the real web host
// with KTF, a raw client. Scraped before and after known traffic (clean
// requests, a 404, blocks of several policy families, a graceful reload);
// every counter must move by exactly what was sent. The exposition itself
// is checked by Prometheus's own parser when promtool is installed.
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/machine_root.h"
#include "common/metrics_http.h"
#include "common/product_path.h"
#include "e2e/filter_e2e_fixture.h"

namespace nb {
namespace {

using e2e::FilterE2E;
using test::HttpConnection;
using test::HttpReply;
using test::Request;

// One scrape: GET /metrics on its own connection; the body, "" on failure.
std::string Scrape(uint16_t port, int* status = nullptr) {
  HttpConnection c(port);
  if (!c.connected()) return "";
  c.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const HttpReply r = c.Read(8000);
  if (status != nullptr) *status = r.status;
  return r.ok && r.status == 200 ? r.body : "";
}

// "name{labels}" -> value, for every sample line.
using Samples = std::map<std::string, double>;
Samples Parse(const std::string& text) {
  Samples out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

double Get(const Samples& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? 0.0 : it->second;
}

// A request is counted as its end-of-request notification ends, which can
// be a moment after a filter's page reached the client: scrapes until
// `key` has reached `at_least` and two scrapes in a row agree (bounded).
Samples ScrapeSettled(uint16_t port, const std::string& key, double at_least) {
  Samples last;
  for (int i = 0; i < 150; ++i) {
    Samples now = Parse(Scrape(port));
    if (Get(now, key) >= at_least && now == last) return now;
    last = std::move(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return last;
}

// Bytes of an answer as they came over the wire (no chunked answers here).
size_t WireBytes(const HttpReply& r) { return r.head.size() + 2 + r.body.size(); }

// What the test sent and what it expects to see counted.
struct Sent {
  std::map<std::string, double> by_class;  // "2xx" -> requests
  double request_bytes = 0;
  double response_bytes = 0;
  double requests = 0;
  double connections = 0;
  std::map<std::string, double> blocks;  // family -> page blocks
};

class MetricsE2E : public FilterE2E {
 protected:
  void SetUp() override {
    FilterE2E::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::InstallFilterSite(root_));
    // A 404 reaches the client as a 404 (the default policy answers error
    // statuses with a block page of its own).
    Set(e2e::GlobalKey("Response\\Status"), "Flag", 0);
    metrics_port_ = test::FreePort();
    SetSz(kProductKey, metrics::kValueWebMetricsListen, "127.0.0.1:" + std::to_string(metrics_port_));
    service_metrics_port_ = test::FreePort();
    SetSz(kProductKey, metrics::kValueServiceMetricsListen, "127.0.0.1:" + std::to_string(service_metrics_port_));
    StartService();
  }
  void TearDown() override {
    // A host of our own first: nbiisreset would wait for a child of ours
    // that nobody reaps.
    EXPECT_TRUE(host_.Stop());
    test::RunCommand(test::BuiltProgram("webhost/nbiisreset") + " /stop >/dev/null 2>&1");
    FilterE2E::TearDown();
  }
  int Tool(const std::string& cmd, std::string* out) { return test::RunCommand(test::BuiltProgram(cmd) + " 2>&1", out); }
  uint16_t SitePort() {
    std::istringstream in(test::ReadFile(ServiceRunDir() + "/webhost/nbwebhost.ports"));
    uint32_t id = 0;
    std::string binding;
    int secure = 0;
    uint16_t port = 0;
    while (in >> id >> binding >> secure >> port) {
      if (id == 1) return port;
    }
    return 0;
  }
  // Waits (bounded) until KTF judges requests by the published policy.
  void WaitForBlocks(uint16_t port) {
    for (int i = 0; i < 100; ++i) {
      HttpConnection c(port);
      c.Send(Request("GET", "/index.html?probe=1'"));
      const HttpReply r = c.Read();
      if (e2e::IsBlockPage(r) && r.body.find("not ready") == std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "KTF never blocked";
  }
  // One request on a connection of its own, counted into `sent`.
  HttpReply Send(uint16_t port, const std::string& request, Sent* sent) {
    HttpConnection c(port);
    EXPECT_TRUE(c.Send(request));
    HttpReply r = c.Read();
    EXPECT_TRUE(r.ok) << request;
    sent->connections += 1;
    sent->requests += 1;
    sent->request_bytes += static_cast<double>(request.size());
    sent->response_bytes += static_cast<double>(WireBytes(r));
    sent->by_class[std::to_string(r.status / 100) + "xx"] += 1;
    return r;
  }
  // The traffic of one round: clean requests, a 404, a block of each family.
  Sent Traffic(uint16_t port, const std::string& tag) {
    Sent sent;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Send(port, Request("GET", "/index.html?clean=" + tag + std::to_string(i)), &sent).status, 200);
    }
    EXPECT_EQ(Send(port, Request("GET", "/missing-" + tag + ".html"), &sent).status, 404);
    struct Attack {
      const char* family;
      std::string request;
    } attacks[] = {
        {"URL\\ParaURL", Request("GET", "/index.html?id=" + tag + "'")},
        {"URL\\NonParaURL", Request("GET", "/index.html;" + tag)},
        {"URL\\URLLength", Request("GET", "/" + std::string(300, 'a') + tag)},
        {"HTTP", Request("DELETE", "/index.html?" + tag)},
    };
    for (const Attack& a : attacks) {
      SCOPED_TRACE(a.family);
      const HttpReply r = Send(port, a.request, &sent);
      EXPECT_TRUE(e2e::IsBlockPage(r)) << r.head << r.body;
      sent.blocks[a.family] += 1;
    }
    return sent;
  }
  // Every counter moved by exactly what `sent` says between the scrapes.
  void ExpectMoved(const Samples& before, const Samples& after, const Sent& sent) {
    auto delta = [&](const std::string& key) { return Get(after, key) - Get(before, key); };
    for (const char* cls : {"1xx", "2xx", "3xx", "4xx", "5xx", "other"}) {
      const auto it = sent.by_class.find(cls);
      EXPECT_EQ(delta(std::string("nbwebhost_requests_total{site=\"1\",code=\"") + cls + "\"}"),
                it == sent.by_class.end() ? 0.0 : it->second)
          << cls;
    }
    EXPECT_EQ(delta("nbwebhost_request_duration_seconds_count{site=\"1\"}"), sent.requests);
    EXPECT_EQ(delta("nbwebhost_request_duration_seconds_bucket{site=\"1\",le=\"+Inf\"}"), sent.requests);
    EXPECT_GT(delta("nbwebhost_request_duration_seconds_sum{site=\"1\"}"), 0.0);
    EXPECT_EQ(delta("nbwebhost_request_bytes_total{site=\"1\"}"), sent.request_bytes);
    EXPECT_EQ(delta("nbwebhost_response_bytes_total{site=\"1\"}"), sent.response_bytes);
    EXPECT_EQ(delta("nbwebhost_connections_accepted_total"), sent.connections);
    double blocks = 0;
    for (const auto& [family, n] : sent.blocks) {
      EXPECT_EQ(delta("nbwebhost_blocks_total{site=\"1\",family=\"" + metrics::EscapeLabel(family) +
                      "\",action=\"page\"}"),
                n)
          << family;
      blocks += n;
    }
    // Nothing else was counted as a block.
    double all_before = 0;
    double all_after = 0;
    for (const auto& [k, v] : before) all_before += k.rfind("nbwebhost_blocks_total", 0) == 0 ? v : 0;
    for (const auto& [k, v] : after) all_after += k.rfind("nbwebhost_blocks_total", 0) == 0 ? v : 0;
    EXPECT_EQ(all_after - all_before, blocks);
  }

  uint16_t metrics_port_ = 0;
  uint16_t service_metrics_port_ = 0;
};

constexpr char kCount[] = "nbwebhost_request_duration_seconds_count{site=\"1\"}";

TEST_F(MetricsE2E, CountersMoveByExactlyTheTrafficSentAndSurviveAReload) {
  std::string out;
  ASSERT_EQ(Tool("webhost/nbiisreset /start -- --no-drop", &out), 0) << out;
  const uint16_t port = SitePort();
  ASSERT_NE(port, 0);
  ASSERT_NO_FATAL_FAILURE(WaitForBlocks(port));

  const std::string first = Scrape(metrics_port_);
  ASSERT_FALSE(first.empty()) << "no metrics on port " << metrics_port_;
  const Samples before = ScrapeSettled(metrics_port_, kCount, 1);
  EXPECT_EQ(Get(before, "nbwebhost_up"), 1.0);
  EXPECT_EQ(Get(before, "nbwebhost_site_info{site=\"1\",name=\"Default Web Site\"}"), 1.0) << first;
  EXPECT_GT(Get(before, "nbwebhost_policy_generation"), 0.0) << first;
  EXPECT_EQ(Get(before, "nbwebhost_last_reload_timestamp_seconds"), 0.0);
  const double started = Get(before, "process_start_time_seconds");
  EXPECT_GT(started, 1.6e9);

  const Sent sent = Traffic(port, "a");
  // Two kept connections stay open while the next scrape is taken; the
  // server counts them once it has accepted them (bounded wait).
  HttpConnection idle1(port);
  HttpConnection idle2(port);
  ASSERT_TRUE(idle1.connected() && idle2.connected());
  Samples after;
  for (int i = 0; i < 100; ++i) {
    after = ScrapeSettled(metrics_port_, kCount, Get(before, kCount) + sent.requests);
    if (Get(after, "nbwebhost_connections_open") == 2.0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Get(after, "nbwebhost_connections_open"), 2.0);
  Sent with_idle = sent;
  with_idle.connections += 2;
  ExpectMoved(before, after, with_idle);
  // No request-path label beyond the site: the URLs sent show nowhere.
  EXPECT_EQ(Scrape(metrics_port_).find("missing-a"), std::string::npos);

  // A graceful reload: the listener is handed over, the new host answers
  // the scrapes, and its counters start from zero with its new start time.
  out.clear();
  ASSERT_EQ(Tool("webhost/nbiisreset /reload -- --no-drop", &out), 0) << out;
  Samples reloaded;
  for (int i = 0; i < 100; ++i) {
    reloaded = Parse(Scrape(metrics_port_));
    if (Get(reloaded, "nbwebhost_last_reload_success") == 1.0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Get(reloaded, "nbwebhost_last_reload_success"), 1.0);
  EXPECT_GT(Get(reloaded, "nbwebhost_last_reload_timestamp_seconds"), 1.6e9);
  EXPECT_GE(Get(reloaded, "process_start_time_seconds"), started);
  const uint16_t port2 = SitePort();
  ASSERT_NE(port2, 0);
  ASSERT_NO_FATAL_FAILURE(WaitForBlocks(port2));
  const Samples before2 = ScrapeSettled(metrics_port_, kCount, 1);
  const Sent sent2 = Traffic(port2, "b");
  ExpectMoved(before2, ScrapeSettled(metrics_port_, kCount, Get(before2, kCount) + sent2.requests), sent2);
}

TEST_F(MetricsE2E, OnlyTheMetricsPathIsServed) {
  ASSERT_TRUE(host_.Start());
  int status = 0;
  EXPECT_FALSE(Scrape(metrics_port_, &status).empty());
  EXPECT_EQ(status, 200);
  HttpConnection other(metrics_port_);
  other.Send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.Read().status, 404);
  HttpConnection post(metrics_port_);
  post.Send("POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.Read().status, 405);
  // A client that never finishes its request holds nobody: the next scrape
  // is answered once its exchange time is up.
  HttpConnection stalled(metrics_port_);
  stalled.Send("GET /metr");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Scrape(metrics_port_).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

// Prometheus's own parser on both expositions, after traffic of every kind.
TEST_F(MetricsE2E, ExpositionPassesPromtool) {
  std::string where;
  if (test::RunCommand("command -v promtool", &where) != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/test installs it)";
  }
  ASSERT_TRUE(host_.Start());
  ASSERT_NO_FATAL_FAILURE(WaitForBlocks(host_.Port()));
  Traffic(host_.Port(), "p");
  const std::string text = Scrape(metrics_port_);
  ASSERT_FALSE(text.empty());
  ASSERT_TRUE(test::WriteFile(root_.Host("web.prom"), text));
  std::string out;
  EXPECT_EQ(test::RunCommand("promtool check metrics < " + root_.Host("web.prom") + " 2>&1", &out), 0)
      << out << "\n" << text;
}

// A successor that takes the listeners and then gives up (here: its only
// site's root is gone) leaves the running host serving, and its metrics say
// the reload failed.
TEST_F(MetricsE2E, AReloadWhoseNewHostGivesUpIsShownAsFailed) {
  ASSERT_TRUE(host_.Start());
  const Samples before = Parse(Scrape(metrics_port_));
  EXPECT_EQ(Get(before, "nbwebhost_last_reload_timestamp_seconds"), 0.0);
  std::filesystem::rename(root_.Host("www"), root_.Host("www.away"));
  std::string out;
  EXPECT_NE(test::RunCommand(test::BuiltProgram("webhost/nbwebhost") + " --takeover --no-drop 2>&1", &out), 0) << out;
  std::filesystem::rename(root_.Host("www.away"), root_.Host("www"));
  Samples after;
  for (int i = 0; i < 100; ++i) {
    after = Parse(Scrape(metrics_port_));
    if (Get(after, "nbwebhost_last_reload_timestamp_seconds") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(Get(after, "nbwebhost_last_reload_timestamp_seconds"), 1.6e9);
  EXPECT_EQ(Get(after, "nbwebhost_last_reload_success"), 0.0);
  EXPECT_EQ(Get(after, "process_start_time_seconds"), Get(before, "process_start_time_seconds"));
  HttpConnection c(host_.Port());
  c.Send(Request("GET", "/index.html"));
  EXPECT_EQ(c.Read().status, 200);
}

// The dashboard shipped in docs/ asks only for metrics the programs serve,
// and docs/metrics.md lists every metric they serve.
TEST_F(MetricsE2E, DashboardAndDocsMatchTheExpositions) {
  ASSERT_TRUE(host_.Start());
  ASSERT_NO_FATAL_FAILURE(WaitForBlocks(host_.Port()));
  const std::string text = Scrape(metrics_port_) + Scrape(service_metrics_port_);
  std::set<std::string> families;
  const std::regex type_line("# TYPE ([a-z_]+) ");
  for (std::sregex_iterator it(text.begin(), text.end(), type_line), end; it != end; ++it) families.insert((*it)[1]);
  ASSERT_TRUE(families.count("nbwebhost_blocks_total") && families.count("nbktfs_logins_total")) << text;

  const std::string dashboard = test::ReadFile(std::string(NB_SOURCE_DIR) + "/docs/grafana-dashboard.json");
  ASSERT_FALSE(dashboard.empty());
  const std::regex used("\\b((nbwebhost|nbktfs)_[a-z_]+)");
  size_t asked = 0;
  for (std::sregex_iterator it(dashboard.begin(), dashboard.end(), used), end; it != end; ++it, ++asked) {
    std::string name = (*it)[1];
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string sx(suffix);
      if (name.size() > sx.size() && name.ends_with(sx) && families.count(name.substr(0, name.size() - sx.size()))) {
        name.resize(name.size() - sx.size());
      }
    }
    EXPECT_TRUE(families.count(name)) << "the dashboard asks for " << name << ", which nobody serves";
  }
  EXPECT_GT(asked, 20u);

  const std::string doc = test::ReadFile(std::string(NB_SOURCE_DIR) + "/docs/metrics.md");
  for (const std::string& f : families) {
    EXPECT_NE(doc.find("| `" + f + "` |"), std::string::npos) << f << " is not in docs/metrics.md";
  }
}

}  // namespace
}  // namespace nb
