// nbsite: lists, adds, changes and removes the web host's sites in the
// metabase, and installs filters and the wildcard extension.
//   nbsite list
//   nbsite add <id> [options]        options:
//   nbsite change <id> [options]       --name TEXT  --root PATH  --binding IP:PORT:HOST
//   nbsite remove <id>                 --secure-binding IP:PORT:HOST  --cert FILE  --key FILE
//                                      --log on|off  --state running|stopped
//                                      --default-docs a.htm,b.htm
//     (a --binding or --secure-binding given at least once replaces that list)
//   nbsite filter add <id|global> <name> <module path>
//   nbsite filter remove <id|global> <name>
//   nbsite wildcard set <id|global> <module path>
//   nbsite wildcard clear <id|global> <module path>
// What is given is checked before it is stored: a root folder that exists, a
// binding whose port is a port, a certificate and key that load and belong
// together, a module that loads with the entry points the host calls.
// The site changes take effect when the web host starts again or reloads
// (nbiisreset /reload). `list` shows each site's state in the running host.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "common/machine_root.h"
#include "common/metabase.h"
#include "common/metabase_install.h"
#include "common/tool_args.h"
#include "webhost/config_check.h"
#include "webhost/control.h"
#include "webhost/sites.h"

namespace {

constexpr char kUsage[] =
    "usage: nbsite list | add <id> [opts] | change <id> [opts] | remove <id>\n"
    "       nbsite filter add <id|global> <name> <path> | filter remove <id|global> <name>\n"
    "       nbsite wildcard set|clear <id|global> <path>\n"
    "       nbsite --help | --version\n"
    "opts: --name T --root P --binding IP:PORT:HOST --secure-binding IP:PORT:HOST\n"
    "      --cert F --key F --log on|off --state running|stopped --default-docs LIST\n";
constexpr nb::ToolUsage kTool{"nbsite", kUsage};

// A usage error that names the argument it could not use.
int Usage(std::string_view problem, std::string_view arg = {}) {
  return nb::UsageError(kTool, problem, arg);
}

bool ParseId(const char* s, uint32_t* id) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (end == s || *end != '\0' || v == 0 || v > 999999999ul) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

// "global" = the service-wide scope (null site), else a site id.
bool Scope(const char* s, const char** site) {
  if (std::strcmp(s, "global") == 0) {
    *site = nullptr;
    return true;
  }
  uint32_t id = 0;
  if (!ParseId(s, &id)) return false;
  *site = s;
  return true;
}

// Modules are tried as the host runs them: as its worker user, on the real
// machine. A test or staging machine root has no worker set up to reach it,
// so there they are tried (in a child process still) as the caller.
constexpr char kWorkerUser[] = "www-data";

int Refuse(const std::string& what) {
  std::fprintf(stderr, "nbsite: %s\n", what.c_str());
  return 1;
}

// The module at `path` (root-relative, as stored) loads with its entry points.
int CheckModule(const std::string& path, nb::web::ModuleKind kind) {
  std::string why;
  const std::string user = nb::MachineRoot() == "/" ? kWorkerUser : "";
  if (nb::web::CheckModuleExportsAs(nb::HostPath(path), kind, user, &why) == 1) return 1;
  Refuse((kind == nb::web::ModuleKind::kFilter ? "filter module " : "extension module ") + path + ": " + why);
  return 0;
}

// A site's state as the running web host has it: served, failed (with the
// reason), or not (yet) part of it.
std::string SiteState(uint32_t id, bool has_state, uint32_t state, bool host_runs,
                      const std::map<uint32_t, std::string>& served) {
  // Without a state value a site is served, as the host reads it.
  if (has_state && state == nb::kMbStateStopped) return "Stopped";
  if (!host_runs) return "Stopped (the web host is not running)";
  auto it = served.find(id);
  if (it == served.end()) return "Not started (changed since the web host started; nbiisreset /reload)";
  if (it->second == "running") return "Running";
  if (it->second.rfind("failed\t", 0) == 0) return "Failed: " + it->second.substr(7);
  return "Unknown";
}

int List() {
  if (nb::MbEnsureDefaults() != 1) return 1;
  std::vector<uint32_t> ids;
  if (nb::MbListSiteIds(&ids) != 1) return 1;
  std::map<uint32_t, std::string> served;
  const bool host_runs = nb::web::ServedSiteStates(&served) == 1;
  for (uint32_t id : ids) {
    std::string key = nb::MbSitePath(id);
    std::string name;
    std::string root;
    uint32_t state = 0;
    nb::MbGetString(key, nb::kMdServerComment, &name);
    nb::MbGetString(nb::MbSiteRootPath(id), nb::kMdVrPath, &root);
    bool has_state = nb::MbGetDword(key, nb::kMdServerState, &state) == 1;
    std::vector<std::string> b;
    std::vector<std::string> sb;
    nb::MbGetMultiSz(key, nb::kMdServerBindings, &b);
    nb::MbGetMultiSz(key, nb::kMdSecureBindings, &sb);
    std::string bind;
    for (const auto& x : b) bind += (bind.empty() ? "" : ",") + x;
    for (const auto& x : sb) bind += (bind.empty() ? "s:" : ",s:") + x;
    std::printf("%u\t%s\t%s\t%s\t%s\n", id, name.c_str(), SiteState(id, has_state, state, host_runs, served).c_str(),
                bind.c_str(), root.c_str());
  }
  return 0;
}

int AddOrChange(bool add, int argc, char** argv) {
  if (argc < 1) return Usage("missing site id");
  uint32_t id = 0;
  if (!ParseId(argv[0], &id)) return Usage("bad site id", argv[0]);
  std::vector<std::string> bindings;
  std::vector<std::string> secure;
  bool set_b = false;
  bool set_s = false;
  std::string name;
  std::string root;
  std::string cert;
  std::string keyf;
  std::string docs;
  int log = -1;
  int state = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      static constexpr std::string_view kOptions[] = {"--name", "--root", "--binding", "--secure-binding",
                                                      "--cert", "--key", "--log", "--state",
                                                      "--default-docs"};
      bool known = false;
      for (std::string_view o : kOptions) known = known || a == o;
      return Usage(known ? "option needs a value" : "unknown option", a);
    }
    std::string v = argv[++i];
    nb::web::Binding tmp;
    if (a == "--name") {
      name = v;
    } else if (a == "--root") {
      root = v;
    } else if (a == "--binding" || a == "--secure-binding") {
      std::string why;
      if (nb::web::ParseBinding(v, false, &tmp, &why) != 1) return Usage("bad binding (" + why + ")", v);
      (a == "--binding" ? bindings : secure).push_back(v);
      (a == "--binding" ? set_b : set_s) = true;
    } else if (a == "--cert") {
      cert = v;
    } else if (a == "--key") {
      keyf = v;
    } else if (a == "--default-docs") {
      docs = v;
    } else if (a == "--log" && (v == "on" || v == "off")) {
      log = v == "on" ? 1 : 0;
    } else if (a == "--state" && (v == "running" || v == "stopped")) {
      state = v == "running" ? 1 : 0;
    } else if (a == "--log" || a == "--state") {
      return Usage("bad value for " + a, v);
    } else {
      return Usage("unknown option", a);
    }
  }
  if (add && (root.empty() || !set_b)) return Usage("add needs --root and --binding");
  // Only a command line found sound reaches the metabase.
  if (nb::MbEnsureDefaults() != 1) return 1;
  std::string key = nb::MbSitePath(id);
  std::string root_key = nb::MbSiteRootPath(id);
  int exists = nb::MbKeyExists(key);
  if (exists == 0) return 1;
  if (add && exists == 1) {
    std::fprintf(stderr, "nbsite: site %u exists\n", id);
    return 1;
  }
  if (!add && exists != 1) {
    std::fprintf(stderr, "nbsite: no site %u\n", id);
    return 1;
  }
  // What the host will be given, checked as it would find it.
  if (!root.empty()) {
    struct stat st {};
    const std::string host_root = nb::HostPath(root);
    if (::stat(host_root.c_str(), &st) != 0) return Refuse("root folder " + root + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Refuse("root folder " + root + ": not a folder");
  }
  {
    std::vector<std::string> secure_now = secure;
    if (!set_s) nb::MbGetMultiSz(key, nb::kMdSecureBindings, &secure_now);
    std::string cert_now = cert;
    std::string key_now = keyf;
    if (cert_now.empty()) nb::MbGetString(key, nb::kMdNbTlsCertFile, &cert_now);
    if (key_now.empty()) nb::MbGetString(key, nb::kMdNbTlsKeyFile, &key_now);
    if (!secure_now.empty() || !cert.empty() || !keyf.empty()) {
      if (cert_now.empty() || key_now.empty()) {
        return Refuse(secure_now.empty() ? "a certificate needs its key (--cert and --key)"
                                         : "a secure binding needs --cert and --key");
      }
      std::string why;
      const std::string host_cert = nb::HostPath(cert_now);
      const std::string host_key = nb::HostPath(key_now);
      ssl_ctx_st* ctx = nb::web::LoadTlsContext(host_cert, host_key, &why);
      if (ctx == nullptr) {
        // Said with the paths as they were given.
        for (const auto& [host, given] : {std::pair{host_cert, cert_now}, std::pair{host_key, key_now}}) {
          for (size_t at = why.find(host); at != std::string::npos; at = why.find(host, at + given.size())) {
            why.replace(at, host.size(), given);
          }
        }
        return Refuse(why);
      }
      SSL_CTX_free(ctx);
    }
  }
  bool ok = nb::MbCreateKey(root_key) == 1;
  if (ok && add && name.empty()) name = "Site " + std::to_string(id);
  if (ok && !name.empty()) ok = nb::MbSetString(key, nb::kMdServerComment, name) == 1;
  if (ok && add && state < 0) state = 1;
  if (ok && state >= 0) {
    ok = nb::MbSetDword(key, nb::kMdServerState, state ? nb::kMbStateRunning : nb::kMbStateStopped) == 1;
  }
  if (ok && set_b) ok = nb::MbSetMultiSz(key, nb::kMdServerBindings, bindings) == 1;
  if (ok && set_s) ok = nb::MbSetMultiSz(key, nb::kMdSecureBindings, secure) == 1;
  if (ok && !root.empty()) ok = nb::MbSetString(root_key, nb::kMdVrPath, root) == 1;
  if (ok && !cert.empty()) ok = nb::MbSetString(key, nb::kMdNbTlsCertFile, cert) == 1;
  if (ok && !keyf.empty()) ok = nb::MbSetString(key, nb::kMdNbTlsKeyFile, keyf) == 1;
  if (ok && log >= 0) ok = nb::MbSetDword(key, nb::kMdNbAccessLog, static_cast<uint32_t>(log)) == 1;
  if (ok && !docs.empty()) ok = nb::MbSetString(root_key, nb::kMdNbDefaultDocs, docs) == 1;
  if (!ok) {
    std::fprintf(stderr, "nbsite: metabase write failed\n");
    return 1;
  }
  return 0;
}

