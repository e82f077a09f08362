/*
 * Tests three process helpers under a temporary machine root. MakeUniqueTempFile creates an empty
 * file named by a 16-hex-digit clock reading and takes a new reading when the name is taken.
 * SplitCommandLine splits a command line on blanks and quotes. RunProgram starts a program found
 * under the machine root without waiting for it. A clock function can be passed to
 * MakeUniqueTempFile, so a name collision can be reproduced.
 */
#include "common/process.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace nb {
namespace {

TEST(MakeUniqueTempFile, NamesFromTheFileTimeAndNeverReused) {
  test::TempRoot root;
  std::string a, b;
  ASSERT_EQ(MakeUniqueTempFile(root.path(), &a), 1);
  // The folder without its trailing slash must give the same form of name, so the separator is
  // added when missing.
  ASSERT_EQ(MakeUniqueTempFile(root.path().substr(0, root.path().size() - 1), &b), 1);
  EXPECT_NE(a, b);
  // Dots in the root path are escaped so they match only themselves in the pattern.
  const std::regex name(std::regex_replace(root.path(), std::regex(R"([.])"), R"(\.)") +
                        "[0-9a-f]{16}\\.tmp");
  EXPECT_TRUE(std::regex_match(a, name)) << a;
  EXPECT_TRUE(std::regex_match(b, name)) << b;
  EXPECT_EQ(std::filesystem::file_size(a), 0u);
  EXPECT_EQ(std::filesystem::file_size(b), 0u);

  std::string c;
  // A folder that does not exist fails with 0 rather than being created.
  EXPECT_EQ(MakeUniqueTempFile(root.path() + "missing/", &c), 0);
}

// A clock that stands still for its first two readings, as a coarse system
// clock does within one tick.
uint64_t g_tick = 0;
// The first two readings are equal and every later one is one higher. The first call uses reading
// 1; the second call finds reading 2's name taken, waits and uses reading 3.
uint64_t CoarseClock() { return g_tick++ < 2 ? 0x01d0000012345678ull : 0x01d0000012345679ull; }

TEST(MakeUniqueTempFile, ATakenNameWaitsAndTakesANewTime) {
  test::TempRoot root;
  std::string first, second;
  ASSERT_EQ(MakeUniqueTempFile(root.path(), &first, CoarseClock), 1);
  EXPECT_EQ(first, root.path() + "01d0000012345678.tmp");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(MakeUniqueTempFile(root.path(), &second, CoarseClock), 1);
  // The wait before the new reading lasts at least 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(second, root.path() + "01d0000012345679.tmp");
}

TEST(SplitCommandLine, BlanksAndQuotes) {
  struct Case {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"/s /q \"C:\\Program Files\\x\"", {"/s", "/q", "C:\\Program Files\\x"}},
      {"\"say \"\"hi\"\"\" x\"y z\"", {"say \"hi\"", "xy z"}},
      {"\"\"", {""}},
  };
  // Quotes group blanks into one argument and are removed. Inside quotes a doubled quote gives one
  // literal quote, and pieces next to each other join, so x"y z" becomes xy z; an empty quoted
  // pair is one empty argument.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitCommandLine(c.text), c.args);
  }
  // A null line gives no arguments.
  EXPECT_TRUE(SplitCommandLine(nullptr).empty());
}

TEST(RunProgram, FindsBareNamesInTheSystemFoldersAndDoesNotWait) {
  test::TempRoot root;
  const std::string script = root.Host("bin/nbecho");
  // The script sleeps a second before writing, then moves its output into place, so the polling
  // below never reads a half-written file.
  ASSERT_TRUE(test::WriteFile(script,
                              "#!/bin/sh\nsleep 1\nfor a in \"$@\"; do echo \"[$a]\"; done > \"$NBWSS3_ROOT/o.tmp\"\n"
                              "mv \"$NBWSS3_ROOT/o.tmp\" \"$NBWSS3_ROOT/out.txt\"\n"));
  ::chmod(script.c_str(), 0755);
  const std::string out = root.Host("out.txt");

  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  // The bare name is found in the root's bin folder; returning within 500 ms, inside the script's
  // sleep, shows the call does not wait.
  ASSERT_EQ(RunProgram("nbecho", "one \"two words\"", &pid), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(std::filesystem::exists(out));  // still sleeping: not waited for
  for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(test::ReadFile(out), "[one]\n[two words]\n");

  // A path is resolved under the machine root as well.
  std::remove(out.c_str());
  // Null arguments run the script with none, so the output file appears but is empty.
  ASSERT_EQ(RunProgram("/bin/nbecho", nullptr), 1);
  for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(test::ReadFile(out), "");
  EXPECT_TRUE(std::filesystem::exists(out));

  // A missing program fails with 0, both by bare name and by path.
  EXPECT_EQ(RunProgram("nb-no-such-program", ""), 0);
  EXPECT_EQ(RunProgram("/bin/nb-no-such-program", ""), 0);
}

}  // namespace
}  // namespace nb
