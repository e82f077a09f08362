// The network module's server: the listening socket, the accept thread, one
// worker per connection and the handler table. Internal to KTF_MDL (and its
// tests); the service sees only the two exports of ktf_mdl.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "netmodule/archive.h"
#include "netmodule/netmodule_api.h"
#include "netmodule/server_log.h"
#include "netmodule/service_request.h"
#include "netmodule/transport.h"

namespace nb::netmod {

// Bounds that keep one client from exhausting the service.
inline constexpr int kMaxConnections = 64;
inline constexpr int32_t kMaxBodyBeforeLogin = 64 * 1024;
inline constexpr int32_t kMaxBodyAfterLogin = 64 * 1024 * 1024;
// Default time-outs (NBWSS3_MGMT_TIMEOUT_MS overrides both): the longest
// pause inside one message, and how long a connection may stay silent before
// it has logged in.
inline constexpr int kPieceTimeoutMs = 30000;
inline constexpr int kLoginIdleTimeoutMs = 30000;
// From accept to a successful login, whatever the connection sends and however
// slowly: one deadline for the whole exchange, so that trickling a byte just
// inside each pause cannot hold a slot.
inline constexpr int kLoginDeadlineMs = 5000;
// Connections from one address that have not logged in yet, so that one
// address cannot take every slot; more are closed at once.
inline constexpr int kMaxUnauthenticatedPerAddress = 4;
// How often the accept thread wakes to write the report counts that are due.
inline constexpr int kAcceptWakeMs = 1000;
// Out-of-range handler indices one connection may send before it is closed.
inline constexpr int kMaxIndexErrors = 100;
// Longest wait for the workers at stop.
inline constexpr int kStopWaitMs = 30000;

// The reporter's shared state (see server_log.h).
struct ReportGate {
  std::mutex table_mu;
  ReportTable table;
  std::mutex write_mu;  // one product-log writer at a time: one roll-over per full log
};

// What every connection shares; written once at start (the report gate has
// its own locks).
struct ModuleContext {
  ServiceRequestCallback callback = nullptr;
  ServiceErrorLogFn error_log = nullptr;
  LoginOutcomeFn login_outcome = nullptr;  // may be null
  std::string module_dir;  // host path ending in '/': the shell's working folder
  int timeout_ms = kPieceTimeoutMs;
  mutable ReportGate reports;
};

struct Connection {
  UniqueFd fd;
  std::string peer_address;  // dotted IPv4
  uint16_t peer_port = 0;
  // Read by the accept thread to count the address's connections that have
  // not logged in.
  std::atomic<bool> logged_in{false};
  Deadline login_deadline = kNoDeadline;  // set at accept
  std::string account;
  int32_t login_kind = 0;  // 1 = administrator (as checked by the service)
  const ModuleContext* ctx = nullptr;
  std::shared_ptr<const ModuleContext> ctx_owner;  // keeps *ctx alive for a straggler
  std::thread thread;
  std::atomic<bool> done{false};

  bool administrator() const { return logged_in && login_kind == 1; }
  ReceiveLimits limits() const;
};

// A handler reads the rest of its message from `in` and answers on the
// connection. Returns non-zero to keep the connection open.
using HandlerFn = int (*)(Connection& conn, ArchiveReader& in);

// The handler table, indexed by the first integer of a message.
extern const HandlerFn kHandlers[11];

int HandleLogin(Connection& conn, ArchiveReader& in);
int HandleDownload(Connection& conn, ArchiveReader& in);
int HandleUpload(Connection& conn, ArchiveReader& in);
int HandleDelete(Connection& conn, ArchiveReader& in);
int HandleMakeFolder(Connection& conn, ArchiveReader& in);
int HandleFileOperation(Connection& conn, ArchiveReader& in);
int HandleForwardedRequest(Connection& conn, ArchiveReader& in);
int HandleList(Connection& conn, ArchiveReader& in);
int HandleSize(Connection& conn, ArchiveReader& in);
int HandlePeerAddress(Connection& conn, ArchiveReader& in);
int HandleShell(Connection& conn, ArchiveReader& in);

// Sends one message on the connection. 1 or 0 (reported).
int Reply(Connection& conn, const ArchiveWriter& message);
int ReplyInt(Connection& conn, int32_t value);
// Receives one message with the connection's limits. 1 or 0 (reported).
int ReceiveOn(Connection& conn, std::vector<uint8_t>* body);
// Hands a request to the service callback; 0 when there is none.
int CallService(const Connection& conn, ServiceRequest& request);
// Reports a failure: a full record in the service's current product log
// (through the service's error-log function) and the debug channel. Records
// of one site from one peer address are counted per interval rather than
// each written (server_log.h). ModuleReport counts against the peer of the
// connection this thread serves (SetReportPeer), ModuleReportFrom against
// `address`.
void ModuleReport(const ModuleContext* ctx, uint32_t site, const char* extra);
void ModuleReportFrom(const ModuleContext* ctx, uint32_t site, const char* address, const char* extra);
// Names the peer of the connection this thread serves (null = none); the
// text must outlive the thread's reports.
void SetReportPeer(const char* address);
// Writes the counts whose interval has ended (every count with `all`).
void FlushModuleReports(const ModuleContext* ctx, bool all);
// Host path of a path as a client names it (Linux or Windows form, under the
// machine root); "" for an empty path.
std::string HostPathFromClient(const std::string& path);

class Server {
 public:
  ~Server() { Stop(); }
  // Reads the network settings, listens and starts the accept thread.
  // 1 listening, 0 failure (reported).
  int Start(ServiceRequestCallback callback, ServiceErrorLogFn error_log, LoginOutcomeFn login_outcome = nullptr);
  // Closes the listening socket and every connection and waits for them.
  void Stop();
  uint16_t port() const { return port_; }

 private:
  void AcceptLoop();
  void Reap(bool all);

  // Shared with the workers so that a worker still running after the stop
  // wait never touches freed memory.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<ModuleContext> ctx_ = std::make_shared<ModuleContext>();
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  UniqueFd listen_fd_;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace nb::netmod
