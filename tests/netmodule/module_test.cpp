// KTF_MDL loaded in-process from the build tree and started with a callback of
// the test's own that knows two accounts; real TCP clients on 127.0.0.1 talk
// to it. Covers the login exchange, the handler table's guards against bad
// input (each followed by a check that other clients are still served), the
// service request path, the file handlers and the shell.
#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "common/diag.h"
#include "common/product_path.h"
#include "common/registry.h"
#include "module_fixture.h"
#include "netmodule/server.h"

namespace nb::netmod {
namespace {

using netmod::kLoginDeadlineMs;
using netmod::kMaxUnauthenticatedPerAddress;

// The fixture's SetUp has already started the module, so this test begins with a running instance.
TEST_F(ModuleTest, StartTwiceAndStopTwice) {
  // A second start while running is refused with -1 rather than opening a second listener.
  EXPECT_EQ(start_(&args_), -1);
  EXPECT_EQ(stop_(), 1);
  // Stopping an already stopped module reports -1, so only the first of two stops returns 1.
  EXPECT_EQ(stop_(), -1);
  // Starting again leaves a running module, so TearDown's EXPECT_EQ(stop_(), 1) still holds.
  ASSERT_EQ(start_(&args_), 1);
}

// Three kinds of connection are open at stop: one logged in and idle, one with a shell busy in a
// command, and one that has not logged in.
TEST_F(ModuleTest, StopEndsBusyConnectionsPromptly) {
  MgmtClient idle, shell, fresh;
  LoginAdmin(&idle);
  LoginAdmin(&shell);
  ASSERT_EQ(shell.StartShell(), 1);
  // The 60 s sleep keeps the shell busy far past the 5 s bound checked below, so stop cannot
  // simply wait for it to finish.
  ASSERT_EQ(shell.ShellSend("sleep 60"), 1);
  Connect(&fresh);  // not logged in yet
  // Gives the server time to accept the connection and start the shell command before stop is
  // called.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_(), 1);
  // Stop must return within 5 s even though the shell command would run for 60.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(WaitClosed(idle.fd(), 2000));
  EXPECT_TRUE(WaitClosed(shell.fd(), 2000));
  EXPECT_TRUE(WaitClosed(fresh.fd(), 2000));
  MgmtClient late;
  // After stop the port no longer accepts connections, so Connect returns 0.
  EXPECT_EQ(late.Connect("127.0.0.1", port_), 0) << "nothing listens after stop";
  // Restarts so that TearDown's stop still returns 1.
  ASSERT_EQ(start_(&args_), 1) << "and the module starts again";
}

// Each case gives the login result and the reason it reports. The reasons come from TestCallback's
// login check: "nobody" falls through to 4, and "admin" asked for as a user account gets 5.
TEST_F(ModuleTest, LoginOutcomes) {
  struct Case {
    const char* account;
    const char* password;
    int32_t kind;
    int result;
    int reason;
  };
  const Case cases[] = {
      {"admin", test::kFactoryAdminPassword, kLoginAdministrator, 1, 1},
      {"user", kUserPassword, kLoginUser, 1, 1},
      {"admin", "wrong", kLoginAdministrator, 0, 0},  // wrong answer: int 0, closed
      {"admin", test::kFactoryAdminPassword, kLoginUser, 0, 5},    // refused by the login check
      {"nobody", "x", kLoginUser, 0, 4},
      {"nopsw", "x", kLoginUser, 0, kLoginPasswordUnavailable},
      {"emptypsw", "x", kLoginUser, 0, kLoginPasswordUnavailable},
      {"nodigest", "x", kLoginUser, 0, kLoginEncryptionFailure},
  };
  for (const auto& c : cases) {
    // Names the account and password in any failure message, so a failing row can be found in the
    // table.
    SCOPED_TRACE(std::string(c.account) + "/" + c.password);
    MgmtClient client;
    Connect(&client);
    // -2 is never a reason the test expects, so a reason that was never written fails the check
    // below.
    int reason = -2;
    EXPECT_EQ(client.Login(c.account, c.password, c.kind, &reason, false), c.result) << client.error();
    EXPECT_EQ(reason, c.reason);
    // Every refused login must also end with the server closing the connection.
    if (c.result == 0) {
      EXPECT_TRUE(ClosedByServer(&client));
    }
  }
  // Only the wrong-password case reaches the answer check; the others stop at the login check or
  // the password and digest lookups, so kCodeLoginFailed is expected to run once.
  EXPECT_EQ(g_failed_logins.load(), 1) << "the module records the wrong answer itself";
}

// A challenge answer seen on the wire is worth nothing on another connection,
// however soon it is replayed: the time part of the challenge alone repeats
// for 86 ms, so each challenge carries random digits too.
TEST_F(ModuleTest, CapturedAnswerDoesNotReplay) {
  // Sends the login request; the challenge from the reply, "" when refused.
  auto challenge_on = [](MgmtClient* c) {
    // Builds the login request for "admin": handler index, then account, then login kind.
    ArchiveWriter hello(true);
    hello.Int(kHandlerLogin);
    hello.String("admin");
    hello.Int(kLoginAdministrator);
    std::vector<uint8_t> body;
    // A failed send or receive yields "", which the caller's ASSERT_FALSE(empty) catches.
    if (c->Send(hello) != 1 || c->Receive(&body) != 1) return std::string();
    ArchiveReader in(body);
    int32_t ok = 0, r = 0;
    std::string challenge;
    // The reply holds ok, then the reason, then the challenge; anything but ok == 1 is treated as
    // refused.
    if (!in.Int(&ok) || !in.Int(&r) || ok != 1 || !in.String(&challenge)) return std::string();
    return challenge;
  };
  // Sends one answer string and reads back the verdict; -1 means no reply could be read.
  auto verdict_for = [](MgmtClient* c, const std::string& answer) {
    ArchiveWriter w(true);
    w.String(answer);
    std::vector<uint8_t> body;
    int32_t v = -1;
    if (c->Send(w) == 1 && c->Receive(&body) == 1) ArchiveReader(body).Int(&v);
    return v;
  };
  // Twenty rounds, so a challenge that repeated even now and then would be likely to show up.
  constexpr int kTries = 20;
  // g_failed_logins is one counter shared by every test in the process, so only the growth from
  // this baseline is compared.
  const int failed_before = g_failed_logins.load();
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE(i);
    MgmtClient seen, replay;
    // A fresh source address per round: the previous round's closed
    // connections may not have been reaped yet, and one address holds only a
    // few connections that have not logged in.
    const std::string source = "127.0.0." + std::to_string(20 + i);
    // Both connections exist before the first challenge is issued, so the replay comes as soon
    // after the capture as possible.
    ASSERT_EQ(seen.Connect("127.0.0.1", port_, 5000, source), 1) << seen.error();
    ASSERT_EQ(replay.Connect("127.0.0.1", port_, 5000, source), 1) << replay.error();
    const std::string challenge = challenge_on(&seen);
    ASSERT_FALSE(challenge.empty());
    // Still the day count clients show, then the random part.
    EXPECT_EQ(challenge.size(), 12u + 1 + 32) << challenge;
    // atof reads only the leading number, which is the day count.
    EXPECT_GT(std::atof(challenge.c_str()), 45000.0) << challenge;
    EXPECT_EQ(challenge[12], '-') << challenge;
    // Everything after the '-' must be lowercase hex digits.
    EXPECT_EQ(challenge.find_first_not_of("0123456789abcdef", 13), std::string::npos) << challenge;
    // The answer is computed correctly for the first challenge, so the first connection must
    // accept it.
    const std::string answer = LoginAnswer(challenge, test::kFactoryAdminPassword);
    ASSERT_EQ(verdict_for(&seen, answer), 1);
    const std::string second = challenge_on(&replay);
    ASSERT_FALSE(second.empty());
    // The second connection gets its own challenge, so the captured answer no longer matches it.
    EXPECT_NE(second, challenge);
    // The same answer sent on the other connection must be refused with 0.
    EXPECT_EQ(verdict_for(&replay, answer), 0) << "replayed answer accepted";
  }
  // Each of the 20 rejected replays passes through kCodeLoginFailed once.
  EXPECT_EQ(g_failed_logins.load() - failed_before, kTries)
      << "every replay counts as a failed login";
}

// Handler indexes outside the table are logged but do not close a logged-in connection, up to a
// limit.
TEST_F(ModuleTest, BadHandlerIndexKeepsConnectionOpen) {
  MgmtClient c;
  LoginAdmin(&c);
  // 11 lies past the table and -1 below it; neither is answered.
  for (int32_t h : {11, -1}) {
    ArchiveWriter w;
    w.Int(h);
    ASSERT_EQ(c.Send(w), 1);
  }
  std::string addr;
  EXPECT_EQ(c.PeerAddress(&addr), 1) << "connection still open after index 11 and -1";
  EXPECT_EQ(addr, "127.0.0.1");
  // The first bad index from an address is written to the product log with its value.
  std::string log = test::ReadFile(product_log_);
  EXPECT_NE(log.find("索引错误: 11"), std::string::npos) << log;
  // The second bad index from the same address goes into a count instead of its own record.
  EXPECT_EQ(log.find("索引错误: -1"), std::string::npos) << "the second of its kind from one address is counted";
  // The debug channel also receives the bad-index record.
  EXPECT_NE(test::ReadFile(DebugChannelPath()).find("索引错误"), std::string::npos);

  // A client that keeps sending them is flooding the log and is cut off.
  for (int i = 2; i < 100; ++i) {
    // Together with the two above, this makes 100 bad indexes in all, which must get the
    // connection closed.
    ArchiveWriter w;
    w.Int(12);
    ASSERT_EQ(c.Send(w), 1);
  }
  EXPECT_TRUE(WaitClosed(c.fd(), 3000));
  // Closing one client must not affect others; a fresh admin login still works.
  ExpectStillServing();
}

// Sending a handler index before logging in closes the connection.
TEST_F(ModuleTest, HandlerBeforeLoginCloses) {
  // Indexes 9, 6 and 10 are in the table; 11 is outside it.
  for (int32_t h : {9, 6, 10, 11}) {
    SCOPED_TRACE(h);
    MgmtClient c;
    Connect(&c);
    ArchiveWriter w;
    w.Int(h);
    ASSERT_EQ(c.Send(w), 1);
    // Out of range is ignored even before login, so a 9 is sent afterwards to provoke the close.
    if (h == 11) {
      // Out of range is answered by nothing and the connection stays.
      std::string addr;
      ArchiveWriter nine;
      nine.Int(9);
      ASSERT_EQ(c.Send(nine), 1);
    }
    // ClosedByServer waits up to 3 s and tells a close apart from a time-out.
    EXPECT_TRUE(ClosedByServer(&c));
  }
  ExpectStillServing();
}

// Malformed frames are written straight onto the socket, bypassing MgmtClient's framing. Each must
// close its own connection within 4 s while other clients are still served.
TEST_F(ModuleTest, BadFramesCloseOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool logged_in;
    bool close_writer;
  };
  // Encodes a 32-bit length as little-endian bytes; for example, le(100) gives {100, 0, 0, 0}.
  auto le = [](uint32_t v) {
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  // A length of 100 followed by only 10 body bytes: 14 bytes sent.
  std::vector<uint8_t> truncated = le(100);
  truncated.resize(4 + 10, 0);
  // 0x80000000 and 0xFFFFFFFF are negative as signed 32-bit lengths. 1 << 20 is 1048576. The
  // two-byte case never completes the 4-byte length field.
  const Case cases[] = {
      {"negative length", le(0x80000000u), false, false},
      {"length -1 after login", le(0xFFFFFFFFu), true, false},
      {"huge before login", le(1u << 20), false, false},
      {"huge after login", le(0x7FFFFFF0u), true, false},
      {"truncated body, peer closes", truncated, false, true},
      {"stalled mid-body", truncated, true, false},  // cut off by the 1 s time-out
      {"stalled in the length", {0x10, 0x00}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MgmtClient client;
    if (c.logged_in) {
      LoginAdmin(&client);
    } else {
      Connect(&client);
    }
    // MSG_NOSIGNAL keeps a write to a connection the server has already closed from raising
    // SIGPIPE in the test process.
    ASSERT_EQ(::send(client.fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
    // Half-closing makes the server read end-of-stream 90 bytes short of the body, rather than
    // waiting for the time-out.
    if (c.close_writer) ::shutdown(client.fd(), SHUT_WR);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitClosed(client.fd(), 5000));
    // The fixture's 1 s per-read time-out lets the stalled cases finish well under this 4 s bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    ExpectStillServing();
  }
}

// A connection that sends nothing at all must be closed by the server within 5 s.
TEST_F(ModuleTest, SilentClientIsCutOffBeforeLogin) {
  int fd = RawConnection();
  EXPECT_TRUE(WaitClosed(fd, 5000));
  ::close(fd);
}

// A frame whose length field alone is bad: the server reports it and closes.
void SendBadLength(int fd) {
  // Read little-endian these bytes are 0x80000000, a negative length.
  const uint8_t negative[4] = {0, 0, 0, 0x80};
  ASSERT_EQ(::send(fd, negative, sizeof(negative), MSG_NOSIGNAL), 4);
}

// Returns the sorted paths of the files in `dir` whose names start with "Product_", leaving out
// Product_Attention.log.
std::vector<std::string> ProductLogsIn(const std::string& dir) {
  std::vector<std::string> logs;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // rfind with position 0 matches only at the start of the name, so it acts as a starts-with
    // test.
    if (name.rfind("Product_", 0) == 0 && name != "Product_Attention.log") logs.push_back(e.path().string());
  }
  std::sort(logs.begin(), logs.end());
  return logs;
}

// Uses a 30 s per-read time-out and a byte every second, so only the deadline on the whole login
// exchange can close these connections.
TEST_F(ModuleTest, TricklingClientsAreClosedByTheLoginDeadline) {
  // With the default per-read time-out each trickled byte comes well in time;
  // only the deadline on the whole login exchange can end these connections.
  RestartWithTimeout("30000");
  using Clock = std::chrono::steady_clock;
  struct Trickler {
    int fd;
    Clock::time_point opened;
    Clock::duration open_for{};
    bool closed = false;
  };
  std::vector<Trickler> tricklers;
  // 32 slow connections, spread over several source addresses.
  for (int i = 0; i < 32; ++i) {
    // No more per address than the cap allows, so that the cap closes none.
    const std::string source = "127.0.1." + std::to_string(1 + i / kMaxUnauthenticatedPerAddress);
    const auto opened = Clock::now();  // before the server can have accepted it
    int fd = RawConnection(source.c_str());
    // Announces a 200-byte body. At one byte per second it would take 200 s to arrive, far past
    // the deadline.
    const uint8_t length[4] = {200, 0, 0, 0};
    ASSERT_EQ(::send(fd, length, sizeof(length), MSG_NOSIGNAL), 4);
    tricklers.push_back({fd, opened});
  }
  // A real login goes through while they hold their slots.
  MgmtClient admin;
  LoginAdmin(&admin);
  // An ASSERT failure inside LoginAdmin only returns from that helper, so the test checks for it
  // here and stops.
  ASSERT_FALSE(HasFatalFailure());
  const auto admin_accepted = Clock::now();
  // Allows 3 s past the login deadline for the server's checks and the 100 ms polling to notice a
  // close.
  const auto bound = std::chrono::milliseconds(kLoginDeadlineMs + 3000);
  const auto start = Clock::now();
  auto next_byte = start + std::chrono::seconds(1);
  size_t open = tricklers.size();
  // Ends once every trickler is closed, or one second past the bound as a hard stop.
  while (open > 0 && Clock::now() - start < bound + std::chrono::seconds(1)) {
    // One byte per second to every connection still open, each well within the per-read time-out.
    if (Clock::now() >= next_byte) {
      const uint8_t one = 'x';
      for (auto& t : tricklers) {
        if (!t.closed) ::send(t.fd, &one, 1, MSG_NOSIGNAL);
      }
      next_byte += std::chrono::seconds(1);
    }
    std::vector<pollfd> fds;
    for (auto& t : tricklers) fds.push_back({t.fd, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < tricklers.size(); ++i) {
      Trickler& t = tricklers[i];
      if (t.closed || fds[i].revents == 0) continue;
      char buf[16];
      ssize_t n = ::recv(t.fd, buf, sizeof(buf), MSG_DONTWAIT);
      // A read of 0 or a hard error counts as closed; EAGAIN only means no data this time.
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        t.closed = true;
        t.open_for = Clock::now() - t.opened;
        --open;
      }
    }
  }
  for (size_t i = 0; i < tricklers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(tricklers[i].closed);
    if (tricklers[i].closed) {
      // Closed by the deadline plus at most the 3 s slack.
      EXPECT_LE(tricklers[i].open_for, bound);
      // A connection closed earlier than the deadline would point to some other rule closing it.
      EXPECT_GE(tricklers[i].open_for, std::chrono::milliseconds(kLoginDeadlineMs)) << "the deadline, not earlier";
    }
    ::close(tricklers[i].fd);
  }
  // The deadline close leaves its own record in the product log.
  EXPECT_NE(test::ReadFile(product_log_).find("login deadline"), std::string::npos);

  // Once logged in, the deadline no longer applies: the connection is served
  // past it, and logging in again on it gets a deadline of its own.
  std::this_thread::sleep_until(admin_accepted + std::chrono::milliseconds(kLoginDeadlineMs + 300));
  // By now more than the deadline has passed since the admin login, yet the connection is still
  // answered.
  std::string addr;
  EXPECT_EQ(admin.PeerAddress(&addr), 1) << admin.error();
  int reason = -2;
  // A second login on the same connection must also succeed within its own deadline.
  EXPECT_EQ(admin.Login("admin", test::kFactoryAdminPassword, kLoginAdministrator, &reason, false), 1) << admin.error();
  EXPECT_EQ(admin.PeerAddress(&addr), 1) << admin.error();
}

// One source address may hold only kMaxUnauthenticatedPerAddress connections that have not logged
// in, while other addresses and logged-in connections are unaffected.
TEST_F(ModuleTest, OneAddressHoldsOnlyAFewUnauthenticatedSlots) {
  RestartWithTimeout("30000");  // nothing but the cap closes a silent connection quickly
  // Connections that have logged in do not count against their address.
  std::vector<MgmtClient> admins(kMaxUnauthenticatedPerAddress);
  for (auto& c : admins) LoginAdmin(&c);
  std::vector<int> held;
  // Fills every unauthenticated slot of 127.0.0.1.
  for (int i = 0; i < kMaxUnauthenticatedPerAddress; ++i) held.push_back(RawConnection());
  // Closed at once: well before the login deadline would close them.
  const auto refused_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoginDeadlineMs / 2);
  for (int i = 0; i < 3; ++i) {
    int extra = RawConnection();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(refused_by - std::chrono::steady_clock::now());
    // Each connection over the cap must be closed in the time left before refused_by.
    EXPECT_TRUE(WaitClosed(extra, static_cast<int>(left.count()))) << "connection " << i << " over the cap";
    ::close(extra);
  }
  for (int fd : held) {
    // A zero-time poll returning 0 means no data and no hang-up, so the connection is still open.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the first ones are still served";
  }
  MgmtClient other;
  // A different source address has slots of its own and can log in.
  ASSERT_EQ(other.Connect("127.0.0.1", port_, 5000, "127.0.0.2"), 1) << other.error();
  int reason = -2;
  ASSERT_EQ(other.Login("admin", test::kFactoryAdminPassword, kLoginAdministrator, &reason), 1) << other.error();
  std::string addr;
  EXPECT_EQ(other.PeerAddress(&addr), 1);
  EXPECT_EQ(addr, "127.0.0.2");
  std::string peer;
  // The over-cap closes must not have touched the logged-in connections on 127.0.0.1.
  EXPECT_EQ(admins[0].PeerAddress(&peer), 1) << "logged-in connections go on";
  for (int fd : held) ::close(fd);
  EXPECT_NE(test::ReadFile(product_log_).find("have not logged in yet"), std::string::npos);
}

// Bad frames from many short connections on two addresses must be summed into counts, not written
// one record each.
TEST_F(ModuleTest, BadFramesOnManyConnectionsAreCountedNotEachWritten) {
  const size_t before = test::ReadFile(product_log_).size();
  int frames = 0;
  const auto start = std::chrono::steady_clock::now();
  // Runs for at most 8 s or 1000 frames, whichever comes first.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(8) && frames < 1000) {
    std::vector<int> batch;
    for (const char* source : {"127.0.0.1", "127.0.0.3"}) {
      // Stays within the per-address cap, so every connection is closed for its bad length and not
      // by the cap.
      for (int i = 0; i < kMaxUnauthenticatedPerAddress; ++i) {
        int fd = RawConnection(source);
        SendBadLength(fd);
        batch.push_back(fd);
      }
    }
    for (int fd : batch) {
      // Each connection must be closed before the next batch, so batches never pile up against the
      // cap.
      EXPECT_TRUE(WaitClosed(fd, 3000));
      ::close(fd);
      ++frames;
    }
    // Stops after the first failing batch instead of repeating the same failures until time runs
    // out.
    ASSERT_FALSE(HasFailure());
  }
  // With 200 frames, the 8 KiB bound below would leave under 41 bytes per record, too little for
  // one each.
  ASSERT_GE(frames, 200) << "enough bad frames to have flooded the log one record each";
  const size_t grown = test::ReadFile(product_log_).size() - before;
  // 8u * 1024 is 8192 bytes of growth allowed for the whole run.
  EXPECT_LT(grown, 8u * 1024) << frames << " bad frames";
  // Counts are written when their interval ends, at the latest at stop.
  EXPECT_EQ(stop_(), 1);
  const std::string log = test::ReadFile(product_log_);
  // One count record for each source address.
  EXPECT_NE(log.find("more records of site 30014 from 127.0.0.1 within"), std::string::npos) << log;
  EXPECT_NE(log.find("more records of site 30014 from 127.0.0.3 within"), std::string::npos) << log;
  // Restarts so that TearDown's stop still returns 1.
  ASSERT_EQ(start_(&args_), 1);
}

