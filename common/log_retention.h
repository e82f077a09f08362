// Disk budgets of the log folders and the product-wide operating values the
// log writers and the filter read: a flood of blocked requests must not fill
// the disk, so each log folder (block logs, a policy's management and error
// logs, the product logs) keeps at most its budget and loses its oldest
// stamped files first.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nb {

// Product-wide values under kProductKey (DWORDs, docs/policy-tree.md).
inline constexpr char kValueLogFolderBudget[] = "LogFolderBudgetKB";  // KB per log folder
inline constexpr char kValueBlockLogJson[] = "BlockLogJson";          // 1 = JSON block log too
inline constexpr char kValueBlockPageStatus[] = "BlockPageStatus";    // 1 = 403/503/500 pages
inline constexpr uint32_t kDefaultLogFolderBudgetKb = 1048576;        // 1 GB
// A budget below this is taken as this: a folder must hold a file or two.
inline constexpr uint32_t kMinLogFolderBudgetKb = 64;

// The folder budget in bytes: kValueLogFolderBudget, clamped to at least
// kMinLogFolderBudgetKb; missing or unreadable = the default.
uint64_t LogFolderBudgetBytes();
// A product-wide switch: 1 when the DWORD `name` is 1, else 0 (missing = 0).
uint32_t ProductSwitch(const char* name);

// The stamped log files a folder may lose: a name of `prefix`, a digit,
// anything, and `suffix` ("KTF_", ".log" matches "KTF_2024-...log" but
// not "KTF_notes.log").
struct LogNamePattern {
  std::string_view prefix;
  std::string_view suffix;
};

// What a pruning pass found and did.
struct PruneResult {
  uint64_t kept_bytes = 0;  // size of the matching files left (those in use included)
  uint32_t removed = 0;
};

// Removes the oldest (by modification time, then name) regular files of
// `dir` that match one of `patterns` until the matching files together take
// at most `budget` bytes. Files named in `in_use` (names, not paths) are
// never removed, whatever the budget. Only the folder's own entries are
// looked at: the folder itself is opened without following a link, and
// links, sub-folders and other files are neither followed, counted nor
// removed. 1 or 0 (the folder cannot be read; reported).
int PruneLogFolder(const std::string& dir, uint64_t budget, std::span<const LogNamePattern> patterns,
                   std::span<const std::string> in_use, PruneResult* result);

// When a folder is worth a pruning pass, without a directory scan per line:
// writers add what they wrote; a pass is due once the estimate (the last
// pass's total plus the bytes added since) passes the budget, and at the
// latest every `resync` so files written by others are counted too.
class FolderBudgetWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FolderBudgetWatch(std::chrono::seconds resync = std::chrono::seconds(60)) : resync_(resync) {}
  void Add(uint64_t bytes) { estimate_ += bytes; }
  bool Due(uint64_t budget, Clock::time_point now) const {
    return !scanned_ || estimate_ > budget || now - last_ >= resync_;
  }
  // After a pass: the estimate is what the pass left.
  void Scanned(uint64_t total, Clock::time_point now) {
    estimate_ = total;
    last_ = now;
    scanned_ = true;
  }
  uint64_t estimate() const { return estimate_; }

 private:
  std::chrono::seconds resync_;
  uint64_t estimate_ = 0;
  Clock::time_point last_{};
  bool scanned_ = false;
};

}  // namespace nb
