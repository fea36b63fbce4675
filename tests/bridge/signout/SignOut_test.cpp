// The sign-out through the bridge against the services stand-in, and the
// "Login" and "Logout" test commands as the test-automation library runs
// them (in a copy of this program installed with the library beside it).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "bridge/COrviaSendService.h"
#include "identity/StoredAccounts.h"
#include "platform/loader/loader.h"
#include "platform/text/utf.h"
#include "platform/user/user.h"
#include "runtime/automation/CAutomationTestHooks.h"
#include "standins/nimbreltest/NimbrelTestControl.h"
#include "tests/bridge/common/SendTestEnvironment.h"
#include "tests/identity/common/IdentityEnvironment.h"

namespace {

namespace fs = std::filesystem;
using nimbrel::test::Bridge;
using nimbrel::test::Dm;
using nimbrel::test::Server;
using Results = std::map<std::string, std::string>;

constexpr char kLogoutPath[] = "/kelm/logout/v1";

bool AccountStored() {
  StoredAccount account;
  uint16_t from_store = 0;
  return StoredAccounts().Load(&account, &from_store) && from_store == 1;
}

// Whether the service still takes the token.
bool Accepted(const std::string& token) {
  std::string user;
  return Server().state().Authenticate(token, &user) == nimbrel::services::AuthStatus::kOk;
}

class BridgeSignOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nimbrel::test::ResetSendState();
    nimbrel::test::ConnectOrFail();
    ASSERT_TRUE(Dm()->GetLimits());
    Dm()->SetSignedIn(1);
    Server().log().Clear();
  }
  void TearDown() override { nimbrel::test::ResetSendState(); }
};

TEST_F(BridgeSignOutTest, OfflineChangesNothing) {
  const auto limits = Dm()->GetLimits();
  const std::string token = Dm()->Snapshot().access_token;
  nimbrel::test::ForceOffline();
  EXPECT_FALSE(Bridge().SignOut(0));
  EXPECT_EQ(Dm()->GetLimits(), limits);
  EXPECT_EQ(Dm()->GetSignedIn(), 1);
  EXPECT_EQ(Dm()->Snapshot().access_token, token);
  EXPECT_TRUE(AccountStored());
  EXPECT_EQ(Server().log().Size(), 0u);
  EXPECT_TRUE(Accepted(token));
}

TEST_F(BridgeSignOutTest, EndsTheSessionAndDropsTheLimits) {
  const std::string token = Dm()->Snapshot().access_token;
  EXPECT_TRUE(Bridge().SignOut(1));
  EXPECT_FALSE(Dm()->GetLimits());
  EXPECT_TRUE(Bridge().CanSendToIndividuals());  // no limits held
  EXPECT_EQ(Dm()->GetSignedIn(), 0);
  EXPECT_FALSE(AccountStored());
  const auto logout = Server().log().Matching("GET", kLogoutPath);
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].status, 302);
  EXPECT_FALSE(Accepted(token));
}

// Set by the nested sign-out below: 0 refused, 1 signed out, -1 not run.
int g_nested_sign_out = -1;

intptr_t NestedSignOutProc(win::HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == win::WM_APP) {
    g_nested_sign_out = Bridge().SignOut(0) ? 1 : 0;
    return 0;
  }
  return win::DefWindowProcW(window, message, wparam, lparam);
}

