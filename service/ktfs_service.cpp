#include "service/ktfs_service.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/diag.h"
#include "common/log_retention.h"
#include "common/machine_root.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "common/service_control.h"
#include "common/unique_fd.h"
#include "netmodule/netmodule_api.h"
#include "policy/policy_loader.h"
#include "policy/section.h"
#include "service/requests.h"
#include "service/service_metrics.h"

namespace nb::service {

using policy::LoaderEnv;
using policy::LoadPolicySet;
using policy::OpenOrCreatePolicySection;
using policy::PolicyRecord;
using policy::PolicySection;
using policy::PolicySet;
using policy::RefreshClock;
using policy::RunDynamicWhiteListThread;
using policy::SetWriter;
using policy::TickMs;

using netmod::kNetModuleFile;
using netmod::kNetModuleStartExport;
using netmod::kNetModuleStopExport;
using netmod::NetModuleStartArgs;
using netmod::NetModuleStartFn;
using netmod::NetModuleStopFn;
using netmod::ServiceRequest;

namespace {

constexpr char kProductLogHeader[] =
    "-------------------------------------------\r\n"
    "\tNimbrel Web Application Firewall System V1.4\r\n"
    "\t\tProduct Log File\r\n"
    "-------------------------------------------\r\n";

// On Linux the system is always "a later version" of the level table.
constexpr int kOsLevel = 6;

// Process-wide state of the service (one instance).
struct ServiceProcess {
  std::mutex log_mu;        // guards product_log: the rotation thread replaces it
  std::string product_log;  // host path
  uint32_t clean_marker = 0;
  uint32_t init_tick = 0;
  ServiceStatusHandle* status_handle = nullptr;
  ServiceStatus status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  std::atomic<int> initialised{0};
  std::mutex status_mu;
  PolicySection section;
  std::atomic<int> stop{0};
  DlHandle net_module;
  std::mutex threads_mu;
  std::vector<std::thread> threads;
};

ServiceProcess g;

std::string ProductLogPath() {
  std::lock_guard<std::mutex> lock(g.log_mu);
  return g.product_log;
}

// One stamped line in the product log; `line` ends with CR LF.
void ProductLine(const char* line) {
  std::string path = ProductLogPath();
  ReportError(0, kReportFileLine, path.c_str(), line);
}

// A full error record in the product log (service-wide failures).
int ProductError(uint32_t code, const char* extra = nullptr) {
  std::string path = ProductLogPath();
  if (path.empty()) return ReportError(code, kReportDebug, nullptr, extra);
  return ReportError(code, kReportFileRecord, path.c_str(), extra);
}

// Every report raises the check point, except RUNNING and STOPPED (0).
void ReportStatus(uint32_t state, uint32_t accepted, uint32_t wait_hint) {
  std::lock_guard<std::mutex> lock(g.status_mu);
  g.status.current_state = state;
  g.status.controls_accepted = accepted;
  g.status.wait_hint = wait_hint;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
    g.status.check_point = 0;
  } else {
    ++g.status.check_point;
  }
  SetServiceStatus(g.status_handle, g.status);
}

void SleepUnlessStopped(uint32_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (g.stop.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void StartThread(std::thread t) {
  std::lock_guard<std::mutex> lock(g.threads_mu);
  g.threads.push_back(std::move(t));
}

// The folder of the running program (host path, ending in '/').
std::string ProgramDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

// Management requests arrive here from the network module.
int RequestCallback(ServiceRequest* request) { return DispatchServiceRequest(request); }

int ErrorLogFunction(uint32_t site_code, int mode, const char* path, const char* extra) noexcept {
  return ReportError(site_code, mode, path, extra);
}

void NetModuleStarter() {
  const std::string path = ProgramDir() + kNetModuleFile;
  DlHandle module(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!module) {
    // Without the module the service keeps running without a management server.
    const char* why = ::dlerror();
    ProductError(85041, why != nullptr ? why : path.c_str());
    return;
  }
  auto start = reinterpret_cast<NetModuleStartFn>(::dlsym(module.get(), kNetModuleStartExport));
  if (start == nullptr) {
    ProductError(85042, kNetModuleStartExport);
    return;
  }
  static NetModuleStartArgs args{RequestCallback, ErrorLogFunction, NoteLoginOutcome};
  if (start(&args) != 1) ProductError(85043, path.c_str());
  g.net_module = std::move(module);
}

void RefreshStarter() {
  bool global_started = false;
  bool private_started = false;
  bool over_count_logged = false;
  PolicySet* set = g.section.set();
  while (g.stop.load() == 0) {
    if (set->loaded == 1) {
      if (!global_started) {
        StartThread(
            std::thread(RunDynamicWhiteListThread, &set->global, &g.stop, RefreshClock{}, set));
        global_started = true;
      }
      if (set->private_count == 1 && !private_started) {
        StartThread(
            std::thread(RunDynamicWhiteListThread, &set->private_policy, &g.stop, RefreshClock{}, set));
        private_started = true;
      } else if (set->private_count > 1 && !over_count_logged) {
        ProductError(85044, "private policy count above 1 ignored");
        over_count_logged = true;
      }
    }
    SleepUnlessStopped(2000);
  }
}

// Gives a record's log a new name in the same folder once its file has grown
// past the record's limit (bytes, a whole number of KB as the loader stores
// it), by the roll-over rule every log writer uses (RollOverLogPath). The name
// is changed in the live set, so under a writer bracket of `set`.
void RollRecordLog(PolicySet* set, char* path, size_t cap, uint32_t limit_bytes,
                   const char* pattern) {
  const std::string p(path, ::strnlen(path, cap));
  if (p.empty()) return;
  std::string next = p;
  if (RollOverLogPath(&next, pattern, limit_bytes / 1024) != 2 || next.size() >= cap) return;
  SetWriter writer(set);
  // A reload in between renamed the log itself.
  if (p != std::string(path, ::strnlen(path, cap))) return;
  std::memcpy(path, next.c_str(), next.size() + 1);
}

// A log folder the service writes and keeps within the folder budget: the
// sizes its current files had at the last round tell how much was written
// since, so a folder is scanned only when that could have taken it past the
// budget (or at the watch's resync), not on every round.
struct WatchedFolder {
  FolderBudgetWatch watch;
  std::unordered_map<std::string, uint64_t> sizes;  // current file (host path) -> bytes
};

void KeepWithinBudget(std::unordered_map<std::string, WatchedFolder>* folders,
                      const std::vector<std::string>& current, std::span<const LogNamePattern> patterns,
                      uint64_t budget) {
  if (current.empty()) return;
  const std::string dir = current.front().substr(0, current.front().rfind('/') + 1);
  if (dir.empty()) return;
  WatchedFolder& f = (*folders)[dir];
  std::unordered_map<std::string, uint64_t> sizes;
  std::vector<std::string> names;
  for (const std::string& path : current) {
    struct stat st {};
    const uint64_t now_size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    auto it = f.sizes.find(path);
    const uint64_t before = it != f.sizes.end() && it->second <= now_size ? it->second : 0;
    f.watch.Add(now_size - before);
    sizes[path] = now_size;
    names.push_back(path.substr(path.rfind('/') + 1));
  }
  f.sizes = std::move(sizes);
  const auto now = FolderBudgetWatch::Clock::now();
  if (!f.watch.Due(budget, now)) return;
  PruneResult r;
  if (PruneLogFolder(dir, budget, patterns, names, &r) != 1) r.kept_bytes = 0;
  f.watch.Scanned(r.kept_bytes, now);
}

void LogRotation() {
  PolicySet* set = g.section ? g.section.set() : nullptr;
  static const LogNamePattern kProductPatterns[] = {{"Product_", ".log"}};
  static const LogNamePattern kPolicyPatterns[] = {{"Error_", ".log"}, {"Mgmt_", ".log"}};
  std::unordered_map<std::string, WatchedFolder> folders;
  while (g.stop.load() == 0) {
    uint32_t kb = 0;
    if (RegReadDword(kProductKey, "MaxSinglePrdtLogFileSize", &kb) == 0) kb = 0;
    {
      std::lock_guard<std::mutex> lock(g.log_mu);
      RollOverLogPath(&g.product_log, "Product_%s.log", kb);
    }
    if (set != nullptr) {
      PolicyRecord* records[2] = {&set->global,
                                  set->private_count <= 1 ? &set->private_policy : nullptr};
      for (PolicyRecord* rec : records) {
        if (rec == nullptr || rec->loaded != 1) continue;
        RollRecordLog(set, rec->error_log, sizeof(rec->error_log), rec->error_log_limit,
                      "Error_%s.log");
        RollRecordLog(set, rec->mgmt_log, sizeof(rec->mgmt_log), rec->mgmt_log_limit,
                      "Mgmt_%s.log");
      }
    }
    // The folder budget, after the roll-over so a file just replaced may go.
    const uint64_t budget = LogFolderBudgetBytes();
    KeepWithinBudget(&folders, {ProductLogPath()}, kProductPatterns, budget);
    if (set != nullptr) {
      for (const PolicyRecord* rec : {&set->global, set->private_count <= 1 ? &set->private_policy : nullptr}) {
        if (rec == nullptr || rec->loaded != 1) continue;
        // Management and error logs share the policy's log folder.
        KeepWithinBudget(&folders,
                         {std::string(rec->error_log, ::strnlen(rec->error_log, sizeof rec->error_log)),
                          std::string(rec->mgmt_log, ::strnlen(rec->mgmt_log, sizeof rec->mgmt_log))},
                         kPolicyPatterns, budget);
      }
    }
    SleepUnlessStopped(3000);
  }
}

int Initialise() {
  g.init_tick = TickMs();
  ProductLine("Product Process Initialization...\r\n");
  if (g.clean_marker == 0) {
    ProductLine("Attention: The product detected an abnormal termination of the process!\r\n");
  }
  // Privileges and descriptors: the section's owner, group and modes are set
  // where it is created; nothing to enable on this system.
  if (OpenOrCreatePolicySection(&g.section) == 0) return ProductError(85025);
  // The request handlers work on the mapped set and the current product log.
  RequestEnv request_ctx;
  request_ctx.set = g.section.set();
  request_ctx.addendum = g.section.addendum();
  request_ctx.product_log = ProductLogPath;
  // Tests stop the service in the middle of a publish with this: the copy
  // into the live set then waits that long half-way, its generation odd.
  if (const char* hold = std::getenv("NBWSS3_PUBLISH_HOLD_MS"); hold != nullptr) {
    const uint32_t ms = static_cast<uint32_t>(std::strtoul(hold, nullptr, 10));
    request_ctx.reload_pause = [ms](uint32_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
  }
  SetServiceRequestEnv(request_ctx);
  // A set that a reload left half-written (the service died in the copy) or
  // an older complete one stays readable meanwhile; a complete load replaces
  // it, a failed one keeps a usable old set (the last good policy).
  LoaderEnv env;
  env.product_log = ProductLogPath();
  env.addendum = g.section.addendum();
  if (LoadPolicySet(g.section.set(), env) == 0) ProductError(85035);
  // Without its metrics the service still serves; the failure is reported.
  if (StartServiceMetrics(g.section.set()) == 0) ProductError(31443, "metrics listener");
  StartThread(std::thread(NetModuleStarter));
  StartThread(std::thread(RefreshStarter));
  StartThread(std::thread(LogRotation));
  return 1;
}

uint32_t ControlHandler(uint32_t control, uint32_t /*event_type*/, void* /*data*/, void* /*ctx*/) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      if (g.initialised.load() != 0) {
        ReportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE, 0);
      } else {
        ReportStatus(SERVICE_START_PENDING, 0, 1000);
      }
      break;
    case SERVICE_CONTROL_SHUTDOWN:
    case kControlProductStop: {
      if (g.stop.load() != 0) break;  // already stopping
      ProductLine(control == SERVICE_CONTROL_SHUTDOWN ? "Operating system is shutting down...\r\n"
                                                      : "Users to stop services...\r\n");
      if (RegWriteDword(kIisDataKey, "NMB_IISDATA_1", 1) == 0) ProductError(31021);
      if (g.net_module) {
        auto stop = reinterpret_cast<NetModuleStopFn>(::dlsym(g.net_module.get(), kNetModuleStopExport));
        if (stop != nullptr) {
          stop();
        } else {
          ProductError(31022, kNetModuleStopExport);
        }
      }
      g.stop.store(1);
      ReportStatus(SERVICE_STOP_PENDING, 0, 1000);
      break;
    }
    case kControlNoAction:
    default:
      break;
  }
  return kNoError;
}

void ServiceMain(int /*argc*/, char** /*argv*/) {
  g.status_handle = RegisterServiceHandler(kServiceName, ControlHandler, nullptr);
  if (g.status_handle == nullptr) {
    ProductError(85011);
    ProductLine("Product process to exit.\r\n");
    return;
  }
  ReportStatus(SERVICE_START_PENDING, 0, 3000);
  if (Initialise() == 0) {
    ProductError(85012);
  } else {
    g.initialised.store(1);
    ReportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE, 0);
    ProductLine("Product initialization is complete, working is begin ...\r\n");
    while (g.stop.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
  g.stop.store(1);
  {
    std::lock_guard<std::mutex> lock(g.threads_mu);
    for (auto& t : g.threads) {
      if (t.joinable()) t.join();
    }
    g.threads.clear();
  }
  StopServiceMetrics();
  ProductLine("Product process to exit.\r\n");
  ReportStatus(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int KtfsProcessEntry(int /*argc*/, char** /*argv*/) {
  if (kOsLevel <= 0) {
    ReportError(85002, kReportDebug, nullptr, "Operating system version is too low!");
    return 1;
  }
  if (RegReadDword(kIisDataKey, "NMB_IISDATA_1", &g.clean_marker) == 0) {
    ReportError(85003, kReportDebug, nullptr, "NMB_IISDATA_1");
    return 1;
  }
  if (RegWriteDword(kIisDataKey, "NMB_IISDATA_1", 0) == 0) {
    ReportError(85004, kReportDebug, nullptr, "NMB_IISDATA_1");
    return 1;
  }
  std::string log_path;
  if (GetProductPath(nullptr, 7, &log_path) == 0 || log_path.empty()) {
    ReportError(85005, kReportDebug, nullptr, "product log");
    return 1;
  }
  MakeDirs(log_path.substr(0, log_path.rfind('/')), 0755);
  if (AppendToFile(log_path.c_str(), kProductLogHeader) == 0) {
    ReportError(85007, kReportDebug, nullptr, log_path.c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(g.log_mu);
    g.product_log = log_path;
  }
  return ServiceRunDispatcher(kServiceName, ServiceMain) == 1 ? 0 : 1;
}

}  // namespace nb::service
