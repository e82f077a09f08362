// The interface between the management service and the network module it
// loads: the two exports and the structure the start export receives.
// Types only; the standard library and nothing else.
#pragma once

#include <cstdint>

namespace nb::netmod {

struct ServiceRequest;  // the 20-word request record of the management protocol

// The service's request callback: one request in, the result out.
using ServiceRequestCallback = int (*)(ServiceRequest* request);
// The service's error-log function (the error reporter's signature).
using ServiceErrorLogFn = int (*)(uint32_t site_code, int mode, const char* path,
                                  const char* extra) noexcept;

// The end of each login exchange, for the service's metrics: 1 logged in,
// 0 wrong password, 2-9 the refusal reason the client was sent, -2 a login
// message that did not parse, -3 the service's login check failed. Called on the connection's thread; must not
// block.
using LoginOutcomeFn = void (*)(int outcome) noexcept;

// What the start export receives.
struct NetModuleStartArgs {
  ServiceRequestCallback callback;
  ServiceErrorLogFn error_log;
  LoginOutcomeFn login_outcome = nullptr;  // may be null
};

// Export names and file name of the module in the service's folder.
inline constexpr char kNetModuleFile[] = "KTF_MDL.so";
inline constexpr char kNetModuleStartExport[] = "KTF_MDL_0001";  // int(NetModuleStartArgs*)
inline constexpr char kNetModuleStopExport[] = "KTF_MDL_0002";   // int(void)

using NetModuleStartFn = int (*)(NetModuleStartArgs* args);
using NetModuleStopFn = int (*)();

}  // namespace nb::netmod
