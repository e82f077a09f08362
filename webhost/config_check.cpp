/*
 * Checks the sites loaded from the metabase and appends a ConfigProblem for each finding; kChecks
 * pairs each check with its phase, and RunConfigChecks runs those whose phase bit is in the
 * caller's mask, in table order. The checks look for binding conflicts between sites, try to bind
 * each port, load each TLS certificate and key, open each root folder and load each filter or
 * extension library. CheckModuleExportsAs runs the library check in a forked child that may switch
 * user and reports back over a pipe. HeldFromPortsFile builds the list of addresses that
 * CheckPorts must not probe. A problem with site 0 is service-wide, and SiteHasProblem counts it
 * against every site.
 */
#include "webhost/config_check.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "common/diag.h"
#include "common/unique_fd.h"
#include "webhost/http_util.h"

namespace nb::web {

namespace {

// An IPv6 address is bracketed so its colons are not mistaken for separators, e.g. ip "::1", port
// 443, host "a", secure gives "secure binding [::1]:443:a".
std::string Describe(const Binding& b) {
  std::string ip = b.ip.find(':') != std::string::npos ? "[" + b.ip + "]" : b.ip;
  return std::string(b.secure ? "secure binding " : "binding ") + ip + ":" + std::to_string(b.port) + ":" + b.host;
}

// Only the earliest queued error is named and the queue is then emptied, so a later call does not
// see it; with no error or no known reason the text is "not usable".
std::string OpenSslReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return r != nullptr ? r : "not usable";
}

// "" when a listener on (ip, port) could be bound now, else why not.
std::string ProbePort(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // An empty ip means every address, tried first as the IPv6 wildcard with IPV6_V6ONLY off so that
  // one socket also covers IPv4.
  int family = AF_INET6;
  if (ip.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    len = sizeof *a;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // IPv4 is tried first; text that inet_pton accepts as neither family is refused without making
    // a socket.
    if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
      family = AF_INET;
      a4->sin_family = AF_INET;
      a4->sin_port = htons(port);
      len = sizeof *a4;
    } else if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      len = sizeof *a6;
    } else {
      return "\"" + ip + "\" is not an IP address";
    }
  }
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd && ip.empty()) {
    // No IPv6 on this machine: every IPv4 address, as the host binds then.
    family = AF_INET;
    ss = {};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(port);
    len = sizeof *a4;
    fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd) return std::strerror(errno);
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // With V6ONLY off the probe claims the IPv4 port as well, as a dual-stack listener would, so a
  // clash on either family shows here.
  if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // The errno text (e.g. "Address already in use") is the reason; the socket closes when fd leaves
  // scope, so the probe holds no port afterwards.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::strerror(errno);
  return {};
}

// The problems LoadSites found come first in the output because this check is first in the table.
void FromLoad(const CheckInput& in, std::vector<ConfigProblem>* out) {
  out->insert(out->end(), in.load.begin(), in.load.end());
}

// Two bindings one listener cannot serve both of: the same address, port and
// name twice; a port secure for one and plain for another; a port on every
// address for one and on one address for another (the system refuses the
// second listener).
void CheckBindings(const CheckInput& in, std::vector<ConfigProblem>* out) {
  // Pointers into the bindings of in.sites; they stay valid because the sites are not changed
  // during the check.
  struct Seen {
    uint32_t site;
    const Binding* b;
  };
  std::vector<Seen> seen;
  for (const SiteConfig& s : *in.sites) {
    if (s.bindings.empty()) out->push_back({s.id, "no binding: the site cannot be reached"});
    for (const Binding& b : s.bindings) {
      if (b.port == 0) continue;  // a port of its own, picked by the system
      for (const Seen& o : seen) {
        if (o.b->port != b.port) continue;
        const std::string other = o.site == s.id ? "this site's" : "site " + std::to_string(o.site) + "'s";
        if (o.b->ip == b.ip && o.b->secure == b.secure && EqualsNoCase(o.b->host, b.host)) {
          out->push_back({s.id, Describe(b) + " is also " + other});
          break;
        }
        // The same ip, port and security with a different host is no conflict: such bindings share
        // one listener.
        if (o.b->ip == b.ip && o.b->secure != b.secure) {
          out->push_back({s.id, Describe(b) + ": port " + std::to_string(b.port) + " is " +
                                    (o.b->secure ? "secure" : "plain") + " for " + other +
                                    " binding; a port is either secure or plain"});
          break;
        }
        if (o.b->ip.empty() != b.ip.empty()) {
          out->push_back({s.id, Describe(b) + ": port " + std::to_string(b.port) + " is bound on " +
                                    (o.b->ip.empty() ? "every address" : o.b->ip) + " by " + other +
                                    " binding; one port cannot listen on every address and on one"});
          break;
        }
      }
      seen.push_back({s.id, &b});
    }
  }
}

