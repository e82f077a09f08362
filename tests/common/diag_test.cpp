/*
 * Checks the diagnostic writers by writing under a test::TempRoot and reading the files back:
 * ReportError in its file, heading, debug and echo modes; the size limit of the debug channel with
 * one .old file; a separate channel path per uid; and AppendToFile's failure reports and
 * whole-line appends. Output is matched with regular expressions built from the stamp patterns
 * below and literals escaped by Lit. Several tests also check that errno has the same value after
 * the call as before it. The two tests that need root plant links or files as www-data, and they
 * skip when the process is not root or that user is missing.
 */
#include "common/diag.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Year-month-day and hour:minute:second.milliseconds, with a fixed number of digits in each field.
const char kStampLineRe[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})";
// The heading form has the same fields with 年月日 and 点分秒 units, a comma after the date, and a CRLF
// at the end.
const char kHeadingRe[] = R"(\d{4}年\d{2}月\d{2}日,\d{2}点\d{2}分\d{2}\.\d{3}秒\r\n)";
const std::string kSep = "-------------------------------------------\r\n";

// Reads the channel that DebugChannelPath gives for the current process.
std::string DebugText() { return test::ReadFile(DebugChannelPath()); }

bool Matches(const std::string& text, const std::string& re) {
  // regex_match must match the whole text, so any extra output makes the check fail.
  return std::regex_match(text, std::regex(re));
}

// Escapes regex metacharacters of a literal.
std::string Lit(const std::string& s) {
  // "$&" puts back the matched character after a backslash, so "a.b" becomes "a\.b"; records
  // contain backslashes and parentheses that must match literally.
  static const std::regex meta(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, meta, R"(\$&)");
}

class ReportErrorTest : public ::testing::Test {
 protected:
  test::TempRoot root_;
  // root_ is declared before log_, so it is built first, and log_ can use its path.
  std::string log_ = root_.path() + "product.log";
};

TEST_F(ReportErrorTest, FileLineIsOneStampedLineAndKeepsErrno) {
  // errno is set before the call and checked after it, so ReportError must leave errno as it found
  // it.
  errno = EACCES;
  EXPECT_EQ(ReportError(0, kReportFileLine, log_.c_str(), "abc\r\n"), 0);
  EXPECT_EQ(errno, EACCES);
  const std::string text = test::ReadFile(log_);
  EXPECT_TRUE(Matches(text, std::string(kStampLineRe) + "\tabc\r\n")) << text;
  // The first CRLF is the last two bytes, so the text's own CRLF ends the line and no second line
  // end is added.
  EXPECT_EQ(text.find("\r\n"), text.size() - 2);  // exactly one line
}

TEST_F(ReportErrorTest, FileRecordWithAndWithoutExtraText) {
  const std::string body =
      "Error occoured at: 4242\r\nCode= 2(十进制),0x00000002(十六进制)\r\n"
      "系统提示: No such file or directory\r\n";
  errno = ENOENT;
  // With a null extra text the record has no 附加信息 line.
  ReportError(4242, kReportFileRecord, log_.c_str(), nullptr);
  EXPECT_EQ(errno, ENOENT);
  std::string text = test::ReadFile(log_);
  EXPECT_TRUE(Matches(text, Lit(kSep) + kHeadingRe + Lit(body))) << text;
  EXPECT_EQ(text.find("附加信息"), std::string::npos);

  // The file is removed so the second record is matched alone rather than after the first.
  std::remove(log_.c_str());
  errno = ENOENT;
  // The extra text appears twice in the record, tagged and separated by tabs and joined by "
  // <-----> ".
  ReportError(4242, kReportFileRecord, log_.c_str(), "SOFTWARE\\Nimbrel");
  text = test::ReadFile(log_);
  EXPECT_TRUE(Matches(text, Lit(kSep) + kHeadingRe + Lit(body) +
                                Lit("附加信息: SOFTWARE\\Nimbrel\t(MultiByte) <-----> "
                                    "SOFTWARE\\Nimbrel\t(WildChar)\r\n")))
      << text;
}

