// The service side of the policy image: turns the registry tree into the
// PolicySet in the shared section, reloads one policy in place, resolves
// policy names to records, and keeps the dynamic white lists fresh.
//
// The service is the only writer and takes no lock against the readers; they
// rely on the `loaded` words (0 while a record is rebuilt, after a pause that
// lets requests in flight finish with the old content) and on list counts of
// kListBeingReplaced while a list is republished.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "policy/policy_set.h"

namespace nb {

inline constexpr uint32_t kReloadPauseMs = 1000;
inline constexpr uint32_t kRefreshWakeMs = 2000;      // dynamic white list poll
inline constexpr uint32_t kMinReloadIntervalS = 3;
inline constexpr int32_t kMaxDynamicPrivilegeIps = 20000;

// Load modes.
inline constexpr int kLoadFresh = 0;    // the record was just zeroed by the caller
inline constexpr int kLoadInPlace = 1;  // pause, then zero the live record

// Milliseconds since system start, truncated to 32 bits (the image's clock).
uint32_t TickMs();

struct LoadProblems;  // policy/ip_list.h

// What the loader needs from its process. Defaults: no product log (lines go
// to the debug channel), a real 1000 ms sleep, the system tick, and nobody
// collecting the load's problems.
struct LoaderEnv {
  std::string product_log;                     // host path of the product log
  std::function<void(uint32_t ms)> pause;      // the reload pause; null = sleep
  std::function<uint32_t()> tick;              // null = TickMs
  // When set, every list entry the load leaves out (invalid, too long for
  // its slot, past the list's capacity) is added here as well as recorded
  // in the policy's error log, so a reload can answer with them.
  LoadProblems* problems = nullptr;
};

// Loads the whole set: `loaded` 0, pause, zero, BlockPrivatePolicy, Global,
// then the first private policy of PrivatePolicy_MB that loads. Returns 1 when
// the set ends with `loaded` 1 (also when the Global load failed or no private
// policy loaded), 0 when it stays 0 (BlockPrivatePolicy missing or not 0/1,
// PrivatePolicy_MB unreadable).
int LoadPolicySet(PolicySet* set, const LoaderEnv& env);

// Loads the policy `name` ("Global" or a private-policy name "..._<site>")
// into `rec`. In kLoadInPlace mode the record is paused and zeroed first. On
// failure the record keeps `loaded` 0 with the sub-records before the failing
// one filled. Writes the product-log line either way. Returns 1 or 0.
int LoadPolicy(std::string_view name, PolicyRecord* rec, int mode, const LoaderEnv& env);

// Reloads one policy of a loaded set in place. "Global" (any case) reloads
// the Global record; a private name reloads the private record only when its
// key is the set's private key (else 0: that policy is not in the set).
int ReloadPolicyInPlace(PolicySet* set, std::string_view name, const LoaderEnv& env);

// The key of a policy name: "Global"/"Template" (any case) give themselves,
// a name of decimal digits only is itself the key, otherwise the text after
// the last underscore. Returns 1, or 0 (no underscore, empty or over-long key).
int PolicyKeyOf(std::string_view name, std::string* key);

// Resolution results.
inline constexpr int kResolveFailed = 0;
inline constexpr int kResolveFound = 1;
inline constexpr int kResolveGlobalFallback = 2;  // private policy not in the set

// Resolves a policy name to its record in `set` (see PolicyKeyOf; the key is
// compared with the set's private key without regard to case). Fails when the
// set is not loaded or its private count is 2 or more (corruption, reported).
int ResolvePolicy(const PolicySet& set, std::string_view name, const PolicyRecord** rec);

// The management-log and error-log paths of a resolved policy's record.
// Returns the resolution result; the paths are filled unless it is 0.
int PolicyLogPaths(const PolicySet& set, std::string_view name, std::string* mgmt_log,
                   std::string* error_log);

// ---- dynamic white list -------------------------------------------------------

// Outcome of one refresh pass.
enum RefreshOutcome : int {
  kRefreshIdle = 0,       // record not loaded or not in mode 4: nothing done
  kRefreshCleaned = 1,    // clean interval passed: file truncated, list emptied
  kRefreshPublished = 2,  // file changed: new list published
  kRefreshUnchanged = 3,  // file missing, empty or unchanged
  kRefreshAbandoned = 4,  // parse done but the record changed under us, or stop
};

// The list file's stamp: low 32 bits of its last-write time as a Windows file
// time plus its size (32-bit wrap). 0 when the file is missing.
uint32_t IpFileStamp(const std::string& host_path, uint64_t* size);

// One pass of the refresh (steps 1-3 of the thread): stamps the check time,
// cleans when the clean interval has passed, else republishes the list when
// the file's stamp changed. The list is published whole (every address and
// pattern slot is copied), so the published count never exceeds the
// published entries. `stop` may be null.
int RefreshDynamicWhiteList(PolicyRecord* rec, uint32_t now, const std::atomic<int>* stop);

// The refresh thread's body: wakes every kRefreshWakeMs until `*stop` is set;
// while the record's IP access control is loaded and in mode 4 it runs a pass
// and then sleeps the reload interval. `sleep` returns early when it likes (a
// test's clock); null clocks mean the real ones.
struct RefreshClock {
  std::function<uint32_t()> tick;
  std::function<void(uint32_t ms)> sleep;
};
void RunDynamicWhiteListThread(PolicyRecord* rec, const std::atomic<int>* stop,
                               const RefreshClock& clock);

}  // namespace nb
