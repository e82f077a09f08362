/*
 * Implements the client side of the management protocol over one TCP connection. Each exchange
 * writes a handler index and its arguments into an ArchiveWriter, sends it as one frame through
 * Send, and reads reply frames through Receive, parsing them with ArchiveReader. Every failure
 * goes through Fail, so error() holds the last reason and the method returns 0; a failed send or
 * receive also sets link_failed_, which only Connect clears. Request fills the account word from
 * account_, which only a successful Login sets. Download and Upload run multi-frame streams whose
 * order both ends must keep.
 */
#include "netmodule/mgmt_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "netmodule/client_texts.h"
#include "netmodule/request_wire.h"

namespace nb::netmod {

namespace {

// Upload reads and sends file content in frames of at most this many bytes; a 70000-byte file goes
// as 32768, 32768 and 4464.
constexpr size_t kFileChunk = 32 * 1024;

}  // namespace

bool IsSafeRelativePath(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel.find('\\') != std::string::npos) return false;
  std::filesystem::path p(rel);
  for (const auto& part : p) {
    // Iterating a std::filesystem::path yields its components, and a trailing '/' yields an empty
    // last one, so "a/" is refused along with "a/../b" and "./a".
    if (part == ".." || part == "." || part.empty()) return false;
  }
  return true;
}

// The password itself is not sent: the challenge is joined with the hex digest of the password and
// digested again, so the answer is tied to the challenge.
std::string LoginAnswer(const std::string& challenge, const std::string& password) {
  return Md5Hex(challenge + Md5Hex(password));
}

// Records the reason for error() and returns 0, so failure paths can end in a single return
// Fail(...).
int MgmtClient::Fail(const std::string& why) {
  error_ = why;
  return 0;
}

int MgmtClient::Connect(const std::string& address, uint16_t port, int timeout_ms,
                        const std::string& source) {
  // Any earlier connection is dropped first, so a failed Connect leaves the client not connected;
  // link_failed_ starts fresh for the new link.
  fd_.reset();
  link_failed_ = false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return Fail("bad address " + address);
  // The socket is non-blocking so that connect can be bounded by timeout_ms through poll rather
  // than by the system's own connect time-out.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(std::string("socket: ") + std::strerror(errno));
  // Binding before connect fixes the local address the server sees, for example a distinct
  // 127.0.0.x per client on loopback; the port stays system-chosen because sin_port is 0.
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1)
      return Fail("bad source address " + source);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      return Fail("bind " + source + ": " + std::strerror(errno));
    }
  }
  int r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  if (r != 0 && errno != EINPROGRESS) return Fail(std::string("connect: ") + std::strerror(errno));
  // With EINPROGRESS the code waits for writability, then SO_ERROR gives the connect's real
  // outcome; poll returning 0 (time-out) or -1 is reported as timed out.
  if (r != 0) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return Fail("connect: timed out");
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(std::string("connect: ") + std::strerror(err));
  }
  // TCP_NODELAY keeps small request frames from waiting behind Nagle's algorithm; a failure to set
  // it is ignored.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  fd_ = std::move(fd);
  return 1;
}

int MgmtClient::Send(const ArchiveWriter& message) {
  if (!fd_) return Fail("not connected");
  std::string why;
  // Each send may take up to 30 seconds; any failure marks the link failed, so callers can tell a
  // dead connection from a refusal through link_failed().
  if (SendFrame(fd_.get(), message.bytes(), 30000, &why) != 1) {
    link_failed_ = true;
    return Fail(why);
  }
  return 1;
}

int MgmtClient::Receive(std::vector<uint8_t>* body) {
  if (!fd_) return Fail("not connected");
  std::string why;
  // ReceiveFrame applies limits_ (the body size cap and the idle time-outs, changeable through
  // set_receive_timeout_ms); any result other than kReceiveOk counts as a link failure.
  if (ReceiveFrame(fd_.get(), limits_, body, &why) != kReceiveOk) {
    link_failed_ = true;
    return Fail("Network Error: " + why);
  }
  return 1;
}

