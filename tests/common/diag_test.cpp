#include "common/diag.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/machine_root.h"
#include "support/temp_root.h"

namespace nb {
namespace {

const char kStampLineRe[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
const char kHeadingRe[] = R"(\d{4}年\d{2}月\d{2}日,\d{2}点\d{2}分\d{2}\.\d{3}秒\r\n)";
const std::string kSep = "-------------------------------------------\r\n";

std::string DebugText() { return test::ReadFile(DebugChannelPath()); }

bool Matches(const std::string& text, const std::string& re) {
  return std::regex_match(text, std::regex(re));
}

// Escapes regex metacharacters of a literal.
std::string Lit(const std::string& s) {
  static const std::regex meta(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, meta, R"(\$&)");
}

class ReportErrorTest : public ::testing::Test {
 protected:
  test::TempRoot root_;
  std::string log_ = root_.path() + "product.log";
};

TEST_F(ReportErrorTest, FileLineIsOneStampedLineAndKeepsErrno) {
  errno = EACCES;
  EXPECT_EQ(ReportError(0, kReportFileLine, log_.c_str(), "abc\r\n"), 0);
  EXPECT_EQ(errno, EACCES);
  const std::string text = test::ReadFile(log_);
  EXPECT_TRUE(Matches(text, std::string(kStampLineRe) + "\tabc\r\n")) << text;
  EXPECT_EQ(text.find("\r\n"), text.size() - 2);  // exactly one line
}

TEST_F(ReportErrorTest, FileRecordWithAndWithoutExtraText) {
  const std::string body =
      "Error occoured at: 4242\r\nCode= 2(十进制),0x00000002(十六进制)\r\n"
      "系统提示: No such file or directory\r\n";
  errno = ENOENT;
  ReportError(4242, kReportFileRecord, log_.c_str(), nullptr);
  EXPECT_EQ(errno, ENOENT);
  std::string text = test::ReadFile(log_);
  EXPECT_TRUE(Matches(text, Lit(kSep) + kHeadingRe + Lit(body))) << text;
  EXPECT_EQ(text.find("附加信息"), std::string::npos);

  std::remove(log_.c_str());
  errno = ENOENT;
  ReportError(4242, kReportFileRecord, log_.c_str(), "SOFTWARE\\Nimbrel");
  text = test::ReadFile(log_);
  EXPECT_TRUE(Matches(text, Lit(kSep) + kHeadingRe + Lit(body) +
                                Lit("附加信息: SOFTWARE\\Nimbrel\t(MultiByte) <-----> "
                                    "SOFTWARE\\Nimbrel\t(WildChar)\r\n")))
      << text;
}

TEST_F(ReportErrorTest, HeadingModesCopyTheTextUnchanged) {
  ReportError(7, kReportFileHeading, log_.c_str(), "free text %s %d\r\n");
  EXPECT_TRUE(Matches(test::ReadFile(log_), Lit(kSep) + kHeadingRe + Lit("free text %s %d\r\n")));

  ReportError(8, kReportDebugHeading, nullptr, "to the channel\r\n");
  const std::u16string wide = u"宽 text";
  ReportError(9, kReportDebugHeadingWide, nullptr, reinterpret_cast<const char*>(wide.c_str()));
  EXPECT_TRUE(Matches(DebugText(), Lit(kSep) + kHeadingRe + "to the channel\r\n" + Lit(kSep) +
                                       kHeadingRe + "宽 text"))
      << DebugText();
}

TEST_F(ReportErrorTest, DebugModesWriteTheFullRecordToTheChannel) {
  // The channel's directory does not exist yet: it is created.
  for (int mode : {0, 100, 77 /* unknown: not lost */}) {
    errno = EINVAL;
    ReportError(static_cast<uint32_t>(1000 + mode), mode, nullptr, "x");
    EXPECT_EQ(errno, EINVAL);
  }
  const std::string text = DebugText();
  for (const char* site : {"at: 1000\r\n", "at: 1100\r\n", "at: 1077\r\n"}) {
    EXPECT_NE(text.find(site), std::string::npos) << site;
  }
  EXPECT_NE(text.find("Code= 22(十进制),0x00000016(十六进制)\r\n系统提示: Invalid argument\r\n"),
            std::string::npos);
}

TEST_F(ReportErrorTest, DebugChannelIsBoundedAndKeepsOneOldFile) {
  const std::string path = DebugChannelPath();
  DebugOutput("first\n");
  // A channel file at its limit is set aside before the next write.
  ASSERT_EQ(::truncate(path.c_str(), kDebugChannelLimit), 0);
  DebugOutput("next\n");
  EXPECT_EQ(test::ReadFile(path), "next\n");
  struct stat st {};
  ASSERT_EQ(::stat((path + ".old").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kDebugChannelLimit);
  // Below the limit nothing moves.
  DebugOutput("more\n");
  EXPECT_EQ(test::ReadFile(path), "next\nmore\n");
}

TEST_F(ReportErrorTest, NotepadModesEchoTheCutText) {
  const std::string extra(300, 'e');
  ReportError(1, kReportNotepad, nullptr, extra.c_str());
  std::string text = DebugText();
  ASSERT_EQ(text.rfind("Received a message:" + kSep, 0), 0u) << text;
  EXPECT_EQ(text.size(), 259u);  // a full record does not fit the 260-byte echo buffer

  std::remove(DebugChannelPath().c_str());
  ReportError(2, kReportNotepadHeading, nullptr, "hi");
  EXPECT_TRUE(Matches(DebugText(), Lit(kSep) + kHeadingRe + "hi\r\n"));
}

TEST_F(ReportErrorTest, LongTextsAreCutToTheWorkBuffer) {
  const std::string big(100000, 'q');
  ReportError(0, kReportFileLine, log_.c_str(), big.c_str());
  const std::string text = test::ReadFile(log_);
  EXPECT_EQ(text.size(), kReportBufferSize - 1);
  EXPECT_EQ(text.back(), 'q');
}

TEST(AppendToFile, ReportsItsFailuresToTheDebugChannelOnly) {
  test::TempRoot root;
  EXPECT_EQ(AppendToFile(nullptr, "lost text"), 0);
  const std::string missing_dir = root.path() + "no/such/dir/x.log";
  EXPECT_EQ(AppendToFile(missing_dir.c_str(), "y"), 0);
  const std::string text = DebugText();
  EXPECT_NE(text.find("Error occoured at: 5001\r\n"), std::string::npos);
  EXPECT_NE(text.find("附加信息: lost text\t"), std::string::npos);
  EXPECT_NE(text.find("Error occoured at: 5003\r\nCode= 2("), std::string::npos);
  EXPECT_NE(text.find(missing_dir), std::string::npos);
}

TEST(AppendToFile, AppendsWithBothPathFormsAndNeverInterleaves) {
  test::TempRoot root;
  const std::string path = root.path() + "a.log";
  EXPECT_EQ(AppendToFile(path.c_str(), "one\r\n"), 1);
  std::u16string wide(path.begin(), path.end());
  EXPECT_EQ(AppendToFileW(wide.c_str(), "two\r\n"), 1);
  EXPECT_EQ(test::ReadFile(path), "one\r\ntwo\r\n");

  std::remove(path.c_str());
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&path, t] {
      const std::string line = std::string(300, static_cast<char>('a' + t)) + "\r\n";
      for (int i = 0; i < kLines; ++i) AppendToFile(path.c_str(), line.c_str());
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = test::ReadFile(path);
  ASSERT_EQ(text.size(), static_cast<size_t>(kThreads * kLines * 302));
  for (size_t at = 0; at < text.size(); at += 302) {
    ASSERT_EQ(text.find_first_not_of(text[at], at), at + 300) << "interleaved at " << at;
  }
}

TEST(FormatLocalTime, EveryStampFormat) {
  struct Case {
    int format;
    std::string re;
  } cases[] = {
      {kStampLine, std::string(kStampLineRe) + "\t"},
      {kStampLineEnd, std::string(kStampLineRe) + "\r\n"},
      {kStampFileName, R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.\d{3})"},
      {kStampFilePrefix, R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.\d{3}_)"},
      {kStampHeading, kHeadingRe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    char buf[64];
    ASSERT_EQ(FormatLocalTime(buf, sizeof buf, c.format), 1);
    EXPECT_TRUE(Matches(buf, c.re)) << buf;
    char small[10];
    EXPECT_EQ(FormatLocalTime(small, sizeof small, c.format), 0);
    EXPECT_STREQ(small, "");
  }
  char buf[64];
  EXPECT_EQ(FormatLocalTime(buf, sizeof buf, 5), 0);
}

TEST(FormatSystemMessage, TextNeededSizeAndFallback) {
  char buf[128];
  ASSERT_EQ(FormatSystemMessage(ENOENT, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "No such file or directory");

  char small[8];
  errno = EPERM;
  EXPECT_EQ(FormatSystemMessage(ENOENT, small, sizeof small), 0);
  uint32_t need = 0;
  std::memcpy(&need, small, sizeof need);
  EXPECT_EQ(need, sizeof("No such file or directory"));
  EXPECT_EQ(errno, EPERM);

  ASSERT_EQ(FormatSystemMessage(100000, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "Nimbrel DLL Internal Format message failed with 00000016 h.");
}

TEST(NotepadEcho, FormatsEachKindIntoTheChannel) {
  test::TempRoot root;
  const std::string long_text(400, 'L');
  struct Case {
    const char* text;
    int kind;
    uint32_t number;
    std::string expected;
  } cases[] = {
      {"hello", 0, 0, "Received a message:hello\r\n"},
      {nullptr, 1, static_cast<uint32_t>(-5), "Received a message:-5\r\n"},
      {nullptr, 2, 0xbeef, "Received a message:0000beef h\r\n"},
      {"plain", 3, 0, "plain\r\n"},
      {long_text.c_str(), 3, 0, std::string(259, 'L')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::remove(DebugChannelPath().c_str());
    EXPECT_EQ(NotepadEcho(c.text, c.kind, c.number), 1);
    EXPECT_EQ(DebugText(), c.expected);
  }
  std::remove(DebugChannelPath().c_str());
  EXPECT_EQ(NotepadEcho("x", 4), 0);
  EXPECT_EQ(DebugText(), "");
}

}  // namespace
}  // namespace nb
