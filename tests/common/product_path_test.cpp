/*
 * Tests the product path helpers over a temporary machine root. PolicyKeyName turns a policy name
 * into its registry key name, and GetProductPath builds a path or key of a given kind from the
 * install folder stored in the registry. The log helpers choose, limit and roll over stamped log
 * files. The fixture stores NBKTF_InstallPath as a Linux path and creates the install and KTFS
 * folders, since InstallDir fails while the folder is missing. Log names carry a millisecond
 * stamp, so results are matched with kFileStampRe.
 */
#include "common/product_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/registry.h"
#include "support/temp_root.h"

namespace nb {
namespace {

const char kFileStampRe[] = R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.\d{3})";

// Puts a backslash before each regex metacharacter ($& is the matched character), so a literal
// path can start a pattern.
std::string Escaped(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(PolicyKeyName, MapsNamesToKeys) {
  struct Case {
    const char* name;
    int ok;
    const char* key;
  } cases[] = {
      {"Global", 1, "Global"},
      {"gLOBAL", 1, "Global"},
      {"TEMPLATE", 1, "Template"},
      {"Default Web Site_7", 1, "7"},
      {"a_b_12", 1, "12"},
      {"_7", 1, "7"},
      {"NoUnderscore", 0, ""},
      {"trailing_", 0, ""},          // would address the product root itself
      {"x_..", 0, ""},               // would leave the log directory
      {"x_a\\b", 0, ""},             // no underscore after the backslash: key "a\b"
      {"x_a/b", 0, ""},
      {"", 0, ""},
  };
  // Global and Template match case-insensitively and give their usual spelling; any other name
  // gives the text after its last underscore. That text must be non-empty and is refused when it
  // is .. or holds a slash or backslash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Preset so that a successful call is seen to overwrite it.
    std::string key = "untouched";
    EXPECT_EQ(PolicyKeyName(c.name, &key), c.ok);
    if (c.ok) {
      EXPECT_EQ(key, c.key);
    }
  }
}

class ProductPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = root_.Host("opt/NBWSS3/");
    std::filesystem::create_directories(install_ + "KTFS");
    ASSERT_EQ(RegCreateKey(kProductKey), 1);
    // Stored in Linux form; resolved under the root, it equals install_.
    ASSERT_EQ(RegWriteString(kProductKey, "NBKTF_InstallPath", "/opt/NBWSS3/"), 1);
  }
  // Creates the policy's subkey under the product key and sets its LogDirPath, which replaces that
  // policy's default log folder.
  void SetLogDirPath(const std::string& key, const std::string& value) {
    const std::string reg = std::string(kProductKey) + "\\" + key;
    ASSERT_EQ(RegCreateKey(reg), 1);
    ASSERT_EQ(RegWriteString(reg, "LogDirPath", value), 1);
  }
  test::TempRoot root_;
  std::string install_;
};

