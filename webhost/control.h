// Stopping and starting the web host daemon from another process, through its
// pid file under the machine root's run folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nb::web {

// Pid of the running daemon from its pid file, or 0 when none runs.
int RunningServerPid();

// Stops the daemon (SIGTERM) and waits up to `wait_ms` for it to exit.
// 1 = stopped or was not running, 0 = it did not stop in time (reported).
int StopServer(int wait_ms);

// Starts `program` with `args` as a detached daemon and waits up to `wait_ms`
// until it has written its pid file. 1 = running, 0 = failed (reported).
// `output` (when given) receives what the daemon wrote on stderr until then:
// the problems of the sites it could not serve, or why it did not start.
// `takeover`: a new generation beside the running one (it takes the running
// one's listeners; see handover.h), so the running one is no reason not to
// start.
int StartServer(const std::string& program, const std::vector<std::string>& args, int wait_ms,
                std::string* output = nullptr, bool takeover = false);

// Waits up to `wait_ms` for process `pid` to end. 1 = ended.
int WaitForExit(int pid, int wait_ms);

// The state of each site the running daemon was configured with, from its
// sites file: "running" or "failed\t<reason>". 1 when a daemon runs (for
// display only: the pid file is not vouched for), 0 when none does.
int ServedSiteStates(std::map<uint32_t, std::string>* states);

}  // namespace nb::web
