// Process attach and detach of the filter module, the hand-over objects and
// the service watchdog.
#include "filter/ktf_module.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "common/diag.h"
#include "common/log_retention.h"
#include "common/machine_root.h"
#include "common/registry.h"
#include "common/service_control.h"
#include "filter/block_log.h"
#include "filter/checks.h"
#include "filter/policy_view.h"
#include "policy/section.h"

namespace nb::filter {

using policy::OpenPolicySectionReadOnly;
using policy::PolicySection;
namespace {

// Owners that live outside KtfModule so it stays a plain record.
struct ModuleOwners {
  PolicySection section;
  void* state_map = nullptr;  // anonymous mapping of the state object
  std::thread watchdog;
  std::mutex wake_mu;
  std::condition_variable wake;  // detach wakes the watchdog's sleep
  std::once_flag detach_once;
  uint32_t last_watch_report = 0;  // site code last reported by the watchdog
};

ModuleOwners& Owners() {
  static ModuleOwners* owners = new ModuleOwners;  // never destroyed: threads may outlive statics
  return *owners;
}

// Reads one IISDATA page and wraps it, once as it is (200) and once with
// `status` for the block status option. 1 or 0 (reported).
int ReadPage(const char* value_name, uint32_t site, FilterPage* page, const char* status,
             FilterPage* status_page) {
  RegValue v;
  if (RegReadValue(kIisDataKey, value_name, &v) != 1) {
    return ReportError(site, kReportDebug, nullptr, value_name);
  }
  size_t len = strnlen(reinterpret_cast<const char*>(v.data.data()), std::min<size_t>(v.size, v.data.size()));
  page->text = WrapPage(reinterpret_cast<const char*>(v.data.data()), len, &page->length);
  if (page->text == nullptr) return ReportError(site + 1, kReportDebug, nullptr, value_name);
  status_page->text = WrapPage(reinterpret_cast<const char*>(v.data.data()), len, &status_page->length, status);
  if (status_page->text == nullptr) status_page->length = 0;
  return 1;
}

// Reports a watchdog outcome only when it differs from the last one, so a
// lasting condition does not fill the debug channel once a second.
void WatchReport(uint32_t site, const char* extra) {
  ModuleOwners& o = Owners();
  if (o.last_watch_report == site) return;
  o.last_watch_report = site;
  ReportError(site, kReportDebug, nullptr, extra);
}

void WatchdogMain() {
  KtfModule& m = Module();
  ModuleOwners& o = Owners();
  while (m.shutting_down.load() == 0) {
    if (m.policy_set.load() == nullptr || m.state.load() == nullptr) AttachHandOver();
    {
      std::unique_lock lock(o.wake_mu);
      o.wake.wait_for(lock, std::chrono::milliseconds(1000), [&] { return m.shutting_down.load() != 0; });
    }
    if (m.shutting_down.load() != 0) break;
    ReadOperatingValues();
    // Off the request path: the writers only count what they queue.
    PruneBlockLogFolders(m.log_folder_budget.load(std::memory_order_relaxed));
    ServiceStatus st{};
    if (ServiceQueryStatus(kWatchedService, &st) != 1) {
      WatchReport(40030, kWatchedService);
      continue;
    }
    if (st.current_state == SERVICE_START_PENDING || st.current_state == SERVICE_RUNNING) {
      o.last_watch_report = 0;
      continue;
    }
    uint32_t marker = 1;
    if (RegReadDword(kIisDataKey, "NMB_IISDATA_1", &marker) != 1 || marker != 0) continue;
    ServiceConfig cfg;
    if (ServiceQueryConfig(kWatchedService, &cfg) != 1) {
      WatchReport(40031, kWatchedService);
      continue;
    }
    if (!MayStartService(HostPath(cfg.image_path).c_str())) {
      // An unprivileged worker must not start the service under its own
      // identity; the service's supervisor (systemd unit or the operator)
      // restarts it.
      WatchReport(40032, "NMB_KTFS stopped; this worker may not start it");
      continue;
    }
    int r = StartServiceAndWait(kWatchedService, 5000);
    if (r != kServiceDone) WatchReport(r == kServiceTimedOut ? 40033 : 40034, kWatchedService);
  }
  m.watchdog_exited.store(1);
}

}  // namespace

KtfModule& Module() {
  static KtfModule* module = [] {
    auto* m = new KtfModule{};
    pthread_mutex_init(&m->process_lock, nullptr);
    return m;
  }();
  return *module;
}

void ReadOperatingValues() noexcept {
  KtfModule& m = Module();
  m.block_page_status.store(ProductSwitch(kValueBlockPageStatus), std::memory_order_relaxed);
  m.json_block_log.store(ProductSwitch(kValueBlockLogJson), std::memory_order_relaxed);
  m.log_folder_budget.store(LogFolderBudgetBytes(), std::memory_order_relaxed);
}

char* WrapPage(const char* html, size_t length, uint32_t* out_length, const char* status) noexcept {
  char head[160];
  int n = std::snprintf(head, sizeof head,
                        "HTTP/1.1 %.40s\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n",
                        status, static_cast<int>(std::min<size_t>(length, kWrappedPageSize)));
  if (n < 0 || static_cast<size_t>(n) + length + 32 > kWrappedPageSize) return nullptr;
  char* page = static_cast<char*>(std::calloc(kWrappedPageSize, 1));
  if (page == nullptr) return nullptr;
  std::memcpy(page, head, static_cast<size_t>(n));
  std::memcpy(page + n, html, length);
  *out_length = static_cast<uint32_t>(static_cast<size_t>(n) + length);
  return page;
}

bool MayStartService(const char* image_host_path) noexcept {
  const uid_t me = ::geteuid();
  if (me == 0) return true;
  struct stat st {};
  if (::stat(image_host_path, &st) != 0) return false;
  return st.st_uid == me;
}

int AttachHandOver() noexcept {
  KtfModule& m = Module();
  ModuleOwners& o = Owners();
  int ok = 1;
  if (m.policy_set.load() == nullptr) {
    // Read-only and open-only: the service alone creates the policy section.
    PolicySection section;
    if (OpenPolicySectionReadOnly(&section) == 1) {
      o.section = std::move(section);
      m.policy_addendum.store(o.section.addendum());
      m.policy_set.store(o.section.set());
    } else {
      ok = 0;
    }
  }
  if (m.state.load() == nullptr) {
    // The state object holds pointers and process-local locks, so it is this
    // process's own (the web host runs one worker process).
    void* p = ::mmap(nullptr, sizeof(FilterStateObject), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      ReportError(40035, kReportDebug, nullptr, "mmap state object");
      ok = 0;
    } else {
      auto* object = static_cast<FilterStateObject*>(p);
      InitFilterStateObject(object);
      o.state_map = p;
      m.state.store(object);
    }
  }
  return ok;
}

void FilterProcessAttach() noexcept {
  KtfModule& m = Module();
  uint32_t mode = 0;
  if (RegReadDword(kIisDataKey, "NMB_IISDATA_2", &mode) != 1) {
    ReportError(40020, kReportDebug, nullptr, "NMB_IISDATA_2");
    return;
  }
  m.not_ready_mode = mode;
  uint32_t wait = 0;
  if (RegReadDword(kIisDataKey, "NMB_IISDATA_5", &wait) != 1) {
    ReportError(40021, kReportDebug, nullptr, "NMB_IISDATA_5");
    return;
  }
  m.detach_poll_ms = wait;
  m.reload_wait_ms = wait / 2;
  if (ReadPage("NMB_IISDATA_4", 40022, &m.init_page, "503 Service Unavailable", &m.init_page_status) != 1 ||
      ReadPage("NMB_IISDATA_6", 40024, &m.block_all_page, "403 Forbidden", &m.block_all_page_status) != 1 ||
      ReadPage("NMB_IISDATA_7", 40026, &m.internal_error_page, "500 Internal Server Error",
               &m.internal_error_page_status) != 1) {
    return;
  }
  ReadOperatingValues();
  unsigned cpus = std::thread::hardware_concurrency();
  if (StartBlockLogWriters(2 * (cpus == 0 ? 1 : cpus)) != 1) return;
  m.started = 1;
  if (AttachHandOver() != 1) ReportError(40028, kReportDebug, nullptr, "hand-over objects not ready yet");
  try {
    Owners().watchdog = std::thread(WatchdogMain);
  } catch (...) {
    ReportError(40029, kReportDebug, nullptr, "watchdog thread");
  }
}

void FilterProcessDetach() noexcept {
  ModuleOwners& o = Owners();
  std::call_once(o.detach_once, [&] {
    KtfModule& m = Module();
    m.shutting_down.store(1);
    {
      std::lock_guard lock(o.wake_mu);
    }
    o.wake.notify_all();
    // The watchdog may be inside a bounded service start (5 s); join it so
    // no thread runs once the module is gone.
    if (o.watchdog.joinable()) o.watchdog.join();
    FilterStateObject* state = m.state.load();
    if (state != nullptr) {
      for (FilterState* s : {&state->global, &state->private_policy}) {
        pthread_mutex_lock(&s->locks[kLockBlockLog]);
        CloseBlockLog(s);
        pthread_mutex_unlock(&s->locks[kLockBlockLog]);
      }
    }
    // Queued lines are written and closes done before the writers end.
    StopBlockLogWriters(10000);
    if (state != nullptr) {
      for (FilterState* s : {&state->global, &state->private_policy}) ReleaseCheckCaches(s);
    }
    m.state.store(nullptr);
    m.policy_set.store(nullptr);
    m.policy_addendum.store(nullptr);
    ResetPolicyView();
    // The mappings and the pages stay: a request thread of the host may still
    // be inside a check or sending a page at process exit, and the process
    // ends right after this.
  });
}

}  // namespace nb::filter