// Used for replies that are a single int; any bytes after it are ignored.
int MgmtClient::ReceiveInt(int32_t* v) {
  std::vector<uint8_t> body;
  if (Receive(&body) != 1) return 0;
  ArchiveReader in(body);
  if (!in.Int(v)) return Fail("short reply");
  return 1;
}

// Two round trips: (handler 0, account, kind) is answered by (ok, reason) and, when ok, a
// challenge string; the answer string is then answered by one int verdict.
int MgmtClient::Login(const std::string& account, const std::string& password, int32_t kind,
                      int* reason, bool session_records) {
  *reason = -1;
  ArchiveWriter hello(true);
  hello.Int(kHandlerLogin);
  hello.String(account);
  hello.Int(kind);
  if (Send(hello) != 1) return 0;
  std::vector<uint8_t> body;
  if (Receive(&body) != 1) return 0;
  ArchiveReader in(body);
  int32_t ok = 0, r = 0;
  std::string challenge;
  // The per-login lock state is reset only once the first reply has arrived.
  locked_until_ = 0;
  refused_at_check_ = false;
  if (!in.Int(&ok) || !in.Int(&r)) return Fail("short login reply");
  if (ok == 0) {
    *reason = r;
    refused_at_check_ = true;
    // A locked refusal may say how long the lock has left (older servers
    // send nothing more).
    int32_t left_s = 0;
    if (r == kLoginReasonLocked && in.Int(&left_s) && left_s >= 0) {
      // left_s counts from now on this machine's clock: a reply of 90 at time T gives
      // locked_until_ = T + 90, while a negative or absent value leaves 0.
      locked_until_ = static_cast<int64_t>(std::time(nullptr)) + left_s;
    }
    // A wrong password refused already at the check gets the check-failed text, not the
    // wrong-password text used after the challenge.
    return Fail(r == kLoginReasonWrongPassword ? kLoginCheckFailedText : LoginReasonText(r));
  }
  if (!in.String(&challenge)) return Fail("short login reply");
  ArchiveWriter answer(true);
  answer.String(LoginAnswer(challenge, password));
  if (Send(answer) != 1) return 0;
  int32_t verdict = 0;
  if (ReceiveInt(&verdict) != 1) return 0;
  if (verdict == 0) {
    *reason = kLoginReasonWrongPassword;
    return Fail(LoginReasonText(kLoginReasonWrongPassword));
  }
  *reason = 1;
  // account_ is set only here, on success; Request later uses it to fill the account word.
  account_ = account;
  if (session_records) {
    std::string own;
    if (PeerAddress(&own) != 1) own = "127.0.0.1";
    ServiceRequest rec(kCodeLoginSucceeded);
    rec.SetText(kWordScope, account.c_str());
    rec.SetText(kWordAddress, own.c_str());
    int result = 0;
    Request(&rec, &result);
  }
  return 1;
}

int MgmtClient::Request(ServiceRequest* request, int* result) {
  // An account word set by the caller is kept; otherwise the logged-in account is added, and
  // before any login nothing is added.
  if (!request->HasData(kWordAccount) && !account_.empty()) request->SetText(kWordAccount, account_.c_str());
  ArchiveWriter out(true);
  out.Int(kHandlerServiceRequest);
  WriteRequestWire(out, *request);
  if (Send(out) != 1) return 0;
  std::vector<uint8_t> body;
  if (Receive(&body) != 1) return 0;
  ArchiveReader in(body);
  // ReadReplyWire fills the result words and any output slots of *request in place.
  if (!ReadReplyWire(in, request, result)) return Fail("malformed reply");
  return 1;
}

// A service result of 0 and a failed exchange both return 0; link_failed() tells a failed
// connection apart.
int MgmtClient::Call(ServiceRequest* request) {
  int result = 0;
  if (Request(request, &result) != 1) return 0;
  return result;
}

