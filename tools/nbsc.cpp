// Service control tool for admins, tests and the boot unit: the command-line
// face of the service layer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/service_control.h"
#include "common/tool_args.h"

namespace {

// Service control from the command line: main looks up the command in kCommands, checks how many
// arguments follow it, validates any control code and time-out, and only then makes one
// nb::Service* call. Commands that wait for the service report the numeric result and its meaning
// through Routine, which maps only kServiceDone to exit status 0; the other commands print their
// own message on failure.
constexpr char kUsageText[] =
    "usage: nbsc create <name> <program> [display name] [description]\n"
    "       nbsc delete <name>\n"
    "       nbsc query <name>\n"
    "       nbsc qc <name>\n"
    "       nbsc start <name> [timeout ms]\n"
    "       nbsc stop <name> [timeout ms]\n"
    "       nbsc control <name> <code> [timeout ms]\n"
    "       nbsc stopdelete <name> <code> [timeout ms]\n"
    "       nbsc unit <name> <this tool's path>\n"
    "       nbsc --help | --version\n"
    "stop sends the ordinary stop control (1); a service that does not accept it\n"
    "keeps running and the refusal is reported. The product's service stops on\n"
    "its own code: nbsc control NMB_KTFS 133.\n";
constexpr nb::ToolUsage kTool{"nbsc", kUsageText};

// States not listed here print as UNKNOWN.
const char* StateName(uint32_t s) {
  switch (s) {
    case nb::SERVICE_STOPPED: return "STOPPED";
    case nb::SERVICE_START_PENDING: return "START_PENDING";
    case nb::SERVICE_STOP_PENDING: return "STOP_PENDING";
    case nb::SERVICE_RUNNING: return "RUNNING";
    default: return "UNKNOWN";
  }
}

// Turns a wait result code into the text printed after it; any code not listed falls to the
// generic error text.
const char* ResultName(int r) {
  switch (r) {
    case nb::kServiceDone: return "done";
    case nb::kServiceWrongState: return "the service is in a state from which the request cannot proceed";
    case nb::kServiceTimedOut: return "the wait timed out";
    case nb::kServiceNoProcess: return "the service's process was not found";
    case nb::kServiceRefused: return "refused: the service does not accept this control and keeps running";
    default: return "error (see the debug channel)";
  }
}

// A decimal number; false for anything else (no sign, no trailing text).
bool ParseU32(const char* s, uint32_t* out) {
  // The first character must be a digit, which rules out the sign and leading space that strtoul
  // would accept; "0x10" fails on the trailing x and "4294967296" is refused as too large.
  if (s == nullptr || *s < '0' || *s > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFUL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Prints the command, the raw result code and its meaning; only kServiceDone gives exit status 0.
int Routine(const char* what, int r) {
  std::printf("%s: %d (%s)\n", what, r, ResultName(r));
  return r == nb::kServiceDone ? 0 : 1;
}

// The commands with the number of arguments after the name they take.
struct Command {
  const char* name;
  int min_args;  // the service name included
  // Includes optional arguments.
  int max_args;
};
constexpr Command kCommands[] = {
    {"create", 2, 4}, {"delete", 1, 1}, {"query", 1, 1},      {"qc", 1, 1},   {"start", 1, 2},
    {"stop", 1, 2},   {"control", 2, 3}, {"stopdelete", 2, 3}, {"unit", 2, 2},
};

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = nb::HelpOrVersionFirst(kTool, argc, argv); rc >= 0) return rc;
  if (argc < 2) return nb::UsageError(kTool, "no command");
  const std::string cmd = argv[1];
  const Command* command = nullptr;
  // Command names are distinct, so at most one entry matches.
  for (const Command& c : kCommands) {
    if (cmd == c.name) command = &c;
  }
  if (command == nullptr) return nb::UsageError(kTool, "unknown command", cmd);
  // Counts the arguments after the program and command names.
  const int nargs = argc - 2;
  if (nargs < command->min_args) return nb::UsageError(kTool, "too few arguments for", cmd);
  // Names the first extra argument, e.g. "delete a b" has max 1, so argv[3], "b", is reported.
  if (nargs > command->max_args) return nb::UsageError(kTool, "unexpected argument", argv[2 + command->max_args]);
  const std::string name = argv[2];
  // Codes and time-outs are checked before anything is done.
  const bool has_code = cmd == "control" || cmd == "stopdelete";
  // stop uses this default; control and stopdelete replace it with their parsed code, and code 0
  // is refused.
  uint32_t code = nb::SERVICE_CONTROL_STOP;
  if (has_code && (!ParseU32(argv[3], &code) || code == 0)) {
    return nb::UsageError(kTool, "bad control code", argv[3]);
  }
  // The optional time-out follows the code when there is one, otherwise the service name.
  const int timeout_at = has_code ? 4 : 3;
  const bool waits = has_code || cmd == "start" || cmd == "stop";
  // start waits 30000 ms by default, the other waiting commands 5000 ms.
  uint32_t timeout = cmd == "start" ? 30000 : 5000;
  // argc beyond timeout_at means the optional time-out was given.
  if (waits && argc > timeout_at && !ParseU32(argv[timeout_at], &timeout)) {
    return nb::UsageError(kTool, "bad time-out", argv[timeout_at]);
  }

  if (cmd == "create") {
    nb::ServiceConfig c;
    c.image_path = argv[3];
    // Display name defaults to the service name and the description to empty.
    c.display_name = argc > 4 ? argv[4] : name;
    c.description = argc > 5 ? argv[5] : "";
    if (nb::ServiceCreate(name, c) == 0) {
      std::fprintf(stderr, "nbsc: cannot create service %s\n", name.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "delete") {
    int r = nb::ServiceDeleteRecord(name);
    if (r == 0) std::fprintf(stderr, "nbsc: cannot delete service %s\n", name.c_str());
    // Any nonzero result counts as success.
    return r == 0 ? 1 : 0;
  }
  if (cmd == "query") {
    nb::ServiceStatus st{};
    if (nb::ServiceQueryStatus(name, &st) == 0) {
      std::fprintf(stderr, "nbsc: no service %s\n", name.c_str());
      return 1;
    }
    std::printf("SERVICE_NAME: %s\nSTATE: %u %s\nCONTROLS_ACCEPTED: 0x%x\nCHECKPOINT: %u\nWAIT_HINT: %u\nPID: %d\n",
                name.c_str(), st.current_state, StateName(st.current_state), st.controls_accepted,
                st.check_point, st.wait_hint, static_cast<int>(nb::ServiceProcessId(name)));
    return 0;
  }
  if (cmd == "qc") {
    nb::ServiceConfig c;
    if (nb::ServiceQueryConfig(name, &c) == 0) {
      std::fprintf(stderr, "nbsc: no service %s\n", name.c_str());
      return 1;
    }
    std::printf("SERVICE_NAME: %s\nIMAGE_PATH: %s\nDISPLAY_NAME: %s\nDESCRIPTION: %s\nSTART_TYPE: %u\n",
                name.c_str(), c.image_path.c_str(), c.display_name.c_str(), c.description.c_str(),
                c.start_type);
    return 0;
  }
  if (cmd == "start") return Routine("start", nb::StartServiceAndWait(name, timeout));
  // stop and control make the same call; stop only differs by always using the stop code.
  if (cmd == "stop") return Routine("stop", nb::ControlServiceAndWait(name, timeout, 0, code));
  if (cmd == "control") return Routine("control", nb::ControlServiceAndWait(name, timeout, 0, code));
  if (cmd == "stopdelete") return Routine("stop and delete", nb::StopAndDeleteService(name, timeout, code));
  // unit
  int r = nb::WriteSystemdUnit(name, argv[3]);
  // A result of 2 means no systemd; it is reported but still exits 0.
  if (r == 2) std::printf("no systemd on this machine: nothing written\n");
  return r == 0 ? 1 : 0;
}
