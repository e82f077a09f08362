/*
 * Exercises RunGuarded, which runs a body and returns either the body's value or the given failure
 * value when the body faults. It also checks what a fault writes to the debug channel and to an
 * optional dump file. Each test builds a TempRoot first, so DebugChannelPath and Host paths point
 * into a fresh machine root. The cases cover a write through null, an integer division by zero,
 * nested guards, a stack overflow in a second thread and a fault inside the recovery itself.
 */
#include "common/guard_frame.h"

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/machine_root.h"
#include "support/temp_root.h"

namespace nb {
namespace {

// Failure value passed to every RunGuarded call; the clean bodies here return 5 or 42, so getting
// this value back shows the fault path was taken.
constexpr int kFailed = -77;

// Volatile, so the compiler cannot see that the pointer is null and fold or drop the store through
// it.
int* volatile g_null = nullptr;

// The faults are the point: keep the undefined-behaviour checker out of them.
__attribute__((no_sanitize("undefined"))) int WriteThroughNull() {
  volatile int* p = g_null;
  *p = 1;
  return 1;
}

__attribute__((no_sanitize("undefined"))) int DivideByZero() {
  // Volatile operands keep the division at run time, where a constant 10 / 0 could be folded or
  // rejected at compile time.
  volatile int zero = 0;
  volatile int n = 10;
  return n / zero;
}

// Called with 1 and counting up, it exhausts the stack long before n could turn negative; the add
// after the call stops it from becoming a loop.
int Recurse(int n) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(n);
  if (n < 0) return 0;
  return Recurse(n + 1) + pad[0];
}

std::string DebugText() { return test::ReadFile(DebugChannelPath()); }

// One dump entry: the two %s slots take the eight-digit hex user code and the expected code, and
// every register must show 8 to 16 lowercase hex digits, with CRLF line ends and blank lines
// around the entry.
const char kDumpRe[] =
    "\r\nUserDefCode=%s h\r\nExceptionCode=%s h,ExceptionFlags=00000000 h\r\n"
    "EAX=[0-9a-f]{8,16} h,EBX=[0-9a-f]{8,16} h\r\nECX=[0-9a-f]{8,16} h,EDX=[0-9a-f]{8,16} h\r\n"
    "ESI=[0-9a-f]{8,16} h,EDI=[0-9a-f]{8,16} h\r\nEBP=[0-9a-f]{8,16} h,ESP=[0-9a-f]{8,16} h\r\n"
    "FLAG=[0-9a-f]{8,16} h,EIP=[0-9a-f]{8,16} h\r\n\r\n";

// Formats kDumpRe with the two strings; the 1024-byte buffer is well above the pattern's length.
std::string DumpRe(const char* user, const char* code) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, kDumpRe, user, code);
  return buf;
}

TEST(GuardFrame, FaultsTakeTheFailurePathAndDumpToTheChannel) {
  test::TempRoot root;
  struct Case {
    uint32_t user;
    int (*body)();
    const char* code;
  } cases[] = {
      {7, WriteThroughNull, "c0000005"},
      {8, DivideByZero, "c0000094"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Removing the channel first means the text read afterwards holds only this case's dump.
    std::remove(DebugChannelPath().c_str());
    EXPECT_EQ(RunGuarded(c.user, true, c.body, kFailed), kFailed);
    char user[16];
    // The dump prints the user code as %08x, so 7 becomes 00000007.
    std::snprintf(user, sizeof user, "%08x", c.user);
    EXPECT_TRUE(std::regex_match(DebugText(), std::regex(DumpRe(user, c.code)))) << DebugText();
  }
  // The dump file is an opt-in: it is never created.
  EXPECT_FALSE(std::filesystem::exists(root.Host("__nmb_seh_dbg.txt")));
  // The same fault again in the same thread is caught again: the first
  // recovery must not leave its signal blocked.
  EXPECT_EQ(RunGuarded(9, false, WriteThroughNull, kFailed), kFailed);
  // The division fault is repeated as well, so both faults are seen to be caught a second time.
  EXPECT_EQ(RunGuarded(9, false, DivideByZero, kFailed), kFailed);
  // The guard is reusable after a recovery, and a clean body's value passes.
  EXPECT_EQ(RunGuarded(1, true, [] { return 5; }, kFailed), 5);
}

// With the dump flag set and the file present, the whole file must be one entry: a millisecond
// timestamp, a tab, then the same text the channel gets.
TEST(GuardFrame, DumpFileGetsAStampedEntryOnlyWhenItExists) {
  test::TempRoot root;
  const std::string dump_file = root.Host("__nmb_seh_dbg.txt");
  ASSERT_TRUE(test::WriteFile(dump_file, ""));
  EXPECT_EQ(RunGuarded(3, true, WriteThroughNull, kFailed), kFailed);
  const std::string re = std::string(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\t)") +
                         DumpRe("00000003", "c0000005");
  EXPECT_TRUE(std::regex_match(test::ReadFile(dump_file), std::regex(re))) << test::ReadFile(dump_file);

  // Without the dump flag nothing is written anywhere.
  std::remove(DebugChannelPath().c_str());
  ASSERT_TRUE(test::WriteFile(dump_file, ""));
  // The flag is false here, with the channel file removed and the dump file emptied.
  EXPECT_EQ(RunGuarded(4, false, WriteThroughNull, kFailed), kFailed);
  EXPECT_EQ(test::ReadFile(dump_file), "");
  EXPECT_EQ(DebugText(), "");
}

// The inner guard takes the fault, so the outer body goes on and returns 42; if the outer guard
// had recovered instead, outer would be kFailed.
TEST(GuardFrame, InnermostFrameRecoversAndOtherThreadsHaveTheirOwn) {
  test::TempRoot root;
  const int outer = RunGuarded(1, false, [] {
    const int inner = RunGuarded(2, false, WriteThroughNull, kFailed);
    return inner == kFailed ? 42 : 0;
  }, kFailed);
  EXPECT_EQ(outer, 42);

  int in_thread = 0;
  // A guard set up in a new thread must catch that thread's own fault, here a stack overflow.
  std::thread t([&in_thread] {
    in_thread = RunGuarded(9, false, [] { return Recurse(1); }, kFailed);  // stack overflow
  });
  t.join();
  EXPECT_EQ(in_thread, kFailed);
}

// Inside EXPECT_EXIT a child process installs a hook that faults during recovery; the child must
// die by SIGSEGV rather than reach exit(0).
TEST(GuardFrameDeathTest, FaultDuringRecoveryEndsTheProcess) {
  test::TempRoot root;
  EXPECT_EXIT(
      {
        SetGuardRecoveryHookForTest([] { WriteThroughNull(); });
        RunGuarded(1, true, WriteThroughNull, kFailed);
        std::exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
  // Read in the parent once the child has died: the channel must hold exactly the fixed message,
  // with no dump entry.
  EXPECT_EQ(DebugText(), "SEH内/安全地址也发生了异常...");
}

}  // namespace
}  // namespace nb
