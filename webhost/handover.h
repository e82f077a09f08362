// Passing the listening sockets from the running web host to its successor,
// so a restart or reload never leaves a port without a listener: the
// successor accepts from the very sockets (and their queues of connections
// not yet accepted) the running generation accepted from.
//
// The running generation offers its listeners on a local socket in its run
// folder (SOCK_SEQPACKET). The successor asks, receives every listener with
// its key (SCM_RIGHTS), starts, and says READY once it accepts; only then
// does the running generation stop accepting and finish what it has.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace nb::web {

struct HandedListener {
  std::string key;  // which binding(s) it serves, as ListenerKey gives it
  UniqueFd fd;
};

// The running generation's side. Serves the listeners on a thread of its own
// until a successor says READY (then `on_ready` runs once, on that thread)
// or Stop() is called. Only root and the host's own user are answered.
class HandoverPoint {
 public:
  HandoverPoint() = default;
  HandoverPoint(const HandoverPoint&) = delete;
  HandoverPoint& operator=(const HandoverPoint&) = delete;
  ~HandoverPoint() { Stop(); }

  // Binds `path` (replacing a socket left there). 1, or 0 (reported).
  int Open(const std::string& path);
  // `listeners`: key and descriptor; the descriptors stay the caller's.
  // `on_gave_up` (optional) runs on that thread each time a successor took
  // the listeners but ended or timed out without READY.
  void Serve(std::vector<std::pair<std::string, int>> listeners, std::function<void()> on_ready,
             std::function<void()> on_gave_up = {});
  void Stop();

 private:
  void Run(std::vector<std::pair<std::string, int>> listeners, std::function<void()> on_ready,
           std::function<void()> on_gave_up);
  UniqueFd sock_;
  UniqueFd wake_rd_;
  UniqueFd wake_wr_;
  std::thread thread_;
};

// The successor's side: asks the generation at `path` for its listeners.
// 1 with `out` filled and `conn` open (for SendReady); 2 when nothing answers
// there (no running generation: bind afresh); 0 on a failed exchange (`why`).
// Every descriptor received is checked to be a listening TCP socket.
int TakeListeners(const std::string& path, std::vector<HandedListener>* out, UniqueFd* conn,
                  std::string* why);

// Tells the previous generation that this one accepts now. 1 or 0.
int SendReady(const UniqueFd& conn);

}  // namespace nb::web