TEST_F(ModuleTest, FullProductLogRollsOver) {
  // Sets the product log's size limit to 1, which the line's comment takes as 1 KB.
  ASSERT_EQ(RegWriteDword(kProductKey, "MaxSinglePrdtLogFileSize", 1), 1);  // 1 KB
  const std::string full(1500, 'x');
  // 1500 bytes already exceed the 1 KB limit, so the next record cannot go into this file.
  ASSERT_TRUE(test::WriteFile(product_log_, full));
  int fd = RawConnection();
  // Provokes one product-log record through a bad length.
  SendBadLength(fd);
  EXPECT_TRUE(WaitClosed(fd, 3000));
  ::close(fd);
  // The full file must stay byte for byte as it was written.
  EXPECT_EQ(test::ReadFile(product_log_), full) << "nothing more goes into a full log";
  const auto logs = ProductLogsIn(root_.Host("opt/NBWSS3/PS/Product_Log"));
  ASSERT_EQ(logs.size(), 2u);
  // Picks whichever file is not the old one, independent of sort order.
  const std::string& next = logs[0] == product_log_ ? logs[1] : logs[0];
  EXPECT_NE(test::ReadFile(next).find("outside 0..65536"), std::string::npos) << "the record starts a new one";
}

// 64 logged-in connections fill the server; one more must be closed.
TEST_F(ModuleTest, ConnectionCountIsBounded) {
  std::vector<MgmtClient> held(64);
  for (auto& c : held) LoginAdmin(&c);
  MgmtClient extra;
  Connect(&extra);
  EXPECT_TRUE(WaitClosed(extra.fd(), 3000)) << "the 65th connection is refused";
  // Dropping the last client frees its slot for the next connection.
  held.pop_back();  // one slot frees up
  // Gives the server time to see that slot freed before a new client connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ExpectStillServing();
}

