// Proactive defence: the per-client rate limits (existing pages, pages that
// do not exist) with their tracking tables, and the per-URL hits per second,
// over policies loaded by the real loader from the default tree. The limits'
// clock is driven by the test.
#include <fstream>
#include <string>
#include <vector>

#include "common/machine_root.h"
#include "filter/block.h"
#include "filter/check_proactive.h"
#include "tests/filter/check_fixture.h"

namespace nb::test {

using namespace nb::filter;

namespace {

// The test's clock, in milliseconds, read by the checks through TestClock. Tests move it by hand,
// so 600000 below is the 600-second block.
uint32_t g_now = 0;
uint32_t TestClock() { return g_now; }

constexpr char kTooFast[] = "Access too fast!";
constexpr char kNonExist[] = "Access none-existing pages times over limit!";

class ProactiveCheckTest : public CheckTest {
 protected:
  // Each test starts from the same clock value and installs the hook after the base setup.
  // TearDown removes it with nullptr before the base teardown.
  void SetUp() override {
    CheckTest::SetUp();
    g_now = 5000000;
    SetProactiveClock(&TestClock);
  }
  void TearDown() override {
    SetProactiveClock(nullptr);
    CheckTest::TearDown();
  }

  // Defaults: BlockingTime 600 s; existing pages 100 within 3 s; pages that
  // do not exist 30 within 10 s, counted by 404 responses.
  void LoadIp() {
    SetDw("ProactiveDefence\\IP", "Flag", 1);
    Load();
  }