TEST_F(ReportErrorTest, HeadingModesCopyTheTextUnchanged) {
  // %s and %d are written exactly as given, not expanded as format directives.
  ReportError(7, kReportFileHeading, log_.c_str(), "free text %s %d\r\n");
  EXPECT_TRUE(Matches(test::ReadFile(log_), Lit(kSep) + kHeadingRe + Lit("free text %s %d\r\n")));

  ReportError(8, kReportDebugHeading, nullptr, "to the channel\r\n");
  const std::u16string wide = u"宽 text";
  // The wide mode reads UTF-16 text passed through a char pointer; both heading records are
  // appended to the channel in call order.
  ReportError(9, kReportDebugHeadingWide, nullptr, reinterpret_cast<const char*>(wide.c_str()));
  EXPECT_TRUE(Matches(DebugText(), Lit(kSep) + kHeadingRe + "to the channel\r\n" + Lit(kSep) +
                                       kHeadingRe + "宽 text"))
      << DebugText();
}

TEST_F(ReportErrorTest, DebugModesWriteTheFullRecordToTheChannel) {
  // The channel's directory does not exist yet: it is created.
  for (int mode : {0, 100, 77 /* unknown: not lost */}) {
    errno = EINVAL;
    // The site number 1000+mode lets each record be found afterwards, including the one for the
    // unknown mode 77.
    ReportError(static_cast<uint32_t>(1000 + mode), mode, nullptr, "x");
    EXPECT_EQ(errno, EINVAL);
  }
  const std::string text = DebugText();
  for (const char* site : {"at: 1000\r\n", "at: 1100\r\n", "at: 1077\r\n"}) {
    EXPECT_NE(text.find(site), std::string::npos) << site;
  }
  // EINVAL is 22 on Linux, which is 0x16 in hex, and its system text follows on the next line.
  EXPECT_NE(text.find("Code= 22(十进制),0x00000016(十六进制)\r\n系统提示: Invalid argument\r\n"),
            std::string::npos);
}

TEST_F(ReportErrorTest, DebugChannelIsBoundedAndKeepsOneOldFile) {
  const std::string path = DebugChannelPath();
  DebugOutput("first\n");
  // A channel file at its limit is set aside before the next write.
  ASSERT_EQ(::truncate(path.c_str(), kDebugChannelLimit), 0);
  DebugOutput("next\n");
  // After the file is set aside the channel holds only the new write, and the .old file keeps all
  // kDebugChannelLimit bytes.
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
  // With 300 characters of extra text the full record is longer than the 260-byte buffer, so 259
  // bytes remain, the last byte holding the terminator.
  EXPECT_EQ(text.size(), 259u);  // a full record does not fit the 260-byte echo buffer

  std::remove(DebugChannelPath().c_str());
  ReportError(2, kReportNotepadHeading, nullptr, "hi");
  EXPECT_TRUE(Matches(DebugText(), Lit(kSep) + kHeadingRe + "hi\r\n"));
}

TEST_F(ReportErrorTest, LongTextsAreCutToTheWorkBuffer) {
  // 100000 characters are far more than the work buffer, so the line is cut to kReportBufferSize-1
  // bytes, and its last byte is still 'q' rather than a line end.
  const std::string big(100000, 'q');
  ReportError(0, kReportFileLine, log_.c_str(), big.c_str());
  const std::string text = test::ReadFile(log_);
  EXPECT_EQ(text.size(), kReportBufferSize - 1);
  EXPECT_EQ(text.back(), 'q');
}

