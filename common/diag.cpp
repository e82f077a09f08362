#include "common/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/machine_root.h"

namespace nb {

namespace {
std::mutex g_log_lock;
}

int AppendToFile(const char* path, const char* text) noexcept {
  if (path == nullptr || text == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_log_lock);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  size_t len = std::strlen(text);
  ssize_t n = ::write(fd, text, len);
  ::close(fd);
  return n == static_cast<ssize_t>(len) ? 1 : 0;
}

int ReportError(uint32_t site_code, int mode, const char* path, const char* extra) noexcept {
  const int saved = errno;
  char buf[4096];
  std::snprintf(buf, sizeof buf, "Error occoured at: %u mode %d %s\r\n", site_code, mode,
                extra ? extra : "");
  std::string target = (mode == 2 || mode == 3 || mode == 5) && path ? path : DebugChannelPath();
  AppendToFile(target.c_str(), buf);
  errno = saved;
  return 0;
}

}  // namespace nb
