// The identity-library binding's load states, each in a process of its own
// (failed is final for a process), and the default user read from the
// library's XML.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "identity/COrviaDataManager.h"
#include "identity/KelmLibraryBinding.h"
#include "platform/system/system.h"
#include "runtime/settings/RegistrySettings.h"
#include "tests/identity/common/IdentityEnvironment.h"
#include "tests/support/TestEnvironment.h"

namespace {

using B = KelmLibraryBinding;
using nimbrel::test::Kelm;

// A private common files folder and registry, with `variant` installed
// unless null.
void FreshCommonFiles(const char* variant) {
  // Both variables must be set before the binding or the registry is first used. Each caller runs
  // in a death-test child, so the changes end with that process.
  setenv("BREVANT_COMMON_FILES", nimbrel::test::MakeTempDir("common").c_str(), 1);
  setenv("XDG_CONFIG_HOME", nimbrel::test::MakeTempDir("config").c_str(), 1);
  if (variant != nullptr) nimbrel::test::InstallKelm(variant);
}

// Child bodies: exit 0 when every check held, else the failing check's line.
#define CHECK_OR_EXIT(cond) \
  if (!(cond)) _exit(__LINE__)

// Load(1) returns only once registration is over, so the state can be checked on the next line
// without polling. Unload then gives back the one reference taken and returns the state to none.
void LoadsReady() {
  FreshCommonFiles(KELM_TEST_VARIANT_FULL);
  B& kelm = B::Instance();
  CHECK_OR_EXIT(kelm.GetState() == B::kNone);
  kelm.Load(1);
  CHECK_OR_EXIT(kelm.GetState() == B::kReady && kelm.IsReady() == 1);
  CHECK_OR_EXIT(Kelm().call_count(KELM_TEST_CREATE_REF) == 1 && Kelm().live_refs() == 1);
  CHECK_OR_EXIT(Kelm().LastArgument(KELM_TEST_CREATE_REF, 1) == "V7{}FolinarRilo-12-Win-GM");
  CHECK_OR_EXIT(Kelm().LastArgument(KELM_TEST_REGISTER_CLIENT, 1) == "BrevantFolinar6");
  kelm.Load(1);  // nothing more
  CHECK_OR_EXIT(Kelm().call_count(KELM_TEST_CREATE_REF) == 1);
  kelm.Unload();
  CHECK_OR_EXIT(kelm.GetState() == B::kNone && Kelm().live_refs() == 0);
  _exit(0);
}

// A null `variant` installs nothing; the others install a library that cannot be used. Every case
// must end in the same failed state.
void FailsFor(const char* variant) {
  FreshCommonFiles(variant);
  std::string output;
  // The sink has to be in place before Load, which writes the message. It holds `output` by
  // reference, which is sound because _exit ends the process before the local goes away.
  win::testing::SetDebugOutputSink([&](std::string_view text) { output.append(text).append("\n"); });
  B::Instance().Load(1);
  CHECK_OR_EXIT(B::Instance().GetState() == B::kFailed && B::Instance().IsReady() == 0);
  if (variant == nullptr) {
    CHECK_OR_EXIT(output.find("Installation Problem: KelmLib not found. Folinar services will not work.") !=
                  std::string::npos);
  }
  // Failed is final: a later load changes nothing, and no check needs it.
  B::Instance().Load(1);
  // With the library failed, the out parameter is not written at all. With a ready library and no
  // user found it is emptied instead, as XmlCases checks.
  std::string id = "untouched";
  CHECK_OR_EXIT(COrviaDataManager::GetInstance()->GetDefaultUserId(&id) == 0 && id == "untouched");
  CHECK_OR_EXIT(COrviaDataManager::GetInstance()->SignInWithIdentityLibrary() == 0);
  _exit(0);
}

// The loader thread runs the registration; the state moves to ready when a
// caller sees it ended. Two callers at state none make one load.
void LoadingThenReady() {
  FreshCommonFiles(KELM_TEST_VARIANT_FULL);
  // The delay keeps registration running long enough for the two callers to overlap.
  Kelm().set_registration_delay(300);
  B& kelm = B::Instance();
  std::atomic<int> ready{0};
  std::thread other([&] {
    kelm.Load(1);
    // Counts 1 only if Load(1) waited for the load to end, even when the other thread's Load(0)
    // started it.
    ready += kelm.IsReady();
  });
  kelm.Load(0);
  const B::State right_after = kelm.GetState();
  other.join();
  // Either state is correct, since the other thread may have finished the whole load before
  // Load(0) ran here.
  CHECK_OR_EXIT(right_after == B::kLoading || right_after == B::kReady);
  CHECK_OR_EXIT(ready == 1 && kelm.IsReady() == 1 && kelm.GetState() == B::kReady);
  CHECK_OR_EXIT(Kelm().call_count(KELM_TEST_CREATE_REF) == 1 && Kelm().call_count(KELM_TEST_REGISTER_CLIENT) == 1);
  _exit(0);
}

void LoaderStillRunningAtUnload() {
  FreshCommonFiles(KELM_TEST_VARIANT_FULL);
  // Must far outlast the checks below, which expect the loader thread to be still running.
  Kelm().set_registration_delay(2000);
  B& kelm = B::Instance();
  kelm.Load(0);
  CHECK_OR_EXIT(kelm.GetState() == B::kLoading && kelm.IsReady() == 0);
  kelm.Unload();  // must not free the library under the loader thread
  CHECK_OR_EXIT(kelm.GetState() == B::kLoading);
  kelm.Unload();  // nor later, as the data manager's destructor would
  CHECK_OR_EXIT(kelm.GetState() == B::kLoading);
  CHECK_OR_EXIT(Kelm().call_count(KELM_TEST_RELEASE_REF) == 0);
  _exit(0);
}

void EmptyHelperClientId() {
  FreshCommonFiles(KELM_TEST_VARIANT_FULL);
  // Written before Load so that the load sees it. An empty value counts as set: the default id
  // that LoadsReady expects is not used, registration is skipped, and the fetch gets the empty id.
  WriteRegistryStrings(u"Kelm", {{u"tFolinHelperClientID", u""}});
  B::Instance().Load(1);
  CHECK_OR_EXIT(B::Instance().IsReady() == 1);
  CHECK_OR_EXIT(Kelm().call_count(KELM_TEST_REGISTER_CLIENT) == 0);
  std::string id;
  COrviaDataManager::GetInstance()->GetDefaultUserId(&id);
  CHECK_OR_EXIT(Kelm().LastArgument(KELM_TEST_FETCH_DEFAULT_USER, 1).empty());
  _exit(0);
}

// The children need a binding still at state none. GoogleTest runs suites named *DeathTest first,
// so XmlCases has not yet loaded the library in the parent.
TEST(KelmLoadDeathTest, States) {
  EXPECT_EXIT(LoadsReady(), ::testing::ExitedWithCode(0), "") << "ready";
  EXPECT_EXIT(FailsFor(nullptr), ::testing::ExitedWithCode(0), "") << "not installed";
  EXPECT_EXIT(FailsFor(KELM_TEST_VARIANT_NO_CREATE_REF), ::testing::ExitedWithCode(0), "") << "no create";
  EXPECT_EXIT(FailsFor(KELM_TEST_VARIANT_NO_REGISTER_CLIENT), ::testing::ExitedWithCode(0), "") << "no register";
  EXPECT_EXIT(LoadingThenReady(), ::testing::ExitedWithCode(0), "") << "loading";
  EXPECT_EXIT(LoaderStillRunningAtUnload(), ::testing::ExitedWithCode(0), "") << "unload while loading";
  EXPECT_EXIT(EmptyHelperClientId(), ::testing::ExitedWithCode(0), "") << "empty helper id";
}

struct XmlCase {
  const char* name;
  const char* xml;  // null: nobody signed in
  const char* user_id;
};

TEST(KelmDefaultUser, XmlCases) {
  nimbrel::test::InstallKelm();
  B::Instance().Load(1);
  ASSERT_EQ(B::Instance().IsReady(), 1);
  // Text is kept only within a UserID inside UserData, and each start tag there clears it while
  // end tags do not: "ab", cleared by <i>, then "x" and "cd" give "xcd".
  const XmlCase cases[] = {
      {"plain", "<DeviceToken><UserData><UserID>abc@BrevantID</UserID></UserData></DeviceToken>", "abc@BrevantID"},
      {"outside UserData", "<DeviceToken><UserID>abc</UserID><UserData/></DeviceToken>", ""},
      {"after UserData", "<R><UserData><Name>n</Name></UserData><UserID>z</UserID></R>", ""},
      {"last one wins", "<R><UserData><UserID>a</UserID><UserID>b</UserID></UserData></R>", "b"},
      {"inner element clears", "<R><UserData><UserID>ab<i>x</i>cd</UserID></UserData></R>", "xcd"},
      {"text in pieces", "<R><UserData><UserID>a&amp;b&#x41;</UserID></UserData></R>", "a&bA"},
      {"broken after the id", "<R><UserData><UserID>kept</UserID>", "kept"},
      {"not XML", "UserID=abc", ""},
      {"nobody", nullptr, ""},
  };
  COrviaDataManager* dm = COrviaDataManager::GetInstance();
  for (const auto& c : cases) {
    if (c.xml != nullptr) {
      Kelm().set_default_user_xml(c.xml);
    } else {
      Kelm().set_default_user_id(nullptr);
    }
    // Taken afresh for each case, so the check below proves exactly one release per call.
    const uint32_t releases = Kelm().call_count(KELM_TEST_RELEASE_DATA);
    std::string id = "before";
    EXPECT_EQ(dm->GetDefaultUserId(&id), *c.user_id ? 1 : 0) << c.name;
    EXPECT_EQ(id, c.user_id) << c.name;
    EXPECT_EQ(Kelm().call_count(KELM_TEST_RELEASE_DATA), releases + 1) << c.name;  // also for no text
  }
  // The last case left nobody signed in, and that setting outlives the loop.
  Kelm().set_default_user_id(KELM_TEST_DEFAULT_USER_ID);
  std::string id;
  EXPECT_EQ(dm->GetDefaultUserId(&id), 1);
  EXPECT_EQ(id, KELM_TEST_DEFAULT_USER_ID);
}

}  // namespace
