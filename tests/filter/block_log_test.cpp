// The block routine's detail lines and the block log files: real files in a
// temporary machine root, written by the real writer pool.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "filter/block.h"
#include "filter/block_log.h"
#include "support/temp_root.h"

namespace nb::filter {

using policy::PolicyRecord;
namespace {

RequestContext FilterRequest(const char* raw_url) {
  RequestContext c{};
  std::strcpy(c.client_ip_text, "10.0.0.7");
  std::strcpy(c.method, "PUT");
  c.host = "intranet";
  c.raw_url = raw_url;
  c.url = "/upload/a.txt";
  c.query = "";
  return c;
}

struct DetailCase {
  const char* name;
  BlockLine line;
  const char* extra;
  bool extension;
  const char* query;
  const char* expected;
};

TEST(BlockDetail, EveryLineFormatForFilterAndExtensionRequests) {
  const DetailCase cases[] = {
      {"ip", BlockLine::kIp, nullptr, false, "", " IP: 10.0.0.7 -> PUT intranet/upload/a.txt?x=1"},
      {"keyword", BlockLine::kKeyword, "select", false, "",
       " select , IP: 10.0.0.7 -> PUT intranet/upload/a.txt?x=1"},
      {"header name", BlockLine::kHeaderName, "Referer", false, "",
       " Too long member names: Referer , IP: 10.0.0.7 -> PUT intranet/upload/a.txt?x=1"},
      {"status", BlockLine::kStatus, "404", false, "", " 404 , IP: 10.0.0.7 -> PUT intranet/upload/a.txt?x=1"},
      {"hotlink", BlockLine::kHotlink, nullptr, false, "",
       " Hotlinking source: 10.0.0.7  -> PUT intranet/upload/a.txt?x=1"},
      // The extension shows the decoded path and adds the query only when
      // there is one.
      {"extension with query", BlockLine::kIp, nullptr, true, "a=b",
       " IP: 10.0.0.7 -> PUT intranet/upload/a.txt?a=b"},
      {"extension without query", BlockLine::kKeyword, "k", true, "",
       " k , IP: 10.0.0.7 -> PUT intranet/upload/a.txt"},
  };
  for (const DetailCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestContext ctx = FilterRequest("/upload/a.txt?x=1");
    ctx.is_extension = c.extension ? 1 : 0;
    ctx.query = c.query;
    char buf[kDetailBufferSize];
    size_t n = BuildBlockDetail(&ctx, c.line, c.extra, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), c.expected);
    EXPECT_EQ(n, std::strlen(c.expected));
  }
}

TEST(BlockDetail, LongUrlReportsTheSizeItNeeds) {
  std::string url = "/" + std::string(400, 'a');
  RequestContext ctx = FilterRequest(url.c_str());
  char small[kDetailBufferSize];
  size_t need = BuildBlockDetail(&ctx, BlockLine::kIp, nullptr, small, sizeof small);
  ASSERT_GT(need, sizeof small);
  EXPECT_EQ(std::strlen(small), sizeof small - 1) << "cut, never overrun";
  std::vector<char> big(need + 1);
  EXPECT_EQ(BuildBlockDetail(&ctx, BlockLine::kIp, nullptr, big.data(), big.size()), need);
  EXPECT_EQ(std::string(big.data()), " IP: 10.0.0.7 -> PUT intranet" + url);
}

// A policy record and a state object of the real sizes, with the block-log
// directory in the test's root.
class BlockLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    policy_ = std::make_unique<PolicyRecord>();
    object_ = std::make_unique<FilterStateObject>();
    std::memset(policy_.get(), 0, sizeof(PolicyRecord));
    std::memset(object_.get(), 0, sizeof(FilterStateObject));
    dir_ = root_.Host("logs/KTF_Log/");
    ASSERT_TRUE(test::WriteFile(dir_ + ".keep", ""));
    std::snprintf(policy_->block_log_dir, sizeof policy_->block_log_dir, "%s", dir_.c_str());
    std::strcpy(policy_->key_name, "Global");
    InitFilterStateObject(object_.get());
    state_ = &object_->global;
    ASSERT_EQ(ResetFilterState(state_, "Global", nullptr), 1);
    ASSERT_EQ(StartBlockLogWriters(4), 1);
  }
  void TearDown() override {
    CloseBlockLog(state_);
    StopBlockLogWriters(5000);
  }
  std::vector<std::string> LogFiles() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("KTF_", 0) == 0) names.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Waits (bounded) until the writers have written everything queued.
  void Drain() {
    for (int i = 0; i < 500 && PendingBlockLogWrites() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(PendingBlockLogWrites(), 0u);
  }

  test::TempRoot root_;
  std::string dir_;
  std::unique_ptr<PolicyRecord> policy_;
  std::unique_ptr<FilterStateObject> object_;
  FilterState* state_ = nullptr;
};

const std::regex kStampTab(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t)");

