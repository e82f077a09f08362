// A fresh machine root per test: a temporary directory that NBWSS3_ROOT points
// at while the object lives, removed with everything in it afterwards.
#pragma once

#include <string>

namespace nb::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // The root directory, ending in '/'.
  const std::string& path() const { return path_; }
  // Host path of a root-relative path ("etc/x" or "/etc/x").
  std::string Host(const std::string& rel) const;

 private:
  std::string path_;
  std::string saved_env_;
  bool had_env_ = false;
};

// Reads a whole file; empty string when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes a whole file, creating parent directories. Returns true on success.
bool WriteFile(const std::string& path, const std::string& content);
// Waits (bounded) until `path` exists and holds `needle`; returns its text
// (what it held at the end of the wait when the needle never came).
std::string WaitForText(const std::string& path, const std::string& needle, int timeout_ms);
// Runs a shell command, returns its exit status and (optionally) its stdout.
int RunCommand(const std::string& cmd, std::string* out = nullptr);
// Path of a built program in the build tree (e.g. "tools/nbreg").
std::string BuiltProgram(const std::string& rel);

}  // namespace nb::test
