// The management service's request dispatcher: every ServiceRequest that the
// network module hands to the service callback is checked (scope length,
// account rights) and then served by the entry of the request-code table that
// covers its code.
#pragma once

#include "netmodule/service_request.h"
#include "service/requests_context.h"

namespace nb::service {

// Results shared by the request codes.
inline constexpr int kRequestFailed = 0;  // failed or refused
inline constexpr int kRequestDone = 1;
inline constexpr int kRequestKeptLastGood = 2;  // a reload refused, the last good policy stays
inline constexpr int kRequestNoSuchFolder = 2;  // a log folder set that does not exist
inline constexpr int kRequestNoIis = -1;   // the web host is not installed

// Size of the scratch text buffer of one request.
inline constexpr size_t kRequestScratchBytes = 32 * 1024;

// Serves one request with `ctx`. Returns the request's result (see the
// constants above; 1-6 for the login check). Fills result words 13-16 and the
// output slots of a get; never frees a slot it was given. Never throws.
int ServeServiceRequest(netmod::ServiceRequest* request, const RequestEnv& ctx) noexcept;

// The process-wide context that DispatchServiceRequest uses. Set it once at
// start, before the network module can call back.
void SetServiceRequestEnv(const RequestEnv& ctx);

// The service callback handed to the network module: ServeServiceRequest with
// the process-wide context.
int DispatchServiceRequest(netmod::ServiceRequest* request);

}  // namespace nb::service
