/*
 * Drives CAutomationTestHooks against several builds of a plug-in library and against paths that
 * lead to none. A test installs a variant and opens it for itself, then builds the hooks on the
 * matching module path, so both sides work on one loaded library. Flags and command calls come
 * from the library into the hooks, while the forwarders' calls go the other way and are read back
 * as text from the library's log. Where a test sets flags, it does so before the hooks are
 * constructed.
 */
#include "runtime/automation/CAutomationTestHooks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/runtime/automation/HooksFixture.h"

namespace {

using Results = CAutomationTestHooks::Results;
using nimbrel::test::HooksFixture;
using nimbrel::test::TestLibrary;

// Opaque values for the forwarders: the library records their addresses.
const char a[] = "a", b[] = "b";

// Every forwarder once, with values that show in the library's record.
void CallEveryForwarder(CAutomationTestHooks& hooks) {
  hooks.WriteLoginStatus(1, 0, "Ada");
  hooks.WriteUploadStatus(200, a, b);
  const uint32_t result = 7;
  hooks.WritePublicLinkStatus(result, a, b);
  hooks.WriteErrorLog(a);
  hooks.WriteUploadSettings(a, 3);
  hooks.WriteUploadReason(b);
  hooks.SetHtmlControl(const_cast<char*>(a), 9, 1);
}

// The library logs a and b as decimal addresses, so the text matches only if the forwarders hand
// the pointers on unchanged; a copy of the string would show another number. The lines stand in
// the order in which CallEveryForwarder makes its calls.
std::string ExpectedRecord(bool with_upload_reason) {
  const std::string wa = std::to_string(reinterpret_cast<uintptr_t>(a));
  const std::string wb = std::to_string(reinterpret_cast<uintptr_t>(b));
  std::string log = "WriteLoginStatus 1 0 Ada\nWriteUploadStatus 200 " + wa + " " + wb + "\n" +
                    "WritePublicLinkStatus 7 " + wa + " " + wb + "\nWriteErrorLog " + wa + "\n" +
                    "WriteUploadSettings " + wa + " 3\n";
  if (with_upload_reason) log += "WriteUploadReason " + wb + "\n";
  return log + "SetHtmlControl " + wa + " 9 1\n";
}

class CAutomationTestHooksTest : public HooksFixture {};

TEST_F(CAutomationTestHooksTest, WithoutTheLibraryEverythingAnswersItsDefault) {
  const std::u16string paths[] = {
      std::u16string(),                                              // no path at all
      u"FolinNimbrel.so",                                            // no folder to go up from
      u"/nowhere/app/bin/FolinNimbrel.so",                           // no library there
      u"/" + std::u16string(600, u'x') + u"/bin/FolinNimbrel.so",    // too long
  };
  for (const std::u16string& path : paths) {
    CAutomationTestHooks hooks(path);
    EXPECT_EQ(hooks.IsAutomationEnabled(), 0);
    EXPECT_EQ(hooks.IsAutoTestInternetOn(), 1);
    // Starts at a value that is no default, so the 0 expected below proves that the call wrote to
    // it.
    uint32_t value = 99;
    EXPECT_EQ(hooks.IsAutoTestGetPublicLinkEnabled(&value), 0);
    EXPECT_EQ(value, 0u);
    // Nothing is compared here: the forwarders only have to return quietly when there is no
    // library behind them.
    CallEveryForwarder(hooks);
  }
  // The program's own instance: the test program's tree holds no plug-in.
  EXPECT_EQ(CAutomationTestHooks::GetInstance()->IsAutomationEnabled(), 0);
  EXPECT_EQ(CAutomationTestHooks::GetInstance(), CAutomationTestHooks::GetInstance());
}

TEST_F(CAutomationTestHooksTest, Variants) {
  struct Case {
    const char* variant;
    uint16_t automation_flag;  // what the library says
    uint16_t enabled;          // what the hooks conclude
    bool kept_loaded;
    const char* record;  // "all", "no reason" or "none"
  };
  // With the flag at 1, a missing register or SetHtmlControl export still turns automation off,
  // while a missing upload reason costs only its own log line. The initialize_zero variant stays
  // enabled and loaded but receives no writer calls.
  const Case cases[] = {
      {"all", 1, 1, true, "all"},
      {"all", 0, 0, false, "none"},
      {"no_register", 1, 0, false, "none"},
      {"no_set_html_control", 1, 0, false, "none"},
      {"no_upload_reason", 1, 1, true, "no reason"},
      {"initialize_zero", 1, 1, true, "none"},
      {"initialize_zero", 0, 0, false, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + " automation " + std::to_string(c.automation_flag));
    // Each round installs into a new folder, so flags and log lines of an earlier variant cannot
    // leak into this one.
    const std::u16string module = Install(c.variant);
    TestLibrary lib = Open();
    // Must come before the hooks are built. The last three values return below as link enabled 1,
    // link value 42 and internet 0; that 0 differs from the default of 1 used without a library.
    lib.set_flags(c.automation_flag, 1, 42, 0);
    CAutomationTestHooks hooks(module);
    EXPECT_EQ(hooks.IsAutomationEnabled(), c.enabled);
    // The flags are kept whether or not the library is.
    uint32_t value = 0;
    EXPECT_EQ(hooks.IsAutoTestGetPublicLinkEnabled(&value), 1);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(hooks.IsAutoTestInternetOn(), 0);
    CallEveryForwarder(hooks);
    const std::string record = c.record;
    EXPECT_EQ(lib.TakeLog(), record == "all"         ? ExpectedRecord(true)
                             : record == "no reason" ? ExpectedRecord(false)
                                                     : std::string());
    // Drops the test's own reference while the hooks are still alive, so Loaded() then tells
    // whether the hooks hold one. The log has to be taken before this, because lib's function
    // pointers may dangle afterwards.
    win::FreeLibrary(lib.module);
    // Keeps TearDown from freeing the same reference a second time.
    held_.clear();
    EXPECT_EQ(Loaded(), c.kept_loaded);
  }
}

// Stores the tag before it may throw, so even the "Throw" case shows that the handler was reached.
// The result is the context pointer cut to 16 bits: a context of 5 answers 5.
uint16_t Answer(const std::string* name, uint64_t argument, Results* results, void* context) {
  (*results)["Tag"] = *name + ":" + std::to_string(argument);
  if (*name == "Throw") throw std::runtime_error("handler failed");
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(context));
}

