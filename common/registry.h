// The registry store: a tree of keys with typed values under
// HKEY_LOCAL_MACHINE, kept in one SQLite database under the machine root.
// Key paths are 8-bit, relative to HKEY_LOCAL_MACHINE, components separated by
// backslashes (e.g. "SOFTWARE\\Nimbrel\\NBWSS3\\Global"). Key and value names
// compare without regard to ASCII case and keep the case they were created with.
// Every routine opens what it needs for one operation; connections are kept
// per thread. Failures are reported through ReportError (debug channel) and
// give 0; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nb {

// Value types, with the Windows numbers so stored files and peers agree.
enum RegType : uint32_t {
  REG_NONE = 0,
  REG_SZ = 1,
  REG_EXPAND_SZ = 2,
  REG_BINARY = 3,
  REG_DWORD = 4,
  REG_MULTI_SZ = 7,
};

// One value as the Windows functions would hold it: `data` holds exactly the
// stored bytes (REG_SZ with its terminating zero, REG_MULTI_SZ with its double
// terminator) padded with zeros to at least 4 bytes; `size` is the stored size.
// An empty REG_MULTI_SZ list is the single byte 0 (the empty string that ends
// every list), so appending an item means replacing that last zero.
struct RegValue {
  uint32_t type = REG_NONE;
  uint32_t size = 0;
  std::vector<uint8_t> data;
};

struct RegNamedValue {
  std::string name;
  RegValue value;
};

// Reads a value. Returns 1 and fills `*out` (when not null); 0 on any failure
// (errno: ENOENT missing key/value/database, EUCLEAN corrupt database, EBUSY
// locked, EINVAL bad path or name).
// With `out` null the call only tests that the value can be read.
int RegReadValue(std::string_view key, std::string_view name, RegValue* out);

// Reads a REG_DWORD. Returns 1 only when the value exists and has that type.
int RegReadDword(std::string_view key, std::string_view name, uint32_t* value);

// Reads a REG_SZ (or REG_EXPAND_SZ) as text without its terminator. 1 or 0.
int RegReadString(std::string_view key, std::string_view name, std::string* value);
// The same for a value that may be absent by design: 2 (errno ENOENT, nothing
// reported) when its key exists without it; other failures as above.
int RegReadOptionalString(std::string_view key, std::string_view name, std::string* value);
// The same for a REG_DWORD (a value of another type fails, reported).
int RegReadOptionalDword(std::string_view key, std::string_view name, uint32_t* value);

// Writes a value with exactly `data`'s bytes. The key must exist. `type` must
// be one of the five types above (REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD,
// REG_MULTI_SZ); a REG_DWORD must be exactly 4 bytes; at most 4 MiB of data.
int RegWriteValue(std::string_view key, std::string_view name, uint32_t type,
                  std::span<const uint8_t> data);
int RegWriteDword(std::string_view key, std::string_view name, uint32_t value);
// Writes a REG_SZ from text; the terminating zero is added.
int RegWriteString(std::string_view key, std::string_view name, std::string_view value);

// Deletes one value. 1 = deleted, 2 = there was no such value, 0 = error.
int RegDeleteValue(std::string_view key, std::string_view name);

// 1 = the key exists, 2 = it does not, 0 = other error.
int RegKeyExists(std::string_view key);

// Creates a key and any missing parents. 1 or 0.
int RegCreateKey(std::string_view key);

// Deletes a key with its whole sub-tree. 1 = deleted, 2 = did not exist, 0 = error.
int RegDeleteTree(std::string_view key);

// Copies the whole tree under `src` into `dst` (created when missing); values
// already in `dst` with the same names are overwritten. 1 or 0.
int RegCopyTree(std::string_view src, std::string_view dst);

// Last write time of a key as a Windows file time (100 ns units since
// 1601-01-01 UTC). 1 or 0.
int RegKeyLastWriteTime(std::string_view key, uint64_t* file_time);

// Names of the direct sub-keys / all values of a key, in creation order. 1 or 0.
int RegEnumSubKeys(std::string_view key, std::vector<std::string>* names);
int RegEnumValues(std::string_view key, std::vector<RegNamedValue>* values);

// Saves the tree under `key` to a hive file (host path), replacing the file
// atomically. A hive is a small self-contained SQLite file with the store's
// schema whose top key is the saved key.
int RegSaveKey(std::string_view key, const std::string& hive_path);
// Forced restore: replaces the whole tree under `key` (created when missing)
// by the hive's content, in one transaction. 1 or 0.
int RegRestoreKey(std::string_view key, const std::string& hive_path);

// One key of a tree read or written as a whole. `path` is relative to the
// tree's top key ("" = the top key itself, else "A\\B"), case kept.
struct RegTreeKey {
  std::string path;
  std::vector<RegNamedValue> values;  // in creation order
};

// Reads the whole tree under `key` as one consistent snapshot: keys
// depth-first (each key before its sub-keys, siblings in creation order),
// values in creation order. 1 or 0 (missing key: 0, errno ENOENT).
int RegReadTree(std::string_view key, std::vector<RegTreeKey>* tree);

// Writes `tree` under `key` in one transaction: the top key and every listed
// key are created when missing, listed values are set. With `replace` set, the
// top key's values and sub-keys are removed first (forced restore). 1 or 0;
// on 0 nothing was changed.
int RegWriteTree(std::string_view key, const std::vector<RegTreeKey>& tree, bool replace);

// Runs `body` inside one write transaction of this thread's connection: every
// store routine that `body` calls joins it. Commits when `body` returns 1 and
// no write inside failed, else rolls everything back. Returns 1 when committed.
// Transactions nest (an inner one simply joins the outer one).
int RegRunTransaction(const std::function<int()>& body);

// How long a call waits for another process's write to finish before it
// fails with EBUSY (default 5000 ms). Takes effect on the next call.
void RegSetBusyTimeoutMs(int ms);

}  // namespace nb
