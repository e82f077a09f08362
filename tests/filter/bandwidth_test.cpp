// The bandwidth limit's per-client table, driven with a chosen clock, and
// the check's exemptions over a policy loaded by the real loader.
#include <cstring>
#include <string>
#include <vector>

#include "filter/check_bandwidth.h"
#include "tests/filter/check_fixture.h"

namespace nb::test {

using policy::BandwidthPolicy;
using policy::kBandwidthUrlMax;

using namespace nb::filter;

namespace {

constexpr uint32_t kIpA = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kIpB = 0x0A000002;  // 10.0.0.2

class BandwidthTest : public CheckTest {
 protected:
  // Limits: 8 KB/s for everything, 4 KB/s under /download/.
  void LoadLimits() {
    SetDw("Bandwidth", "Flag", 1);
    SetMulti("Bandwidth", "LimitBandwidth_MB", {"8|/", "4|/download/"});
    Load();
    table_ = &state_->bandwidth;
  }
  const BandwidthPolicy& Sec() { return rec_->bandwidth.rec; }
  int Account(uint32_t ip, const char* url, uint32_t chunk, uint32_t now) {
    delay_ = 0;
    return AccountBandwidth(Sec(), table_, ip, url, chunk, now, &delay_);
  }
  BandwidthTable* table_ = nullptr;
  uint32_t delay_ = 0;
};

TEST_F(BandwidthTest, LoaderGivesBytesPerSecond) {
  LoadLimits();
  ASSERT_EQ(Sec().limits.count, 2u);
  EXPECT_EQ(Sec().limits.entries[0].number, 8192);
  EXPECT_EQ(Sec().limits.entries[1].number, 4096);
}

// One client's window: chunks pass until a limit would be exceeded, then the
// check asks to be called again just after the window ends, and the next
// window starts from zero.
TEST_F(BandwidthTest, WindowFillsThenAsksForTheRestOfTheWindow) {
  LoadLimits();
  const uint32_t t0 = 5000;
  EXPECT_EQ(Account(kIpA, "/a.bin", 4096, t0), 1);
  EXPECT_EQ(Account(kIpA, "/a.bin", 4096, t0 + 10), 1);  // exactly 8192: allowed
  EXPECT_EQ(Account(kIpA, "/a.bin", 1, t0 + 300), 2);    // over the limit
  EXPECT_EQ(delay_, 701u);                               // window ends after t0 + 1000
  EXPECT_EQ(Account(kIpA, "/a.bin", 1, t0 + 1000), 2);   // not yet more than a window old
  EXPECT_EQ(delay_, 1u);
  EXPECT_EQ(Account(kIpA, "/a.bin", 4096, t0 + 1001), 1);
  EXPECT_EQ(table_->slots[0].bytes, 4096u);
  EXPECT_EQ(table_->slots[0].window_start, t0 + 1001);
}

// Every matching entry counts: /download/ is held by its own 4 KB limit
// although "/" would still allow the chunk; the path prefix ignores case.
TEST_F(BandwidthTest, EveryMatchingLimitApplies) {
  LoadLimits();
  struct Case {
    const char* url;
    uint32_t second_chunk;
    int verdict;
  } cases[] = {
      {"/download/x.zip", 1, 2},
      {"/DOWNLOAD/x.zip", 1, 2},
      {"/other/x.zip", 4096, 1},
      {"/other/x.zip", 4097, 2},
  };
  uint32_t now = 100000;
  for (const Case& c : cases) {
    now += 5000;  // a fresh window for each case
    EXPECT_EQ(Account(kIpA, c.url, 4096, now), 1) << c.url;
    EXPECT_EQ(Account(kIpA, c.url, c.second_chunk, now + 1), c.verdict) << c.url << " " << c.second_chunk;
  }
}

// A chunk larger than every limit never fits a window; it goes out as the
// first chunk of a fresh window and the client then waits out that window.
TEST_F(BandwidthTest, OversizedChunkGoesOutAtAFreshWindow) {
  LoadLimits();
  const uint32_t t0 = 7000;
  EXPECT_EQ(Account(kIpA, "/big", 100, t0), 1);
  EXPECT_EQ(Account(kIpA, "/big", 65536, t0 + 5), 2);
  EXPECT_EQ(Account(kIpA, "/big", 65536, t0 + 5 + delay_), 1);  // fresh window: sent
  const uint32_t t1 = t0 + 5 + 996;
  EXPECT_EQ(Account(kIpA, "/big", 10, t1 + 100), 2);            // that window is used up
  EXPECT_EQ(delay_, 1000u - 100 + 1);
}

// Clients are counted apart: one client held back does not hold another.
TEST_F(BandwidthTest, ClientsAreCountedApart) {
  LoadLimits();
  EXPECT_EQ(Account(kIpA, "/f", 8192, 1000), 1);
  EXPECT_EQ(Account(kIpA, "/f", 1, 1001), 2);
  EXPECT_EQ(Account(kIpB, "/f", 8192, 1002), 1);
  EXPECT_EQ(table_->slot_count, 2u);
}

// Republishing the limits (a new load stamp) clears every client's count.
TEST_F(BandwidthTest, NewLoadStampClearsTheTable) {
  LoadLimits();
  EXPECT_EQ(Account(kIpA, "/f", 8192, 1000), 1);
  EXPECT_EQ(Account(kIpA, "/f", 1, 1001), 2);
  rec_->bandwidth.rec.limits.load_time += 1;
  EXPECT_EQ(Account(kIpA, "/f", 1, 1002), 1);
  EXPECT_EQ(table_->slot_count, 1u);
}

// A full table of clients in their current window lets a new client pass
// unaccounted; once a slot's window has ended, the new client takes it.
TEST_F(BandwidthTest, FullTable) {
  LoadLimits();
  const uint32_t t0 = 50000;
  for (uint32_t i = 0; i < kBandwidthSlots; ++i) ASSERT_EQ(Account(0x0B000000 + i, "/f", 10, t0 + i / 2), 1);
  ASSERT_EQ(table_->slot_count, kBandwidthSlots);
  EXPECT_EQ(Account(kIpA, "/f", 8192, t0 + 600), 1);
  EXPECT_EQ(Account(kIpA, "/f", 8192, t0 + 601), 1);  // untracked: never held
  // Slot 0 (window from t0) is the oldest stale one after t0 + 1000.
  EXPECT_EQ(Account(kIpA, "/f", 8192, t0 + 1001), 1);
  EXPECT_EQ(table_->slots[0].address, kIpA);
  EXPECT_EQ(Account(kIpA, "/f", 1, t0 + 1002), 2);
  EXPECT_EQ(table_->slot_count, kBandwidthSlots);
}

// More than 16 limits is damage: reported, answered as failure.
TEST_F(BandwidthTest, DamagedLimitCountFails) {
  LoadLimits();
  rec_->bandwidth.rec.limits.count = kBandwidthUrlMax + 1;
  EXPECT_EQ(Account(kIpA, "/f", 1, 1000), 0);
}

// The check itself: the chunk length from the raw-data notification, the
// delay in the context, and the exempt addresses and paths.
TEST_F(BandwidthTest, CheckUsesChunkAndExemptions) {
  SetDw("Bandwidth", "Flag", 1);
  SetMulti("Bandwidth", "LimitBandwidth_MB", {"4|/"});
  SetDw("Bandwidth", "BD_AllowExceptionIP", 1);
  SetSz("Bandwidth", "BD_ExceptionIP_MB", "10.9.9.9,10.8.*,");
  SetDw("Bandwidth", "BD_AllowExceptionURL", 1);
  SetMulti("Bandwidth", "BD_ExceptionURL_MB", {"/free/"});
  Load();
  struct Case {
    const char* ip;
    const char* url;
    int second;  // verdict for the second 4 KB chunk
  } cases[] = {
      {"10.0.0.7", "/paid/f", kVerdictPass},  // too fast
      {"10.9.9.9", "/paid/f", kVerdictGoOn},  // exempt address
      {"10.8.1.2", "/paid/f", kVerdictGoOn},  // exempt pattern
      {"10.0.0.8", "/FREE/f", kVerdictGoOn},  // exempt path, any case
  };
  for (const Case& c : cases) {
    FakeRequest r;
    RequestContext ctx = Ctx(r, "GET", c.url, c.ip);
    std::vector<char> data(4096, 'x');
    HTTP_FILTER_RAW_DATA raw{data.data(), 4096, 4096, 0};
    ctx.notification_type = SF_NOTIFY_SEND_RAW_DATA;
    ctx.notification = &raw;
    EXPECT_EQ(CheckBandwidth(&ctx), kVerdictGoOn) << c.ip << c.url;
    EXPECT_EQ(CheckBandwidth(&ctx), c.second) << c.ip << c.url;
    if (c.second == kVerdictPass) {
      EXPECT_GE(ctx.throttle_delay_ms, 1u);
      EXPECT_LE(ctx.throttle_delay_ms, 1001u);
    }
  }
}

TEST_F(BandwidthTest, SwitchedOffPassesEverything) {
  Load();  // default: Flag 0
  FakeRequest r;
  RequestContext ctx = Ctx(r, "GET", "/f");
  std::vector<char> data(1 << 20, 'x');
  HTTP_FILTER_RAW_DATA raw{data.data(), static_cast<DWORD>(data.size()), static_cast<DWORD>(data.size()), 0};
  ctx.notification = &raw;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CheckBandwidth(&ctx), kVerdictGoOn);
}

}  // namespace
}  // namespace nb::test
