/*
 * Exchanges run one at a time through a single job slot: Exchange stores a closure in job_ and
 * clears job_done_, the worker runs it with mu_ released and then sets job_done_, and the caller
 * waits on cv_ for that flag with a deadline. When an exchange times out or fails its link, lost_
 * is set and later exchanges return 0 without queuing anything. The destructor is the only place
 * that sets stop_.
 */
#include "client/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "client/login_rules.h"
#include "common/diag.h"
#include "netmodule/client_texts.h"

namespace nb::client {

using netmod::kClientReceiveTimeoutMs;
using netmod::kLoginNoAnswerTextId;
using netmod::kLoginWrongAnswerTextId;
using netmod::LoginRefusalTextId;
using netmod::MgmtClient;

ServerSession::ServerSession() { worker_ = std::thread([this] { WorkerLoop(); }); }

// Setting stop_ under the lock and then cutting the socket lets a running job end, so the join
// below cannot hang on a silent server.
ServerSession::~ServerSession() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  // A running exchange ends at once when its socket is cut.
  if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
  worker_.join();
}

void ServerSession::WorkerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || job_; });
    // A job that is still queued when stop_ is set runs anyway, so a caller waiting in Exchange
    // still sees job_done_.
    if (!job_) break;  // stopping with nothing queued
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job();
    lock.lock();
    job_done_ = true;
    cv_.notify_all();
    if (stop_) break;
  }
  client_.Close();
  fd_ = -1;
}

int ServerSession::Exchange(const std::function<int(MgmtClient&)>& exchange, int wait_ms) {
  if (lost_.load()) return 0;
  int result = 0;
  bool link_failed = false;
  std::unique_lock<std::mutex> lock(mu_);
  // While job_done_ is false another exchange holds the slot, so an overlapping call returns 0
  // instead of waiting behind it.
  if (stop_ || !job_done_) return 0;
  job_done_ = false;
  // The closure captures result, link_failed and the caller's data by reference, so Exchange must
  // not return before the worker has run it.
  job_ = [&] {
    result = exchange(client_);
    link_failed = client_.link_failed();
    fd_ = client_.connected() ? client_.fd() : -1;
    if (result <= 0) {
      // The worker released mu_ before running the job, so taking it here does not deadlock.
      std::lock_guard<std::mutex> g(mu_);
      error_ = client_.error();
    }
  };
  cv_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  const bool in_time = cv_.wait_until(lock, deadline, [this] { return job_done_; });
  if (!in_time) {
    // mu_ is released so the worker, which needs it to set job_done_, is not held up while on_lost
    // runs.
    lock.unlock();
    ReportError(31607, kReportDebug, nullptr, "a management exchange outlasted the receive time-out");
    MarkLost();
    lock.lock();
    // The cut socket ends the exchange; wait for it, since it uses the
    // caller's data.
    cv_.wait(lock, [this] { return job_done_; });
    return 0;
  }
  lock.unlock();
  // A failed Connect leaves fd_ at -1, so a connection that never opened is not marked lost.
  if (link_failed && fd_.load() >= 0) {
    MarkLost();
    return 0;
  }
  return result;
}

int ServerSession::Connect(const std::string& address, uint16_t port) {
  if (!ParseIpv4(address) || port == 0) {
    std::lock_guard<std::mutex> g(mu_);
    error_ = "not a dotted IPv4 address and port: " + address;
    return 0;
  }
  // The connect keeps inside the wait with a margin of its own.
  const int r = Exchange([&](MgmtClient& c) { return c.Connect(address, port, kClientReceiveTimeoutMs - 250); });
  return r == 1 ? 1 : 0;
}

LoginOutcome ServerSession::Login(const std::string& account, const std::string& password, int32_t kind) {
  LoginOutcome out;
  int reason = -1;
  bool at_check = false;
  const int r = Exchange([&](MgmtClient& c) {
    const int ok = c.Login(account, password, kind, &reason, true);
    at_check = c.refused_at_check();
    return ok;
  });
  if (r == 1) {
    out.ok = 1;
    account_ = account;
    return out;
  }
  // A reason still at -1 means no answer carried a reason.
  if (lost_.load() || reason < 0) {
    out.text_id = kLoginNoAnswerTextId;
  } else if (at_check) {
    out.text_id = LoginRefusalTextId(reason);
  } else {
    out.text_id = kLoginWrongAnswerTextId;
  }
  return out;
}

void ServerSession::Disconnect() {
  if (!lost_.load() && fd_.load() >= 0) {
    Exchange([](MgmtClient& c) { return c.Logout(); });
  }
  // A lost session's socket is closed when its worker stops.
  Exchange([](MgmtClient& c) {
    c.Close();
    return 1;
  });
}

int ServerSession::PeerOf(std::string* address, uint16_t* port) const {
  const int fd = fd_.load();
  if (fd < 0 || lost_.load()) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return 0;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) == nullptr) return 0;
  *address = text;
  *port = ntohs(sa.sin_port);
  return 1;
}

void ServerSession::MarkLost() {
  lost_ = true;
  if (const int fd = fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // on_lost runs at most once per session, however many exchanges fail.
  if (!lost_reported_) {
    lost_reported_ = true;
    if (on_lost) on_lost();
  }
}

std::string ServerSession::last_error() const {
  std::lock_guard<std::mutex> g(mu_);
  return error_;
}

}  // namespace nb::client
