// Service control tool for admins, tests and the boot unit: the command-line
// face of the service layer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/service_control.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: nbsc create <name> <program> [display name] [description]\n"
               "       nbsc delete <name>\n"
               "       nbsc query <name>\n"
               "       nbsc qc <name>\n"
               "       nbsc start <name> [timeout ms]\n"
               "       nbsc control <name> <code> [timeout ms]\n"
               "       nbsc stopdelete <name> <code> [timeout ms]\n"
               "       nbsc unit <name> <this tool's path>\n");
  return 1;
}

const char* StateName(uint32_t s) {
  switch (s) {
    case nb::SERVICE_STOPPED: return "STOPPED";
    case nb::SERVICE_START_PENDING: return "START_PENDING";
    case nb::SERVICE_STOP_PENDING: return "STOP_PENDING";
    case nb::SERVICE_RUNNING: return "RUNNING";
    default: return "UNKNOWN";
  }
}

const char* ResultName(int r) {
  switch (r) {
    case nb::kServiceDone: return "done";
    case nb::kServiceWrongState: return "the service is in a state from which the request cannot proceed";
    case nb::kServiceTimedOut: return "the wait timed out";
    case nb::kServiceNoProcess: return "the service's process was not found";
    default: return "error (see the debug channel)";
  }
}

uint32_t ParseU32(const char* s, uint32_t fallback) {
  if (s == nullptr) return fallback;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  return (end != s && *end == '\0' && v <= 0xFFFFFFFFUL) ? static_cast<uint32_t>(v) : fallback;
}

int Routine(const char* what, int r) {
  std::printf("%s: %d (%s)\n", what, r, ResultName(r));
  return r == nb::kServiceDone ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  const std::string name = argv[2];
  if (cmd == "create" && argc >= 4) {
    nb::ServiceConfig c;
    c.image_path = argv[3];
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
  if (cmd == "start") {
    return Routine("start", nb::StartServiceAndWait(name, ParseU32(argc > 3 ? argv[3] : nullptr, 30000)));
  }
  if ((cmd == "control" || cmd == "stopdelete") && argc >= 4) {
    uint32_t code = ParseU32(argv[3], 0);
    if (code == 0) return Usage();
    uint32_t timeout = ParseU32(argc > 4 ? argv[4] : nullptr, 5000);
    if (cmd == "control") return Routine("control", nb::ControlServiceAndWait(name, timeout, 0, code));
    return Routine("stop and delete", nb::StopAndDeleteService(name, timeout, code));
  }
  if (cmd == "unit" && argc >= 4) {
    int r = nb::WriteSystemdUnit(name, argv[3]);
    if (r == 2) std::printf("no systemd on this machine: nothing written\n");
    return r == 0 ? 1 : 0;
  }
  return Usage();
}
