/*
 * Loads policy records from the registry and publishes them into a shared PolicySet that readers
 * in other processes copy without locks. LoadPolicySet builds a whole image off to the side
 * through BuildSet, LoadRecord and LoadPolicyBody, which runs each sub-loader in table order.
 * PublishImage then copies the image into the live set inside a SetWriter bracket. A SetWriter
 * holds the one in-process writer mutex and, when asked, keeps the generation odd during the copy
 * and stores the next even value afterwards. Readers such as CopyConsistentImage and ResolveStable
 * accept a copy only when the generation is even and unchanged across it. ReloadPolicyInPlace
 * replaces a single record, and the dynamic white-list thread swaps one record's IP list under the
 * same lock.
 */
#include "policy/policy_loader.h"

#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "common/text_util.h"
#include "policy/ip_list.h"
#include "policy/load_internal.h"
#include "policy/policy_table.h"
#include "policy/policy_tree.h"

namespace nb::policy {
namespace {

// Appended to the policy's management log on every load of that policy, just before the "Began to
// record" line.
constexpr char kMgmtLogHeading[] =
    "-------------------------------------------\r\n"
    "\tNimbrel Web Application Firewall System V1.4\r\n"
    "\t\tManagement Log File\r\n"
    "-------------------------------------------\r\n";

using load::Ctx;
using load::Fail;
using load::kSubFailed;
using load::kSubOk;
using load::LoadNotes;
using load::Publish;

// The sub-records in the order they are loaded; the order is the record's
// own, so a failure leaves exactly the records before it filled. Each entry's
// code names the sub-record in the error log.
struct SubLoader {
  // Registry sub-path named in the failure text and in the reason.
  const char* name;
  // Error code passed to Fail when this sub-record does not load.
  uint32_t code;
  // Returns kSubOk, kSubFailed, or any other value, which the loop treats as loaded but
  // incomplete.
  int (*load)(const Ctx&, PolicyRecord&);
};
// Twenty-one entries: codes 11150 to 11169 run in table order, and attack detection, loaded last,
// uses 11900.
constexpr SubLoader kSubLoaders[] = {
    {"ProxyBrowse", 11150, load::LoadProxyBrowse},
    {"IP\\IPAccessControl", 11151, load::LoadIpAccessControl},
    {"IP\\PriviledgeIP", 11152, load::LoadPriviledgeIp},
    {"IP\\DynamicPriviledgeIP", 11153, load::LoadDynamicPriviledgeIp},
    {"URL", 11154, load::LoadUrlGroup},
    {"URL\\BindIPURL", 11155, load::LoadBindIpUrl},
    {"HTTP", 11156, load::LoadHttpGroup},
    {"POST\\Content", 11157, load::LoadPostContent},
    {"POST\\URL", 11158, load::LoadPostUrl},
    {"POST\\PrivilegeURL", 11159, load::LoadPostPrivilegeUrl},
    {"PUT\\Content", 11160, load::LoadPutContent},
    {"PUT\\URL", 11161, load::LoadPutUrl},
    {"COOKIES", 11162, load::LoadCookies},
    {"HotlinkPolicy", 11163, load::LoadHotlink},
    {"ProactiveDefence\\IP", 11164, load::LoadProactiveIp},
    {"ProactiveDefence\\URL", 11165, load::LoadProactiveUrl},
    {"Response\\Status", 11166, load::LoadResponseStatus},
    {"Response\\Content", 11167, load::LoadResponseContent},
    {"Bandwidth", 11168, load::LoadBandwidth},
    {"ReverseProxy", 11169, load::LoadReverseProxy},
    {"AttackDetection", 11900, load::LoadAttackDetection},
};

// The name is cut to 100 characters so the formatted line fits the 256-byte buffer. Without a
// product log the line goes to the debug output under its heading kind.
void ProductLine(const LoaderEnv& env, const char* fmt, std::string_view name) {
  char line[256];
  std::snprintf(line, sizeof line, fmt, std::string(name.substr(0, 100)).c_str());
  if (env.product_log.empty()) {
    ReportError(0, kReportDebugHeading, nullptr, line);
  } else {
    ReportError(0, kReportFileLine, env.product_log.c_str(), line);
  }
}

// Same routing as ProductLine, but records an error code: the product log file when configured,
// else the debug output.
void ProductError(const LoaderEnv& env, uint32_t code, const std::string& text) {
  if (env.product_log.empty()) {
    ReportError(code, kReportDebug, nullptr, text.c_str());
  } else {
    ReportError(code, kReportFileRecord, env.product_log.c_str(), text.c_str());
  }
}

// env.tick, when set, replaces the boot-time clock, so every load in one context stamps the same
// source of time.
uint32_t Now(const LoaderEnv& env) { return env.tick ? env.tick() : TickMs(); }

// Works on a copy of the context, so the root and error-log fields set here never reach the
// caller's Ctx. Returns 1 when loaded, incomplete loads included, and 0 on failure, with
// notes->reason set.
int LoadPolicyBody(const Ctx& base, PolicyRecord* rec) {
  Ctx c = base;
  const LoaderEnv& env = *c.env;
  const std::string& name = c.name;
  // Checked before any log path exists, so this failure can only go to the product log.
  if (name.size() > kMaxPolicyNameLength) {
    c.notes->reason = "policy name of 64 characters or more: " + name;
    ProductError(env, 11100, c.notes->reason);
    return 0;
  }
  // Log paths first: every later failure goes to the policy's own error log.
  std::string err, mgmt, block, block2;
  // All four paths are built before anything is copied. The err, mgmt and block paths must be
  // strictly shorter than kLogPathSize so that CopyCut keeps them whole with their terminator.
  if (!CurrentLogFilePath("Error_%s.log", name.c_str(), "MaxSingleErrLogFileSize", &err) ||
      !CurrentLogFilePath("Mgmt_%s.log", name.c_str(), "MaxSingleMgmtLogFileSize", &mgmt) ||
      !BuildLogFilePath("KTF_Log/", name.c_str(), &block) ||
      !BuildLogFilePath("KTF_Log/", name.c_str(), &block2) || err.size() >= kLogPathSize ||
      mgmt.size() >= kLogPathSize || block.size() >= kLogPathSize) {
    c.notes->reason = "cannot build the log paths of policy " + name;
    ProductError(env, 11101, c.notes->reason);
    return 0;
  }
  CopyCut(err, rec->error_log, kLogPathSize);
  CopyCut(mgmt, rec->mgmt_log, kLogPathSize);
  CopyCut(block, rec->block_log_dir, kLogPathSize);
  CopyCut(block2, rec->block_log_dir2, kLogPathSize);
  // From here on Fail writes to the policy's own error log instead of the product log.
  c.err = rec->error_log;
  AppendToFile(rec->mgmt_log, kMgmtLogHeading);
  ReportError(0, kReportFileLine, rec->mgmt_log, "Began to record the policy management log...\r\n");

  std::string key;
  // The key name must fit with its terminator. c.root becomes the registry path that every
  // sub-loader reads below.
  if (!PolicyKeyName(name, &key) || key.size() >= kPolicyKeyNameSize ||
      !PolicyKeyPath(name, "", &c.root)) {
    return Fail(c, 11102, "cannot map the policy name " + name + " to its key");
  }
  // Only a return of exactly 1 counts as present, so a failed existence check is reported like a
  // missing key.
  if (RegKeyExists(c.root) != 1) return Fail(c, 11103, "policy key missing: " + c.root);
  CopyCut(key, rec->key_name, kPolicyKeyNameSize);

  // The policy key's own values: Policy, HTTPS and the log-size limits.
  if (!load::LoadKeyValues(c, "", *rec)) return 0;
  // Valid Policy values are 0, 1 and 2, and valid HTTPS values are 0 and 1.
  if (rec->policy < 0 || rec->policy > 2) return Fail(c, 11105, c.root + "\\Policy out of range");
  if (rec->https < 0 || rec->https > 1) return Fail(c, 11107, c.root + "\\HTTPS out of range");

  // Detail is cleared before each sub-loader so that a message left by an earlier one is never
  // blamed on this one. kSubFailed stops the load, leaving only the earlier sub-records filled.
  // Any other non-OK result marks the record partial and loading goes on. Only the first problem
  // becomes the reason: if URL is incomplete and HTTP then fails, the reason still names URL.
  for (const SubLoader& sub : kSubLoaders) {
    c.notes->detail.clear();
    const int r = sub.load(c, *rec);
    if (r == kSubOk) continue;
    std::string why = c.notes->detail.empty() ? std::string("a file it names cannot be read")
                                              : c.notes->detail;
    const std::string text = std::string("sub-policy ") + sub.name + " of " + name + " failed to load";
    Fail(c, sub.code, text);
    if (c.notes->reason.empty()) c.notes->reason = why + " (sub-policy " + sub.name + ")";
    if (r == kSubFailed) return 0;
    c.notes->partial = 1;
    // The caller hears of it with the list problems too.
    if (c.env->problems != nullptr) c.env->problems->Add(text);
  }
  // Cleared so that a successful load hands back no leftover sub-loader detail.
  c.notes->detail.clear();
  return 1;
}

}  // namespace

// CLOCK_BOOTTIME keeps counting through suspend. The milliseconds are truncated to 32 bits and
// wrap after about 49.7 days, so callers compare ticks by unsigned subtraction.
uint32_t TickMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000);
}

