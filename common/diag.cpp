#include "common/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace nb {

namespace {

// All appends of one process, to whatever file, take this lock so that lines
// from different threads never interleave. It is constant-initialised, so
// unlike a lazily created lock it cannot fail to come into being.
std::mutex g_log_lock;

constexpr const char kRecordFormat[] =
    "Error occoured at: %u\r\nCode= %d(十进制),0x%08x(十六进制)\r\n系统提示: %s\r\n";
constexpr const char kExtraFormat[] = "附加信息: %s\t(MultiByte) <-----> %s\t(WildChar)\r\n";

// Writes all of [data, data+len) to fd, retrying short writes and EINTR.
bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Appends text at `*used` inside buf[0, cap-1), keeping the zero terminator.
void Append(char* buf, size_t cap, size_t* used, const char* text, size_t len) {
  if (*used + 1 >= cap) return;
  const size_t room = cap - 1 - *used;
  if (len > room) len = room;
  std::memcpy(buf + *used, text, len);
  *used += len;
  buf[*used] = '\0';
}

void AppendFormat(char* buf, size_t cap, size_t* used, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void AppendFormat(char* buf, size_t cap, size_t* used, const char* fmt, ...) {
  if (*used + 1 >= cap) return;
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf + *used, cap - *used, fmt, ap);
  va_end(ap);
  if (n < 0) {
    buf[*used] = '\0';
    return;
  }
  *used += static_cast<size_t>(n) < cap - *used ? static_cast<size_t>(n) : cap - 1 - *used;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// Builds the calling identity's debug-channel path (nb::DebugChannelPath():
// "<root>var/log/nbwss3/debug.log" for uid 0, ".../uid-<N>/debug.log" for
// another effective uid) into buf without allocating.
bool DebugPathInto(char* buf, size_t cap) {
  const char* root = std::getenv("NBWSS3_ROOT");
  if (root == nullptr || *root == '\0') root = "/";
  const size_t root_len = std::strlen(root);
  constexpr const char kDir[] = "var/log/nbwss3/";
  constexpr const char kName[] = "debug.log";
  // "uid-<digits>/" for any uid but root's; the digits come out backwards.
  char ident[16];
  size_t ident_len = 0;
  const uid_t uid = ::geteuid();
  if (uid != 0) {
    char digits[12];
    size_t n = 0;
    for (unsigned long v = uid; v != 0 && n < sizeof digits; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    std::memcpy(ident, "uid-", 4);
    ident_len = 4;
    while (n > 0) ident[ident_len++] = digits[--n];
    ident[ident_len++] = '/';
  }
  const bool slash = root[root_len - 1] == '/';
  const size_t need = root_len + (slash ? 0 : 1) + (sizeof kDir - 1) + ident_len + sizeof kName;
  if (need > cap) return false;
  std::memcpy(buf, root, root_len);
  size_t at = root_len;
  if (!slash) buf[at++] = '/';
  std::memcpy(buf + at, kDir, sizeof kDir - 1);
  at += sizeof kDir - 1;
  std::memcpy(buf + at, ident, ident_len);
  at += ident_len;
  std::memcpy(buf + at, kName, sizeof kName);
  return true;
}

// mkdir -p of the directory part of `path`, with no allocation.
void MakeParentDirs(char* path) {
  char* last = std::strrchr(path, '/');
  if (last == nullptr || last == path) return;
  for (char* p = path + 1; p <= last; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    ::mkdir(path, 0755);
    *p = '/';
  }
}

// Every log is opened this way: a link in the file's place is never followed
// (ELOOP), and O_NONBLOCK keeps a planted FIFO from hanging the open (the
// flag is cleared again once the file is known to be a plain one).
int OpenAppendNoFollow(const char* path, int extra_flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | extra_flags,
                mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A log file must be a plain file with one name: a second link would make an
// append land in a file the log's folder does not hold (a hard link to a file
// elsewhere, planted by whoever could write the folder).
bool PlainSingleFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

void ClearNonBlock(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// The debug channel's open: besides the rules of every log, the file must
// belong to the writing identity. A file that does not (a link, another
// user's file, a second name) was planted: it is set aside as "<name>.refused"
// (rename moves a link itself, never its target), a fresh file is made with
// O_EXCL, and the first text in it says what happened. -1 when that fails too.
int OpenDebugChannel(char* path) {
  int fd = OpenAppendNoFollow(path, 0, 0666);
  if (fd < 0 && errno == ENOENT) {
    MakeParentDirs(path);
    fd = OpenAppendNoFollow(path, 0, 0666);
  }
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && PlainSingleFile(st) && st.st_uid == ::geteuid()) {
    ClearNonBlock(fd);
    return fd;
  }
  const bool planted = fd >= 0 || errno == ELOOP || errno == ENXIO;
  if (fd >= 0) ::close(fd);
  if (!planted) return -1;
  char aside[4096 + 16];
  const size_t n = std::strlen(path);
  if (n + sizeof ".refused" > sizeof aside) return -1;
  std::memcpy(aside, path, n);
  std::memcpy(aside + n, ".refused", sizeof ".refused");
  if (::rename(path, aside) != 0) return -1;
  fd = OpenAppendNoFollow(path, O_EXCL, 0666);
  if (fd < 0) return -1;
  ClearNonBlock(fd);
  constexpr const char kNotice[] =
      "debug channel: the file in this place was not this identity's own plain file "
      "(a symbolic link, another user's file or a second name); set aside as <name>.refused, never written\r\n";
  WriteAll(fd, kNotice, sizeof kNotice - 1);
  return fd;
}

}  // namespace

int OpenLogForAppend(const char* path, unsigned mode) noexcept {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd = OpenAppendNoFollow(path, 0, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !PlainSingleFile(st)) {
    // EINVAL: not a plain file (FIFO, device, socket); EMLINK: a second name.
    const int err = st.st_mode == 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : EMLINK;
    ::close(fd);
    errno = err;
    return -1;
  }
  ClearNonBlock(fd);
  return fd;
}

void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Utf16ToUtf8(const char16_t* text, size_t max_units) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; i < max_units && text[i] != 0; ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < max_units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
        ++i;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(&out, cp);
  }
  return out;
}

void DebugOutput(const char* text) noexcept {
  if (text == nullptr) return;
  const int saved = errno;
  char path[4096];
  if (DebugPathInto(path, sizeof path)) {
    int fd = OpenDebugChannel(path);
    // The channel is bounded: past its limit the file becomes "<name>.old"
    // (replacing an older one) and a new file starts, so a flood of reports
    // cannot fill the disk. Only async-signal-safe calls: the fault guard
    // writes here too.
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size >= kDebugChannelLimit) {
      char old_path[4096 + 8];
      const size_t n = std::strlen(path);
      if (n + 5 < sizeof old_path) {
        std::memcpy(old_path, path, n);
        std::memcpy(old_path + n, ".old", 5);
        ::rename(path, old_path);
        ::close(fd);
        fd = OpenDebugChannel(path);
      }
    }
    if (fd >= 0) {
      WriteAll(fd, text, std::strlen(text));
      ::close(fd);
    }
  }
  errno = saved;
}