// Filters go through the same routine as Setup's, so the load order has the
// same form whoever wrote it.
int Filter(int argc, char** argv) {
  const bool add = std::strcmp(argv[0], "add") == 0;
  if (!add && std::strcmp(argv[0], "remove") != 0) return Usage("unknown filter command", argv[0]);
  if (argc != (add ? 4 : 3)) return Usage(add ? "filter add takes <id|global> <name> <path>"
                                              : "filter remove takes <id|global> <name>");
  const char* site = nullptr;
  if (!Scope(argv[1], &site)) return Usage("bad site id", argv[1]);
  std::string name = argv[2];
  if (name.empty() || name.find_first_of(",/\\") != std::string::npos) return Usage("bad filter name", name);
  if (!add) return nb::RemoveFilter(site, name) == 1 ? 0 : 1;
  if (nb::MbEnsureDefaults() != 1) return 1;
  if (site != nullptr && nb::MbKeyExists(nb::MbSitePath(static_cast<uint32_t>(std::stoul(site)))) != 1) {
    std::fprintf(stderr, "nbsite: no such site %s\n", argv[1]);
    return 1;
  }
  if (CheckModule(argv[3], nb::web::ModuleKind::kFilter) != 1) return 1;
  return nb::InstallFilter(site, name, argv[3], 0) == 1 ? 0 : 1;
}

