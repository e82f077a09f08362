// Lays out an installed product in a test's machine root the way Setup will:
// the default registry tree, the install folder, and the programs copied in.
#pragma once

#include <string>

#include "support/temp_root.h"

namespace nb::test {

// Writes the default tree, creates /opt/NBWSS3/ with its PS/Product_Log and
// KTFS folders. Returns false (with a test failure recorded) on error.
bool InstallDefaultTree(const TempRoot& root);

// Copies a built program (path relative to the build tree) into the install
// folder under `name` and returns its root-relative path ("/opt/NBWSS3/<name>").
std::string InstallProgram(const TempRoot& root, const std::string& built, const std::string& name);

// Installs the service program and creates the NMB_KTFS service record.
bool InstallService(const TempRoot& root);

}  // namespace nb::test
