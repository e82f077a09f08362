// Block-log files and the writer pool behind them.
#include "filter/block_log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/diag.h"
#include "common/log_retention.h"
#include "filter/checks.h"

namespace nb::filter {

using policy::kDefaultLogSizeBytes;
using policy::kLogPathSize;
using policy::PolicyRecord;

// The state record's byte map (docs/filter-state.md). The reset zeroes the
// bytes before and after the locks, so their place is pinned here.
static_assert(sizeof(pthread_mutex_t) == 40, "64-bit glibc mutex");
static_assert(offsetof(FilterState, log_fd) == 0 && offsetof(FilterState, policy_name) == 16);
static_assert(offsetof(FilterState, locks) == 48 && offsetof(FilterState, dynamic_privilege) == 288);
static_assert(offsetof(FilterState, exist_tracking) == 304 && offsetof(FilterState, non_exist_tracking) == 16692);
static_assert(offsetof(FilterState, url_counters) == 33080 && offsetof(FilterState, bandwidth) == 33596);
static_assert(offsetof(FilterState, regex) == 45896 && sizeof(FilterState) == 47480);
static_assert(offsetof(FilterStateObject, global) == 8 && offsetof(FilterStateObject, private_policy) == 47488);
static_assert(sizeof(FilterStateObject) == 94968);
static_assert(std::is_standard_layout_v<FilterState> && std::is_trivially_copyable_v<FilterState>);

namespace {

// One queued job: write `length` bytes of `data` (owned, freed after the
// write) at `offset` of `fd`, or, with data null, close `fd` once every
// earlier write to it has finished.
struct LogJob {
  int fd;
  uint64_t offset;
  char* data;
  size_t length;
};

struct WriterPool {
  std::mutex mu;
  std::condition_variable work;     // a job was queued or the pool stops
  std::condition_variable drained;  // a write finished
  std::deque<LogJob> queue;
  std::unordered_map<int, int> in_flight;  // fd -> writes taken but not finished
  std::vector<std::thread> threads;
  bool stopping = false;
  bool running = false;
  // A writer has been woken for the queued jobs and has not taken them yet:
  // further jobs need no wake of their own.
  bool signalled = false;
};

WriterPool& Pool() {
  static WriterPool* pool = new WriterPool;  // lives until the process ends
  return *pool;
}

void WriteAll(const LogJob& job) {
  size_t done = 0;
  while (done < job.length) {
    ssize_t n = ::pwrite(job.fd, job.data + done, job.length - done,
                         static_cast<off_t>(job.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ReportError(40010, kReportDebug, nullptr, "pwrite block log");
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Lines of one file that follow each other in the file go out in one
// system call; at most this many.
constexpr size_t kWriteBatch = 256;

// How long a woken writer lets a burst of lines gather before it takes them.
// Under a flood of blocked requests every line would otherwise cost a
// thread wake and a system call of its own, several times what the request
// itself costs; a line reaches the disk this much later at most.
constexpr auto kGatherTime = std::chrono::milliseconds(2);

// Writes `count` jobs of one descriptor whose offsets follow each other.
void WriteBatch(const LogJob* jobs, size_t count) {
  if (count == 1) {
    WriteAll(jobs[0]);
    return;
  }
  iovec iov[kWriteBatch];
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = jobs[i].data;
    iov[i].iov_len = jobs[i].length;
    total += jobs[i].length;
  }
  ssize_t n;
  do {
    n = ::pwritev(jobs[0].fd, iov, static_cast<int>(count), static_cast<off_t>(jobs[0].offset));
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && static_cast<size_t>(n) == total) return;
  // Short or failed: the rest line by line, from where it stopped.
  size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t i = 0; i < count; ++i) {
    if (done >= jobs[i].length) {
      done -= jobs[i].length;
      continue;
    }
    WriteAll(LogJob{jobs[i].fd, jobs[i].offset + done, jobs[i].data + done, jobs[i].length - done});
    done = 0;
  }
}

void WriterMain() {
  WriterPool& p = Pool();
  std::unique_lock lock(p.mu);
  LogJob batch[kWriteBatch];
  while (true) {
    p.work.wait(lock, [&] { return !p.queue.empty() || p.stopping; });
    if (p.queue.empty()) return;  // stopping, and nothing is left to write
    if (!p.stopping) p.work.wait_for(lock, kGatherTime, [&] { return p.stopping; });
    p.signalled = false;
    if (p.queue.empty()) continue;
    LogJob job = p.queue.front();
    p.queue.pop_front();
    size_t count = 1;
    batch[0] = job;
    while (job.data != nullptr && count < kWriteBatch && !p.queue.empty()) {
      const LogJob& next = p.queue.front();
      const LogJob& last = batch[count - 1];
      if (next.data == nullptr || next.fd != job.fd || next.offset != last.offset + last.length) break;
      batch[count++] = next;
      p.queue.pop_front();
    }
    // More waiting (another file, or more than one batch): hand them to
    // another writer too.
    if (!p.queue.empty() && !p.signalled) {
      p.signalled = true;
      p.work.notify_one();
    }
    if (job.data == nullptr) {
      // Every write queued before the close has been taken; wait for those
      // still running on other writers, then the descriptor may go.
      p.drained.wait(lock, [&] { return p.in_flight[job.fd] == 0; });
      p.in_flight.erase(job.fd);
      ::close(job.fd);
      continue;
    }
    p.in_flight[job.fd] += static_cast<int>(count);
    lock.unlock();
    WriteBatch(batch, count);
    for (size_t i = 0; i < count; ++i) std::free(batch[i].data);
    lock.lock();
    p.in_flight[job.fd] -= static_cast<int>(count);
    p.drained.notify_all();
  }
}

// Queues a job; without running writers the job is done here and now.
// Only a job that finds no writer woken for the queue wakes one: otherwise a
// writer is awake or about to be and takes it with the others. The wake
// comes after the lock is released so the writer does not wake into it.
void Submit(LogJob job) {
  WriterPool& p = Pool();
  bool queued = false;
  bool wake = false;
  {
    std::lock_guard lock(p.mu);
    if (p.running) {
      wake = !p.signalled;
      p.signalled = true;
      p.queue.push_back(job);
      queued = true;
    }
  }
  if (wake) p.work.notify_one();  // the pool is never freed: safe unlocked
  if (queued) return;
  if (job.data == nullptr) {
    ::close(job.fd);
  } else {
    WriteAll(job);
    std::free(job.data);
  }
}

// Bytes queued for the block logs since the last pruning pass looked (the
// size counter the folder budget is checked by).
std::atomic<uint64_t> g_queued_bytes{0};

// What the state record's fixed layout has no room for: each open text
// file's folder and name, and the JSON file beside it. Guarded by
// g_side_mu, which is taken inside a record's log lock, never around one.
struct SideLog {
  const FilterState* owner = nullptr;
  std::string dir;        // block-log folder of the open text file, ending in '/'
  std::string text_name;  // "KTF_<stamp>.log", empty when none is open
  std::string json_name;  // "KTF_<stamp>.json" once the JSON file is opened
  int json_fd = -1;
  uint64_t json_offset = 0;
};
std::mutex g_side_mu;
std::vector<SideLog>& Sides() {
  static auto* sides = new std::vector<SideLog>;  // lives until the process ends
  return *sides;
}
SideLog& SideOf(const FilterState* state) {
  for (SideLog& s : Sides()) {
    if (s.owner == state) return s;
  }
  Sides().push_back(SideLog{});
  Sides().back().owner = state;
  return Sides().back();
}

// Reserves `length` bytes at the end of the log; sets RotateDue once the
// reservation reaches the limit. Caller holds the log lock.
uint64_t Reserve(FilterState* state, size_t length) {
  g_queued_bytes.fetch_add(length, std::memory_order_relaxed);
  uint64_t at = state->log_offset;
  uint64_t next = at + length;
  state->log_offset = static_cast<uint32_t>(std::min<uint64_t>(next, UINT32_MAX));
  if (state->log_offset >= state->log_limit) state->rotate_due = 1;
  return at;
}

int QueueText(FilterState* state, const char* a, const char* b, const char* c) {
  size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c);
  size_t len = la + lb + lc;
  char* data = static_cast<char*>(std::malloc(len == 0 ? 1 : len));
  if (data == nullptr) return ReportError(40011, kReportDebug, nullptr, "block-log line");
  std::memcpy(data, a, la);
  std::memcpy(data + la, b, lb);
  std::memcpy(data + la + lb, c, lc);
  uint64_t at = Reserve(state, len);
  Submit(LogJob{state->log_fd, at, data, len});
  return 1;
}

// The line stamp (kStampLine: "YYYY-MM-DD hh:mm:ss.mmm\t") of now into `buf`;
// its length, 0 (empty text) when the local time is not available. The
// local-time breakdown changes once a second, so each thread keeps the text
// up to the seconds' dot and formats only the milliseconds.
size_t LineStamp(char* buf, size_t cap) {
  struct Cache {
    time_t second;
    size_t length;  // 0: nothing cached yet
    char text[40];
  };
  thread_local Cache cache{};
  buf[0] = '\0';
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (cache.length == 0 || cache.second != ts.tv_sec) {
    struct tm tm {};
    if (::localtime_r(&ts.tv_sec, &tm) == nullptr) return 0;
    const int n = std::snprintf(cache.text, sizeof cache.text, "%04d-%02d-%02d %02d:%02d:%02d.", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof cache.text) {
      cache.length = 0;
      return 0;
    }
    cache.second = ts.tv_sec;
    cache.length = static_cast<size_t>(n);
  }
  const size_t length = cache.length + 4;  // milliseconds and the tab
  if (length >= cap) return 0;
  const int ms = static_cast<int>(ts.tv_nsec / 1000000);
  std::memcpy(buf, cache.text, cache.length);
  char* p = buf + cache.length;
  p[0] = static_cast<char>('0' + ms / 100);
  p[1] = static_cast<char>('0' + ms / 10 % 10);
  p[2] = static_cast<char>('0' + ms % 10);
  p[3] = '\t';
  p[4] = '\0';
  return length;
}

void CloseLocked(FilterState* state) {
  if (state->log_fd >= 0) Submit(LogJob{state->log_fd, 0, nullptr, 0});
  state->log_fd = -1;
  std::lock_guard side_lock(g_side_mu);
  SideLog& side = SideOf(state);
  if (side.json_fd >= 0) Submit(LogJob{side.json_fd, 0, nullptr, 0});
  side.json_fd = -1;
  side.json_offset = 0;
  side.text_name.clear();
  side.json_name.clear();
}

}  // namespace

int StartBlockLogWriters(unsigned count) noexcept {
  WriterPool& p = Pool();
  std::lock_guard lock(p.mu);
  if (p.running) return 1;
  p.stopping = false;
  p.signalled = false;
  try {
    for (unsigned i = 0; i < std::max(count, 1u); ++i) p.threads.emplace_back(WriterMain);
  } catch (...) {
    ReportError(40012, kReportDebug, nullptr, "block-log writer thread");
    if (p.threads.empty()) return 0;
  }
  p.running = true;
  return 1;
}

int StopBlockLogWriters(uint32_t timeout_ms) noexcept {
  WriterPool& p = Pool();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(p.mu);
    if (!p.running) return 1;
    p.stopping = true;
    p.running = false;
    threads.swap(p.threads);
  }
  p.work.notify_all();
  // Writers end once the queue is empty; they never wait on anything but the
  // queue and their own pwrite, so joining is bounded by the disk, not by
  // `timeout_ms` (a thread cannot be abandoned while its code may unload).
  (void)timeout_ms;
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  return 1;
}

size_t PendingBlockLogWrites() noexcept {
  WriterPool& p = Pool();
  std::lock_guard lock(p.mu);
  size_t n = p.queue.size();
  for (const auto& [fd, count] : p.in_flight) n += static_cast<size_t>(count);
  return n;
}

int OpenBlockLog(const PolicyRecord* policy, FilterState* state) noexcept {
  pthread_mutex_t* lock = &state->locks[kLockBlockLog];
  pthread_mutex_lock(lock);
  if (state->log_fd >= 0 && state->rotate_due == 0) {
    pthread_mutex_unlock(lock);
    return 1;
  }
  CloseLocked(state);
  if (policy->block_log_dir[0] != '/') {
    // A record being rewritten by the service reads as zeros; a relative
    // path would put the log wherever the host happens to run.
    pthread_mutex_unlock(lock);
    return ReportError(40018, kReportDebug, nullptr, "block-log directory is not an absolute path");
  }
  char stamp[40];
  FormatLocalTime(stamp, sizeof stamp, kStampFileName);
  std::string path(policy->block_log_dir, strnlen(policy->block_log_dir, kLogPathSize - 1));
  path += "KTF_";
  path += stamp;
  path += ".log";
  // O_EXCL: a name that exists (two openings in one millisecond) fails, as
  // the file would otherwise be shared by two offset counters.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    pthread_mutex_unlock(lock);
    return ReportError(errno == EEXIST ? 40013 : 40014, kReportDebug, nullptr, path.c_str());
  }
  state->log_fd = fd;
  state->rotate_due = 0;
  state->log_offset = 0;
  {
    std::lock_guard side_lock(g_side_mu);
    SideLog& side = SideOf(state);
    const size_t slash = path.rfind('/');
    side.dir = path.substr(0, slash + 1);
    side.text_name = path.substr(slash + 1);
  }
  state->log_limit = policy->block_log_limit != 0 ? policy->block_log_limit : kDefaultLogSizeBytes;
  char line_stamp[40];
  FormatLocalTime(line_stamp, sizeof line_stamp, kStampLine);
  int ok = QueueText(state, kBlockLogHeader, line_stamp, kBlockLogBegin);
  // The header never triggers a rotation by itself: a limit smaller than the
  // header would otherwise open a new file for every request.
  state->rotate_due = 0;
  pthread_mutex_unlock(lock);
  if (ok != 1) ReportError(40015, kReportDebug, nullptr, path.c_str());
  return 1;
}