void CheckPorts(const CheckInput& in, std::vector<ConfigProblem>* out) {
  // Each (ip, port) is probed once; every binding on it still gets its own problem line.
  std::map<std::pair<std::string, uint16_t>, std::string> tried;  // address -> why ("" = free)
  for (const SiteConfig& s : *in.sites) {
    for (const Binding& b : s.bindings) {
      if (b.port == 0) continue;
      const auto key = std::make_pair(b.ip, b.port);
      bool held = false;
      // Addresses this host already listens on would fail a probe, so they are skipped.
      for (const auto& h : in.held) held = held || h == key;
      if (held) continue;
      auto it = tried.find(key);
      if (it == tried.end()) it = tried.emplace(key, ProbePort(b.ip, b.port)).first;
      if (!it->second.empty()) out->push_back({s.id, Describe(b) + ": cannot listen: " + it->second});
    }
  }
}

// Only sites with at least one secure binding are checked; the context is built in full and freed
// at once, only to prove it can be built.
void CheckCertificates(const CheckInput& in, std::vector<ConfigProblem>* out) {
  for (const SiteConfig& s : *in.sites) {
    bool secure = false;
    for (const Binding& b : s.bindings) secure = secure || b.secure;
    if (!secure) continue;
    if (s.tls_cert.empty() || s.tls_key.empty()) {
      out->push_back({s.id, "secure binding without a certificate and key"});
      continue;
    }
    std::string why;
    ssl_ctx_st* ctx = LoadTlsContext(s.tls_cert, s.tls_key, &why);
    if (ctx == nullptr) {
      out->push_back({s.id, why});
    } else {
      SSL_CTX_free(ctx);
    }
  }
}

void CheckRoots(const CheckInput& in, std::vector<ConfigProblem>* out) {
  for (const SiteConfig& s : *in.sites) {
    // O_DIRECTORY makes a plain file fail with ENOTDIR; as a worker-phase check it sees the
    // worker's permissions.
    UniqueFd fd(::open(s.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) out->push_back({s.id, "root folder " + s.root + ": " + std::strerror(errno)});
  }
}

// Each library is opened once; its finding goes to every site that uses it
// (a service-wide filter's once, as the service's).
void CheckModules(const CheckInput& in, std::vector<ConfigProblem>* out) {
  // Separate caches, because the same path checked as a filter or as an extension looks up
  // different symbols.
  std::map<std::string, std::string> filters;     // path -> why ("" = good)
  std::map<std::string, std::string> extensions;
  auto check = [](std::map<std::string, std::string>* cache, const std::string& path, ModuleKind kind) {
    auto it = cache->find(path);
    if (it != cache->end()) return it->second;
    std::string why;
    CheckModuleExports(path, kind, &why);
    return cache->emplace(path, why).first->second;
  };
  std::set<std::string> global_reported;
  for (const SiteConfig& s : *in.sites) {
    for (const FilterEntry& f : s.filters) {
      const std::string why = check(&filters, f.image_path, ModuleKind::kFilter);
      if (why.empty()) continue;
      // A failing service-wide filter is reported once, as site 0; a site's own filter is reported
      // for each site that lists it, from the one cached result.
      if (f.service_wide && !global_reported.insert(f.image_path).second) continue;
      out->push_back({f.service_wide ? 0u : s.id, "filter " + f.name + " (" + f.image_path + "): " + why});
    }
    if (!s.wildcard_extension.empty()) {
      const std::string why = check(&extensions, s.wildcard_extension, ModuleKind::kExtension);
      if (!why.empty()) {
        out->push_back({s.id, "wildcard extension (" + s.wildcard_extension + "): " + why});
      }
    }
  }
}

// Privileged checks precede worker checks, so with both phases in the mask the privileged ones run
// first.
constexpr ConfigCheck kChecks[] = {
    {"metabase", kPhasePrivileged, &FromLoad},
    {"bindings", kPhasePrivileged, &CheckBindings},
    {"ports", kPhasePrivileged, &CheckPorts},
    {"certificates", kPhasePrivileged, &CheckCertificates},
    {"roots", kPhaseWorker, &CheckRoots},
    {"modules", kPhaseWorker, &CheckModules},
};

}  // namespace

