// Management-protocol throughput against the real service: policy "get"
// requests per second over one logged-in connection (request 3203 on Global),
// and complete logins per second (connect, challenge exchange, close). Run by
// hand: it installs KTFSSvc and KTF_MDL.so from the build tree into a
// temporary machine root and starts the service on a free port on 127.0.0.1,
// or measures a running server given with --server HOST:PORT --password P.
// Targets: 2000 requests/s and 200 logins/s.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/machine_root.h"
#include "common/service_control.h"
#include "netmodule/mgmt_client.h"
#include "policy/policy_tree.h"

using nb::policy::WriteDefaultTree;

using nb::netmod::kLoginAdministrator;
using nb::netmod::kWordScope;
using nb::netmod::MgmtClient;
using nb::netmod::ServiceRequest;

namespace {

using namespace nb;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Resolves the running binary through /proc/self/exe and returns the directory two levels above
// it, which holds the service directory. For example, /x/build/bench/mgmt_bench gives /x/build. If
// the link cannot be read, it falls back to the current directory.
std::string BuildDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().parent_path().string();
}

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Installs and starts the service in a fresh machine root; returns its port.
uint16_t StartLocalService(const std::string& root) {
  ::setenv("NBWSS3_ROOT", root.c_str(), 1);
  ::setenv("NBWSS3_MGMT_PORT", "0", 1);
  ::setenv("NBWSS3_MGMT_BIND", "127.0.0.1", 1);
  // Errors from creating the directories are not checked here. A failure shows up later, when the
  // default tree or the copies fail.
  std::error_code ec;
  fs::create_directories(root + "opt/NBWSS3/PS/Product_Log", ec);
  fs::create_directories(root + "opt/NBWSS3/KTFS", ec);
  // The default policy tree has to exist under the new root before the service starts. Any result
  // but 1 returns port 0, which main reports as a failed start.
  if (WriteDefaultTree() != 1) return 0;
  // Both files are copied from the build tree's service directory into the root. The first failed
  // copy ends setup with port 0.
  for (const char* f : {"KTFSSvc", "KTF_MDL.so"}) {
    fs::copy_file(BuildDir() + "/service/" + f, root + "opt/NBWSS3/" + f, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "cannot install %s: %s\n", f, ec.message().c_str());
      return 0;
    }
  }
  ServiceConfig c;
  c.image_path = "/opt/NBWSS3/KTFSSvc";
  c.display_name = "Nimbrel Web Application Firewall Service";
  // Registers the service with its image inside the root and waits up to 15000 ms for it to run.
  if (ServiceCreate("NMB_KTFS", c) != 1 || StartServiceAndWait("NMB_KTFS", 15000) != kServiceDone) return 0;
  // With NBWSS3_MGMT_PORT set to 0 the port is read back from mgmt.port in the run directory. This
  // polls the file 750 times, 20 ms apart (about 15 s), and gives 0 if no positive number appears.
  for (int i = 0; i < 750; ++i) {
    std::ifstream f(ServiceRunDir() + "/mgmt.port");
    int port = 0;
    if (f >> port && port > 0) return static_cast<uint16_t>(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string password = "tulip-70412";
  int requests = 20000, logins = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--server") {
      host = v.substr(0, v.rfind(':'));
      port = static_cast<uint16_t>(std::atoi(v.substr(v.rfind(':') + 1).c_str()));
    } else if (a == "--password") {
      password = v;
    } else if (a == "--requests") {
      requests = std::atoi(v.c_str());
    } else if (a == "--logins") {
      logins = std::atoi(v.c_str());
    }
  }
  std::string root;
  // Without a usable --server port, a fresh service is installed under /tmp. root stays empty when
  // measuring a running server, and that later decides whether anything is stopped.
  if (port == 0) {
    char tmpl[] = "/tmp/mgmt_bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    root = std::string(tmpl) + "/";
    port = StartLocalService(root);
    if (port == 0) {
      std::fprintf(stderr, "the service did not start\n");
      return 1;
    }
  }

  int rc = 0;
  MgmtClient c;
  int reason = 0;
  if (c.Connect(host, port) != 1 || c.Login("admin", password, kLoginAdministrator, &reason) != 1) {
    std::fprintf(stderr, "login failed (%d): %s\n", reason, c.error().c_str());
    rc = 1;
  } else {
    auto t0 = Clock::now();
    int ok = 0;
    // All requests share the one logged-in connection. Only a call returning 1 with result 1
    // counts as succeeded, but the rate divides every request by the elapsed time.
    for (int i = 0; i < requests; ++i) {
      ServiceRequest r(3203);
      r.SetText(kWordScope, "Global");
      int result = 0;
      if (c.Request(&r, &result) == 1 && result == 1) ++ok;
    }
    double s = Seconds(t0);
    std::printf("policy get (3203 Global): %d requests, %d succeeded, %.2f s, %.0f requests/s (target 2000)\n",
                requests, ok, s, requests / s);

    t0 = Clock::now();
    ok = 0;
    // Each attempt uses its own client, which goes out of scope at the end of the iteration, so
    // every login pays for a full connect.
    for (int i = 0; i < logins; ++i) {
      MgmtClient l;
      if (l.Connect(host, port) == 1 && l.Login("admin", password, kLoginAdministrator, &reason, false) == 1) ++ok;
    }
    s = Seconds(t0);
    std::printf("logins: %d attempts, %d succeeded, %.2f s, %.0f logins/s (target 200)\n", logins, ok, s,
                logins / s);
  }

  // Only a locally started service is torn down. If the stop request does not finish within 5000
  // ms, its process is killed before the temporary root is removed.
  if (!root.empty()) {
    if (ControlServiceAndWait("NMB_KTFS", 5000, 0, 133) != kServiceDone) {
      if (pid_t pid = ServiceProcessId("NMB_KTFS"); pid > 0) ::kill(pid, SIGKILL);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