namespace {

// Builds the request shape shared by the helpers: code, get or set direction, and a scope only
// when it is non-empty.
ServiceRequest MakeRequest(uint32_t code, int direction, const std::string& scope) {
  ServiceRequest r(code);
  r.SetWord(kWordDirection, static_cast<uint32_t>(direction));
  if (!scope.empty()) r.SetText(kWordScope, scope.c_str());
  return r;
}

}  // namespace

int MgmtClient::ReadNumber(uint32_t code, const std::string& scope, int word, uint32_t* value) {
  ServiceRequest r = MakeRequest(code, kDirectionGet, scope);
  const int result = Call(&r);
  // *value is left untouched unless the result is 1 or more.
  if (result >= 1) *value = r.Word(word);
  return result;
}

int MgmtClient::WriteNumber(uint32_t code, const std::string& scope, int word, uint32_t value) {
  ServiceRequest r = MakeRequest(code, kDirectionSet, scope);
  r.SetWord(word, value);
  return Call(&r);
}

int MgmtClient::ReadText(uint32_t code, const std::string& scope, std::string* text) {
  ServiceRequest r = MakeRequest(code, kDirectionGet, scope);
  // Setting the text kind without data makes slot 17 an output slot, so the reply carries its text
  // back.
  r.SetKind(kWordSlot17, kSlotKindText);
  const int result = Call(&r);
  // A reply that flagged the slot empty leaves no block, which is read as an empty string.
  if (result >= 1) *text = r.BlockText(kWordSlot17) != nullptr ? r.BlockText(kWordSlot17) : "";
  return result;
}

int MgmtClient::WriteText(uint32_t code, const std::string& scope, const std::string& text) {
  ServiceRequest r = MakeRequest(code, kDirectionSet, scope);
  r.SetKind(kWordSlot17, kSlotKindText);
  // Slot 17 carries data here, so it is an input slot and the reply does not return it.
  r.SetBlockText(kWordSlot17, text.c_str());
  return Call(&r);
}

int MgmtClient::Logout() {
  ServiceRequest bye(kCodeLogout);
  bye.SetText(kWordScope, account_.c_str());
  std::string own;
  // The address word is added only when handler 9 answers; the logout is sent either way.
  if (PeerAddress(&own) == 1) bye.SetText(kWordAddress, own.c_str());
  return Call(&bye) >= 1 ? 1 : 0;
}

int MgmtClient::ChangePassword(const std::string& account, const std::string& new_password,
                               int* result) {
  *result = -1;
  ServiceRequest r(kCodePassword);
  r.SetWord(kWordDirection, kDirectionSet);
  r.SetText(kWordScope, account.c_str());
  r.SetKind(kWordSlot17, kSlotKindText);
  // Only the hex digest of the new password is sent, the same form the login answer is built from.
  r.SetBlockText(kWordSlot17, Md5Hex(new_password).c_str());
  if (Request(&r, result) != 1) return 0;
  // A result below 1 is a refusal, and *result still holds it for the caller.
  return *result >= 1 ? 1 : Fail("The server refused the password change.");
}

int MgmtClient::PeerAddress(std::string* address) {
  ArchiveWriter out(true);
  out.Int(kHandlerPeerAddress);
  if (Send(out) != 1) return 0;
  std::vector<uint8_t> body;
  if (Receive(&body) != 1) return 0;
  ArchiveReader in(body);
  // The reply is just the address string, with no status int before it.
  if (!in.String(address)) return Fail("short reply");
  return 1;
}

int MgmtClient::SendHandlerPath(int32_t handler, const std::string& path) {
  ArchiveWriter out(true);
  out.Int(handler);
  out.String(path);
  return Send(out);
}