TEST_F(ProductPathTest, InstallDirKindsAndRegistryKinds) {
  struct Case {
    int kind;
    const char* name;
    const char* suffix;
    std::string expected;  // a regex
  } cases[] = {
      {kPathInstallDir, nullptr, nullptr, Escaped(install_)},
      {kPathOsDir, nullptr, nullptr, Escaped(install_ + "OS/")},
      {kPathPsDir, nullptr, nullptr, Escaped(install_ + "PS/")},
      {kPathKtfsDir, nullptr, nullptr, Escaped(install_ + "KTFS/")},
      {kPathProductLogDir, nullptr, nullptr, Escaped(install_ + "PS/Product_Log/")},
      {kPathProductLog, nullptr, nullptr,
       Escaped(install_ + "PS/Product_Log/Product_") + kFileStampRe + "\\.log"},
      {kPathProductAttention, nullptr, nullptr, Escaped(install_ + "PS/Product_Log/Product_Attention.log")},
      {kPathEula, nullptr, nullptr, Escaped(install_ + "EULA.txt")},
      {kPathServiceProgram, nullptr, nullptr, Escaped(install_ + "KTFSSvc")},
      {kPathUninstallProgram, nullptr, nullptr, Escaped(install_ + "Uninstall")},
      {kPathNetModule, nullptr, nullptr, Escaped(install_ + "KTF_MDL.so")},
      {kPathBackupHive, nullptr, nullptr, Escaped(install_ + "NBKTF.hiv")},
      {kPathFilterModule, nullptr, nullptr, Escaped(install_ + "KTFS/KTF.so")},
      {kPathTemplateHive, nullptr, nullptr, Escaped(install_ + "NBKTFTmplt.hiv")},
      {kPathPolicyKey, "Site_7", nullptr, Escaped("SOFTWARE\\Nimbrel\\NBWSS3\\7")},
      {kPathPolicyKey, "global", nullptr, Escaped("SOFTWARE\\Nimbrel\\NBWSS3\\Global")},
      {kPathPolicySubKey, "Template", "\\URL\\URLLength",
       Escaped("SOFTWARE\\Nimbrel\\NBWSS3\\Template\\URL\\URLLength")},
      {kPathAccountKey, "admin", nullptr, Escaped("SOFTWARE\\Nimbrel\\NBWSS3\\Accounts\\admin")},
      {16, nullptr, nullptr, ""},  // no debug run-time libraries here
      {9, nullptr, nullptr, ""},   // not a kind: success without a result
  };
  // Kinds 16 and 9 must succeed and match the empty pattern, which only the empty string does, so
  // the preset "stale" must be cleared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string result = "stale";
    ASSERT_EQ(GetProductPath(c.name, c.kind, &result, c.suffix), 1);
    EXPECT_TRUE(std::regex_match(result, std::regex(c.expected))) << result;
  }
  std::string result;
  // Policy and account kinds need a usable name: one without an underscore, or null, fails with 0.
  EXPECT_EQ(GetProductPath("NoUnderscore", kPathPolicyKey, &result), 0);
  EXPECT_EQ(GetProductPath(nullptr, kPathAccountKey, &result), 0);
}

TEST(InstallDir, MustBeSetAndExist) {
  test::TempRoot root;
  std::string dir;
  EXPECT_EQ(InstallDir(&dir), 0);  // no value
  ASSERT_EQ(RegCreateKey(kProductKey), 1);
  ASSERT_EQ(RegWriteString(kProductKey, "NBKTF_InstallPath", "C:\\Program Files\\NBWSS3"), 1);
  EXPECT_EQ(InstallDir(&dir), 0);  // not on disk
  std::filesystem::create_directories(root.Host("opt/NBWSS3"));
  ASSERT_EQ(InstallDir(&dir), 1);  // a Windows form is taken to its Linux form
  // The result gains a trailing slash though the stored value had none.
  EXPECT_EQ(dir, root.Host("opt/NBWSS3/"));
}

TEST_F(ProductPathTest, PolicyLogDirectories) {
  std::string dir;
  // Without LogDirPath the folder is KTFS/<key>/ under the install folder, and fetching it also
  // creates its KTF_Log subfolder.
  ASSERT_EQ(GetProductPath("Default Web Site_7", kPathPolicyLogDir, &dir), 1);
  EXPECT_EQ(dir, install_ + "KTFS/7/");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "KTF_Log"));
  ASSERT_EQ(GetPolicyLogDir("Global", &dir), 1);
  EXPECT_EQ(dir, install_ + "KTFS/Global/");

  // LogDirPath without a closing slash gets one, on every call.
  std::filesystem::create_directories(root_.Host("var/logs"));
  // Only var/logs exists beforehand, so site3 itself is created.
  SetLogDirPath("3", "/var/logs/site3");
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(GetPolicyLogDir("Shop_3", &dir), 1);
    EXPECT_EQ(dir, root_.Host("var/logs/site3/"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "KTF_Log"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The created folder gets mode 0711.
  EXPECT_EQ(st.st_mode & 0777, 0711u);

  // Parents are not created.
  SetLogDirPath("4", "C:\\deep\\er\\site4\\");
  // The drive path maps under the root to deep/er/site4; it fails while deep is missing and works
  // once deep/er exists.
  EXPECT_EQ(GetPolicyLogDir("Shop_4", &dir), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.Host("deep")));
  std::filesystem::create_directories(root_.Host("deep/er"));
  ASSERT_EQ(GetPolicyLogDir("Shop_4", &dir), 1);
  EXPECT_EQ(dir, root_.Host("deep/er/site4/"));
  EXPECT_EQ(GetPolicyLogDir("NoUnderscore", &dir), 0);
}