int WriteBlockLogLine(FilterState* state, const char* reason, const char* detail) noexcept {
  char stamp[40];
  size_t ls = LineStamp(stamp, sizeof stamp), lr = std::strlen(reason), ld = std::strlen(detail);
  size_t len = ls + lr + ld + 2;
  char* data = static_cast<char*>(std::malloc(len));
  if (data == nullptr) return ReportError(40016, kReportDebug, nullptr, "block-log line");
  std::memcpy(data, stamp, ls);
  std::memcpy(data + ls, reason, lr);
  std::memcpy(data + ls + lr, detail, ld);
  std::memcpy(data + ls + lr + ld, "\r\n", 2);
  pthread_mutex_t* lock = &state->locks[kLockBlockLog];
  pthread_mutex_lock(lock);
  if (state->log_fd < 0) {
    pthread_mutex_unlock(lock);
    std::free(data);
    return ReportError(40017, kReportDebug, nullptr, "no open block log");
  }
  uint64_t at = Reserve(state, len);
  Submit(LogJob{state->log_fd, at, data, len});
  pthread_mutex_unlock(lock);
  return 1;
}

int WriteBlockJsonLine(FilterState* state, const char* line, size_t length) noexcept {
  char* data = static_cast<char*>(std::malloc(length + 1));
  if (data == nullptr) return ReportError(40070, kReportDebug, nullptr, "JSON block-log line");
  std::memcpy(data, line, length);
  data[length] = '\n';
  pthread_mutex_t* lock = &state->locks[kLockBlockLog];
  pthread_mutex_lock(lock);
  std::unique_lock side_lock(g_side_mu);
  SideLog& side = SideOf(state);
  if (state->log_fd < 0 || side.text_name.size() < 4) {
    side_lock.unlock();
    pthread_mutex_unlock(lock);
    std::free(data);
    return ReportError(40071, kReportDebug, nullptr, "no open block log for the JSON line");
  }
  if (side.json_fd < 0) {
    // Named after its text file, so the two of one period sort together.
    std::string name = side.text_name.substr(0, side.text_name.size() - 4) + ".json";
    const std::string path = side.dir + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      side_lock.unlock();
      pthread_mutex_unlock(lock);
      std::free(data);
      return ReportError(40072, kReportDebug, nullptr, path.c_str());
    }
    side.json_fd = fd;
    side.json_offset = 0;
    side.json_name = std::move(name);
  }
  const uint64_t at = side.json_offset;
  side.json_offset += length + 1;
  g_queued_bytes.fetch_add(length + 1, std::memory_order_relaxed);
  Submit(LogJob{side.json_fd, at, data, length + 1});
  side_lock.unlock();
  pthread_mutex_unlock(lock);
  return 1;
}

