/*
 * Tests the registry store that the Reg* calls keep in a SQLite database at RegistryDbPath, inside
 * the machine root set by test::TempRoot. Results follow one convention: 1 for success, 0 for
 * failure with errno set, and 2 for "absent" from existence checks, deletes and optional reads.
 * The tests cover type checks on reads, padding of read data, case-insensitive names that keep
 * their case, creation-order enumeration, subtree delete, copy, save and restore, all-or-nothing
 * transactions, missing, corrupt, locked and replaced database files, and concurrent writers in
 * forked processes and threads.
 */
#include "common/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/machine_root.h"
#include "support/temp_root.h"

namespace nb {
namespace {

constexpr const char kKey[] = "SOFTWARE\\Nimbrel\\NBWSS3\\Global";

// Copies the bytes of a string_view, embedded NULs included, so string data can be given with
// exact terminators.
std::vector<uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// stat succeeds exactly when something exists at the path.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class RegistryTest : public ::testing::Test {
 protected:
  // root_ is built before SetUp runs, so the key is created in this test's fresh store; a failure
  // here ends the test before its body.
  void SetUp() override { ASSERT_EQ(RegCreateKey(kKey), 1); }
  test::TempRoot root_;
};

// RegReadDword checks the stored type, so only REG_DWORD succeeds and any other type fails without
// touching the output; the 99 sentinel shows that. Each case overwrites the same value "V".
TEST_F(RegistryTest, ReadDwordAcceptsOnlyDwordValues) {
  const struct {
    uint32_t type;
    std::vector<uint8_t> data;
    int expected;
  } cases[] = {
      {REG_DWORD, {7, 0, 0, 0}, 1},
      {REG_SZ, Bytes(std::string_view("7\0", 2)), 0},
      {REG_EXPAND_SZ, Bytes(std::string_view("7\0", 2)), 0},
      // Four bytes that would read as a DWORD if the type were ignored.
      {REG_BINARY, {7, 0, 0, 0}, 0},
      {REG_MULTI_SZ, Bytes(std::string_view("7\0\0", 3)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(RegWriteValue(kKey, "V", c.type, c.data), 1);
    uint32_t v = 99;
    EXPECT_EQ(RegReadDword(kKey, "V", &v), c.expected);
    EXPECT_EQ(v, c.expected == 1 ? 7u : 99u);
  }
  uint32_t v = 0;
  EXPECT_EQ(RegReadDword(kKey, "Missing", &v), 0);
  // A missing value sets errno to ENOENT.
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(RegistryTest, ReadPadsDataToFourBytesAndKeepsTheStoredSize) {
  // For each size the data comes back zero-padded to at least four bytes while size keeps the
  // stored length: size 1 gives data AB 00 00 00 with size 1, and size 9 gives nine AB bytes.
  for (size_t size : {0u, 1u, 3u, 4u, 9u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> data(size, 0xAB);
    ASSERT_EQ(RegWriteValue(kKey, "B", REG_BINARY, data), 1);
    RegValue v;
    v.data.assign(16, 0xEE);  // stale content must not show through
    ASSERT_EQ(RegReadValue(kKey, "B", &v), 1);
    EXPECT_EQ(v.type, REG_BINARY);
    EXPECT_EQ(v.size, size);
    ASSERT_EQ(v.data.size(), std::max<size_t>(size, 4));
    for (size_t i = 0; i < v.data.size(); ++i) EXPECT_EQ(v.data[i], i < size ? 0xAB : 0) << i;
  }
  // Without an output slot the call only tests that the value can be read.
  EXPECT_EQ(RegReadValue(kKey, "B", nullptr), 1);
  EXPECT_EQ(RegReadValue(kKey, "Nope", nullptr), 0);
}

// RegWriteString stores the terminator, so "abc" is 4 bytes, and RegReadString strips it again. A
// DWORD fails the type check.
TEST_F(RegistryTest, StringsKeepTheirTerminatorInTheStoredSize) {
  ASSERT_EQ(RegWriteString(kKey, "S", "abc"), 1);
  RegValue v;
  ASSERT_EQ(RegReadValue(kKey, "S", &v), 1);
  EXPECT_EQ(v.type, REG_SZ);
  EXPECT_EQ(v.size, 4u);
  EXPECT_EQ(std::string(v.data.begin(), v.data.begin() + 4), std::string("abc\0", 4));
  std::string s;
  ASSERT_EQ(RegReadString(kKey, "S", &s), 1);
  EXPECT_EQ(s, "abc");
  // A DWORD is not a string either.
  ASSERT_EQ(RegWriteDword(kKey, "D", 5), 1);
  EXPECT_EQ(RegReadString(kKey, "D", &s), 0);
}

// A value that may be absent by design: its absence is an answer (2), not a
// reported error; a missing key, a wrong type and a bad path still are.
TEST_F(RegistryTest, OptionalStringTellsAbsentFromFailed) {
  ASSERT_EQ(RegWriteString(kKey, "S", "abc"), 1);
  ASSERT_EQ(RegWriteDword(kKey, "D", 5), 1);
  struct Case {
    std::string key;
    const char* name;
    int result;
    bool reported;
  } cases[] = {
      {kKey, "S", 1, false},
      {kKey, "Absent", 2, false},
      {kKey, "D", 0, true},
      {std::string(kKey) + "\\Nope", "S", 0, true},
      {"SOFTWARE\\\\Nimbrel", "S", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " : " + c.name);
    // Whether an error was reported is judged by whether the debug channel file grew during the
    // call.
    const size_t before = test::ReadFile(DebugChannelPath()).size();
    std::string text = "kept";
    // Only an absent value in an existing key gives 2; the text is checked only on success.
    EXPECT_EQ(RegReadOptionalString(c.key, c.name, &text), c.result);
    if (c.result == 1) {
      EXPECT_EQ(text, "abc");
    }
    EXPECT_EQ(test::ReadFile(DebugChannelPath()).size() > before, c.reported);
  }
}

TEST_F(RegistryTest, KeyExistsTellsMissingFromBroken) {
  // Lookups match whole path components without regard to case. A missing key gives 2, while a
  // path with an empty component is malformed: 0 with EINVAL.
  EXPECT_EQ(RegKeyExists(kKey), 1);
  EXPECT_EQ(RegKeyExists("software\\NIMBREL\\nbwss3\\GLOBAL"), 1);
  EXPECT_EQ(RegKeyExists("SOFTWARE\\Nimbrel\\NBWSS3\\Global\\Nope"), 2);
  EXPECT_EQ(RegKeyExists("SOFTWARE\\Nimbrel\\NBWSS"), 2);  // a prefix of a name is not the key
  EXPECT_EQ(RegKeyExists("SOFTWARE\\\\Nimbrel"), 0);       // empty component: bad path
  EXPECT_EQ(errno, EINVAL);
  // The 300-character name is longer than the 256-character name that RefusesBadArguments rejects.
  EXPECT_EQ(RegKeyExists(std::string(300, 'k')), 0);  // longer than a key name can be
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  ASSERT_EQ(RegCreateKey("SOFTWARE\\MixedCase\\SubKey"), 1);
  // Differs only in case, so it names the same key and succeeds without creating another.
  ASSERT_EQ(RegCreateKey("software\\mixedcase\\SUBKEY"), 1);  // same key
  ASSERT_EQ(RegWriteDword("SOFTWARE\\MixedCase", "ValueName", 1), 1);
  ASSERT_EQ(RegWriteDword("software\\MIXEDCASE", "VALUENAME", 2), 1);  // overwrites
  uint32_t v = 0;
  ASSERT_EQ(RegReadDword("Software\\Mixedcase", "valuename", &v), 1);
  EXPECT_EQ(v, 2u);
  std::vector<std::string> keys;
  ASSERT_EQ(RegEnumSubKeys("SOFTWARE", &keys), 1);
  // Names keep the case they were first created with. "Nimbrel" comes first because SetUp created
  // it before "MixedCase".
  EXPECT_EQ(keys, (std::vector<std::string>{"Nimbrel", "MixedCase"}));
  ASSERT_EQ(RegEnumSubKeys("software\\mixedcase", &keys), 1);
  EXPECT_EQ(keys, std::vector<std::string>{"SubKey"});
  std::vector<RegNamedValue> values;
  ASSERT_EQ(RegEnumValues("SOFTWARE\\MIXEDCASE", &values), 1);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].name, "ValueName");
  // Only ASCII letters fold: other bytes must match exactly.
  ASSERT_EQ(RegWriteDword(kKey, "\xC4name", 1), 1);
  EXPECT_EQ(RegReadDword(kKey, "\xE4NAME", &v), 0);
  EXPECT_EQ(RegReadDword(kKey, "\xC4NAME", &v), 1);
}

TEST_F(RegistryTest, WritingToAMissingKeyFailsAndCreatesNothing) {
  const std::string missing = std::string(kKey) + "\\Missing";
  // errno is cleared first so that ENOENT can only come from the call itself.
  errno = 0;
  EXPECT_EQ(RegWriteDword(missing, "V", 1), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(RegKeyExists(missing), 2);
}

TEST_F(RegistryTest, RefusesBadArguments) {
  const std::vector<uint8_t> four(4, 0);
  const struct {
    const char* what;
    int result;
  } cases[] = {
      {"empty path component", RegWriteValue("A\\\\B", "V", REG_SZ, four)},
      {"NUL in value name", RegWriteValue(kKey, std::string_view("a\0b", 3), REG_SZ, four)},
      {"unknown type", RegWriteValue(kKey, "V", 99, four)},
      {"REG_NONE", RegWriteValue(kKey, "V", REG_NONE, four)},
      {"short DWORD", RegWriteValue(kKey, "V", REG_DWORD, std::vector<uint8_t>(3, 0))},
      {"long DWORD", RegWriteValue(kKey, "V", REG_DWORD, std::vector<uint8_t>(8, 0))},
      {"256-char key name", RegCreateKey(std::string(kKey) + "\\" + std::string(256, 'x'))},
      {"delete the top key", RegDeleteTree("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, 0);
  }
  std::vector<RegNamedValue> values;
  ASSERT_EQ(RegEnumValues(kKey, &values), 1);
  EXPECT_TRUE(values.empty());
}

// Enumeration follows creation order, not name order; overwriting "z" keeps its first place.
// data[0] is the low byte of the little-endian DWORD, so it shows the new value 2.
TEST_F(RegistryTest, EnumerationFollowsCreationOrder) {
  for (const char* k : {"b", "a", "C", "aa"})
    ASSERT_EQ(RegCreateKey(std::string(kKey) + "\\" + k), 1);
  for (const char* v : {"z", "Y", "x"}) ASSERT_EQ(RegWriteDword(kKey, v, 1), 1);
  ASSERT_EQ(RegWriteDword(kKey, "z", 2), 1);  // an overwrite keeps the place
  std::vector<std::string> keys;
  ASSERT_EQ(RegEnumSubKeys(kKey, &keys), 1);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "C", "aa"}));
  std::vector<RegNamedValue> values;
  ASSERT_EQ(RegEnumValues(kKey, &values), 1);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, "z");
  EXPECT_EQ(values[0].value.data[0], 2);
  EXPECT_EQ(values[1].name, "Y");
  EXPECT_EQ(values[2].name, "x");
  EXPECT_EQ(RegEnumValues("SOFTWARE\\Nope", &values), 0);
  EXPECT_EQ(RegEnumSubKeys("SOFTWARE\\Nope", &keys), 0);
}

TEST_F(RegistryTest, DeleteValueSaysWhetherThereWasOne) {
  ASSERT_EQ(RegWriteDword(kKey, "V", 1), 1);
  // Deletion matches the name without regard to case and gives 1 when something was removed. An
  // absent value, even in a missing key, gives 2.
  EXPECT_EQ(RegDeleteValue(kKey, "v"), 1);
  EXPECT_EQ(RegDeleteValue(kKey, "V"), 2);
  EXPECT_EQ(RegDeleteValue("SOFTWARE\\Nope", "V"), 2);
  EXPECT_EQ(RegReadValue(kKey, "V", nullptr), 0);
}

TEST_F(RegistryTest, DeleteTreeRemovesExactlyTheSubTree) {
  const std::string base = std::string(kKey) + "\\K";
  // Siblings whose folded paths sort right next to the deleted range.
  for (const char* k : {"ab", "ab\\c", "ab\\c\\d", "abc", "ab]", "ab[", "aB0"}) {
    ASSERT_EQ(RegCreateKey(base + "\\" + k), 1);
    ASSERT_EQ(RegWriteDword(base + "\\" + k, "V", 1), 1);
  }
  // The path is given in another case, yet the key, its children and their values all go.
  EXPECT_EQ(RegDeleteTree(base + "\\AB"), 1);
  for (const char* k : {"ab", "ab\\c", "ab\\c\\d"})
    EXPECT_EQ(RegKeyExists(base + "\\" + k), 2) << k;
  for (const char* k : {"abc", "ab]", "ab[", "aB0"}) {
    EXPECT_EQ(RegKeyExists(base + "\\" + k), 1) << k;
    EXPECT_EQ(RegReadValue(base + "\\" + k, "V", nullptr), 1) << k;
  }
  // A second delete finds nothing: 2, which callers treat as success.
  EXPECT_EQ(RegDeleteTree(base + "\\ab"), 2);
  // Re-creating the key gives an empty key, not the old values.
  ASSERT_EQ(RegCreateKey(base + "\\ab\\c"), 1);
  std::vector<RegNamedValue> values;
  ASSERT_EQ(RegEnumValues(base + "\\ab\\c", &values), 1);
  EXPECT_TRUE(values.empty());
}

// Copying merges into the destination: same-named values are overwritten (Policy becomes 1) and
// others (Extra) remain.
TEST_F(RegistryTest, CopyTreeCopiesEverythingAndOverwritesSameNames) {
  ASSERT_EQ(RegCreateKey(std::string(kKey) + "\\URL\\ParaURL\\BlackKW"), 1);
  ASSERT_EQ(RegWriteDword(kKey, "Policy", 1), 1);
  ASSERT_EQ(RegWriteString(std::string(kKey) + "\\URL", "Name", "x"), 1);
  ASSERT_EQ(RegWriteValue(std::string(kKey) + "\\URL\\ParaURL\\BlackKW", "Intercept_KW",
                          REG_MULTI_SZ, Bytes(std::string_view("a\0b\0\0", 5))),
            1);
  const std::string dst = "SOFTWARE\\Nimbrel\\NBWSS3\\3";
  ASSERT_EQ(RegCreateKey(dst), 1);
  ASSERT_EQ(RegWriteDword(dst, "Policy", 0), 1);
  ASSERT_EQ(RegWriteDword(dst, "Extra", 5), 1);
  ASSERT_EQ(RegCopyTree(kKey, dst), 1);

  std::vector<RegTreeKey> src_tree, dst_tree;
  ASSERT_EQ(RegReadTree(kKey, &src_tree), 1);
  ASSERT_EQ(RegReadTree(dst, &dst_tree), 1);
  ASSERT_EQ(dst_tree.size(), src_tree.size());
  // Starts at 1 because the root entries differ: the destination root also holds Extra. Paths
  // below it are equal between the two trees, so they are relative to the tree's root.
  for (size_t i = 1; i < src_tree.size(); ++i) {
    EXPECT_EQ(dst_tree[i].path, src_tree[i].path);
    ASSERT_EQ(dst_tree[i].values.size(), src_tree[i].values.size());
    for (size_t j = 0; j < src_tree[i].values.size(); ++j) {
      EXPECT_EQ(dst_tree[i].values[j].value.data, src_tree[i].values[j].value.data);
    }
  }
  uint32_t v = 9;
  ASSERT_EQ(RegReadDword(dst, "Policy", &v), 1);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(RegReadDword(dst, "Extra", &v), 1);  // copy merges, it does not replace
  EXPECT_EQ(RegCopyTree("SOFTWARE\\Nope", dst), 0);

  // Copying a key into its own sub-tree copies what was there before.
  ASSERT_EQ(RegCopyTree(kKey, std::string(kKey) + "\\URL\\Self"), 1);
  EXPECT_EQ(RegKeyExists(std::string(kKey) + "\\URL\\Self\\URL\\ParaURL\\BlackKW"), 1);
  EXPECT_EQ(RegKeyExists(std::string(kKey) + "\\URL\\Self\\URL\\Self"), 2);
}

TEST_F(RegistryTest, RestoreReplacesTheSubTreeWithTheSavedOne) {
  const std::string hive = root_.Host("saved.hive");
  ASSERT_EQ(RegCreateKey(std::string(kKey) + "\\A\\B"), 1);
  ASSERT_EQ(RegWriteDword(kKey, "Top", 1), 1);
  ASSERT_EQ(RegWriteString(std::string(kKey) + "\\A\\B", "S", "saved"), 1);
  // RegSaveKey writes the subtree to a hive file; the tree read just after it is the reference for
  // the restore.
  ASSERT_EQ(RegSaveKey(kKey, hive), 1);
  std::vector<RegTreeKey> saved;
  ASSERT_EQ(RegReadTree(kKey, &saved), 1);

  // Change everything the restore must undo.
  ASSERT_EQ(RegWriteDword(kKey, "Top", 2), 1);
  ASSERT_EQ(RegWriteDword(kKey, "Added", 2), 1);
  ASSERT_EQ(RegDeleteTree(std::string(kKey) + "\\A\\B"), 1);
  ASSERT_EQ(RegCreateKey(std::string(kKey) + "\\New"), 1);
  // Restore replaces the subtree as a whole: changed values go back, the deleted key returns, and
  // added keys and values disappear.
  ASSERT_EQ(RegRestoreKey(kKey, hive), 1);

  std::vector<RegTreeKey> now;
  ASSERT_EQ(RegReadTree(kKey, &now), 1);
  ASSERT_EQ(now.size(), saved.size());
  for (size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(now[i].path, saved[i].path);
    ASSERT_EQ(now[i].values.size(), saved[i].values.size()) << now[i].path;
    for (size_t j = 0; j < now[i].values.size(); ++j) {
      EXPECT_EQ(now[i].values[j].name, saved[i].values[j].name);
      EXPECT_EQ(now[i].values[j].value.data, saved[i].values[j].value.data);
    }
  }
  EXPECT_EQ(RegKeyExists(std::string(kKey) + "\\New"), 2);
  EXPECT_EQ(RegReadValue(kKey, "Added", nullptr), 0);
  // The parent and siblings of the restored key are untouched.
  ASSERT_EQ(RegWriteDword("SOFTWARE\\Nimbrel\\NBWSS3", "Port", 20011), 1);
  // A hive can be restored under a different key than the one it was saved from. The parent's
  // values and the sibling key are left as they were.
  ASSERT_EQ(RegRestoreKey("SOFTWARE\\Nimbrel\\NBWSS3\\Template", hive), 1);
  EXPECT_EQ(RegReadValue("SOFTWARE\\Nimbrel\\NBWSS3", "Port", nullptr), 1);
  EXPECT_EQ(RegReadValue("SOFTWARE\\Nimbrel\\NBWSS3\\Template\\A\\B", "S", nullptr), 1);
  EXPECT_EQ(RegKeyExists(kKey), 1);
}

TEST_F(RegistryTest, RestoreFromABadHiveChangesNothing) {
  ASSERT_EQ(RegWriteDword(kKey, "Keep", 1), 1);
  const std::string garbage = root_.Host("garbage.hive");
  // Three bad hives: a file of filler bytes, a SQLite database with an unrelated table, and a
  // missing file. Each restore must fail with "Keep" still in place.
  ASSERT_TRUE(test::WriteFile(garbage, std::string(4096, '\x5a')));
  // A SQLite file that is not one of our hives.
  const std::string foreign = root_.Host("foreign.hive");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  for (const std::string& hive : {garbage, foreign, root_.Host("missing.hive")}) {
    SCOPED_TRACE(hive);
    EXPECT_EQ(RegRestoreKey(kKey, hive), 0);
    EXPECT_EQ(RegReadValue(kKey, "Keep", nullptr), 1);
  }
  // Saving a missing key fails before any output file is created.
  EXPECT_EQ(RegSaveKey("SOFTWARE\\Nope", root_.Host("nope.hive")), 0);
  EXPECT_FALSE(FileExists(root_.Host("nope.hive")));
}

TEST_F(RegistryTest, LastWriteTimeFollowsWrites) {
  uint64_t t0 = 0, t1 = 0;
  ASSERT_EQ(RegKeyLastWriteTime(kKey, &t0), 1);
  // A file time of about now: 100 ns units since 1601.
  const uint64_t now = static_cast<uint64_t>(::time(nullptr)) * 10000000ULL + 116444736000000000ULL;
  EXPECT_LT(t0 > now ? t0 - now : now - t0, 600ULL * 10000000ULL);
  // The pause makes sure the clock moves, so the write's time is strictly later.
  usleep(2000);
  ASSERT_EQ(RegWriteDword(kKey, "V", 1), 1);
  ASSERT_EQ(RegKeyLastWriteTime(kKey, &t1), 1);
  EXPECT_GT(t1, t0);
  EXPECT_EQ(RegKeyLastWriteTime("SOFTWARE\\Nope", &t1), 0);
}

TEST_F(RegistryTest, TransactionsCommitAllOrNothing) {
  // The body's own failure rolls back the writes before it.
  EXPECT_EQ(
      RegRunTransaction([] {
        // The second write fails because the key is missing; the body returns 0 and the first
        // write is rolled back.
        return RegWriteDword(kKey, "A", 1) == 1 && RegWriteDword("SOFTWARE\\Nope", "B", 1) == 1 ? 1
                                                                                                : 0;
      }),
      0);
  EXPECT_EQ(RegReadValue(kKey, "A", nullptr), 0);
  // A failed inner write spoils the transaction even if the body says 1.
  EXPECT_EQ(RegRunTransaction([] {
              // Results are ignored and the body returns 1, yet the failed write still makes the
              // whole transaction fail.
              RegWriteDword(kKey, "A", 1);
              RegWriteDword("SOFTWARE\\Nope", "B", 1);
              return 1;
            }),
            0);
  EXPECT_EQ(RegReadValue(kKey, "A", nullptr), 0);
  EXPECT_EQ(RegRunTransaction([] {
              // A transaction nested in another, followed by a key creation; both writes are in
              // the store once the outer one succeeds.
              return RegRunTransaction([] { return RegWriteDword(kKey, "A", 1); }) &&
                             RegCreateKey("SOFTWARE\\T")
                         ? 1
                         : 0;
            }),
            1);
  EXPECT_EQ(RegReadValue(kKey, "A", nullptr), 1);
  EXPECT_EQ(RegKeyExists("SOFTWARE\\T"), 1);
}

TEST_F(RegistryTest, DeletingWhatIsMissingInsideATransactionKeepsIt) {
  // "Not found" is success for every caller of the deletes, so inside a
  // transaction it must not spoil the writes around it.
  EXPECT_EQ(RegRunTransaction([] {
              // Deletes that find nothing return 2 and must not mark the transaction as failed, so
              // the write to "A" is kept.
              return RegWriteDword(kKey, "A", 1) == 1 &&
                             RegDeleteTree("SOFTWARE\\NoSuchKey") == 2 &&
                             RegDeleteValue(kKey, "NoSuchValue") == 2 &&
                             RegDeleteValue("SOFTWARE\\NoSuchKey", "V") == 2
                         ? 1
                         : 0;
            }),
            1);
  EXPECT_EQ(RegReadValue(kKey, "A", nullptr), 1);
}

TEST(RegistryStore, ReadsOfAMissingDatabaseFailCleanly) {
  test::TempRoot root;
  uint32_t v = 0;
  // With no database file, reads fail with ENOENT, existence checks and deletes give 2, and
  // enumeration fails.
  errno = 0;
  EXPECT_EQ(RegReadDword(kKey, "V", &v), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(RegKeyExists(kKey), 2);
  EXPECT_EQ(RegDeleteTree(kKey), 2);
  std::vector<std::string> keys;
  EXPECT_EQ(RegEnumSubKeys("SOFTWARE", &keys), 0);
  // Reading never creates the database.
  EXPECT_FALSE(FileExists(RegistryDbPath()));
}

TEST(RegistryStore, CorruptDatabaseFailsEveryCallWithoutDamage) {
  test::TempRoot root;
  std::string garbage(64 * 1024, '\0');
  // Fills 64 KiB with a repeating non-zero-start pattern so the file is not a valid database.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  ASSERT_TRUE(test::WriteFile(RegistryDbPath(), garbage));
  uint32_t v = 0;
  std::vector<std::string> keys;
  std::vector<RegNamedValue> values;
  const struct {
    const char* what;
    int result;
  } cases[] = {
      {"read", RegReadDword(kKey, "V", &v)},
      {"write", RegWriteDword(kKey, "V", 1)},
      {"exists", RegKeyExists(kKey)},
      {"create", RegCreateKey(kKey)},
      {"delete tree", RegDeleteTree(kKey)},
      {"delete value", RegDeleteValue(kKey, "V")},
      {"enum keys", RegEnumSubKeys(kKey, &keys)},
      {"enum values", RegEnumValues(kKey, &values)},
      {"copy", RegCopyTree(kKey, "SOFTWARE\\X")},
      {"save", RegSaveKey(kKey, root.Host("h.hive"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, 0);
  }
  errno = 0;
  EXPECT_EQ(RegWriteDword(kKey, "V", 1), 0);
  // A corrupt store shows up as EUCLEAN, and the file's bytes stay exactly as they were.
  EXPECT_EQ(errno, EUCLEAN);
  EXPECT_EQ(test::ReadFile(RegistryDbPath()), garbage);  // never "repaired" by overwriting
}

TEST(RegistryStore, ALockedDatabaseGivesEbusyAfterTheTimeout) {
  test::TempRoot root;
  ASSERT_EQ(RegCreateKey(kKey), 1);
  ASSERT_EQ(RegWriteDword(kKey, "V", 1), 1);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(RegistryDbPath().c_str(), &other), SQLITE_OK);
  // The second connection takes the write lock and holds it. The busy timeout is cut to 100 ms so
  // the blocked write gives up quickly.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  RegSetBusyTimeoutMs(100);
  errno = 0;
  EXPECT_EQ(RegWriteDword(kKey, "V", 2), 0);
  EXPECT_EQ(errno, EBUSY);
  uint32_t v = 0;
  EXPECT_EQ(RegReadDword(kKey, "V", &v), 1);  // readers are not blocked by a writer
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(RegWriteDword(kKey, "V", 2), 1);
  // Sets the timeout back so later tests in this process do not run with the short one.
  RegSetBusyTimeoutMs(5000);
}

TEST(RegistryStore, FollowsTheMachineRootAndAReplacedFile) {
  test::TempRoot a;
  ASSERT_EQ(RegCreateKey(kKey), 1);
  ASSERT_EQ(RegWriteDword(kKey, "InA", 1), 1);
  {
    // A nested TempRoot switches to a fresh store that does not have the key. When it goes out of
    // scope, calls use the first store again, as the two reads after the block show.
    test::TempRoot b;
    EXPECT_EQ(RegKeyExists(kKey), 2);
    ASSERT_EQ(RegCreateKey(kKey), 1);
    ASSERT_EQ(RegWriteDword(kKey, "InB", 1), 1);
  }
  EXPECT_EQ(RegReadValue(kKey, "InA", nullptr), 1);
  EXPECT_EQ(RegReadValue(kKey, "InB", nullptr), 0);
  // The database removed under a live connection: the next write starts a
  // new one instead of writing into the unlinked file.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((RegistryDbPath() + suffix).c_str());
  EXPECT_EQ(RegKeyExists(kKey), 2);
  ASSERT_EQ(RegCreateKey(kKey), 1);
  ASSERT_EQ(RegWriteDword(kKey, "Again", 1), 1);
  EXPECT_TRUE(FileExists(RegistryDbPath()));
  EXPECT_EQ(RegReadValue(kKey, "Again", nullptr), 1);
}

// Each process (or thread) writes its own values into one shared key that
// they all create; every write must survive.
int WriteMany(const char* tag, int count) {
  // Every writer creates the shared key first, so creating it races too. The distinct return codes
  // tell which step failed, and 0 doubles as a child's exit status.
  if (RegCreateKey("SOFTWARE\\Race") != 1) return 1;
  for (int i = 0; i < count; ++i) {
    if (RegWriteDword("SOFTWARE\\Race", std::string(tag) + std::to_string(i),
                      static_cast<uint32_t>(i)) != 1) {
      return 2;
    }
  }
  return 0;
}

void ExpectAllWritten(const std::vector<std::string>& tags, int count) {
  std::vector<RegNamedValue> values;
  ASSERT_EQ(RegEnumValues("SOFTWARE\\Race", &values), 1);
  // The total count also proves that no extra or duplicate values appeared.
  EXPECT_EQ(values.size(), tags.size() * static_cast<size_t>(count));
  for (const auto& tag : tags) {
    for (int i = 0; i < count; ++i) {
      uint32_t v = 0;
      ASSERT_EQ(RegReadDword("SOFTWARE\\Race", tag + std::to_string(i), &v), 1) << tag << i;
      EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
  }
}

TEST(RegistryStore, ConcurrentProcessesLoseNoWrites) {
  test::TempRoot root;
  // The parent holds an open connection across the fork; the children must
  // not use it. The store does not exist yet when the first child starts, so
  // creating it races too.
  EXPECT_EQ(RegKeyExists("SOFTWARE"), 2);
  constexpr int kCount = 300;
  const std::vector<std::string> tags = {"p", "c1_", "c2_"};
  std::vector<pid_t> kids;
  for (int k = 1; k <= 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit with WriteMany's result, skipping the parent's exit handlers
    // and test framework teardown.
    if (pid == 0) _exit(WriteMany(tags[static_cast<size_t>(k)].c_str(), kCount));
    kids.push_back(pid);
  }
  // The parent writes at the same time as both children, then waits for each and requires a normal
  // exit with status 0.
  EXPECT_EQ(WriteMany("p", kCount), 0);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ExpectAllWritten(tags, kCount);
}

TEST(RegistryStore, ConcurrentThreadsLoseNoWrites) {
  test::TempRoot root;
  constexpr int kCount = 200;
  const std::vector<std::string> tags = {"t0_", "t1_", "t2_"};
  std::vector<int> results(tags.size(), -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tags.size(); ++i) {
    // Each thread writes only its own result slot and copies i, so the threads share no loop
    // state.
    threads.emplace_back([&, i] { results[i] = WriteMany(tags[i].c_str(), kCount); });
  }
  for (auto& t : threads) t.join();
  for (int r : results) EXPECT_EQ(r, 0);
  ExpectAllWritten(tags, kCount);
}

}  // namespace
}  // namespace nb
