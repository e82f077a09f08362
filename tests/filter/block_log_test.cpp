// The block routine's detail lines and the block log files: real files in a
// temporary machine root, written by the real writer pool.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "filter/ktf_module.h"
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

// The JSON block log, parsed line by line by a real JSON parser (Python's,
// with strict UTF-8): every form of line the filter writes, with the texts a
// hostile request can put in them (quotes, backslashes, control bytes, bytes
// that are not UTF-8, an over-long URL).
TEST_F(BlockLogFiles, JsonLinesParseForEveryReasonKind) {
  policy_->block_log_limit = 1 << 22;
  ASSERT_EQ(OpenBlockLog(policy_.get(), state_), 1);
  Module().json_block_log.store(1);
  struct Case {
    const char* name;
    policy::BlockActionHeader* action;
    const char* reason;
    BlockLine line;
    const char* extra;
    std::string url;
    const char* expect;  // family, reason, matched, as Python prints them (ASCII escapes)
  };
  const std::string hostile = "/a\"b\\c\x01\t\n\x7f\xff\xc3\xa9\xed\xa0\x80z?q='1";
  const Case cases[] = {
      {"ip", &policy_->ip_access.hdr, "Blacklist IP !", BlockLine::kIp, nullptr, "/x",
       R"(["IP\\IPAccessControl", "Blacklist IP !", null])"},
      {"keyword", &policy_->url.para_url.hdr, "URL contains a banned keyword:", BlockLine::kKeyword, "sel\"ect",
       hostile, R"(["URL\\ParaURL", "URL contains a banned keyword:", "sel\"ect"])"},
      {"header name", &policy_->http.hdr, "The length of a HTTP header over limit!", BlockLine::kHeaderName,
       "X-\x02Name", "/h", R"(["HTTP", "The length of a HTTP header over limit!", "X-\u0002Name"])"},
      {"status", &policy_->response_status.hdr, "Abnormal HTTP status code:", BlockLine::kStatus, "404", "/s",
       R"(["Response\\Status", "Abnormal HTTP status code:", "404"])"},
      {"hotlink", &policy_->hotlink.hdr, "Hotlinking access!", BlockLine::kHotlink, nullptr,
       "/" + std::string(5000, 'u'), R"(["HotlinkPolicy", "Hotlinking access!", null])"},
      {"cookie", &policy_->cookies.hdr, "COOKIE contains a banned keyword:", BlockLine::kKeyword,
       "\xc0\xaf<script>", "/c", R"(["COOKIES", "COOKIE contains a banned keyword:", "\ufffd\ufffd<script>"])"},
  };
  for (const Case& c : cases) {
    c.action->enable_log = 1;
    c.action->action = policy::kActionLogOnly;  // logged, no page: needs no client
    RequestContext ctx = FilterRequest(c.url.c_str());
    ctx.policy = policy_.get();
    ctx.state = state_;
    std::strcpy(ctx.instance_id, "1");
    EXPECT_EQ(BlockRequest(&ctx, c.action, c.reason, c.line, c.extra), kBlockPasses) << c.name;
  }
  Module().json_block_log.store(0);
  Drain();
  std::vector<std::string> json_files;
  for (const std::string& f : LogFiles()) {
    if (f.ends_with(".json")) json_files.push_back(f);
  }
  ASSERT_EQ(json_files.size(), 1u);
  const std::string script =
      "import json, re, sys\n"
      "for raw in open(sys.argv[1], 'rb').read().split(b'\\n')[:-1]:\n"
      "    o = json.loads(raw.decode('utf-8', 'strict'))\n"
      "    assert re.fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d', o['time']), o['time']\n"
      "    assert (o['client'], o['site'], o['policy'], o['method'], o['host'], o['action'], o['status']) == "
      "('10.0.0.7', '1', 'Global', 'PUT', 'intranet', 'log', None), o\n"
      "    assert len(raw) < 8192\n"
      "    print(json.dumps([o['family'], o['reason'], o['matched']]))\n"
      "    print(json.dumps(o['url']))\n";
  ASSERT_TRUE(test::WriteFile(root_.Host("parse.py"), script));
  std::string out;
  ASSERT_EQ(test::RunCommand("python3 " + root_.Host("parse.py") + " " + dir_ + json_files[0] + " 2>&1", &out), 0)
      << out;
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 2 * std::size(cases)) << out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(lines[2 * i], cases[i].expect);
  }
  // Quotes, backslashes and control bytes survive as escapes; bytes that are
  // not UTF-8 (a lone 0xff, an encoded surrogate) become U+FFFD, valid UTF-8
  // stays.
  EXPECT_EQ(lines[3], R"("/a\"b\\c\u0001\t\n\u007f\ufffd\u00e9\ufffd\ufffd\ufffdz?q='1")");
  // The URL is cut to its bound.
  EXPECT_EQ(lines[9], "\"/" + std::string(2047, 'u') + "\"");
  // The text line of each block is still written beside it.
  std::string text;
  for (const std::string& f : LogFiles()) {
    if (f.ends_with(".log")) text += test::ReadFile(dir_ + f);
  }
  EXPECT_NE(text.find("Hotlinking access! Hotlinking source: 10.0.0.7"), std::string::npos);
}

