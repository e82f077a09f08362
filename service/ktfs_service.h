// The management service process: process entry, service main, the control
// handler and the background threads.
#pragma once

#include <cstdint>

namespace nb::service {

inline constexpr char kServiceName[] = "NMB_KTFS";
// The product's own stop control, sent by Setup and Uninstall.
inline constexpr uint32_t kControlProductStop = 133;
inline constexpr uint32_t kControlNoAction = 130;

// The whole program: start checks, then the control dispatcher. Returns the
// process exit code.
int KtfsProcessEntry(int argc, char** argv);

}  // namespace nb::service
