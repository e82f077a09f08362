// Every program of the product answers --help, --version and an argument it
// does not know the same way, and none of them touches anything doing so:
// each runs in an empty working folder with an empty machine root, and both
// stay empty.
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace nb {
namespace {

namespace fs = std::filesystem;

struct Tool {
  const char* built;  // path in the build tree
  const char* name;   // as it names itself
};

constexpr Tool kTools[] = {
    {"tools/nbreg", "nbreg"},
    {"tools/nbsc", "nbsc"},
    {"webhost/nbsite", "nbsite"},
    {"webhost/nbiisreset", "nbiisreset"},
    {"webhost/nbwebhost", "nbwebhost"},
    {"service/KTFSSvc", "KTFSSvc"},
    {"netmodule/ktfs-cli", "ktfs-cli"},
    {"tools/ktfs-defaults", "ktfs-defaults"},
    {"tools/ktfs-dumpset", "ktfs-dumpset"},
};

class ToolArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/nbtool.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    cwd_ = scratch_ + "/cwd";
    fs::create_directory(cwd_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  struct Run {
    int status;
    std::string out, err;
  };
  Run Start(const Tool& t, const std::string& args) {
    const std::string err_file = scratch_ + "/stderr";
    Run r;
    r.status = test::RunCommand("cd '" + cwd_ + "' && " + test::BuiltProgram(t.built) + " " + args +
                                    " 2>'" + err_file + "' </dev/null",
                                &r.out);
    r.err = test::ReadFile(err_file);
    return r;
  }

  test::TempRoot root_;  // empty: nothing is installed
  std::string scratch_;
  std::string cwd_;
};

TEST_F(ToolArgsTest, HelpVersionAndUnknownArgumentsTouchNothing) {
  std::string version;
  for (const Tool& t : kTools) {
    SCOPED_TRACE(t.name);
    const Run help = Start(t, "--help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("usage:"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");

    const Run ver = Start(t, "--version");
    EXPECT_EQ(ver.status, 0) << ver.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ver.out, m, std::regex(std::string(t.name) + " ([0-9]+\\.[0-9.]+)\n")))
        << ver.out;
    if (version.empty()) version = m[1];
    EXPECT_EQ(m[1], version) << "every program has the one product version";

    for (const char* bad : {"--no-such-option", "-Q"}) {
      const Run r = Start(t, bad);
      EXPECT_EQ(r.status, 2) << bad << ": " << r.out << r.err;
      EXPECT_NE(r.err.find(std::string(t.name) + ": "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(bad), std::string::npos) << "the error names the argument: " << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::is_empty(cwd_)) << "the working folder stays empty";
    EXPECT_TRUE(fs::is_empty(root_.path())) << "the machine root stays empty";
  }
}

}  // namespace
}  // namespace nb
