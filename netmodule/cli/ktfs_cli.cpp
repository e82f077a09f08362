// ktfs-cli: the command-line management client. Logs in to one or more
// servers and runs one command on each; see --help and
// docs/management-protocol.md. Exit status: 0 every server succeeded, 1 some
// failed, 2 bad usage.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/machine_root.h"
#include "common/tool_args.h"
#include "common/unique_fd.h"
#include "netmodule/client_texts.h"
#include "netmodule/mgmt_client.h"
#include "netmodule/service_request.h"
#include "policy/policy_set.h"

namespace nb::netmod {
namespace {

// Printed by --help and on usage errors through kTool; each line of a command here should match a
// kCommands entry and its min_words, which FindCommand checks, while the argument forms themselves
// are checked only by the command that reads them.
constexpr char kUsage[] =
    "usage: ktfs-cli [options] COMMAND [ARGS...]\n"
    "options:\n"
    "  -s, --server HOST[:PORT]  server to manage (repeatable; default 127.0.0.1). Without a\n"
    "                            port, a 127.x.x.x server is reached on the port this\n"
    "                            machine's service publishes (<root>/run/nbwss3/mgmt.port),\n"
    "                            any other on 20011\n"
    "  -u, --user NAME           account (default admin)\n"
    "  -p, --password TEXT       password (default: env NBWSS3_PASSWORD)\n"
    "      --password-file FILE  password from the first line of FILE\n"
    "  -k, --kind admin|user     account kind chosen at login (default admin)\n"
    "  -t, --timeout MS          reply time-out (default 5000; shell: whole run, default 30000)\n"
    "commands:\n"
    "  login                     log in and out again\n"
    "  peer                      the client address the server sees\n"
    "  request CODE [ARG...]     one service request; ARG is one of\n"
    "                              N=VALUE        integer word N (2,7,8,11-16) or text word N (1,3-6,9,10)\n"
    "                              S:text=VALUE   input text in buffer slot S (17-19)\n"
    "                              S:list=A,B,..  input list (entries separated by commas)\n"
    "                              S:raw=@FILE    input raw block read from FILE\n"
    "                              S:text? S:list? S:table? S:raw?N   output slot of that kind\n"
    "                            prints result=, w13..w16 and the output slots\n"
    "  get CODE SCOPE [ARG...]   request with word 3 = SCOPE, direction 0, slot 17 text output\n"
    "  reload [POLICY]           reload one policy (3201), or all (7502) without POLICY\n"
    "  logs SCOPE [block|mgmt|error]   list log files of a policy (SCOPE 'product': product logs)\n"
    "  getlog SCOPE KIND FILE... DIR  download log files into local folder DIR\n"
    "  ls PATH | size PATH | rm PATH | mkdir PATH\n"
    "  download PATH... DIR      download server files or folders into local DIR\n"
    "  upload LOCAL... DIR       upload local files or folders into server folder DIR\n"
    "  shell COMMAND             run COMMAND in the server's shell and print its output\n"
    "  passwd NEW|- [ACCOUNT]    set the password of ACCOUNT (default: the -u account) to NEW\n"
    "                            ('-': the first line of standard input)\n"
    "  attack SCOPE              show the policy's attack detection (3300-3303)\n"
    "  attack SCOPE set NAME=VALUE...   change Flag, EnableLog, Action, KeepConnection,\n"
    "                            Sensitivity or a detector's switch (SQLInjection=0, ...)\n"
    "  attack SCOPE exclusions [ENTRY...]  replace the exclusion list (none: empty it);\n"
    "                            ENTRY is detector|input[|/url-prefix], as a block-log line gives it\n"
    "                            (a change takes effect at the next reload)\n"
    "  --help | --version\n";
constexpr ToolUsage kTool{"ktfs-cli", kUsage};

// Filled once by ParseOptions and then shared read-only, by reference, with every Session, so one
// parse serves all servers; it must outlive each Session.
struct Options {
  std::vector<std::pair<std::string, uint16_t>> servers;
  std::string user = "admin";
  std::string password;
  int32_t kind = kLoginAdministrator;
  // -1 means no -t was given: the client's own receive time-out stays, and the shell command falls
  // back to a 30000 ms budget for the whole run.
  int timeout_ms = -1;
  // The command word followed by its arguments. Once the first word lands here, every later word
  // joins it unchanged, options included.
  std::vector<std::string> args;  // command and its arguments
};

// The port the management server of this machine listens on, as the network
// module publishes it under the machine root; kDefaultMgmtPort when there is
// no such file (the service is not running, or runs elsewhere).
uint16_t LocalMgmtPort() {
  // ServiceRunDir() names the machine root's run folder; the file holds the port as decimal text,
  // optionally followed by a newline.
  const std::string path = ServiceRunDir() + "/mgmt.port";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return kDefaultMgmtPort;
  char buf[16] = {};
  // One byte is kept free, so the zero-filled buffer always ends in '\0' for strtol.
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return kDefaultMgmtPort;
  char* end = nullptr;
  const long port = std::strtol(buf, &end, 10);
  // The text must be digits only, up to the end or a newline, in 1..65535. For example, "20011\n"
  // gives 20011, while "20011x", "0" or an empty file all fall back to the default port.
  if (end == buf || (*end != '\0' && *end != '\n') || port <= 0 || port > 65535) return kDefaultMgmtPort;
  return static_cast<uint16_t>(port);
}

bool ParseServer(const std::string& text, std::pair<std::string, uint16_t>* out) {
  size_t colon = text.rfind(':');
  out->first = text.substr(0, colon);
  if (colon != std::string::npos) {
    char* end = nullptr;
    const long p = std::strtol(text.c_str() + colon + 1, &end, 10);
    // The port must be all digits and in range: "host:" or "host:80a" is rejected, and so is
    // ":80", later, because its host part is empty.
    if (end == text.c_str() + colon + 1 || *end != '\0' || p <= 0 || p > 65535) return false;
    out->second = static_cast<uint16_t>(p);
  } else {
    // Only hosts written as 127.x.x.x use the published local port. "localhost" and other names
    // get kDefaultMgmtPort.
    out->second = out->first.rfind("127.", 0) == 0 ? LocalMgmtPort() : kDefaultMgmtPort;
  }
  return !out->first.empty();
}

// -1 when the options are sound and a command follows, else the exit status
// (the usage or version printed, or a usage error that names the argument).
int ParseOptions(int argc, char** argv, Options* o) {
  // The environment password is read first, so a later -p or --password-file replaces it whatever
  // their order.
  const char* env = std::getenv("NBWSS3_PASSWORD");
  if (env != nullptr) o->password = env;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    // Checked before the options, so in "ktfs-cli shell ls -l" the "-l" is an argument of the
    // command, not an unknown option.
    if (!o->args.empty()) {
      o->args.push_back(a);
    } else if (const int rc = HelpOrVersion(kTool, a); rc >= 0) {
      return rc;
    } else if (a == "-s" || a == "--server") {
      std::pair<std::string, uint16_t> s;
      if (!value(&v)) return UsageError(kTool, "missing value for", a);
      if (!ParseServer(v, &s)) return UsageError(kTool, "bad server", v);
      o->servers.push_back(s);
    } else if (a == "-u" || a == "--user") {
      if (!value(&o->user)) return UsageError(kTool, "missing value for", a);
    } else if (a == "-p" || a == "--password") {
      if (!value(&o->password)) return UsageError(kTool, "missing value for", a);
    } else if (a == "--password-file") {
      if (!value(&v)) return UsageError(kTool, "missing value for", a);
      std::ifstream f(v);
      // Only the first line of the file is kept; a missing or empty file fails getline and is a
      // usage error.
      if (!std::getline(f, o->password)) return UsageError(kTool, "cannot read a password from", v);
    } else if (a == "-k" || a == "--kind") {
      if (!value(&v)) return UsageError(kTool, "missing value for", a);
      if (v != "admin" && v != "user") return UsageError(kTool, "bad account kind", v);
      o->kind = v == "admin" ? kLoginAdministrator : kLoginUser;
    } else if (a == "-t" || a == "--timeout") {
      if (!value(&v)) return UsageError(kTool, "missing value for", a);
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      // Accepts 1 to 3600000 ms (one hour), decimal digits only.
      if (end == v.c_str() || *end != '\0' || ms <= 0 || ms > 3600000) {
        return UsageError(kTool, "bad time-out", v);
      }
      o->timeout_ms = static_cast<int>(ms);
    } else if (!a.empty() && a[0] == '-') {
      return UsageError(kTool, "unknown option", a);
    } else {
      o->args.push_back(a);
    }
  }
  if (o->args.empty()) return UsageError(kTool, "no command");
  // The default server is added only when no -s was given, and the port file is read at this
  // point.
  if (o->servers.empty()) o->servers.push_back({"127.0.0.1", LocalMgmtPort()});
  return -1;
}

// One server's run: output lines go through Out so that several servers can
// be told apart.
class Session {
 public:
  // prefix is true only when several servers are managed, so a single-server run prints its lines
  // bare.
  Session(const Options& o, const std::pair<std::string, uint16_t>& server, bool prefix)
      : o_(o), server_(server) {
    if (prefix) prefix_ = "[" + server.first + ":" + std::to_string(server.second) + "] ";
  }