// The folder budget: under a flood of lines the oldest files of the folder
// go while the file being written stays and keeps growing; what is not a
// stamped block log, a link (to a file outside the folder) and the file it
// points to are left alone.
TEST_F(BlockLogFiles, FolderBudgetRemovesTheOldestWhileTheNewestIsWritten) {
  const uint64_t budget = 64 * 1024;
  // Ten old files of 10 KB each, a minute apart, the oldest first.
  const time_t now = ::time(nullptr);
  for (int i = 0; i < 10; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "KTF_2020-01-01_00-%02d-00.000.log", i);
    ASSERT_TRUE(test::WriteFile(dir_ + name, std::string(10 * 1024, 'o')));
    struct timespec times[2] = {{now - 3600 + i * 60, 0}, {now - 3600 + i * 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + name).c_str(), times, 0), 0);
  }
  const std::string outside = root_.Host("outside/KTF_2019-01-01_00-00-00.000.log");
  ASSERT_TRUE(test::WriteFile(outside, std::string(100 * 1024, 'x')));
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "KTF_2019-01-01_00-00-00.000.log").c_str()), 0);
  ASSERT_TRUE(test::WriteFile(dir_ + "KTF_notes.log", std::string(20 * 1024, 'n')));
  struct timespec old_times[2] = {{now - 7200, 0}, {now - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "KTF_notes.log").c_str(), old_times, 0), 0);

  policy_->block_log_limit = 1 << 30;  // one file takes the whole flood
  ASSERT_EQ(OpenBlockLog(policy_.get(), state_), 1);
  Drain();
  std::string current;
  for (const std::string& f : LogFiles()) {
    if (f.rfind("KTF_20", 0) == 0 && f.rfind("KTF_2020", 0) != 0 && f.rfind("KTF_2019", 0) != 0) current = f;
  }
  ASSERT_FALSE(current.empty());
  const std::string line = " IP: 10.0.0.7 -> GET intranet/" + std::string(200, 'f');
  uint64_t last_size = 0;
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 100; ++i) ASSERT_EQ(WriteBlockLogLine(state_, "Blacklist IP !", line.c_str()), 1);
    Drain();
    ASSERT_EQ(PruneBlockLogFolders(budget), 1);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + current).c_str(), &st), 0) << "the file being written stays";
    EXPECT_GT(static_cast<uint64_t>(st.st_size), last_size) << "and keeps growing";
    last_size = static_cast<uint64_t>(st.st_size);
    // The stamped regular files stay within the budget, or only the one
    // being written is left once it alone passes it.
    uint64_t total = 0;
    std::vector<std::string> old_left;
    for (const std::string& f : LogFiles()) {
      struct stat fs {};
      if (::lstat((dir_ + f).c_str(), &fs) == 0 && S_ISREG(fs.st_mode) && f != "KTF_notes.log") {
        total += static_cast<uint64_t>(fs.st_size);
        if (f.rfind("KTF_2020", 0) == 0) old_left.push_back(f);
      }
    }
    EXPECT_TRUE(total <= budget || old_left.empty()) << total;
    // Oldest first: what is left of the old files is a run of the newest.
    if (!old_left.empty()) {
      EXPECT_EQ(old_left.back(), "KTF_2020-01-01_00-09-00.000.log");
      EXPECT_EQ(old_left.size(), static_cast<size_t>(old_left.back()[19] - old_left.front()[19] + 1));
    }
  }
  EXPECT_GT(last_size, budget) << "the flood passed the budget";
  const std::vector<std::string> left = LogFiles();
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& f) { return f.rfind("KTF_2020", 0) == 0; }))
      << "every old file went";
  struct stat st {};
  EXPECT_EQ(::lstat((dir_ + "KTF_2019-01-01_00-00-00.000.log").c_str(), &st), 0) << "the link stays";
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::ReadFile(outside).size(), 100u * 1024) << "nothing outside the folder is touched";
  EXPECT_EQ(test::ReadFile(dir_ + "KTF_notes.log").size(), 20u * 1024) << "not a stamped log";
}

}  // namespace
}  // namespace nb::filter
