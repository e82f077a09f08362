/*
 * Builds an installed product inside a test's machine root. InstallDefaultTree makes the product
 * folders, writes the default registry tree and turns both metrics listeners off. InstallProgram
 * copies a built binary into /opt/NBWSS3, and InstallService uses it to register the NMB_KTFS
 * service. WaitForMgmtPort polls the port file the management server writes, and RunKtfsCli drives
 * the built command-line client. Errors are recorded as gtest failures and reported through the
 * return value.
 */
#include "support/install.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/machine_root.h"
#include "common/metrics_http.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "common/service_control.h"
#include "policy/policy_tree.h"

namespace nb::test {

using policy::WriteDefaultTree;

bool InstallDefaultTree(const TempRoot& root) {
  std::error_code ec;
  for (const char* dir : {"opt/NBWSS3/PS/Product_Log", "opt/NBWSS3/KTFS"}) {
    // create_directories also makes the missing NBWSS3 and PS parents, and an existing folder is
    // not an error.
    std::filesystem::create_directories(root.Host(dir), ec);
    if (ec) {
      ADD_FAILURE() << "cannot create " << dir << ": " << ec.message();
      return false;
    }
  }
  if (WriteDefaultTree() != 1) {
    ADD_FAILURE() << "WriteDefaultTree failed";
    return false;
  }
  // The default tree serves the metrics on fixed ports; tests run side by
  // side, so each test that wants them names a port of its own.
  for (const char* name : {metrics::kValueWebMetricsListen, metrics::kValueServiceMetricsListen}) {
    // Writing "0" under the product key replaces the fixed ports the default tree just wrote, so
    // the tree must be written before this loop.
    if (RegWriteString(kProductKey, name, "0") != 1) {
      ADD_FAILURE() << "cannot switch the metrics off: " << name;
      return false;
    }
  }
  return true;
}

std::string InstallProgram(const TempRoot& root, const std::string& built, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(root.Host("opt/NBWSS3"), ec);
  std::filesystem::copy_file(BuiltProgram(built), root.Host("opt/NBWSS3/" + name),
                             std::filesystem::copy_options::overwrite_existing, ec);
  // The same root-relative path is returned whether or not the copy worked, so a caller learns of
  // a failure only through the recorded test failure.
  if (ec) ADD_FAILURE() << "cannot install " << built << ": " << ec.message();
  return "/opt/NBWSS3/" + name;
}

bool InstallService(const TempRoot& root) {
  ServiceConfig c;
  c.image_path = InstallProgram(root, "service/KTFSSvc", "KTFSSvc");
  c.display_name = "Nimbrel Web Application Firewall Service";
  c.start_type = SERVICE_AUTO_START;
  if (ServiceCreate("NMB_KTFS", c) != 1) {
    ADD_FAILURE() << "cannot create the NMB_KTFS service";
    return false;
  }
  return true;
}

uint16_t WaitForMgmtPort(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // ReadFile gives an empty string for a missing file, and atoi turns that into 0, so the loop
    // keeps polling every 20 ms until a port in 1..65535 appears or the deadline passes.
    const int port = std::atoi(ReadFile(ServiceRunDir() + "/mgmt.port").c_str());
    if (port > 0 && port <= 65535) return static_cast<uint16_t>(port);
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int RunKtfsCli(const std::string& args, std::string* out, const std::string& password) {
  out->clear();
  // The password is put inside single quotes for the shell, and 2>&1 sends the client's errors
  // into *out as well.
  return RunCommand(BuiltProgram("netmodule/ktfs-cli") + " -p '" + password + "' " + args + " 2>&1", out);
}

}  // namespace nb::test