// Request 9000 reaches TestCallback, which echoes what it was given, so every reply value here
// traces back to a value set below.
TEST_F(ModuleTest, ServiceRequestCarriesSlotsAndTheLoggedInAccount) {
  MgmtClient c;
  LoginAs(&c, "user", kUserPassword, kLoginUser);
  ServiceRequest req(9000);
  // The callback's "account=user" reply shows that the logged-in account replaces this value.
  req.SetText(kWordAccount, "admin");  // a claim the module must not pass on
  req.SetWord(13, 41);
  req.SetKind(17, kSlotKindText);
  req.SetKind(18, kSlotKindList);
  req.SetKind(19, kSlotKindText);
  req.SetBlockText(19, "input text");
  int result = 0;
  ASSERT_EQ(c.Request(&req, &result), 1) << c.error();
  EXPECT_EQ(result, 1);
  // The callback writes word 13 plus one: 41 + 1 = 42.
  EXPECT_EQ(req.Word(14), 42u);
  // The length of "input text", which is 10.
  EXPECT_EQ(req.Word(15), 10u);
  // Text slot 17 carries the callback's reply back to the client.
  EXPECT_STREQ(req.BlockText(17), "account=user");
  ASSERT_NE(req.Block(18), nullptr);
  // Checks five bytes: the three the callback sent, then two zero bytes.
  EXPECT_EQ(std::memcmp(req.Block(18), "x\0y\0\0", 5), 0);

  // Code 1234 reaches TestCallback's default case, which returns 0.
  ServiceRequest unknown(1234);
  unknown.SetWord(13, 5);
  ASSERT_EQ(c.Request(&unknown, &result), 1);
  EXPECT_EQ(result, 0);
  // On a failed request the client's word 13 keeps the 5 it was given.
  EXPECT_EQ(unknown.Word(13), 5u) << "a failed request returns no words";

  // A malformed record is answered with 0 and the connection goes on.
  ArchiveWriter bad;
  // Only the handler index and the code are sent; the rest of the record is missing.
  bad.Int(kHandlerServiceRequest);
  bad.UInt(9000);
  ASSERT_EQ(c.Send(bad), 1);
  std::vector<uint8_t> body;
  ASSERT_EQ(c.Receive(&body), 1);
  // The reply is four zero bytes, a result of 0.
  EXPECT_EQ(body, (std::vector<uint8_t>{0, 0, 0, 0}));
  std::string addr;
  EXPECT_EQ(c.PeerAddress(&addr), 1);
}