TEST_F(BlockLogFiles, NameHeaderAndLines) {
  policy_->block_log_limit = 1 << 20;
  ASSERT_EQ(OpenBlockLog(policy_.get(), state_), 1);
  ASSERT_EQ(WriteBlockLogLine(state_, "HTTP request method illegal!", " IP: 10.0.0.7 -> PUT intranet/upload/a.txt"), 1);
  Drain();
  auto files = LogFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(KTF_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.\d{3}\.log)")))
      << files[0];
  std::string text = test::ReadFile(dir_ + files[0]);
  ASSERT_EQ(text.rfind(kBlockLogHeader, 0), 0u) << text;
  std::string rest = text.substr(std::strlen(kBlockLogHeader));
  EXPECT_TRUE(std::regex_match(rest, std::regex(std::string(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t)") +
                                                 R"(Began to record KTF blocking logs\.\.\.\r\n)" +
                                                 R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t)" +
                                                 R"(HTTP request method illegal! IP: 10\.0\.0\.7 -> PUT intranet/upload/a\.txt\r\n)")))
      << rest;
  EXPECT_EQ(state_->log_offset, text.size()) << "the offset counts every byte written";
}

TEST_F(BlockLogFiles, ConcurrentLinesNeverOverlap) {
  policy_->block_log_limit = 1 << 24;
  ASSERT_EQ(OpenBlockLog(policy_.get(), state_), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        std::string detail = " IP: 10.0.0." + std::to_string(t) + " -> GET h/" + std::string(i % 50, 'x');
        WriteBlockLogLine(state_, "Blacklist IP !", detail.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  Drain();
  std::string text = test::ReadFile(dir_ + LogFiles().at(0));
  size_t lines = 0;
  size_t at = text.find("Began to record");
  at = text.find("\r\n", at) + 2;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(at, end - at);
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-.{18}\tBlacklist IP ! IP: 10\.0\.0\.\d -> GET h/x*)")))
        << line;
    ++lines;
    at = end + 2;
  }
  EXPECT_EQ(lines, 800u);
}

TEST_F(BlockLogFiles, RotationByReservedOffset) {
  // The header block is about 200 bytes; the limit lets two lines in, the
  // second reaching it. The next opening starts a new file.
  ASSERT_EQ(OpenBlockLog(policy_.get(), state_), 1);  // limit 0 -> 2 MB
  EXPECT_EQ(state_->log_limit, 2097152u);
  CloseBlockLog(state_);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const std::string line = " IP: 1.2.3.4 -> GET h/";
  policy_->block_log_limit = 0;
  state_->rotate_due = 1;
  ASSERT_EQ(OpenBlockLog(policy_.get(), state_), 1);
  const uint32_t header = state_->log_offset;
  const uint32_t one = 24 + 14 + static_cast<uint32_t>(line.size()) + 2;
  state_->log_limit = header + 2 * one;
  ASSERT_EQ(WriteBlockLogLine(state_, "Blacklist IP !", line.c_str()), 1);
  EXPECT_EQ(state_->rotate_due, 0u);
  ASSERT_EQ(WriteBlockLogLine(state_, "Blacklist IP !", line.c_str()), 1);
  EXPECT_EQ(state_->rotate_due, 1u) << "the line that reaches the limit sets RotateDue";
  ASSERT_EQ(WriteBlockLogLine(state_, "Blacklist IP !", line.c_str()), 1);  // still the old file
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ASSERT_EQ(OpenBlockLog(policy_.get(), state_), 1);
  EXPECT_EQ(state_->rotate_due, 0u);
  ASSERT_EQ(WriteBlockLogLine(state_, "Blacklist IP !", line.c_str()), 1);
  Drain();
  auto files = LogFiles();
  ASSERT_EQ(files.size(), 3u);
  std::string old_file = test::ReadFile(dir_ + files[1]);
  std::string new_file = test::ReadFile(dir_ + files[2]);
  EXPECT_EQ(old_file.size(), header + 3 * one);
  EXPECT_EQ(new_file.size(), header + one);
}

TEST_F(BlockLogFiles, MissingDirectoryFailsAndWritesAreRefused) {
  std::snprintf(policy_->block_log_dir, sizeof policy_->block_log_dir, "%s", root_.Host("nowhere/KTF_Log/").c_str());
  EXPECT_EQ(OpenBlockLog(policy_.get(), state_), 0);
  EXPECT_EQ(state_->log_fd, -1);
  EXPECT_EQ(WriteBlockLogLine(state_, "Blacklist IP !", " x"), 0);
  // A record the service is rewriting reads as zeros: no file lands in the
  // host's working directory.
  policy_->block_log_dir[0] = '\0';
  EXPECT_EQ(OpenBlockLog(policy_.get(), state_), 0);
  EXPECT_EQ(state_->log_fd, -1);
}

TEST_F(BlockLogFiles, ResetForAnotherPolicyClosesTheLogAndKeepsTheLocksUsable) {
  ASSERT_EQ(OpenBlockLog(policy_.get(), state_), 1);
  state_->exist_tracking.track_count = 7;
  ASSERT_EQ(ResetFilterState(state_, "Global", nullptr), 1);
  EXPECT_EQ(state_->exist_tracking.track_count, 7u) << "same name: nothing is reset";
  ASSERT_EQ(ResetFilterState(state_, "3", nullptr), 1);
  EXPECT_EQ(state_->log_fd, -1);
  EXPECT_EQ(state_->exist_tracking.track_count, 0u);
  EXPECT_STREQ(state_->policy_name, "3");
  for (pthread_mutex_t& m : state_->locks) {
    ASSERT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
  }
}

}  // namespace
}  // namespace nb::filter
