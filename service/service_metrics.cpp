/*
 * Counts management-service events in process-wide atomic counters and renders them, together with
 * the published policy set's state, as metrics exposition text for an HTTP endpoint. The Note
 * functions only bump relaxed atomics. Each counter is exact, but one render may mix values read
 * at slightly different moments. StartServiceMetrics reads the configured listen address, opens
 * the endpoint and starts it with a renderer bound to the given set. StopServiceMetrics closes it,
 * and every counter starts from zero in each process.
 */
#include "service/service_metrics.h"

#include <atomic>
#include <chrono>
#include <string_view>

#include "common/diag.h"
#include "common/metrics_http.h"

namespace nb::service {

namespace {

// Login outcomes as the network module reports them, by label.
struct LoginKind {
  int outcome;
  const char* label;
};
// Table order fixes the row index: row i counts kLoginKinds[i], and the one extra final row counts
// any unlisted outcome, such as 8 or -1.
constexpr LoginKind kLoginKinds[] = {
    {1, "success"},          {0, "wrong_password"},      {2, "locked"},
    {3, "address_refused"},  {4, "no_account"},          {5, "wrong_kind"},
    {6, "disabled"},         {7, "encryption_failure"},  {9, "password_unavailable"},
    {-2, "malformed"},       {-3, "error"},
};
constexpr size_t kLoginRows = std::size(kLoginKinds) + 1;  // the last: anything else ("other")

// Request codes by thousands ("2xxx"); the last row takes codes from 10000.
constexpr size_t kGroups = 11;
// The row is code / 1000 for codes below 10000, so 3204 goes to row 3, "3xxx". Any code from 10000
// up lands in "other".
constexpr const char* kGroupLabels[kGroups] = {"0xxx", "1xxx", "2xxx", "3xxx", "4xxx", "5xxx",
                                               "6xxx", "7xxx", "8xxx", "9xxx", "other"};
// Indexed by the reload result, 0 through 2, as NoteReload stores it.
constexpr const char* kReloadLabels[3] = {"failed", "applied", "kept_last_good"};

struct Counters {
  std::atomic<uint64_t> logins[kLoginRows]{};
  std::atomic<uint64_t> requests[kGroups][2]{};  // [group][0 failed, 1 done]
  std::atomic<uint64_t> reloads[3]{};
  // A value of 0 renders as timestamp 0, meaning no reload yet. The result stays -1 until the
  // first reload, so the success gauge reads 0 until then.
  std::atomic<int64_t> last_reload_ms{0};
  std::atomic<int> last_reload_result{-1};
};

Counters g_counters;
metrics::Endpoint g_endpoint;
// Set only by StartServiceMetrics, so it renders as 0 if metrics were never started.
double g_started = 0;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void NoteLoginOutcome(int outcome) noexcept {
  // Defaults to the "other" row. The loop has no break, but the listed outcomes are distinct, so
  // at most one row matches.
  size_t row = kLoginRows - 1;
  for (size_t i = 0; i < std::size(kLoginKinds); ++i) {
    if (kLoginKinds[i].outcome == outcome) row = i;
  }
  g_counters.logins[row].fetch_add(1, std::memory_order_relaxed);
}

void NoteServiceRequest(uint32_t code, int result) noexcept {
  // Only result 0 counts as failed. Any nonzero result, including kRequestKeptLastGood (2), is
  // counted in the done column.
  const size_t group = code < 10000 ? code / 1000 : kGroups - 1;
  g_counters.requests[group][result == 0 ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

void NoteReload(int result) noexcept {
  // Clamping keeps the index inside reloads[3]; any out-of-range result is counted as
  // kReloadFailed.
  if (result < 0 || result > 2) result = kReloadFailed;
  g_counters.reloads[result].fetch_add(1, std::memory_order_relaxed);
  g_counters.last_reload_ms.store(NowMs(), std::memory_order_relaxed);
  g_counters.last_reload_result.store(result, std::memory_order_relaxed);
}

std::string RenderServiceMetrics(const policy::PolicySet* set) {
  metrics::Exposition e;
  e.Family("nbktfs_up", "gauge", "1 while the management service runs.");
  e.Sample("nbktfs_up", "", uint64_t{1});
  e.Family("process_start_time_seconds", "gauge",
           "Start of the service process (counters start from zero with each process).");
  e.Sample("process_start_time_seconds", "", g_started);
  e.Family("nbktfs_logins_total", "counter", "Management logins, by how the exchange ended.");
  for (size_t i = 0; i < kLoginRows; ++i) {
    const char* label = i < std::size(kLoginKinds) ? kLoginKinds[i].label : "other";
    e.Sample("nbktfs_logins_total", std::string("result=\"") + label + "\"",
             g_counters.logins[i].load(std::memory_order_relaxed));
  }
  e.Family("nbktfs_requests_total", "counter",
           "Management requests served, by code group (2xxx system queries, 3xxx policy values, 7xxx "
           "administration) and result.");
  for (size_t g = 0; g < kGroups; ++g) {
    // For each group, done is emitted before failed.
    for (int r = 1; r >= 0; --r) {
      const uint64_t v = g_counters.requests[g][r].load(std::memory_order_relaxed);
      // Groups no code belongs to stay out until they have a request.
      if (v == 0 && g != 2 && g != 3 && g != 7) continue;
      e.Sample("nbktfs_requests_total",
               std::string("group=\"") + kGroupLabels[g] + "\",result=\"" + (r == 1 ? "done" : "failed") + "\"", v);
    }
  }
  e.Family("nbktfs_policy_reloads_total", "counter",
           "Policy reloads asked for (3201 one policy, 7502 all), by result: applied, kept_last_good (the "
           "new set was refused and the last good one stays), failed.");
  for (int r = 0; r < 3; ++r) {
    e.Sample("nbktfs_policy_reloads_total", std::string("result=\"") + kReloadLabels[r] + "\"",
             g_counters.reloads[r].load(std::memory_order_relaxed));
  }
  e.Family("nbktfs_last_reload_timestamp_seconds", "gauge", "When the last policy reload ended (0 = none yet).");
  // Milliseconds since the epoch divided by 1e3 give seconds, so 1500 ms renders as 1.5.
  e.Sample("nbktfs_last_reload_timestamp_seconds", "",
           static_cast<double>(g_counters.last_reload_ms.load(std::memory_order_relaxed)) / 1e3);
  e.Family("nbktfs_last_reload_success", "gauge", "1 when the last policy reload was applied, else 0.");
  e.Sample("nbktfs_last_reload_success", "",
           uint64_t{g_counters.last_reload_result.load(std::memory_order_relaxed) == kReloadApplied ? 1u : 0u});
  e.Family("nbktfs_policy_generation", "gauge",
           "Generation word of the published policy set (even when complete; it grows with each publish).");
  e.Sample("nbktfs_policy_generation", "", uint64_t{set != nullptr ? policy::SetGeneration(*set) : 0u});
  e.Family("nbktfs_policy_loaded", "gauge", "1 when the published policy set is loaded and usable.");
  e.Sample("nbktfs_policy_loaded", "", uint64_t{set != nullptr && set->loaded == 1 ? 1u : 0u});
  return e.Take();
}

int StartServiceMetrics(const policy::PolicySet* set) {
  metrics::ListenAddress at;
  const int r = metrics::ConfiguredListenAddress(metrics::kValueServiceMetricsListen, "", &at);
  // A result of 2 is passed through unchanged. A result of 0 reports site code 31440 on the debug
  // channel and returns ReportError's result. Any other value goes on to open the endpoint.
  if (r == 2) return 2;
  if (r == 0) return ReportError(31440, kReportDebug, nullptr, "ServiceMetricsListen is not an address:port");
  g_started = metrics::ProcessStartTime();
  std::string why;
  if (g_endpoint.Open(at, 31441, &why) != 1) return 0;
  // The renderer captures the set pointer, so the set must stay valid while the endpoint runs, up
  // to StopServiceMetrics.
  return g_endpoint.Start([set] { return RenderServiceMetrics(set); }, 31442) == 1 ? 1 : 0;
}

void StopServiceMetrics() { g_endpoint.Close(); }

}  // namespace nb::service
