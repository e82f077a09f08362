// Handlers 1-5, 7 and 8: the remote file manager. Paths arrive in the
// client's form (Linux, or Windows with a drive letter) and are resolved
// under the machine root. Handlers that change files serve administrator
// logins only; reads serve every logged-in account (the log pages use them).
// Symbolic links are never followed into folders: a walk lists and sends
// only what lies below the folder itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/machine_root.h"
#include "netmodule/mgmt_client.h"
#include "netmodule/server.h"

namespace nb::netmod {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kMaxPathsPerMessage = 4096;
constexpr size_t kMaxListEntries = 100000;
constexpr size_t kFileChunk = 32 * 1024;

// Item kinds of the download and upload streams.
constexpr int32_t kStreamEnd = 0;
constexpr int32_t kStreamFile = 1;
constexpr int32_t kStreamFolder = 2;

bool RefuseNonAdmin(Connection& conn, int handler) {
  if (conn.administrator()) return false;
  char extra[160];
  std::snprintf(extra, sizeof(extra), "handler %d refused for user account %s", handler, conn.account.c_str());
  ModuleReport(conn.ctx, 30200, extra);
  return true;
}

// True when `host` is the machine root itself (never deleted or moved).
bool IsRoot(const std::string& host) {
  std::error_code ec;
  return fs::equivalent(fs::path(host), fs::path(MachineRoot()), ec);
}

double OleDate(time_t t) { return 25569.0 + static_cast<double>(t) / 86400.0; }

struct StreamItem {
  std::string rel;   // '/'-separated name the client creates
  std::string host;  // where it is here
  bool folder;
};

// Everything one download request names, folders first then their content.
void CollectItems(const std::string& host, std::vector<StreamItem>* items, int64_t* total) {
  std::error_code ec;
  fs::path base(host);
  while (base.has_relative_path() && base.filename().empty()) base = base.parent_path();
  std::string name = base.filename().string();
  if (name.empty()) name = "root";
  auto st = fs::symlink_status(base, ec);
  if (ec) return;
  if (fs::is_regular_file(st)) {
    items->push_back({name, base.string(), false});
    *total += static_cast<int64_t>(fs::file_size(base, ec));
    return;
  }
  if (!fs::is_directory(st)) return;
  items->push_back({name, base.string(), true});
  for (auto it = fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto s = it->symlink_status(ec);
    std::string rel = name + "/" + fs::relative(it->path(), base, ec).generic_string();
    if (fs::is_directory(s)) {
      items->push_back({rel, it->path().string(), true});
    } else if (fs::is_regular_file(s)) {
      items->push_back({rel, it->path().string(), false});
      *total += static_cast<int64_t>(it->file_size(ec));
    }
  }
}

// Sends one file: the header, then raw-data messages until its size.
// 1 sent (or skipped before its header), 0 the connection must end.
int SendFile(Connection& conn, const StreamItem& item) {
  int fd = ::open(item.host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    ModuleReport(conn.ctx, 30201, ("download: cannot open " + item.host).c_str());
    return 1;
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFFF) {
    ModuleReport(conn.ctx, 30202, ("download: not a file under 2 GiB: " + item.host).c_str());
    return 1;
  }
  ArchiveWriter head;
  head.Int(kStreamFile);
  head.String(item.rel);
  head.Int(static_cast<int32_t>(st.st_size));
  if (Reply(conn, head) != 1) return 0;
  int64_t left = st.st_size;
  std::vector<uint8_t> chunk(kFileChunk);
  while (left > 0) {
    size_t want = left < static_cast<int64_t>(kFileChunk) ? static_cast<size_t>(left) : kFileChunk;
    ssize_t n = ::read(fd, chunk.data(), want);
    if (n <= 0) {
      // The promised size can no longer be kept: end the connection rather
      // than hand the client a file with a hole in it.
      ModuleReport(conn.ctx, 30203, ("download: file shrank or read failed: " + item.host).c_str());
      return 0;
    }
    ArchiveWriter raw;
    raw.Raw(chunk.data(), static_cast<size_t>(n));
    if (Reply(conn, raw) != 1) return 0;
    left -= n;
  }
  return 1;
}

// Receives `size` bytes of raw-data messages into `file` (when open).
int ReceiveFileData(Connection& conn, int64_t size, std::ofstream* file) {
  std::vector<uint8_t> body;
  while (size > 0) {
    if (ReceiveOn(conn, &body) != 1) return 0;
    if (body.empty() || static_cast<int64_t>(body.size()) > size) {
      ModuleReport(conn.ctx, 30210, ("upload: file data does not match its size from " + conn.peer_address).c_str());
      return 0;
    }
    if (file->is_open()) file->write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    size -= static_cast<int64_t>(body.size());
  }
  return 1;
}

int ListMounts(Connection& conn) {
  std::vector<std::string> points, kinds;
  std::ifstream mounts("/proc/self/mounts");
  std::string dev, point, type, rest;
  while (mounts >> dev >> point >> type && std::getline(mounts, rest)) {
    if (points.size() >= kMaxListEntries) break;
    points.push_back(point);
    kinds.push_back(type);
  }
  ArchiveWriter out;
  out.Int(1);
  out.Int(static_cast<int32_t>(points.size()));
  for (const auto& p : points) out.String(p);
  out.Int(static_cast<int32_t>(kinds.size()));
  for (const auto& k : kinds) out.String(k);
  return Reply(conn, out);
}

}  // namespace