// Files written through root_.Host("srv/...") are what the module sees under /srv, so each handler
// can be checked on disk.
TEST_F(ModuleTest, FileHandlers) {
  std::string dir = root_.Host("srv/files");
  // A fixed seed keeps big.bin's content the same on every run.
  std::mt19937 rng(7);
  // 307217 bytes: 17 bytes past a whole number of KiB.
  std::string big(300 * 1024 + 17, '\0');
  for (auto& ch : big) ch = static_cast<char>(rng());
  ASSERT_TRUE(test::WriteFile(dir + "/big.bin", big));
  ASSERT_TRUE(test::WriteFile(dir + "/sub/small.txt", "hello"));
  ASSERT_TRUE(test::WriteFile(dir + "/empty.log", ""));

  MgmtClient c;
  LoginAdmin(&c);

  FolderListing listing;
  ASSERT_EQ(c.List("/srv/files", &listing), 1);
  // Listing is not recursive: small.txt sits under "sub" and is not among the files.
  EXPECT_EQ(listing.folders, std::vector<std::string>{"sub"});
  EXPECT_EQ(listing.files, (std::vector<std::string>{"big.bin", "empty.log"}));
  EXPECT_EQ(c.List("/srv/missing", &listing), 0);
  ASSERT_EQ(c.List("", &listing), 1);
  ASSERT_FALSE(listing.folders.empty());
  // Listing "" gives the mount points, with the folder and file lists the same length.
  EXPECT_EQ(listing.folders.size(), listing.files.size()) << "one kind per mount point";
  EXPECT_NE(std::find(listing.folders.begin(), listing.folders.end(), "/"), listing.folders.end());

  double size = 0;
  int32_t files = 0, folders = 0;
  double mtime = 0;
  ASSERT_EQ(c.Size("/srv/files", &size, &files, &folders, &mtime), 1);
  // Size sums the whole tree: the big file plus the 5 bytes of "hello".
  EXPECT_EQ(size, double(big.size() + 5));
  // Counts files recursively: big.bin, empty.log and sub/small.txt.
  EXPECT_EQ(files, 3);
  EXPECT_EQ(folders, 1);
  // mtime is a day count, so any recent date is above 40000.
  EXPECT_GT(mtime, 40000.0);
  // A drive-letter path with backslashes resolves to the same file as /srv/files/big.bin.
  ASSERT_EQ(c.Size("C:\\srv\\files\\big.bin", &size), 1) << "Windows form resolves too";
  EXPECT_EQ(size, double(big.size()));

  std::string local = root_.Host("local");
  std::filesystem::create_directories(local);
  int64_t got = 0;
  // Downloading a folder recreates it by its last name, "files", inside `local`.
  ASSERT_EQ(c.Download({"/srv/files"}, local, &got), 1) << c.error();
  // The byte count covers the whole tree; the empty file adds nothing.
  EXPECT_EQ(got, int64_t(big.size() + 5));
  EXPECT_EQ(test::ReadFile(local + "/files/big.bin"), big);
  EXPECT_EQ(test::ReadFile(local + "/files/sub/small.txt"), "hello");
  EXPECT_TRUE(std::filesystem::exists(local + "/files/empty.log"));

  // The uploaded folder keeps its name, "sub", under the target.
  ASSERT_EQ(c.Upload({local + "/files/sub"}, "/srv/up"), 1) << c.error();
  EXPECT_EQ(test::ReadFile(root_.Host("srv/up/sub/small.txt")), "hello");
  // Creates the missing /srv/new on the way to deep.
  ASSERT_EQ(c.MakeFolder("/srv/new/deep"), 1);
  EXPECT_TRUE(std::filesystem::is_directory(root_.Host("srv/new/deep")));
  // For a rename the second argument is only the new name, kept in the same folder.
  ASSERT_EQ(c.FileOperation(kFileRename, {"/srv/up/sub/small.txt"}, "renamed.txt"), 1);
  EXPECT_TRUE(std::filesystem::exists(root_.Host("srv/up/sub/renamed.txt")));
  // Copy places the source folder inside the target: /srv/new/sub.
  ASSERT_EQ(c.FileOperation(kFileCopy, {"/srv/up/sub"}, "/srv/new"), 1);
  EXPECT_EQ(test::ReadFile(root_.Host("srv/new/sub/renamed.txt")), "hello");
  // A second copy onto an existing /srv/new/sub is refused.
  EXPECT_EQ(c.FileOperation(kFileCopy, {"/srv/up/sub"}, "/srv/new"), 0) << "no overwrite";
  // Move places the folder inside /srv and removes it from /srv/new.
  ASSERT_EQ(c.FileOperation(kFileMove, {"/srv/new/sub"}, "/srv"), 1);
  EXPECT_FALSE(std::filesystem::exists(root_.Host("srv/new/sub")));
  EXPECT_EQ(test::ReadFile(root_.Host("srv/sub/renamed.txt")), "hello");

  ASSERT_EQ(c.Delete("/srv/files/big.bin"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir + "/big.bin"));
  // Deletes the folder and everything still in it.
  ASSERT_EQ(c.Delete("/srv/files"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir));
  // A path that no longer exists gives 0.
  EXPECT_EQ(c.Delete("/srv/files"), 0);
  EXPECT_EQ(c.Delete("/"), 0) << "the root is never deleted";
}

