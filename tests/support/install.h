// Lays out an installed product in a test's machine root the way Setup will:
// the default registry tree, the install folder, and the programs copied in.
#pragma once

#include <cstdint>
#include <string>

#include "support/temp_root.h"

namespace nb::test {

// The administrator's password of the default tree.
inline constexpr char kFactoryAdminPassword[] = "tulip-70412";

// Writes the default tree, creates /opt/NBWSS3/ with its PS/Product_Log and
// KTFS folders. Returns false (with a test failure recorded) on error.
bool InstallDefaultTree(const TempRoot& root);

// Copies a built program (path relative to the build tree) into the install
// folder under `name` and returns its root-relative path ("/opt/NBWSS3/<name>").
std::string InstallProgram(const TempRoot& root, const std::string& built, const std::string& name);

// Installs the service program and creates the NMB_KTFS service record.
bool InstallService(const TempRoot& root);

// The port the management server writes once it listens; waits (bounded)
// for it, 0 when it never appears.
uint16_t WaitForMgmtPort(int timeout_ms = 15000);

// Runs the built ktfs-cli as `ktfs-cli -p '<password>' <args>` with its
// standard error joined to its output; returns its exit status, its output
// in *out (replaced).
int RunKtfsCli(const std::string& args, std::string* out, const std::string& password = kFactoryAdminPassword);

}  // namespace nb::test
