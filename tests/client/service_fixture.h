// The real management service for the client's end-to-end tests: the
// product installed into the current machine root with two web sites, the
// service started and its management port found (with a bound).
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/machine_root.h"
#include "common/service_control.h"
#include "support/install.h"
#include "support/temp_root.h"

namespace nb::client {

// Installs the product with two web sites into `root` (the current machine
// root) and starts the service; `*port` is where it listens.
inline bool StartService(const test::TempRoot& root, uint16_t* port) {
  if (!test::InstallDefaultTree(root) || !test::InstallService(root)) return false;
  test::InstallProgram(root, "service/KTF_MDL.so", "KTF_MDL.so");
  const std::string site = test::BuiltProgram("webhost/nbsite");
  if (test::RunCommand(site + " list >/dev/null") != 0 ||
      test::RunCommand(site + " add 2 --name Shop --root /www/shop --binding 127.0.0.1:8082: >/dev/null") != 0) {
    return false;
  }
  if (StartServiceAndWait("NMB_KTFS", 15000) != kServiceDone) return false;
  *port = 0;
  for (int i = 0; i < 750 && *port == 0; ++i) {
    *port = static_cast<uint16_t>(std::atoi(test::ReadFile(ServiceRunDir() + "/mgmt.port").c_str()));
    if (*port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *port != 0;
}

inline void StopService() {
  if (const pid_t pid = ServiceProcessId("NMB_KTFS"); pid > 0) ::kill(pid, SIGCONT);
  if (ControlServiceAndWait("NMB_KTFS", 5000, 0, 133) != kServiceDone) {
    if (const pid_t pid = ServiceProcessId("NMB_KTFS"); pid > 0) ::kill(pid, SIGKILL);
  }
}

}  // namespace nb::client
