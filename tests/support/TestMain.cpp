#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestEnvironment.h"

// Replaces gtest_main: the private environment must exist before any test
// (or any static initialiser reached from one) reads an XDG variable.
int main(int argc, char** argv) {
  const std::filesystem::path root = nimbrel::test::TestRoot();
  ::testing::InitGoogleTest(&argc, argv);
  // Children re-run the program rather than fork a threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int rc = RUN_ALL_TESTS();
  nimbrel::test::RunTestsEndHooks();
  if (nimbrel::test::OwnsTestRoot() && std::getenv("NIMBREL_KEEP_TEST_ROOT") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return rc;
}
