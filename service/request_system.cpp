// Requests 7000-7805: product system settings, accounts, private policies,
// the policy set and commands. Administrators only (the dispatcher checks).
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/diag.h"
#include "common/machine_root.h"
#include "common/process.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "policy/policy_tree.h"
#include "service/accounts.h"
#include "service/requests_internal.h"

namespace nb::service {

using policy::CreatePrivatePolicy;
using policy::DeletePrivatePolicy;
using policy::LoaderEnv;
using policy::LoadPolicySet;
using policy::LoadProblems;

using netmod::kWordAccount;
using netmod::kWordAccountKind;
using netmod::kWordCommandLine;
using netmod::kWordScope;
using netmod::kWordSlot17;
using netmod::kWordSlot18;
using netmod::kWordSourcePolicy;

namespace {

constexpr char kLineExecute[] = "Admin Account: %s execute: %s .\r\n";
constexpr char kLineCreateAccount[] = "Admin Account: %s create an account: %s\r\n";
constexpr char kLineDeleteAccount[] = "Admin Account: %s delete an account: %s\r\n";
constexpr char kLineActivateAccount[] = "Admin Account: %s active an account: %s\r\n";
constexpr char kLineCreatePolicy[] = "Admin Account: %s create a private policy: %s\r\n";
constexpr char kLineDeletePolicy[] = "Admin Account: %s delete a private policy: %s\r\n";
constexpr char kLineReloadAll[] = "Admin Account: %s require KTF reload all policies.\r\n";
constexpr char kLineCommand[] = "Admin Account: %s execute a CMD.exe command: %s\r\n";

constexpr size_t kMaxShellCommandChars = 260;

std::string Cut(const char* text) {
  return std::string(text).substr(0, kLogTextChars);
}

// A Global management-log and product-log line with word 1 and `arg`.
void GlobalLine(RequestCall& call, const char* format, const std::string& arg) {
  std::snprintf(call.scratch, kRequestScratchBytes, format,
                Cut(call.req.TextOrEmpty(kWordAccount)).c_str(), arg.c_str());
  ManagementLogLine(call.ctx, "Global", call.scratch, true);
}

// ---- plain values (which values, in which words: the policy table) --------------

// An administrator list that names nobody would lock every administrator
// out; the delete request refuses the same for the last administrator.
int AdminListPrecheck(RequestCall& call) {
  const std::string list = RequestSlotText(call.req, kWordSlot17);
  for (size_t start = 0, comma; (comma = list.find(',', start)) != std::string::npos;
       start = comma + 1) {
    if (comma > start) return 1;
  }
  return RequestFailure(call, 31401, "Admin_Account_MB without any name");
}

// A log folder must exist before the policy is pointed at it.
int LogDirPrecheck(RequestCall& call) {
  const std::string dir = RequestSlotText(call.req, kWordSlot17);
  if (dir.empty()) return 1;
  struct stat st {};
  if (::stat(HostPath(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  return 1;
}

constexpr BoundOptions kProductSystem{nullptr, "Product System"};
constexpr BoundOptions kAdminListChecks{AdminListPrecheck};

// 7805: a set with a folder that does not exist returns 2 and writes nothing.
int LogDirPath(RequestCall& call) {
  if (call.set && LogDirPrecheck(call) != 1) return kRequestNoSuchFolder;
  return RunBoundRequest(call, 7805);
}

// ---- programs -------------------------------------------------------------------

// Finds a program in the system folders under the machine root and returns
// its root-relative path. The program must really lie inside the machine
// root (no link leading out of it), so a test root can only ever reach the
// stand-ins placed in it.
int FindMachineProgram(const char* name, std::string* rel) {
  char root_real[PATH_MAX];
  if (::realpath(MachineRoot().c_str(), root_real) == nullptr) return 0;
  std::string root_prefix(root_real);
  if (root_prefix.back() != '/') root_prefix.push_back('/');
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string candidate = std::string(folder) + name;
    const std::string host = HostPath(candidate);
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(host.c_str(), X_OK) != 0) {
      continue;
    }
    char real[PATH_MAX];
    if (::realpath(host.c_str(), real) == nullptr) continue;
    if (std::strncmp(real, root_prefix.c_str(), root_prefix.size()) != 0) continue;
    *rel = candidate;
    return 1;
  }
  return 0;
}

struct ProgramRun {
  const char* program;
  const char* args;
  bool machine_power;  // restarts or powers off the machine: needs the opt-in
};

constexpr ProgramRun kRestartWebHost{"nbiisreset", " /restart", false};
constexpr ProgramRun kStopWebHost{"nbiisreset", " /stop", false};
constexpr ProgramRun kRestartMachine{"nbiisreset", " /reboot", true};
constexpr ProgramRun kPowerOff{"poweroff", "", true};

// How long a request waits for its program. A program that fails does so at
// once (a refusal, a missing right); one that is still at work after this
// (the web host stopping, the machine going down) has taken the request.
constexpr uint32_t kProgramWaitMs = 3000;

// The answer says what happened: 0 with the reason in the product log when
// the machine may not be restarted or powered off here, when the program is
// missing, or when it ended with a failure; 1 when it succeeded or is still
// at work after the wait.
int RunServerProgram(RequestCall& call) {
  const auto* run = static_cast<const ProgramRun*>(call.entry.data);
  std::string why;
  if (run->machine_power && MachinePowerAllowed(&why) == 0) {
    return RequestFailure(call, 31470, std::string(call.entry.label) + " refused: " + why);
  }
  std::string rel;
  if (FindMachineProgram(run->program, &rel) == 0) return RequestFailure(call, 31402, run->program);
  int status = 0;
  const int ran = RunProgramWait(rel.c_str(), run->args, kProgramWaitMs, &status);
  if (ran == 0) return RequestFailure(call, 31403, rel);
  if (ran == 1 && status != 0) {
    return RequestFailure(call, 31471,
                          rel + run->args + " failed with exit status " + std::to_string(status));
  }
  GlobalLine(call, kLineExecute, call.entry.label);
  return kRequestDone;
}

// Arguments for the shell: "-c" and the command line as one quoted argument.
std::string ShellArgs(const std::string& command) {
  std::string quoted = "-c \"";
  for (char c : command) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

int RunCommandLine(RequestCall& call) {
  const std::string command = call.req.TextOrEmpty(kWordCommandLine);
  std::string rel;
  if (FindMachineProgram("sh", &rel) == 0) return RequestFailure(call, 31404, "sh");
  if (RunProgram(rel.c_str(), ShellArgs(command).c_str()) == 0)
    return RequestFailure(call, 31405, rel);
  GlobalLine(call, kLineCommand, command.substr(0, kLogTextChars));
  return kRequestDone;
}

int ApproveShellCommand(RequestCall& call) {
  const char* command = call.req.TextOrEmpty(kWordCommandLine);
  if (::strnlen(command, kMaxShellCommandChars + 1) > kMaxShellCommandChars) {
    return RequestFailure(call, 31406, "shell command longer than 260 characters");
  }
  GlobalLine(call, kLineCommand, command);
  return kRequestDone;
}

// ---- accounts -------------------------------------------------------------------

int CreateAccountRequest(RequestCall& call) {
  const std::string psw = RequestSlotText(call.req, kWordSlot17);
  const std::string rights = RequestSlotText(call.req, kWordSlot18);
  NewAccount a;
  a.name = call.req.TextOrEmpty(kWordScope);
  a.admin = call.req.Word(kWordAccountKind) != 0;
  a.psw_digest = psw;
  a.rights = rights;
  a.allowed_fail_times = call.req.Word(13);
  a.disable_time_min = call.req.Word(14);
  const int r = CreateAccount(a, call.ctx);
  if (r == kRequestDone)
    GlobalLine(call, kLineCreateAccount, Cut(call.req.TextOrEmpty(kWordScope)));
  return r;
}

int DeleteAccountRequest(RequestCall& call) {
  const int r = DeleteAccount(call.req.TextOrEmpty(kWordScope),
                              call.req.Word(kWordAccountKind) != 0, call.ctx);
  if (r == kRequestDone)
    GlobalLine(call, kLineDeleteAccount, Cut(call.req.TextOrEmpty(kWordScope)));
  return r;
}

int ReactivateAccountRequest(RequestCall& call) {
  const int r = ReactivateAccount(call.req.TextOrEmpty(kWordScope), call.ctx);
  if (r == kRequestDone)
    GlobalLine(call, kLineActivateAccount, Cut(call.req.TextOrEmpty(kWordScope)));
  return r;
}

// ---- private policies and the policy set -------------------------------------------

int CreatePrivatePolicyRequest(RequestCall& call) {
  const char* name = call.req.TextOrEmpty(kWordScope);
  const char* source = call.req.Text(kWordSourcePolicy);
  if (CreatePrivatePolicy(name, source != nullptr ? source : "Template") != 1) {
    return RequestFailure(call, 31407, Cut(name));
  }
  GlobalLine(call, kLineCreatePolicy, Cut(name));
  return kRequestDone;
}

int DeletePrivatePolicyRequest(RequestCall& call) {
  const char* name = call.req.TextOrEmpty(kWordScope);
  if (DeletePrivatePolicy(name) != 1) return RequestFailure(call, 31408, Cut(name));
  GlobalLine(call, kLineDeletePolicy, Cut(name));
  return kRequestDone;
}

int ReloadAllPolicies(RequestCall& call) {
  if (call.ctx.set == nullptr) return RequestFailure(call, 31409, "policy set");
  std::string reason;
  LoadProblems problems;
  LoaderEnv env = ContextLoaderEnv(call.ctx);
  env.reason = &reason;
  env.problems = &problems;
  const int loaded = LoadPolicySet(call.ctx.set, env);
  // After the reload, so the line lands in the log the new records name.
  std::snprintf(call.scratch, kRequestScratchBytes, kLineReloadAll,
                Cut(call.req.TextOrEmpty(kWordAccount)).c_str());
  ManagementLogLine(call.ctx, "Global", call.scratch, true);
  if (loaded != 1) return ReloadNotPublished(call, 31410, "Global", reason);
  if (PutLoadProblems(call, problems) == 0) return 0;
  return kRequestDone;
}

int ProductLogDir(RequestCall& call) {
  std::string dir;
  if (GetProductPath(nullptr, kPathProductLogDir, &dir) == 0 || dir.empty()) {
    return RequestFailure(call, 31411, "product log folder");
  }
  return PutRequestSlotText(call, kWordSlot17, PathForClient(dir));
}

// A code served by the values the policy table binds to it.
#define NB_ROW(code, label) \
  { code, code, label, BoundRequestHandler, nullptr }
#define NB_SYSTEM_ROW(code, label) \
  { code, code, label, BoundRequestHandler, &kProductSystem }

// Ordered by code; each code is one row.
constexpr RequestEntry kTable[] = {
    NB_SYSTEM_ROW(7000, "Limit client login - IP Policy"),
    NB_SYSTEM_ROW(7002, "KTF filter priority"),
    NB_SYSTEM_ROW(7003, "Information sent to the client whent KTF is Initializing"),
    NB_SYSTEM_ROW(7004, "Information sent to the client whent some errors occoured in KTF"),
    NB_SYSTEM_ROW(7005, "Information sent to the client whent KTF blocking all requests"),
    {7006, 7006, "Restart IIS", RunServerProgram, &kRestartWebHost},
    {7007, 7007, "Stop IIS", RunServerProgram, &kStopWebHost},
    {7008, 7008, "Restart Computer", RunServerProgram, &kRestartMachine},
    {7009, 7009, "Shutdown Computer", RunServerProgram, &kPowerOff},
    NB_ROW(7101, ""),
    {7102, 7102, "", BoundRequestHandler, &kAdminListChecks},
    NB_ROW(7106, ""),
    NB_ROW(7107, ""),
    NB_ROW(7108, ""),
    NB_ROW(7109, ""),
    {7113, 7113, "", CreateAccountRequest, nullptr},
    {7114, 7114, "", DeleteAccountRequest, nullptr},
    {7115, 7115, "", ReactivateAccountRequest, nullptr},
    NB_ROW(7116, ""),
    NB_ROW(7117, ""),
    NB_ROW(7118, ""),
    {7500, 7500, "", CreatePrivatePolicyRequest, nullptr},
    {7501, 7501, "", DeletePrivatePolicyRequest, nullptr},
    {7502, 7502, "", ReloadAllPolicies, nullptr},
    {7601, 7601, "", RunCommandLine, nullptr},
    NB_ROW(7603, "Blocking private policies or not"),
    {7604, 7604, "", ApproveShellCommand, nullptr},
    {7801, 7801, "", ProductLogDir, nullptr},
    {7805, 7805, "KTF log file directory path", LogDirPath, nullptr},
    NB_SYSTEM_ROW(7810, "Log retention and block answer options"),
};
#undef NB_ROW
#undef NB_SYSTEM_ROW

}  // namespace

std::span<const RequestEntry> SystemRequestTable() {
  return kTable;
}

}  // namespace nb::service
