// Every test program runs in a private folder: the XDG folders, the machine
// registry, the common-files folder and TMPDIR all point below it, so no test
// ever reads or writes the user's own settings.
#ifndef NIMBREL_TESTS_SUPPORT_TESTENVIRONMENT_H_
#define NIMBREL_TESTS_SUPPORT_TESTENVIRONMENT_H_

#include <filesystem>
#include <functional>
#include <string>

namespace nimbrel::test {

// The program's private root, made before the first test.
const std::filesystem::path& TestRoot();

// False in a death-test child, which shares its parent's root.
bool OwnsTestRoot();

// A fresh, empty folder below the root, unique per call.
std::filesystem::path MakeTempDir(const std::string& hint = "t");

// Folder holding the built programs and libraries (bin/ and lib/ of the
// build), for tests that start stand-ins or load libraries.
std::filesystem::path BuildBinDir();
std::filesystem::path BuildLibDir();

// Runs `hook` once the tests have run, before the program's statics are
// destroyed: a server a test environment keeps for the whole program must
// end its threads there, not race the libraries' exit-time destructors.
// Hooks run in the reverse order of their registration.
void AtTestsEnd(std::function<void()> hook);
// Called by the test main after the tests.
void RunTestsEndHooks();

}  // namespace nimbrel::test

#endif  // NIMBREL_TESTS_SUPPORT_TESTENVIRONMENT_H_
