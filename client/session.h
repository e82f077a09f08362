// One logged-in (or logging-in) server: a management connection driven by a
// worker thread of its own. The window thread hands each exchange to the
// worker and waits for it at most the receive time-out (5,000 ms) for the
// whole exchange, however the server trickles its bytes. When the wait runs
// out or the connection fails, the session is lost: its socket is cut, the
// exchange ends at once, and every later request fails without waiting, so
// a dead server costs one time-out and not one per page.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "netmodule/mgmt_client.h"

namespace nb::client {

// How a login ended: `text_id` is the language-table id of the reason
// (0 when logged in).
struct LoginOutcome {
  int ok = 0;
  uint32_t text_id = 0;
};

class ServerSession {
 public:
  ServerSession();
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Connects to a dotted IPv4 address (no name lookup). 1 or 0.
  int Connect(const std::string& address, uint16_t port);
  // The login exchange with the session records. On success the session is
  // logged in as `account`.
  LoginOutcome Login(const std::string& account, const std::string& password, int32_t kind);
  // Runs `exchange` with the session's client on the worker thread and
  // returns what it returns; 0 when the session is lost or the wait ran out.
  // `exchange` may use references to the caller's data: Exchange returns
  // only after it has ended.
  int Exchange(const std::function<int(netmod::MgmtClient&)>& exchange,
               int wait_ms = netmod::kClientReceiveTimeoutMs);
  // Sends the logout record (when the session is still usable) and closes.
  void Disconnect();

  bool lost() const { return lost_.load(); }
  bool connected() const { return fd_.load() >= 0; }
  // The connection's socket, for watching it while no exchange runs; -1
  // when not connected.
  int fd() const { return fd_.load(); }
  // The peer address and port of the connection (for Reconnect). 1 or 0.
  int PeerOf(std::string* address, uint16_t* port) const;
  // Marks the session lost and cuts its socket (an exchange in progress
  // ends at once). Calls `on_lost` once, on the calling thread.
  void MarkLost();
  const std::string& account() const { return account_; }
  // Why the last exchange failed, for diagnostics.
  std::string last_error() const;

  std::function<void()> on_lost;

 private:
  void WorkerLoop();

  netmod::MgmtClient client_;  // used on the worker thread only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;  // guarded by mu_
  bool job_done_ = true;       // guarded by mu_
  bool stop_ = false;          // guarded by mu_
  std::string error_;          // guarded by mu_
  std::atomic<int> fd_{-1};
  std::atomic<bool> lost_{false};
  bool lost_reported_ = false;
  std::string account_;
  std::thread worker_;  // last: it starts once everything it uses exists
};

}  // namespace nb::client