int PruneBlockLogFolders(uint64_t budget) noexcept {
  if (budget == 0) return 1;  // not read yet: never a reason to remove everything
  static const LogNamePattern kPatterns[] = {{"KTF_", ".log"}, {"KTF_", ".json"}};
  // Only the watchdog thread (and tests) prune; the watches are its own.
  static auto* watches = new std::unordered_map<std::string, FolderBudgetWatch>;
  const uint64_t added = g_queued_bytes.exchange(0, std::memory_order_relaxed);
  const auto now = FolderBudgetWatch::Clock::now();
  int ok = 1;
  // Held for the pass: a file opened meanwhile is the newest of its folder
  // and must be known to be in use before the pass could remove it.
  std::lock_guard side_lock(g_side_mu);
  // The folders of the logs open now; a folder no log writes to any more
  // (its policy's log folder changed) is no longer watched.
  std::unordered_map<std::string, FolderBudgetWatch> open_now;
  for (const SideLog& side : Sides()) {
    if (side.dir.empty() || side.text_name.empty() || open_now.contains(side.dir)) continue;
    auto it = watches->find(side.dir);
    FolderBudgetWatch& w = open_now[side.dir];
    if (it != watches->end()) w = it->second;
    w.Add(added);
  }
  watches->swap(open_now);
  for (auto& [dir, watch] : *watches) {
    if (!watch.Due(budget, now)) continue;
    std::vector<std::string> in_use;
    for (const SideLog& side : Sides()) {
      if (side.dir != dir) continue;
      if (!side.text_name.empty()) in_use.push_back(side.text_name);
      if (!side.json_name.empty()) in_use.push_back(side.json_name);
    }
    PruneResult r;
    if (PruneLogFolder(dir, budget, kPatterns, in_use, &r) != 1) {
      ok = 0;
      watch.Scanned(0, now);  // tried; again at the next resync or flood
      continue;
    }
    watch.Scanned(r.kept_bytes, now);
  }
  return ok;
}

