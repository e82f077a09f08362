// Types shared by the request filter's pipeline, block routine and checks:
// the per-request context, the per-policy run-time state record, verdicts and
// the signature of a check. Standard library, the policy image and the
// server's module interface only.
//
// The state object keeps the structure of the shared state section but is
// adapted to a 64-bit Linux process: pointers are 8 bytes, the locks are
// pthread locks, and the tables live in the web host's one process (the web
// host runs a single multi-threaded worker process, so per-process tables are
// the whole story). docs/filter-state.md is its byte map.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "policy/policy_set.h"
#include "webhost/isapi.h"

namespace nb::filter {

// Check verdicts.
inline constexpr int kVerdictBlock = 0;  // blocked (a page may be sent or pending)
inline constexpr int kVerdictGoOn = 1;   // go on with the next check
inline constexpr int kVerdictPass = 2;   // stop checking, the request passes

// BlockRequest results.
inline constexpr int kBlockBlocked = 0;
inline constexpr int kBlockPasses = 2;

// Connection-close marker set by the dynamic white IP rule.
inline constexpr uint32_t kCloseMarker = 20110821;

// Lock numbers within a state record (index into FilterState::locks).
enum StateLock : int {
  kLockDynamicPrivilege = 0,
  kLockBlockLog = 1,
  kLockExistTracking = 2,
  kLockNonExistTracking = 3,
  kLockUrlCounters = 4,
  kLockBandwidth = 5,
  kStateLockCount = 6,
};

// One slot of the dynamic privilege list.
struct DynamicPrivilegeEntry {
  uint32_t added_at;  // tick (ms); 0 = free slot
  uint32_t address;   // client IPv4, host order
};

struct DynamicPrivilegeList {
  uint32_t section_stamp;           // load stamp of the section the list was built for
  uint32_t entry_count;
  DynamicPrivilegeEntry* entries;   // MaxAllowedIP slots, allocated on first use
};

// Per-IP tracking slot (proactive defence).
struct TrackSlot {
  uint32_t blocked_since;  // tick, 0 = not blocked
  uint32_t window_start;   // tick
  uint32_t hits;
  uint32_t address;        // client IPv4, host order
};
static_assert(sizeof(TrackSlot) == 16);

inline constexpr uint32_t kTrackSlots = 1024;
struct TrackTable {
  uint32_t track_count;  // slots in use, at most kTrackSlots
  TrackSlot tracks[kTrackSlots];
};

struct UrlCounterSlot {
  uint32_t window_start;  // tick, 0 = free slot
  uint32_t hits;
};
inline constexpr uint32_t kUrlCounterSlots = 64;
struct UrlCounters {
  uint32_t load_stamp;
  UrlCounterSlot slots[kUrlCounterSlots];
};

struct BandwidthSlot {
  uint32_t address;       // client IPv4, host order
  uint32_t window_start;  // tick
  uint32_t bytes;         // sent in the current window
};
static_assert(sizeof(BandwidthSlot) == 12);
inline constexpr uint32_t kBandwidthSlots = 1024;
struct BandwidthTable {
  uint32_t slot_count;
  uint32_t load_stamp;
  BandwidthSlot slots[kBandwidthSlots];
};

// Compiled-expression cache of one keyword list: rebuilt when the list's load
// stamp changes. `compiled` holds the engine's compiled patterns (owned).
inline constexpr uint32_t kRegexCacheSlots = 32;
struct RegexCache {
  uint32_t stamp;
  uint32_t count;
  void* compiled[kRegexCacheSlots];
};

// Which cache serves which list, in the order of the state record.
enum RegexCacheIndex : int {
  kCacheNonParaUrl = 0,
  kCachePermit = 1,
  kCacheIntercept = 2,
  kCacheContent = 3,
  kCacheCookies = 4,
  kCacheResponseContent = 5,
  kRegexCacheCount = 6,
};

// The run-time state of one policy record.
struct FilterState {
  int log_fd;           // open block log, -1 when none
  uint32_t rotate_due;  // 1 = the file reached its limit; replace at the next request
  uint32_t log_offset;  // where the next line goes (bytes reserved so far)
  uint32_t log_limit;   // bytes, copied from the policy when the file was opened
  char policy_name[32]; // the policy record this state belongs to
  pthread_mutex_t locks[kStateLockCount];
  DynamicPrivilegeList dynamic_privilege;
  TrackTable exist_tracking;
  TrackTable non_exist_tracking;
  UrlCounters url_counters;
  BandwidthTable bandwidth;
  RegexCache regex[kRegexCacheCount];
};

// The whole state object: one record for the Global policy, one for the
// private policy.
struct FilterStateObject {
  uint32_t unused;
  FilterState global;
  FilterState private_policy;
};

// The per-request context, allocated with the filter context's AllocMem (or
// per extension call), zero-filled. The *_length fields count the terminating
// zero, as the server variables report their sizes (a missing host is
// "Unknown" with length 8); the strings live as long as the request.
struct RequestContext {
  uint32_t is_extension;                    // 1 when serving the extension entry
  EXTENSION_CONTROL_BLOCK* extension_block; // when is_extension is 1
  HTTP_FILTER_CONTEXT* filter_context;      // refreshed at every notification
  uint32_t notification_type;               // refreshed at every notification
  void* notification;                       // refreshed at every notification
  const policy::PolicyRecord* policy;       // Global or the site's private record
  FilterState* state;                       // the state record of that policy
  char client_ip_text[32];                  // REMOTE_ADDR ("::1" stored as 127.0.0.1)
  uint32_t client_ip;                       // IPv4, host byte order
  char method[16];                          // HTTP_METHOD
  const char* host;                         // HTTP_HOST or "Unknown"
  uint32_t host_length;
  const char* raw_url;                      // HTTP_URL, as sent, with query
  uint32_t raw_url_length;
  const char* url;                          // URL: decoded path without query
  uint32_t url_length;
  const char* query;                        // QUERY_STRING
  uint32_t query_length;
  uint32_t throttle_delay_ms;               // asked for by the bandwidth check
  uint32_t close_marker;                    // kCloseMarker: finish at end of request
  const char* pending_page;                 // page still to send at end of request
  uint32_t privileged;                      // 1 once found to be a privilege IP
  uint32_t secure_port;                     // 1 when the request came in on a secure port
  uint32_t page_sent;                       // 1 once SendPage wrote to the client
  uint32_t policy_generation;               // of the policy copy `policy` points into
  char instance_id[16];                     // the site's INSTANCE_ID, to pick again
  // The attack-detection record of `policy` (in the same policy copy); null
  // when the policy set has none.
  const policy::AttackDetectionPolicy* attack;
};

// A check: decides on the request in `ctx` (its policy and state records are
// in the context) and returns a verdict; a blocking check has already called
// BlockRequest.
using CheckFn = int (*)(RequestContext* ctx);

}  // namespace nb::filter
