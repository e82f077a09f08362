// The two exports of KTF_MDL: start and stop of the management server. They
// are the only symbols the module exports; nothing crosses them but ints.
#include <memory>
#include <mutex>
#include <new>

#include "common/diag.h"
#include "netmodule/netmodule_api.h"
#include "netmodule/server.h"

namespace {

std::mutex g_mu;
std::unique_ptr<nb::netmod::Server> g_server;

}  // namespace

// Start: 1 listening, 0 the network could not be set up, -1 already started.
extern "C" __attribute__((visibility("default"))) int KTF_MDL_0001(
    nb::netmod::NetModuleStartArgs* args) noexcept {
  try {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_server) return -1;
    if (args == nullptr) return 0;
    auto server = std::make_unique<nb::netmod::Server>();
    if (server->Start(args->callback, args->error_log, args->login_outcome) != 1) return 0;
    g_server = std::move(server);
    return 1;
  } catch (...) {
    nb::ReportError(30900, nb::kReportDebug, nullptr, "KTF_MDL_0001: unexpected failure");
    return 0;
  }
}

// Stop: 1 stopped, -1 not started.
extern "C" __attribute__((visibility("default"))) int KTF_MDL_0002() noexcept {
  try {
    std::unique_ptr<nb::netmod::Server> server;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      if (!g_server) return -1;
      server = std::move(g_server);
    }
    server->Stop();
    return 1;
  } catch (...) {
    nb::ReportError(30901, nb::kReportDebug, nullptr, "KTF_MDL_0002: unexpected failure");
    return 1;
  }
}
