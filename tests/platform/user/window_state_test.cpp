// Window state (rectangles, visibility, enabled state, owners, children),
// system commands and timers of the user module.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/user/user.h"

namespace {

using win::HWND;

// Every message a probe window gets, as "window:message".
std::vector<std::pair<HWND, uint32_t>>& Log() {
  // Built on first use and shared by the window procedure and the tests. It outlives each test, so
  // SetUp empties it, and tests clear it again when they want only the messages from a certain
  // point on.
  static std::vector<std::pair<HWND, uint32_t>> log;
  return log;
}

// The lparam of each WM_SIZE, so the number of entries tells how often a window was resized and
// the last entry gives the size.
std::vector<intptr_t>& SizeParams() {
  static std::vector<intptr_t> sizes;
  return sizes;
}

// The message is recorded before it is passed on. Messages that the default procedure sends while
// handling this one are therefore logged after it, which the order checks below depend on.
intptr_t ProbeProc(HWND window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  Log().emplace_back(window, message);
  if (message == win::WM_SIZE) SizeParams().push_back(lparam);
  return win::DefWindowProcW(window, message, wparam, lparam);
}

// Registers the class on the first call only, through the initializer of the static; later calls
// just return the name. The style, the extra bytes and the menu name are there for the class query
// test to read back.
const char16_t* ProbeClass() {
  static const char16_t* name = [] {
    win::WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = win::CS_DBLCLKS;
    wc.lpfnWndProc = &ProbeProc;
    wc.cbWndExtra = 8;
    wc.lpszClassName = u"NimbrelStateProbe";
    wc.lpszMenuName = u"ignored";
    EXPECT_NE(win::RegisterClassExW(&wc), 0);
    return u"NimbrelStateProbe";
  }();
  return name;
}

// Takes edges but passes a position and a size: the default {10, 20, 110, 220} becomes 100 by 200
// at 10,20. For a child window the edges are relative to the parent.
HWND Make(uint32_t style, HWND parent = nullptr, win::RECT r = {10, 20, 110, 220}) {
  return win::CreateWindowExW(0, ProbeClass(), u"title", style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                              parent, nullptr, nullptr, nullptr);
}

// The lparam carries the address of the caller's vector. Returning true keeps the enumeration
// going.
bool Collect(HWND window, intptr_t lparam) {
  reinterpret_cast<std::vector<HWND>*>(lparam)->push_back(window);
  return true;
}

// Returning false ends the enumeration after one window and makes the enumerating call itself
// return false.
bool StopAtFirst(HWND window, intptr_t lparam) {
  reinterpret_cast<std::vector<HWND>*>(lparam)->push_back(window);
  return false;
}

std::vector<HWND> TopLevel() {
  std::vector<HWND> out;
  EXPECT_TRUE(win::EnumWindows(&Collect, reinterpret_cast<intptr_t>(&out)));
  return out;
}

std::string Rect(const win::RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// A failed call gives "dead" in place of four numbers, so a destroyed window can be checked with
// the same string comparison.
std::string WindowRect(HWND w) {
  win::RECT r{};
  return win::GetWindowRect(w, &r) ? Rect(r) : "dead";
}

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log().clear();
    SizeParams().clear();
  }
};