int MgmtClient::List(const std::string& path, FolderListing* listing) {
  if (SendHandlerPath(kHandlerList, path) != 1) return 0;
  std::vector<uint8_t> body;
  if (Receive(&body) != 1) return 0;
  ArchiveReader in(body);
  int32_t ok = 0;
  if (!in.Int(&ok)) return Fail("short reply");
  if (ok == 0) return Fail("listing refused");
  // The reply holds two counted string lists, folders then files, and each is cleared before it is
  // read; a failure midway leaves the lists partly filled.
  for (auto* list : {&listing->folders, &listing->files}) {
    list->clear();
    int32_t n = 0;
    // A negative count is rejected before the loop; a count larger than the body holds fails at
    // the first missing string.
    if (!in.Int(&n) || n < 0) return Fail("malformed listing");
    for (int32_t i = 0; i < n; ++i) {
      std::string s;
      if (!in.String(&s)) return Fail("malformed listing");
      list->push_back(std::move(s));
    }
  }
  return 1;
}

int MgmtClient::Size(const std::string& path, double* bytes, int32_t* files, int32_t* folders,
                     double* modified) {
  ArchiveWriter out(true);
  out.Int(kHandlerSize);
  out.String(path);
  out.Int(1);
  if (Send(out) != 1) return 0;
  std::vector<uint8_t> body;
  if (Receive(&body) != 1) return 0;
  ArchiveReader in(body);
  int32_t ok = 0, nf = 0, nd = 0;
  double size = 0, mtime = 0;
  if (!in.Int(&ok)) return Fail("short reply");
  if (ok == 0) return Fail("size refused");
  // Byte size and modify time are doubles on the wire, and the counts are int32.
  if (!in.Double(&size) || !in.Int(&nf) || !in.Int(&nd) || !in.Double(&mtime)) return Fail("short reply");
  *bytes = size;
  // The counts and the time are optional outputs, while bytes is written on every success.
  if (files != nullptr) *files = nf;
  if (folders != nullptr) *folders = nd;
  if (modified != nullptr) *modified = mtime;
  return 1;
}

int MgmtClient::Delete(const std::string& path) {
  int32_t r = 0;
  // A non-zero int means done, and a failed send skips the receive.
  if (SendHandlerPath(kHandlerDelete, path) != 1 || ReceiveInt(&r) != 1) return 0;
  return r != 0 ? 1 : Fail("delete refused");
}

int MgmtClient::MakeFolder(const std::string& path) {
  int32_t r = 0;
  if (SendHandlerPath(kHandlerMakeFolder, path) != 1 || ReceiveInt(&r) != 1) return 0;
  return r != 0 ? 1 : Fail("create folder refused");
}

int MgmtClient::FileOperation(int32_t operation, const std::vector<std::string>& sources,
                              const std::string& destination) {
  ArchiveWriter out(true);
  out.Int(kHandlerFileOperation);
  out.Int(operation);
  // The sources go as a count followed by each path, then the destination.
  out.Int(static_cast<int32_t>(sources.size()));
  for (const auto& s : sources) out.String(s);
  out.String(destination);
  int32_t r = 0;
  if (Send(out) != 1 || ReceiveInt(&r) != 1) return 0;
  return r != 0 ? 1 : Fail("file operation refused");
}

namespace {

// The name the server gives the top entry of a requested path in the download
// stream: its last component ("root" for the root itself).
std::string StreamTopName(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string name = path.substr(path.rfind('/') + 1);
  // Examples: "C:\" becomes "C:" after the slashes are turned and trimmed, which is a drive, so it
  // gives "root"; "" also gives "root"; "a/b/" gives "b".
  if (name.empty() || (name.size() == 2 && name[1] == ':')) return "root";
  return name;
}

}  // namespace

