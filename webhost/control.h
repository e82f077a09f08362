// Stopping and starting the web host daemon from another process, through its
// pid file under the machine root's run folder.
#pragma once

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
int StartServer(const std::string& program, const std::vector<std::string>& args, int wait_ms);

}  // namespace nb::web
