// The module's reporter: flood control (server_log.h) in front of the debug
// channel and the service's current product log, which is rolled over by the
// product's rule when it has grown past its limit.
#include "netmodule/server_log.h"

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/diag.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "netmodule/server.h"

namespace nb::netmod {

namespace {

// The registry value (kilobytes, 0 = 2 MB) that bounds one product log; the
// service rolls its own lines over by the same value.
constexpr char kProductLogLimitValue[] = "MaxSinglePrdtLogFileSize";
constexpr char kProductLogPattern[] = "Product_%s.log";

// The peer of the connection this thread serves (set by its worker).
thread_local const char* t_report_peer = nullptr;

bool SamePair(const ReportCount& e, uint32_t site, std::string_view address) {
  return e.used && e.site == site && address == e.address;
}

void CopyAddress(char (&dst)[kReportAddressSize], std::string_view address) {
  const size_t n = address.size() < kReportAddressSize - 1 ? address.size() : kReportAddressSize - 1;
  std::memcpy(dst, address.data(), n);
  dst[n] = '\0';
}

// Moves an entry's count into `*due` (count 0 when nothing was counted).
void TakeCount(const ReportCount& e, ReportSummary* due) {
  due->site = e.site;
  std::memcpy(due->address, e.address, kReportAddressSize);
  due->count = e.suppressed;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The service's current product log: the newest "Product_*.log" in the
// product-log folder ("" when there is none yet).
std::string CurrentProductLog() {
  std::string dir;
  if (GetProductPath(nullptr, kPathProductLogDir, &dir) != 1) return {};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  std::string best;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("Product_", 0) != 0 || name == "Product_Attention.log") continue;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
    if (name > best) best = name;
  }
  ::closedir(d);
  if (best.empty()) return {};
  return dir + (dir.back() == '/' ? "" : "/") + best;
}

// Writes one report to the debug channel and the product log. A product log
// past its limit is rolled over here (a new stamped file beside it): the
// service only looks every few seconds, and the module must not keep
// appending to a full file until then.
void WriteReport(const ModuleContext* ctx, uint32_t site, const char* extra) {
  const int saved = errno;
  // Through the service's own reporter when there is one, so that its log
  // lock serialises our lines with its own.
  ServiceErrorLogFn report = ctx != nullptr && ctx->error_log != nullptr ? ctx->error_log : &ReportError;
  report(site, kReportDebug, nullptr, extra);
  std::unique_lock<std::mutex> lock;
  if (ctx != nullptr) lock = std::unique_lock<std::mutex>(ctx->reports.write_mu);
  std::string log = CurrentProductLog();
  if (log.empty()) return;
  uint32_t kb = 0;
  if (RegReadDword(kProductKey, kProductLogLimitValue, &kb) != 1) kb = 0;
  RollOverLogPath(&log, kProductLogPattern, kb);
  errno = saved;
  report(site, kReportFileRecord, log.c_str(), extra);
}

void WriteSummary(const ModuleContext* ctx, const ReportSummary& s) {
  if (s.count == 0) return;
  char extra[192];
  std::snprintf(extra, sizeof(extra),
                "%" PRIu32 " more records of site %" PRIu32 " from %s within %" PRId64
                " s, counted and not written one by one",
                s.count, s.site, s.address[0] != '\0' ? s.address : "the module itself",
                kReportIntervalMs / 1000);
  WriteReport(ctx, 30030, extra);
}

}  // namespace

int AdmitReport(ReportTable* table, uint32_t site, std::string_view address, int64_t now_ms,
                ReportSummary* due) {
  due->count = 0;
  ReportCount* slot = nullptr;
  ReportCount* oldest = nullptr;
  for (ReportCount& e : table->entries) {
    if (SamePair(e, site, address)) {
      if (now_ms - e.window_start_ms < kReportIntervalMs) {
        if (e.suppressed < UINT32_MAX) ++e.suppressed;
        return 0;
      }
      // The interval is over but was not yet expired: its count goes first,
      // and this record opens the next one.
      TakeCount(e, due);
      e.window_start_ms = now_ms;
      e.suppressed = 0;
      return 1;
    }
    if (!e.used) {
      if (slot == nullptr) slot = &e;
    } else if (oldest == nullptr || e.window_start_ms < oldest->window_start_ms) {
      oldest = &e;
    }
  }
  if (slot == nullptr) {
    slot = oldest;
    TakeCount(*slot, due);
  }
  slot->used = true;
  slot->site = site;
  CopyAddress(slot->address, address);
  slot->window_start_ms = now_ms;
  slot->suppressed = 0;
  return 1;
}

size_t ExpireReports(ReportTable* table, int64_t now_ms, ReportSummary* out, size_t cap) {
  size_t n = 0;
  for (ReportCount& e : table->entries) {
    if (n == cap) break;
    if (!e.used || now_ms - e.window_start_ms < kReportIntervalMs) continue;
    if (e.suppressed > 0) TakeCount(e, &out[n++]);
    e = ReportCount{};
  }
  return n;
}

void SetReportPeer(const char* address) { t_report_peer = address; }

void ModuleReportFrom(const ModuleContext* ctx, uint32_t site, const char* address, const char* extra) {
  if (ctx == nullptr) {
    WriteReport(ctx, site, extra);
    return;
  }
  const int saved = errno;
  ReportSummary due;
  int write = 0;
  {
    std::lock_guard<std::mutex> lock(ctx->reports.table_mu);
    write = AdmitReport(&ctx->reports.table, site, address != nullptr ? address : "", NowMs(), &due);
  }
  WriteSummary(ctx, due);
  errno = saved;
  if (write == 1) WriteReport(ctx, site, extra);
}

void ModuleReport(const ModuleContext* ctx, uint32_t site, const char* extra) {
  ModuleReportFrom(ctx, site, t_report_peer, extra);
}

void FlushModuleReports(const ModuleContext* ctx, bool all) {
  ReportSummary due[kReportTableSize];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(ctx->reports.table_mu);
    n = ExpireReports(&ctx->reports.table, all ? INT64_MAX : NowMs(), due, kReportTableSize);
  }
  for (size_t i = 0; i < n; ++i) WriteSummary(ctx, due[i]);
}

}  // namespace nb::netmod
