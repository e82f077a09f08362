// The service side of the policy image: turns the registry tree into the
// PolicySet in the shared section, reloads one policy, resolves policy names
// to records, and keeps the dynamic white lists fresh.
//
// A load is built in private memory and checked; only a complete one is
// copied into the live set, so a failed load leaves the last good policy in
// force. The service is the only writer and takes no lock against the
// readers: every change of the live set is bracketed by SetWriter, which
// keeps the set's generation word odd while the bytes change. Readers copy
// the set and keep the copy only when the generation was the same even
// value before and after (CopyConsistentSet).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "policy/policy_set.h"

namespace nb::policy {

inline constexpr uint32_t kRefreshWakeMs = 2000;      // dynamic white list poll
inline constexpr uint32_t kMinReloadIntervalS = 3;
inline constexpr int32_t kMaxDynamicPrivilegeIps = 20000;

// Load modes (both zero the record first; a live record is never rebuilt in
// place: ReloadPolicyInPlace loads into private memory and publishes).
inline constexpr int kLoadFresh = 0;
inline constexpr int kLoadInPlace = 1;

// Milliseconds since system start, truncated to 32 bits (the image's clock).
uint32_t TickMs();

struct LoadProblems;  // policy/ip_list.h

// What the loader needs from its process. Defaults: no product log (lines go
// to the debug channel), the system tick, no hook, no reason wanted, and
// nobody collecting the load's problems.
struct LoaderEnv {
  std::string product_log;                     // host path of the product log
  // Called once in the middle of every copy into a live set (argument 0),
  // while its generation is odd: a test's point to look at the set or to
  // stop the writer there. Null = nothing.
  std::function<void(uint32_t ms)> pause;
  std::function<uint32_t()> tick;              // null = TickMs
  // Receives why the last LoadPolicySet / ReloadPolicyInPlace / LoadPolicy
  // did not publish or load ("" when it did). Null = not wanted.
  std::string* reason = nullptr;
  // When set, every list entry the load leaves out (invalid, too long for
  // its slot, past the list's capacity) is added here as well as recorded
  // in the policy's error log, so a reload can answer with them.
  LoadProblems* problems = nullptr;
  // The live set's addendum (the area after it in the section): the set's
  // loads and reloads publish the policies' attack-detection records there,
  // in the same generation bracket. Null = the set has none.
  PolicyAddendum* addendum = nullptr;
};

// Loads the whole set into private memory: BlockPrivatePolicy, Global, then
// the first private policy of PrivatePolicy_MB that loads. A complete set
// (root values valid, Global loaded with every sub-record, and the private
// policy likewise when one is listed) is copied into `set`; returns 1.
// Otherwise returns 0 with the reason in env.reason: a usable `set` (see
// SetIsUsable) is left as it is, the last good policy; any other (empty,
// unloaded, or left half-written by a writer that died) gets what did load.
int LoadPolicySet(PolicySet* set, const LoaderEnv& env);

// Loads the policy `name` ("Global" or a private-policy name "..._<site>")
// into `rec` (zeroed first; `mode` makes no difference). On failure the
// record keeps `loaded` 0 with the sub-records before the failing one
// filled. Writes the product-log line either way. Returns 1 or 0.
int LoadPolicy(std::string_view name, PolicyRecord* rec, int mode, const LoaderEnv& env);
// The same with the policy's attack-detection record (zeroed first) into `attack`.
int LoadPolicy(std::string_view name, PolicyRecord* rec, AttackDetectionPolicy* attack, int mode,
               const LoaderEnv& env);

// Reloads one policy of a loaded set. "Global" (any case) reloads the Global
// record; a private name reloads the private record only when its key is the
// set's private key (else 0: that policy is not in the set). The record is
// built in private memory and copied in only when it loaded whole; else 0,
// the old record stays, and env.reason says why.
int ReloadPolicyInPlace(PolicySet* set, std::string_view name, const LoaderEnv& env);

// ---- the live set's generation ------------------------------------------------

// Brackets one change of a live set: takes this process's writer lock and
// makes the generation odd; the destructor makes it even (and new) again.
// Keep the bracket short: readers of other processes wait or keep their old
// copy while it is odd. `new_generation` false only takes the lock, for a
// word no reader acts on.
class SetWriter {
 public:
  explicit SetWriter(PolicySet* set, bool new_generation = true);
  ~SetWriter();
  SetWriter(const SetWriter&) = delete;
  SetWriter& operator=(const SetWriter&) = delete;

 private:
  PolicySet* set_;
  std::lock_guard<std::mutex> lock_;
  bool bump_;
  uint32_t odd_ = 1;
};

// Copies `fresh` (all but its generation word) over `live` under a SetWriter;
// env.pause runs half-way.
void PublishSet(PolicySet* live, const PolicySet& fresh, const LoaderEnv& env);
// The same for a whole image: the set and, when `live_addendum` is given,
// the addendum, in one bracket.
void PublishImage(PolicySet* live, PolicyAddendum* live_addendum, const PolicyImage& fresh,
                  const LoaderEnv& env);
// Copies `fresh` over `target`, a record of `live`, under a SetWriter.
void PublishRecord(PolicySet* live, PolicyRecord* target, const PolicyRecord& fresh,
                   const LoaderEnv& env);
// The same, and `fresh_attack` over the record's attack-detection record in
// `addendum` (when both are given), in the same bracket.
void PublishRecord(PolicySet* live, PolicyRecord* target, const PolicyRecord& fresh, PolicyAddendum* addendum,
                   const AttackDetectionPolicy* fresh_attack, const LoaderEnv& env);

// A reader's copy of `live`: 1 with the copy in `out` and its generation,
// when the generation was even and unchanged across the copy; 0 otherwise
// (being written, or a writer died half-way).
int CopyConsistentSet(const PolicySet& live, PolicySet* out, uint32_t* generation);
// The same with the set's addendum: `live_addendum` (null = the section has
// none: `out_addendum` is zeroed) copied into `out_addendum` within the same
// generation.
int CopyConsistentImage(const PolicySet& live, const PolicyAddendum* live_addendum, PolicySet* out,
                        PolicyAddendum* out_addendum, uint32_t* generation);

// 1 when `set` may be served: generation even, `loaded` 1, Global loaded.
int SetIsUsable(const PolicySet& set);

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
// Reads on an even generation (waits a bounded time while a writer copies).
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

// One pass of the refresh thread: stamps the check time,
// cleans when the clean interval has passed, else republishes the list when
// the file's stamp changed. The list is published whole (every address and
// pattern slot is copied), so the published count never exceeds the
// published entries. `stop` may be null.
// With `owner` (the live set holding `rec`), every change is made under a
// SetWriter of it, so readers' copies see it.
int RefreshDynamicWhiteList(PolicyRecord* rec, uint32_t now, const std::atomic<int>* stop,
                            PolicySet* owner = nullptr);

// The refresh thread's body: wakes every kRefreshWakeMs until `*stop` is set;
// while the record's IP access control is loaded and in mode 4 it runs a pass
// and then sleeps the reload interval. `sleep` returns early when it likes (a
// test's clock); null clocks mean the real ones.
struct RefreshClock {
  std::function<uint32_t()> tick;
  std::function<void(uint32_t ms)> sleep;
};
void RunDynamicWhiteListThread(PolicyRecord* rec, const std::atomic<int>* stop,
                               const RefreshClock& clock, PolicySet* owner = nullptr);

}  // namespace nb::policy
