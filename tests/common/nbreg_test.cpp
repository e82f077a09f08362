// Drives the built nbreg tool in a temporary machine root (it inherits
// NBWSS3_ROOT from the test) and checks what an admin sees.
#include <gtest/gtest.h>

#include <string>

#include "common/registry.h"
#include "support/temp_root.h"

namespace nb {
namespace {

// Each test gets a fresh TempRoot, and Run goes through a shell, so quoted pieces of args are
// split and unquoted by that shell.
class NbregTest : public ::testing::Test {
 protected:
  // Runs nbreg with `args`; stdout and stderr together in `*out`.
  int Run(const std::string& args, std::string* out = nullptr) {
    std::string text;
    // 2>&1 merges stderr into the captured text so error messages can be searched; rc is the
    // status RunCommand reports.
    int rc = test::RunCommand(test::BuiltProgram("tools/nbreg") + " " + args + " 2>&1", &text);
    // out may be null when only the status matters.
    if (out != nullptr) *out = text;
    return rc;
  }
  test::TempRoot root_;
};

// Each case adds a value through the tool, reads it back through the library to check the stored
// type and bytes, then queries it through the tool to check the printed line.
TEST_F(NbregTest, AddsQueriesAndDeletesValuesOfEveryType) {
  const struct {
    const char* add;
    uint32_t type;
    std::string stored;
    const char* shown;
  } cases[] = {
      {"/v D /t REG_DWORD /d 0x4e2b", REG_DWORD, std::string("\x2b\x4e\0\0", 4),
       "D    REG_DWORD    0x4e2b"},
      {"/v N /t reg_dword /d 17", REG_DWORD, std::string("\x11\0\0\0", 4),
       "N    REG_DWORD    0x11"},
      {"/v S /d 'hello world'", REG_SZ, std::string("hello world\0", 12),
       "S    REG_SZ    hello world"},
      {"/v E /t REG_EXPAND_SZ /d '%TEMP%'", REG_EXPAND_SZ, std::string("%TEMP%\0", 7),
       "E    REG_EXPAND_SZ    %TEMP%"},
      {"/v M /t REG_MULTI_SZ /d 'a\\0bc'", REG_MULTI_SZ, std::string("a\0bc\0\0", 6),
       "M    REG_MULTI_SZ    a\\0bc"},
      {"/v B /t REG_BINARY /d 3c6800ff", REG_BINARY, std::string("<h\0\xff", 4),
       "B    REG_BINARY    3C6800FF"},
  };
  // Stored forms: DWORDs are little-endian, so 0x4e2b gives 2b 4e 00 00 and 17 gives 11 00 00 00;
  // strings keep a closing NUL, a multi-string ends in two, and binary 3c6800ff is its four raw
  // bytes. Without /t the type is REG_SZ, and type names are accepted in lowercase.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.add);
    std::string out;
    ASSERT_EQ(Run(std::string("add 'HKLM\\SOFTWARE\\T' ") + c.add, &out), 0) << out;
    // Every add string starts "/v X", so index 3 holds the one-letter value name.
    const std::string name(1, c.add[3]);
    RegValue v;
    ASSERT_EQ(RegReadValue("SOFTWARE\\T", name, &v), 1);
    EXPECT_EQ(v.type, c.type);
    // Only the first v.size bytes of data count as the value.
    EXPECT_EQ(std::string(v.data.begin(), v.data.begin() + v.size), c.stored);
    // The key is given in lowercase, so lookups ignore case.
    ASSERT_EQ(Run("query 'software\\t' /v " + name, &out), 0) << out;
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
  }
  std::string out;
  ASSERT_EQ(Run("query 'SOFTWARE'", &out), 0);
  // Querying the parent lists T as a subkey under its full HKEY_LOCAL_MACHINE name.
  EXPECT_NE(out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\T\n"), std::string::npos) << out;
  ASSERT_EQ(Run("delete 'SOFTWARE\\T' /v S /f", &out), 0) << out;
  // With a null output, RegReadValue gives 0 once the value is gone.
  EXPECT_EQ(RegReadValue("SOFTWARE\\T", "S", nullptr), 0);
  ASSERT_EQ(Run("delete 'SOFTWARE\\T' /f", &out), 0) << out;
  // 2 is what RegKeyExists gives once the whole key has been deleted.
  EXPECT_EQ(RegKeyExists("SOFTWARE\\T"), 2);
}

// A value keeps its type unless /f and an explicit /t ask for another: a
// DWORD written again without /t would become a string the loader refuses.
TEST_F(NbregTest, AddKeepsAValuesTypeUnlessForcedWithAType) {
  ASSERT_EQ(RegCreateKey("SOFTWARE\\T"), 1);
  // Flag starts as the DWORD 1.
  ASSERT_EQ(RegWriteDword("SOFTWARE\\T", "Flag", 1), 1);
  const struct {
    const char* args;
    int status;
    uint32_t type;  // of Flag afterwards
  } cases[] = {
      {"/v Flag /d 4", 1, REG_DWORD},
      {"/v Flag /d 4 /f", 1, REG_DWORD},
      {"/v Flag /t REG_SZ /d 4", 1, REG_DWORD},
      {"/v Flag /t REG_DWORD /d 4", 0, REG_DWORD},
      {"/v Flag /t REG_SZ /d 4 /f", 0, REG_SZ},
      {"/v Flag /d 5", 0, REG_SZ},
  };
  // The cases run in order on one value. Without /t, or with /t but no /f, a change is refused
  // with status 1, unless /t names the current type. /f with REG_SZ turns Flag into a string,
  // after which a plain /d 5 is accepted and stays REG_SZ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(Run(std::string("add 'SOFTWARE\\T' ") + c.args, &out), c.status) << out;
    if (c.status == 1) {
      EXPECT_NE(out.find("/f with /t"), std::string::npos) << out;
    }
    RegValue v;
    ASSERT_EQ(RegReadValue("SOFTWARE\\T", "Flag", &v), 1);
    EXPECT_EQ(v.type, c.type);
  }
  uint32_t dw = 0;
  std::string sz;
  // The last case left the string "5", and reading Flag as a DWORD now gives 0.
  EXPECT_EQ(RegReadString("SOFTWARE\\T", "Flag", &sz), 1);
  EXPECT_EQ(sz, "5");
  EXPECT_EQ(RegReadDword("SOFTWARE\\T", "Flag", &dw), 0);
}

// Failures found after the arguments were parsed exit with 1 and an "nbreg: ERROR: " prefix.
TEST_F(NbregTest, FailsWithAMessageAndStatusOne) {
  ASSERT_EQ(RegCreateKey("SOFTWARE\\T"), 1);
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"query 'SOFTWARE\\Nope'", "cannot read"},
      {"query 'SOFTWARE\\T' /v Missing", "cannot read"},
      {"query 'HKCU\\Software'", "only HKEY_LOCAL_MACHINE"},
      {"add 'SOFTWARE\\T' /v X /t REG_DWORD /d 0x100000000", "not valid for REG_DWORD"},
      {"add 'SOFTWARE\\T' /v X /t REG_DWORD /d twelve", "not valid for REG_DWORD"},
      {"add 'SOFTWARE\\T' /v X /t REG_BINARY /d 3c6", "not valid for REG_BINARY"},
      {"add 'SOFTWARE\\T' /v X /t REG_MULTI_SZ /d 'a\\0\\0b'", "not valid for REG_MULTI_SZ"},
      {"delete 'SOFTWARE\\Nope'", "not found"},
      {"delete 'SOFTWARE\\T' /v Nope", "not found"},
      {"import /nonexistent/file.txt", "import failed"},
      {"restore 'SOFTWARE\\T' /nonexistent.hive", "cannot restore"},
      {"copy 'SOFTWARE\\Nope' 'SOFTWARE\\X'", "cannot copy"},
  };
  // Bad data: 0x100000000 needs more than 32 bits, 3c6 has an odd number of hex digits, and a\0\0b
  // has an empty item between separators. HKCU is refused because only HKEY_LOCAL_MACHINE is
  // served.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(Run(c.args, &out), 1);
    EXPECT_NE(out.find("nbreg: ERROR: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // None of the refused adds may leave a value X behind.
  EXPECT_EQ(RegReadValue("SOFTWARE\\T", "X", nullptr), 0);
}

// A command line the tool cannot use: status 2, the argument named, nothing
// written.
TEST_F(NbregTest, UsageErrorsNameTheArgumentAndStatusTwo) {
  ASSERT_EQ(RegCreateKey("SOFTWARE\\T"), 1);
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"", "no command"},
      {"frobnicate x", "unknown command frobnicate"},
      {"add 'SOFTWARE\\T' /v X /t REG_QWORD /d 1", "unknown type REG_QWORD"},
      {"add 'SOFTWARE\\T' /v", "/v needs an argument"},
      {"add 'SOFTWARE\\T' /v X --force", "unknown option --force"},
      {"query 'SOFTWARE\\T' 'SOFTWARE\\U'", "query takes one key"},
  };
  // Status 2 sets a command line the tool cannot use apart from an operation that failed; an empty
  // line means no command, and a trailing /v lacks its argument.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_EQ(Run(c.args, &out), 2);
    EXPECT_NE(out.find("nbreg: ERROR: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
  // Even the REG_QWORD add, whose other arguments are valid, writes nothing.
  EXPECT_EQ(RegReadValue("SOFTWARE\\T", "X", nullptr), 0);
}

// Round-trips one tree through import, export, copy, save and restore, then checks that a bad
// import line leaves nothing behind.
TEST_F(NbregTest, ExportImportSaveRestoreAndCopy) {
  const std::string file = root_.Host("tree.txt"), hive = root_.Host("tree.hive");
  // Text format: a [key] line, then "name"=type:value lines; the Sendinfo text ends its first line
  // with a backslash, which continues it, and its two quoted pieces are joined.
  ASSERT_TRUE(test::WriteFile(file,
                              "[SOFTWARE\\Nimbrel\\NBWSS3\\Template\\URL]\n"
                              "\"Flag\"=dword:00000001\n"
                              "\"Sendinfo\"=text:\"<html>\\r\\n\"\\\n"
                              "  \"</html>\"\n"));
  std::string out;
  ASSERT_EQ(Run("import " + file, &out), 0) << out;
  // The target - sends the export to stdout. It has a comment naming the key, then every key from
  // the given one down, including the one without values, with the continued text joined into one
  // line.
  ASSERT_EQ(Run("export 'SOFTWARE\\Nimbrel\\NBWSS3\\Template' -", &out), 0) << out;
  EXPECT_EQ(out,
            "; HKEY_LOCAL_MACHINE\\SOFTWARE\\Nimbrel\\NBWSS3\\Template\n"
            "\n[SOFTWARE\\Nimbrel\\NBWSS3\\Template]\n"
            "\n[SOFTWARE\\Nimbrel\\NBWSS3\\Template\\URL]\n"
            "\"Flag\"=dword:00000001\n"
            "\"Sendinfo\"=text:\"<html>\\r\\n</html>\"\n");

  // The copy is deep: subkey URL and its values appear under the new key 3.
  ASSERT_EQ(Run("copy 'SOFTWARE\\Nimbrel\\NBWSS3\\Template' 'SOFTWARE\\Nimbrel\\NBWSS3\\3'", &out),
            0)
      << out;
  EXPECT_EQ(RegReadValue("SOFTWARE\\Nimbrel\\NBWSS3\\3\\URL", "Sendinfo", nullptr), 1);

  // save snapshots the key into the hive file. The Junk subkey and the changed Flag that follow
  // must both be undone by restore, so restore replaces the key rather than merging into it.
  ASSERT_EQ(Run("save 'SOFTWARE\\Nimbrel\\NBWSS3\\Template' " + hive, &out), 0) << out;
  ASSERT_EQ(Run("add 'SOFTWARE\\Nimbrel\\NBWSS3\\Template\\Junk'", &out), 0) << out;
  ASSERT_EQ(Run("add 'SOFTWARE\\Nimbrel\\NBWSS3\\Template\\URL' /v Flag /t REG_DWORD /d 0", &out),
            0);
  ASSERT_EQ(Run("restore 'SOFTWARE\\Nimbrel\\NBWSS3\\Template' " + hive, &out), 0) << out;
  EXPECT_EQ(RegKeyExists("SOFTWARE\\Nimbrel\\NBWSS3\\Template\\Junk"), 2);
  uint32_t flag = 0;
  ASSERT_EQ(RegReadDword("SOFTWARE\\Nimbrel\\NBWSS3\\Template\\URL", "Flag", &flag), 1);
  EXPECT_EQ(flag, 1u);

  // Exporting the copied key to a file names its copied URL subkey.
  ASSERT_EQ(Run("export 'SOFTWARE\\Nimbrel\\NBWSS3\\3' " + root_.Host("out.txt"), &out), 0) << out;
  EXPECT_NE(test::ReadFile(root_.Host("out.txt")).find("[SOFTWARE\\Nimbrel\\NBWSS3\\3\\URL]\n"),
            std::string::npos);

  // A bad line: status 1, the line number, and nothing imported.
  ASSERT_TRUE(test::WriteFile(file, "[SOFTWARE\\Fresh]\n\"A\"=dword:00000001\n\"B\"=\"\\q\"\n"));
  ASSERT_EQ(Run("import " + file, &out), 1);
  EXPECT_NE(out.find("line 3: invalid escape"), std::string::npos) << out;
  EXPECT_EQ(RegKeyExists("SOFTWARE\\Fresh"), 2);
}

}  // namespace
}  // namespace nb