// An upload item whose name climbs out of the target folder must not be written, and an upload
// bigger than the disk is refused.
TEST_F(ModuleTest, UploadNamesCannotLeaveTheFolder) {
  MgmtClient c;
  LoginAdmin(&c);
  // Starts the upload: handler, target folder, then the announced total size of 10.
  ArchiveWriter start(true);
  start.Int(kHandlerUpload);
  start.String("/srv/in");
  start.Double(10);
  ASSERT_EQ(c.Send(start), 1);
  std::vector<uint8_t> body;
  ASSERT_EQ(c.Receive(&body), 1);
  // An item named "../escaped.txt", which resolves outside /srv/in.
  ArchiveWriter item(true);
  item.Int(1);
  item.String("../escaped.txt");
  item.Int(3);
  ASSERT_EQ(c.Send(item), 1);
  ArchiveWriter data;
  // The three data bytes sent raw, with no framing of their own.
  data.Raw("abc", 3);
  ASSERT_EQ(c.Send(data), 1);
  ArchiveWriter end;
  // 0 where an item would start ends the upload.
  end.Int(0);
  ASSERT_EQ(c.Send(end), 1);
  ASSERT_EQ(c.Receive(&body), 1);
  // The upload as a whole reports 0.
  EXPECT_EQ(body, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(root_.Host("srv/escaped.txt")));

  // More than the disk holds is refused before any byte is sent.
  ArchiveWriter huge(true);
  // 1e18 bytes is far more than any disk holds, so the upload is refused at the start.
  huge.Int(kHandlerUpload);
  huge.String("/srv/in");
  huge.Double(1e18);
  ASSERT_EQ(c.Send(huge), 1);
  ASSERT_EQ(c.Receive(&body), 1);
  EXPECT_EQ(body, (std::vector<uint8_t>{0, 0, 0, 0}));
  std::string addr;
  EXPECT_EQ(c.PeerAddress(&addr), 1);
}