TEST_F(WindowStateTest, RectanglesAndSizeMessages) {
  HWND top = Make(win::WS_POPUP);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(WindowRect(top), "10,20,110,220");
  win::RECT client{};
  ASSERT_TRUE(win::GetClientRect(top, &client));
  EXPECT_EQ(Rect(client), "0,0,100,200");

  // The rows run in order on one window, and each starts from the state the row before it left.
  // Reordering them changes the expected results.
  struct Case {
    const char* what;
    int32_t x, y, cx, cy;
    uint32_t flags;
    const char* rect;
    bool visible;
    bool resized;
  } cases[] = {
      {"hide, keep place and size (0x29B)", 0, 0, 0, 0, 0x29B, "10,20,110,220", false, false},
      {"show again (0x25B)", 0, 0, 0, 0, 0x25B, "10,20,110,220", true, false},
      {"move only", 5, 6, 999, 999, win::SWP_NOSIZE | win::SWP_NOZORDER, "5,6,105,206", true, false},
      {"size only", 999, 999, 30, 40, win::SWP_NOMOVE, "5,6,35,46", true, true},
      {"negative size is empty", 0, 0, -5, -5, win::SWP_NOZORDER, "0,0,0,0", true, true},
      {"no overflow", 2147483600, 0, 1000, 1, 0, "2147483600,0,2147483647,1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SizeParams().clear();
    // Flagged parts are ignored and the rest applied. "Move only" puts a 100 by 200 window at 5,6,
    // giving 105,206 for the far corner, and the two 999s have no effect. "Size only" keeps 5,6
    // and gives 35,46. In the last row 2147483600 + 1000 exceeds a 32-bit integer, so the right
    // edge stops at 2147483647.
    ASSERT_TRUE(win::SetWindowPos(top, nullptr, c.x, c.y, c.cx, c.cy, c.flags));
    EXPECT_EQ(WindowRect(top), c.rect);
    EXPECT_EQ(win::IsWindowVisible(top), c.visible);
    // WM_SIZE is sent once when the size changes, and not for a mere move, hide or show.
    EXPECT_EQ(SizeParams().size(), c.resized ? 1u : 0u);
  }
  SizeParams().clear();
  ASSERT_TRUE(win::MoveWindow(top, 100, 100, 650, 712, true));
  ASSERT_EQ(SizeParams().size(), 1u);
  EXPECT_EQ(SizeParams().back(), (712 << 16) | 650);  // width low, height high

  // A child's rectangle is relative to its parent; its window rectangle is
  // on the screen, and it is visible only while its parent is.
  HWND child = Make(win::WS_CHILD | win::WS_VISIBLE, top, {5, 7, 25, 17});
  ASSERT_NE(child, nullptr);
  // The parent stands at 100,100 after the move, so the child's 5,7,25,17 becomes 105,107,125,117.
  EXPECT_EQ(WindowRect(child), "105,107,125,117");
  // Hiding the parent does not clear the child's own visible style, which is why the child
  // reappears with the parent without being shown itself.
  win::ShowWindow(top, win::SW_HIDE);
  EXPECT_FALSE(win::IsWindowVisible(child));
  win::ShowWindow(top, win::SW_SHOW);
  EXPECT_TRUE(win::IsWindowVisible(child));

  win::RECT work{};
  ASSERT_TRUE(win::SystemParametersInfoW(win::SPI_GETWORKAREA, 0, &work, 0));
  EXPECT_EQ(Rect(work), "0,0,1920,1080");
  EXPECT_FALSE(win::SystemParametersInfoW(0x1234, 0, &work, 0));

  win::DestroyWindow(top);
  EXPECT_EQ(WindowRect(top), "dead");
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(win::SetWindowPos(top, nullptr, 0, 0, 1, 1, 0));
}

TEST_F(WindowStateTest, VisibilityEnabledIconicForegroundAndText) {
  HWND w = Make(win::WS_POPUP);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(win::IsWindowVisible(w));
  EXPECT_FALSE(win::ShowWindow(w, win::SW_SHOW));  // answers the earlier visibility
  // True because the window was visible before the call. A minimized window still counts as
  // visible, as the next two checks show.
  EXPECT_TRUE(win::ShowWindow(w, win::SW_MINIMIZE));
  EXPECT_TRUE(win::IsIconic(w));
  EXPECT_TRUE(win::IsWindowVisible(w));
  win::ShowWindow(w, win::SW_RESTORE);
  EXPECT_FALSE(win::IsIconic(w));
  // False could also mean "was hidden before", so the error code is what marks the unknown command
  // as a failure. The style check below shows that the window stayed visible.
  EXPECT_FALSE(win::ShowWindow(w, 77));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_NE(win::GetWindowLongPtrW(w, win::GWL_STYLE) & win::WS_VISIBLE, 0);

  EXPECT_TRUE(win::IsWindowEnabled(w));
  EXPECT_FALSE(win::EnableWindow(w, false));  // was enabled
  EXPECT_FALSE(win::IsWindowEnabled(w));
  EXPECT_NE(win::GetWindowLongPtrW(w, win::GWL_STYLE) & win::WS_DISABLED, 0);
  EXPECT_TRUE(win::EnableWindow(w, true));  // was disabled
  EXPECT_TRUE(win::UpdateWindow(w));

  ASSERT_TRUE(win::SetForegroundWindow(w));
  EXPECT_EQ(win::GetForegroundWindow(), w);

  char text[8];
  EXPECT_EQ(win::GetWindowTextA(w, text, sizeof text), 5);
  EXPECT_STREQ(text, "title");
  ASSERT_TRUE(win::SetWindowTextA(w, "caf\xC3\xA9 au lait"));
  // Five bytes leave room for four and the NUL. "caf" takes three and "é" needs two, so the whole
  // character is dropped and three bytes are returned.
  EXPECT_EQ(win::GetWindowTextA(w, text, 5), 3);  // never half of "é"
  EXPECT_STREQ(text, "caf");

  win::DestroyWindow(w);
  EXPECT_EQ(win::GetForegroundWindow(), nullptr);
  // The handle is dead by now, and each call has to answer false for it.
  for (bool answer : {win::IsWindowVisible(w), win::IsIconic(w), win::IsWindowEnabled(w), win::UpdateWindow(w),
                      win::SetForegroundWindow(w), win::EnableWindow(w, true)}) {
    EXPECT_FALSE(answer);
  }
}

// EnumWindows order and filter, owners, children, and destruction of a
// window's children and owned windows with it.
TEST_F(WindowStateTest, EnumerationOwnersAndDependentWindows) {
  // A baseline, so the counts below hold even if other top-level windows exist in this process.
  const std::vector<HWND> before = TopLevel();
  HWND message_only = Make(0, win::HWND_MESSAGE);
  HWND main = Make(win::WS_VISIBLE);
  HWND frame = Make(win::WS_CHILD | win::WS_VISIBLE, main);
  HWND inner = Make(win::WS_CHILD, frame);
  HWND popup = Make(win::WS_POPUP, inner);  // owned by inner's top-level ancestor
  ASSERT_TRUE(message_only && main && frame && inner && popup);

  std::vector<HWND> now = TopLevel();
  // Two more, main and popup. The message-only window and the two WS_CHILD windows are not
  // top-level.
  ASSERT_EQ(now.size(), before.size() + 2);
  EXPECT_EQ(now[0], popup);  // newest first
  EXPECT_EQ(now[1], main);
  std::vector<HWND> first;
  EXPECT_FALSE(win::EnumWindows(&StopAtFirst, reinterpret_cast<intptr_t>(&first)));
  EXPECT_EQ(first, std::vector<HWND>{popup});

  EXPECT_EQ(win::GetWindow(popup, win::GW_OWNER), main);
  EXPECT_EQ(win::GetWindow(main, win::GW_OWNER), nullptr);
  // No error is set when a window simply has no owner, which tells this null apart from the one
  // for an unsupported command below.
  EXPECT_EQ(win::GetLastError(), 0u);
  EXPECT_EQ(win::GetWindow(main, 1), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);

  std::vector<HWND> descendants;
  ASSERT_TRUE(win::EnumChildWindows(main, &Collect, reinterpret_cast<intptr_t>(&descendants)));
  // All levels are listed, not just direct children, and a parent comes before its own child.
  EXPECT_EQ(descendants, (std::vector<HWND>{frame, inner}));

  Log().clear();
  ASSERT_TRUE(win::DestroyWindow(main));
  for (HWND w : {main, frame, inner, popup}) EXPECT_FALSE(win::IsWindow(w));
  EXPECT_TRUE(win::IsWindow(message_only));
  // The window's WM_DESTROY comes first and its WM_NCDESTROY last, with its
  // dependents destroyed in between.
  ASSERT_FALSE(Log().empty());
  EXPECT_EQ(Log().front(), std::make_pair(main, win::WM_DESTROY));
  EXPECT_EQ(Log().back(), std::make_pair(main, win::WM_NCDESTROY));
  // Four windows with WM_DESTROY and WM_NCDESTROY each, and nothing else in between. The log was
  // cleared just before, so the messages from creation do not count.
  EXPECT_EQ(Log().size(), 8u);
  EXPECT_EQ(TopLevel(), before);
  win::DestroyWindow(message_only);
}

TEST_F(WindowStateTest, ClassInfo) {
  win::WNDCLASSEXW wc{};
  ASSERT_TRUE(win::GetClassInfoExW(nullptr, u"nimbrelstateprobe", &wc));
  EXPECT_EQ(wc.cbSize, sizeof wc);
  EXPECT_EQ(wc.lpfnWndProc, &ProbeProc);
  EXPECT_EQ(wc.style, win::CS_DBLCLKS);
  EXPECT_EQ(wc.cbWndExtra, 8);
  // The class was registered with a menu name, but the query answers null for it.
  EXPECT_EQ(wc.lpszMenuName, nullptr);
  // The name comes back as the query spelled it, in lower case, not as it was registered.
  EXPECT_EQ(std::u16string(wc.lpszClassName), u"nimbrelstateprobe");
  ASSERT_TRUE(win::GetClassInfoExW(nullptr, u"Static", &wc));
  EXPECT_EQ(wc.lpfnWndProc, &win::DefWindowProcW);
  EXPECT_FALSE(win::GetClassInfoExW(nullptr, u"NoSuchClass", &wc));
  EXPECT_EQ(win::GetLastError(), win::ERROR_CLASS_DOES_NOT_EXIST);
}

TEST_F(WindowStateTest, SystemCloseAndKeysAreMessages) {
  HWND w = Make(win::WS_VISIBLE);
  ASSERT_TRUE(win::PostMessageW(w, win::WM_KEYDOWN, win::VK_ESCAPE, 0));
  ASSERT_TRUE(win::PostMessageW(w, win::WM_SYSCOMMAND, win::SC_CLOSE | 0x2, 0));  // low bits are the system's
  // IsWindow is tested before each GetMessageW, because once the window is gone no further message
  // is due and the call would block.
  win::MSG msg;
  while (win::IsWindow(w) && win::GetMessageW(&msg, nullptr, 0, 0) > 0) win::DispatchMessageW(&msg);
  EXPECT_FALSE(win::IsWindow(w));
  std::vector<uint32_t> seen;
  for (const auto& [window, message] : Log()) seen.push_back(message);
  // The key was posted first and arrives first. The close command then leads to WM_CLOSE, and that
  // to the destruction, all through the default procedure.
  EXPECT_EQ(seen, (std::vector<uint32_t>{win::WM_NCCREATE, win::WM_CREATE, win::WM_KEYDOWN, win::WM_SYSCOMMAND,
                                         win::WM_CLOSE, win::WM_DESTROY, win::WM_NCDESTROY}));
}

TEST_F(WindowStateTest, TimersComeAfterPostedMessagesAndEndWithTheirWindow) {
  HWND w = Make(0);
  ASSERT_EQ(win::SetTimer(w, 7, 10, nullptr), 7u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the timer is due from here on
  ASSERT_TRUE(win::PostMessageW(w, win::WM_APP, 0, 0));
  win::MSG msg;
  // Both the timer and the posted message are ready at this point. The posted one is delivered
  // first although the timer was due earlier.
  ASSERT_EQ(win::GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, win::WM_APP);
  ASSERT_EQ(win::GetMessageW(&msg, nullptr, 0, 0), 1);
  EXPECT_EQ(msg.message, win::WM_TIMER);
  EXPECT_EQ(msg.hwnd, w);
  EXPECT_EQ(msg.wParam, 7u);
  // GetMessageW waits for the next period.
  ASSERT_EQ(win::GetMessageW(&msg, w, win::WM_TIMER, win::WM_TIMER), 1);
  EXPECT_EQ(msg.wParam, 7u);
  // Filters apply: a thread-message filter never gets a window's timer.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // A window filter of -1 asks for messages posted to the thread itself. The timer is due, as the
  // unfiltered call right after proves by getting it, so only the filter can have held it back.
  EXPECT_FALSE(win::PeekMessageW(&msg, reinterpret_cast<HWND>(static_cast<intptr_t>(-1)), 0, 0, win::PM_REMOVE));
  ASSERT_TRUE(win::PeekMessageW(&msg, nullptr, 0, 0, win::PM_REMOVE));
  EXPECT_EQ(msg.message, win::WM_TIMER);

  ASSERT_TRUE(win::KillTimer(w, 7));
  // The second call fails because the timer is already gone. The 30 ms pause that follows covers
  // three periods, enough for a surviving timer to show itself.
  EXPECT_FALSE(win::KillTimer(w, 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(win::PeekMessageW(&msg, nullptr, 0, 0, win::PM_REMOVE));

  // PumpMessages dispatches timers too; a destroyed window's timers end.
  ASSERT_NE(win::SetTimer(w, 8, 10, nullptr), 0u);
  Log().clear();
  // 200 ms against a period of 10 ms leaves ample time for at least one tick to reach the window
  // procedure.
  win::PumpMessages(200);
  EXPECT_FALSE(Log().empty());
  EXPECT_EQ(Log().front(), std::make_pair(w, win::WM_TIMER));
  win::DestroyWindow(w);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(win::PeekMessageW(&msg, nullptr, 0, 0, win::PM_REMOVE));

  // Only the window's own thread sets its timers, and only without a procedure.
  HWND mine = Make(0);
  // Starts at a nonzero value, so the zero below must have come from SetTimer. The join makes the
  // result readable without a lock.
  uintptr_t elsewhere = 1;
  std::thread([&] { elsewhere = win::SetTimer(mine, 1, 10, nullptr); }).join();
  EXPECT_EQ(elsewhere, 0u);
  EXPECT_EQ(win::SetTimer(mine, 1, 10, [](HWND, uint32_t, uintptr_t, uint32_t) {}), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  win::DestroyWindow(mine);
}

}  // namespace