int HandleDownload(Connection& conn, ArchiveReader& in) {
  int32_t count = 0;
  if (!in.Int(&count) || count < 0 || count > kMaxPathsPerMessage) {
    ModuleReport(conn.ctx, 30204, ("download: bad path count from " + conn.peer_address).c_str());
    return 0;
  }
  std::vector<StreamItem> items;
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    std::string path;
    if (!in.String(&path)) {
      ModuleReport(conn.ctx, 30205, ("download: truncated path list from " + conn.peer_address).c_str());
      return 0;
    }
    if (!path.empty()) CollectItems(ClientPath(path), &items, &total);
  }
  if (Reply(conn, [&] {
        ArchiveWriter w;
        w.Int(total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(total));
        return w;
      }()) != 1) {
    return 0;
  }
  for (const auto& item : items) {
    if (item.folder) {
      ArchiveWriter w;
      w.Int(kStreamFolder);
      w.String(item.rel);
      if (Reply(conn, w) != 1) return 0;
    } else if (SendFile(conn, item) != 1) {
      return 0;
    }
  }
  return ReplyInt(conn, kStreamEnd);
}

int HandleUpload(Connection& conn, ArchiveReader& in) {
  std::string dir;
  double total = 0;
  if (!in.String(&dir) || !in.Double(&total)) {
    ModuleReport(conn.ctx, 30211, ("upload: malformed request from " + conn.peer_address).c_str());
    return 0;
  }
  if (RefuseNonAdmin(conn, 2)) return ReplyInt(conn, 0);
  std::string host = ClientPath(dir);
  struct statvfs vfs {};
  bool go = !host.empty() && MakeDirs(host) == 1 && ::statvfs(host.c_str(), &vfs) == 0 &&
            static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) >= total;
  if (!go) {
    ModuleReport(conn.ctx, 30212, ("upload: folder missing or not enough free space: " + host).c_str());
    return ReplyInt(conn, 0);
  }
  if (ReplyInt(conn, 1) != 1) return 0;
  bool all_ok = true;
  std::vector<uint8_t> body;
  for (;;) {
    if (ReceiveOn(conn, &body) != 1) return 0;
    ArchiveReader item(body);
    int32_t kind = kStreamEnd;
    std::string rel;
    if (!item.Int(&kind) || (kind != kStreamFile && kind != kStreamFolder)) break;
    if (!item.String(&rel)) return 0;
    bool safe = IsSafeRelativePath(rel);
    if (!safe) {
      ModuleReport(conn.ctx, 30213, ("upload: name leaves the folder: " + rel).c_str());
      all_ok = false;
    }
    std::string target = host + "/" + rel;
    if (kind == kStreamFolder) {
      if (safe && MakeDirs(target) != 1) all_ok = false;
      continue;
    }
    int32_t size = 0;
    if (!item.Int(&size) || size < 0) return 0;
    std::ofstream file;
    if (safe) file.open(target, std::ios::binary | std::ios::trunc);
    if (safe && !file.is_open()) {
      ModuleReport(conn.ctx, 30214, ("upload: cannot write " + target).c_str());
      all_ok = false;
    }
    if (ReceiveFileData(conn, size, &file) != 1) return 0;
    if (file.is_open()) {
      file.close();
      if (file.fail()) all_ok = false;
    }
  }
  return ReplyInt(conn, all_ok ? 1 : 0);
}

int HandleDelete(Connection& conn, ArchiveReader& in) {
  std::string path;
  if (!in.String(&path)) return 0;
  if (RefuseNonAdmin(conn, 3)) return ReplyInt(conn, 0);
  std::string host = ClientPath(path);
  std::error_code ec;
  if (host.empty() || IsRoot(host) || !fs::exists(fs::symlink_status(host, ec))) {
    return ReplyInt(conn, 0);
  }
  fs::remove_all(host, ec);
  if (ec) ModuleReport(conn.ctx, 30220, ("delete: " + host + ": " + ec.message()).c_str());
  return ReplyInt(conn, ec ? 0 : 1);
}

