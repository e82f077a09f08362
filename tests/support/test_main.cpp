// The main of every test program. Before any test runs, the process gets a
// machine root of its own, so a test that forgets to make one (or code that
// runs before its fixture does) can never write to the real system.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  const char* parent = std::getenv("NBWSS3_TEST_PARENT");
  std::string tmpl = std::string(parent != nullptr && *parent != '\0' ? parent : "/tmp") +
                     "/nbproc.XXXXXX";
  std::string made;
  if (::mkdtemp(tmpl.data()) != nullptr) {
    made = tmpl;
    ::setenv("NBWSS3_ROOT", (made + "/").c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!made.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  }
  return rc;
}
