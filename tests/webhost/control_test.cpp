// The control command and TLS, end to end.
#include <pwd.h>
#include <sys/stat.h>

#include "common/process.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "webhost/control.h"
#include "webhost_fixture.h"

namespace nb::test {
namespace {

// Starts the daemon through nbiisreset rather than the fixture, so TearDown stops it with that
// tool before the base teardown.
class WebControlTest : public WebHostTest {
 protected:
  void TearDown() override {
    RunCommand(BuiltProgram("webhost/nbiisreset") + " /stop");
    WebHostTest::TearDown();
  }
  // Arguments after "--" are passed on to the daemon that nbiisreset starts; 2>&1 puts the tool's
  // messages into `out`.
  int Reset(const std::string& args, std::string* out = nullptr) {
    return RunCommand(BuiltProgram("webhost/nbiisreset") + " " + args + " 2>&1", out);
  }
  // Returns the number after the last space in the ports file; with site 1's single binding that
  // is its port, the last field of its record.
  uint16_t PortFromFile() {
    std::string ports = ReadFile(web::PortsFilePath());
    size_t last_space = ports.rfind(' ');
    return static_cast<uint16_t>(std::atoi(ports.c_str() + last_space + 1));
  }
};

TEST_F(WebControlTest, StopStartAndRestart) {
  std::string out;
  ASSERT_EQ(Reset("/start -- --no-drop", &out), 0) << out;
  int pid1 = web::RunningServerPid();
  ASSERT_GT(pid1, 0);
  {
    HttpConnection c(PortFromFile());
    c.Send(Get("/"));
    EXPECT_EQ(c.Read().status, 200);
  }
  // Starting again leaves the running daemon alone.
  ASSERT_EQ(Reset("/start -- --no-drop"), 0);
  EXPECT_EQ(web::RunningServerPid(), pid1);
  // Without a verb: only the usage, the daemon is left alone.
  EXPECT_EQ(Reset("-- --no-drop", &out), 2);
  EXPECT_NE(out.find("no verb"), std::string::npos) << out;
  EXPECT_EQ(web::RunningServerPid(), pid1);
  // Restart: a new process that serves again.
  ASSERT_EQ(Reset("/restart -- --no-drop", &out), 0) << out;
  int pid2 = web::RunningServerPid();
  ASSERT_GT(pid2, 0);
  EXPECT_NE(pid2, pid1);
  // kill with signal 0 fails for the old pid, so the old process is gone by the time /restart
  // returns.
  EXPECT_NE(::kill(pid1, 0), 0);
  {
    HttpConnection c(PortFromFile());
    c.Send(Get("/"));
    EXPECT_EQ(c.Read().status, 200);
  }
  // After /stop no pid is recorded and the second process is gone as well.
  ASSERT_EQ(Reset("/stop", &out), 0) << out;
  EXPECT_EQ(web::RunningServerPid(), 0);
  EXPECT_NE(::kill(pid2, 0), 0);
  // Stopping what is not running is no error.
  EXPECT_EQ(Reset("/stop"), 0);
}

TEST_F(WebControlTest, RebootIsRefusedOutsideTheRealMachine) {
  // Even with the installation's opt-in a test root is not the machine.
  ASSERT_EQ(RegCreateKey(kProductKey), 1);
  // The registry opt-in is set so that the refusal can come only from the machine root check,
  // which gives exit code 3.
  ASSERT_EQ(RegWriteDword(kProductKey, kMachinePowerValue, 1), 1);
  std::string out;
  EXPECT_EQ(Reset("/reboot", &out), 3);
  EXPECT_NE(out.find("/reboot refused: the machine root is not \"/\""), std::string::npos) << out;
  EXPECT_EQ(Reset("/bogus", &out), 2);
  EXPECT_NE(out.find("unknown verb: /bogus"), std::string::npos) << out;
}

TEST_F(WebControlTest, BindFailureIsReportedAndTheDaemonExits) {
  // Two sites on one port, one of them secure: not possible.
  uint16_t port = FreePort();
  // One address serves as both the plain and the secure binding of site 1, so the start fails and
  // no pid is left behind.
  const std::string b[] = {"127.0.0.1:" + std::to_string(port) + ":"};
  ASSERT_EQ(MbSetMultiSz(MbSitePath(1), kMdServerBindings, b), 1);
  ASSERT_EQ(MbSetMultiSz(MbSitePath(1), kMdSecureBindings, b), 1);
  std::string out;
  EXPECT_NE(Reset("/start -- --no-drop", &out), 0);
  EXPECT_EQ(web::RunningServerPid(), 0);
}

TEST_F(WebHostTest, TlsOnSecureBindings) {
  ASSERT_NO_FATAL_FAILURE(AddTlsBinding());
  Start();
  uint16_t plain = Port(1, 0);
  uint16_t secure = Port(1, 1);
  ASSERT_NE(secure, 0);
  std::string out;
  std::string url = "https://127.0.0.1:" + std::to_string(secure) + "/index.html";
  // curl fetches the URL twice in one run with -k for the self-signed certificate;
  // "%{num_connects}" prints 1 for the first request and 0 for the second, so the TLS connection
  // was kept and reused.
  ASSERT_EQ(RunCommand("curl -sk --max-time 10 -w ' %{http_code} %{num_connects}' " + url + " " + url, &out), 0);
  EXPECT_EQ(out, "<html>hello index</html> 200 1<html>hello index</html> 200 0");
  // Plain HTTP on the secure port is not served; the plain port still is.
  HttpConnection c(secure);
  c.Send(Get("/"));
  // Plain HTTP sent to the TLS port gets no complete answer within 3 s.
  EXPECT_FALSE(c.Read(3000).ok);
  HttpConnection p(plain);
  p.Send(Get("/"));
  EXPECT_EQ(p.Read().status, 200);
}

TEST_F(WebHostTest, SlowBodyOverTlsIsAnswered408) {
  // The cut cancels the TLS read under way; the answer must still go out
  // through the same TLS stream.
  ASSERT_NO_FATAL_FAILURE(AddTlsBinding());
  // The body must arrive at 20 bytes/s or more, measured over 1000 ms windows, with a 20 s overall
  // limit; one byte every 300 ms is about 3 bytes/s, so the rate check cuts the request long
  // before the overall limit.
  Start({"--body-min-rate", "20", "--body-rate-window-ms", "1000", "--body-timeout-ms", "20000"});
  // A TLS client that trickles one body byte per 300 ms for at most 6 s and
  // prints the status it got back and when (ms).
  ASSERT_TRUE(WriteFile(root_.Host("trickle.py"), R"(import socket, ssl, sys, time
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
s.sendall(b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n")
t0 = time.time()
s.settimeout(0.3)
got = b""
while time.time() - t0 < 6:
    try:
        s.sendall(b"t")
        d = s.recv(4096)
        if not d:
            break
        got += d
    except socket.timeout:
        pass
    except OSError:
        break
line = got.split(b"\r\n")[0].split()
print(line[1].decode() if len(line) > 1 else "none", int((time.time() - t0) * 1000))
)"));
  std::string out;
  ASSERT_EQ(RunCommand("python3 " + root_.Host("trickle.py") + " " + std::to_string(Port(1, 1)), &out), 0);
  std::istringstream in(out);
  std::string status;
  int ms = 0;
  in >> status >> ms;
  EXPECT_EQ(status, "408") << out;
  EXPECT_LT(ms, 4000) << out;
  ASSERT_TRUE(Alive());
}

TEST_F(WebHostTest, TlsSitesOnOnePortByName) {
  ASSERT_EQ(RunCommand("mkdir -p " + root_.Host("etc")), 0);
  for (const char* n : {"a", "b"}) {
    std::string cmd = std::string("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=") + n +
                      ".test -keyout " + root_.Host(std::string("etc/") + n + ".key") + " -out " +
                      root_.Host(std::string("etc/") + n + ".crt") + " 2>/dev/null";
    ASSERT_EQ(RunCommand(cmd), 0);
  }
  uint16_t port = FreePort();
  for (uint32_t id : {1u, 2u}) {
    std::string n = id == 1 ? "a" : "b";
    ASSERT_EQ(MbCreateKey(MbSiteRootPath(id)), 1);
    const std::string sb[] = {"127.0.0.1:" + std::to_string(port) + ":" + n + ".test"};
    // The plain bindings are emptied, so each site listens only on the shared secure port.
    ASSERT_EQ(MbSetMultiSz(MbSitePath(id), kMdServerBindings, std::vector<std::string>{}), 1);
    ASSERT_EQ(MbSetMultiSz(MbSitePath(id), kMdSecureBindings, sb), 1);
    ASSERT_EQ(MbSetString(MbSitePath(id), kMdNbTlsCertFile, "/etc/" + n + ".crt"), 1);
    ASSERT_EQ(MbSetString(MbSitePath(id), kMdNbTlsKeyFile, "/etc/" + n + ".key"), 1);
    ASSERT_EQ(MbSetString(MbSiteRootPath(id), kMdVrPath, "/www" + n), 1);
    ASSERT_TRUE(WriteFile(root_.Host("www" + n + "/index.html"), "site " + n));
  }
  Start();
  for (const char* n : {"a", "b"}) {
    SCOPED_TRACE(n);
    std::string host = std::string(n) + ".test";
    std::string out;
    std::string cmd = "curl -svk --max-time 10 --resolve " + host + ":" + std::to_string(port) +
                      ":127.0.0.1 https://" + host + ":" + std::to_string(port) + "/ 2>&1";
    RunCommand(cmd, &out);
    // curl -v prints the subject of the server certificate, and each certificate's CN is its
    // site's host name.
    EXPECT_NE(out.find("subject: CN=" + host), std::string::npos) << out;
    EXPECT_NE(out.find("site " + std::string(n)), std::string::npos);
  }
}

TEST_F(WebHostTest, StartedAsRootItRunsAsTheWorkerUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* pw = ::getpwnam("www-data");
  if (pw == nullptr) GTEST_SKIP() << "no www-data user";
  uid_t worker = pw->pw_uid;
  // The worker user must be able to reach the root and the files under it.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);  // the worker must reach its files
  Start({}, true);
  std::string status = ReadFile("/proc/" + std::to_string(pid_) + "/status");
  // The Uid line of /proc/<pid>/status lists the real, effective, saved and filesystem uid; all
  // four must be the worker's.
  std::string want = "Uid:\t" + std::to_string(worker) + "\t" + std::to_string(worker) + "\t" +
                     std::to_string(worker) + "\t" + std::to_string(worker) + "\n";
  EXPECT_NE(status.find(want), std::string::npos) << status;
  HttpConnection c(Port());
  c.Send(Get("/"));
  EXPECT_EQ(c.Read().status, 200);
}

TEST_F(WebControlTest, UnknownWorkerUserStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string out;
  // The daemon is started as root with an unknown worker user: the start fails, no pid is
  // recorded, and the debug log gives the reason.
  EXPECT_NE(Reset("/start -- --user no-such-user-here", &out), 0);
  EXPECT_EQ(web::RunningServerPid(), 0);
  EXPECT_NE(DebugLog().find("no such user"), std::string::npos);
}

}  // namespace
}  // namespace nb::test
