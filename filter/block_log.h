// The block log: one file per policy record, written by a pool of writer
// threads so that request threads never wait for the disk. A request thread
// reserves the line's offset under the record's log lock and queues the line;
// a writer pwrite()s it there and frees it. Rotation follows the reserved
// offsets, so a file ends with the first line that reaches its limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filter/block.h"
#include "filter/filter_types.h"

namespace nb::filter {

inline constexpr char kBlockLogHeader[] =
    "-------------------------------------------\r\n"
    "\tNimbrel Web Application Firewall System V1.4\r\n"
    "\t\tKTF Blocking Log File\r\n"
    "-------------------------------------------\r\n";
inline constexpr char kBlockLogBegin[] = "Began to record KTF blocking logs...\r\n";
inline constexpr size_t kDetailBufferSize = 260;

// Starts `count` writer threads (at least 1). 1 or 0.
int StartBlockLogWriters(unsigned count) noexcept;
// Lets the writers finish every queued write, closes what they were asked to
// close, and joins them. Waits at most `timeout_ms`; 1 when all ended.
int StopBlockLogWriters(uint32_t timeout_ms) noexcept;
// Lines queued but not yet written (tests).
size_t PendingBlockLogWrites() noexcept;

// Opens a new block log for `state` in `policy`'s block-log directory when
// none is open or a rotation is due (under the record's log lock). 1 or 0.
int OpenBlockLog(const policy::PolicyRecord* policy, FilterState* state) noexcept;
// Reserves the next offset of `state`'s log and queues
// "<stamp>\t<reason><detail>\r\n" there. 1 when queued, 0 when the record has
// no open log or memory ran out (reported).
int WriteBlockLogLine(FilterState* state, const char* reason, const char* detail) noexcept;
// Queues `line` (`length` bytes, a JSON object without its line end) and a
// line feed in the JSON file beside `state`'s open text log, opening that
// file ("KTF_<stamp>.json", named after the text file) on its first line.
// The JSON file rotates with its text file. 1 or 0 (reported).
int WriteBlockJsonLine(FilterState* state, const char* line, size_t length) noexcept;

// The folder budget: removes the oldest block-log files (text and JSON) of
// every folder a state has written to until each holds at most `budget`
// bytes, never a file still being written. Cheap when called often: a
// folder is scanned only once the bytes queued since its last scan could
// have taken it past the budget, or a minute has passed. 0 = leave alone.
// 1, or 0 when a folder could not be read (reported).
int PruneBlockLogFolders(uint64_t budget) noexcept;

// Closes `state`'s log (the descriptor is closed once its queued writes are
// done). The caller holds the record's log lock or owns the record.
void CloseBlockLog(FilterState* state) noexcept;

// Re-initialises `state` for `policy_name` unless it already belongs to it:
// closes its log, frees the checks' caches, zeroes the record except its
// locks, marks the log closed and copies the name. Takes the process lock
// `process_lock` (may be null in tests) and every lock of the record. 1 or 0.
int ResetFilterState(FilterState* state, const char* policy_name, pthread_mutex_t* process_lock) noexcept;
// Sets up a freshly zeroed state object: both records get a closed log.
void InitFilterStateObject(FilterStateObject* object) noexcept;

// Builds the detail text of a block-log line for `ctx` in the form `line`
// with `extra` into `buf` (capacity `cap`). Returns the length the complete
// text needs (without its terminator); the text is complete only when that
// is below `cap`.
size_t BuildBlockDetail(const RequestContext* ctx, BlockLine line, const char* extra, char* buf,
                        size_t cap) noexcept;

}  // namespace nb::filter