int FormatLocalTime(char* buf, size_t cap, int format) noexcept {
  if (buf == nullptr || cap == 0) return 0;
  buf[0] = '\0';
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  if (::localtime_r(&ts.tv_sec, &tm) == nullptr) return 0;
  const int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
  const int h = tm.tm_hour, mi = tm.tm_min, s = tm.tm_sec;
  const int ms = static_cast<int>(ts.tv_nsec / 1000000);
  int n;
  switch (format) {
    case kStampLine:
      n = std::snprintf(buf, cap, "%04d-%02d-%02d %02d:%02d:%02d.%03d\t", y, mo, d, h, mi, s, ms);
      break;
    case kStampLineEnd:
      n = std::snprintf(buf, cap, "%04d-%02d-%02d %02d:%02d:%02d.%03d\r\n", y, mo, d, h, mi, s, ms);
      break;
    case kStampFileName:
      n = std::snprintf(buf, cap, "%04d-%02d-%02d_%02d-%02d-%02d.%03d", y, mo, d, h, mi, s, ms);
      break;
    case kStampFilePrefix:
      n = std::snprintf(buf, cap, "%04d-%02d-%02d_%02d-%02d-%02d.%03d_", y, mo, d, h, mi, s, ms);
      break;
    case kStampHeading:
      n = std::snprintf(buf, cap, "%04d年%02d月%02d日,%02d点%02d分%02d.%03d秒\r\n", y, mo, d, h,
                        mi, s, ms);
      break;
    default:
      return 0;
  }
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    buf[0] = '\0';
    return 0;
  }
  return 1;
}

std::string LocalStamp(int format) {
  char buf[128];
  return FormatLocalTime(buf, sizeof buf, format) ? std::string(buf) : std::string();
}

int FormatSystemMessage(uint32_t code, char* buf, size_t cap) noexcept {
  const int saved = errno;
  char fallback[96];
  const char* text = ::strerrordesc_np(static_cast<int>(code));
  if (text == nullptr || code > 0x7fffffffu) {
    std::snprintf(fallback, sizeof fallback,
                  "Nimbrel DLL Internal Format message failed with %08x h.",
                  static_cast<unsigned>(EINVAL));
    text = fallback;
  }
  const size_t need = std::strlen(text) + 1;
  errno = saved;
  if (buf == nullptr || cap < need) {
    if (buf != nullptr && cap >= sizeof(uint32_t)) {
      const uint32_t n = static_cast<uint32_t>(need);
      std::memcpy(buf, &n, sizeof n);
    }
    return 0;
  }
  std::memcpy(buf, text, need);
  return 1;
}