TEST_F(ProductPathTest, LogFileNamesAndTheirLimits) {
  // name63 is 63 characters and name64 is 64; every log kind takes the first and refuses the
  // second, and both would give key 7.
  const std::string name63 = std::string(61, 'n') + "_7";
  const std::string name64 = std::string(62, 'n') + "_7";
  const std::string dir = install_ + "KTFS/7/";
  struct Case {
    int kind;
    std::string re;
  } cases[] = {
      {kPathErrorLog, Escaped(dir + "Error_") + kFileStampRe + "\\.log"},
      {kPathMgmtLog, Escaped(dir + "Mgmt_") + kFileStampRe + "\\.log"},
      {kPathBlockLogDir, Escaped(dir + "KTF_Log/")},
      {kPathBlockLogDirAlt, Escaped(dir + "KTF_Log/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::string path;
    ASSERT_EQ(GetProductPath(name63.c_str(), c.kind, &path), 1);
    EXPECT_TRUE(std::regex_match(path, std::regex(c.re))) << path;
    EXPECT_EQ(GetProductPath(name64.c_str(), c.kind, &path), 0);
  }

  // A result longer than 259 characters fails rather than being cut.
  std::string long_dir = "/" + std::string(200, 'd');
  std::filesystem::create_directories(root_.Host(long_dir));
  // With L the host length of long_dir, the value resolves to L + 1 + (250 - L) = 251 characters,
  // plus the added slash and KTF_Log/, giving 260; the next value is one shorter, giving 259.
  SetLogDirPath("8", long_dir + "/" + std::string(250 - root_.Host(long_dir).size(), 'p'));
  std::string path;
  EXPECT_EQ(BuildLogFilePath("KTF_Log/", "Shop_8", &path), 0);  // exactly 260
  SetLogDirPath("8", long_dir + "/" + std::string(249 - root_.Host(long_dir).size(), 'p'));
  ASSERT_EQ(BuildLogFilePath("KTF_Log/", "Shop_8", &path), 1);  // exactly 259
  // 259 shows nothing beyond the folder and KTF_Log/ is added.
  EXPECT_EQ(path.size(), 259u);
}

// A start or a reload goes on with the newest file of the pattern while it is
// within its limit; a full one, none, or only links and foreign names give
// a new stamped file.
TEST_F(ProductPathTest, CurrentLogFileIsTheNewestWithinItsLimit) {
  const std::string key = std::string(kProductKey) + "\\Global";
  ASSERT_EQ(RegCreateKey(key), 1);
  // A 1 KB limit, so 1024 bytes is still within it and 1025 is over.
  ASSERT_EQ(RegWriteDword(key, "MaxSingleMgmtLogFileSize", 1), 1);  // 1 KB
  const std::string dir = install_ + "KTFS/Global/";
  const std::string older = dir + "Mgmt_2020-01-01_00-00-00.000.log";
  const std::string newer = dir + "Mgmt_2021-06-30_12-00-00.000.log";
  const std::string fresh_re = Escaped(dir + "Mgmt_") + kFileStampRe + "\\.log";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, size_t>> files;  // name in dir, size
    std::string link;                                    // name of a link to /etc/passwd-like target
    std::string expected;                                // path, or "" for a fresh name
  } cases[] = {
      {"no file yet", {}, "", ""},
      {"newest within its limit", {{"Mgmt_2020-01-01_00-00-00.000.log", 10},
                                   {"Mgmt_2021-06-30_12-00-00.000.log", 1024}}, "", newer},
      {"newest over its limit", {{"Mgmt_2020-01-01_00-00-00.000.log", 10},
                                 {"Mgmt_2021-06-30_12-00-00.000.log", 1025}}, "", ""},
      {"other patterns and names", {{"Mgmt_2020-01-01_00-00-00.000.log", 10},
                                    {"Error_2029-01-01_00-00-00.000.log", 10},
                                    {"Mgmt_zzzz-zz-zz_zz-zz-zz.zzz.log", 10}}, "", older},
      {"a link is never the current file", {{"Mgmt_2020-01-01_00-00-00.000.log", 10}},
       "Mgmt_2030-01-01_00-00-00.000.log", older},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder, so files from earlier cases cannot be chosen.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& [name, size] : c.files) {
      ASSERT_TRUE(test::WriteFile(dir + name, ""));
      std::filesystem::resize_file(dir + name, size);
    }
    if (!c.link.empty()) {
      ASSERT_TRUE(test::WriteFile(root_.Host("elsewhere.log"), ""));
      // The link has the newest stamp but must be passed over for the older regular file.
      std::filesystem::create_symlink(root_.Host("elsewhere.log"), dir + c.link);
    }
    std::string path;
    // %s marks where the stamp goes; the limit comes from the named value under the policy key
    // Global.
    ASSERT_EQ(CurrentLogFilePath("Mgmt_%s.log", "Global", "MaxSingleMgmtLogFileSize", &path), 1);
    if (c.expected.empty()) {
      EXPECT_TRUE(std::regex_match(path, std::regex(fresh_re))) << path;
      // A fresh name is only returned, not created.
      EXPECT_FALSE(std::filesystem::exists(path)) << "a new name, not an existing file";
    } else {
      EXPECT_EQ(path, c.expected);
    }
  }
}