std::span<const ConfigCheck> ConfigChecks() { return kChecks; }

void RunConfigChecks(const CheckInput& in, unsigned phases, std::vector<ConfigProblem>* out) {
  for (const ConfigCheck& c : kChecks) {
    // The phase is a bit: kPhaseAll (3) matches both kPhasePrivileged (1) and kPhaseWorker (2).
    if ((c.phase & phases) != 0) c.run(in, out);
  }
}

std::string DescribeProblem(const ConfigProblem& p, const std::vector<SiteConfig>& sites) {
  std::string s;
  if (p.site == 0) {
    s = "service-wide: ";
  } else {
    s = "site " + std::to_string(p.site);
    for (const SiteConfig& c : sites) {
      if (c.id == p.site && !c.description.empty()) s += " (" + c.description + ")";
    }
    s += ": ";
  }
  s += p.what;
  // Tabs and line breaks become spaces so one problem is always one line of output.
  for (char& c : s) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

bool SiteHasProblem(uint32_t site, const std::vector<ConfigProblem>& problems) {
  for (const ConfigProblem& p : problems) {
    // Any site-0 problem blocks every site.
    if (p.site == 0 || p.site == site) return true;
  }
  return false;
}

ssl_ctx_st* LoadTlsContext(const std::string& cert, const std::string& key, std::string* why) {
  // The files first: "No such file" says more than OpenSSL's own reason.
  for (const auto& [what, path] : {std::pair{"certificate ", &cert}, std::pair{"key ", &key}}) {
    // Each file is opened first so a missing or unreadable file is named with the system's reason.
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      *why = what + *path + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  // Emptied so OpenSslReason reports this call's error, not one left over.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    *why = "TLS: " + OpenSslReason();
    return nullptr;
  }
  // SSLv2 through TLS 1.1 are switched off, leaving TLS 1.2 and later.
  SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    *why = "certificate " + cert + ": " + OpenSslReason();
  } else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL's reason text "key values mismatch" is turned into the plainer "does not belong to
    // certificate".
    const std::string reason = OpenSslReason();
    *why = reason == "key values mismatch" ? "key " + key + " does not belong to certificate " + cert
                                           : "key " + key + ": " + reason;
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    *why = "key " + key + " does not belong to certificate " + cert;
  } else {
    return ctx;
  }
  // Every failure frees the context, so the caller gets either a whole context or nullptr.
  SSL_CTX_free(ctx);
  return nullptr;
}