// The wildcard extension of the site's ROOT (or the service-wide one) and of
// every site's ROOT and its direct children that carry script maps of their
// own, as Setup registers it.
int Wildcard(int argc, char** argv) {
  const bool set = std::strcmp(argv[0], "set") == 0;
  if (!set && std::strcmp(argv[0], "clear") != 0) return Usage("unknown wildcard command", argv[0]);
  if (argc != 3) return Usage(set ? "wildcard set takes <id|global> <path>"
                                  : "wildcard clear takes <id|global> <path>");
  const char* site = nullptr;
  if (!Scope(argv[1], &site)) return Usage("bad site id", argv[1]);
  if (nb::MbEnsureDefaults() != 1) return 1;
  std::string target = std::string(nb::kMbW3svc);
  if (site != nullptr) {
    target = nb::MbSiteRootPath(static_cast<uint32_t>(std::stoul(site)));
    if (nb::MbKeyExists(target) != 1) {
      std::fprintf(stderr, "nbsite: no such site %s\n", argv[1]);
      return 1;
    }
  }
  if (set && CheckModule(argv[2], nb::web::ModuleKind::kExtension) != 1) return 1;
  // A target without script maps would be left out; here the entry is asked
  // for by name, so it gets a list to go into.
  std::vector<std::string> maps;
  if (set && nb::MbGetMultiSz(target, nb::kMdScriptMaps, &maps) == 2 &&
      nb::MbSetMultiSz(target, nb::kMdScriptMaps, maps) != 1) {
    return 1;
  }
  return nb::SetWildcardExtension(site, set, nb::kWebSvcExtTitle, "*", argv[2], 1, "All", true) == 1
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = nb::HelpOrVersionFirst(kTool, argc, argv); rc >= 0) return rc;
  if (argc < 2) return Usage("no command");
  std::string cmd = argv[1];
  if (cmd == "list") return argc == 2 ? List() : Usage("list takes no argument", argv[2]);
  if (cmd == "add") return AddOrChange(true, argc - 2, argv + 2);
  if (cmd == "change") return AddOrChange(false, argc - 2, argv + 2);
  if (cmd == "remove") {
    if (argc != 3) return Usage("remove takes one site id");
    uint32_t id = 0;
    if (!ParseId(argv[2], &id)) return Usage("bad site id", argv[2]);
    int rc = nb::MbDeleteKey(nb::MbSitePath(id));
    if (rc == 2) std::fprintf(stderr, "nbsite: no site %u\n", id);
    return rc == 1 ? 0 : 1;
  }
  if (cmd == "filter" || cmd == "wildcard") {
    if (argc < 3) return Usage("missing sub-command for", cmd);
    return cmd == "filter" ? Filter(argc - 2, argv + 2) : Wildcard(argc - 2, argv + 2);
  }
  return Usage("unknown command", cmd);
}