int NotepadEcho(const char* text, int kind, uint32_t number) noexcept {
  char buf[260];
  if (text == nullptr) text = "";
  switch (kind) {
    case 0:
      std::snprintf(buf, sizeof buf, "Received a message:%s\r\n", text);
      break;
    case 1:
      std::snprintf(buf, sizeof buf, "Received a message:%d\r\n", static_cast<int>(number));
      break;
    case 2:
      std::snprintf(buf, sizeof buf, "Received a message:%08x h\r\n", number);
      break;
    case 3:
      std::snprintf(buf, sizeof buf, "%s\r\n", text);
      break;
    default:
      return 0;
  }
  DebugOutput(buf);
  return 1;
}

int AppendToFile(const char* path, const char* text) noexcept {
  if (path == nullptr) {
    ReportError(5001, kReportDebug, nullptr, text);
    return 0;
  }
  if (text == nullptr) text = "";
  int failed_site = 0;
  int failed_errno = 0;
  {
    std::lock_guard<std::mutex> lock(g_log_lock);
    int fd = OpenLogForAppend(path, 0666);
    if (fd < 0) {
      failed_site = 5003;
      failed_errno = errno;
    } else {
      if (!WriteAll(fd, text, std::strlen(text))) {
        failed_site = 5005;
        failed_errno = errno;
      }
      if (::close(fd) != 0 && failed_site == 0) {
        failed_site = 5006;
        failed_errno = errno;
      }
    }
  }
  // Reported after the lock is left: the report goes to the debug channel,
  // never to a file, so a broken log cannot start a chain of file reports.
  if (failed_site != 0) {
    errno = failed_errno;
    ReportError(static_cast<uint32_t>(failed_site), kReportDebug, nullptr, path);
    return 0;
  }
  return 1;
}

int AppendToFileW(const char16_t* path, const char* text) noexcept {
  if (path == nullptr) {
    ReportError(5008, kReportDebug, nullptr, text);
    return 0;
  }
  try {
    const std::string narrow = Utf16ToUtf8(path, 32767);
    return AppendToFile(narrow.c_str(), text);
  } catch (...) {
    errno = ENOMEM;
    ReportError(5007, kReportDebug, nullptr, text);
    return 0;
  }
}

int ReportError(uint32_t site_code, int mode, const char* path, const char* extra) noexcept {
  const int saved = errno;
  Buffer record(static_cast<char*>(std::malloc(kReportBufferSize)));
  Buffer message(static_cast<char*>(std::malloc(kReportBufferSize)));
  if (record && message &&
      FormatSystemMessage(static_cast<uint32_t>(saved), message.get(), kReportBufferSize)) {
    char* buf = record.get();
    const size_t cap = kReportBufferSize;
    size_t used = 0;
    buf[0] = '\0';
    char stamp[128];
    if (mode == kReportFileLine) {
      if (FormatLocalTime(stamp, sizeof stamp, kStampLine)) Append(buf, cap, &used, stamp, std::strlen(stamp));
    } else {
      Append(buf, cap, &used, kSeparatorLine, sizeof(kSeparatorLine) - 1);
      if (FormatLocalTime(stamp, sizeof stamp, kStampHeading)) Append(buf, cap, &used, stamp, std::strlen(stamp));
    }
    switch (mode) {
      case kReportFileHeading:
      case kReportNotepadHeading:
      case kReportFileLine:
      case kReportDebugHeading:
        if (extra != nullptr) Append(buf, cap, &used, extra, std::strlen(extra));
        break;
      case kReportDebugHeadingWide:
        if (extra != nullptr) {
          try {
            // `extra` carries a char16_t string; callers pass it through the
            // narrow parameter, so it is read from possibly unaligned memory.
            size_t units = 0;
            char16_t unit;
            std::u16string wide;
            do {
              std::memcpy(&unit, extra + units * 2, sizeof unit);
              if (unit != 0) wide.push_back(unit);
              ++units;
            } while (unit != 0 && units < cap);
            const std::string text = Utf16ToUtf8(wide.c_str(), wide.size());
            Append(buf, cap, &used, text.data(), text.size());
          } catch (...) {
          }
        }
        break;
      default:  // 0, 1, 2, 100 and unknown modes: the full error record
        AppendFormat(buf, cap, &used, kRecordFormat, site_code, saved, static_cast<unsigned>(saved),
                     message.get());
        if (extra != nullptr) {
          // The "wide" column shows the same 8-bit text: every text of this
          // platform is 8-bit, so there is no second form to reveal.
          AppendFormat(buf, cap, &used, kExtraFormat, extra, extra);
        }
        break;
    }
    switch (mode) {
      case kReportNotepad:
        NotepadEcho(buf, 0);
        break;
      case kReportNotepadHeading:
        NotepadEcho(buf, 3);
        break;
      case kReportFileRecord:
      case kReportFileHeading:
      case kReportFileLine:
        AppendToFile(path, buf);
        break;
      default:
        DebugOutput(buf);
        break;
    }
  }
  record.reset();
  message.reset();
  errno = saved;
  return 0;
}

}  // namespace nb
