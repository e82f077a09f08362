// The configuration test: one table of checks over the sites as loaded from
// the metabase. `nbwebhost -t` runs all of them without serving; the daemon's
// start-up runs the same table (the privileged ones before it drops root, the
// worker's after), so the test and the start can never judge a site apart.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "webhost/sites.h"

struct ssl_ctx_st;

namespace nb::web {

// When a check runs: with the starting identity (it reads root's files or
// binds ports), or as the worker user (what the worker opens and loads).
enum CheckPhase : unsigned { kPhasePrivileged = 1, kPhaseWorker = 2, kPhaseAll = 3 };

struct CheckInput {
  const std::vector<SiteConfig>* sites = nullptr;
  std::vector<ConfigProblem> load;  // what LoadSites found
  // Listening addresses (ip, port) already held by this web host (the running
  // generation's, or those handed over to a new one): not probed.
  std::vector<std::pair<std::string, uint16_t>> held;
};

struct ConfigCheck {
  const char* name;
  CheckPhase phase;
  void (*run)(const CheckInput& in, std::vector<ConfigProblem>* out);
};

// The table, in the order the checks run.
std::span<const ConfigCheck> ConfigChecks();

// Runs the checks of the phases in `phases` and appends what they find.
void RunConfigChecks(const CheckInput& in, unsigned phases, std::vector<ConfigProblem>* out);

// "site 2 (Shop): <what>" or "service-wide: <what>"; no tab or line break.
std::string DescribeProblem(const ConfigProblem& p, const std::vector<SiteConfig>& sites);

// True when `site` cannot be served: a problem of its own or a service-wide one.
bool SiteHasProblem(uint32_t site, const std::vector<ConfigProblem>& problems);

// A TLS server context (TLS 1.2 and later) with the certificate chain and the
// private key of these PEM files (host paths), the key checked against the
// certificate. nullptr with `why` set when it cannot be had. The caller owns
// the context (SSL_CTX_free, or hands it to a context object).
ssl_ctx_st* LoadTlsContext(const std::string& cert, const std::string& key, std::string* why);

enum class ModuleKind { kFilter, kExtension };

// Opens the library (host path) and looks up the entry points the host calls
// (GetFilterVersion and HttpFilterProc, or GetExtensionVersion and
// HttpExtensionProc); calls none of them. 1, or 0 with `why` set. The library
// stays loaded (a later load of the same path finds it), so its constructors
// run once per process.
int CheckModuleExports(const std::string& path, ModuleKind kind, std::string* why);

// The same check in a child process, which runs as `user` when started as
// root and `user` is not "" (the module's code then never runs as root, as
// in the host). Bounded: 10 s.
int CheckModuleExportsAs(const std::string& path, ModuleKind kind, const std::string& user,
                         std::string* why);

// Reads "ip:port:host secure bound" lines of a ports file into (ip, bound port).
std::vector<std::pair<std::string, uint16_t>> HeldFromPortsFile(const std::string& text);

}  // namespace nb::web