// A host message that signs out again, dispatched by the running sign-out's
// message loop, is refused; the running one ends as usual.
TEST_F(BridgeSignOutTest, OneAtATime) {
  static const bool registered = [] {
    win::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &NestedSignOutProc;
    wc.lpszClassName = u"NimbrelNestedSignOut";
    return win::RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  win::HWND window = win::CreateWindowExW(0, u"NimbrelNestedSignOut", u"", 0, 0, 0, 0, 0, win::HWND_MESSAGE, nullptr,
                                          nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  g_nested_sign_out = -1;
  ASSERT_TRUE(win::PostMessageW(window, win::WM_APP, 0, 0));
  EXPECT_TRUE(Bridge().SignOut(0));
  EXPECT_EQ(g_nested_sign_out, 0);
  EXPECT_EQ(Server().log().Matching("GET", kLogoutPath).size(), 1u);
  win::DestroyWindow(window);
}

// The installed library's test control, through a reference of the test's
// own (the library sits beside the copy's folder).
struct TestLibrary {
  NimbrelTestExecuteFn execute = nullptr;
  NimbrelTestTakeLogFn take_log = nullptr;

  static TestLibrary Open() {
    const fs::path app = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    const fs::path path = app / "plug_ins" / "Test_Tools" / "Nimbrel" / "x64" / "NimbrelTest.so";
    TestLibrary lib;
    win::HMODULE module = win::LoadLibraryW(nimbrel::text::Utf8ToUtf16(path.string()).c_str());
    if (module == nullptr) return lib;
    lib.execute = reinterpret_cast<NimbrelTestExecuteFn>(win::GetProcAddress(module, "NimbrelTest_Execute"));
    lib.take_log = reinterpret_cast<NimbrelTestTakeLogFn>(win::GetProcAddress(module, "NimbrelTest_TakeLog"));
    return lib;
  }
  Results Run(const char* command, uint64_t* result) const {
    Results results;
    *result = execute(command, 0, &results);
    return results;
  }
  std::string TakeLog() const {
    char buffer[4096];
    take_log(buffer, sizeof buffer);
    return buffer;
  }
};

// Inside the copy: the service registered both commands, which answer
// through the library's callback.
TEST(TestCommands, Child) {
  if (!nimbrel::test::InAutomationCopy()) GTEST_SKIP() << "runs in the copy with the automation library";
  ASSERT_EQ(CAutomationTestHooks::GetInstance()->IsAutomationEnabled(), 1);
  const TestLibrary lib = TestLibrary::Open();
  ASSERT_NE(lib.execute, nullptr);
  nimbrel::test::ResetSendState();
  uint64_t result = 0;

  // No account, and none to be had: the sign-in check fails, and says
  // nothing of an earlier sign-in.
  Server().faults().Add(nimbrel::test::Answer("POST", "/kelm/token/v1", 400, R"({"error":"invalid_grant"})", 0));
  EXPECT_EQ(lib.Run("Login", &result),
            (Results{{"Tag", "login"}, {"loginstatus", "failure"}, {"alreadysignedin", ""},
                     {"AutomationCmdResult", "1"}}));
  EXPECT_EQ(result, 1u);
  EXPECT_NE(lib.TakeLog().find("WriteLoginStatus 0 0 \n"), std::string::npos);
  Server().faults().Clear();

  nimbrel::test::ConnectOrFail();
  lib.TakeLog();
  EXPECT_EQ(lib.Run("Login", &result),
            (Results{{"Tag", "login"}, {"loginstatus", "success"}, {"alreadysignedin", "true"},
                     {"AutomationCmdResult", "5"}}));
  EXPECT_EQ(result, 5u);
  EXPECT_EQ(lib.TakeLog(), std::string("WriteLoginStatus 1 1 ") + nimbrel::test::kDisplayName + "\n");

  // Names are exact: the handler knows no "login", and the library's
  // callback finds no such command.
  Results results;
  const std::string lower = "login";
  EXPECT_EQ(COrviaSendService::ExecuteTestCommand(&lower, 0, &results, &nimbrel::test::Service()), 1u);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(lib.Run("login", &result), (Results{{"AutomationCmdResult", "3"}}));
  EXPECT_EQ(result, 3u);

  // Offline the sign-out fails without a request, and keeps everything.
  const std::string token = Dm()->Snapshot().access_token;
  Server().log().Clear();
  nimbrel::test::ForceOffline();
  EXPECT_EQ(lib.Run("Logout", &result),
            (Results{{"Tag", "logout"}, {"logoutstatus", "failure"}, {"AutomationCmdResult", "1"}}));
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(Server().log().Size(), 0u);
  EXPECT_TRUE(Dm()->GetLimits());
  EXPECT_TRUE(AccountStored());

  nimbrel::test::ForceOnline();
  EXPECT_EQ(lib.Run("Logout", &result),
            (Results{{"Tag", "logout"}, {"logoutstatus", "success"}, {"AutomationCmdResult", "5"}}));
  EXPECT_EQ(result, 5u);
  EXPECT_FALSE(Dm()->GetLimits());
  EXPECT_EQ(Dm()->GetSignedIn(), 0);
  EXPECT_FALSE(Accepted(token));

  // The deleted service takes its commands with it: the library's later
  // calls reach no freed object.
  nimbrel::test::DeleteBridge();
  EXPECT_EQ(lib.Run("Logout", &result), (Results{{"AutomationCmdResult", "3"}}));
  EXPECT_EQ(lib.Run("Login", &result), (Results{{"AutomationCmdResult", "3"}}));
}

TEST(TestCommands, WithAutomationOn) {
  if (nimbrel::test::InAutomationCopy()) GTEST_SKIP();
  EXPECT_TRUE(nimbrel::test::RunCopyWithAutomation("TestCommands.Child"));
}

}  // namespace