// ---- publishing ----------------------------------------------------------------

namespace {

// One writer at a time in this process: reloads, the refresh threads and the
// log rotation all change the live set.
std::mutex& WriterMutex() {
  // A function-local static, built on first use. Every SetWriter in the process locks this one
  // mutex.
  static std::mutex mu;
  return mu;
}

// Readers in other processes may spin on an odd generation: a writer holds
// it odd for a copy, never for a registry read.
void StoreGeneration(PolicySet* set, uint32_t g, std::memory_order order) {
  // atomic_ref lets a plain field of the shared set be stored atomically without changing its
  // layout.
  std::atomic_ref<uint32_t>(set->generation).store(g, order);
}

// Exactly six characters, compared without case, so "GLOBAL" matches but "Global1" does not.
bool IsGlobalName(std::string_view name) {
  return name.size() == 6 && ::strncasecmp(name.data(), "Global", 6) == 0;
}

// Loads one record and tells whether it is complete. 1 when the record
// loaded (also when incomplete), 0 when it failed; `notes` says why.
int LoadRecord(std::string_view name, PolicyRecord* rec, AttackDetectionPolicy* attack, const LoaderEnv& env,
               LoadNotes* notes) {
  // loaded is published as 0 before the wipe and set to 1 only after the body succeeded. A reader
  // checking loaded therefore never takes a half-built record as ready.
  Publish(rec->loaded, 0);
  std::memset(rec, 0, sizeof *rec);
  std::memset(attack, 0, sizeof *attack);
  // The root path and error log start empty and are filled by LoadPolicyBody. All sub-loaders
  // share one tick, taken here.
  Ctx c{&env, std::string(name), std::string(), nullptr, Now(env), notes, attack};
  const int ok = LoadPolicyBody(c, rec);
  // The reason falls back first to the last sub-loader detail, then to a generic text, so a
  // failure always carries some reason.
  if (!ok && notes->reason.empty()) notes->reason = notes->detail;
  if (!ok && notes->reason.empty()) notes->reason = "failed to load";
  if (ok) {
    Publish(rec->loaded, 1);
    ProductLine(env, "Product Initialization -> Policy \"%s\" load successfully.\r\n", name);
  } else {
    ProductLine(env, "Product Initialization -> Policy \"%s\" failed to load.\r\n", name);
  }
  return ok;
}

// env.reason is optional; when it is null, reasons are simply not passed back.
void SetReason(const LoaderEnv& env, const std::string& text) {
  if (env.reason != nullptr) *env.reason = text;
}

// For example, name "Site7" with reason "x" gives: policy "Site7": x.
std::string RecordReason(std::string_view name, const LoadNotes& notes) {
  return "policy \"" + std::string(name.substr(0, 100)) + "\": " + notes.reason;
}

// Builds the whole set into `out` (zeroed here). Returns 1 when it is
// complete: the root values are valid, Global loaded whole, and so did the
// private policy when private policies are listed. Else 0 and `*why`.
int BuildSet(PolicyImage* image, const LoaderEnv& env, std::string* why) {
  // Zeroing the image leaves loaded at 0 on every early return. The magic and size mark the
  // addendum as written by a whole load.
  std::memset(image, 0, sizeof *image);
  PolicySet* out = &image->set;
  PolicyAddendum* more = &image->addendum;
  more->magic = kPolicyAddendumMagic;
  more->size = sizeof *more;
  const std::string root(kProductKey);
  uint32_t block_private = 0;
  // BlockPrivatePolicy must be a DWORD of 0 or 1; otherwise nothing is loaded at all.
  if (!RegReadDword(root, "BlockPrivatePolicy", &block_private)) {
    *why = root + "\\BlockPrivatePolicy is missing or not a REG_DWORD";
    ProductError(env, 11051, *why);
    return 0;
  }
  if (block_private > 1) {
    *why = root + "\\BlockPrivatePolicy is neither 0 nor 1: " + std::to_string(block_private);
    ProductError(env, 11052, *why);
    return 0;
  }
  out->block_private_policy = static_cast<int32_t>(block_private);

  // A failed or partial Global makes the set incomplete, but building continues so that whatever
  // did load can still be published.
  int complete = 1;
  LoadNotes global;
  if (!LoadRecord("Global", &out->global, &more->global, env, &global) || global.partial) {
    *why = RecordReason("Global", global);
    complete = 0;
  }

  // A value of 1 blocks private policies, so the set then holds Global alone.
  if (block_private == 0) {
    RegValue list;
    // An unreadable list wipes the set and addendum, Global included, so the caller sees a set
    // that is not loaded.
    if (!RegReadValue(root, kPrivatePolicyListValue, &list) || list.type != REG_MULTI_SZ) {
      *why = root + "\\PrivatePolicy_MB cannot be read";
      ProductError(env, 11053, *why);
      std::memset(out, 0, sizeof *out);
      std::memset(more, 0, sizeof *more);
      return 0;
    }
    // The length is bounded by both the reported size and the buffer actually held.
    const size_t n = std::min<size_t>(list.size, list.data.size());
    std::string failed_why;   // the first listed policy that failed
    std::string partial_why;  // the chosen one, loaded but incomplete
    for (std::string_view name : SplitMultiString({list.data.data(), n})) {
      // The first listed name that loads takes the single private slot, so private_count never
      // goes above 1 here.
      if (out->private_count != 0) break;
      std::string key;
      // Names that do not map to a key, or that map to Global or Template, are skipped and
      // reported with 11054.
      if (!PolicyKeyName(name, &key) || ::strcasecmp(key.c_str(), "Global") == 0 ||
          ::strcasecmp(key.c_str(), "Template") == 0) {
        // Global is already in the set and Template is never loaded.
        ProductError(env, 11054, "not a private-policy name: " + std::string(name));
        continue;
      }
      LoadNotes notes;
      // A partial load still takes the slot. A failed load wipes the slot, so the next name starts
      // from zero bytes.
      if (LoadRecord(name, &out->private_policy, &more->private_policy, env, &notes)) {
        CopyCut(out->private_policy.key_name, out->private_key_name, kPolicyKeyNameSize);
        Publish(out->private_count, 1u);
        if (notes.partial) partial_why = RecordReason(name, notes);
      } else {
        if (failed_why.empty()) failed_why = RecordReason(name, notes);
        std::memset(&out->private_policy, 0, sizeof out->private_policy);
        std::memset(&more->private_policy, 0, sizeof more->private_policy);
      }
    }
    // A listed policy that failed counts only when no later one took its
    // place: the first that loads is the set's private policy.
    if (!partial_why.empty() || (out->private_count == 0 && !failed_why.empty())) {
      if (complete) *why = partial_why.empty() ? failed_why : partial_why;
      complete = 0;
    }
  }
  // Set even when incomplete, so LoadPolicySet can still publish this image when the live set is
  // unusable.
  Publish(out->loaded, 1);
  return complete;
}

}  // namespace