  int Run(int (Session::*command)());

  int CmdLogin();
  int CmdPeer();
  int CmdRequestCode();
  int CmdGet();
  int CmdReload();
  int CmdLogs();
  int CmdGetLog();
  int CmdList();
  int CmdSize();
  int CmdDelete();
  int CmdMakeFolder();
  int CmdDownload();
  int CmdUpload();
  int CmdShellWords();
  int CmdPassword();
  int CmdAttack();

 private:
  void Out(const std::string& line) { std::printf("%s%s\n", prefix_.c_str(), line.c_str()); }
  // Always returns 0, so a command can "return Err(...)" as its failure status. The message is the
  // last error of client_, the session's main connection.
  int Err(const std::string& what) {
    std::fprintf(stderr, "%s%s: %s\n", prefix_.c_str(), what.c_str(), client_.error().c_str());
    return 0;
  }
  // The order matters: the time-out is set after the connect succeeds and before the login, so the
  // login's own reply already waits at most that long. Returns 1 when logged in, else 0 with the
  // reason printed.
  int Open(MgmtClient* c) {
    if (c->Connect(server_.first, server_.second) != 1) return Err("connect");
    if (o_.timeout_ms > 0) c->set_receive_timeout_ms(o_.timeout_ms);
    int reason = kLoginReasonNetwork;
    if (c->Login(o_.user, o_.password, o_.kind, &reason) != 1) {
      std::string why = c->error();
      // A lock reason with a known end time adds that end time in local time, e.g. "... Locked
      // until 2030-01-01 12:00:00.". A time that cannot be converted prints "?".
      if (reason == kLoginReasonLocked && c->locked_until() > 0) {
        const time_t until = static_cast<time_t>(c->locked_until());
        char when[64] = "?";
        struct tm local {};
        if (::localtime_r(&until, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
        why += std::string(" ") + kLockedUntilText + " " + when + ".";
      }
      std::fprintf(stderr, "%s%s: %s\n", prefix_.c_str(),
                   reason == kLoginReasonNetwork ? "login failed" : "login refused", why.c_str());
      return 0;
    }
    return 1;
  }
  // A download is whole only when every path arrived: the server leaves out
  // what it cannot or may not send.
  int Missing(const char* what, const std::vector<std::string>& missing) {
    for (const auto& p : missing) {
      std::fprintf(stderr, "%s%s: %s: not found on the server or out of this account's reach\n",
                   prefix_.c_str(), what, p.c_str());
    }
    // Each missing path is reported on its own line, but one missing path fails the whole command.
    return missing.empty() ? 1 : 0;
  }
  int Request(ServiceRequest* r, int* result) {
    // A transport or protocol failure, not a refused request: the service's result code is left to
    // the caller.
    if (client_.Request(r, result) != 1) return Err("request " + std::to_string(r->Code()));
    return 1;
  }
  int PrintRequest(ServiceRequest* r);
  int CmdRequest(size_t first_arg, ServiceRequest* r);
  int LogFolder(const std::string& scope, const std::string& kind, std::string* folder);
  int CmdShell(const std::string& command);

  const Options& o_;
  std::pair<std::string, uint16_t> server_;
  std::string prefix_;
  MgmtClient client_;
};

// Two lowercase digits per byte, high nibble first; e.g. bytes {0xA3, 0x07} give "a307".
std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

int Session::PrintRequest(ServiceRequest* r) {
  int result = 0;
  if (!Request(r, &result)) return 0;
  Out("result=" + std::to_string(result));
  // A result below 1 is a refusal: only the result line is printed and the command fails.
  if (result < 1) return 0;
  for (int i = 13; i <= 16; ++i) Out("w" + std::to_string(i) + "=" + std::to_string(r->Word(i)));
  for (int i = 17; i <= 19; ++i) {
    const auto* block = static_cast<const uint8_t*>(r->Block(i));
    int32_t kind = r->Kind(i);
    std::string name = "s" + std::to_string(i);
    // Slots the server filled nothing into, or that were never asked for, print nothing.
    if (block == nullptr || kind == kSlotKindNone) continue;
    if (kind == kSlotKindText) {
      Out(name + "=" + reinterpret_cast<const char*>(block));
    } else if (kind == kSlotKindList) {
      // A list is a run of NUL-terminated entries ended by an empty entry; "a\0b\0\0" prints
      // s17[]=a and s17[]=b.
      for (const char* e = reinterpret_cast<const char*>(block); *e != '\0'; e += std::strlen(e) + 1) {
        Out(name + "[]=" + e);
      }
    } else if (kind == kSlotKindTable) {
      uint32_t n = 0;
      // The table starts with a 4-byte entry count, copied out with memcpy because the block need
      // not be aligned for a uint32_t.
      std::memcpy(&n, block, sizeof(n));
      Out(name + ".count=" + std::to_string(n));
      // The count is capped at kTableMaxEntries, and each entry is cut at 96 characters, so a
      // large or garbled count cannot walk past the fixed table.
      for (uint32_t k = 0; k < n && k < kTableMaxEntries; ++k) {
        const auto* entry = reinterpret_cast<const char*>(block + kTableHeaderBytes + k * kTableEntryBytes);
        Out(name + "[" + std::to_string(k) + "]=" + std::string(entry, strnlen(entry, 96)));
      }
    } else if (kind > 0) {
      Out(name + "=" + Hex(block, static_cast<size_t>(kind)));
    }
  }
  return 1;
}

// Each argument is taken apart by position: the leading digits give the word number, and ':', '='
// and '?' pick the form. For example, "17:list=a,,b" gives word 17 with kind "list" (from after
// the colon to the '='), and the block "a\0b\0".
int Session::CmdRequest(size_t first_arg, ServiceRequest* r) {
  for (size_t i = first_arg; i < o_.args.size(); ++i) {
    const std::string& a = o_.args[i];
    size_t eq = a.find('=');
    size_t q = a.find('?');
    size_t colon = a.find(':');
    int word = std::atoi(a.c_str());
    std::string val = eq == std::string::npos ? "" : a.substr(eq + 1);
    // Slot forms are checked before word forms, so a buffer word without a colon, such as "17=x",
    // falls through to "bad argument".
    if (colon != std::string::npos && IsBufferWord(word)) {
      std::string kind = a.substr(colon + 1, std::min(eq, q) - colon - 1);
      // A '?' before any '=' asks for output. "18:raw?64" gives kind "raw" and then k = atoi("64")
      // = 64, so the server may return up to 64 raw bytes; "raw?" alone gives 0 and is rejected.
      if (q != std::string::npos && (eq == std::string::npos || q < eq)) {
        int32_t k = kind == "text" ? kSlotKindText : kind == "list" ? kSlotKindList
                  : kind == "table" ? kSlotKindTable : kind == "raw" ? std::atoi(a.c_str() + q + 1) : 0;
        // The comma operator prints the message and still returns 0, as on the other error paths
        // below.
        if (k == 0) return std::fprintf(stderr, "bad output slot: %s\n", a.c_str()), 0;
        r->SetKind(word, k);
      } else if (kind == "text") {
        r->SetKind(word, kSlotKindText);
        r->SetBlockText(word, val.c_str());
      } else if (kind == "list") {
        std::string entries;
        std::stringstream ss(val);
        for (std::string e; std::getline(ss, e, ',');) {
          // Empty entries are dropped because an empty entry would end the list early when it is
          // read back.
          if (!e.empty()) entries += e + '\0';
        }
        r->SetKind(word, kSlotKindList);
        r->SetBlockBytes(word, entries.data(), entries.size(), 1);
      } else if (kind == "raw" && val.size() > 1 && val[0] == '@') {
        std::ifstream f(val.substr(1), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // A file that cannot be opened reads as empty, so it is reported as "empty raw block"
        // rather than "cannot read".
        if (!f.good() && !f.eof()) return std::fprintf(stderr, "cannot read %s\n", val.c_str() + 1), 0;
        if (data.empty()) return std::fprintf(stderr, "empty raw block %s\n", val.c_str() + 1), 0;
        // For an input raw block the kind carries its length, the same convention PrintRequest
        // reads back.
        r->SetKind(word, static_cast<int32_t>(data.size()));
        r->SetBlockBytes(word, data.data(), data.size(), 0);
      } else {
        return std::fprintf(stderr, "bad slot argument: %s\n", a.c_str()), 0;
      }
    } else if (eq != std::string::npos && IsTextWord(word)) {
      r->SetText(word, val.c_str());
    } else if (eq != std::string::npos && IsIntegerWord(word) && word != 0) {
      // strtoll with base 0 accepts 16, 0x10 and 020 alike, all meaning sixteen; a negative value
      // wraps to its 32-bit two's complement.
      r->SetWord(word, static_cast<uint32_t>(std::strtoll(val.c_str(), nullptr, 0)));
    } else {
      return std::fprintf(stderr, "bad argument: %s\n", a.c_str()), 0;
    }
  }
  return PrintRequest(r);
}

// The scope "product" always selects 7801, whatever the kind. Otherwise "block" gives 2009,
// "error" gives 2011, and any other kind, "mgmt" included, gives 2010.
int Session::LogFolder(const std::string& scope, const std::string& kind, std::string* folder) {
  uint32_t code = scope == "product" ? 7801u : kind == "block" ? 2009u : kind == "error" ? 2011u : 2010u;
  ServiceRequest r(code);
  r.SetText(kWordScope, scope.c_str());
  r.SetKind(17, kSlotKindText);
  int result = 0;
  if (!Request(&r, &result)) return 0;
  if (result < 1 || r.BlockText(17) == nullptr) {
    std::fprintf(stderr, "%sthe server gave no log folder for %s (request %u refused: no such policy, or not this account's)\n",
                 prefix_.c_str(), scope.c_str(), code);
    return 0;
  }
  *folder = r.BlockText(17);
  // A trailing separator is added so that file names can be appended directly, e.g. "logs" +
  // "a.log" becomes "logs/a.log".
  if (!folder->empty() && folder->back() != '/' && folder->back() != '\\') *folder += "/";
  return 1;
}

// Approves the command with the service (7604), runs it on a second,
// logged-in connection in the server's shell, and prints what comes back
// until the shell ends or the time-out passes.
int Session::CmdShell(const std::string& command) {
  ServiceRequest approve(7604);
  approve.SetWord(kWordDirection, kDirectionSet);
  approve.SetText(kWordCommandLine, command.c_str());
  int result = 0;
  // The approval goes over the already logged-in client_. Only after the service accepts it is the
  // second connection opened.
  if (!Request(&approve, &result)) return 0;
  if (result < 1) {
    std::fprintf(stderr, "%sServer refused to execute the command\n", prefix_.c_str());
    return 0;
  }
  MgmtClient shell;
  if (!Open(&shell)) return 0;
  // "exit" is sent right after the command, so the shell ends on its own and the loop below stops
  // when the connection closes.
  if (shell.StartShell() != 1 || shell.ShellSend(command) != 1 || shell.ShellSend("exit") != 1) {
    return Err("shell");
  }
  // One budget covers the whole read. Because the receive time-out equals the whole budget, the
  // loop ends at the deadline, at a failed receive, or when the server closes.
  int budget = o_.timeout_ms > 0 ? o_.timeout_ms : 30000;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget);
  shell.set_receive_timeout_ms(budget);
  std::string output;
  std::vector<uint8_t> body;
  while (std::chrono::steady_clock::now() < deadline && shell.Receive(&body) == 1) {
    ArchiveReader in(body);
    std::string piece;
    // Each received body carries one archived string. A body that does not read as one is skipped.
    if (in.String(&piece)) output += piece;
  }
  std::fputs(output.c_str(), stdout);
  if (!output.empty() && output.back() != '\n') std::fputc('\n', stdout);
  // Succeeds once the command was sent: output cut short by the time-out still counts as success.
  return 1;
}

int Session::CmdLogin() {
  Out("logged in as " + o_.user);
  return 1;
}

int Session::CmdPeer() {
  std::string addr;
  if (client_.PeerAddress(&addr) != 1) return Err("peer");
  Out(addr);
  return 1;
}

int Session::CmdRequestCode() {
  // strtoul with base 10 turns a non-numeric code into 0, which is sent as it is.
  ServiceRequest r(static_cast<uint32_t>(std::strtoul(o_.args[1].c_str(), nullptr, 10)));
  return CmdRequest(2, &r);
}

int Session::CmdGet() {
  ServiceRequest r(static_cast<uint32_t>(std::strtoul(o_.args[1].c_str(), nullptr, 10)));
  r.SetText(kWordScope, o_.args[2].c_str());
  // Slot 17 is preset as text output; later arguments can still change it.
  r.SetKind(17, kSlotKindText);
  return CmdRequest(3, &r);
}

// Result 2: the new policy did not load and the last good one stays in
// force; slot 17 says why. Either way other than 1 the command failed.
int Session::CmdReload() {
  const auto& a = o_.args;
  ServiceRequest r(a.size() > 1 ? 3201u : 7502u);
  r.SetWord(kWordDirection, kDirectionSet);
  if (a.size() > 1) r.SetText(kWordScope, a[1].c_str());
  r.SetKind(17, kSlotKindText);
  // Slot 19 comes back as a list of entries the load skipped, and slot 17 as the text of any
  // failure.
  r.SetKind(19, kSlotKindList);
  int result = 0;
  if (!Request(&r, &result)) return 0;
  Out("result=" + std::to_string(result));
  // Entries the load left out (the policy is in force without them).
  if (result == 1) {
    for (const char* e = r.BlockText(19); e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
      Out(std::string("left out: ") + e);
    }
    return 1;
  }
  // Slot 17 is read only for answered results (2 and above). A result below 1 is a refusal, with
  // nothing to read.
  const char* why = result >= 1 ? r.BlockText(17) : nullptr;
  Out(std::string("reload not applied: ") +
      (why != nullptr && why[0] != '\0' ? why : "refused (see the product log)"));
  return 0;
}

int Session::CmdLogs() {
  const auto& a = o_.args;
  std::string folder;
  FolderListing l;
  // KIND defaults to "mgmt". LogFolder has already printed why when it fails.
  if (!LogFolder(a[1], a.size() > 2 ? a[2] : "mgmt", &folder)) return 0;
  if (client_.List(folder, &l) != 1) return Err("list " + folder);
  for (const auto& f : l.files) {
    double size = 0;
    // A size that cannot be read leaves 0 rather than failing the listing.
    client_.Size(folder + f, &size);
    Out(f + "\t" + std::to_string(static_cast<long long>(size)));
  }
  return 1;
}

int Session::CmdGetLog() {
  const auto& a = o_.args;
  std::string folder;
  if (!LogFolder(a[1], a[2], &folder)) return 0;
  std::vector<std::string> paths;
  // The words between KIND and the final DIR are the file names; min_words 5 guarantees at least
  // one.
  for (size_t i = 3; i + 1 < a.size(); ++i) paths.push_back(folder + a[i]);
  std::vector<std::string> missing;
  if (client_.Download(paths, a.back(), nullptr, &missing) != 1) return Err("getlog");
  return Missing("getlog", missing);
}

int Session::CmdList() {
  const std::string& path = o_.args[1];
  FolderListing l;
  if (client_.List(path, &l) != 1) return Err("ls");
  // For the empty path the two lists are parallel: folders holds mount names and files their
  // kinds, and a missing kind prints as empty.
  if (path.empty()) {  // mount points and their kinds
    for (size_t i = 0; i < l.folders.size(); ++i) Out(l.folders[i] + "\t" + (i < l.files.size() ? l.files[i] : ""));
    return 1;
  }
  for (const auto& f : l.folders) Out(f + "/");
  for (const auto& f : l.files) Out(f);
  return 1;
}

int Session::CmdSize() {
  double size = 0, mtime = 0;
  int32_t files = 0, folders = 0;
  if (client_.Size(o_.args[1], &size, &files, &folders, &mtime) != 1) return Err("size");
  char line[160];
  // Size and time arrive as doubles. The time is printed raw, as the server gives it, with six
  // decimals.
  std::snprintf(line, sizeof(line), "%.0f bytes, %d files, %d folders, modified %.6f", size, files, folders, mtime);
  Out(line);
  return 1;
}

int Session::CmdDelete() { return client_.Delete(o_.args[1]) == 1 ? 1 : Err("rm"); }
int Session::CmdMakeFolder() { return client_.MakeFolder(o_.args[1]) == 1 ? 1 : Err("mkdir"); }

int Session::CmdDownload() {
  const auto& a = o_.args;
  int64_t total = 0;
  std::vector<std::string> missing;
  // Every word between the command and the last one is a server path, and the last word is the
  // local folder; min_words 3 guarantees at least one path.
  if (client_.Download(std::vector<std::string>(a.begin() + 1, a.end() - 1), a.back(), &total, &missing) != 1) {
    return Err("download");
  }
  Out(std::to_string(total) + " bytes");
  return Missing("download", missing);
}

int Session::CmdUpload() {
  const auto& a = o_.args;
  return client_.Upload(std::vector<std::string>(a.begin() + 1, a.end() - 1), a.back()) == 1 ? 1 : Err("upload");
}

int Session::CmdShellWords() {
  std::string command;
  // The words are joined with single spaces, so the quoting of the local shell does not survive:
  // "shell ls -l /tmp" sends "ls -l /tmp".
  for (size_t i = 1; i < o_.args.size(); ++i) command += (i > 1 ? " " : "") + o_.args[i];
  return CmdShell(command);
}

// The new password travels only as its digest (request 2008, as the GUI's
// password dialog sends it). "-" reads it from standard input, so it need
// not show in the process list.
int Session::CmdPassword() {
  const auto& a = o_.args;
  const std::string& password = a[1];  // "-" was replaced by standard input's line in main
  // An empty password can come from "-" when standard input gives an empty line or none.
  if (password.empty()) {
    std::fprintf(stderr, "%sthe new password is empty\n", prefix_.c_str());
    return 0;
  }
  const std::string account = a.size() > 2 ? a[2] : o_.user;
  int result = 0;
  if (client_.ChangePassword(account, password, &result) != 1) return Err("passwd " + account);
  Out("password of " + account + " changed");
  return 1;
}

// ---- attack detection ------------------------------------------------------

// The management codes of AttackDetection (docs/management-protocol.md).
constexpr uint32_t kAttackHeaderCode = 3300;       // 13 Flag, 14 Action, 15 KeepConnection, 16 EnableLog, 17 page
constexpr uint32_t kAttackSensitivityCode = 3301;  // 13 Sensitivity
constexpr uint32_t kAttackSwitchCode = 3302;       // word 4 detector, 14 switch
constexpr uint32_t kAttackExclusionsCode = 3303;   // 17 list
// Indexed by word number minus 13, in the order of words 13 to 16.
constexpr const char* kAttackHeaderNames[] = {"Flag", "Action", "KeepConnection", "EnableLog"};  // words 13-16
// The detector switches, named as the policy image names their slots.
constexpr std::span<const char* const> kAttackDetectors(policy::kAttackDetectorNames,
                                                        policy::kAttackDetectorCount);

int Session::CmdAttack() {
  const auto& a = o_.args;
  const std::string& scope = a[1];
  auto call = [&](ServiceRequest* r, bool set, const char* what) {
    // Word direction 1 writes and 0 reads; the scope names the policy for every attack request.
    r->SetWord(kWordDirection, set ? 1 : 0);
    r->SetText(kWordScope, scope.c_str());
    int result = 0;
    if (!Request(r, &result)) return 0;
    if (result < 1) {
      std::fprintf(stderr, "%s%s %s: result=%d (refused; the reason is in the policy's management log)\n",
                   prefix_.c_str(), set ? "set" : "get", what, result);
      return 0;
    }
    return 1;
  };
  // The header read asks for slot 17 as text so that the page comes back with it and can be
  // written again whole.
  auto get_header = [&](ServiceRequest* r) {
    r->SetKind(17, kSlotKindText);
    return call(r, false, "AttackDetection");
  };
  // With SCOPE alone the command shows everything: header, sensitivity, one read per detector
  // switch, then the exclusion list. Each read is a separate request, and the first refusal stops
  // it.
  if (a.size() == 2) {
    ServiceRequest h(kAttackHeaderCode);
    if (!get_header(&h)) return 0;
    std::string line;
    for (int w = 13; w <= 16; ++w) {
      line += std::string(w == 13 ? "" : " ") + kAttackHeaderNames[w - 13] + "=" + std::to_string(h.Word(w));
    }
    ServiceRequest sens(kAttackSensitivityCode);
    if (!call(&sens, false, "Sensitivity")) return 0;
    Out(line + " Sensitivity=" + std::to_string(sens.Word(13)));
    line.clear();
    for (const char* d : kAttackDetectors) {
      ServiceRequest r(kAttackSwitchCode);
      r.SetText(kWordItem, d);
      if (!call(&r, false, d)) return 0;
      line += std::string(line.empty() ? "" : " ") + d + "=" + std::to_string(r.Word(14));
    }
    Out(line);
    ServiceRequest ex(kAttackExclusionsCode);
    ex.SetKind(17, kSlotKindList);
    if (!call(&ex, false, "Exclusions")) return 0;
    for (const char* e = ex.BlockText(17); e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
      Out(std::string("exclusion ") + e);
    }
    return 1;
  }
  if (a[2] == "exclusions") {
    std::string entries;
    for (size_t i = 3; i < a.size(); ++i) {
      // Empty words are dropped from the NUL-separated list, and with no ENTRY at all an empty
      // block replaces the list.
      if (!a[i].empty()) entries += a[i] + '\0';
    }
    ServiceRequest r(kAttackExclusionsCode);
    r.SetKind(17, kSlotKindList);
    r.SetBlockBytes(17, entries.data(), entries.size(), 1);
    if (!call(&r, true, "Exclusions")) return 0;
    // The count printed is the number of words given after "exclusions".
    Out("exclusions set: " + std::to_string(a.size() - 3));
    return 1;
  }
  if (a[2] != "set" || a.size() < 4) {
    std::fprintf(stderr, "%sattack: expected 'set NAME=VALUE...' or 'exclusions [ENTRY...]'\n", prefix_.c_str());
    return 0;
  }
  // The header travels whole (its page included): read it, change, write it.
  ServiceRequest h(kAttackHeaderCode);
  bool header_changed = false;
  bool header_read = false;
  for (size_t i = 3; i < a.size(); ++i) {
    const size_t eq = a[i].find('=');
    const std::string name = a[i].substr(0, eq);
    char* end = nullptr;
    const std::string text = eq == std::string::npos ? "" : a[i].substr(eq + 1);
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // Values must be whole decimal numbers up to 0xFFFFFFFF, so "Flag=", "Flag=-1" and a bare
    // "Flag" are all rejected before anything is sent.
    if (eq == std::string::npos || text.empty() || *end != '\0' || v > 0xFFFFFFFFul) {
      std::fprintf(stderr, "%sattack: bad NAME=VALUE: %s\n", prefix_.c_str(), a[i].c_str());
      return 0;
    }
    const uint32_t value = static_cast<uint32_t>(v);
    int header_word = 0;
    for (int w = 13; w <= 16; ++w) {
      if (name == kAttackHeaderNames[w - 13]) header_word = w;
    }
    if (header_word != 0) {
      // The header is read only once, on the first header name, so several header names in one
      // command change one copy and are written together at the end.
      if (!header_read) {
        if (!get_header(&h)) return 0;
        header_read = true;
      }
      h.SetWord(header_word, value);
      header_changed = true;
    } else if (name == "Sensitivity") {
      ServiceRequest r(kAttackSensitivityCode);
      r.SetWord(13, value);
      if (!call(&r, true, "Sensitivity")) return 0;
    } else {
      // Any other name is sent as a detector switch, and the service decides whether it knows the
      // name.
      ServiceRequest r(kAttackSwitchCode);
      r.SetText(kWordItem, name.c_str());
      r.SetWord(14, value);
      if (!call(&r, true, name.c_str())) return 0;
    }
  }
  if (header_changed) {
    // The page read back goes in again as it is.
    h.SetKind(17, kSlotKindText);
    if (!call(&h, true, "AttackDetection")) return 0;
  }
  // Printed only when every write in the list was accepted.
  Out("attack detection of " + scope + " changed; takes effect at the next reload");
  return 1;
}

// The commands by name, with the least number of words (the name included).
struct Command {
  const char* name;
  size_t min_words;
  int (Session::*run)();
};
// Looked up by name. min_words counts the command word, so "get" needs CODE and SCOPE as well.
// Each handler relies on it before indexing args.
constexpr Command kCommands[] = {
    {"login", 1, &Session::CmdLogin},       {"peer", 1, &Session::CmdPeer},
    {"request", 2, &Session::CmdRequestCode}, {"get", 3, &Session::CmdGet},
    {"reload", 1, &Session::CmdReload},     {"logs", 2, &Session::CmdLogs},
    {"getlog", 5, &Session::CmdGetLog},     {"ls", 2, &Session::CmdList},
    {"size", 2, &Session::CmdSize},         {"rm", 2, &Session::CmdDelete},
    {"mkdir", 2, &Session::CmdMakeFolder},  {"download", 3, &Session::CmdDownload},
    {"upload", 3, &Session::CmdUpload},     {"shell", 2, &Session::CmdShellWords},
    {"passwd", 2, &Session::CmdPassword},   {"attack", 2, &Session::CmdAttack},
};

// The command the arguments name, or null after a usage error (`*exit_code`).
const Command* FindCommand(const std::vector<std::string>& args, int* exit_code) {
  for (const auto& c : kCommands) {
    // The first entry with the name decides, so a name found with too few words is a usage error
    // rather than a search onward.
    if (args[0] != c.name) continue;
    if (args.size() >= c.min_words) return &c;
    *exit_code = UsageError(kTool, "too few arguments for", args[0]);
    return nullptr;
  }
  *exit_code = UsageError(kTool, "unknown command", args[0]);
  return nullptr;
}

int Session::Run(int (Session::*command)()) {
  // No logout is sent when the connection or the login fails.
  if (!Open(&client_)) return 0;
  int ok = (this->*command)();
  // The logout record, as the GUI sends it on disconnect.
  client_.Logout();
  return ok;
}

}  // namespace
}  // namespace nb::netmod

int main(int argc, char** argv) {
  nb::netmod::Options o;
  // A non-negative code means help, version or a usage error already printed, and it is the exit
  // status.
  if (const int rc = nb::netmod::ParseOptions(argc, argv, &o); rc >= 0) return rc;
  int usage_rc = nb::kUsageExit;
  const nb::netmod::Command* command = nb::netmod::FindCommand(o.args, &usage_rc);
  if (command == nullptr) return usage_rc;
  // This runs after FindCommand, whose min_words of 2 for passwd makes args[1] safe to read here.
  if (o.args[0] == "passwd" && o.args[1] == "-") {
    // Read once: with several servers each gets the same password.
    std::string line;
    if (!std::getline(std::cin, line)) line.clear();
    // A trailing carriage return, as from a file with Windows line endings, is not taken as part
    // of the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    o.args[1] = line;
  }
  int failed = 0;
  // Servers are handled one after another, each with a fresh Session and connection; a failure
  // does not stop the remaining servers.
  for (const auto& server : o.servers) {
    nb::netmod::Session s(o, server, o.servers.size() > 1);
    if (s.Run(command->run) != 1) ++failed;
  }
  // 0 only when every server succeeded, else 1; usage errors returned 2 before any server was
  // contacted.
  return failed == 0 ? 0 : 1;
}