uint16_t Other(const std::string*, uint64_t, Results*, void*) { return 2; }

TEST_F(CAutomationTestHooksTest, CommandsRunThroughTheLibrary) {
  const std::u16string module = Install("initialize_zero");  // commands work without writers
  TestLibrary lib = Open();
  CAutomationTestHooks hooks(module);
  ASSERT_EQ(hooks.IsAutomationEnabled(), 1);
  EXPECT_EQ(hooks.RegisterTestCommand("Login", &Answer, reinterpret_cast<void*>(5)), 1);
  EXPECT_EQ(hooks.RegisterTestCommand("Login", &Other, nullptr), 0);  // the first stays
  // A null handler is accepted at registration and shows only when the command runs, as result 4.
  EXPECT_EQ(hooks.RegisterTestCommand("NoHandler", nullptr, nullptr), 1);
  EXPECT_EQ(hooks.RegisterTestCommand("Minus", &Answer, reinterpret_cast<void*>(65535)), 1);
  EXPECT_EQ(hooks.RegisterTestCommand("Throw", &Answer, reinterpret_cast<void*>(5)), 1);

  struct Case {
    const char* name;
    uint64_t result;
    const char* stored;
    const char* tag;  // null: handler not called
  };
  // An unregistered name gives 3, a null handler 4 and a throwing handler 1. "login" counts as
  // unregistered because names are case-sensitive. 65535 comes back unsigned but is stored as
  // "-1", the same 16 bits read as signed.
  const Case cases[] = {
      {"Login", 5, "5", "Login:17"}, {"Unknown", 3, "3", nullptr},     {"NoHandler", 4, "4", nullptr},
      {"Minus", 65535, "-1", "Minus:17"}, {"Throw", 1, "1", "Throw:17"}, {"login", 3, "3", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old entry proves that the result is overwritten, not merely added when absent.
    Results results = {{"AutomationCmdResult", "old"}};
    EXPECT_EQ(lib.execute(c.name, 17, &results), c.result);
    EXPECT_EQ(results["AutomationCmdResult"], c.stored);
    if (c.tag != nullptr) {
      EXPECT_EQ(results["Tag"], c.tag);
    } else {
      // Uses count() because operator[] would insert the missing key.
      EXPECT_EQ(results.count("Tag"), 0u);
    }
  }

  // What the library may get wrong is refused without a trace.
  Results results;
  EXPECT_EQ(lib.execute(nullptr, 0, &results), 1u);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(lib.execute("Login", 0, nullptr), 1u);
  const std::string name = "Login";
  EXPECT_EQ(CAutomationTestHooks::ExecuteTestCommand(&name, 0, &results, nullptr), 1u);
  EXPECT_TRUE(results.empty());

  // Only the owner's context takes a command away.
  EXPECT_EQ(hooks.UnregisterTestCommand("Login", nullptr), 0);
  EXPECT_EQ(hooks.UnregisterTestCommand("Login", reinterpret_cast<void*>(5)), 1);
  EXPECT_EQ(hooks.UnregisterTestCommand("Login", reinterpret_cast<void*>(5)), 0);
  EXPECT_EQ(lib.execute("Login", 0, &results), 3u);
  // The name is free again after removal, so a different handler can take it, and the next call
  // answers Other's 2.
  EXPECT_EQ(hooks.RegisterTestCommand("Login", &Other, nullptr), 1);
  EXPECT_EQ(lib.execute("Login", 0, &results), 2u);
}

}  // namespace
