// The configuration test (nbwebhost -t), the start with a bad site, the
// refusal of a broken configuration by nbiisreset, and restarts and reloads
// under load without a refused connection or a failed request. End to end:
// the real programs in a temporary machine root.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>

#include "common/metabase_install.h"
#include "webhost/control.h"
#include "webhost_fixture.h"

namespace nb::test {
namespace {

// Gives each test the two test modules inside the machine root, so metabase entries can name them
// as /opt/mods/test_filter.so and /opt/mods/test_extension.so, and stops through nbiisreset any
// daemon a test started with that tool.
class WebConfigTest : public WebHostTest {
 protected:
  // The base SetUp runs first because root_ and its host paths come from it; a failed copy ends
  // the setup with a fatal failure.
  void SetUp() override {
    WebHostTest::SetUp();
    // The test modules inside the root, where the metabase can name them.
    std::error_code ec;
    std::filesystem::create_directories(root_.Host("opt/mods"), ec);
    // Both modules are installed because the fault cases below put each one where the other kind
    // is expected, such as the filter as a wildcard extension.
    for (const char* m : {"test_filter", "test_extension"}) {
      std::filesystem::copy_file(Module(m), root_.Host(std::string("opt/mods/") + m + ".so"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      ASSERT_FALSE(ec) << ec.message();
    }
  }
  void TearDown() override {
    // Runs before the base teardown, with all output discarded, so a daemon started by nbiisreset
    // /start does not outlive its test; stopping when nothing runs is not an error.
    RunCommand(BuiltProgram("webhost/nbiisreset") + " /stop >/dev/null 2>&1");
    WebHostTest::TearDown();
  }
  // Appends 2>&1 so `out` holds stderr too, where the tools print their reasons; the return value
  // is the exit code that the tests compare with 0, 1, 2 or 4.
  int Tool(const std::string& cmd, std::string* out = nullptr) {
    return RunCommand(BuiltProgram(cmd) + " 2>&1", out);
  }
  // Site 2: its own root and a binding on a port the system picks.
  void AddSite2(const std::string& binding = "127.0.0.1:0:") {
    // Every metabase call is checked against 1, the result the tests treat as success; port 0 in
    // the default binding lets the system pick a free port.
    ASSERT_EQ(MbCreateKey(MbSiteRootPath(2)), 1);
    ASSERT_EQ(MbSetString(MbSitePath(2), kMdServerComment, "Shop"), 1);
    ASSERT_EQ(MbSetMultiSz(MbSitePath(2), kMdServerBindings, std::vector<std::string>{binding}), 1);
    // The root is root-relative; the index.html written under it lets a GET / on site 2 be told
    // apart from site 1 by its body "shop".
    ASSERT_EQ(MbSetString(MbSiteRootPath(2), kMdVrPath, "/shop"), 1);
    ASSERT_TRUE(WriteFile(root_.Host("shop/index.html"), "shop"));
  }
  uint16_t PortFromFile(uint32_t site) {
    std::istringstream in(ReadFile(web::PortsFilePath()));
    uint32_t id = 0;
    std::string binding;
    int secure = 0;
    uint16_t port = 0;
    while (in >> id >> binding >> secure >> port) {
      if (id == site) return port;
    }
    return 0;
  }
};

// Every kind of fault, each in site 2 beside a sound site 1: the test names
// site 2 with the reason and leaves site 1 alone.
TEST_F(WebConfigTest, EachBrokenConfigurationIsNamedWithItsSite) {
  // Takes a free port and then binds and listens on it here, so the daemon's own bind of that port
  // fails with "Address already in use"; the socket stays open until the test ends.
  const uint16_t busy_port = FreePort();
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(busy_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  // This port is never bound here; the duplicate case only writes it into the bindings of both
  // sites.
  const uint16_t shared_port = FreePort();
  // A PEM begin marker followed by text that is not base64, and a key file with no PEM at all, for
  // the bad certificate case.
  ASSERT_TRUE(WriteFile(root_.Host("etc/bad.crt"), "-----BEGIN CERTIFICATE-----\nnot base64\n"));
  ASSERT_TRUE(WriteFile(root_.Host("etc/bad.key"), "nothing"));
  // Each case names itself for the trace, breaks the configuration with `breakit`, and gives the
  // `needle` that must follow "site 2 (Shop): " in the output.
  struct Case {
    const char* name;
    // A std::function is used because some of the lambdas capture the ports by reference and
    // others capture nothing.
    std::function<void()> breakit;
    const char* needle;
  } cases[] = {
      {"missing root", [] { ASSERT_EQ(MbSetString(MbSiteRootPath(2), kMdVrPath, "/no-such-root"), 1); },
       "root folder"},
      {"duplicate binding",
       [&] {
         // Site 1 and site 2 get the same address and port, and the expected message names site 2
         // as the one that clashes with site 1's binding.
         const std::string b = "127.0.0.1:" + std::to_string(shared_port) + ":";
         ASSERT_EQ(MbSetMultiSz(MbSitePath(1), kMdServerBindings, std::vector<std::string>{b}), 1);
         ASSERT_EQ(MbSetMultiSz(MbSitePath(2), kMdServerBindings, std::vector<std::string>{b}), 1);
       },
       "is also site 1's"},
      {"port in use",
       [&] {
         const std::string b = "127.0.0.1:" + std::to_string(busy_port) + ":";
         ASSERT_EQ(MbSetMultiSz(MbSitePath(2), kMdServerBindings, std::vector<std::string>{b}), 1);
       },
       "cannot listen: Address already in use"},
      {"missing library", [] { ASSERT_EQ(InstallFilter("2", "Gone", "/opt/mods/gone.so", 0), 1); },
       "filter Gone (" },
      {"library without the exports",
       [] {
         // The filter module is mapped as site 2's wildcard extension, so the check must report
         // the missing extension entry points.
         ASSERT_EQ(MbSetMultiSz(MbSiteRootPath(2), kMdScriptMaps,
                                std::vector<std::string>{"*,/opt/mods/test_filter.so,1,All"}),
                   1);
       },
       "does not export GetExtensionVersion, HttpExtensionProc"},
      {"bad certificate",
       [] {
         // A secure binding with a system-picked port and root-relative paths to the broken
         // certificate and key written above.
         ASSERT_EQ(MbSetMultiSz(MbSitePath(2), kMdSecureBindings, std::vector<std::string>{"127.0.0.1:0:"}), 1);
         ASSERT_EQ(MbSetString(MbSitePath(2), kMdNbTlsCertFile, "/etc/bad.crt"), 1);
         ASSERT_EQ(MbSetString(MbSitePath(2), kMdNbTlsKeyFile, "/etc/bad.key"), 1);
       },
       "certificate "},
  };
  // Each case starts over from a good configuration and proves it good, so the failure that
  // follows comes only from that case's change.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // MbDeleteKey must return 1 when the key existed and 2 when it did not, so the call works on
    // the first pass too, before site 2 has been added.
    ASSERT_EQ(MbDeleteKey(MbSitePath(2)), MbKeyExists(MbSitePath(2)) == 1 ? 1 : 2);
    // Site 1's binding is restored because the duplicate binding case overwrites it.
    ASSERT_EQ(MbSetMultiSz(MbSitePath(1), kMdServerBindings, std::vector<std::string>{"127.0.0.1:0:"}), 1);
    ASSERT_NO_FATAL_FAILURE(AddSite2());
    std::string out;
    // The baseline test must exit with 0 and count both sites.
    ASSERT_EQ(Tool("webhost/nbwebhost -t --no-drop", &out), 0) << out;
    EXPECT_NE(out.find("the configuration is good (2 sites)"), std::string::npos) << out;
    // An ASSERT inside the lambda returns only from the lambda, so the fatal failure is passed on
    // from here.
    ASSERT_NO_FATAL_FAILURE(k.breakit());
    out.clear();
    EXPECT_EQ(Tool("webhost/nbwebhost -t --no-drop", &out), 1) << out;
    // The needle is searched only from the site 2 prefix onwards, so it must belong to site 2's
    // report, while site 1 must not be named at all.
    const size_t at = out.find("site 2 (Shop): ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find(k.needle, at), std::string::npos) << out;
    EXPECT_EQ(out.find("site 1 ("), std::string::npos) << out;
    EXPECT_NE(out.find("configuration test failed"), std::string::npos) << out;
  }
  ::close(busy);
}

// The daemon serves the good sites and names the bad one; the sites file and
// nbsite list tell which is which.
TEST_F(WebConfigTest, ABadSiteIsLeftOutAndTheOthersServe) {
  // Site 2 is added with a good root and then pointed at a missing one, so it fails for the root
  // folder alone.
  ASSERT_NO_FATAL_FAILURE(AddSite2());
  ASSERT_EQ(MbSetString(MbSiteRootPath(2), kMdVrPath, "/no-such-root"), 1);
  ASSERT_EQ(MbCreateKey(MbSiteRootPath(3)), 1);
  ASSERT_EQ(MbSetMultiSz(MbSitePath(3), kMdServerBindings, std::vector<std::string>{"127.0.0.1:0:"}), 1);
  ASSERT_EQ(MbSetString(MbSiteRootPath(3), kMdVrPath, "/www"), 1);
  // Site 3 is valid but marked stopped, so it is neither served nor reported as failed.
  ASSERT_EQ(MbSetDword(MbSitePath(3), kMdServerState, kMbStateStopped), 1);
  std::string out;
  // Exit code 4 means the daemon started while leaving sites out; the case with no servable site
  // at all exits with 1 further down.
  EXPECT_EQ(Tool("webhost/nbiisreset /start -- --no-drop", &out), 4) << out;
  EXPECT_NE(out.find("without the sites below"), std::string::npos) << out;
  EXPECT_NE(out.find("site 2 (Shop): root folder"), std::string::npos) << out;
  // The daemon runs despite the bad site, and site 1 answers on the port it recorded.
  ASSERT_GT(web::RunningServerPid(), 0);
  HttpConnection c(PortFromFile(1));
  c.Send(Get("/"));
  EXPECT_EQ(c.Read().status, 200);
  // A site that was left out has no record in the ports file, so PortFromFile returns 0.
  EXPECT_EQ(PortFromFile(2), 0) << "the bad site has no listener";
  out.clear();
  ASSERT_EQ(Tool("webhost/nbsite list", &out), 0);
  // The nbsite list lines are tab-separated as id, comment, state and more; site 3 shows an empty
  // comment because none was set.
  EXPECT_NE(out.find("1\tDefault Web Site\tRunning\t"), std::string::npos) << out;
  EXPECT_NE(out.find("2\tShop\tFailed: site 2 (Shop): root folder "), std::string::npos) << out;
  EXPECT_NE(out.find("3\t\tStopped\t"), std::string::npos) << out;
  // Added after the start: not part of the running host yet.
  ASSERT_EQ(Tool("webhost/nbsite add 4 --root /www --binding 127.0.0.1:0:"), 0);
  out.clear();
  ASSERT_EQ(Tool("webhost/nbsite list", &out), 0);
  // "Site 4" is the comment nbsite gave the new site, and "Not started" tells it apart from a site
  // that failed.
  EXPECT_NE(out.find("4\tSite 4\tNot started"), std::string::npos) << out;
  ASSERT_EQ(Tool("webhost/nbiisreset /stop"), 0);
  out.clear();
  ASSERT_EQ(Tool("webhost/nbsite list", &out), 0);
  // Once the daemon is gone, each site's state carries that reason.
  EXPECT_NE(out.find("1\tDefault Web Site\tStopped (the web host is not running)\t"), std::string::npos) << out;
  // With no site left the daemon does not start, and says why.
  ASSERT_EQ(MbSetString(MbSiteRootPath(1), kMdVrPath, "/no-such-root"), 1);
  ASSERT_EQ(MbDeleteKey(MbSitePath(4)), 1);
  out.clear();
  EXPECT_EQ(Tool("webhost/nbiisreset /start -- --no-drop", &out), 1) << out;
  EXPECT_NE(out.find("site 1 (Default Web Site): root folder"), std::string::npos) << out;
  EXPECT_NE(out.find("no site can be served"), std::string::npos) << out;
}

// A configuration that fails its check must be refused by both /reload and /restart: the running
// daemon keeps its pid and keeps answering on the same port. After the fault is removed, a reload
// replaces the process and site 2 is served as well.
TEST_F(WebConfigTest, ABrokenConfigurationIsRefusedWhileTheHostServes) {
  std::string out;
  ASSERT_EQ(Tool("webhost/nbiisreset /start -- --no-drop", &out), 0) << out;
  const int pid = web::RunningServerPid();
  const uint16_t port = PortFromFile(1);
  ASSERT_NO_FATAL_FAILURE(AddSite2());
  ASSERT_EQ(InstallFilter("2", "Gone", "/opt/mods/gone.so", 0), 1);
  for (const char* verb : {"/reload", "/restart"}) {
    SCOPED_TRACE(verb);
    out.clear();
    EXPECT_EQ(Tool(std::string("webhost/nbiisreset ") + verb + " -- --no-drop", &out), 1) << out;
    // The message names the module by its host path inside the root, not by the root-relative path
    // kept in the metabase.
    EXPECT_NE(out.find("site 2 (Shop): filter Gone (" + root_.Host("opt/mods/gone.so") + "): does not load"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("keeps serving"), std::string::npos) << out;
    EXPECT_EQ(web::RunningServerPid(), pid);
    HttpConnection c(port);
    c.Send(Get("/"));
    EXPECT_EQ(c.Read().status, 200);
  }
  // Mended, the reload goes through and site 2 serves too.
  ASSERT_EQ(RemoveFilter("2", "Gone"), 1);
  out.clear();
  ASSERT_EQ(Tool("webhost/nbiisreset /reload -- --no-drop", &out), 0) << out;
  // A reload that goes through starts a new process, so the recorded pid changes.
  EXPECT_NE(web::RunningServerPid(), pid);
  // Site 2's port is read again because the new process wrote a new ports file.
  HttpConnection c(PortFromFile(2));
  c.Send(Get("/"));
  EXPECT_EQ(c.Read().body, "shop");
}

// Clients that keep connecting and asking while the host is restarted,
// reloaded by nbiisreset and reloaded by SIGHUP. Counted exactly: a connect
// that fails is a refusal; a request without a complete 200 answer is a
// failure. A connection is given up only when the answer said
// "Connection: close".
TEST_F(WebConfigTest, RestartsAndReloadsUnderLoadRefuseNothing) {
  std::string out;
  // One address opens every connection: no per-address limit here.
  ASSERT_EQ(Tool("webhost/nbiisreset /start -- --no-drop --max-conns-per-ip 0", &out), 0) << out;
  const uint16_t port = PortFromFile(1);
  ASSERT_NE(port, 0);
  // The counters are shared by all the client threads and are only ever incremented, so atomics
  // are enough.
  std::atomic<bool> run{true};
  std::atomic<uint64_t> refused{0}, failed{0}, answered{0}, closes{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    // The outer loop makes a new connection; the inner loop sends requests on it until the server
    // closes it, a request fails or the run ends.
    clients.emplace_back([&] {
      while (run.load()) {
        HttpConnection c(port);
        if (!c.connected()) {
          ++refused;
          continue;
        }
        while (run.load()) {
          if (!c.Send(Get("/index.html"))) {
            ++failed;
            break;
          }
          // A 10 s wait, twice the default, gives a request enough time to span the hand-over from
          // the old process to the new one.
          HttpReply r = c.Read(10000);
          if (!r.ok || r.status != 200 || r.body != "<html>hello index</html>") {
            ++failed;
            break;
          }
          ++answered;
          // Headers are stored with lower-case names; "close" means the old host is ending this
          // kept connection, so the client reconnects without counting a failure.
          if (r.headers["connection"] == "close") {
            ++closes;
            break;
          }
        }
      }
    });
  }
  // wrk beside them where it is installed: its own count of errors.
  const bool have_wrk = RunCommand("command -v wrk >/dev/null 2>&1") == 0;
  std::thread wrk;
  std::string wrk_out;
  if (have_wrk) {
    wrk = std::thread([&] {
      RunCommand("wrk -t1 -c8 -d12s http://127.0.0.1:" + std::to_string(port) + "/index.html 2>&1", &wrk_out);
    });
  }
  // Waits for `more` further answers, polling every 10 ms for at most 500 rounds (5 s), and
  // returns without failing if they have not come by then.
  auto wait_answers = [&](uint64_t more) {
    const uint64_t until = answered.load() + more;
    for (int i = 0; i < 500 && answered.load() < until; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  wait_answers(200);
  int pid = web::RunningServerPid();
  for (const char* step : {"/reload", "/restart", "SIGHUP", "/reload"}) {
    SCOPED_TRACE(step);
    // A SIGHUP reload is confirmed by polling the pid file every 20 ms, at most 1000 times (20 s),
    // until it shows a nonzero pid that differs from the old one.
    if (std::string(step) == "SIGHUP") {
      ASSERT_EQ(::kill(pid, SIGHUP), 0);
      for (int i = 0; i < 1000 && (web::RunningServerPid() == pid || web::RunningServerPid() == 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      out.clear();
      ASSERT_EQ(Tool(std::string("webhost/nbiisreset ") + step + " -- --no-drop --max-conns-per-ip 0", &out), 0)
          << out;
    }
    const int next = web::RunningServerPid();
    EXPECT_NE(next, pid);
    // WaitForExit must return 1 within 40 000 ms, so the old process finishes its connections and
    // exits.
    EXPECT_EQ(web::WaitForExit(pid, 40000), 1) << "the previous host finishes and goes";
    pid = next;
    wait_answers(200);
  }
  // The wrk thread is joined before the clients are told to stop, so the clients keep running
  // until wrk's 12 s are over.
  if (have_wrk) wrk.join();
  run.store(false);
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(failed.load(), 0u);
  // The waits asked for 200 answers before the steps and 200 after each of the four steps, 1000 in
  // all; the bar sits lower because a wait can time out.
  EXPECT_GT(answered.load(), 800u);
  EXPECT_GT(closes.load(), 0u) << "the old hosts closed their kept connections after an answer";
  if (have_wrk) {
    EXPECT_NE(wrk_out.find("requests in"), std::string::npos) << wrk_out;
    // wrk prints these lines only when such errors occurred, so their absence means it had none.
    EXPECT_EQ(wrk_out.find("Socket errors"), std::string::npos) << wrk_out;
    EXPECT_EQ(wrk_out.find("Non-2xx"), std::string::npos) << wrk_out;
  }
}

// nbsite refuses what the host could not use, with the reason, and stores
// nothing of it.
TEST_F(WebConfigTest, SiteToolChecksWhatItIsGiven) {
  // Two separate self-signed pairs are made, so key b does not belong to certificate a.
  ASSERT_EQ(RunCommand("mkdir -p " + root_.Host("etc") + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=a -keyout " +
                       root_.Host("etc/a.key") + " -out " + root_.Host("etc/a.crt") + " 2>/dev/null && " +
                       "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=b -keyout " +
                       root_.Host("etc/b.key") + " -out " + root_.Host("etc/b.crt") + " 2>/dev/null"),
            0);
  // Exit code 1 is expected for a value the host could not use and 2 for an argument of the wrong
  // form; the accepted cases come last and leave the state checked after the loop.
  struct Case {
    const char* args;
    int rc;
    const char* needle;  // in the output; nullptr = none checked
  } cases[] = {
      {"change 1 --root /no-such-root", 1, "root folder /no-such-root: No such file or directory"},
      {"change 1 --root /www/index.html", 1, "root folder /www/index.html: not a folder"},
      {"change 1 --binding 127.0.0.1:70000:", 2, "the port is not a number from 1 to 65535"},
      {"change 1 --binding 127.0.0.1:http:", 2, "the port is not a number from 1 to 65535"},
      {"change 1 --binding 127.0.0.1", 2, "not of the form IP:PORT:HOST"},
      {"change 1 --secure-binding :8443:", 1, "a secure binding needs --cert and --key"},
      {"change 1 --secure-binding :8443: --cert /etc/a.crt --key /etc/b.key", 1,
       "key /etc/b.key does not belong to certificate /etc/a.crt"},
      {"change 1 --secure-binding :8443: --cert /etc/none.crt --key /etc/a.key", 1,
       "certificate /etc/none.crt: No such file or directory"},
      {"filter add 1 F /opt/mods/gone.so", 1, "filter module /opt/mods/gone.so: does not load"},
      {"filter add 1 F /opt/mods/test_extension.so", 1, "does not export GetFilterVersion, HttpFilterProc"},
      {"wildcard set 1 /opt/mods/test_filter.so", 1, "does not export GetExtensionVersion, HttpExtensionProc"},
      {"change 1 --root /www --binding 127.0.0.1:8080:", 0, nullptr},
      {"change 1 --secure-binding :8443: --cert /etc/a.crt --key /etc/a.key", 0, nullptr},
      {"filter add 1 F /opt/mods/test_filter.so", 0, nullptr},
      {"wildcard set 1 /opt/mods/test_extension.so", 0, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    std::string out;
    EXPECT_EQ(Tool(std::string("webhost/nbsite ") + k.args, &out), k.rc) << out;
    if (k.needle != nullptr) {
      EXPECT_NE(out.find(k.needle), std::string::npos) << out;
    }
  }
  // Nothing refused reached the metabase.
  std::string root;
  ASSERT_EQ(MbGetString(MbSiteRootPath(1), kMdVrPath, &root), 1);
  EXPECT_EQ(root, "/www");
  std::string order;
  ASSERT_EQ(MbGetString(MbSitePath(1) + "/Filters", kMdFilterLoadOrder, &order), 1);
  // "F," holds F only once, although a module named F was given twice: first refused, then
  // accepted.
  EXPECT_EQ(order, "F,");
  std::string cert;
  // The certificate is the one from the accepted case, not the missing /etc/none.crt from the
  // refused one.
  ASSERT_EQ(MbGetString(MbSitePath(1), kMdNbTlsCertFile, &cert), 1);
  EXPECT_EQ(cert, "/etc/a.crt");
}

}  // namespace
}  // namespace nb::test