TEST(AppendToFile, ReportsItsFailuresToTheDebugChannelOnly) {
  test::TempRoot root;
  // Failures go only to the channel: a null path gives site 5001 with the lost text as extra
  // information, and a missing folder gives site 5003 with code 2, ENOENT, and the path.
  EXPECT_EQ(AppendToFile(nullptr, "lost text"), 0);
  const std::string missing_dir = root.path() + "no/such/dir/x.log";
  EXPECT_EQ(AppendToFile(missing_dir.c_str(), "y"), 0);
  const std::string text = DebugText();
  EXPECT_NE(text.find("Error occoured at: 5001\r\n"), std::string::npos);
  EXPECT_NE(text.find("附加信息: lost text\t"), std::string::npos);
  EXPECT_NE(text.find("Error occoured at: 5003\r\nCode= 2("), std::string::npos);
  EXPECT_NE(text.find(missing_dir), std::string::npos);
}

// A folder the worker user could write (as an older web host left root's log
// folder) lets it put a link or a file of its own where root appends. Root's
// next record must reach neither the link's target nor the worker's file.
TEST(LogOpens, APlantedLinkOrFileIsNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* pw = ::getpwnam("www-data");
  if (pw == nullptr) GTEST_SKIP() << "no www-data user";
  struct Case {
    const char* what;
    const char* plant;  // run as the worker; %T = root's target file, %L = the log's path
    bool debug_channel; // root reports to its debug channel (else AppendToFile on %L)
  } cases[] = {
      {"root's debug channel replaced by a link", "ln -sf %T %L", true},
      {"root's debug channel replaced by the worker's file", "rm -f %L && echo planted > %L", true},
      {"a product log replaced by a link", "ln -sf %T %L", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempRoot root;
    // 0755 lets www-data enter the temporary root to reach the log folder.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string target = root.Host("etc/root-only");
    ASSERT_TRUE(test::WriteFile(target, "secret\n"));
    // Only root can read or write the target, which must still hold exactly "secret\n" at the end.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    // Root has written its channel before; its folder was then handed over.
    DebugOutput("earlier\n");
    const std::string dir = ProductLogDir();
    ASSERT_EQ(::chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    const std::string log = c.debug_channel ? DebugChannelPath() : dir + "/product.log";
    std::string plant = c.plant;
    for (auto [key, value] : {std::pair<std::string, std::string>{"%T", target}, {"%L", log}}) {
      // The search goes on after the inserted value, so a key that appears inside a value is not
      // replaced again.
      for (size_t at = plant.find(key); at != std::string::npos; at = plant.find(key, at + value.size())) {
        plant.replace(at, key.size(), value);
      }
    }
    // setpriv runs the shell as www-data with no extra groups; the plant must succeed, or the
    // checks after it would prove nothing.
    ASSERT_EQ(test::RunCommand("setpriv --reuid=www-data --regid=www-data --clear-groups sh -c '" + plant + "'"), 0)
        << plant;
    if (c.debug_channel) {
      ReportError(77, kReportDebug, nullptr, "root record");
    } else {
      EXPECT_EQ(AppendToFile(log.c_str(), "root record\r\n"), 0);
    }
    EXPECT_EQ(test::ReadFile(target), "secret\n") << "root appended through the link";
    const std::string channel = DebugText();
    if (c.debug_channel) {
      // For the channel, the planted file is moved to "<name>.refused" and left untouched, the
      // move is reported, and the record goes into a new regular file owned by uid 0; lstat shows
      // it is not a link.
      EXPECT_EQ(test::ReadFile(log + ".refused").find("root record"), std::string::npos);
      EXPECT_NE(channel.find("set aside as <name>.refused"), std::string::npos) << channel;
      EXPECT_NE(channel.find("root record"), std::string::npos) << "the record is kept in root's own file";
      struct stat st {};
      ASSERT_EQ(::lstat(log.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0);
    } else {
      // For the product log, AppendToFile returns 0 and reports site 5003 with ELOOP, the error
      // the open returned at the link.
      EXPECT_NE(channel.find("Error occoured at: 5003\r\nCode= " + std::to_string(ELOOP) + "("), std::string::npos)
          << channel;
    }
  }
}

// The channel follows the effective uid, in the signal-safe writer too: a
// process that gave up root writes the folder root made for it.
TEST(DebugChannel, AProcessThatDroppedRootWritesItsOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* pw = ::getpwnam("www-data");
  if (pw == nullptr) GTEST_SKIP() << "no www-data user";
  test::TempRoot root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  // uid 0 writes debug.log in var/log/nbwss3 under the root, and any other uid writes in its own
  // uid-<n> subfolder there.
  EXPECT_EQ(DebugChannelPathFor(0), root.path() + "var/log/nbwss3/debug.log");
  const std::string own = DebugChannelPathFor(pw->pw_uid);
  EXPECT_EQ(own, root.path() + "var/log/nbwss3/uid-" + std::to_string(pw->pw_uid) + "/debug.log");
  DebugOutput("root\n");
  // Root creates the worker's folder before the fork, owned by that uid and gid with mode 0750,
  // and MakeOwnedDir returns 1.
  ASSERT_EQ(MakeOwnedDir(DebugChannelDirFor(pw->pw_uid), pw->pw_uid, pw->pw_gid, 0750), 1);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid has to come before setuid, because after giving up root the process can no longer
    // change its group; exit code 2 marks that failure for the parent.
    if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
    // The child leaves with _exit, so the test framework's exit handlers and buffered output are
    // not run twice.
    DebugOutput("worker\n");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Each uid's file holds only its own line, so the worker's write did not go into root's channel.
  EXPECT_EQ(test::ReadFile(own), "worker\n");
  EXPECT_EQ(DebugText(), "root\n");
}

TEST(AppendToFile, AppendsWithBothPathFormsAndNeverInterleaves) {
  test::TempRoot root;
  const std::string path = root.path() + "a.log";
  // AppendToFile returns 1 on success, and the write through the wide path appends to the same
  // file.
  EXPECT_EQ(AppendToFile(path.c_str(), "one\r\n"), 1);
  // Each byte becomes one UTF-16 unit, which gives the same path when the path is plain ASCII.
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
  // 4 threads times 200 lines times 302 bytes (300 letters plus CRLF) gives 241600 bytes, so no
  // line was lost.
  ASSERT_EQ(text.size(), static_cast<size_t>(kThreads * kLines * 302));
  for (size_t at = 0; at < text.size(); at += 302) {
    // In each 302-byte block the first byte other than its letter must be at offset 300, so no
    // line from another thread was written inside it.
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
    // A 10-byte buffer is too small for every format listed, so the call returns 0 and leaves an
    // empty string.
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
  // With only 8 bytes the call returns 0 and writes the size it needs as a uint32_t at the start
  // of the buffer: 25 characters plus the terminator give 26; errno keeps EPERM.
  EXPECT_EQ(FormatSystemMessage(ENOENT, small, sizeof small), 0);
  uint32_t need = 0;
  // memcpy reads the size without assuming the char array is aligned for uint32_t.
  std::memcpy(&need, small, sizeof need);
  EXPECT_EQ(need, sizeof("No such file or directory"));
  EXPECT_EQ(errno, EPERM);

  // For a code with no system text the call still returns 1 and writes the fallback text.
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
    // The channel is removed before each case, so each echo is compared alone.
    std::remove(DebugChannelPath().c_str());
    EXPECT_EQ(NotepadEcho(c.text, c.kind, c.number), 1);
    EXPECT_EQ(DebugText(), c.expected);
  }
  std::remove(DebugChannelPath().c_str());
  // Kind 4 returns 0 and writes nothing, so the channel is still empty.
  EXPECT_EQ(NotepadEcho("x", 4), 0);
  EXPECT_EQ(DebugText(), "");
}

}  // namespace
}  // namespace nb
