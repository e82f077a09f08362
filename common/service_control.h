// The service layer: services are records in the registry store under
// SYSTEM\CurrentControlSet\Services\<name>; a started service is a daemon that
// owns a control endpoint (a Unix socket under the machine root) through which
// any control code reaches its handler. The routines on top (start and wait,
// control and wait for stopped, stop and delete) give the service results
// below with bounded waits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace nb {

// Service states, types, start types, controls and accept bits, with the
// numbers the management protocol and the stored records use.
enum ServiceState : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
};
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;

inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x8;

// Error answers of the control endpoint.
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kErrorCannotAcceptControl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;

// Service results of the routines below.
enum ServiceResult : int {
  kServiceError = 0,       // reported through ReportError
  kServiceDone = 1,
  kServiceWrongState = 2,  // a state from which the request cannot proceed
  kServiceTimedOut = 3,
  kServiceNoProcess = 4,   // the service's process was not found
  kServiceRefused = 5,     // the service answered that it does not accept the control
};

// The status a service reports (all words 32-bit; check point and wait hint
// as the service sets them, wait hint in milliseconds).
struct ServiceStatus {
  uint32_t service_type;
  uint32_t current_state;
  uint32_t controls_accepted;
  uint32_t win32_exit_code;
  uint32_t service_specific_exit_code;
  uint32_t check_point;
  uint32_t wait_hint;
};
static_assert(sizeof(ServiceStatus) == 28);

// The stored record of a service.
struct ServiceConfig {
  std::string image_path;    // root-relative program path, e.g. "/opt/NBWSS3/KTFSSvc"
  std::string display_name;
  std::string description;
  uint32_t start_type = SERVICE_DEMAND_START;
  uint32_t error_control = SERVICE_ERROR_NORMAL;
};

// Registry key of a service record ("SYSTEM\\CurrentControlSet\\Services\\<name>").
std::string ServiceKeyPath(std::string_view name);

// --- Records -----------------------------------------------------------------

// 1 = exists, 2 = does not exist, 0 = error.
int ServiceExists(std::string_view name);
// Creates the record; fails (0) when it already exists.
int ServiceCreate(std::string_view name, const ServiceConfig& config);
// Rewrites the record of an existing service. 1 or 0.
int ServiceChangeConfig(std::string_view name, const ServiceConfig& config);
// Reads the record. 1 or 0.
int ServiceQueryConfig(std::string_view name, ServiceConfig* config);
// Deletes the record (a running service keeps running). 1 = deleted, 2 = there
// was none, 0 = error.
int ServiceDeleteRecord(std::string_view name);

// --- Run time ----------------------------------------------------------------

// The current status. A service without a live control endpoint is STOPPED.
// 1 or 0 (0 only for a service that does not exist or a broken endpoint).
int ServiceQueryStatus(std::string_view name, ServiceStatus* status);
// The pid recorded by the running service; 0 when none.
pid_t ServiceProcessId(std::string_view name);
// Starts the program of the record as a daemon (own session, standard streams
// to its log under the machine root) without waiting. 1 or 0.
int ServiceStartProcess(std::string_view name);
// Sends one control code. Returns kNoError or the endpoint's error answer
// (kErrorCannotAcceptControl, kErrorServiceNotActive); `status` (optional)
// receives the status after the handler ran.
uint32_t ServiceSendControl(std::string_view name, uint32_t control, ServiceStatus* status);

// --- The routines callers use (results: ServiceResult) -------------------------

int StartServiceAndWait(std::string_view name, uint32_t timeout_ms);
// `access` is accepted for the callers' sake; the layer has no access rights.
// A standard control (below 128, e.g. the ordinary stop) that the running
// service does not accept is answered kServiceRefused and the service keeps
// running. A refused user-defined control (128-255: a product's own stop
// code, which a service with a handler always accepts) and a service whose
// process lives without serving its endpoint end in the kill of that
// process, as the product's own stop path needs.
int ControlServiceAndWait(std::string_view name, uint32_t timeout_ms, uint32_t access,
                          uint32_t control);
int StopAndDeleteService(std::string_view name, uint32_t timeout_ms, uint32_t control);

// Writes a systemd unit that starts the service through this layer at boot,
// when the machine has systemd (a /run/systemd/system directory under the
// machine root). Returns 1 when written, 2 when there is no systemd, 0 on error.
int WriteSystemdUnit(std::string_view name, const std::string& control_tool);

// --- The service side ----------------------------------------------------------

using ServiceHandlerEx = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data,
                                      void* context);
using ServiceMainFn = void (*)(int argc, char** argv);
struct ServiceStatusHandle;  // opaque

// Runs the control dispatcher of the one service of this process: opens the
// control endpoint, records the pid, runs `service_main` on its own thread and
// serves control requests until the service reports STOPPED. SIGTERM from the
// system reaches the handler as SERVICE_CONTROL_SHUTDOWN. Returns 1 after a
// clean run, 0 when the endpoint could not be opened.
int ServiceRunDispatcher(std::string_view name, ServiceMainFn service_main);
// Registers the control handler; called from service_main. Null on failure.
ServiceStatusHandle* RegisterServiceHandler(std::string_view name, ServiceHandlerEx handler,
                                            void* context);
// Publishes a new status. Reporting SERVICE_STOPPED ends the dispatcher. 1 or 0.
int SetServiceStatus(ServiceStatusHandle* handle, const ServiceStatus& status);

}  // namespace nb