int CheckModuleExports(const std::string& path, ModuleKind kind, std::string* why) {
  ::dlerror();
  // RTLD_NOW makes unresolved symbols fail here instead of at first call; RTLD_NODELETE keeps the
  // library mapped after dlclose.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (h == nullptr) {
    const char* e = ::dlerror();
    *why = std::string("does not load: ") + (e != nullptr ? e : "unknown error");
    return 0;
  }
  const char* const filter[] = {"GetFilterVersion", "HttpFilterProc"};
  const char* const extension[] = {"GetExtensionVersion", "HttpExtensionProc"};
  std::string missing;
  // Both symbols are looked up and the missing ones joined, e.g. "not a filter module: it does not
  // export HttpFilterProc".
  for (const char* sym : kind == ModuleKind::kFilter ? filter : extension) {
    if (::dlsym(h, sym) == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(sym);
  }
  ::dlclose(h);
  if (missing.empty()) return 1;
  *why = std::string("not ") + (kind == ModuleKind::kFilter ? "a filter" : "an extension") +
         " module: it does not export " + missing;
  return 0;
}

int CheckModuleExportsAs(const std::string& path, ModuleKind kind, const std::string& user,
                         std::string* why) {
  // The pipe carries the child's reason text; the child's exit code is 0 for a good module, 1 for
  // a bad one, 2 when it cannot switch user and 3 when the pipe write fails.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return ReportError(20200, kReportDebug, nullptr, "pipe");
  UniqueFd rd(p[0]);
  UniqueFd wr(p[1]);
  const pid_t child = ::fork();
  if (child < 0) return ReportError(20201, kReportDebug, nullptr, "fork");
  if (child == 0) {
    // The child closes its read end so the parent is the only reader.
    rd.reset();
    // Groups and gid are set before the uid, since after setuid the process can no longer change
    // them; an unknown user (getpwnam gives null) leaves the identity as it is.
    if (::geteuid() == 0 && !user.empty()) {
      struct passwd* pw = ::getpwnam(user.c_str());
      if (pw != nullptr && (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
                            ::setuid(pw->pw_uid) != 0)) {
        ::_exit(2);
      }
    }
    std::string w;
    const int ok = CheckModuleExports(path, kind, &w);
    if (::write(wr.get(), w.data(), w.size()) < 0) ::_exit(3);
    ::_exit(ok == 1 ? 0 : 1);
  }
  // The parent closes its write end, else the read would never see end of file when the child
  // exits.
  wr.reset();
  std::string got;
  bool ended = false;  // the child closed its end: it is exiting
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{rd.get(), POLLIN, 0};
    // A poll time-out or error leaves ended false, so the child is killed below.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    // Text beyond 4096 bytes is read and dropped, so a child writing much does not block on a full
    // pipe.
    if (got.size() < 4096) got.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  // Killed and reaped, so no zombie is left.
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &st, 0);
    *why = "the check of the module did not end within 10 s";
    return 0;
  }
  ::waitpid(child, &st, 0);
  // The reason is the child's own text first, then exit code 2 as "cannot run as <user>", then a
  // general failure.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return 1;
  *why = !got.empty() ? got : WIFEXITED(st) && WEXITSTATUS(st) == 2 ? "cannot run as " + user
                                                                     : "the check of the module failed";
  return 0;
}

std::vector<std::pair<std::string, uint16_t>> HeldFromPortsFile(const std::string& text) {
  std::vector<std::pair<std::string, uint16_t>> held;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string site;
    std::string binding;
    int secure = 0;
    unsigned bound = 0;
    // Lines with fewer than four fields, or a bound value outside 1..65535, are skipped.
    if (!(l >> site >> binding >> secure >> bound) || bound == 0 || bound > 65535) continue;
    Binding b;
    // A binding with port 0 (one the system picks) is skipped.
    if (ParseBinding(binding, secure != 0, &b) != 1 || b.port == 0) continue;
    // The pair holds the ip and port parsed from the binding field; the bound value is only
    // range-checked.
    held.emplace_back(b.ip, b.port);
  }
  return held;
}

}  // namespace nb::web