  // Header phase of one GET from ip. The existing-page count and any running block are applied
  // here.
  int Header(const std::string& ip, const std::string& url = "/index.html") {
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", url, ip);
    return CheckProactiveIpHeader(&ctx);
  }
  // Response phase on a fixed missing URL. For the 404 count only the status is set.
  int Response(const std::string& ip, DWORD status) {
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", "/missing.html", ip);
    ctx.notification_type = SF_NOTIFY_SEND_RESPONSE;
    r.headers.HttpStatus = status;
    return CheckProactiveIpMapping(&ctx);
  }
  // URL-map phase with a writable copy of the physical path. cbPathBuff counts the terminating
  // zero.
  int UrlMap(const std::string& ip, const std::string& physical) {
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", "/x.html", ip);
    std::string path = physical;
    HTTP_FILTER_URL_MAP map{};
    map.pszURL = "/x.html";
    map.pszPhysicalPath = path.data();
    map.cbPathBuff = static_cast<DWORD>(path.size() + 1);
    ctx.notification_type = SF_NOTIFY_URL_MAP;
    ctx.notification = &map;
    return CheckProactiveIpMapping(&ctx);
  }
  // Per-URL limit check, with the client defaulting to 10.0.0.7.
  int Url(const std::string& url, const std::string& ip = "10.0.0.7") {
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", url, ip);
    return CheckProactiveUrl(&ctx);
  }
  static std::string Line(const char* reason, const std::string& ip, const std::string& url) {
    return std::string(reason) + " IP: " + ip + " -> GET www.example.com" + url;
  }
  static std::string Ip(uint32_t n) {
    return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
           std::to_string(n & 255);
  }
};

TEST_F(ProactiveCheckTest, TheHundredAndFirstRequestWithinTheWindowIsBlockedForBlockingTime) {
  LoadIp();
  // 100 requests 29 ms apart span 2.9 s. The 101st, at 2.95 s, is still inside the 3 s window and
  // is blocked.
  for (int i = 0; i < 100; ++i) {
    g_now += 29;  // 100 requests within 2.9 s
    ASSERT_EQ(Header("10.0.0.7"), kVerdictGoOn) << "request " << i + 1;
  }
  const uint32_t blocked_at = g_now += 50;
  EXPECT_EQ(Header("10.0.0.7"), kVerdictBlock);
  EXPECT_EQ(LogLines().back(), Line(kTooFast, "10.0.0.7", "/index.html"));
  EXPECT_EQ(Header("10.0.0.8"), kVerdictGoOn) << "other clients are not affected";

  // The block lasts 600 s. It still holds at 1 s, at 60 s and at exactly 600000 ms, and ends one
  // millisecond later.
  for (uint32_t later : {1000u, 60000u, 600000u}) {
    g_now = blocked_at + later;
    EXPECT_EQ(Header("10.0.0.7"), kVerdictBlock) << later << " ms after the block";
  }
  g_now = blocked_at + 600001;
  EXPECT_EQ(Header("10.0.0.7"), kVerdictGoOn) << "the block has run out: a new window";
  // The clock does not move here. The request above counted as the first of a new window, so 99
  // more make 100 and the next one is blocked.
  for (int i = 1; i < 100; ++i) ASSERT_EQ(Header("10.0.0.7"), kVerdictGoOn) << "request " << i + 1;
  EXPECT_EQ(Header("10.0.0.7"), kVerdictBlock) << "the new window has the same limit";
}

TEST_F(ProactiveCheckTest, SlowClientsAndClientsComingBackAfterTheirWindowPass) {
  LoadIp();
  // At 40 ms apart, any 3 s window holds at most 75 requests, so all 300 pass.
  for (int i = 0; i < 300; ++i) {
    g_now += 40;  // 75 per 3 s
    ASSERT_EQ(Header("10.0.0.7"), kVerdictGoOn) << "request " << i + 1;
  }
  // Exactly at the limit within one window, then back after the window: the
  // count starts again rather than the old window counting against it.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Header("10.0.0.9"), kVerdictGoOn);
  // 3001 ms after 100 requests at one instant the window has run out, so the next request starts a
  // new count.
  g_now += 3001;
  EXPECT_EQ(Header("10.0.0.9"), kVerdictGoOn);
}

TEST_F(ProactiveCheckTest, TheThirtyFirst404WithinTenSecondsBlocksTheClient) {
  LoadIp();
  // One 404 every 300 ms puts the 30th at 9 s. The 200 responses and the header checks in between
  // count for nothing.
  for (int i = 0; i < 30; ++i) {
    g_now += 300;
    ASSERT_EQ(Response("10.0.0.7", 404), kVerdictGoOn) << "404 number " << i + 1;
    ASSERT_EQ(Response("10.0.0.7", 200), kVerdictGoOn);
    ASSERT_EQ(Header("10.0.0.7"), kVerdictGoOn) << "counted, not blocked";
  }
  // The 31st 404 comes at 9001 ms, within 10 s of the first at 300 ms, so it blocks the client.
  const uint32_t blocked_at = ++g_now;
  EXPECT_EQ(Response("10.0.0.7", 404), kVerdictBlock);
  EXPECT_EQ(LogLines().back(), Line(kNonExist, "10.0.0.7", "/missing.html"));
  // While blocked, every request of the client stops in its header phase.
  g_now = blocked_at + 300000;
  // A block from 404s stops even an existing page. Its line keeps the non-existing-pages reason
  // but shows the new URL.
  EXPECT_EQ(Header("10.0.0.7", "/exists.html"), kVerdictBlock);
  EXPECT_EQ(LogLines().back(), Line(kNonExist, "10.0.0.7", "/exists.html"));
  EXPECT_EQ(Header("10.0.0.8"), kVerdictGoOn);

  g_now = blocked_at + 600001;
  EXPECT_EQ(Header("10.0.0.7"), kVerdictGoOn) << "the block has run out";
  // After 600001 ms the 404 count starts again.
  EXPECT_EQ(Response("10.0.0.7", 404), kVerdictGoOn) << "a new window starts";
}

TEST_F(ProactiveCheckTest, CheckMethodOneCountsMappedPathsThatDoNotExist) {
  SetDw("ProactiveDefence\\IP\\AccessNonExistPage", "CheckMethod", 1);
  SetDw("ProactiveDefence\\IP\\AccessNonExistPage", "MaxAllowedAccessTimes", 2);
  LoadIp();
  // One real file under the machine root and one path that does not exist. With CheckMethod 1 the
  // mapped path is looked up on disk.
  const std::string existing = HostPath("/site/index.html");
  std::filesystem::create_directories(std::filesystem::path(existing).parent_path());
  { std::ofstream(existing) << "x"; }
  const std::string missing = HostPath("/site/none.html");

  for (int i = 0; i < 5; ++i) EXPECT_EQ(UrlMap("10.0.0.7", existing), kVerdictGoOn);
  EXPECT_EQ(Response("10.0.0.7", 404), kVerdictGoOn) << "method 1 ignores the status";
  EXPECT_EQ(UrlMap("10.0.0.7", missing), kVerdictGoOn);
  EXPECT_EQ(UrlMap("10.0.0.7", missing), kVerdictGoOn);
  // With MaxAllowedAccessTimes at 2 the third missing path blocks, and the block then applies to
  // the header phase too. Mapped paths that exist are not counted.
  EXPECT_EQ(UrlMap("10.0.0.7", missing), kVerdictBlock);
  EXPECT_EQ(Header("10.0.0.7"), kVerdictBlock);
}

TEST_F(ProactiveCheckTest, UnknownCheckMethodIsAnInternalError) {
  SetDw("ProactiveDefence\\IP\\AccessNonExistPage", "CheckMethod", 7);
  LoadIp();
  // An unknown method blocks even a 200 response.
  EXPECT_EQ(Response("10.0.0.7", 200), kVerdictBlock);
  SetDw("ProactiveDefence\\IP\\AccessNonExistPage", "Flag", 0);
  LoadIp();
  EXPECT_EQ(Response("10.0.0.7", 404), kVerdictGoOn) << "switched off: the method is not looked at";
}

TEST_F(ProactiveCheckTest, AFullTableLetsANewClientPassUntracked) {
  LoadIp();
  // Every tracking slot is filled with a different client at the same instant.
  for (uint32_t i = 0; i < kTrackSlots; ++i) ASSERT_EQ(Header(Ip(i)), kVerdictGoOn);
  ASSERT_EQ(state_->exist_tracking.track_count, kTrackSlots);

  const std::string newcomer = "192.168.1.1";
  // No slot is free and none has gone stale, so the newcomer is neither stored nor limited.
  for (int i = 0; i < 250; ++i) ASSERT_EQ(Header(newcomer), kVerdictGoOn) << "untracked, never limited";
  for (const TrackSlot& s : state_->exist_tracking.tracks) ASSERT_NE(s.address, 0xC0A80101u);

  // Once the others' windows have gone stale, the newcomer takes the oldest
  // slot and is limited like everyone else.
  g_now += 3001;
  ASSERT_EQ(Header(Ip(5)), kVerdictGoOn);  // refreshes a window: no longer the oldest
  // The newcomer now has a slot, so 100 requests pass and the 101st is blocked.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Header(newcomer), kVerdictGoOn) << "request " << i + 1;
  EXPECT_EQ(Header(newcomer), kVerdictBlock);
  EXPECT_EQ(state_->exist_tracking.track_count, kTrackSlots);
  EXPECT_EQ(state_->exist_tracking.tracks[0].address, 0xC0A80101u) << "the first stale slot was reused";
}

TEST_F(ProactiveCheckTest, BlockedClientsKeepTheirSlots) {
  LoadIp();
  for (uint32_t i = 0; i < kTrackSlots; ++i) {
    // Each client is blocked on its 101st request, so every slot ends up holding a blocked client.
    for (int n = 0; n < 101; ++n) ASSERT_EQ(Header(Ip(i)), n < 100 ? kVerdictGoOn : kVerdictBlock);
  }
  g_now += 10000;  // every window is stale, every client still blocked
  // Stale windows do not free the slots of blocked clients. The newcomer stays untracked, and the
  // first and last clients are still blocked.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(Header("192.168.1.1"), kVerdictGoOn);
  EXPECT_EQ(Header(Ip(0)), kVerdictBlock);
  EXPECT_EQ(Header(Ip(kTrackSlots - 1)), kVerdictBlock);
}

TEST_F(ProactiveCheckTest, ActiveClientsMoveIntoSlotsStaleForTenMinutes) {
  LoadIp();
  ASSERT_EQ(Header("10.0.0.1"), kVerdictGoOn);  // slot 0
  ASSERT_EQ(Header("10.0.0.2"), kVerdictGoOn);  // slot 1
  ASSERT_EQ(Header("10.0.0.3"), kVerdictGoOn);  // slot 2
  // 500 s later slot 0 is stale, but not for the 600 s a move needs.
  g_now += 500000;
  ASSERT_EQ(Header("10.0.0.3"), kVerdictGoOn);
  const TrackTable& t = state_->exist_tracking;
  EXPECT_EQ(t.tracks[2].address, 0x0A000003u) << "slot 0 is stale but not yet ten minutes old";

  g_now += 100001;
  ASSERT_EQ(Header("10.0.0.3"), kVerdictGoOn);
  EXPECT_EQ(t.tracks[0].address, 0x0A000003u) << "moved into the oldest stale slot before it";
  EXPECT_EQ(t.tracks[2].address, 0u) << "the slot it came from is emptied";
  EXPECT_EQ(t.track_count, 3u);
  // The moved slot goes on counting: 99 more requests reach the limit.
  for (int i = 0; i < 99; ++i) ASSERT_EQ(Header("10.0.0.3"), kVerdictGoOn);
  EXPECT_EQ(Header("10.0.0.3"), kVerdictBlock);

  // A new client reuses a slot stale for ten minutes instead of growing the table.
  ASSERT_EQ(Header("10.0.0.4"), kVerdictGoOn);
  EXPECT_EQ(t.track_count, 3u);
}

TEST_F(ProactiveCheckTest, SwitchesAndMissingSections) {
  Load();  // off by default
  // With the IP section off, 200 requests pass and no client is tracked.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Header("10.0.0.7"), kVerdictGoOn);
  EXPECT_EQ(state_->exist_tracking.track_count, 0u);

  // The IP section is on but its existing-page part is off, so still nothing is tracked.
  SetDw("ProactiveDefence\\IP\\AccessExistPage", "Flag", 0);
  LoadIp();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Header("10.0.0.7"), kVerdictGoOn);
  EXPECT_EQ(state_->exist_tracking.track_count, 0u);
}

TEST_F(ProactiveCheckTest, UrlLimitCountsEveryClientWithinOneSecond) {
  SetDw("ProactiveDefence\\URL", "Flag", 1);
  // Each entry is "limit|path": 500 for "/" and 10 for the search page.
  SetMulti("ProactiveDefence\\URL", "ProactiveDefence_URL_MB", {"500|/", "10|/bbs/search.asp"});
  Load();
  const std::string line = "URL access times(in one second) reached saturation! IP: 10.0.0.77 -> GET "
                           "www.example.com/BBS/Search.asp?q=2";
  const uint32_t start = g_now;
  // Ten different clients each hit the search page once within 810 ms, because the limit counts
  // all clients together.
  for (int i = 0; i < 10; ++i) {
    g_now = start + static_cast<uint32_t>(i) * 90;
    ASSERT_EQ(Url("/bbs/search.asp?q=1", Ip(static_cast<uint32_t>(i))), kVerdictGoOn) << "request " << i + 1;
    ASSERT_EQ(Url("/index.html", Ip(static_cast<uint32_t>(i))), kVerdictGoOn);
  }
  // At exactly 1000 ms the same second still holds, so the 11th hit blocks; at 1001 ms a new
  // second begins. The path matches without case and without its query, while the line shows the
  // URL as sent.
  g_now = start + 1000;
  EXPECT_EQ(Url("/BBS/Search.asp?q=2", "10.0.0.77"), kVerdictBlock);
  EXPECT_EQ(LogLines().back(), line);
  EXPECT_EQ(Url("/index.html"), kVerdictGoOn) << "other paths count only against \"/\"";
  g_now = start + 1001;
  EXPECT_EQ(Url("/bbs/search.asp"), kVerdictGoOn) << "a new second";
}

TEST_F(ProactiveCheckTest, UrlCountersRestartWhenTheSectionIsRepublished) {
  SetDw("ProactiveDefence\\URL", "Flag", 1);
  SetMulti("ProactiveDefence\\URL", "ProactiveDefence_URL_MB", {"2|/a"});
  Load();
  EXPECT_EQ(Url("/a"), kVerdictGoOn);
  EXPECT_EQ(Url("/a"), kVerdictGoOn);
  EXPECT_EQ(Url("/a"), kVerdictBlock);
  // A load time different from the one the counters were kept under resets them, so two more hits
  // pass and the third blocks again.
  rec_->proactive_url.urls.load_time += 1;  // what a republish leaves behind
  EXPECT_EQ(Url("/a"), kVerdictGoOn);
  EXPECT_EQ(Url("/a"), kVerdictGoOn);
  EXPECT_EQ(Url("/a"), kVerdictBlock);
}

}  // namespace
}  // namespace nb::test
