// What the fuzz targets share.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace nb::fuzz {

// A property that does not hold stops the run like a crash.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The product reports bad input to the debug channel under the machine
// root. Unless NBWSS3_ROOT is set, a temporary root takes those reports
// (removed at exit), so a run by hand never writes to the machine's logs.
inline void UsePrivateRoot() {
  const char* set = std::getenv("NBWSS3_ROOT");
  if (set != nullptr && *set != '\0') return;
  static std::string root = (std::filesystem::temp_directory_path() / "nbfuzz.XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) std::abort();
  ::setenv("NBWSS3_ROOT", root.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
}

}  // namespace nb::fuzz