// The request is handler 1, the count and each path, and the first reply is one int. A stream of
// entries follows: kind 2 is a folder (its relative name), kind 1 a file (name, int32 size, then
// raw frames adding up to that size), and any other kind ends the stream.
int MgmtClient::Download(const std::vector<std::string>& paths, const std::string& local_dir,
                         int64_t* total_bytes, std::vector<std::string>* missing) {
  if (missing != nullptr) missing->clear();
  // Each path that arrives starts with one top entry (a file, or a folder
  // with its content); the server skips empty paths.
  std::vector<std::string> tops;
  ArchiveWriter out(true);
  out.Int(kHandlerDownload);
  out.Int(static_cast<int32_t>(paths.size()));
  for (const auto& p : paths) out.String(p);
  int32_t total = 0;
  // total is read to keep the stream in step; got_total counts what actually arrived.
  if (Send(out) != 1 || ReceiveInt(&total) != 1) return 0;
  int64_t got_total = 0;
  bool all_ok = true;
  std::vector<uint8_t> body;
  for (;;) {
    if (Receive(&body) != 1) return 0;
    ArchiveReader in(body);
    int32_t kind = 0;
    std::string rel;
    if (!in.Int(&kind)) return Fail("malformed download stream");
    if (kind != 1 && kind != 2) break;
    if (!in.String(&rel)) return Fail("malformed download stream");
    // A name without '/' is a top entry, and the list is matched against the requested paths at
    // the end.
    if (rel.find('/') == std::string::npos) tops.push_back(rel);
    // An unsafe name is not created locally, but its data is still consumed so later entries stay
    // aligned; it only turns the result into 0.
    bool safe = IsSafeRelativePath(rel);
    std::string local = local_dir + "/" + rel;
    if (kind == 2) {
      std::error_code ec;
      // The comma expression runs create_directories and then tests its error code; a folder that
      // already exists is not an error.
      if (!safe || (std::filesystem::create_directories(local, ec), ec)) all_ok = false;
      continue;
    }
    int32_t size = 0;
    if (!in.Int(&size) || size < 0) return Fail("malformed download stream");
    std::ofstream file;
    if (safe) file.open(local, std::ios::binary | std::ios::trunc);
    if (!file) all_ok = false;
    int64_t left = size;
    while (left > 0) {
      if (Receive(&body) != 1) return 0;
      // Each data frame must be non-empty and stay within the announced size: with size 5000,
      // frames of 4000 and 1000 are accepted, but a 6000 frame is not.
      if (body.empty() || static_cast<int64_t>(body.size()) > left) return Fail("malformed file data");
      if (file) file.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
      left -= static_cast<int64_t>(body.size());
    }
    // got_total counts received bytes whether or not they were written locally.
    got_total += size;
    if (file) {
      // close flushes the file, and a write error may show only then, so the stream is tested
      // again.
      file.close();
      if (!file) all_ok = false;
    }
  }
  if (total_bytes != nullptr) *total_bytes = got_total;
  if (missing != nullptr) {
    // Paths are matched to top entries by name; when names cannot tell (a
    // ".." the server resolved), the count still does.
    std::vector<std::string> unmatched;
    // Empty requested paths are skipped, as the server skips them.
    size_t asked = 0;
    for (const auto& p : paths) {
      if (p.empty()) continue;
      ++asked;
      auto it = std::find(tops.begin(), tops.end(), StreamTopName(p));
      if (it != tops.end()) {
        tops.erase(it);
      } else {
        unmatched.push_back(p);
      }
    }
    // Example: for paths {"a/x", "b"} and tops {"x"}, "x" matches and "b" is unmatched, so arrived
    // = 2 - 1 + 0 = 1 and missing = {"b"}. For {"a/b/.."} the server sends top "a": one unmatched
    // path and one leftover top give arrived = 1, so nothing is missing.
    const size_t arrived = asked - unmatched.size() + tops.size();
    if (arrived < asked) {
      // Only as many unmatched paths as the counts show missing are reported, the earliest in
      // request order.
      unmatched.resize(std::min(unmatched.size(), asked - arrived));
      *missing = std::move(unmatched);
    }
  }
  // missing and total_bytes are filled before this point, so they hold even when a local write
  // failed.
  return all_ok ? 1 : Fail("some files could not be written locally");
}