// The mutex is taken in the member initializers, before the generation is read, so two writers
// never pick the same odd value. With g = 4 the bracket runs 5 then 6; a stale odd g = 5 runs 7
// then 8. The release fence orders the odd store before the copy's writes.
SetWriter::SetWriter(PolicySet* set, bool new_generation)
    : set_(set), lock_(WriterMutex()), bump_(new_generation) {
  if (!bump_) return;
  const uint32_t g = SetGeneration(*set_);
  // A writer that died mid-copy left the word odd; the next odd value follows.
  odd_ = (g & 1u) != 0 ? g + 2 : g + 1;
  StoreGeneration(set_, odd_, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

// The release store makes the copied bytes visible before readers can see an even generation
// again.
SetWriter::~SetWriter() {
  if (bump_) StoreGeneration(set_, odd_ + 1, std::memory_order_release);
}

// Copies only the bytes before generation, so the live counter is never overwritten by the fresh
// set's counter. env.pause, when set, runs between the two halves while the generation is still
// odd.
void PublishSet(PolicySet* live, const PolicySet& fresh, const LoaderEnv& env) {
  constexpr size_t kHalf = offsetof(PolicySet, private_count);
  constexpr size_t kBody = offsetof(PolicySet, generation);
  SetWriter writer(live);
  auto* dst = reinterpret_cast<unsigned char*>(live);
  const auto* src = reinterpret_cast<const unsigned char*>(&fresh);
  std::memcpy(dst, src, kHalf);
  if (env.pause) env.pause(0);
  std::memcpy(dst + kHalf, src + kHalf, kBody - kHalf);
}

// Same bracket as PublishSet. The addendum, when given, is copied whole inside the same odd
// generation.
void PublishImage(PolicySet* live, PolicyAddendum* live_addendum, const PolicyImage& fresh,
                  const LoaderEnv& env) {
  constexpr size_t kHalf = offsetof(PolicySet, private_count);
  constexpr size_t kBody = offsetof(PolicySet, generation);
  SetWriter writer(live);
  auto* dst = reinterpret_cast<unsigned char*>(live);
  const auto* src = reinterpret_cast<const unsigned char*>(&fresh.set);
  std::memcpy(dst, src, kHalf);
  if (env.pause) env.pause(0);
  std::memcpy(dst + kHalf, src + kHalf, kBody - kHalf);
  if (live_addendum != nullptr) std::memcpy(live_addendum, &fresh.addendum, sizeof *live_addendum);
}

// No addendum is passed, so attack-detection data stays as it is.
void PublishRecord(PolicySet* live, PolicyRecord* target, const PolicyRecord& fresh,
                   const LoaderEnv& env) {
  PublishRecord(live, target, fresh, nullptr, nullptr, env);
}

// The record is copied in two halves inside a new generation. The addendum slot is picked by
// address: the private slot when target is live->private_policy, otherwise Global's slot.
void PublishRecord(PolicySet* live, PolicyRecord* target, const PolicyRecord& fresh, PolicyAddendum* addendum,
                   const AttackDetectionPolicy* fresh_attack, const LoaderEnv& env) {
  SetWriter writer(live);
  constexpr size_t kHalf = sizeof(PolicyRecord) / 2;
  auto* dst = reinterpret_cast<unsigned char*>(target);
  const auto* src = reinterpret_cast<const unsigned char*>(&fresh);
  std::memcpy(dst, src, kHalf);
  if (env.pause) env.pause(0);
  std::memcpy(dst + kHalf, src + kHalf, sizeof(PolicyRecord) - kHalf);
  if (addendum != nullptr && fresh_attack != nullptr) {
    AttackDetectionPolicy* to = target == &live->private_policy ? &addendum->private_policy : &addendum->global;
    std::memcpy(to, fresh_attack, sizeof *to);
    // An addendum the first whole load has not written yet is now in use.
    addendum->magic = kPolicyAddendumMagic;
    addendum->size = sizeof *addendum;
  }
}

// Same check as CopyConsistentImage, but with no addendum on either side.
int CopyConsistentSet(const PolicySet& live, PolicySet* out, uint32_t* generation) {
  return CopyConsistentImage(live, nullptr, out, nullptr, generation);
}

// Makes one attempt and no retries. It returns 0 when a writer is active (odd generation) or
// finished during the copy (generation changed), and the caller decides whether to retry. An
// out_addendum with no live source is zeroed rather than left stale.
int CopyConsistentImage(const PolicySet& live, const PolicyAddendum* live_addendum, PolicySet* out,
                        PolicyAddendum* out_addendum, uint32_t* generation) {
  const uint32_t before = SetGeneration(live);
  if ((before & 1u) != 0) return 0;
  std::memcpy(static_cast<void*>(out), &live, sizeof *out);
  if (out_addendum != nullptr) {
    if (live_addendum != nullptr) {
      std::memcpy(static_cast<void*>(out_addendum), live_addendum, sizeof *out_addendum);
    } else {
      std::memset(static_cast<void*>(out_addendum), 0, sizeof *out_addendum);
    }
  }
  // Keeps the copy's loads from moving past the second read of the generation.
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint32_t after = std::atomic_ref<const uint32_t>(live.generation).load(
      std::memory_order_relaxed);
  if (after != before) return 0;
  // The copied generation field may be torn, so the validated value is written over it.
  out->generation = before;
  *generation = before;
  return 1;
}

// Reads the live set without the writer lock. It needs an even generation and both the set's and
// Global's loaded flags equal to 1.
int SetIsUsable(const PolicySet& set) {
  return (SetGeneration(set) & 1u) == 0 &&
         std::atomic_ref<const int32_t>(set.loaded).load(std::memory_order_acquire) == 1 &&
         std::atomic_ref<const int32_t>(set.global.loaded).load(std::memory_order_acquire) == 1;
}

// The attack-detection result goes into a scratch object freed on return. mode is passed on and
// ignored.
int LoadPolicy(std::string_view name, PolicyRecord* rec, int mode, const LoaderEnv& env) {
  auto attack = std::make_unique<AttackDetectionPolicy>();
  return LoadPolicy(name, rec, attack.get(), mode, env);
}

int LoadPolicy(std::string_view name, PolicyRecord* rec, AttackDetectionPolicy* attack, int /*mode*/,
               const LoaderEnv& env) {
  LoadNotes notes;
  const int ok = LoadRecord(name, rec, attack, env, &notes);
  if (!notes.reason.empty()) SetReason(env, RecordReason(name, notes));
  return ok;
}

// Three outcomes. A complete build is published and returns 1. An incomplete build is dropped when
// the live set is usable, returning 0 with a reason. Otherwise the partial build replaces the
// unusable live set and 0 is returned.
int LoadPolicySet(PolicySet* set, const LoaderEnv& env) {
  SetReason(env, "");
  auto fresh = std::make_unique<PolicyImage>();
  std::string why;
  if (BuildSet(fresh.get(), env, &why) == 1) {
    PublishImage(set, env.addendum, *fresh, env);
    return 1;
  }
  if (SetIsUsable(*set)) {
    SetReason(env, why);
    ProductError(env, 11055, "the policy set was not replaced, the last good one stays: " + why);
    return 0;
  }
  // Nothing good is published: what did load is better than an empty or a
  // half-written set.
  PublishImage(set, env.addendum, *fresh, env);
  SetReason(env, why);
  ProductError(env, 11056, "the policy set loaded incompletely: " + why);
  return 0;
}

// An all-digit name such as "12" is taken as the key unchanged; any other name goes through
// PolicyKeyName. Either way the key must be shorter than kPolicyKeyNameSize.
int PolicyKeyOf(std::string_view name, std::string* key) {
  if (!name.empty() && std::all_of(name.begin(), name.end(),
                                   [](char ch) { return ch >= '0' && ch <= '9'; })) {
    if (name.size() >= kPolicyKeyNameSize) return 0;
    *key = std::string(name);
    return 1;
  }
  if (!PolicyKeyName(name, key)) return 0;
  return key->size() < kPolicyKeyNameSize ? 1 : 0;
}

namespace {

// Bounded wait for a writer's copy: a copy takes well under a millisecond; a
// generation that stays odd is a writer that died (its restart republishes).
constexpr int kStableTries = 2000;

// Resolution on a stable generation. `paths` (may be null) receives the
// record's management and error log paths read in the same generation.
int ResolveStable(const PolicySet& set, std::string_view name, const PolicyRecord** rec,
                  std::string* mgmt, std::string* error) {
  std::string key;
  const bool global = IsGlobalName(name);
  if (!global && !PolicyKeyOf(name, &key)) {
    // An unmappable name is rejected before the set is touched.
    return ReportError(11062, kReportDebug, nullptr, std::string(name).c_str());
  }
  for (int attempt = 0; attempt < kStableTries; ++attempt) {
    const uint32_t before = SetGeneration(set);
    if ((before & 1u) != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    int result = kResolveFailed;
    const PolicyRecord* found = nullptr;
    uint32_t code = 0;
    // The decision is made on a possibly torn copy. It is acted on, including error reports, only
    // after the generation check below.
    if (std::atomic_ref<const int32_t>(set.loaded).load(std::memory_order_acquire) != 1) {
      code = 11060;
    } else {
      const uint32_t count = std::atomic_ref<const uint32_t>(set.private_count).load(
          std::memory_order_acquire);
      if (count >= 2) {
        code = 11061;
      } else if (global) {
        found = &set.global;
        result = kResolveFound;
      } else {
        char stored[kPolicyKeyNameSize];
        // strnlen bounds the read, so a stored key without a terminator cannot be read past its
        // field.
        CopyCut(std::string_view(set.private_key_name,
                                 ::strnlen(set.private_key_name, kPolicyKeyNameSize)),
                stored, sizeof stored);
        // The stored key is compared to the key of the name without case. No private policy, or a
        // different one, resolves to Global as a fallback.
        const bool mine = count == 1 && ::strcasecmp(stored, key.c_str()) == 0;
        found = mine ? &set.private_policy : &set.global;
        result = mine ? kResolveFound : kResolveGlobalFallback;
      }
    }
    // The paths are copied inside the same generation window as the decision, so they belong to
    // the record chosen.
    std::string m, e;
    if (found != nullptr && mgmt != nullptr) {
      m.assign(found->mgmt_log, ::strnlen(found->mgmt_log, kLogPathSize));
      e.assign(found->error_log, ::strnlen(found->error_log, kLogPathSize));
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (std::atomic_ref<const uint32_t>(set.generation).load(std::memory_order_relaxed) != before) {
      continue;
    }
    if (code == 11060) return ReportError(11060, kReportDebug, nullptr, "policy set not loaded");
    if (code == 11061) {
      return ReportError(11061, kReportDebug, nullptr, "policy set private count 2 or more");
    }
    *rec = found;
    if (mgmt != nullptr) *mgmt = std::move(m);
    if (error != nullptr) *error = std::move(e);
    return result;
  }
  // Returned when every try saw an odd or changing generation.
  return ReportError(11064, kReportDebug, nullptr, "policy set still being written");
}

}  // namespace

int ResolvePolicy(const PolicySet& set, std::string_view name, const PolicyRecord** rec) {
  return ResolveStable(set, name, rec, nullptr, nullptr);
}

// Replaces one record: it resolves the target, loads a fresh copy on the heap and publishes it
// only when the copy is whole.
int ReloadPolicyInPlace(PolicySet* set, std::string_view name, const LoaderEnv& env) {
  SetReason(env, "");
  const PolicyRecord* target = nullptr;
  const int r = ResolvePolicy(*set, name, &target);
  if (r == kResolveFailed) {
    SetReason(env, "the policy set is not loaded");
    return 0;
  }
  // A private name that is not in the set is refused rather than reloading Global in its place.
  if (r == kResolveGlobalFallback) {
    SetReason(env, "private policy not in the set: " + std::string(name.substr(0, 100)));
    return ReportError(11063, kReportDebug, nullptr,
                       ("private policy not in the set: " + std::string(name)).c_str());
  }
  // A bare site number resolves but is no policy name the loader can map;
  // "_<site>" maps to the same key and the same log directory.
  std::string load_name = target == &set->global ? std::string("Global") : std::string(name);
  std::string key;
  // For example, "12" does not map, so "12" becomes "_12".
  if (!PolicyKeyName(load_name, &key)) load_name = "_" + load_name;
  auto fresh = std::make_unique<PolicyRecord>();
  auto fresh_attack = std::make_unique<AttackDetectionPolicy>();
  LoadNotes notes;
  const int ok = LoadRecord(load_name, fresh.get(), fresh_attack.get(), env, &notes);
  // A partial reload is refused just like a failed one, so the live record is replaced only by a
  // whole load.
  if (!ok || notes.partial) {
    const std::string why = RecordReason(load_name, notes);
    SetReason(env, why);
    return ReportError(11065, kReportDebug, nullptr,
                       ("the policy was not replaced, the last good one stays: " + why).c_str());
  }
  // target points into *set, which is not const, so the const_cast writes to mutable memory.
  PublishRecord(set, const_cast<PolicyRecord*>(target), *fresh, env.addendum, fresh_attack.get(), env);
  return 1;
}

// A private name that is not in the set yields Global's log paths, with kResolveGlobalFallback.
int PolicyLogPaths(const PolicySet& set, std::string_view name, std::string* mgmt_log,
                   std::string* error_log) {
  const PolicyRecord* rec = nullptr;
  return ResolveStable(set, name, &rec, mgmt_log, error_log);
}

// ---- dynamic white list -------------------------------------------------------

uint32_t IpFileStamp(const std::string& host_path, uint64_t* size) {
  // A missing or non-regular file gives stamp 0 and size 0, which the caller treats as nothing to
  // read.
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *size = 0;
    return 0;
  }
  *size = static_cast<uint64_t>(st.st_size);
  // As a Windows file time: 100 ns units since 1601-01-01.
  const uint64_t ft = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                      static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  // The low 32 bits of the file time plus the size, wrapping. A one-second change in mtime shifts
  // the file time by 10,000,000.
  return static_cast<uint32_t>(ft) + static_cast<uint32_t>(*size);
}

// Returns kRefreshIdle, Abandoned, Cleaned, Unchanged or Published. check_time stamped with `now`
// is the token: any other writer that stamps or reloads the record changes it, and this refresh
// then gives up.
int RefreshDynamicWhiteList(PolicyRecord* rec, uint32_t now, const std::atomic<int>* stop,
                            PolicySet* owner) {
  IpAccessControlPolicy& s = rec->ip_access;
  // Idle means the list is not loaded or the mode is not the dynamic white list.
  auto idle = [&s] {
    return std::atomic_ref<int32_t>(s.loaded).load(std::memory_order_acquire) != 1 || s.mode != kIpAccessDynamicWhite;
  };
  // The check time differs from `now` when another refresh stamped it or a reload zeroed the
  // record.
  auto moved = [&s, now] {
    return std::atomic_ref<uint32_t>(s.check_time).load(std::memory_order_acquire) != now;
  };
  // Checked before and again after taking the lock, because the record may change in between.
  if (idle()) return kRefreshIdle;
  // The check time is the refresh's own mark (readers do not act on it): it
  // is stamped under the writer lock without a new generation.
  std::optional<SetWriter> writer;
  // false takes the lock without a new generation.
  if (owner != nullptr) writer.emplace(owner, false);
  if (idle()) return kRefreshIdle;
  Publish(s.check_time, now);
  // Copied: a reload may rewrite the record while the file is read.
  const std::string err_path(rec->error_log, ::strnlen(rec->error_log, kLogPathSize));
  const char* err = err_path.empty() ? nullptr : err_path.c_str();
  const std::string path = HostPath(std::string(s.ip_file, ::strnlen(s.ip_file, kUrlWidth)));
  IpAccessList& list = s.list;
  // Unsigned subtraction survives tick wrap. For example, last 1000, interval 60000 and now 61000
  // gives 60000, so the list is cleaned.
  const bool clean =
      s.clean_interval_ms != kCleanNever && now - s.last_clean_time >= s.clean_interval_ms;
  // The lock is released before any file work.
  writer.reset();

  if (clean) {
    if (owner != nullptr) writer.emplace(owner);
    if (idle() || moved()) return kRefreshAbandoned;
    s.last_clean_time = now;
    // A zero stamp makes the next non-empty file be read again.
    s.file_stamp = 0;
    // A file that does not exist already counts as cleaned, so only other errors are reported.
    if (::truncate(path.c_str(), 0) != 0 && errno != ENOENT) {
      ReportError(11800, err != nullptr ? kReportFileRecord : kReportDebug, err, path.c_str());
    }
    // Readers see the marker while the arrays are wiped, then pattern_count 0, then addr_count 0.
    Publish(list.addr_count, kListBeingReplaced);
    Publish(list.pattern_count, kListBeingReplaced);
    std::memset(list.addrs, 0, sizeof list.addrs);
    std::memset(list.patterns, 0, sizeof list.patterns);
    Publish(list.pattern_count, 0u);
    Publish(list.addr_count, 0u);
    return kRefreshCleaned;
  }

  // The file is read outside the bracket: readers must not wait for it.
  uint64_t size = 0;
  const uint32_t stamp = IpFileStamp(path, &size);
  // An empty or missing file, or an unchanged stamp, keeps the current list.
  if (size == 0 || stamp == s.file_stamp) return kRefreshUnchanged;

  auto fresh = std::make_unique<IpAccessList>();
  std::memset(fresh.get(), 0, sizeof *fresh);
  std::string text;
  // Read problems are reported with codes starting at 11801.
  if (!ReadIpFile(path, &text, err, 11801)) return kRefreshUnchanged;  // 11801-11803
  IpListSink sink = load::SinkOf(*fresh);
  // The parse fills the heap copy only; the live list is untouched until the lock is held.
  ParseIpList(text, IpTextForm::kFile, &sink, ListReport{err, 11804, path, nullptr});

  // Checked before locking, so a stopping thread does not publish.
  if (stop != nullptr && stop->load() != 0) return kRefreshAbandoned;
  if (owner != nullptr) writer.emplace(owner);
  // A reload of the record while we parsed wins: it has its own list.
  if (idle() || moved()) return kRefreshAbandoned;
  // The whole arrays are copied so that every published count is backed by
  // published entries (and stale tails are wiped).
  Publish(list.addr_count, kListBeingReplaced);
  Publish(list.pattern_count, kListBeingReplaced);
  std::memcpy(list.addrs, fresh->addrs, sizeof list.addrs);
  std::memcpy(list.patterns, fresh->patterns, sizeof list.patterns);
  // Counts are published after the entries, patterns before addresses, mirroring the clean path.
  Publish(list.pattern_count, sink.pattern_count);
  Publish(list.addr_count, sink.addr_count);
  // The stamp is recorded only after the publish, so an abandoned refresh rereads the file next
  // time.
  s.file_stamp = stamp;
  return kRefreshPublished;
}

// Each pass waits kRefreshWakeMs and refreshes. After idle or abandoned it loops at once;
// otherwise it also waits reload_interval_ms.
void RunDynamicWhiteListThread(PolicyRecord* rec, const std::atomic<int>* stop,
                               const RefreshClock& clock, PolicySet* owner) {
  auto stopping = [stop] { return stop != nullptr && stop->load() != 0; };
  // clock.sleep, when set, replaces this sleep and is not split into slices, so stop is then
  // checked only between calls.
  auto sleep = [&](uint32_t ms) {
    if (clock.sleep) {
      clock.sleep(ms);
      return;
    }
    // Sleep in slices so a stop request is seen within 100 ms.
    for (uint32_t slept = 0; slept < ms && !stopping(); slept += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(100, ms - slept)));
    }
  };
  while (!stopping()) {
    sleep(kRefreshWakeMs);
    if (stopping()) break;
    const uint32_t now = clock.tick ? clock.tick() : TickMs();
    const int r = RefreshDynamicWhiteList(rec, now, stop, owner);
    if (r == kRefreshIdle || r == kRefreshAbandoned) continue;
    // reload_interval_ms is read from the live record without taking the lock.
    sleep(rec->ip_access.reload_interval_ms);
  }
}

}  // namespace nb::policy
