// Handlers 1-5, 7 and 8: the remote file manager. Paths arrive in the
// client's form (Linux, or Windows with a drive letter) and are resolved
// under the machine root. Handlers that change files serve administrator
// logins only; reads (1, 7, 8) serve every logged-in account, a user
// account's only inside the log folders of the policies in its Rights (the
// log pages use them): everything else, the registry database with every
// password digest included, is out of its reach. Symbolic links are never
// followed into folders: a walk lists and sends only what lies below the
// folder itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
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

// Where a connection's reads may go. An administrator's go anywhere; a user
// account's only below `roots`, the real paths of the log folders of the
// policies in its Rights (each ending in '/').
struct ReadScope {
  bool confined = false;
  std::vector<std::string> roots;
};

std::string RealPath(const std::string& host) {
  char real[PATH_MAX];
  if (host.empty() || ::realpath(host.c_str(), real) == nullptr) return {};
  return real;
}

bool InsideRoots(const ReadScope& scope, const std::string& real) {
  if (!scope.confined) return true;
  if (real.empty()) return false;
  const std::string with_slash = real.back() == '/' ? real : real + "/";
  for (const auto& root : scope.roots) {
    if (with_slash.compare(0, root.size(), root) == 0) return true;
  }
  return false;
}

// The read scope of the connection, asked from the service for every read
// message (an administrator may change Rights at any time): Rights of the
// account (2013), then each policy's log folder (2010). A policy whose folder
// the service does not give adds nothing.
ReadScope ScopeOf(Connection& conn) {
  ReadScope scope;
  if (conn.administrator()) return scope;
  scope.confined = true;
  ServiceRequest rights(kCodeRights);
  rights.SetText(kWordScope, conn.account.c_str());
  rights.SetKind(kWordSlot17, kSlotKindText);
  const char* list = CallService(conn, rights) >= 1 ? rights.BlockText(kWordSlot17) : nullptr;
  if (list == nullptr) {
    ModuleReport(conn.ctx, 30230, ("no Rights for user account " + conn.account).c_str());
    return scope;
  }
  const std::string names = list;
  size_t start = 0;
  for (size_t comma; (comma = names.find(',', start)) != std::string::npos; start = comma + 1) {
    const std::string policy = names.substr(start, comma - start);
    if (policy.empty() || scope.roots.size() >= 64) continue;
    ServiceRequest dir(kCodePolicyLogDir);
    dir.SetText(kWordScope, policy.c_str());
    dir.SetKind(kWordSlot17, kSlotKindText);
    const char* folder = CallService(conn, dir) >= 1 ? dir.BlockText(kWordSlot17) : nullptr;
    std::string real =
        folder != nullptr && *folder != '\0' ? RealPath(HostPathFromClient(folder)) : "";
    if (real.empty()) {
      ModuleReport(conn.ctx, 30231, ("no log folder for policy " + policy.substr(0, 64)).c_str());
      continue;
    }
    if (real.back() != '/') real.push_back('/');
    scope.roots.push_back(std::move(real));
  }
  return scope;
}

// The host path a read of `client_path` may use: the path itself for an
// administrator; for a user account its real path (links and ".." resolved,
// so the decision holds for the file really served) when that lies inside
// the scope, else "" (reported).
std::string ReadablePath(Connection& conn, const ReadScope& scope, const std::string& client_path,
                         int handler) {
  const std::string host = HostPathFromClient(client_path);
  if (!scope.confined) return host;
  std::string real = RealPath(host);
  if (!InsideRoots(scope, real)) {
    char extra[160];
    std::snprintf(extra, sizeof(extra),
                  "handler %d: outside the log folders of user account %s: ", handler,
                  conn.account.c_str());
    ModuleReport(conn.ctx, 30232, (extra + client_path.substr(0, 300)).c_str());
    return {};
  }
  return real;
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
int SendFile(Connection& conn, const ReadScope& scope, const StreamItem& item) {
  int fd = ::open(item.host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    ModuleReport(conn.ctx, 30201, ("download: cannot open " + item.host).c_str());
    return 1;
  }
  UniqueFd owned(fd);
  // A folder on the way may have been swapped for a link since the walk:
  // what counts is the file this descriptor really reads.
  if (scope.confined && !InsideRoots(scope, RealPath("/proc/self/fd/" + std::to_string(fd)))) {
    ModuleReport(conn.ctx, 30233,
                 ("download: opened file lies outside the log folders: " + item.host).c_str());
    return 1;
  }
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
  std::vector<std::string> paths;
  for (int32_t i = 0; i < count; ++i) {
    std::string path;
    if (!in.String(&path)) {
      ModuleReport(conn.ctx, 30205, ("download: truncated path list from " + conn.peer_address).c_str());
      return 0;
    }
    if (!path.empty()) paths.push_back(std::move(path));
  }
  const ReadScope scope = ScopeOf(conn);
  std::vector<StreamItem> items;
  int64_t total = 0;
  for (const auto& path : paths) {
    // A path out of reach is left out of the stream, like a missing one.
    const std::string host = ReadablePath(conn, scope, path, 1);
    if (!host.empty()) CollectItems(host, &items, &total);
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
    } else if (SendFile(conn, scope, item) != 1) {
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
  std::string host = HostPathFromClient(dir);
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
  std::string host = HostPathFromClient(path);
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
  std::string host = HostPathFromClient(path);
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
    sources.push_back(HostPathFromClient(s));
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
                            : fs::path(HostPathFromClient(dest_text));
      ok = !fs::exists(fs::symlink_status(target, ec)) && (fs::rename(sources[0], target, ec), !ec);
    }
  } else if (op == kFileMove || op == kFileCopy) {
    fs::path dest(HostPathFromClient(dest_text));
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
  const ReadScope scope = ScopeOf(conn);
  if (path.empty()) {
    if (!scope.confined) return ListMounts(conn);
    ModuleReport(conn.ctx, 30234,
                 ("mount points refused for user account " + conn.account).c_str());
    return ReplyInt(conn, 0);
  }
  std::string host = ReadablePath(conn, scope, path, 7);
  if (host.empty()) return ReplyInt(conn, 0);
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
  std::string host = ReadablePath(conn, ScopeOf(conn), path, 8);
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
