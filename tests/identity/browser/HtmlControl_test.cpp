// The browser window on the headless browser: the modal loop and how it
// ends (EndDialog from a callback, Esc and a close callback that refuses,
// the owner's close, the deadline), Reset and a second Create, the window
// operations and the options.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "identity/browser/BrowserEmulation.h"
#include "identity/browser/CHTMLControlWin.h"
#include "platform/user/user.h"
#include "tests/support/RawTlsServer.h"
#include "tests/support/RegistryTestUtil.h"
#include "tests/support/TestPki.h"

namespace {

using nimbrel::test::RawConnection;
using nimbrel::test::RawTlsServer;

constexpr char16_t kKelm[] = u"Software\\Brevant\\Brevant Folinar\\ZD\\Kelm";
const win::RECT kRect{0, 0, 650, 712};

std::string Page(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

RawTlsServer::Script Stall() {
  return [](RawConnection& c) {
    c.ReadRequest();
    c.Stall(20000);
  };
}

// What the callbacks saw, and how they answer: `end_code` (when set) ends
// the dialog at the first document; `cancel` cancels every navigation and
// then presses Esc; `close_owner` sends the owner the system close command.
struct Seen {
  CHTMLControlWin* control = nullptr;
  std::vector<std::string> events;
  int end_code = -1;
  bool cancel = false;
  bool close_owner = false;
  int refusals = 0;  // closes the close callback refuses first
  int close_asks = 0;
  bool owner_enabled_during_run = true;
};

uint16_t Before(const char* url, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->events.push_back(std::string("before ") + url);
  if (win::HWND owner = seen->control->owner()) {
    seen->owner_enabled_during_run = win::IsWindowEnabled(owner);
    if (seen->close_owner) win::PostMessageW(owner, win::WM_SYSCOMMAND, win::SC_CLOSE, 0);
  }
  if (seen->cancel) win::PostMessageW(seen->control->window(), win::WM_KEYDOWN, win::VK_ESCAPE, 0);
  return seen->cancel ? 1 : 0;
}

void Document(const char* url, void* context) {
  auto* seen = static_cast<Seen*>(context);
  seen->events.push_back(std::string("document ") + url);
  if (seen->end_code >= 0) seen->control->EndDialog(static_cast<uint32_t>(seen->end_code));
}

uint16_t Close(void* context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->close_asks;
  if (seen->refusals == 0) return 1;
  --seen->refusals;
  return 0;
}

// A host main window: top-level, visible, no owner, no popup. Its own close
// is ignored, so it outlives the run it takes part in.
intptr_t MainProc(win::HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (message == win::WM_CLOSE) return 0;
  return win::DefWindowProcW(window, message, wparam, lparam);
}

win::HWND MakeMainWindow() {
  static const bool registered = [] {
    win::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &MainProc;
    wc.lpszClassName = u"NimbrelTestMain";
    return win::RegisterClassExW(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return win::CreateWindowExW(0, u"NimbrelTestMain", u"main", win::WS_VISIBLE | win::WS_CAPTION, 100, 100, 800, 600,
                              nullptr, nullptr, nullptr, nullptr);
}

class HtmlControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_.SetCallbackContext(&seen_);
    control_.SetBeforeNavigateCallback(&Before);
    control_.SetDocumentCompleteCallback(&Document);
    seen_.control = &control_;
  }
  void TearDown() override { nimbrel::test::DeleteValue(win::HKEY_CURRENT_USER, kKelm, u"iBrowserWindowTimeout"); }

  // Reset, Create (hidden), Navigate, DoModal, as the sign-out runs a page.
  uint32_t Run(const std::string& url, uint8_t activate = 0) {
    control_.Reset();
    EXPECT_EQ(control_.Create(&kRect, 0, 0), 1);
    control_.Navigate(url.c_str());
    return control_.DoModal(activate);
  }

  CHTMLControlWin control_;
  Seen seen_;
};

TEST_F(HtmlControlTest, EndDialogFromACallbackEndsTheLoopWithItsCode) {
  RawTlsServer server({nimbrel::test::Answer(Page("hello"))}, nimbrel::test::TlsOptions());
  seen_.end_code = 7;
  EXPECT_EQ(Run(server.Url("/caf%C3%A9")), 7u);
  EXPECT_EQ(seen_.events, (std::vector<std::string>{"before " + server.Url("/caf%C3%A9"),
                                                    "document " + server.Url("/caf%C3%A9")}));
  EXPECT_FALSE(win::IsWindow(control_.window()));
  EXPECT_EQ(seen_.close_asks, 0);

  // A cancel from the callback: nothing is fetched, nothing completes, and
  // the loop goes on until something ends it (Esc here).
  seen_ = Seen();
  seen_.control = &control_;
  seen_.cancel = true;
  EXPECT_EQ(Run(server.Url("/never")), 1u);
  EXPECT_EQ(seen_.events, std::vector<std::string>{"before " + server.Url("/never")});
  EXPECT_EQ(server.Requests().size(), 1u);  // the first run's only
}

TEST_F(HtmlControlTest, EscClosesUnlessTheCloseCallbackRefuses) {
  RawTlsServer server({Stall()}, nimbrel::test::TlsOptions());
  control_.SetCloseCallback(&Close);
  seen_.refusals = 1;
  control_.Reset();
  ASSERT_EQ(control_.Create(&kRect, 0, 0), 1);
  control_.Navigate(server.Url("/slow").c_str());
  const win::HWND window = control_.window();
  // The first Esc is refused and the window stays for the second.
  win::PostMessageW(window, win::WM_KEYDOWN, win::VK_ESCAPE, 0);
  win::PostMessageW(window, win::WM_KEYDOWN, win::VK_ESCAPE, 0);
  EXPECT_EQ(control_.DoModal(0), 1u);
  EXPECT_EQ(seen_.close_asks, 2);
  EXPECT_FALSE(win::IsWindow(window));
}

TEST_F(HtmlControlTest, OwnerCloseEndsTheHiddenRunWithoutSuccess) {
  RawTlsServer server({Stall()}, nimbrel::test::TlsOptions());
  win::HWND main = MakeMainWindow();
  ASSERT_NE(main, nullptr);
  control_.Reset();
  ASSERT_EQ(control_.Create(&kRect, 0, 0), 1);
  EXPECT_EQ(control_.owner(), main);
  EXPECT_EQ(win::GetWindow(control_.window(), win::GW_OWNER), main);
  control_.Navigate(server.Url("/slow").c_str());
  seen_.close_owner = true;
  EXPECT_EQ(control_.DoModal(1), 1u);
  EXPECT_FALSE(seen_.owner_enabled_during_run);
  EXPECT_TRUE(win::IsWindowEnabled(main));
  EXPECT_EQ(win::GetForegroundWindow(), main);
  EXPECT_FALSE(win::IsWindow(control_.window()));
  win::DestroyWindow(main);
}

TEST_F(HtmlControlTest, DeadlineEndsAPageThatNeverEndsTheDialog) {
  RawTlsServer server({Stall()}, nimbrel::test::TlsOptions());
  nimbrel::test::SetDword(win::HKEY_CURRENT_USER, kKelm, u"iBrowserWindowTimeout", 200);
  control_.SetCloseCallback(&Close);
  seen_.refusals = 100;  // the deadline does not ask
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(server.Url("/slow")), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(seen_.close_asks, 0);
  EXPECT_FALSE(win::IsWindow(control_.window()));
  // The stalled hop's BeforeNavigate2 at most, never a document.
  EXPECT_LE(seen_.events.size(), 1u);
}

TEST_F(HtmlControlTest, ResetCreateAndTheWindowOperations) {
  EXPECT_EQ(control_.GetWebBrowser(), nullptr);
  EXPECT_EQ(control_.Move(&kRect), 0);
  EXPECT_EQ(control_.GetActiveContent(), 1);
  EXPECT_EQ(control_.GetScrollBars(), 0);
  EXPECT_FALSE(control_.CanGoBack() || control_.CanGoForward() || control_.GoBack() || control_.GoForward());

  ASSERT_EQ(control_.Create(&kRect, 1, 0), 1);
  const win::HWND first = control_.window();
  EXPECT_NE(control_.GetWebBrowser(), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(win::GetWindowLongPtrW(first, win::GWL_STYLE)), 0x86CC0000u);
  EXPECT_EQ(static_cast<uint32_t>(win::GetWindowLongPtrW(first, win::GWL_EXSTYLE)), win::WS_EX_DLGMODALFRAME);
  EXPECT_FALSE(win::IsWindowVisible(first));
  control_.SetTitle("Sign out");
  char title[16];
  win::GetWindowTextA(first, title, sizeof title);
  EXPECT_STREQ(title, "Sign out");

  // Centred on the work area (there is no visible owner), then kept in it.
  ASSERT_EQ(control_.CenterWindow(), 1);
  win::RECT r{};
  win::GetWindowRect(first, &r);
  EXPECT_EQ(r.left, (1920 - 650) / 2);
  EXPECT_EQ(r.top, (1080 - 712) / 2);
  const win::RECT big{0, 0, 3000, 2000};
  EXPECT_EQ(control_.Move(&big), 1);
  const win::RECT ignored{0, 0, 10, 0x7FFFFFFF};
  EXPECT_EQ(control_.Move(&ignored), 0x7FFFFFFF);

  // A window that is still open when the control is reset goes with it;
  // the class is registered once.
  control_.Reset();
  EXPECT_FALSE(win::IsWindow(first));
  EXPECT_EQ(control_.window(), nullptr);
  ASSERT_EQ(control_.Create(&kRect, 0, 0), 1);
  EXPECT_EQ(static_cast<uint32_t>(win::GetWindowLongPtrW(control_.window(), win::GWL_STYLE)), 0x86C80000u);

  // A window that cannot be made leaves nothing behind.
  control_.Reset();
  win::testing::SetUserFaultHook(
      [](std::string_view call) { return call == "CreateWindowExW" ? 8u : 0u; });
  EXPECT_EQ(control_.Create(&kRect, 0, 0), 0);
  win::testing::SetUserFaultHook(nullptr);
  EXPECT_EQ(control_.window(), nullptr);
  EXPECT_EQ(control_.GetWebBrowser(), nullptr);
}

TEST(BrowserEmulation, VersionToValue) {
  const struct {
    const char* version;
    uint32_t value;
  } cases[] = {
      {"7.0.6000.16386", 0}, {"8.0.7601.17514", 8888}, {"9.11.9600.1", 9999}, {"9.0.0.0", 9999},
      {"10.0.0.0", 10001},   {"11.0.22000.1", 10001},  {"9.0.0", 0},         {"9", 0},
      {"", 0},               {"x.0.0.0", 0},           {"99999999999.0.0.0", 0}, {nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BrowserEmulationValue(c.version), c.value) << (c.version ? c.version : "null");
  }
}

}  // namespace
