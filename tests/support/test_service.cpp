// A small service program for the service-layer tests. Behaviour knobs come
// from the environment the starter passes on:
//   NB_TEST_SERVICE_ACCEPT_STOP=1   also accept the ordinary stop control
//   NB_TEST_SERVICE_STOP_HANG=1     stay STOP_PENDING forever after a stop
//   NB_TEST_SERVICE_FAIL_INIT=1     fail initialisation (START_PENDING -> STOPPED)
//   NB_TEST_SERVICE_LOG=<path>      append one line per control received
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/service_control.h"

namespace {

// Set by Handler on a stop-type control and polled by ServiceMain's wait loop until it turns
// non-zero.
std::atomic<int> g_stop{0};
nb::ServiceStatusHandle* g_handle = nullptr;
// The one status record that both Handler and ServiceMain edit. Each of them reports the whole
// record after every change.
nb::ServiceStatus g_status{nb::SERVICE_WIN32_OWN_PROCESS, nb::SERVICE_START_PENDING, 0, 0, 0, 0, 500};

bool Env(const char* name) {
  const char* v = std::getenv(name);
  // Only a value beginning with '1' turns a knob on, so "0", "true" or an empty value leave it
  // off.
  return v != nullptr && v[0] == '1';
}

void Log(uint32_t control) {
  const char* path = std::getenv("NB_TEST_SERVICE_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "control %u\n", control);
    std::fclose(f);
  }
}

// Every control is logged first and then answered with the current status, even one that changes
// nothing, such as interrogate.
uint32_t Handler(uint32_t control, uint32_t, void*, void*) {
  Log(control);
  switch (control) {
    case nb::SERVICE_CONTROL_INTERROGATE:
      break;
    case nb::SERVICE_CONTROL_STOP:
    case nb::SERVICE_CONTROL_SHUTDOWN:
    // Control 133 takes the same stop path as stop and shutdown.
    case 133:
      g_status.current_state = nb::SERVICE_STOP_PENDING;
      g_status.controls_accepted = 0;
      g_status.wait_hint = 200;
      g_status.check_point++;
      // With STOP_HANG set, the status stays STOP_PENDING and ServiceMain never leaves its wait
      // loop.
      if (!Env("NB_TEST_SERVICE_STOP_HANG")) g_stop = 1;
      break;
    default:
      break;
  }
  nb::SetServiceStatus(g_handle, g_status);
  return nb::kNoError;
}

void ServiceMain(int, char** argv) {
  g_handle = nb::RegisterServiceHandler(argv[0], Handler, nullptr);
  if (g_handle == nullptr) return;
  nb::SetServiceStatus(g_handle, g_status);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // With FAIL_INIT set, the service goes straight from START_PENDING to STOPPED and never reports
  // RUNNING.
  if (Env("NB_TEST_SERVICE_FAIL_INIT")) {
    g_status.current_state = nb::SERVICE_STOPPED;
    nb::SetServiceStatus(g_handle, g_status);
    return;
  }
  g_status.current_state = nb::SERVICE_RUNNING;
  // Shutdown and paramchange are always accepted, but stop is accepted only with ACCEPT_STOP set.
  // Handler reacts to a stop control whether or not it is listed here.
  g_status.controls_accepted = nb::SERVICE_ACCEPT_SHUTDOWN | nb::SERVICE_ACCEPT_PARAMCHANGE |
                               (Env("NB_TEST_SERVICE_ACCEPT_STOP") ? nb::SERVICE_ACCEPT_STOP : 0);
  g_status.check_point = 0;
  nb::SetServiceStatus(g_handle, g_status);
  while (g_stop.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_status.current_state = nb::SERVICE_STOPPED;
  g_status.check_point = 0;
  nb::SetServiceStatus(g_handle, g_status);
}

}  // namespace

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "";
  // The process exits with 0 only when the dispatcher returns 1.
  return nb::ServiceRunDispatcher(name, ServiceMain) == 1 ? 0 : 1;
}
