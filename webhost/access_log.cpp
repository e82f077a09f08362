/*
 * Appends W3C extended-format access lines to one file per site per UTC day. Write builds the
 * whole line before taking mu_, so only file switching and the write itself are serialized. The
 * file is reopened when the day changes or none is open, and a new empty file first gets the
 * header. reported_ keeps errors to one report until a later open succeeds.
 */
#include "webhost/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/diag.h"
#include "common/machine_root.h"

namespace nb::web {

namespace {

// W3C fields hold no spaces: a space becomes '+', control bytes and an empty
// field become '-'.
void AppendField(std::string* out, std::string_view v) {
  // Example: "Mozilla 5.0" becomes "Mozilla+5.0 "; bytes from 0x80 up are kept as they are.
  if (v.empty()) {
    out->push_back('-');
  } else {
    for (char c : v) {
      unsigned char u = static_cast<unsigned char>(c);
      out->push_back(c == ' ' ? '+' : (u < 0x20 || u == 0x7f) ? '-' : c);
    }
  }
  out->push_back(' ');
}

}  // namespace

std::string AccessLogDir(uint32_t site_id) {
  // The site number is part of the directory name, e.g. site 1 gives W3SVC1, under the host path.
  return HostPath("/var/log/nbwebhost/W3SVC" + std::to_string(site_id));
}

AccessLog::AccessLog(uint32_t site_id) : site_id_(site_id) {}

void AccessLog::Write(const AccessRecord& r) {
  time_t now = ::time(nullptr);
  struct tm tmv {};
  // Timestamps and the file's day are in UTC.
  gmtime_r(&now, &tmv);
  std::string line;
  line.reserve(256);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", tmv.tm_year + 1900,
                tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  line += stamp;
  AppendField(&line, r.site_name);
  AppendField(&line, r.server_ip);
  AppendField(&line, r.method);
  AppendField(&line, r.uri_stem);
  AppendField(&line, r.uri_query);
  // The port is followed by a fixed '-' for cs-username.
  line += std::to_string(r.server_port) + " - ";
  AppendField(&line, r.client_ip);
  AppendField(&line, r.user_agent);
  // Substatus and win32 status are always 0.
  line += std::to_string(r.status) + " 0 0 " + std::to_string(r.bytes_sent) + " " +
          std::to_string(r.time_taken_ms) + "\r\n";

  std::lock_guard<std::mutex> lock(mu_);
  // Unique per day because tm_yday stays below 1000.
  int day = tmv.tm_year * 1000 + tmv.tm_yday;
  if (day != day_ || !fd_) {
    std::string dir = AccessLogDir(site_id_);
    char name[64];
    std::snprintf(name, sizeof name, "/ex%02d%02d%02d.log", tmv.tm_year % 100, tmv.tm_mon + 1,
                  tmv.tm_mday);
    std::string path = dir + name;
    // The old file is closed before the new one is opened.
    fd_.reset();
    if (MakeDirs(dir) == 1) {
      fd_.reset(OpenLogForAppend(path.c_str(), 0644));
    }
    if (!fd_) {
      // Only the first failure is reported; fd_ stays empty, so the next Write tries to open the
      // file again.
      if (!reported_) ReportError(20020, kReportDebug, nullptr, path.c_str());
      reported_ = true;
      return;
    }
    reported_ = false;
    day_ = day;
    // Offset 0 at the end means an empty file, which needs the header; %.19s drops the trailing
    // space of stamp.
    if (::lseek(fd_.get(), 0, SEEK_END) == 0) {
      char head[256];
      int n = std::snprintf(head, sizeof head,
                            "#Software: nbwebhost 1.4\r\n#Version: 1.0\r\n#Date: %.19s\r\n"
                            "#Fields: date time s-sitename s-ip cs-method cs-uri-stem cs-uri-query "
                            "s-port cs-username c-ip cs(User-Agent) sc-status sc-substatus "
                            "sc-win32-status sc-bytes time-taken\r\n",
                            stamp);
      // A failed header write sets reported_, which also silences the report for the line write.
      if (::write(fd_.get(), head, static_cast<size_t>(n)) != n) reported_ = true;
    }
  }
  if (::write(fd_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) &&
      !reported_) {
    reported_ = true;
    ReportError(20021, kReportDebug, nullptr, "access log write");
  }
}

}  // namespace nb::web
