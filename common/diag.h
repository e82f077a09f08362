// Diagnostics kit shared by every program: the error reporter, the locked
// append primitive, time stamps, system message texts and the debug channel.
// Product paths live in common/product_path.h, the fault guard in
// common/guard_frame.h. Nothing here throws; see docs/diagnostics.md.
#pragma once

#include <cstddef>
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

// Size of each of ReportError's work buffers; texts are cut to fit.
inline constexpr size_t kReportBufferSize = 64 * 1024;

// Size at which the debug channel's file is set aside as "<name>.old" and a
// new one begun (bytes).
inline constexpr long kDebugChannelLimit = 16L * 1024 * 1024;

// Texts from a request or a client are cut to this many characters in log
// lines, so that a line always fits its buffer.
inline constexpr size_t kLogTextChars = 600;

// The separator line that opens records and log headings (43 hyphens, CRLF).
inline constexpr const char kSeparatorLine[] = "-------------------------------------------\r\n";

// Builds and emits one report as the mode says. `site_code` is unique to the
// calling site. `path` is a host path (used by modes 2, 3 and 5); `extra` may be
// null (for mode 102 it points at a zero-terminated char16_t string).
// An unknown mode sends the full error record to the debug channel so that no
// report is lost.
// Always returns 0 and leaves errno as it was on entry, so a failing routine
// can `return ReportError(...)` and its caller still sees the error.
// Cold: the paths that report are kept apart from the hot code around them.
[[gnu::cold]] int ReportError(uint32_t site_code, int mode, const char* path, const char* extra) noexcept;

// Appends `text` (up to its terminating zero) to the file at host path `path`,
// creating it when missing (mode 0666 less the umask), under the process-wide
// log lock; the file is opened with OpenLogForAppend (a planted link or a
// non-plain file is refused and reported as an open failure, 5003). The file is opened with O_APPEND for each call and closed again, so
// a log can be moved or deleted between writes. Returns 1 when written, else 0
// (failures are reported to the debug channel only: codes 5001, 5003-5007).
int AppendToFile(const char* path, const char* text) noexcept;

// Opens `path` for appending the way every log of the product is opened
// (debug channel, AppendToFile, block, access and service logs): created when
// missing with `mode` less the umask, close-on-exec, a symbolic link in its
// place never followed (ELOOP), anything but a plain file refused (EINVAL) and
// a file with a second name refused (EMLINK), so that whoever can write a
// log's folder cannot redirect the appends of a more privileged writer.
// Returns the descriptor or -1 with errno set; reports nothing.
int OpenLogForAppend(const char* path, unsigned mode) noexcept;

// The same with the path given as a zero-terminated UTF-16 string (converted
// to UTF-8 for the file system). 1 or 0.
int AppendToFileW(const char16_t* path, const char* text) noexcept;

// Time-stamp formats of FormatLocalTime. All print the local time as year,
// month, day, hour, minute, second, milliseconds.
enum StampFormat : int {
  kStampLine = 0,        // "%04d-%02d-%02d %02d:%02d:%02d.%03d\t"  (log line start)
  kStampLineEnd = 1,     // "%04d-%02d-%02d %02d:%02d:%02d.%03d\r\n" (ends a line)
  kStampFileName = 2,    // "%04d-%02d-%02d_%02d-%02d-%02d.%03d"    (inside file names)
  kStampFilePrefix = 3,  // "%04d-%02d-%02d_%02d-%02d-%02d.%03d_"   (file-name prefix)
  kStampHeading = 4,     // "%04d年%02d月%02d日,%02d点%02d分%02d.%03d秒\r\n" (record heading)
};

// Writes the current local time in `format` into `buf` (capacity `cap`, always
// zero-terminated when cap > 0). Returns 1, or 0 for an unknown format or a
// buffer too small for the whole stamp (then `buf` holds an empty string).
int FormatLocalTime(char* buf, size_t cap, int format) noexcept;

// The current local time as a string in `format`; empty for an unknown format.
std::string LocalStamp(int format);

// Writes the system's text for the error number `code` (an errno value) into
// `buf`. Returns 1. When `cap` is too small for the text and its terminator it
// returns 0 and, if cap >= 4, stores the needed size (bytes, with the
// terminator) as a native uint32_t in the first four bytes. A number without a
// system text gives "Nimbrel DLL Internal Format message failed with %08x h."
// filled with the lookup's own failure code (EINVAL).
int FormatSystemMessage(uint32_t code, char* buf, size_t cap) noexcept;

// The developer's echo window. There is no Notepad on this platform: the
// formatted text goes to the debug channel instead. Kind 0 formats
// "Received a message:%s\r\n" with `text`, 1 "Received a message:%d\r\n" and
// 2 "Received a message:%08x h\r\n" with `number`, 3 "%s\r\n" with `text`;
// the result is cut to 259 bytes (a 260-byte buffer). Returns 1 when the text
// was handed to the debug channel, 0 for an unknown kind.
int NotepadEcho(const char* text, int kind, uint32_t number = 0) noexcept;

// Writes `text` to the debug channel: appended to nb::DebugChannelPath() of
// the calling identity (its directory is created when missing). A file in the
// channel's place that is not the identity's own plain file is set aside as
// "<name>.refused", never written, and a fresh file begins with a notice.
// Other failures are dropped silently; this is the last resort. Uses only async-signal-safe calls (plus getenv), so the
// fault guard may use it from its signal handler.
void DebugOutput(const char* text) noexcept;

// Converts a zero-terminated UTF-16 string (at most `max_units` code units
// read) to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, size_t max_units);

// Appends code point `cp` (at most 0x10FFFF) to `out` as UTF-8.
void AppendUtf8(std::string* out, uint32_t cp);

}  // namespace nb