int MgmtClient::Upload(const std::vector<std::string>& local_paths, const std::string& server_dir) {
  namespace fs = std::filesystem;
  // Everything to send, as (relative name, local path, is folder).
  struct Item {
    std::string rel, local;
    bool folder;
  };
  std::vector<Item> items;
  double total = 0;
  std::error_code ec;
  // Every path is resolved before the first frame, so a missing local path fails with nothing
  // sent.
  for (const auto& lp : local_paths) {
    fs::path base(lp);
    std::string name = base.filename().string();
    if (fs::is_directory(base, ec)) {
      items.push_back({name, lp, true});
      // Folders are walked recursively with the error_code overloads, and an error ends the walk.
      for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        // Names under a folder are prefixed with the folder's own name, so "/tmp/d/e/f" under base
        // "/tmp/d" becomes "d/e/f".
        std::string rel = name + "/" + fs::relative(it->path(), base, ec).string();
        if (it->is_directory(ec)) {
          items.push_back({rel, it->path().string(), true});
        } else if (it->is_regular_file(ec)) {
          items.push_back({rel, it->path().string(), false});
          // total sums only regular file sizes, as a double, and goes with the header; the server
          // may refuse the whole upload on it.
          total += static_cast<double>(it->file_size(ec));
        }
      }
    } else if (fs::is_regular_file(base, ec)) {
      items.push_back({name, lp, false});
      total += static_cast<double>(fs::file_size(base, ec));
    } else {
      return Fail("not found: " + lp);
    }
  }
  ArchiveWriter out(true);
  out.Int(kHandlerUpload);
  out.String(server_dir);
  out.Double(total);
  int32_t go = 0;
  if (Send(out) != 1 || ReceiveInt(&go) != 1) return 0;
  if (go == 0) return Fail("upload refused (folder or free space)");
  for (const auto& item : items) {
    ArchiveWriter head(true);
    // Each item mirrors the download stream: kind 2 is a folder with its name, kind 1 a file with
    // its name and int32 size, followed by raw frames.
    head.Int(item.folder ? 2 : 1);
    head.String(item.rel);
    std::ifstream file;
    uint64_t size = 0;
    if (!item.folder) {
      file.open(item.local, std::ios::binary);
      size = fs::file_size(item.local, ec);
      // The size must fit the int32 header field, and the file is opened before its header goes
      // out, so an unreadable file fails before the server expects its data.
      if (!file || ec || size > 0x7FFFFFFF) return Fail("cannot read " + item.local);
      head.Int(static_cast<int32_t>(size));
    }
    if (Send(head) != 1) return 0;
    uint64_t left = size;
    std::vector<char> chunk(kFileChunk);
    while (left > 0) {
      size_t n = left < kFileChunk ? static_cast<size_t>(left) : kFileChunk;
      // A file that shrank after its size was taken makes the read fail, which ends the upload.
      if (!file.read(chunk.data(), static_cast<std::streamsize>(n))) return Fail("read failed: " + item.local);
      ArchiveWriter raw;
      raw.Raw(chunk.data(), n);
      if (Send(raw) != 1) return 0;
      left -= n;
    }
  }
  ArchiveWriter end(true);
  // An int 0 in place of the next item's kind ends the stream, and the server then answers with a
  // single int.
  end.Int(0);
  int32_t r = 0;
  if (Send(end) != 1 || ReceiveInt(&r) != 1) return 0;
  return r != 0 ? 1 : Fail("server could not write every file");
}

int MgmtClient::StartShell() {
  ArchiveWriter out(true);
  // After this the connection carries shell traffic instead of handler messages.
  out.Int(kHandlerShell);
  return Send(out);
}

int MgmtClient::ShellSend(const std::string& line) {
  ArchiveWriter out(true);
  // Each line goes as one string frame with CRLF appended.
  out.String(line + "\r\n");
  return Send(out);
}

}  // namespace nb::netmod