TEST(LogRollOver, LimitsAndTheBoundary) {
  test::TempRoot root;
  // A limit of 0 KB means 2097152 bytes; otherwise it is limit_kb * 1024, so 1024 KB gives
  // 1048576.
  EXPECT_EQ(LogSizeLimitBytes(0), 2097152u);
  EXPECT_EQ(LogSizeLimitBytes(1024), 1048576u);

  struct Case {
    uint32_t limit_kb;
    uintmax_t size;  // -1: no file
    int expected;
  } cases[] = {
      {1, static_cast<uintmax_t>(-1), 1},
      {1, 1024, 1},
      {1, 1025, 2},
      {0, 2097152, 1},
      {0, 2097153, 2},
      {1024, 1048576, 1},
      {1024, 1048577, 2},
  };
  const std::string path = root.path() + "Mgmt_2020-01-01_00-00-00.000.log";
  // A missing file counts as within the limit (1), and a file one byte over gives 2, from both
  // LogWithinLimit and RollOverLogPath.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit_kb << " KB, " << c.size << " bytes");
    std::filesystem::remove(path);
    if (c.size != static_cast<uintmax_t>(-1)) {
      ASSERT_TRUE(test::WriteFile(path, ""));
      std::filesystem::resize_file(path, c.size);
    }
    EXPECT_EQ(LogWithinLimit(path, c.limit_kb), c.expected);
    std::string next = path;
    // On 1 RollOverLogPath keeps the path; on 2 it replaces it with a new stamped name in the same
    // folder.
    EXPECT_EQ(RollOverLogPath(&next, "Mgmt_%s.log", c.limit_kb), c.expected);
    if (c.expected == 1) {
      EXPECT_EQ(next, path);
    } else {
      EXPECT_TRUE(std::regex_match(next, std::regex(Escaped(root.path() + "Mgmt_") + kFileStampRe + "\\.log")));
      EXPECT_NE(next, path);
      EXPECT_TRUE(std::filesystem::exists(path));  // never moved or deleted
    }
  }
}

}  // namespace
}  // namespace nb