// The "user" account's rights name Global, whose policy log folder is /srv/logs, and that folder
// is the only place it may list.
TEST_F(ModuleTest, UserAccountsMayReadButNotChangeFiles) {
  ASSERT_TRUE(test::WriteFile(root_.Host("srv/keep.txt"), "keep"));
  ASSERT_TRUE(test::WriteFile(root_.Host("srv/logs/Mgmt_a.log"), "line"));
  MgmtClient c;
  LoginAs(&c, "user", kUserPassword, kLoginUser);
  FolderListing listing;
  // The log folder comes from the callback's rights and policy answers.
  ASSERT_EQ(c.List("/srv/logs", &listing), 1) << "its policy's log folder";
  EXPECT_EQ(listing.files, std::vector<std::string>{"Mgmt_a.log"});
  EXPECT_EQ(c.List("/srv", &listing), 0) << "nothing else";
  EXPECT_EQ(c.List("", &listing), 0) << "nor the mount points";
  // Reading the log folder does not allow deleting in it.
  EXPECT_EQ(c.Delete("/srv/logs/Mgmt_a.log"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_.Host("srv/logs/Mgmt_a.log")));
  EXPECT_EQ(c.Delete("/srv/keep.txt"), 0);
  EXPECT_EQ(c.MakeFolder("/srv/x"), 0);
  EXPECT_TRUE(std::filesystem::exists(root_.Host("srv/keep.txt")));
  EXPECT_FALSE(std::filesystem::exists(root_.Host("srv/x")));
  // The send of the shell request succeeds; the refusal shows as the server closing the
  // connection.
  ASSERT_EQ(c.StartShell(), 1);
  EXPECT_TRUE(ClosedByServer(&c)) << "no shell for user accounts";
}

