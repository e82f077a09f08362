// Diagnostics kit shared by every program: the error reporter, the locked
// append primitive, time stamps, product paths and the fault guard.
#pragma once

#include <cstdint>
#include <string>

namespace nb {

// Report modes (second argument of ReportError).
enum ReportMode : int {
  kReportDebug = 0,             // debug channel, full error record
  kReportNotepad = 1,           // NotepadEcho kind 0, full error record
  kReportFileRecord = 2,        // appended to `path`, full error record
  kReportFileHeading = 3,       // appended to `path`, separator + date heading + extra text
  kReportNotepadHeading = 4,    // NotepadEcho kind 3, separator + date heading + extra text
  kReportFileLine = 5,          // appended to `path`, line stamp (tab form) + extra text
  kReportDebugAlt = 100,        // debug channel, full error record
  kReportDebugHeading = 101,    // debug channel, separator + date heading + extra text
  kReportDebugHeadingWide = 102 // as 101, extra text read as a UTF-16 string
};

// Builds and emits one report as the mode says. `site_code` is unique to the
// calling site. `path` is a host path (used by modes 2, 3 and 5); `extra` may be
// null (for mode 102 it points at a zero-terminated char16_t string).
// Always returns 0 and leaves errno as it was on entry, so a failing routine
// can `return ReportError(...)` and its caller still sees the error.
int ReportError(uint32_t site_code, int mode, const char* path, const char* extra) noexcept;

// Appends `text` (up to its terminating zero) to the file at host path `path`,
// creating it when missing, under the process-wide log lock. Returns 1 when
// written, else 0 (failures are reported to the debug channel only).
int AppendToFile(const char* path, const char* text) noexcept;

}  // namespace nb
