// The filter module's process-wide state: what process attach reads and
// creates (not-ready mode, the three wrapped pages, the process lock, the
// block-log writers, the hand-over objects, the service watchdog) and what
// process detach takes down again.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/product_path.h"
#include "filter/filter_types.h"
#include "policy/policy_set.h"

namespace nb::filter {

inline constexpr uint32_t kFilterVersion = 0x00060000u;
inline constexpr uint32_t kExtensionVersion = 0x00070005u;
inline constexpr char kFilterDescription[] = "Nimbrel Web Application Firewall V1.4";
// The web host behaves as IIS 6 and later: pre-processed headers, kept
// connections, the slim-lock generation.
inline constexpr uint32_t kServerGeneration = 4;
inline constexpr uint32_t kFilterFlags = 0x000254C3u;
inline constexpr size_t kWrappedPageSize = 32768;
inline constexpr char kInternalReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1\r\n\r\n__NMB_INTERNAL";
inline constexpr char kWatchedService[] = "NMB_KTFS";

// A complete response held by the module (zero-terminated, `length` bytes).
struct FilterPage {
  char* text;
  uint32_t length;
};

struct KtfModule {
  uint32_t not_ready_mode;   // NMB_IISDATA_2, kNotReady*; 0 until read
  uint32_t reload_wait_ms;   // half of NMB_IISDATA_5
  uint32_t detach_poll_ms;   // NMB_IISDATA_5 (the detach's wait step)
  uint32_t started;          // 1 once attach got past the pages
  FilterPage init_page;      // NMB_IISDATA_4
  FilterPage block_all_page; // NMB_IISDATA_6
  FilterPage internal_error_page;  // NMB_IISDATA_7
  // The same three answering with the block status option's codes (503,
  // 403, 500); null when they could not be made (the 200 forms serve).
  FilterPage init_page_status;
  FilterPage block_all_page_status;
  FilterPage internal_error_page_status;
  // Product-wide operating values, read at attach and again by the watchdog
  // every second, so a change needs no restart of the host.
  std::atomic<uint32_t> block_page_status;  // BlockPageStatus: 1 = block pages answer 403
  std::atomic<uint32_t> json_block_log;     // BlockLogJson: 1 = a JSON line beside each text line
  std::atomic<uint64_t> log_folder_budget;  // LogFolderBudgetKB, in bytes
  // The policy generation last told to the web host's metrics, plus one
  // (0 = none told yet): told again only when it changes.
  std::atomic<uint32_t> told_generation;
  std::atomic<uint32_t> shutting_down;
  std::atomic<uint32_t> watchdog_exited;
  // The live section, published once mapped; never unmapped before detach.
  // Requests never read it directly: they are judged by a copy
  // (filter/policy_view.h).
  std::atomic<const policy::PolicySet*> policy_set;
  // The set's addendum in the same section; null when the section holds the
  // set alone. Stored before policy_set.
  std::atomic<const policy::PolicyAddendum*> policy_addendum;
  std::atomic<FilterStateObject*> state;
  pthread_mutex_t process_lock;  // guards the reset of state records
};

// The one instance of this process.
KtfModule& Module();

// Process attach: reads IISDATA, wraps the pages, starts the block-log
// writers, attaches to the hand-over objects and starts the watchdog. A failed
// step is reported and ends the start; requests then follow NotReadyMode.
void FilterProcessAttach() noexcept;
// Process detach (once; later calls return at once): stops the watchdog and
// the writers, closes the block logs, unmaps the objects, frees the pages.
void FilterProcessDetach() noexcept;

// Maps whichever hand-over object is still missing. 1 when both are mapped.
int AttachHandOver() noexcept;

// Wraps HTML `html` (`length` bytes) into a complete response with `status`
// ("200 OK") in a newly allocated 32768-byte buffer (caller frees with
// std::free). Null when the head, the HTML and 32 spare bytes do not fit.
char* WrapPage(const char* html, size_t length, uint32_t* out_length, const char* status = "200 OK") noexcept;

// Reads the product-wide operating values into the module (attach and the
// watchdog's round).
void ReadOperatingValues() noexcept;

// The watchdog's start rule (for tests): may this process start the service
// program at `image_host_path`? Only root, or the user that owns the program
// (so the started service runs under the identity it would get anyway).
bool MayStartService(const char* image_host_path) noexcept;

}  // namespace nb::filter
