/*
 * Gives each test its own machine root. TempRoot's constructor makes a fresh directory with
 * mkdtemp, points NBWSS3_ROOT at it and remembers the earlier value. The destructor puts that
 * value back and then removes the tree. Host maps root-relative paths onto the directory. The free
 * helpers read, write and poll files, run shell commands and locate built programs for the tests.
 */
#include "support/temp_root.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace nb::test {

TempRoot::TempRoot() {
  const char* env = std::getenv("NBWSS3_ROOT");
  had_env_ = env != nullptr;
  if (had_env_) saved_env_ = env;
  const char* parent = std::getenv("NBWSS3_TEST_PARENT");
  // A non-empty NBWSS3_TEST_PARENT replaces /tmp: with /scratch the template is
  // /scratch/nbroot.XXXXXX, and mkdtemp replaces the six X's.
  std::string tmpl = std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") +
                     "/nbroot.XXXXXX";
  std::filesystem::create_directories(std::filesystem::path(tmpl).parent_path());
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    return;
  }
  // When mkdtemp fails, path_ stays empty and NBWSS3_ROOT keeps its old value. The destructor then
  // removes nothing.
  path_ = std::string(made) + "/";
  ::setenv("NBWSS3_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_env_) {
    ::setenv("NBWSS3_ROOT", saved_env_.c_str(), 1);
  } else {
    ::unsetenv("NBWSS3_ROOT");
  }
  // Setting NB_KEEP_TEST_ROOT to any value keeps the directory for inspection.
  if (!path_.empty() && std::getenv("NB_KEEP_TEST_ROOT") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::string TempRoot::Host(const std::string& rel) const {
  // A single leading slash is dropped: with path_ "/tmp/nbroot.X/", both "etc/x" and "/etc/x" give
  // "/tmp/nbroot.X/etc/x".
  return path_ + (rel.empty() || rel[0] != '/' ? rel : rel.substr(1));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  // A failure here is ignored; it shows up as the open below failing.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << content;
  return static_cast<bool>(out);
}

std::string WaitForText(const std::string& path, const std::string& needle, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string text;
  while (std::chrono::steady_clock::now() < end) {
    text = ReadFile(path);
    if (text.find(needle) != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

int RunCommand(const std::string& cmd, std::string* out) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string buf(4096, '\0');
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    if (out != nullptr) out->append(buf.data(), n);
  }
  int status = ::pclose(p);
  // Returns the shell's exit status. It returns -1 when popen fails or the shell did not exit
  // normally, for example when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string BuiltProgram(const std::string& rel) { return std::string(NB_BINARY_DIR) + "/" + rel; }

}  // namespace nb::test