// Shell output arrives as string pieces in separate messages, so the test collects them until
// pwd's line appears.
TEST_F(ModuleTest, ShellRunsCommandsInTheModuleFolder) {
  MgmtClient c;
  LoginAdmin(&c);
  ASSERT_EQ(c.StartShell(), 1);
  // Shell arithmetic turns $((6*7)) into 42, and pwd prints the working folder.
  ASSERT_EQ(c.ShellSend("echo marker-$((6*7)); pwd"), 1);
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<uint8_t> body;
  // Output may be split over any number of messages; waits up to 10 s for the line ending in
  // "/service".
  while (output.find("/service\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(c.Receive(&body), 1) << c.error() << " output so far: " << output;
    ArchiveReader in(body);
    std::string piece;
    ASSERT_TRUE(in.String(&piece));
    output += piece;
  }
  EXPECT_NE(output.find("marker-42"), std::string::npos) << output;
  // canonical resolves symbolic links, so the folder can be compared with what pwd printed.
  std::string dir = std::filesystem::canonical(NB_BINARY_DIR "/service").string();
  EXPECT_NE(output.find(dir + "\n"), std::string::npos) << output;
  ASSERT_EQ(c.ShellSend("exit"), 1);
  // The shell's last output (its prompt) may still come; then the end.
  int messages = 0;
  // Drains what the shell still sends after exit, at most 100 messages, until a receive fails.
  while (c.Receive(&body) == 1 && ++messages < 100) {
  }
  // The receive that ended the loop failed because the server closed the connection, not on a
  // time-out.
  EXPECT_NE(c.error().find("closed"), std::string::npos) << c.error();
}

}  // namespace
}  // namespace nb::netmod