int HandleMakeFolder(Connection& conn, ArchiveReader& in) {
  std::string path;
  if (!in.String(&path)) return 0;
  if (RefuseNonAdmin(conn, 4)) return ReplyInt(conn, 0);
  std::string host = ClientPath(path);
  int ok = !host.empty() && MakeDirs(host) == 1 ? 1 : 0;
  if (ok == 0) ModuleReport(conn.ctx, 30221, ("create folder: " + host).c_str());
  return ReplyInt(conn, ok);
}

int HandleFileOperation(Connection& conn, ArchiveReader& in) {
  int32_t op = 0, count = 0;
  if (!in.Int(&op) || !in.Int(&count) || count < 0 || count > kMaxPathsPerMessage) return 0;
  std::vector<std::string> sources;
  for (int32_t i = 0; i < count; ++i) {
    std::string s;
    if (!in.String(&s)) return 0;
    sources.push_back(ClientPath(s));
  }
  std::string dest_text;
  if (!in.String(&dest_text)) return 0;
  if (RefuseNonAdmin(conn, 5)) return ReplyInt(conn, 0);
  std::error_code ec;
  bool ok = !sources.empty() && !dest_text.empty();
  if (op == kFileRename) {
    // A bare name renames in place; a path moves to exactly that path.
    ok = ok && sources.size() == 1 && !IsRoot(sources[0]);
    if (ok) {
      fs::path target = dest_text.find_first_of("/\\") == std::string::npos
                            ? fs::path(sources[0]).parent_path() / dest_text
                            : fs::path(ClientPath(dest_text));
      ok = !fs::exists(fs::symlink_status(target, ec)) && (fs::rename(sources[0], target, ec), !ec);
    }
  } else if (op == kFileMove || op == kFileCopy) {
    fs::path dest(ClientPath(dest_text));
    ok = ok && fs::is_directory(dest, ec);
    for (size_t i = 0; ok && i < sources.size(); ++i) {
      fs::path src(sources[i]);
      fs::path target = dest / src.filename();
      if (IsRoot(sources[i]) || fs::exists(fs::symlink_status(target, ec))) {
        ok = false;
        break;
      }
      ec.clear();
      if (op == kFileMove) fs::rename(src, target, ec);
      if (op == kFileCopy || ec) {  // a move across file systems is a copy and a delete
        bool moving = op == kFileMove;
        ec.clear();
        fs::copy(src, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (!ec && moving) fs::remove_all(src, ec);
      }
      ok = !ec;
    }
  } else {
    ok = false;
  }
  if (!ok) ModuleReport(conn.ctx, 30222, ("file operation " + std::to_string(op) + " failed: " + dest_text).c_str());
  return ReplyInt(conn, ok ? 1 : 0);
}

int HandleList(Connection& conn, ArchiveReader& in) {
  std::string path;
  if (!in.String(&path)) return 0;
  if (path.empty()) return ListMounts(conn);
  std::string host = ClientPath(path);
  std::vector<std::string> folders, files;
  std::error_code ec;
  fs::directory_iterator it(host, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (folders.size() + files.size() >= kMaxListEntries) break;
    std::error_code sec;
    (it->is_directory(sec) ? folders : files).push_back(it->path().filename().string());
  }
  if (ec) return ReplyInt(conn, 0);
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  ArchiveWriter out;
  out.Int(1);
  for (const auto* list : {&folders, &files}) {
    out.Int(static_cast<int32_t>(list->size()));
    for (const auto& name : *list) out.String(name);
  }
  return Reply(conn, out);
}

int HandleSize(Connection& conn, ArchiveReader& in) {
  std::string path;
  int32_t extra = 0;
  if (!in.String(&path) || !in.Int(&extra)) return 0;
  std::string host = ClientPath(path);
  struct stat st {};
  if (host.empty() || ::stat(host.c_str(), &st) != 0) return ReplyInt(conn, 0);
  double bytes = 0;
  int32_t files = 0, folders = 0;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(host, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      auto s = it->symlink_status(ec);
      if (fs::is_directory(s)) {
        ++folders;
      } else if (fs::is_regular_file(s)) {
        ++files;
        bytes += static_cast<double>(it->file_size(ec));
      }
    }
  } else {
    files = 1;
    bytes = static_cast<double>(st.st_size);
  }
  ArchiveWriter out;
  out.Int(1);
  out.Double(bytes);
  if (extra != 0) {
    out.Int(files);
    out.Int(folders);
    out.Double(OleDate(st.st_mtime));
  }
  return Reply(conn, out);
}

}  // namespace nb::netmod
