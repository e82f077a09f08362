// Where the product's files, registry keys and logs live. Every file result
// is a host path (resolved under the machine root, ready to open); registry
// results are backslash-separated key paths relative to HKEY_LOCAL_MACHINE.
// Results are returned in caller-owned std::strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nb {

// The product's registry root, relative to HKEY_LOCAL_MACHINE.
inline constexpr const char kProductKey[] = "SOFTWARE\\Nimbrel\\NBWSS3";
// The key the service and the filter share their run state in (the clean-stop
// marker NMB_IISDATA_1, the not-ready mode NMB_IISDATA_2, ...).
inline constexpr const char kIisDataKey[] = "SOFTWARE\\Nimbrel\\NBWSS3\\IISDATA";
// Policy names longer than this cannot name log files.
inline constexpr size_t kMaxPolicyNameLength = 63;
// Log file paths must fit a 260-byte buffer with their terminator.
inline constexpr size_t kMaxLogPathLength = 259;

enum ProductPathKind : int {
  kPathInstallDir = 1,
  kPathOsDir = 2,
  kPathPsDir = 3,
  kPathKtfsDir = 4,
  kPathProductLogDir = 5,
  kPathProductLog = 7,           // fresh file-name stamp on every call
  kPathProductAttention = 8,
  kPathEula = 11,
  kPathServiceProgram = 12,
  kPathUninstallProgram = 13,
  kPathNetModule = 14,
  kPathBackupHive = 15,
  kPathFilterModule = 19,
  kPathTemplateHive = 20,
  kPathPolicyKey = 1001,
  kPathPolicySubKey = 1002,
  kPathAccountKey = 1003,
  kPathPolicyLogDir = 2000,
  kPathErrorLog = 2001,
  kPathMgmtLog = 2002,
  kPathBlockLogDir = 2003,
  kPathBlockLogDirAlt = 2004,
};

// Maps a policy name to its registry key name: "Global" and "Template"
// (any case) give "Global" and "Template"; any other name gives the text
// after its last underscore. Fails (0, reported) for a name without an
// underscore, and for a key that is empty, "." or ".." or holds a slash or
// backslash (it would address another key or directory). 1 on success.
int PolicyKeyName(std::string_view name, std::string* key);

// The install directory as a host path ending in '/': the registry value
// NBKTF_InstallPath of kProductKey (Linux form, e.g. "/opt/NBWSS3/"),
// resolved under the machine root. Read once per machine root and cached for
// the process; fails (0) unless it names an existing directory.
int InstallDir(std::string* host_dir);

// One product location by kind (see ProductPathKind and docs/paths.md).
// `name` is the policy name (kinds 1001, 1002, 2000-2004) or the account name
// (1003); `suffix` is the sub-key path appended for kind 1002 (e.g.
// "\\URL\\URLLength"; null = none). Kinds 16-18 (debug run-time libraries,
// none on this platform) and unknown kinds succeed with an empty result.
// 1 or 0.
int GetProductPath(const char* name, int kind, std::string* result, const char* suffix = nullptr);

// The policy's log directory (kind 2000): the policy key's LogDirPath string
// value when non-empty (a '/' appended when missing), else install dir +
// "KTFS/<key>/". The directory is created when missing (its parent is not)
// with the product-directory security, or re-secured when present; its
// "KTF_Log/" subdirectory likewise with the worker-writable security. 1 or 0.
int GetPolicyLogDir(const char* policy, std::string* dir);

// A log file path in the policy's log directory (kinds 2001-2004). The first
// "%s" of `pattern` is replaced by a fresh file-name stamp ("Error_%s.log");
// a pattern without one is appended unchanged ("KTF_Log/"). Fails for policy
// names over 63 characters and results over 259 characters. 1 or 0.
int BuildLogFilePath(const char* pattern, const char* policy, std::string* path);

// The log file of `pattern` ("Mgmt_%s.log") that a policy's writers append
// to when they start: the newest regular file of that pattern in the
// policy's log directory while it is within its limit (the policy key's
// DWORD `limit_value`, in KB, as LogWithinLimit reads it), else a new
// stamped name as BuildLogFilePath gives it. So a start or a reload goes on
// with the current file instead of opening one more. 1 or 0.
int CurrentLogFilePath(const char* pattern, const char* policy, const char* limit_value,
                       std::string* path);

// A log's size limit in bytes from its policy value in kilobytes; 0 = 2 MB.
uint64_t LogSizeLimitBytes(uint32_t limit_kb);

// The roll-over rule. 1 = the file at `path` may still be written (a missing
// file counts as within its limit; a file of exactly the limit too); 2 = it is
// larger than its limit; 0 = its size could not be read.
int LogWithinLimit(const std::string& path, uint32_t limit_kb);

// Applies the roll-over rule to a log path: when the file is over its limit,
// the file name part of `*path` is replaced by `pattern` with a fresh
// file-name stamp (same directory) and 2 is returned; 1 = unchanged;
// 0 = error. Files are never moved or deleted.
int RollOverLogPath(std::string* path, const char* pattern, uint32_t limit_kb);

}  // namespace nb