void CloseBlockLog(FilterState* state) noexcept { CloseLocked(state); }

void InitFilterStateObject(FilterStateObject* object) noexcept {
  for (FilterState* s : {&object->global, &object->private_policy}) {
    for (pthread_mutex_t& m : s->locks) pthread_mutex_init(&m, nullptr);
    s->log_fd = -1;
  }
}

int ResetFilterState(FilterState* state, const char* policy_name, pthread_mutex_t* process_lock) noexcept {
  if (process_lock != nullptr) pthread_mutex_lock(process_lock);
  if (strncasecmp(state->policy_name, policy_name, sizeof state->policy_name) == 0) {
    if (process_lock != nullptr) pthread_mutex_unlock(process_lock);
    return 1;
  }
  // Every lock of the record, in index order, so that no check is inside one
  // of its tables while they are zeroed. The locks themselves survive.
  for (pthread_mutex_t& m : state->locks) pthread_mutex_lock(&m);
  CloseLocked(state);
  ReleaseCheckCaches(state);
  auto* bytes = reinterpret_cast<unsigned char*>(state);
  const size_t locks_at = offsetof(FilterState, locks);
  const size_t after_locks = locks_at + sizeof state->locks;
  std::memset(bytes, 0, locks_at);
  std::memset(bytes + after_locks, 0, sizeof(FilterState) - after_locks);
  state->log_fd = -1;
  std::snprintf(state->policy_name, sizeof state->policy_name, "%s", policy_name);
  for (int i = kStateLockCount - 1; i >= 0; --i) pthread_mutex_unlock(&state->locks[i]);
  if (process_lock != nullptr) pthread_mutex_unlock(process_lock);
  return 1;
}

}  // namespace nb::filter
